// The file plugin: files and folders for the pages, inside the path scopes
// of the permission table (and the run-time grants of allow_fs_path). File
// work runs on the run time's blocking pool; the command answers from there.
#include <memory>
#include <utility>

#include "framework/plugins/fs_plugin_io.hpp"
#include "framework/plugins/fs_plugin_scope.hpp"
#include "framework/plugins/plugins.hpp"
#include "platform/text.hpp"
#include "platform/os.hpp"

namespace framework {

// The permission bits of a file a page writes (fsio::kMaxWrittenMode at most).
struct WrittenFileMode {};
// WrittenFileMode is an empty tag: it picks the reader below, while the command itself receives a
// plain unsigned.
template <>
struct ArgValue<WrittenFileMode> {
    using type = unsigned;
};
template <>
struct ArgReader<WrittenFileMode> {
    static std::expected<unsigned, std::string> read(const json& v) {
        auto bits = ArgReader<std::uint32_t>::read(v);
        if (!bits) return bits;
        // A mask and not a comparison: 0o022 is smaller than 0o755 but holds write bits for group
        // and others, so it must fail. With the bound named in the error text, 0o644 leaves no bit
        // over and passes, and 0o775 leaves 0o020 and is refused.
        if ((*bits & ~fsio::kMaxWrittenMode) != 0)
            return std::unexpected(invalid_value(v, "permission bits within 0o755 (no set-id, sticky or group or other write bit)"));
        return bits;
    }
};
// The page sees an ordinary number; the limit on the bits is kept by the reader alone.
template <>
struct TsType<WrittenFileMode> {
    static std::string name() { return "number"; }
};

// The file names read_dir_files tries in each sub-folder: one to
// fsio::kDirFilesMaxNames plain names (no "/", not "." or "..").
struct EntryFileNames {};
// The tag carries the rule for the names; the command receives a plain vector that has already
// passed it.
template <>
struct ArgValue<EntryFileNames> {
    using type = std::vector<std::string>;
};
template <>
struct ArgReader<EntryFileNames> {
    static std::expected<std::vector<std::string>, std::string> read(const json& v) {
        auto names = ArgReader<std::vector<std::string>>::read(v);
        if (!names) return names;
        // An empty list is refused as well as one that is too long, so the command can count on at
        // least one name.
        if (names->empty() || names->size() > fsio::kDirFilesMaxNames)
            return std::unexpected(invalid_value(v, fmt::format("one to {} file names", fsio::kDirFilesMaxNames)));
        for (const auto& name : *names) {
            // Each name is to stay one plain entry of its folder: a slash or ".." would lead
            // elsewhere, and a NUL would cut the path short in a C call. The view is given its
            // length of 2 because a literal read as a C string would end before the NUL. The error
            // quotes the offending name, not the whole list.
            if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
                return std::unexpected(invalid_value(json(name), "a file name without \"/\" or NUL, not \".\" or \"..\""));
        }
        return names;
    }
};
template <>
struct TsType<EntryFileNames> {
    static std::string name() { return "string[]"; }
};

// The most bytes read_dir_files reads of one file: 1 to fsio::kDirFilesMaxFileBytes.
struct DirFileBound {};
// The size travels as 64 bits through the reader and is cast to size_t in read_dir_files, after
// the bound has been checked.
template <>
struct ArgValue<DirFileBound> {
    using type = std::uint64_t;
};
template <>
struct ArgReader<DirFileBound> {
    static std::expected<std::uint64_t, std::string> read(const json& v) {
        auto bytes = ArgReader<std::uint64_t>::read(v);
        if (!bytes) return bytes;
        // Zero is refused, not taken as "no limit"; both ends of the range, 1 and the maximum, are
        // accepted.
        if (*bytes == 0 || *bytes > fsio::kDirFilesMaxFileBytes)
            return std::unexpected(invalid_value(v, fmt::format("a size of 1 to {} bytes", fsio::kDirFilesMaxFileBytes)));
        return bytes;
    }
};
template <>
struct TsType<DirFileBound> {
    static std::string name() { return "number"; }
};

namespace {

// Read from the page's optional object. A field the page leaves out takes its default, so {append:
// true} still creates a missing file.
struct WriteFileOptions : Record<WriteFileOptions> {
    static constexpr const char* record_name = "WriteFileOptions";
    bool append = false;
    bool create = true;
    static auto fields() {
        // The defaults stand here and again in the member initialisers; change both together, or
        // an object built in C++ will differ from one read from a page.
        return std::tuple{into(field_or<bool>("append", false), &WriteFileOptions::append),
                          into(field_or<bool>("create", true), &WriteFileOptions::create)};
    }
    // Sets just the two fields a page may choose. owner_only is not among them: write_text_file
    // works it out from the path.
    fsio::WriteMode mode() const {
        fsio::WriteMode m;
        m.append = append;
        m.create = create;
        return m;
    }
};

// Shared by mkdir and remove. Both treat a missing object like {recursive: false}, so acting on a
// whole tree has to be asked for.
struct RecursiveOptions : Record<RecursiveOptions> {
    static constexpr const char* record_name = "RecursiveOptions";
    bool recursive = false;
    static auto fields() { return std::tuple{into(field_or<bool>("recursive", false), &RecursiveOptions::recursive)}; }
};

// What stat and lstat answer (times in milliseconds).
struct FileInfo {
    // FileInfo holds no values: it describes the answer's shape for the page, while the values
    // come from fsio::stat. Nothing here ties the two together, so change them as a pair.
    static std::string ts_shape() {
        return "{ size: number; mtime: number | null; atime: number | null; birthtime: number | null; "
               "isFile: boolean; isDirectory: boolean; isSymlink: boolean; readonly: boolean; mode: number }";
    }
};
// What read_dir answers.
struct DirEntries {
    static std::string ts_shape() {
        return "{ name: string; isDirectory: boolean; isFile: boolean; isSymlink: boolean }[]";
    }
};

// What read_dir_files answers.
struct DirFiles {
    // Each file has either a text or an error of its own, so one unreadable file need not fail the
    // whole answer.
    static std::string ts_shape() {
        return "{ entries: { name: string; files: ({ text: string } | { error: string })[] }[]; next: number | null }";
    }
};

using Work = std::function<CommandResult(const std::vector<std::string>& paths)>;

struct PathArg {
    std::string path;
    // Tells the real-path check what to do with a link at the very end of the path: follow judges
    // what it points to, keep judges the link itself. It must match what the file operation does,
    // or the check would look at another file than the work touches.
    FinalLink final_link = FinalLink::follow;
};

// Checks every path as written, then (on the blocking pool, before the work)
// where each really leads; the work receives the paths in normal form.
CommandResult checked(Invocation& inv, const std::shared_ptr<const ScopeRoots>& roots, std::vector<PathArg> args,
                      Work work) {
    const Acl& acl = inv.app.acl();
    // The scope is copied because this test runs again on the pool, after the Invocation may be
    // gone. The Acl is held by reference and has to live until the job is done.
    PathAllowed allowed = [&acl, scope = inv.scope](std::string_view p) { return acl.fs_path_allowed(scope, p); };
    std::vector<std::string> normal;
    for (const auto& a : args) {
        // The text of the path is checked on the calling thread. A refusal returns as an ordinary
        // error, before the answer is deferred and before a pool job exists.
        auto n = check_written_path(allowed, a.path);
        if (!n) return std::unexpected(n.error());
        normal.push_back(std::move(*n));
    }
    // From here on the answer goes through respond, so every way out of the job below has to call
    // it, or the page would wait for ever.
    auto respond = inv.defer();
    // The job owns all it uses apart from the Acl: the roots through a shared pointer, the rest by
    // move.
    inv.app.runtime().spawn_blocking([respond = std::move(respond), roots, allowed = std::move(allowed),
                                      args = std::move(args), normal = std::move(normal),
                                      work = std::move(work)]() mutable {
        CommandResult result;
        try {
            // All paths are judged before the work starts, so a rename whose new path is refused
            // has not touched the old one. normal and args run in step: entry i of both is the
            // same path, once in normal form and once as the page wrote it.
            for (std::size_t i = 0; i < args.size(); ++i) {
                if (auto refused = check_real_path(allowed, *roots, normal[i], args[i].path, args[i].final_link)) {
                    respond(std::unexpected(std::move(*refused)));
                    return;
                }
            }
            result = work(normal);
        } catch (const std::exception& e) {
            // An exception from the checks or the work becomes an error answer; it would otherwise
            // leave the pool job without one.
            result = std::unexpected(std::string("file operation failed: ") + e.what());
        }
        // Stands after the try block, so a failure while answering is not caught there and
        // answered a second time.
        respond(std::move(result));
    });
    // Ignored by the page, whose answer comes from the pool job.
    return json(nullptr);
}

// Bridges the fsio results to command answers: an error passes through as it is, a void success
// becomes null and any other value is turned into json.
template <class T>
CommandResult to_result(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    // Has to be decided at compile time, since for void there is no value that the other branch
    // could move out.
    if constexpr (std::is_void_v<T>) {
        return json(nullptr);
    } else {
        return json(std::move(*r));
    }
}

// Owns the state the commands are built from. Each command copies the shared pointer to the roots,
// so the folders stay valid for a pool job still running.
class FsPlugin : public NamedPlugin, public PluginState<FsPluginState> {
public:
    FsPlugin() : NamedPlugin("fs") {}

    // The variable folders are resolved once, as the permission table's are.
    void init(App& app) override {
        *state_.roots = ScopeRoots::current();
        // Makes the app's own data folder private, which is_private later reports, so that writes
        // and new folders there are for the owner only. Without a data folder nothing is added.
        if (auto data = platform::app_data_dir(app.context().config.identifier)) state_.roots->add_private_folder(*data);
    }
    const FsPluginState& command_state() const override { return state_; }

private:
    FsPluginState state_;
};

}  // namespace

namespace fs_commands {
Command exists(const FsPluginState& state) {
    // This copy goes into the handler, and checked passes it on to the pool job; the reference to
    // the state is not needed after this function. The other commands that use the roots do the
    // same.
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|exists", returns<bool>(), arg<Path>("path"),
                         [roots](Invocation& inv, const std::string& path) {
                             // The inner braces make one PathArg with its default of following a
                             // final link. The work gets the normal form as p[0], not the page's
                             // spelling.
                             return checked(inv, roots, {{path}},
                                            [](const auto& p) { return to_result(fsio::exists(p[0])); });
                         })
        .allow({kMainWindow}, Scope::fs_exists);
}

Command stat(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|stat", returns<FileInfo>(), arg<Path>("path"),
                         [roots](Invocation& inv, const std::string& path) {
                             // The true goes with the followed link of the default PathArg: what
                             // is checked is the file whose status is reported.
                             return checked(inv, roots, {{path}},
                                            [](const auto& p) { return to_result(fsio::stat(p[0], true, "stat")); });
                         })
        .allow({kMainWindow}, Scope::fs_stat)
        .allow({kPetWindow}, Scope::pet_fs_stat);
}

// The path checks read whether a path component is a link, with the scope of stat.
Command lstat(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|lstat", returns<FileInfo>(), arg<Path>("path"),
                         [roots](Invocation& inv, const std::string& path) {
                             // Both settings differ from stat and belong together: the check keeps
                             // the final link, and the false asks for the status of the link
                             // itself.
                             return checked(inv, roots, {{path, FinalLink::keep}},
                                            [](const auto& p) { return to_result(fsio::stat(p[0], false, "lstat")); });
                         })
        .allow({kMainWindow}, Scope::fs_stat);
}

// Where a path really leads, for the interface's path checks: only the path as
// written is checked against the scope of stat, so that a link leading out of
// the scope can still be judged there. The deepest existing part is resolved
// through its links, the rest appended as written; a final link is kept.
Command real_path(const FsPluginState&) {
    // Does not use checked, which would also judge the real location and refuse the very links
    // this command is meant to report. For the same reason it needs no roots, and its state
    // parameter has no name.
    return async_command(
               "plugin:fs|real_path", returns<std::string>(), arg<Path>("path"),
               [](Invocation& inv, const std::string& path) -> CommandResult {
                   const Acl& acl = inv.app.acl();
                   // The one scope check of this command. It runs before the answer is deferred,
                   // so a refusal returns directly.
                   auto normal = check_written_path(
                       [&acl, scope = inv.scope](std::string_view p) { return acl.fs_path_allowed(scope, p); }, path);
                   if (!normal) return std::unexpected(normal.error());
                   auto respond = inv.defer();
                   // Following links reads the disk, so it is done on the pool. The path as
                   // written is copied along for the error text alone.
                   inv.app.runtime().spawn_blocking(
                       [respond = std::move(respond), normal = std::move(*normal), path]() mutable {
                           auto real = real_location(normal, FinalLink::keep);
                           if (!real) {
                               respond(std::unexpected(
                                   fmt::format("real_path {}: its symbolic links cannot be followed", path)));
                               return;
                           }
                           respond(json(std::move(*real)));
                       });
                   return json(nullptr);
               })
        .allow({kMainWindow}, Scope::fs_stat);
}

Command read_file(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|read_file", returns<Bytes>(), arg<Path>("path"),
                         [roots](Invocation& inv, const std::string& path) {
                             return checked(inv, roots, {{path}}, [](const auto& p) -> CommandResult {
                                 auto bytes = fsio::read_file(p[0], "read_file");
                                 if (!bytes) return std::unexpected(std::move(bytes.error()));
                                 // The content is wrapped as a binary value, which is why this
                                 // command does not end in to_result.
                                 return json::binary(std::move(*bytes));
                             });
                         })
        .allow({kMainWindow}, Scope::fs_read_file)
        .allow({kPetWindow}, Scope::pet_fs_read_file);
}

Command read_text_file(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|read_text_file", returns<std::string>(), arg<Path>("path"),
                         [roots](Invocation& inv, const std::string& path) {
                             return checked(inv, roots, {{path}}, [](const auto& p) -> CommandResult {
                                 auto bytes = fsio::read_file(p[0], "read_text_file");
                                 if (!bytes) return std::unexpected(std::move(bytes.error()));
                                 // The whole content is tested, since a JSON string cannot carry
                                 // other bytes. One Latin-1 "é" (the single byte 0xE9) followed by
                                 // a plain letter is enough to refuse the file; read_file still
                                 // returns such content as bytes.
                                 if (!platform::is_valid_utf8(*bytes))
                                     return std::unexpected(
                                         fmt::format("read_text_file {}: stream did not contain valid UTF-8", p[0]));
                                 // The bytes are copied as they are: line ends are not changed,
                                 // and a byte order mark stays at the front of the text.
                                 return json(std::string(bytes->begin(), bytes->end()));
                             });
                         })
        .allow({kMainWindow}, Scope::fs_read_text_file);
}

Command write_text_file(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command(
               "plugin:fs|write_text_file", returns<Null>(), arg<Path>("path"), arg<std::string>("data"),
               opt<WriteFileOptions>("options"),
               [roots](Invocation& inv, const std::string& path, std::string data,
                       std::optional<WriteFileOptions> options) {
                   // Without an options object the defaults of fsio::WriteMode apply, not those of
                   // WriteFileOptions.
                   const fsio::WriteMode given = options ? options->mode() : fsio::WriteMode{};
                   return checked(inv, roots, {{path}}, [data = std::move(data), given, roots](const auto& p) {
                       // A view into the captured string, not a copy. It stays valid because the
                       // closure lives until the write has returned.
                       const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
                       // The lambda is not mutable, so its captured mode is constant; the copy
                       // takes the per-path setting.
                       fsio::WriteMode mode = given;
                       // Decided on the normal form of the path, so that a spelling with ".." in
                       // it cannot change the outcome.
                       mode.owner_only = roots->is_private(p[0]);
                       return to_result(fsio::write_file(p[0], {bytes, data.size()}, mode, "write_text_file"));
                   });
               })
        .allow({kMainWindow}, Scope::fs_write_text_file);
}

Command write_file(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|write_file", returns<Null>(), arg<Path>("path"), arg<ByteBody>("data"),
                         opt<WrittenFileMode>("mode"),
                         [roots](Invocation& inv, const std::string& path, ByteBody data,
                                 std::optional<unsigned> permissions) {
                             return checked(inv, roots, {{path}},
                                            [data = std::move(data.bytes), permissions, roots](const auto& p) {
                                                // This command takes no append or create option, so
                                                // both stay at the defaults of fsio::WriteMode.
                                                fsio::WriteMode mode;
                                                mode.owner_only = roots->is_private(p[0]);
                                                // Stays empty when the page gave no mode; a given
                                                // one has already passed the mask in
                                                // ArgReader<WrittenFileMode>.
                                                mode.permissions = permissions;
                                                return to_result(fsio::write_file(p[0], data, mode, "write_file"));
                                            });
                         })
        .allow({kMainWindow}, Scope::fs_write);
}

Command read_dir(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|read_dir", returns<DirEntries>(), arg<Path>("path"),
                         [roots](Invocation& inv, const std::string& path) {
                             // The scope covers the folder that is listed. A link to a folder is
                             // followed and judged by where it leads.
                             return checked(inv, roots, {{path}},
                                            [](const auto& p) { return to_result(fsio::read_dir(p[0])); });
                         })
        .allow({kMainWindow}, Scope::fs_read_dir);
}

// A folder's sub-folders with the texts of the named files in each, in one
// call where a page would list, stat and read entry by entry. Every path is
// checked as the command that would do that step checks it for this window
// (the folder as read_dir, a link and a file's status as stat, a file's
// content as read_text_file), so this reaches nothing those would not.
Command read_dir_files(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command(
               "plugin:fs|read_dir_files", returns<DirFiles>(), arg<Path>("path"), arg<EntryFileNames>("names"),
               arg<DirFileBound>("maxBytes"), arg_or<std::uint64_t>("from", 0),
               [roots](Invocation& inv, const std::string& path, std::vector<std::string> names,
                       std::uint64_t max_bytes, std::uint64_t from) -> CommandResult {
                   const Acl& acl = inv.app.acl();
                   // The window needs the grants of both other commands as well as its own. Each
                   // check also yields the scope that belongs to that command, and a missing grant
                   // ends the call before any disk work.
                   auto stat_grant = acl.check("plugin:fs|stat", inv.window);
                   if (!stat_grant.allowed) return std::unexpected(std::move(stat_grant.error));
                   auto read_grant = acl.check("plugin:fs|read_text_file", inv.window);
                   if (!read_grant.allowed) return std::unexpected(std::move(read_grant.error));
                   // Answers for one path with an error text, or with nothing when the path may be
                   // used. It owns copies of both scopes because it is called on the pool, long
                   // after this handler has returned.
                   auto refused = [&acl, roots, stat_scope = std::move(stat_grant.scope),
                                   read_scope = std::move(read_grant.scope)](const std::string& p,
                                                                             fsio::PathUse use) -> std::optional<std::string> {
                       // Status checks use the scope of stat; every other use counts as reading
                       // and takes that of read_text_file.
                       const ResolvedScope& scope = use == fsio::PathUse::stat ? stat_scope : read_scope;
                       // Refers to the scope chosen above without copying it, which holds because
                       // this test does not outlive the call.
                       PathAllowed allowed = [&acl, &scope](std::string_view q) { return acl.fs_path_allowed(scope, q); };
                       auto normal = check_written_path(allowed, p);
                       if (!normal) return std::move(normal.error());
                       // Repeats for one path the two steps checked performs for the folder: first
                       // the path as written, then where it really leads, with a final link
                       // followed.
                       return check_real_path(allowed, *roots, *normal, p, FinalLink::follow);
                   };
                   fsio::DirFilesRequest request{std::move(names), static_cast<std::size_t>(max_bytes), from};
                   // The folder itself is judged here with the scope of this command's own grant;
                   // refused is handed to the work for the paths found inside it.
                   return checked(inv, roots, {{path}},
                                  [request = std::move(request), refused = std::move(refused)](const auto& p) {
                                      return to_result(fsio::read_dir_files(p[0], request, refused));
                                  });
               })
        .allow({kMainWindow}, Scope::fs_read_dir);
}

Command mkdir(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|mkdir", returns<Null>(), arg<Path>("path"), opt<RecursiveOptions>("options"),
                         [roots](Invocation& inv, const std::string& path, std::optional<RecursiveOptions> options) {
                             // False both when the object is missing and when its field is.
                             const bool recursive = options && options->recursive;
                             return checked(inv, roots, {{path}}, [recursive, roots](const auto& p) {
                                 // The last argument marks a folder inside a private root, so that
                                 // it is created for the owner only, as the write commands do for
                                 // files.
                                 return to_result(fsio::make_dir(p[0], recursive, roots->is_private(p[0])));
                             });
                         })
        .allow({kMainWindow}, Scope::fs_mkdir);
}

Command remove(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command(
               "plugin:fs|remove", returns<Null>(), arg<Path>("path"), opt<RecursiveOptions>("options"),
               [roots](Invocation& inv, const std::string& path, std::optional<RecursiveOptions> options) {
                   const bool recursive = options && options->recursive;
                   // Removing a link takes away the link and not its target, so the check keeps
                   // the final link and judges the place where it stands.
                   return checked(inv, roots, {{path, FinalLink::keep}},
                                  [recursive](const auto& p) { return to_result(fsio::remove(p[0], recursive)); });
               })
        .allow({kMainWindow}, Scope::fs_remove);
}

Command rename(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|rename", returns<Null>(), arg<Path>("oldPath"), arg<Path>("newPath"),
                         [roots](Invocation& inv, const std::string& from, const std::string& to) {
                             // A rename acts on a link itself at either end: it moves the old one
                             // and replaces the new one. Neither is followed by the check. The
                             // order of the two entries fixes p[0] as the old path and p[1] as the
                             // new.
                             return checked(inv, roots, {{from, FinalLink::keep}, {to, FinalLink::keep}},
                                            [](const auto& p) { return to_result(fsio::rename(p[0], p[1])); });
                         })
        .allow({kMainWindow}, Scope::fs_rename);
}

Command copy_file(const FsPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command("plugin:fs|copy_file", returns<Null>(), arg<Path>("fromPath"),
                         arg<Path>("toPath"),
                         [roots](Invocation& inv, const std::string& from, const std::string& to) {
                             // Unlike rename, both ends follow a final link: a copy reads and
                             // writes content, so a link at either end is judged by the file it
                             // leads to.
                             return checked(inv, roots, {{from}, {to}},
                                            [](const auto& p) { return to_result(fsio::copy_file(p[0], p[1])); });
                         })
        .allow({kMainWindow}, Scope::fs_copy_file);
}

// Permission entries for names that have no command function above. "open" and "write" share the
// scope of write_file, "watch" has a scope of its own, and "unwatch" is granted without one.
std::vector<GrantOnly> grants_without_commands() {
    std::vector<GrantOnly> out;
    grant_only(out, "fs", {"open", "write"}, {kMainWindow}, Scope::fs_write);
    grant_only(out, "fs", {"unwatch"}, {kMainWindow});
    grant_only(out, "fs", {"watch"}, {kMainWindow}, Scope::fs_watch);
    return out;
}

}  // namespace fs_commands

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace framework
