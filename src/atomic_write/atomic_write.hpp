#pragma once
// Replacing a file's content without ever leaving it half-written: the bytes
// go to a temporary file beside the target, are flushed to the storage
// device, and the temporary file is renamed onto the target in one step.
// Around that: a backup copy made before a write, putting a backup back, and
// deleting old backups. Every failure is one English text.
//
// These functions block on the file system; the commands run them on the
// blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace atomic_write {

// The permission bits a write gives a file that did not exist before.
enum class NewFileMode {
    private_to_user,   // 0600: the application's own data
    user_default,      // 0666 less the process's umask: a file written for the user
};

// Replaces (or creates) the file at `path` with exactly `bytes`.
// - The parent folder chain is created when missing.
// - A symbolic link at the path is followed: the file it leads to is replaced,
//   the link stays.
// - A replaced file keeps its permission bits; a new file gets those of
//   `new_file` (the temporary file is made with the final bits).
// - The temporary file ".tmp" + six random letters or digits is private to
//   this one write; on failure it is deleted.
// - After the rename the folder is flushed too, so the new name survives a
//   power cut.
std::expected<void, std::string> atomic_write_bytes(const std::string& path, std::string_view bytes,
                                                    NewFileMode new_file = NewFileMode::private_to_user);

struct BackupWriteResult {
    // Full path of the copy of the previous content; empty when the file did
    // not exist before.
    std::optional<std::string> backup_path;
};

// Copies the existing file to ".{name}.backup.{milliseconds}" beside it (a
// free name: when that one is taken, ".{name}.backup.{milliseconds}.{n}" with
// the smallest free n from 1), then writes as atomic_write_bytes. Through a
// link, the copy lies beside the file the link leads to and carries its name.
// The copy keeps the permission bits, is flushed to the device, and is made
// in a temporary file renamed to the backup name, so that name only ever
// holds a whole copy. A failed write removes the copy it just made.
std::expected<BackupWriteResult, std::string> atomic_write_with_backup(const std::string& path,
                                                                       std::string_view bytes);

// Puts a backup of `target` (a name as above, in the target's folder) back in
// place of the target in one step; the backup is consumed. A link at the
// target is followed, as writes follow it. Anything that is not a backup of
// that target is refused and left where it is.
std::expected<void, std::string> restore_from_backup(const std::string& target, const std::string& backup);

// Deletes the backups directly in `dir` whose modification time lies more
// than `ttl_hours` hours in the past; returns how many were deleted. Only
// regular files with backup names are touched.
std::expected<std::uint64_t, std::string> cleanup_old_backups(const std::string& dir, std::uint64_t ttl_hours);

// Whether a file name is one this module gives its temporary files: ".tmp"
// and six letters or digits.
bool is_temporary_name(std::string_view name);

// Removes the temporary files that writes cut short (a process killed before
// its rename) left in `folder` and its subfolders: regular files with a
// temporary name, last modified at least `min_age` ago. Links are neither
// followed nor removed; nothing else is touched. Returns how many went.
std::uint64_t remove_leftover_temporaries(const std::string& folder, std::chrono::seconds min_age);

// The name of the file a backup name belongs to (".notes.txt.backup.1700000000000"
// and ".notes.txt.backup.1700000000000.2" give "notes.txt"); nothing when
// the name is not a backup name.
std::optional<std::string_view> backed_up_name(std::string_view backup_file_name);

// The path a write to `path` really replaces (links at the last component
// followed), absolute and without "." or "..": writes with equal keys touch
// the same file.
std::string write_key(const std::string& path);

}  // namespace atomic_write
