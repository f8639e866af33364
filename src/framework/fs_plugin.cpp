// The file plugin: files and folders for the pages, inside the path scopes
// of the permission table (and the run-time grants of allow_fs_path). File
// work runs on the run time's blocking pool; the command answers from there.
#include <memory>
#include <utility>

#include "framework/fs_plugin_io.hpp"
#include "framework/fs_plugin_scope.hpp"
#include "framework/plugins.hpp"
#include "platform/text.hpp"

namespace framework {

// Bytes from the page: a list of numbers 0-255 (or bytes, should a front end
// deliver them as such).
struct ByteList {
    fsio::Bytes bytes;
};

template <>
struct ArgReader<ByteList> {
    // One bad element refuses the whole argument. A wrong kind of element, such as "a" or 1.5, is
    // a type error; a whole number outside the range, such as 256 or -1, is a value error.
    static std::expected<ByteList, std::string> read(const json& v) {
        ByteList out;
        if (v.is_binary()) {
            const auto& b = v.get_binary();
            out.bytes.assign(b.begin(), b.end());
            return out;
        }
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        out.bytes.reserve(v.size());
        for (const auto& e : v) {
            if (!e.is_number_integer()) return std::unexpected(invalid_type(e, "u8"));
            // The JSON library stores unsigned and signed integers apart, so each is compared in
            // its own type. Read as signed, the largest 64-bit unsigned number would turn into -1.
            if (e.is_number_unsigned() ? e.get<std::uint64_t>() > 255
                                       : (e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255))
                return std::unexpected(invalid_value(e, "u8"));
            out.bytes.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
        }
        return out;
    }
};

namespace {

// Reads an optional boolean member of an option record.
std::expected<bool, std::string> flag(const json& record, const char* key, bool fallback) {
    const auto it = record.find(key);
    // A missing member and an explicit null both mean the fallback; any other non-boolean is an
    // error that names the field.
    if (it == record.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) return std::unexpected(fmt::format("field `{}`: {}", key, invalid_type(*it, "a boolean")));
    return it->get<bool>();
}

// Members left out append nothing and allow creation: {"append": true} gives append and create
// both true.
struct WriteFileOptions {
    fsio::WriteMode mode;
    static constexpr const char* record_name = "WriteFileOptions";
    static std::expected<WriteFileOptions, std::string> from_json_record(const json& j) {
        WriteFileOptions o;
        auto append = flag(j, "append", false);
        if (!append) return std::unexpected(append.error());
        auto create = flag(j, "create", true);
        if (!create) return std::unexpected(create.error());
        o.mode = {*append, *create};
        return o;
    }
};

struct RecursiveOptions {
    bool recursive = false;
    static constexpr const char* record_name = "RecursiveOptions";
    static std::expected<RecursiveOptions, std::string> from_json_record(const json& j) {
        auto recursive = flag(j, "recursive", false);
        if (!recursive) return std::unexpected(recursive.error());
        return RecursiveOptions{*recursive};
    }
};

using Work = std::function<CommandResult(const std::vector<std::string>& paths)>;

// The commands that act on the named entry itself (lstat, remove, rename) pass `keep`, so a link
// at the end of the path is not resolved for the check. The others use the default and are checked
// against where the link leads.
struct PathArg {
    std::string path;
    FinalLink final_link = FinalLink::follow;
};

// Checks every path as written, then (on the blocking pool, before the work)
// where each really leads; the work receives the paths in normal form.
CommandResult checked(Invocation& inv, const std::shared_ptr<const ScopeRoots>& roots, std::vector<PathArg> args,
                      Work work) {
    const Acl& acl = inv.app.acl();
    // Runs later on another thread, so it takes its own scope from the invocation. The permission
    // table is held by reference and must outlive the job.
    PathAllowed allowed = [&acl, scope = inv.scope](std::string_view p) { return acl.fs_path_allowed(scope, p); };
    std::vector<std::string> normal;
    // A path refused here is answered directly, before the command is deferred or a job is
    // started. `normal` keeps the order of `args`, so the same index means the same path in both.
    for (const auto& a : args) {
        auto n = check_written_path(allowed, a.path);
        if (!n) return std::unexpected(n.error());
        normal.push_back(std::move(*n));
    }
    // From here on the answer goes through `respond`. A refusal answers and ends the job, and an
    // exception becomes an error result, so the page is not left waiting.
    auto respond = inv.defer();
    // The job owns all it needs by move, as the handler has returned by the time it runs; `roots`
    // is shared with the plugin.
    inv.app.runtime().spawn_blocking([respond = std::move(respond), roots, allowed = std::move(allowed),
                                      args = std::move(args), normal = std::move(normal),
                                      work = std::move(work)]() mutable {
        CommandResult result;
        try {
            // All paths are checked before the work starts, so a rename whose second path is
            // refused has not touched the first. The check runs in the same job as the work
            // because it has to look at the file system, which may block.
            for (std::size_t i = 0; i < args.size(); ++i) {
                if (auto refused = check_real_path(allowed, *roots, normal[i], args[i].path, args[i].final_link)) {
                    respond(std::unexpected(std::move(*refused)));
                    return;
                }
            }
            result = work(normal);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string("file operation failed: ") + e.what());
        }
        respond(std::move(result));
    });
    // Only a placeholder for the deferred command; the page's answer is the one given to
    // `respond`.
    return json(nullptr);
}

// Turns a file operation's outcome into a command's: an error passes through, success without a
// value becomes null, and any other value must convert to JSON.
template <class T>
CommandResult to_result(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>) {
        return json(nullptr);
    } else {
        return json(std::move(*r));
    }
}

class FsPlugin : public NamedPlugin {
public:
    FsPlugin() : NamedPlugin("fs"), roots_(std::make_shared<ScopeRoots>()) {}

    // The variable folders are resolved once, as the permission table's are.
    void init(App&) override { *roots_ = ScopeRoots::current(); }

    // Each handler names its paths and the work to do on them, and `checked` runs that work only
    // after they pass. Inside the work, p[0] and p[1] are the normal forms in the order the paths
    // were given. The work outlives the handler, so it must capture by value or by move, never by
    // reference.
    void register_commands(CommandTable& t) override {
        std::shared_ptr<const ScopeRoots> roots = roots_;

        t.async("plugin:fs|exists", arg<std::string>("path"), [roots](Invocation& inv, const std::string& path) {
            return checked(inv, roots, {{path}}, [](const auto& p) { return to_result(fsio::exists(p[0])); });
        });
        t.async("plugin:fs|stat", arg<std::string>("path"), [roots](Invocation& inv, const std::string& path) {
            return checked(inv, roots, {{path}}, [](const auto& p) { return to_result(fsio::stat(p[0], true, "stat")); });
        });
        t.async("plugin:fs|lstat", arg<std::string>("path"), [roots](Invocation& inv, const std::string& path) {
            // `keep` and the false flag belong together: lstat describes the link itself, so the
            // link's own place is what has to be in scope. Changing just one of them would check
            // one file and describe another.
            return checked(inv, roots, {{path, FinalLink::keep}},
                           [](const auto& p) { return to_result(fsio::stat(p[0], false, "lstat")); });
        });
        t.async("plugin:fs|read_file", arg<std::string>("path"), [roots](Invocation& inv, const std::string& path) {
            return checked(inv, roots, {{path}}, [](const auto& p) -> CommandResult {
                auto bytes = fsio::read_file(p[0], "read_file");
                if (!bytes) return std::unexpected(std::move(bytes.error()));
                // Sent as a binary value, which spares a JSON array with one number per byte.
                return json::binary(std::move(*bytes));
            });
        });
        t.async("plugin:fs|read_text_file", arg<std::string>("path"),
                [roots](Invocation& inv, const std::string& path) {
                    return checked(inv, roots, {{path}}, [](const auto& p) -> CommandResult {
                        auto bytes = fsio::read_file(p[0], "read_text_file");
                        if (!bytes) return std::unexpected(std::move(bytes.error()));
                        // JSON strings must be UTF-8, and the library throws when it serializes
                        // other bytes. A file with a single bad sequence is therefore refused
                        // whole; read_file can still deliver it.
                        if (!platform::is_valid_utf8(*bytes))
                            return std::unexpected(
                                fmt::format("read_text_file {}: stream did not contain valid UTF-8", p[0]));
                        return json(std::string(bytes->begin(), bytes->end()));
                    });
                });
        t.async("plugin:fs|write_text_file", arg<std::string>("path"), arg<std::string>("data"),
                opt<WriteFileOptions>("options"),
                [roots](Invocation& inv, const std::string& path, std::string data,
                        std::optional<WriteFileOptions> options) {
                    // Without an options record the defaults of WriteMode itself apply, not those
                    // in from_json_record, so the two have to be kept in step.
                    const fsio::WriteMode mode = options ? options->mode : fsio::WriteMode{};
                    // The text moves into the work and lives there until the write is done; the
                    // span passed on is only a view of it. Its length is passed along, so NUL
                    // bytes in the text do not cut it short.
                    return checked(inv, roots, {{path}}, [data = std::move(data), mode](const auto& p) {
                        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
                        return to_result(fsio::write_file(p[0], {bytes, data.size()}, mode, "write_text_file"));
                    });
                });
        t.async("plugin:fs|write_file", arg<std::string>("path"), arg<ByteList>("data"),
                [roots](Invocation& inv, const std::string& path, ByteList data) {
                    // This command takes no options, so it writes in the default mode.
                    return checked(inv, roots, {{path}}, [data = std::move(data.bytes)](const auto& p) {
                        return to_result(fsio::write_file(p[0], data, fsio::WriteMode{}, "write_file"));
                    });
                });
        t.async("plugin:fs|read_dir", arg<std::string>("path"), [roots](Invocation& inv, const std::string& path) {
            return checked(inv, roots, {{path}}, [](const auto& p) { return to_result(fsio::read_dir(p[0])); });
        });
        t.async("plugin:fs|mkdir", arg<std::string>("path"), opt<RecursiveOptions>("options"),
                [roots](Invocation& inv, const std::string& path, std::optional<RecursiveOptions> options) {
                    // No options record means not recursive, the same as a record without the
                    // member.
                    const bool recursive = options && options->recursive;
                    return checked(inv, roots, {{path}},
                                   [recursive](const auto& p) { return to_result(fsio::make_dir(p[0], recursive)); });
                });
        t.async("plugin:fs|remove", arg<std::string>("path"), opt<RecursiveOptions>("options"),
                [roots](Invocation& inv, const std::string& path, std::optional<RecursiveOptions> options) {
                    const bool recursive = options && options->recursive;
                    // Removing a link takes away the link and not its target, so the check is on
                    // where the link itself lies.
                    return checked(inv, roots, {{path, FinalLink::keep}},
                                   [recursive](const auto& p) { return to_result(fsio::remove(p[0], recursive)); });
                });
        t.async("plugin:fs|rename", arg<std::string>("oldPath"), arg<std::string>("newPath"),
                [roots](Invocation& inv, const std::string& from, const std::string& to) {
                    // Both ends are directory entries to be moved or replaced, so neither final
                    // link is followed.
                    return checked(inv, roots, {{from, FinalLink::keep}, {to, FinalLink::keep}},
                                   [](const auto& p) { return to_result(fsio::rename(p[0], p[1])); });
                });
        t.async("plugin:fs|copy_file", arg<std::string>("fromPath"), arg<std::string>("toPath"),
                [roots](Invocation& inv, const std::string& from, const std::string& to) {
                    // Here both final links are followed: the content is read through one path and
                    // written through the other, so the places they really lead to must both be
                    // allowed.
                    return checked(inv, roots, {{from}, {to}},
                                   [](const auto& p) { return to_result(fsio::copy_file(p[0], p[1])); });
                });
    }

private:
    // Created empty in the constructor and filled by init, which assigns into the same object
    // instead of replacing the pointer. Handlers that captured it earlier therefore see the
    // resolved folders. Jobs read it on other threads without a lock, so it must not change once
    // commands run.
    std::shared_ptr<ScopeRoots> roots_;
};

}  // namespace

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace framework
