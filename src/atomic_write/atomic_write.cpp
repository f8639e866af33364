#include "atomic_write/atomic_write.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/text.hpp"

namespace atomic_write {

namespace {

using platform::FileKind;
using platform::Links;

// --- text ------------------------------------------------------------------------

// A path as it appears in a text: bytes that are not UTF-8 become U+FFFD.
std::string shown(std::string_view s) { return platform::to_valid_utf8_per_byte(s); }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// --- paths -----------------------------------------------------------------------

struct Place {
    std::string folder;   // "" = the working folder
    std::string name;
};

// The folder and file name of a path; nothing for "" and "/" (no parent).
// Trailing slashes do not count for finding them.
std::optional<Place> place_of(std::string_view path) {
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::nullopt;
    path = path.substr(0, end + 1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return Place{"", std::string(path)};
    auto folder_end = path.find_last_not_of('/', slash);
    std::string folder = folder_end == std::string_view::npos ? "/" : std::string(path.substr(0, folder_end + 1));
    return Place{std::move(folder), std::string(path.substr(slash + 1))};
}

std::string join(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (folder.back() == '/') return folder + std::string(name);
    return fmt::format("{}/{}", folder, name);
}

const std::string& folder_to_open(const Place& p) {
    static const std::string here = ".";
    return p.folder.empty() ? here : p.folder;
}

// What a write to a path really replaces: the link-free path, with its place.
struct Target {
    std::string path;
    Place place;
};

// Steps shared by every write: the parent folder must exist or be made, and
// a link at the path is followed.
std::expected<Target, std::string> prepare_target(const std::string& path) {
    auto place = place_of(path);
    if (!place) return std::unexpected(fmt::format("path has no parent: {}", shown(path)));
    if (!place->folder.empty()) {
        if (auto made = platform::create_folders(place->folder); !made)
            return std::unexpected(fmt::format("create_dir_all({}) failed: {}", shown(place->folder), made.error()));
    }
    auto resolved = platform::follow_final_links(path);
    if (!resolved) return std::unexpected(fmt::format("tempfile create failed: {}", resolved.error()));
    if (*resolved == path) return Target{path, std::move(*place)};
    auto real_place = place_of(*resolved);
    if (!real_place) return std::unexpected(fmt::format("path has no parent: {}", shown(*resolved)));
    return Target{std::move(*resolved), std::move(*real_place)};
}

// --- the temporary file ----------------------------------------------------------

// A temporary file's name: the prefix and that many random letters or digits.
constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomLetters = 6;

std::string random_letters(std::size_t n) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(n, ' ');
    for (auto& c : out) c = alphabet[pick(generator)];
    return out;
}

// A temporary file of one write; deleted unless it was renamed onto the target.
class TempFile {
public:
    // `mode` goes through the process's umask, as for any new file.
    static std::expected<TempFile, std::string> create(const Place& place, unsigned mode = 0600) {
        // Names are drawn until a free one turns up (62^6 names: a clash is rare).
        constexpr int attempts = 65536;
        for (int i = 0; i < attempts; ++i) {
            auto path = join(place.folder, std::string(kTempPrefix) + random_letters(kTempRandomLetters));
            auto fd = platform::create_new_file(path, mode);
            if (fd) return TempFile(std::move(path), std::move(*fd));
            if (fd.error() != EEXIST) return std::unexpected(platform::os_error_text(fd.error()));
        }
        return std::unexpected(
            fmt::format("too many temporary files exist in {}", shown(folder_to_open(place))));
    }

    TempFile(TempFile&& o) noexcept
        : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)), renamed_(o.renamed_) {}
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (renamed_ || path_.empty()) return;
        fd_.reset();
        (void)platform::remove_file(path_);
    }

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    void renamed() { renamed_ = true; }

private:
    TempFile(std::string path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    platform::UniqueFd fd_;
    bool renamed_ = false;
};

// Flushes the folder's entries after a rename in it. The content is already
// in place at this point, so a failure is reported but fails nothing.
void sync_folder_of(const Place& place) {
    if (auto synced = platform::sync_folder(folder_to_open(place)); !synced)
        fmt::print(stderr, "[atomic_write] folder sync failed {}: {}\n", shown(folder_to_open(place)), synced.error());
}

std::expected<void, std::string> write_target(const Target& target, std::string_view bytes,
                                              NewFileMode new_file = NewFileMode::private_to_user) {
    // The permission bits of the file being replaced carry over to its new content.
    std::optional<unsigned> keep;
    if (auto st = platform::file_status(target.path, Links::follow); st && st->kind == FileKind::regular)
        keep = st->permissions;

    const unsigned fresh = new_file == NewFileMode::user_default ? 0666 : 0600;
    auto temp = TempFile::create(target.place, keep ? *keep & 0777 : fresh);
    if (!temp) return std::unexpected(fmt::format("tempfile create failed: {}", temp.error()));
    // The umask may have taken bits off a kept mode: it is set exactly.
    if (keep) {
        if (auto set = platform::set_permissions(temp->fd(), *keep); !set)
            return std::unexpected(fmt::format("tempfile write failed: {}", set.error()));
    }
    if (auto written = platform::write_all(temp->fd(), bytes); !written)
        return std::unexpected(fmt::format("tempfile write failed: {}", written.error()));
    if (auto synced = platform::full_fsync(temp->fd()); !synced)
        return std::unexpected(fmt::format("fsync failed: {}", synced.error()));
    if (auto moved = platform::move_path(temp->path(), target.path); !moved)
        return std::unexpected(fmt::format("atomic rename failed: {}", platform::os_error_text(moved.error())));
    temp->renamed();
    sync_folder_of(target.place);
    return {};
}

// --- backups ---------------------------------------------------------------------

std::uint64_t wall_clock_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::int64_t wall_clock_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Copies the target to a free backup name beside it: content, permission
// bits, flushed to the device (a restore renames the backup into place, so
// it must be as durable as the file it replaces). The copy is made in a
// temporary file and only then given the backup name, so a backup name never
// holds a part of a copy. Returns the backup's path.
std::expected<std::string, std::string> make_backup(const Target& target, unsigned permissions) {
    const std::string first = join(target.place.folder, fmt::format(".{}.backup.{}", target.place.name, wall_clock_ms()));
    auto failed = [&](const std::string& backup, const std::string& why) {
        return std::unexpected(fmt::format("backup copy {} -> {} failed: {}", shown(target.path), shown(backup), why));
    };
    auto temp = TempFile::create(target.place);
    if (!temp) return failed(first, temp.error());
    auto copied = platform::copy_content(target.path, temp->fd());
    if (copied && permissions != 0600) copied = platform::set_permissions(temp->fd(), permissions);
    if (copied) copied = platform::full_fsync(temp->fd());
    if (!copied) return failed(first, copied.error());

    constexpr unsigned max_suffix = 65535;
    for (unsigned n = 0; n <= max_suffix; ++n) {
        std::string backup = n == 0 ? first : fmt::format("{}.{}", first, n);
        auto named = platform::move_path_to_free_name(temp->path(), backup);
        if (named) {
            temp->renamed();
            return backup;
        }
        if (named.error() != EEXIST || n == max_suffix) return failed(backup, platform::os_error_text(named.error()));
    }
    return failed(first, platform::os_error_text(EEXIST));
}

bool same_folder(const std::string& a, const std::string& b) {
    auto sa = platform::file_status(a, Links::follow);
    auto sb = platform::file_status(b, Links::follow);
    return sa && sb && sa->kind == FileKind::folder && sa->device == sb->device && sa->inode == sb->inode;
}

}  // namespace

std::optional<std::string_view> backed_up_name(std::string_view n) {
    static constexpr std::string_view marker = ".backup.";
    if (n.size() < 2 || n.front() != '.') return std::nullopt;
    // ".{name}.backup.{ms}", or ".{name}.backup.{ms}.{counter}" for a second
    // backup within the same millisecond.
    auto take_suffix = [&](std::string_view rest) -> std::optional<std::string_view> {
        auto at = rest.rfind(marker);
        if (at == std::string_view::npos || at < 2) return std::nullopt;   // the name part must not be empty
        if (!all_digits(rest.substr(at + marker.size()))) return std::nullopt;
        return n.substr(1, at - 1);
    };
    auto last_dot = n.rfind('.');
    if (last_dot != std::string_view::npos && all_digits(n.substr(last_dot + 1))) {
        if (auto plain = take_suffix(n)) return plain;
        if (auto counted = take_suffix(n.substr(0, last_dot))) return counted;
    }
    return std::nullopt;
}

bool is_temporary_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempRandomLetters || !name.starts_with(kTempPrefix)) return false;
    for (char c : name.substr(kTempPrefix.size()))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

namespace {

void remove_temporaries_in(const std::string& folder, std::int64_t older_than_ns, int depth, std::uint64_t& removed) {
    constexpr int max_depth = 32;
    auto names = platform::folder_entries(folder);
    if (!names) return;
    for (const auto& name : *names) {
        const std::string path = join(folder, name);
        // Links are never followed, nor removed: what they lead to is not ours.
        auto entry = platform::file_status(path, Links::refuse);
        if (!entry) continue;
        if (entry->kind == FileKind::folder) {
            if (depth < max_depth) remove_temporaries_in(path, older_than_ns, depth + 1, removed);
            continue;
        }
        if (entry->kind != FileKind::regular || !is_temporary_name(name) || entry->modified_ns >= older_than_ns)
            continue;
        if (auto gone = platform::remove_file(path); !gone) {
            fmt::print(stderr, "[atomic_write] leftover temporary file kept {}: {}\n", shown(path), gone.error());
            continue;
        }
        ++removed;
    }
}

}  // namespace

std::uint64_t remove_leftover_temporaries(const std::string& folder, std::chrono::seconds min_age) {
    const std::int64_t older_than =
        wall_clock_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(min_age).count();
    std::uint64_t removed = 0;
    auto st = platform::file_status(folder, Links::follow);
    if (st && st->kind == FileKind::folder) remove_temporaries_in(folder, older_than, 0, removed);
    if (removed > 0)
        fmt::print(stderr, "[atomic_write] removed {} leftover temporary file{} under {}\n", removed,
                   removed == 1 ? "" : "s", shown(folder));
    return removed;
}

std::string write_key(const std::string& path) {
    auto resolved = platform::follow_final_links(path);
    return platform::absolute_path(resolved ? *resolved : path);
}

std::expected<void, std::string> atomic_write_bytes(const std::string& path, std::string_view bytes,
                                                    NewFileMode new_file) {
    auto target = prepare_target(path);
    if (!target) return std::unexpected(std::move(target.error()));
    return write_target(*target, bytes, new_file);
}

std::expected<BackupWriteResult, std::string> atomic_write_with_backup(const std::string& path,
                                                                       std::string_view bytes) {
    auto target = prepare_target(path);
    if (!target) return std::unexpected(std::move(target.error()));

    BackupWriteResult result;
    if (auto st = platform::file_status(target->path, Links::follow)) {
        // The backup's path is answered as text, so it must be valid text.
        if (!platform::is_valid_utf8(target->path)) return std::unexpected(fmt::format("invalid filename: {}", shown(target->path)));
        auto backup = make_backup(*target, st->permissions);
        if (!backup) return std::unexpected(std::move(backup.error()));
        result.backup_path = std::move(*backup);
    }
    if (auto wrote = write_target(*target, bytes); !wrote) {
        if (result.backup_path) (void)platform::remove_file(*result.backup_path);
        return std::unexpected(std::move(wrote.error()));
    }
    return result;
}

std::expected<void, std::string> restore_from_backup(const std::string& target, const std::string& backup) {
    if (!platform::file_status(backup, Links::follow))
        return std::unexpected(fmt::format("backup not found: {}", shown(backup)));

    // A restore through a link puts the content back where writes put it.
    auto resolved = platform::follow_final_links(target);
    if (!resolved) return std::unexpected(fmt::format("restore rename failed: {}", resolved.error()));
    auto target_place = place_of(*resolved);
    auto backup_place = place_of(backup);
    const bool belongs = target_place && backup_place && backed_up_name(backup_place->name) == target_place->name &&
                         same_folder(folder_to_open(*backup_place), folder_to_open(*target_place));
    if (!belongs) return std::unexpected(fmt::format("not a backup of {}: {}", shown(target), shown(backup)));

    auto moved = platform::move_path(backup, *resolved);
    if (moved) {
        sync_folder_of(*target_place);
        return {};
    }
    if (moved.error() != EXDEV)
        return std::unexpected(fmt::format("restore rename failed: {}", platform::os_error_text(moved.error())));

    // Some file systems refuse renames even within a folder: copy instead,
    // still by way of a temporary file, then drop the backup.
    auto content = platform::read_whole_file(backup, Links::follow);
    if (!content) return std::unexpected(fmt::format("restore copy failed: {}", content.error()));
    if (auto wrote = write_target(Target{*resolved, *target_place}, *content); !wrote)
        return std::unexpected(fmt::format("restore copy failed: {}", wrote.error()));
    if (auto removed = platform::remove_file(backup); !removed)
        return std::unexpected(fmt::format("backup cleanup failed: {}", removed.error()));
    return {};
}

std::expected<std::uint64_t, std::string> cleanup_old_backups(const std::string& dir, std::uint64_t ttl_hours) {
    auto st = platform::file_status(dir, Links::follow);
    if (!st || st->kind != FileKind::folder) return 0;

    const std::int64_t now = wall_clock_ns();
    auto names = platform::folder_entries(dir);
    if (!names) return std::unexpected(fmt::format("read_dir({}) failed: {}", shown(dir), names.error()));

    // The age limit in nanoseconds, saturated: a huge ttl keeps everything.
    constexpr std::uint64_t ns_per_hour = 3'600'000'000'000ULL;
    constexpr auto max_age = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t limit = ttl_hours > max_age / ns_per_hour ? max_age : ttl_hours * ns_per_hour;

    std::uint64_t deleted = 0;
    for (const auto& name : *names) {
        if (!backed_up_name(name)) continue;
        const std::string path = join(dir, name);
        auto entry = platform::file_status(path, Links::refuse);
        if (!entry || entry->kind != FileKind::regular || entry->modified_ns > now) continue;
        // now >= modified, so the difference fits in 64 unsigned bits.
        const std::uint64_t age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(entry->modified_ns);
        if (age <= limit) continue;
        if (auto removed = platform::remove_file(path); !removed) {
            fmt::print(stderr, "[atomic_write] backup cleanup skipped {}: {}\n", shown(path), removed.error());
            continue;
        }
        ++deleted;
    }
    return deleted;
}

}  // namespace atomic_write
