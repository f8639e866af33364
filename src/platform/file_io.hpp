#pragma once
// Small file services for stores that must not lose or leak data: whole-file
// reads, private folders and files, writes flushed to the storage device, and
// renames. Failures carry the operating system's text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

// The content of a file kept for this user alone: a regular file, not a
// link, owned by this user, with exactly the bits 0600 and at most
// `max_bytes` long. Nothing when no file is there; the error says which of
// these the file is not.
std::expected<std::optional<std::string>, std::string> read_owner_only_file(const std::string& path,
                                                                            std::size_t max_bytes);

// Creates the folder and every missing ancestor (0777 less the umask).
std::expected<void, std::string> create_folders(const std::string& path);

// Makes sure the folder is private to this user: creates it with 0700 when it
// is missing (missing ancestors as create_folders makes them), then checks
// that what stands there is a real folder (not a link), owned by this user,
// without any group or other access. Anything else is refused.
std::expected<void, std::string> ensure_private_folder(const std::string& path);

// Makes the folder private to this user like ensure_private_folder, except
// that a folder of this user's with group or other access (left by an older
// build) has those bits taken away instead of being refused.
std::expected<void, std::string> make_private_folder(const std::string& path);

// Makes the regular file at the path readable and writable by this user only
// (0600): narrows the bits of one that exists; when it is missing, creates it
// empty with those bits if `create`, else leaves the path as it is. A link or
// anything but a regular file at the path is refused.
std::expected<void, std::string> make_private_file(const std::string& path, bool create);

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

// What the symbolic link at the path points to, as written in it. The error
// is the system's error number (EINVAL: not a link).
std::expected<std::string, int> link_target(const std::string& path);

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

// The process's umask, read without setting it (setting it, even back, would
// reach files other threads create meanwhile); 022 when the system does not
// tell it.
unsigned process_umask();

// Appends the whole content of the regular file at `from` (links followed)
// to an open file. A folder or any other kind of file is refused.
std::expected<void, std::string> copy_content(const std::string& from, int to_fd);

// Closes the descriptor and reports what close reports.
std::expected<void, std::string> close_file(UniqueFd fd);

// rename(2): moves a path onto another, replacing what stands there in one
// step. The error is the system's error number (EXDEV: another file system).
std::expected<void, int> move_path(const std::string& from, const std::string& to);

// Gives the file at `from` the name `to` in one step, only while `to` is
// free: nothing that stands there is replaced. The error is the system's
// error number (EEXIST: the name is taken).
std::expected<void, int> move_path_to_free_name(const std::string& from, const std::string& to);

// Removes a file or a link (never a folder).
std::expected<void, std::string> remove_file(const std::string& path);

// The names in a folder (without "." and ".."), in no particular order.
std::expected<std::vector<std::string>, std::string> folder_entries(const std::string& path);

// --- files on the user's behalf --------------------------------------------------
// The error of each of these is the system's error number.

// Whether anything exists at the path (links followed); a missing path or a
// missing folder on the way is no error.
std::expected<bool, int> path_exists_checked(const std::string& path);

// What a status look-up tells of a path.
struct FileDetails {
    FileKind kind = FileKind::other;
    unsigned mode = 0;                            // type and permission bits, as the system reports them
    std::uint64_t size = 0;
    std::int64_t modified_ms = 0;                 // milliseconds since 1970 (UTC)
    std::int64_t accessed_ms = 0;
    std::optional<std::int64_t> created_ms;       // when the file system knows it
};
std::expected<FileDetails, int> file_details(const std::string& path, Links links);

// How a regular file is opened.
struct RegularOpen {
    bool write = false;    // false: for reading
    bool create = false;   // create it (with `permissions`, less the umask) when it does not exist
    bool append = false;   // writes go to the end; otherwise a write open truncates
};
// The error open_regular_file gives for something that is not a regular file
// nor a folder (a folder gives EISDIR).
inline constexpr int kNotRegularFile = -1;
// Opens without waiting on a pipe or device, then insists on a regular file.
std::expected<UniqueFd, int> open_regular_file(const std::string& path, RegularOpen how, unsigned permissions);

// Takes every group and other bit off an open file (rw------- at most).
std::expected<void, int> narrow_to_owner(int fd);

// The size of an open file.
std::expected<std::uint64_t, int> open_file_size(int fd);

// Reads what is there, at most the buffer, going on after interruptions; 0 at the end.
std::expected<std::size_t, int> read_some(int fd, std::span<std::uint8_t> buffer);

// Writes every byte, going on after partial writes and interruptions.
std::expected<void, int> write_every_byte(int fd, std::span<const std::uint8_t> bytes);

// Closes the descriptor; the error is what close reports.
std::expected<void, int> close_descriptor(UniqueFd fd);

// Creates one folder with the permission bits (less the umask).
std::expected<void, int> make_folder(const std::string& path, unsigned permissions);

// Creates the folder and each missing ancestor in turn, every new one with
// the same permission bits. Something that is not a folder on the way gives
// ENOTDIR, at the path itself EEXIST.
std::expected<void, int> make_folders(const std::string& path, unsigned permissions);

// Removes what stands at the path (a link itself, never what it points to):
// a file or link is unlinked; a folder must be empty unless `recursive`.
std::expected<void, int> remove_path(const std::string& path, bool recursive);

// --- removals confined below one folder --------------------------------------

// What a confined removal may take away at its last name.
enum class Removable { anything, not_a_folder };

// Removes the entry `name` of the folder that `folders` lead to from `root`
// (the root itself may be reached through links; nothing below it is). Each
// of `folders` and `name` must be one plain name: not empty, not "." or "..",
// without "/" (EINVAL). A folder on the way that is a link or not a folder
// is never entered (ENOTDIR or ELOOP). A file or link at `name` is unlinked
// (the link itself); a folder there, unless refused with EISDIR by
// `Removable::not_a_folder`, is emptied through descriptors, every link in
// it removed as a link, then removed. Answers whether something was removed:
// a missing root, folder on the way or entry is no error.
std::expected<bool, int> remove_beneath(const std::string& root, std::span<const std::string> folders,
                                        const std::string& name, Removable removable);

// Renames the folder `from`, in the folder that `folders` lead to from
// `root`, to `to` in that same folder, as remove_beneath walks: plain names
// only (EINVAL), no link on the way entered. Only a real folder is moved (a
// link or file at `from`: ENOTDIR); an entry at `to` is never replaced
// (EEXIST). Answers whether something was moved: a missing root, folder on
// the way or `from` is no error.
std::expected<bool, int> rename_folder_beneath(const std::string& root, std::span<const std::string> folders,
                                               const std::string& from, const std::string& to);

// --- a line log kept below one folder -------------------------------------------
// Each of these walks to the folder that `folders` lead to from `root` as
// remove_beneath walks (plain names, no link on the way entered: ENOTDIR or
// ELOOP) and never opens the file `name` through a link (ELOOP); something
// there that is not a regular file is refused (EISDIR, kNotRegularFile).

// What an append did besides adding the bytes.
struct LineAppend {
    bool created = false;           // the file did not exist before
    bool ended_last_line = false;   // its last line had no "\n" and was ended first
};

// Appends `lines` (whole lines, each ending in "\n") to the file. The root
// and the folders on the way are created when missing (each new folder
// flushed into its parent), the file too (0600). When the file is not empty
// and its last byte is not "\n" (a line cut short by a crash), a "\n" goes
// first, so the new lines never join the fragment. Every byte is written
// (partial writes and interruptions gone on from), then the data is flushed
// to the storage device; a new file is flushed into its folder as well.
std::expected<LineAppend, int> append_lines_beneath(const std::string& root, std::span<const std::string> folders,
                                                    const std::string& name, std::string_view lines);

// The whole content of the file; nothing when the root, a folder on the way
// or the file is missing. More than `max_bytes`: EFBIG.
std::expected<std::optional<std::string>, int> read_file_beneath(const std::string& root,
                                                                std::span<const std::string> folders,
                                                                const std::string& name, std::size_t max_bytes);

}  // namespace platform
