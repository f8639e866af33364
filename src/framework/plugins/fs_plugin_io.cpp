#include "framework/plugins/fs_plugin_io.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_io.hpp"

namespace framework::fsio {
namespace {

using nlohmann::json;

std::unexpected<std::string> fail(std::string_view operation, std::string_view path, int error) {
    return std::unexpected(system_error_text(operation, path, error));
}

std::unexpected<std::string> fail_two(std::string_view operation, std::string_view from, std::string_view to,
                                      int error) {
    return std::unexpected(system_error_text(operation, fmt::format("{} -> {}", from, to), error));
}

std::string too_large_text(std::string_view operation, std::string_view path) {
    return fmt::format("{} {}: the file is larger than {} MiB", operation, path, kMaxReadBytes >> 20);
}

// An open that did not give a regular file, as the plugin tells it.
std::unexpected<std::string> open_failure(std::string_view operation, std::string_view path, int error) {
    if (error == platform::kNotRegularFile)
        return std::unexpected(fmt::format("{} {}: not a regular file", operation, path));
    return fail(operation, path, error);
}

}  // namespace

std::string system_error_text(std::string_view operation, std::string_view path, int error) {
    return fmt::format("{} {}: {} (os error {})", operation, path, std::system_category().message(error), error);
}

std::expected<bool, std::string> exists(const std::string& path) {
    auto found = platform::path_exists_checked(path);
    if (!found) return fail("exists", path, found.error());
    return *found;
}

std::expected<json, std::string> stat(const std::string& path, bool follow_links, std::string_view operation) {
    auto facts = platform::file_details(path, follow_links ? platform::Links::follow : platform::Links::refuse);
    if (!facts) return fail(operation, path, facts.error());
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

std::expected<Bytes, std::string> read_file(const std::string& path, std::string_view operation) {
    auto fd = platform::open_regular_file(path, {}, kFileMode);
    if (!fd) return open_failure(operation, path, fd.error());
    auto size = platform::open_file_size(fd->get());
    if (!size) return fail(operation, path, size.error());
    if (*size > kMaxReadBytes) return std::unexpected(too_large_text(operation, path));
    Bytes out;
    out.reserve(static_cast<std::size_t>(*size));
    std::uint8_t chunk[64 * 1024];
    while (true) {
        auto n = platform::read_some(fd->get(), chunk);
        if (!n) return fail(operation, path, n.error());
        if (*n == 0) break;
        // The file may have grown since it was measured.
        if (out.size() + *n > kMaxReadBytes) return std::unexpected(too_large_text(operation, path));
        out.insert(out.end(), chunk, chunk + *n);
    }
    return out;
}

std::expected<void, std::string> write_file(const std::string& path, std::span<const std::uint8_t> data,
                                            WriteMode mode, std::string_view operation) {
    const unsigned fresh = mode.owner_only ? kPrivateFileMode : mode.permissions.value_or(kFileMode);
    auto fd = platform::open_regular_file(path, {.write = true, .create = mode.create, .append = mode.append}, fresh);
    if (!fd) return open_failure(operation, path, fd.error());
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
    if (auto closed = platform::close_descriptor(std::move(*fd)); !closed) return fail(operation, path, closed.error());
    return {};
}

std::expected<json, std::string> read_dir(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    json entries = json::array();
    fs::directory_iterator it(path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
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
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail_two("copy_file", from, to, ec.value());
    return {};
}

}  // namespace framework::fsio
