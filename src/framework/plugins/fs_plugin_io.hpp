#pragma once
// The file plugin's file-system work. Every path is absolute and already
// checked against the call's scope. Failures are one text of the form
// "{operation} {path}: {system error} (os error {n})".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework::fsio {

using Bytes = std::vector<std::uint8_t>;

// Largest file the read commands load into memory.
inline constexpr std::size_t kMaxReadBytes = std::size_t{256} << 20;

// Files are created rw-r--r-- and folders rwxr-xr-x (before the umask);
// inside the application's own data folder, which is this user's alone,
// rw------- and rwx------.
inline constexpr unsigned kFileMode = 0644;
inline constexpr unsigned kFolderMode = 0755;
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;
// The widest bits a page may give a file it writes: a write never makes a
// set-id, sticky or group- or other-writable file.
inline constexpr unsigned kMaxWrittenMode = 0755;

std::string system_error_text(std::string_view operation, std::string_view path, int error);

std::expected<bool, std::string> exists(const std::string& path);

// {size, mtime, atime, birthtime (ms since 1970, null when unknown), isFile,
// isDirectory, isSymlink, readonly, mode}
std::expected<nlohmann::json, std::string> stat(const std::string& path, bool follow_links,
                                                std::string_view operation);

// A regular file's whole content; at most `max_bytes` (a file that grows
// past it while it is read is refused too).
std::expected<Bytes, std::string> read_file(const std::string& path, std::string_view operation,
                                            std::size_t max_bytes = kMaxReadBytes);

struct WriteMode {
    bool append = false;  // add to the end instead of replacing
    bool create = true;   // create the file when it does not exist
    bool owner_only = false;  // the file ends up rw------- (also one that existed with wider bits)
    // The file's permission bits, less the umask, also for a file that existed
    // (with owner_only, the owner's bits only). None: a new file gets
    // kFileMode (less the umask) and one that existed keeps its bits.
    std::optional<unsigned> permissions;
};
std::expected<void, std::string> write_file(const std::string& path, std::span<const std::uint8_t> data,
                                            WriteMode mode, std::string_view operation);

// [{name, isDirectory, isFile, isSymlink}]; a link is reported as a link,
// not as what it points to.
std::expected<nlohmann::json, std::string> read_dir(const std::string& path);

// --- read_dir_files: a folder's sub-folders with the texts of named files in each
//
// One answer is bounded whatever the folder holds: at most kDirFilesEntries
// sub-folders and about kDirFilesTextBytes of text (the sub-folder that
// crosses the bound goes to the next answer, unless it is the first one).
// The caller asks again from `next` until it is null; a folder that changes
// meanwhile may show a sub-folder twice or not at all, as any listing taken
// while it changes may.
inline constexpr std::size_t kDirFilesMaxNames = 4;
inline constexpr std::size_t kDirFilesMaxFileBytes = std::size_t{8} << 20;
inline constexpr std::size_t kDirFilesEntries = 10000;
inline constexpr std::size_t kDirFilesTextBytes = std::size_t{16} << 20;

// What is done to a path below the folder: its status read (links followed),
// or its content read.
enum class PathUse { stat, read };
// Nothing when the path may be used so, else the refusal text.
using PathRefusal = std::function<std::optional<std::string>(const std::string& path, PathUse use)>;

struct DirFilesRequest {
    std::vector<std::string> names;  // plain file names, tried in each sub-folder
    std::size_t max_bytes = 0;       // each file at most
    std::uint64_t from = 0;          // listing position to start at
};

// {entries: [{name, files: [{text} | {error}, one per name]}], next: position
// or null}. Only entries that are folders, or links that lead to one, are
// answered. A name that is not UTF-8 is answered, and its folder read, as the
// page sees it: with U+FFFD in place of the bytes that are not.
std::expected<nlohmann::json, std::string> read_dir_files(const std::string& folder, const DirFilesRequest& request,
                                                          const PathRefusal& refused);

std::expected<void, std::string> make_dir(const std::string& path, bool recursive, bool owner_only = false);
// A file or link is unlinked; a folder must be empty unless `recursive`
// (links inside it are removed, never followed).
std::expected<void, std::string> remove(const std::string& path, bool recursive);
std::expected<void, std::string> rename(const std::string& from, const std::string& to);
// Copies a regular file's content and permissions, replacing `to`.
std::expected<void, std::string> copy_file(const std::string& from, const std::string& to);

}  // namespace framework::fsio
