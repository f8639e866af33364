#pragma once
// Small file services for stores that must not lose or leak data: whole-file
// reads, private folders and files, writes flushed to the storage device, and
// renames. Failures carry the operating system's text.
#include <expected>
#include <string>
#include <string_view>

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

}  // namespace platform
