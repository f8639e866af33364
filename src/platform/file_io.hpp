#pragma once
// Small file services for stores that must not lose or leak data: whole-file
// reads, private folders and files, writes flushed to the storage device, and
// renames. Failures carry the operating system's text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace platform {

// "{system message} (os error {n})" for an errno value.
std::string os_error_text(int error);

// Whether a symbolic link at the path is followed or refused.
enum class Links { follow, refuse };

// Whether anything exists at the path; false also when its status cannot be read.
bool path_exists(const std::string& path, Links links);

// The whole content of a regular file.
std::expected<std::string, std::string> read_whole_file(const std::string& path, Links links);

// Creates the folder and every missing ancestor (0777 less the umask).
std::expected<void, std::string> create_folders(const std::string& path);

// Makes sure the folder is private to this user: creates it with 0700 when it
// is missing (missing ancestors as create_folders makes them), then checks
// that what stands there is a real folder (not a link), owned by this user,
// without any group or other access. Anything else is refused.
std::expected<void, std::string> ensure_private_folder(const std::string& path);

// Creates or truncates the file as readable and writable by this user only
// (0600, also when it existed with other bits; a link at the path is refused),
// writes every byte, flushes it to the storage device and closes it.
std::expected<void, std::string> write_private_file_synced(const std::string& path, std::string_view bytes);

// Moves a file onto another path of the same file system, replacing it.
std::expected<void, std::string> rename_file(const std::string& from, const std::string& to);

// Flushes a folder's entries (a rename done in it) to the storage device.
std::expected<void, std::string> sync_folder(const std::string& path);

// Full file synchronisation: the data reaches the storage device itself, not
// only the drive's cache. fsync here; on macOS fcntl(F_FULLFSYNC), which
// fsync does not give there.
std::expected<void, std::string> full_fsync(int fd);

// The numeric id of the user running the process, in decimal.
std::string current_user_id();

// --- the pieces of a replace-by-rename write ----------------------------------

// What stands at a path.
enum class FileKind { regular, folder, link, other };

struct FileStatus {
    FileKind kind = FileKind::other;
    unsigned permissions = 0;        // the rwx bits for owner, group and others
    std::int64_t modified_ns = 0;    // modification time, nanoseconds since 1970 (UTC)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The status of what stands at the path; the error is the system's error number.
std::expected<FileStatus, int> file_status(const std::string& path, Links links);

// The path with every symbolic link at its last component followed, link
// after link: what a write through the path really replaces. A path that is
// not a link (or does not exist) comes back as it is; a dangling link gives
// the path it points to. Relative link targets are taken from the link's folder.
std::expected<std::string, std::string> follow_final_links(const std::string& path);

// The path made absolute against the working folder, "." and ".." folded
// away by text alone (no link is followed).
std::string absolute_path(const std::string& path);

// Creates a file that must not exist yet (a link at the path counts as
// existing), open for reading and writing, with the given permission bits
// (less the umask). The error is the system's error number (EEXIST: the name
// is taken).
std::expected<UniqueFd, int> create_new_file(const std::string& path, unsigned permissions);

// Writes every byte, going on after partial writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Sets an open file's permission bits exactly (the umask does not apply).
std::expected<void, std::string> set_permissions(int fd, unsigned permissions);

// Appends the whole content of the regular file at `from` (links followed)
// to an open file. A folder or any other kind of file is refused.
std::expected<void, std::string> copy_content(const std::string& from, int to_fd);

// Closes the descriptor and reports what close reports.
std::expected<void, std::string> close_file(UniqueFd fd);

// rename(2): moves a path onto another, replacing what stands there in one
// step. The error is the system's error number (EXDEV: another file system).
std::expected<void, int> move_path(const std::string& from, const std::string& to);

// Removes a file or a link (never a folder).
std::expected<void, std::string> remove_file(const std::string& path);

// The names in a folder (without "." and ".."), in no particular order.
std::expected<std::vector<std::string>, std::string> folder_entries(const std::string& path);

}  // namespace platform
