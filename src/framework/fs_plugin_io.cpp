/*
 * Runs file system calls on paths and hands back either a value (JSON, bytes or nothing) or an
 * error text that names the operation and the path. No state is kept between calls, so each one
 * opens, uses and closes what it needs. Reading and writing go through open_regular, which turns
 * away folders, pipes and devices before a byte moves. Metadata goes through file_facts, which
 * evens out statx and stat. Errors stay plain errno values until the outer function words them, so
 * the text can carry the operation name the caller passed.
 */
#include "framework/fs_plugin_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace framework::fsio {
namespace {

using nlohmann::json;
using platform::UniqueFd;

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

struct FileFacts {
    std::uint64_t size = 0;
    unsigned mode = 0;
    std::int64_t mtime_ms = 0;
    std::int64_t atime_ms = 0;
    std::optional<std::int64_t> birthtime_ms;
};

// Milliseconds since 1970. The nanosecond part counts forward even before 1970, so adding it is
// right for negative seconds too: sec -1 with nsec 500000000 gives -1000 + 500 = -500.
std::int64_t to_ms(std::int64_t sec, std::int64_t nsec) { return sec * 1000 + nsec / 1000000; }

std::expected<FileFacts, int> file_facts(const std::string& path, bool follow_links) {
    FileFacts facts;
#if defined(__linux__)
    struct statx sx {};
    const int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return std::unexpected(errno);
    facts.size = sx.stx_size;
    facts.mode = sx.stx_mode;
    facts.mtime_ms = to_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    facts.atime_ms = to_ms(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    // The birth time is only a request: the kernel clears this bit in the mask when the file
    // system has none. Testing it leaves the field empty, which stat() reports as null, instead of
    // passing on a meaningless number.
    if (sx.stx_mask & STATX_BTIME) facts.birthtime_ms = to_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
#else
    struct stat st {};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::unexpected(errno);
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.mode = st.st_mode;
    facts.mtime_ms = to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    facts.atime_ms = to_ms(st.st_atim.tv_sec, st.st_atim.tv_nsec);
#endif
    return facts;
}

// Opens without waiting on a pipe or device, then insists on a regular file.
std::expected<UniqueFd, std::string> open_regular(const std::string& path, int flags, std::string_view operation) {
    // Without O_NONBLOCK, opening a pipe that has no peer would hang before its type could be
    // looked at. The mode counts only when O_CREAT is among the flags.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, kFileMode));
    if (!fd) return fail(operation, path, errno);
    // The type is read from the open descriptor, not from the path, so it describes the very file
    // that was opened even if the path has been replaced since.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(operation, path, errno);
    if (S_ISDIR(st.st_mode)) return fail(operation, path, EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} {}: not a regular file", operation, path));
    // The current flags are read first and only O_NONBLOCK is taken out. Setting a plain 0 would
    // also clear O_APPEND, and write_file in append mode would then write at the start.
    const int current = ::fcntl(fd.get(), F_GETFL);
    if (current < 0 || ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0) return fail(operation, path, errno);
    return fd;
}

}  // namespace

std::string system_error_text(std::string_view operation, std::string_view path, int error) {
    return fmt::format("{} {}: {} (os error {})", operation, path, std::system_category().message(error), error);
}

std::expected<bool, std::string> exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a parent is not a folder, as with "a.txt/b", so nothing can exist there.
    // Other errors, such as a denied search of a parent, leave the answer open and are reported. A
    // link whose target is gone counts as absent, because stat follows it.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail("exists", path, errno);
}

std::expected<json, std::string> stat(const std::string& path, bool follow_links, std::string_view operation) {
    auto facts = file_facts(path, follow_links);
    if (!facts) return fail(operation, path, facts.error());
    const unsigned type = facts->mode & S_IFMT;
    // The mode goes out with its type bits, so a plain 0644 file gives 0100644, which is 33188.
    // "readonly" means that no write bit is set for anyone: 0444 is read-only, 0644 is not.
    // "isSymlink" can be true only when links are not followed.
    json out = {
        {"size", facts->size},
        {"mtime", facts->mtime_ms},
        {"atime", facts->atime_ms},
        {"birthtime", facts->birthtime_ms ? json(*facts->birthtime_ms) : json(nullptr)},
        {"isFile", type == S_IFREG},
        {"isDirectory", type == S_IFDIR},
        {"isSymlink", type == S_IFLNK},
        {"readonly", (facts->mode & 0222) == 0},
        {"mode", facts->mode},
    };
    return out;
}

std::expected<Bytes, std::string> read_file(const std::string& path, std::string_view operation) {
    auto fd = open_regular(path, O_RDONLY, operation);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(operation, path, errno);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return std::unexpected(too_large_text(operation, path));
    Bytes out;
    // Only a hint for the allocation. The loop reads until end of file, so a file that reports
    // size 0 yet has content is still read in full.
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(operation, path, errno);
        }
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (out.size() + static_cast<std::size_t>(n) > kMaxReadBytes)
            return std::unexpected(too_large_text(operation, path));
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

std::expected<void, std::string> write_file(const std::string& path, std::span<const std::uint8_t> data,
                                            WriteMode mode, std::string_view operation) {
    // The flags decide what happens to old content: append keeps it, otherwise it is cut to
    // nothing at the open, before the first write. Without create, a path that does not exist
    // fails.
    int flags = O_WRONLY;
    if (mode.create) flags |= O_CREAT;
    flags |= mode.append ? O_APPEND : O_TRUNC;
    auto fd = open_regular(path, flags, operation);
    if (!fd) return std::unexpected(fd.error());
    std::size_t written = 0;
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
    // from offset 4. Empty data skips the loop, yet the open has already created or emptied the
    // file.
    while (written < data.size()) {
        const ssize_t n = ::write(fd->get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(operation, path, errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts. The descriptor
    // is released first, or UniqueFd would close the same number a second time.
    if (::close(fd->release()) != 0) return fail(operation, path, errno);
    return {};
}

std::expected<json, std::string> read_dir(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    json entries = json::array();
    fs::directory_iterator it(path, ec);
    // The increment that takes an error code is used because ++ would throw. An error ends the
    // loop, and the partial listing is then dropped in favour of the error.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // Links are not followed, so a link to a folder is listed as a link and not as a folder.
        // The separate error code keeps one entry that cannot be examined from ending the listing;
        // its three flags are then false.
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

std::expected<void, std::string> make_dir(const std::string& path, bool recursive) {
    if (!recursive) {
        if (::mkdir(path.c_str(), kFolderMode) != 0) return fail("mkdir", path, errno);
        return {};
    }
    // Each missing ancestor in turn, so every new folder gets the same mode.
    std::size_t next = 1;
    // For "/a/b" the search starts at 1, past the root slash, which would give an empty prefix. It
    // finds the slash at 2 and handles "/a", then finds none and handles "/a/b" as the last.
    while (true) {
        const std::size_t slash = path.find('/', next);
        const bool last = slash == std::string::npos;
        const std::string prefix = last ? path : path.substr(0, slash);
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail("mkdir", path, last ? EEXIST : ENOTDIR);
        } else if (::mkdir(prefix.c_str(), kFolderMode) != 0) {
            // errno is saved because the stat below may overwrite it. EEXIST here means that
            // someone else made the entry after the first look, which is fine as long as it is a
            // folder.
            const int error = errno;
            if (!(error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
                return fail("mkdir", path, error);
        }
        if (last) return {};
        next = slash + 1;
    }
}

std::expected<void, std::string> remove(const std::string& path, bool recursive) {
    struct stat st {};
    // lstat looks at the link itself, so a link to a folder takes the unlink branch and its target
    // stays untouched.
    if (::lstat(path.c_str(), &st) != 0) return fail("remove", path, errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return fail("remove", path, errno);
        return {};
    }
    if (!recursive) {
        if (::rmdir(path.c_str()) != 0) return fail("remove", path, errno);
        return {};
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail("remove", path, ec.value());
    return {};
}

std::expected<void, std::string> rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_two("rename", from, to, errno);
    return {};
}

std::expected<void, std::string> copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail_two("copy_file", from, to, ec.value());
    return {};
}

}  // namespace framework::fsio
