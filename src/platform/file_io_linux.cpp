/*
 * Turns paths into Linux system calls and reports failures as text or, for callers that branch on
 * the cause, as the bare errno value. Most openers check what they got with fstat on the
 * descriptor itself, so the checks and the later reads, writes or mode changes concern the same
 * file even if the path is swapped meanwhile. The confined operations go further: they walk from a
 * root one name at a time with openat and then act relative to the last folder's descriptor. No
 * state is kept between calls. For a write that survives a crash, the content is flushed before
 * the rename and the folder after it.
 */
#include "platform/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace platform {

// For ENOENT, which is 2 on Linux, this gives "No such file or directory (os error 2)".
std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

namespace {

// Reads errno, so it must run directly after the failed call, before anything else can change it.
// In "return last_error()" the text is built before local descriptors are destroyed, so closing
// them cannot disturb the reported cause.
std::unexpected<std::string> last_error() { return std::unexpected(os_error_text(errno)); }

}  // namespace

bool path_exists(const std::string& path, Links links) {
    struct stat st {};
    return (links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

// The checks run on the opened descriptor because a folder opens without complaint for reading and
// a FIFO opens at once with O_NONBLOCK. Without them the failure would come later or look like
// empty content.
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
    // The size is only a hint that saves reallocations. The loop below reads until read gives 0,
    // so a file that grows, shrinks or reports size 0 while having content, as many under /proc
    // do, is still read to its end.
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

std::expected<std::optional<std::string>, std::string> read_owner_only_file(const std::string& path,
                                                                            std::size_t max_bytes) {
    // O_NOFOLLOW makes open itself fail with ELOOP for a link at the last name, so no separate
    // link check is needed that could go stale before the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return std::unexpected(std::string("it is a symbolic link"));
        return last_error();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
    if (st.st_uid != ::geteuid()) return std::unexpected(std::string("it is owned by another user"));
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so 04600 is refused as well
    // as 0640. Stricter modes such as 0400 are also refused: the match is exact.
    if ((st.st_mode & 07777) != 0600)
        return std::unexpected(fmt::format("its mode is {:04o}, not 0600", st.st_mode & 07777));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(fmt::format("it holds {} bytes, more than {}", st.st_size, max_bytes));
    // The buffer has one byte more than allowed, so growth after the size check shows up. With
    // max_bytes 100 it holds 101: reading 100 bytes and then the end is accepted, while a 101st
    // byte fills it, ends the loop and is refused below.
    std::string out(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return std::unexpected(fmt::format("it holds more than {} bytes", max_bytes));
    out.resize(got);
    return out;
}

// A folder that already exists is no error here, because create_directories reports one only when
// the path cannot be made or is something else.
std::expected<void, std::string> create_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return {};
}

// Makes the folder 0700 when it is missing; missing ancestors are made like
// any folder, only the last level is private. What stands there is not checked.
namespace {
// The plain mkdir is tried first, so the usual cases need one call. ENOENT means an ancestor is
// missing: the ancestors are made and mkdir is tried once more. EEXIST counts as success both
// times, which covers another process making the folder in between, and is why callers must
// inspect what stands there.
std::expected<void, std::string> make_folder_owner_only(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) return last_error();
        if (auto made = create_folders(std::filesystem::path(path).parent_path().string()); !made) return made;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    }
    return {};
}
}  // namespace

// Creation says nothing about a folder that was already there, so the checks run in either case. A
// folder made here passes them, since mkdir with 0700 can only lose bits to the umask.
std::expected<void, std::string> ensure_private_folder(const std::string& path) {
    if (auto made = make_folder_owner_only(path); !made) return made;
    struct stat st {};
    // lstat rather than stat: a link to a perfectly private folder must show up as a link and be
    // refused.
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("{} is not a folder", path));
    if (st.st_uid != ::geteuid())
        return std::unexpected(fmt::format("{} is owned by another user", path));
    // Only group and other bits matter here: 0700 and 0500 pass, 0750 is refused because 0750 &
    // 077 is 050.
    if ((st.st_mode & 077) != 0)
        return std::unexpected(fmt::format("{} is open to other users (mode {:o})", path, st.st_mode & 0777));
    return {};
}

std::expected<void, std::string> make_private_folder(const std::string& path) {
    if (auto made = make_folder_owner_only(path); !made) return made;
    // Opened without following a link, so the bits are set on what was checked.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOTDIR || errno == ELOOP) return std::unexpected(fmt::format("{} is not a folder", path));
        return last_error();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} is owned by another user", path));
    // Bits are only taken away: 0755 becomes 0700 and 0550 becomes 0500, so an owner who removed
    // write access keeps it removed. A folder already closed to others is left untouched.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return last_error();
    return {};
}

// The mode given to open applies only to a file created by this call and is reduced by the umask,
// so the bits are compared afterwards and set exactly when they differ. Content is never touched,
// as the file is opened for reading and without O_TRUNC.
std::expected<void, std::string> make_private_file(const std::string& path, bool create) {
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) {
        if (errno == ENOENT && !create) return {};
        if (errno == ELOOP) return std::unexpected(fmt::format("{} is a link", path));
        return last_error();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", path));
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return last_error();
    return {};
}

std::expected<void, std::string> write_private_file_synced(const std::string& path, std::string_view bytes) {
    // O_NONBLOCK keeps the open from waiting when a FIFO without a reader stands at the path; it
    // then fails at once. On a regular file the flag has no effect on the writes below.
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
    // The flush comes before the close because it needs the descriptor. The folder entry of a
    // newly created file is not covered by it; that takes sync_folder on the parent.
    if (auto r = full_fsync(fd.get()); !r) return r;
    // Closing by hand lets a late write error be reported, which a destructor could not do. The
    // descriptor is released first so that it is not closed a second time. There is no retry on
    // EINTR, since on Linux the descriptor is gone even then.
    if (::close(fd.release()) != 0) return last_error();
    return {};
}

std::expected<void, std::string> rename_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

// A rename changes the folder and not the file, so flushing the file alone does not make the new
// name survive a power failure. Linux allows fsync on a folder opened only for reading.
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

// --- the pieces of a replace-by-rename write ----------------------------------

std::expected<FileStatus, int> file_status(const std::string& path, Links links) {
    struct stat st {};
    if ((links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return std::unexpected(errno);
    FileStatus out;
    if (S_ISREG(st.st_mode)) out.kind = FileKind::regular;
    else if (S_ISDIR(st.st_mode)) out.kind = FileKind::folder;
    else if (S_ISLNK(st.st_mode)) out.kind = FileKind::link;
    // Only the nine rwx bits are kept; setuid, setgid and sticky are dropped, so a caller that
    // copies these permissions to a new file does not carry them over.
    out.permissions = static_cast<unsigned>(st.st_mode & 0777);
    // Saturated: times beyond the 64-bit nanosecond range (year 2262) stay at its ends.
    constexpr std::int64_t ns = 1'000'000'000;
    // One second is held back so that adding the nanoseconds cannot overflow. The maximum divided
    // by 10^9 is 9223372036, so max_s is 9223372035, and even with 999999999 ns added the sum
    // stays below the 64-bit limit.
    constexpr std::int64_t max_s = std::numeric_limits<std::int64_t>::max() / ns - 1;
    const auto sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    out.modified_ns = sec > max_s    ? std::numeric_limits<std::int64_t>::max()
                      : sec < -max_s ? std::numeric_limits<std::int64_t>::min()
                                     : sec * ns + st.st_mtim.tv_nsec;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    return out;
}

// readlink cuts a long target without an error and adds no terminator, so only a count below the
// buffer size proves the target is whole. A target of 300 bytes fills the first 256, is read again
// with 512 and trimmed to 300; one of exactly 256 bytes also needs the second round.
std::expected<std::string, int> link_target(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);   // perhaps cut short: read it again with more room
    }
}

std::expected<std::string, std::string> follow_final_links(const std::string& path) {
    // The kernel's own limit on links followed while resolving one path.
    constexpr int max_links = 40;
    std::string current = path;
    // Each round looks at one path and, if it is a link, replaces it by the target. Forty links in
    // a row are followed; if the path reached then is a link again the result is ELOOP, which also
    // ends circles such as a -> b -> a.
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return current;   // nothing there: written as named
            return last_error();
        }
        if (!S_ISLNK(st.st_mode)) return current;
        if (hops == max_links) return std::unexpected(os_error_text(ELOOP));
        auto target = link_target(current);
        if (!target) return std::unexpected(os_error_text(target.error()));
        if (target->empty()) return std::unexpected(os_error_text(ENOENT));
        if (target->starts_with('/')) {
            current = std::move(*target);
        } else {
            // A relative target replaces only the last name: "/a/b/link" pointing to "../c"
            // becomes "/a/b/../c". The ".." is left for the kernel, because folding it as text
            // would be wrong if "b" were itself a link. A bare "link" has no folder part, so its
            // target is taken as it is.
            auto slash = current.find_last_of('/');
            current = slash == std::string::npos ? std::move(*target) : current.substr(0, slash + 1) + *target;
        }
    }
}

// "/a/b/../c" becomes "/a/c", which can differ from what the kernel opens when "b" is a link. If
// the working folder cannot be determined, the path is only folded and may stay relative.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return std::filesystem::path(path).lexically_normal().string();
    return abs.lexically_normal().string();
}

// O_CREAT with O_EXCL makes the existence test and the creation one step, so of several processes
// trying the same name exactly one succeeds and the others get EEXIST.
std::expected<UniqueFd, int> create_new_file(const std::string& path, unsigned permissions) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       static_cast<mode_t>(permissions)));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// The view shrinks by what each write accepted: if 4 of 10 bytes go out, the next call starts at
// the fifth with 6 left. After an error the bytes already written stay in the file, so the caller
// must treat it as incomplete.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> set_permissions(int fd, unsigned permissions) {
    if (::fchmod(fd, static_cast<mode_t>(permissions)) != 0) return last_error();
    return {};
}

unsigned process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        unsigned mask = 0;
        // The search starts at 6, just behind "Umask:", and skips the blank space. The digits are
        // octal, so "0022" read in base 8 gives 022, which is 18 in decimal.
        const auto digits = line.find_first_of("01234567", 6);
        if (digits == std::string::npos) break;
        const auto* end = line.data() + line.size();
        if (std::from_chars(line.data() + digits, end, mask, 8).ec == std::errc{}) return mask & 0777;
        break;
    }
    return 022;
}

std::expected<void, std::string> copy_content(const std::string& from, int to_fd) {
    // O_NONBLOCK: a FIFO put at the path must not hold the copy forever.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return last_error();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    // In-kernel copy first; plain reads and writes where the file systems do not offer it.
    for (;;) {
        // The null offsets make the kernel use and advance both descriptors' own positions. That
        // is what lets the fallback below carry on from where this stopped instead of starting
        // over. Each call asks for at most 1 GiB and may copy less, so the loop runs until 0 is
        // returned.
        ssize_t n = ::copy_file_range(in.get(), nullptr, to_fd, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These errors mean that this pair of files cannot be copied inside the kernel, not that
        // the copy failed. Anything else, such as a full disk, is final and reported.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return last_error();
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {};
        if (auto w = write_all(to_fd, std::string_view(buf, static_cast<std::size_t>(n))); !w) return w;
    }
}

std::expected<void, std::string> close_file(UniqueFd fd) {
    if (::close(fd.release()) != 0) return last_error();
    return {};
}

std::expected<void, int> move_path(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> move_path_to_free_name(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE lets the kernel test for a free name and move in one step; a separate
    // look-up before a plain rename would leave a gap in which another process could take the
    // name.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int error = errno;
    // EINVAL and ENOSYS say that this form of rename is not available. The link call that follows
    // fails with EEXIST on a taken name, so the rule against replacing holds there too.
    if (error != EINVAL && error != ENOSYS) return std::unexpected(error);
    // A file system without that rename: a second name, then the first goes.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    ::unlink(from.c_str());
    return {};
}

std::expected<void, std::string> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

std::expected<std::vector<std::string>, std::string> folder_entries(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return last_error();
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Setting it to 0 before each call is the only way to tell the two apart.
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return last_error();
            return names;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

// --- files on the user's behalf --------------------------------------------------

namespace {

// For times before 1970 the seconds are negative while the nanoseconds still count forward: -1 s
// and 500000000 ns give -1000 + 500 = -500 ms.
std::int64_t to_ms(std::int64_t sec, std::int64_t nsec) { return sec * 1000 + nsec / 1000000; }

FileKind kind_of(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return FileKind::regular;
        case S_IFDIR: return FileKind::folder;
        case S_IFLNK: return FileKind::link;
        default: return FileKind::other;
    }
}

}  // namespace

// ENOTDIR is the case of "a/b" where "a" is a file. Other failures, such as a folder that may not
// be searched, stay errors, as they leave the question open. A dangling link counts as missing
// because stat follows it.
std::expected<bool, int> path_exists_checked(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(errno);
}

std::expected<FileDetails, int> file_details(const std::string& path, Links links) {
    FileDetails facts;
#if defined(__linux__)
    // statx is used because plain stat on Linux has no creation time.
    struct statx sx {};
    const int flags = links == Links::follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return std::unexpected(errno);
    facts.size = sx.stx_size;
    facts.mode = sx.stx_mode;
    facts.modified_ms = to_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    facts.accessed_ms = to_ms(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    // A file system that keeps no creation time leaves this bit out of the returned mask. Without
    // the test, the zeroed field would be passed on as a creation time in 1970.
    if (sx.stx_mask & STATX_BTIME) facts.created_ms = to_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
#else
    struct stat st {};
    if ((links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return std::unexpected(errno);
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.mode = st.st_mode;
    facts.modified_ms = to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    facts.accessed_ms = to_ms(st.st_atim.tv_sec, st.st_atim.tv_nsec);
#endif
    facts.kind = kind_of(facts.mode);
    return facts;
}

std::expected<UniqueFd, int> open_regular_file(const std::string& path, RegularOpen how, unsigned permissions) {
    int flags = how.write ? O_WRONLY : O_RDONLY;
    if (how.create) flags |= O_CREAT;
    // Append matters only together with write; a read open ignores it and never truncates.
    if (how.write) flags |= how.append ? O_APPEND : O_TRUNC;
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(permissions)));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
    // O_NONBLOCK was needed only to keep the open from waiting. It is cleared again, with the
    // other status flags preserved, so the caller gets an ordinary descriptor.
    const int current = ::fcntl(fd.get(), F_GETFL);
    if (current < 0 || ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0) return std::unexpected(errno);
    return fd;
}

std::expected<void, int> narrow_to_owner(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    // 0640 becomes 0600, and 0400 is left alone because nothing is open to others. Owner bits are
    // never added.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) return std::unexpected(errno);
    return {};
}

std::expected<std::uint64_t, int> open_file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// A result smaller than the buffer does not mean the end; only 0 does. An empty buffer also gives
// 0, so callers looking for the end must pass room for at least one byte.
std::expected<std::size_t, int> read_some(int fd, std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// The count moves on by what each write accepted. An error does not tell how much was written
// before it, so part of the bytes may already be in the file.
std::expected<void, int> write_every_byte(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, int> close_descriptor(UniqueFd fd) {
    if (::close(fd.release()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> make_folder(const std::string& path, unsigned permissions) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(permissions)) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> make_folders(const std::string& path, unsigned permissions) {
    // Starting at 1 skips the slash of an absolute path, whose prefix would otherwise be empty.
    // "/a/b/c" is handled as "/a", "/a/b" and then "/a/b/c", each parent existing before its child
    // is made.
    std::size_t next = 1;
    while (true) {
        const std::size_t slash = path.find('/', next);
        const bool last = slash == std::string::npos;
        const std::string prefix = last ? path : path.substr(0, slash);
        struct stat st {};
        // stat follows links, so a link to a folder is accepted as a folder on the way.
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(last ? EEXIST : ENOTDIR);
        } else if (::mkdir(prefix.c_str(), static_cast<mode_t>(permissions)) != 0) {
            const int error = errno;
            // Another process may make the same folder between the stat and the mkdir. EEXIST is
            // therefore forgiven if a folder now stands there; every other failure is returned.
            if (!(error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
                return std::unexpected(error);
        }
        if (last) return {};
        next = slash + 1;
    }
}

std::expected<void, int> remove_path(const std::string& path, bool recursive) {
    struct stat st {};
    // lstat keeps a link to a folder out of the folder branches below, so the link itself is
    // unlinked and its target stays.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
        return {};
    }
    if (!recursive) {
        if (::rmdir(path.c_str()) != 0) return std::unexpected(errno);
        return {};
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(ec.value());
    return {};
}

namespace {

// Guards the confined walks: a "/" or ".." handed to openat would step out of the folder it is
// meant to stay in. A zero byte is refused because c_str() would end there, so "a\0b" would pass
// the checks as one name and act on "a".
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Folders nested deeper than this are not walked (each level holds a descriptor).
constexpr int kMaxRemovalDepth = 256;

// Every entry of the open folder, removed without following any link.
std::expected<void, int> empty_folder_at(int folder_fd, int depth) {
    // The outermost folder counts as depth 1, so 256 levels are emptied and a 257th gives ELOOP.
    // The limit also bounds recursion. What was removed before an error stays removed.
    if (depth > kMaxRemovalDepth) return std::unexpected(ELOOP);
    // The names first: removing while reading the same stream may skip some.
    std::vector<std::string> names;
    {
        // closedir closes the descriptor behind the stream, so the stream gets a duplicate and
        // folder_fd stays open for the removals below. A duplicate shares its read position with
        // the original, hence the rewind before reading.
        UniqueFd listing(::dup(folder_fd));
        if (!listing) return std::unexpected(errno);
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing.get()), &::closedir);
        if (!dir) return std::unexpected(errno);
        // From a successful fdopendir on, the stream owns the descriptor. Releasing it only now
        // means it is closed once in either case: by the handle if fdopendir failed, by closedir
        // otherwise.
        listing.release();
        ::rewinddir(dir.get());
        errno = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string entry_name = entry->d_name;
            if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
            errno = 0;
        }
        if (errno != 0) return std::unexpected(errno);
    }
    for (const auto& entry_name : names) {
        struct stat st {};
        if (::fstatat(folder_fd, entry_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is what the caller wanted anyway, so ENOENT
            // is passed over here and in the removals below.
            if (errno == ENOENT) continue;
            return std::unexpected(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            // The entry may have been swapped for a link since the status look-up. O_NOFOLLOW with
            // O_DIRECTORY makes that open fail rather than lead the removal into a folder
            // elsewhere.
            UniqueFd sub(::openat(folder_fd, entry_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) {
                if (auto emptied = empty_folder_at(sub.get(), depth + 1); !emptied) return emptied;
                sub.reset();
                if (::unlinkat(folder_fd, entry_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                    return std::unexpected(errno);
                continue;
            }
            if (errno == ENOENT) continue;
            // Replaced by something that is no folder meanwhile: removed as what it is now.
            if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(errno);
        }
        if (::unlinkat(folder_fd, entry_name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
    }
    return {};
}

// Opens the folder `folders` names beneath `root`, one plain name a step, each
// step refusing a symbolic link; an empty handle when the root or a folder on
// the way is missing.
std::expected<UniqueFd, int> open_folder_beneath(const std::string& root, std::span<const std::string> folders) {
    // All names are checked before anything is opened, so a bad one gives EINVAL even when the
    // root is missing. With no folders the root itself is returned.
    for (const auto& folder : folders)
        if (!plain_name(folder)) return std::unexpected(EINVAL);
    UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) {
        if (errno == ENOENT) return UniqueFd{};
        return std::unexpected(errno);
    }
    for (const auto& folder : folders) {
        // Each step starts from the descriptor of the folder before it, so renaming or replacing a
        // folder already passed cannot redirect the rest of the walk.
        UniqueFd next(::openat(at.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOENT) return UniqueFd{};
            return std::unexpected(errno);
        }
        at = std::move(next);
    }
    return at;
}

}  // namespace

std::expected<bool, int> remove_beneath(const std::string& root, std::span<const std::string> folders,
                                        const std::string& name, Removable removable) {
    if (!plain_name(name)) return std::unexpected(EINVAL);
    auto opened = open_folder_beneath(root, folders);
    if (!opened) return std::unexpected(opened.error());
    // The walk has three outcomes: an error, an empty handle for something missing, and an open
    // folder. The first two must both be ruled out before the handle is used.
    if (!*opened) return false;
    UniqueFd at = std::move(*opened);
    struct stat st {};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        if (removable == Removable::not_a_folder) return std::unexpected(EISDIR);
        UniqueFd folder(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder) {
            if (auto emptied = empty_folder_at(folder.get(), 1); !emptied) return std::unexpected(emptied.error());
            folder.reset();
            if (::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR) != 0) {
                if (errno == ENOENT) return false;
                return std::unexpected(errno);
            }
            return true;
        }
        if (errno == ENOENT) return false;
        // ELOOP or ENOTDIR means the folder was replaced by a link or file after the status
        // look-up. Control then falls through to the unlink below, which removes that entry itself
        // and follows nothing.
        if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(errno);
    }
    if (::unlinkat(at.get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(errno);
    }
    return true;
}

std::expected<bool, int> rename_folder_beneath(const std::string& root, std::span<const std::string> folders,
                                               const std::string& from, const std::string& to) {
    if (!plain_name(from) || !plain_name(to)) return std::unexpected(EINVAL);
    auto opened = open_folder_beneath(root, folders);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return false;
    UniqueFd at = std::move(*opened);
    struct stat st {};
    if (::fstatat(at.get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(errno);
    }
    // Checked without following links, so a link to a folder counts as a link and is refused.
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    // Both names are relative to the same open folder, so the move cannot leave it. A `from` that
    // disappears after the check gives ENOENT here and is answered with false, as if it had been
    // missing from the start.
    if (::renameat2(at.get(), from.c_str(), at.get(), to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(errno);
    }
    return true;
}

// --- a line log kept below one folder -------------------------------------------

namespace {

std::expected<void, int> sync_descriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return {};
}

// Opens the folder `name` of the open folder `at` without following a link,
// making it first when it is missing; `made` tells whether it was made here.
std::expected<UniqueFd, int> open_or_make_folder_at(int at, const std::string& name, bool& made) {
    made = false;
    // Another process may remove what this one made in between: a few rounds, then give up.
    for (int round = 0; round < 8; ++round) {
        UniqueFd folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder) return folder;
        if (errno != ENOENT) return std::unexpected(errno);
        if (::mkdirat(at, name.c_str(), 0777) == 0) made = true;
        else if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(ENOENT);
}

// The open file must be a regular file.
std::expected<struct stat, int> regular_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
    return st;
}

// Opens the log for appending, creating it (0600) when it is missing.
std::expected<UniqueFd, int> open_log_for_append(int at, const std::string& name, bool& created) {
    created = false;
    // Reading is asked for as well because last_line_open looks at the final byte. O_APPEND places
    // every write at the current end of the file, wherever that is by then.
    constexpr int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    for (int round = 0; round < 8; ++round) {
        UniqueFd file(::openat(at, name.c_str(), flags));
        if (file) return file;
        if (errno != ENOENT) return std::unexpected(errno);
        // O_EXCL makes `created` true only for the process that really made the file. A process
        // that loses the race gets EEXIST and opens the other's file in the next round.
        file = UniqueFd(::openat(at, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
        if (file) {
            created = true;
            return file;
        }
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// Whether the file's last byte is something other than "\n" (an empty file has none).
std::expected<bool, int> last_line_open(int fd, off_t size) {
    if (size <= 0) return false;
    char last = 0;
    for (;;) {
        // For a file of 10 bytes this reads the one at offset 9. pread leaves the descriptor's
        // position as it was.
        const ssize_t n = ::pread(fd, &last, 1, size - 1);
        if (n == 1) return last != '\n';
        if (n == 0) return false;   // cut shorter meanwhile: nothing to end
        if (errno != EINTR) return std::unexpected(errno);
    }
}

}  // namespace

std::expected<LineAppend, int> append_lines_beneath(const std::string& root, std::span<const std::string> folders,
                                                    const std::string& name, std::string_view lines) {
    if (!plain_name(name)) return std::unexpected(EINVAL);
    // The names are checked here, ahead of the walk, because the next step already creates
    // folders: a bad name must not leave a half-made path behind.
    for (const auto& folder : folders)
        if (!plain_name(folder)) return std::unexpected(EINVAL);
    if (auto made = make_folders(root, 0777); !made) return std::unexpected(made.error());
    UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return std::unexpected(errno);
    for (const auto& folder : folders) {
        bool made = false;
        auto next = open_or_make_folder_at(at.get(), folder, made);
        if (!next) return std::unexpected(next.error());
        // The new entry lives in the parent, so the parent is flushed, and this must happen before
        // `at` moves on to the child. Folders that already existed cost no flush.
        if (made) {
            if (auto synced = sync_descriptor(at.get()); !synced) return std::unexpected(synced.error());
        }
        at = std::move(*next);
    }

    LineAppend result;
    auto file = open_log_for_append(at.get(), name, result.created);
    if (!file) return std::unexpected(file.error());
    auto st = regular_status(file->get());
    if (!st) return std::unexpected(st.error());
    auto open_line = last_line_open(file->get(), st->st_size);
    if (!open_line) return std::unexpected(open_line.error());
    result.ended_last_line = *open_line;

    auto bytes = [](std::string_view text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    // With "a\nb" in the file the last byte is "b", so "\n" is written first and appending "c\n"
    // gives "a\nb\nc\n". This happens even if `lines` is empty.
    if (result.ended_last_line) {
        if (auto ended = write_every_byte(file->get(), bytes("\n")); !ended) return std::unexpected(ended.error());
    }
    if (auto written = write_every_byte(file->get(), bytes(lines)); !written) return std::unexpected(written.error());
    // The content and the size the reader needs; on macOS this would be F_FULLFSYNC.
    while (::fdatasync(file->get()) != 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    // By now `at` is the folder holding the log. Flushing it makes the new file's name durable;
    // the flush above covers only its content.
    if (result.created) {
        if (auto synced = sync_descriptor(at.get()); !synced) return std::unexpected(synced.error());
    }
    if (auto closed = close_descriptor(std::move(*file)); !closed) return std::unexpected(closed.error());
    return result;
}

std::expected<std::optional<std::string>, int> read_file_beneath(const std::string& root,
                                                                std::span<const std::string> folders,
                                                                const std::string& name, std::size_t max_bytes) {
    if (!plain_name(name)) return std::unexpected(EINVAL);
    auto opened = open_folder_beneath(root, folders);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::nullopt;
    UniqueFd file(::openat(opened->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(errno);
    }
    auto st = regular_status(file.get());
    if (!st) return std::unexpected(st.error());
    // Refuses an oversized file before memory is reserved for it. The size may be out of date a
    // moment later, so the loop checks the bound again.
    if (static_cast<std::uint64_t>(st->st_size) > max_bytes) return std::unexpected(EFBIG);
    std::string content(static_cast<std::size_t>(st->st_size), '\0');
    std::size_t got = 0;
    // The file may grow meanwhile: read on to its end, within the bound.
    for (;;) {
        // A full buffer does not prove the end, only a read of 0 does, so room is made for another
        // read. For an empty file and a bound of 10000 the buffer can grow to 4096, 8192 and
        // 10001. The last byte lies beyond the bound: if it gets filled, the file is too large and
        // EFBIG is returned.
        if (got == content.size()) {
            if (content.size() >= max_bytes + 1) return std::unexpected(EFBIG);
            content.resize(std::min(max_bytes + 1, std::max<std::size_t>(content.size() * 2, 4096)));
        }
        const ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return std::unexpected(EFBIG);
    content.resize(got);
    return content;
}

}  // namespace platform
