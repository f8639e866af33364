/*
 * Does the disk work behind the file commands and turns failures into texts for the page. Platform
 * calls and std::filesystem report an error number, which the small helpers at the top wrap with
 * the operation and the path. The folder walk at read_dir_files builds on the rest: it asks the
 * caller's refusal function before it takes a named file's status or content, reads through
 * read_file, and shares one byte counter across the whole answer. No state is kept between calls,
 * so a long listing resumes from a position the caller hands back.
 */
#include "framework/plugins/fs_plugin_io.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/text.hpp"

namespace framework::fsio {
namespace {

using nlohmann::json;

std::unexpected<std::string> fail(std::string_view operation, std::string_view path, int error) {
    return std::unexpected(system_error_text(operation, path, error));
}

// Joins both paths as "a -> b" in the path's place, so an operation on two paths keeps the same
// error form as the others.
std::unexpected<std::string> fail_two(std::string_view operation, std::string_view from, std::string_view to,
                                      int error) {
    return std::unexpected(system_error_text(operation, fmt::format("{} -> {}", from, to), error));
}

std::string too_large_text(std::string_view operation, std::string_view path, std::size_t max_bytes) {
    // Whole mebibytes read better than bytes: a limit of 8388608 is shown as "8 MiB", while 1500
    // leaves a remainder and is shown as "1500 bytes".
    if (max_bytes % (std::size_t{1} << 20) == 0)
        return fmt::format("{} {}: the file is larger than {} MiB", operation, path, max_bytes >> 20);
    return fmt::format("{} {}: the file is larger than {} bytes", operation, path, max_bytes);
}

// An open that did not give a regular file, as the plugin tells it.
std::unexpected<std::string> open_failure(std::string_view operation, std::string_view path, int error) {
    // kNotRegularFile is the platform layer's own answer, so it gets its own wording and must be
    // tested before the system's error table is asked for a text.
    if (error == platform::kNotRegularFile)
        return std::unexpected(fmt::format("{} {}: not a regular file", operation, path));
    return fail(operation, path, error);
}

}  // namespace

// For operation "stat", path "/a" and error 2 on Linux this gives "stat /a: No such file or
// directory (os error 2)".
std::string system_error_text(std::string_view operation, std::string_view path, int error) {
    return fmt::format("{} {}: {} (os error {})", operation, path, std::system_category().message(error), error);
}

std::expected<bool, std::string> exists(const std::string& path) {
    auto found = platform::path_exists_checked(path);
    // A path that is not there is a plain false; the error branch is for a lookup that could not
    // give an answer.
    if (!found) return fail("exists", path, found.error());
    return *found;
}

std::expected<json, std::string> stat(const std::string& path, bool follow_links, std::string_view operation) {
    auto facts = platform::file_details(path, follow_links ? platform::Links::follow : platform::Links::refuse);
    if (!facts) return fail(operation, path, facts.error());
    // "readonly" looks at the mode bits alone, not at what this user may do: 0444 gives true,
    // while 0464 gives false because one write bit is set.
    json out = {
        {"size", facts->size},
        {"mtime", facts->modified_ms},
        {"atime", facts->accessed_ms},
        {"birthtime", facts->created_ms ? json(*facts->created_ms) : json(nullptr)},
        {"isFile", facts->kind == platform::FileKind::regular},
        {"isDirectory", facts->kind == platform::FileKind::folder},
        {"isSymlink", facts->kind == platform::FileKind::link},
        {"readonly", (facts->mode & 0222) == 0},
        {"mode", facts->mode},
    };
    return out;
}

std::expected<Bytes, std::string> read_file(const std::string& path, std::string_view operation,
                                            std::size_t max_bytes) {
    auto fd = platform::open_regular_file(path, {}, kFileMode);
    if (!fd) return open_failure(operation, path, fd.error());
    auto size = platform::open_file_size(fd->get());
    if (!size) return fail(operation, path, size.error());
    // Tested before the reserve below, so an oversized file is refused without memory being set
    // aside for it.
    if (*size > max_bytes) return std::unexpected(too_large_text(operation, path, max_bytes));
    Bytes out;
    out.reserve(static_cast<std::size_t>(*size));
    std::uint8_t chunk[64 * 1024];
    while (true) {
        auto n = platform::read_some(fd->get(), chunk);
        if (!n) return fail(operation, path, n.error());
        // End of file ends the loop, not the measured size, so a file that shrank or grew after
        // the measurement is still read to its real end.
        if (*n == 0) break;
        // The file may have grown since it was measured.
        if (out.size() + *n > max_bytes) return std::unexpected(too_large_text(operation, path, max_bytes));
        // Only the n bytes just read are valid; the rest of the chunk may hold bytes of an earlier
        // round.
        out.insert(out.end(), chunk, chunk + *n);
    }
    return out;
}

std::expected<void, std::string> write_file(const std::string& path, std::span<const std::uint8_t> data,
                                            WriteMode mode, std::string_view operation) {
    // Bits for a file this open creates. owner_only wins over given permissions, so a private file
    // is not created with wider bits and narrowed later.
    const unsigned fresh = mode.owner_only ? kPrivateFileMode : mode.permissions.value_or(kFileMode);
    auto fd = platform::open_regular_file(path, {.write = true, .create = mode.create, .append = mode.append}, fresh);
    if (!fd) return open_failure(operation, path, fd.error());
    // Comes before the first byte is written, so an existing file with wider bits is already
    // narrowed when the new content goes in.
    if (mode.owner_only)
        if (auto narrowed = platform::narrow_to_owner(fd->get()); !narrowed) return fail(operation, path, narrowed.error());
    if (mode.permissions) {
        // The open gave a new file its bits already; one that existed gets them here.
        unsigned bits = *mode.permissions & ~platform::process_umask();
        if (mode.owner_only) bits &= 0700;
        if (auto set = platform::set_permissions(fd->get(), bits); !set)
            return std::unexpected(fmt::format("{} {}: {}", operation, path, set.error()));
    }
    if (auto written = platform::write_every_byte(fd->get(), data); !written)
        return fail(operation, path, written.error());
    // Closed explicitly rather than by the destructor, because some file systems report a failed
    // write only at close and that error must reach the caller.
    if (auto closed = platform::close_descriptor(std::move(*fd)); !closed) return fail(operation, path, closed.error());
    return {};
}

std::expected<json, std::string> read_dir(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    json entries = json::array();
    fs::directory_iterator it(path, ec);
    // The error_code form of increment reports a failure in ec instead of throwing; the loop then
    // stops and the test after it refuses the whole listing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Kept apart from ec so that one entry whose type cannot be read does not end the listing;
        // such an entry is answered with all three flags false.
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        entries.push_back({
            {"name", it->path().filename().string()},
            {"isDirectory", type == fs::file_type::directory},
            {"isFile", type == fs::file_type::regular},
            {"isSymlink", type == fs::file_type::symlink},
        });
    }
    if (ec) return fail("read_dir", path, ec.value());
    return entries;
}

namespace {

// A name as the page receives it: answers are written with U+FFFD in place of
// bytes that are not UTF-8, and the page can only name what it received.
std::string name_as_answered(const std::string& name) {
    if (platform::is_valid_utf8(name)) return name;
    // Writing with the replace handler and parsing the result back gives the very string the page
    // will hold, so paths built from it match what the page can ask for.
    return json::parse(json(name).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// One file of a sub-folder as {text} or {error}, its text counted in `used`.
// Nothing, and nothing read, when the text would take the answer past its
// share, unless `may_overrun` (the answer's first sub-folder: every answer
// gets on).
std::optional<json> file_text(const std::string& path, const DirFilesRequest& request, const PathRefusal& refused,
                              std::size_t& used, bool may_overrun) {
    auto error = [](std::string text) { return json{{"error", std::move(text)}}; };
    // The refusal is asked twice, here for the status and below for the content, since a path may
    // be allowed one use and not the other. A refusal becomes this file's {error} and does not
    // fail the answer.
    if (auto refusal = refused(path, PathUse::stat)) return error(std::move(*refusal));
    // The status first: a device or a pipe is refused before it is opened.
    auto facts = platform::file_details(path, platform::Links::follow);
    if (!facts) return error(system_error_text("stat", path, facts.error()));
    if (facts->kind != platform::FileKind::regular) return error(fmt::format("{} is not a regular file", path));
    if (facts->size > request.max_bytes)
        return error(fmt::format("{} is larger than {} bytes", path, request.max_bytes));
    // With 15 MiB used, a 2 MiB file would make 17 MiB and pass the 16 MiB share, so the caller is
    // told to stop here. The measured size is enough to decide, before anything is read.
    if (!may_overrun && used + facts->size > kDirFilesTextBytes) return std::nullopt;
    if (auto refusal = refused(path, PathUse::read)) return error(std::move(*refusal));
    // Passes the same limit again, so a file that grew since its status was taken is still
    // refused.
    auto bytes = read_file(path, "read_text_file", request.max_bytes);
    if (!bytes) return error(std::move(bytes.error()));
    if (!platform::is_valid_utf8(*bytes))
        return error(fmt::format("read_text_file {}: stream did not contain valid UTF-8", path));
    // Counts the bytes really read, which may differ from the measured size. Files answered with
    // an error add nothing.
    used += bytes->size();
    return json{{"text", std::string(bytes->begin(), bytes->end())}};
}

}  // namespace

std::expected<json, std::string> read_dir_files(const std::string& folder, const DirFilesRequest& request,
                                                const PathRefusal& refused) {
    namespace fs = std::filesystem;
    // Without this the root folder would give paths such as "//name".
    const std::string base = folder == "/" ? std::string() : folder;
    json entries = json::array();
    json next = nullptr;
    std::size_t used = 0;
    std::uint64_t position = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec), ++position) {
        // position counts every entry of the listing, also plain files that are skipped, so `from`
        // and `next` mean the same place whatever the entries are.
        if (position < request.from) continue;
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        if (type != fs::file_type::directory && type != fs::file_type::symlink) continue;
        const std::string name = name_as_answered(it->path().filename().string());
        const std::string dir = base + "/" + name;
        if (type == fs::file_type::symlink) {
            // A link that is refused, broken or leads to something other than a folder is left out
            // silently, as a plain file is.
            if (refused(dir, PathUse::stat)) continue;
            auto facts = platform::file_details(dir, platform::Links::follow);
            if (!facts || facts->kind != platform::FileKind::folder) continue;
        }
        // Tested only once another folder has been found, so exactly 10000 sub-folders followed by
        // plain files still end with a null `next`.
        if (entries.size() >= kDirFilesEntries) {
            next = position;
            break;
        }
        json files = json::array();
        bool over = false;
        for (const auto& file : request.names) {
            // entries.empty() stays true for all names of the first sub-folder, so it is answered
            // whole even past the text share.
            auto read = file_text(dir + "/" + file, request, refused, used, entries.empty());
            if (!read) {
                over = true;
                break;
            }
            files.push_back(std::move(*read));
        }
        if (over) {
            // The half-filled `files` is dropped and `next` names this same sub-folder. In a
            // listing of a file, A and B, stopping at B gives 2; the next call starts there with B
            // as its first sub-folder, which may overrun, so the caller cannot get stuck.
            next = position;
            break;
        }
        entries.push_back({{"name", name}, {"files", std::move(files)}});
    }
    // A listing that breaks off is refused as a whole, including the entries already gathered, so
    // a partial answer is not mistaken for a complete one.
    if (ec) return fail("read_dir_files", folder, ec.value());
    return json{{"entries", std::move(entries)}, {"next", std::move(next)}};
}

std::expected<void, std::string> make_dir(const std::string& path, bool recursive, bool owner_only) {
    const unsigned folder_mode = owner_only ? kPrivateFolderMode : kFolderMode;
    auto made = recursive ? platform::make_folders(path, folder_mode) : platform::make_folder(path, folder_mode);
    if (!made) return fail("mkdir", path, made.error());
    return {};
}

std::expected<void, std::string> remove(const std::string& path, bool recursive) {
    if (auto removed = platform::remove_path(path, recursive); !removed) return fail("remove", path, removed.error());
    return {};
}

std::expected<void, std::string> rename(const std::string& from, const std::string& to) {
    if (auto moved = platform::move_path(from, to); !moved) return fail_two("rename", from, to, moved.error());
    return {};
}

std::expected<void, std::string> copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    // overwrite_existing is needed because the default treats an existing target as an error.
    // Copying a file onto itself is still an error.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail_two("copy_file", from, to, ec.value());
    return {};
}

}  // namespace framework::fsio
