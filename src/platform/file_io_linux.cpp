#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace platform {

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

namespace {

std::unexpected<std::string> last_error() { return std::unexpected(os_error_text(errno)); }

}  // namespace

bool path_exists(const std::string& path, Links links) {
    struct stat st {};
    return (links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

std::expected<std::string, std::string> read_whole_file(const std::string& path, Links links) {
    // O_NONBLOCK: a FIFO put at the path must not hold the reader forever.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<void, std::string> create_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return {};
}

std::expected<void, std::string> ensure_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) return last_error();
        // Missing ancestors are made like any folder; only the last level is private.
        if (auto made = create_folders(std::filesystem::path(path).parent_path().string()); !made) return made;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("{} is not a folder", path));
    if (st.st_uid != ::geteuid())
        return std::unexpected(fmt::format("{} is owned by another user", path));
    if ((st.st_mode & 077) != 0)
        return std::unexpected(fmt::format("{} is open to other users (mode {:o})", path, st.st_mode & 0777));
    return {};
}

std::expected<void, std::string> write_private_file_synced(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    // A file left by an earlier run may carry wider bits: O_CREAT keeps them.
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return last_error();
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (auto r = full_fsync(fd.get()); !r) return r;
    if (::close(fd.release()) != 0) return last_error();
    return {};
}

std::expected<void, std::string> rename_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::expected<void, std::string> sync_folder(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return last_error();
    if (::fsync(fd.get()) != 0) return last_error();
    return {};
}

std::expected<void, std::string> full_fsync(int fd) {
    // macOS: fcntl(fd, F_FULLFSYNC), falling back to fsync where the file
    // system does not support it. On Linux fsync already asks the device to
    // flush its cache.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

std::string current_user_id() { return std::to_string(::geteuid()); }

}  // namespace platform
