#pragma once
// Path checks of the file plugin (and of the opener's open_path): a path
// passes when the call's scope allows both the path as written and the place
// it really leads to once symbolic links are followed, so that a link inside
// an allowed folder cannot reach outside it.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// The folders the scope variables stand for ($HOME, $TEMP, $RESOURCE), paired
// with their real locations where these differ (a home or temporary folder
// reached through a link, as /var is on macOS). A real location below such a
// folder is also tested under the folder's written name.
struct ScopeRoots {
    struct Alias {
        std::string written;
        std::string real;
    };
    std::vector<Alias> aliases;
    // The application's own data folder, as written and as it really is:
    // what the plugin makes there is this user's alone.
    std::vector<std::string> private_folders;

    // Taken from the same platform lookups the permission table uses.
    static ScopeRoots current();
    void add_private_folder(const std::string& folder);
    // Whether a checked, normalised path lies in (or is) a private folder.
    bool is_private(std::string_view normal) const;
};

// Whether the last component of a path is followed when it is a link:
// operations on the link itself (lstat, remove, rename) keep it.
enum class FinalLink { follow, keep };

// Tests one normalised candidate path against a scope.
using PathAllowed = std::function<bool(std::string_view)>;

// "forbidden path: {path}"
std::string forbidden_path_text(std::string_view path);

// The check that needs no file-system access: the written path must be
// absolute, free of ".." and allowed. Gives the path in normal form ("//"
// collapsed, "." and a trailing "/" dropped), which is the path the
// operation then works on, or the refusal text.
std::expected<std::string, std::string> check_written_path(const PathAllowed& allowed, std::string_view path);

// The check of where the path really leads: the deepest existing part is
// resolved through its links (at most 40), the rest is appended as written.
// Nothing when it passes, else the refusal text (also when the links cannot
// be resolved: a loop, or ".." after a missing component).
// `path` is the normal form from check_written_path; `shown` is the path as
// the caller wrote it, for the refusal text.
std::optional<std::string> check_real_path(const PathAllowed& allowed, const ScopeRoots& roots,
                                           std::string_view path, std::string_view shown, FinalLink final_link);

// Where a path leads once its existing links are followed. Nothing when the
// path is not absolute or its links cannot be resolved.
std::optional<std::string> real_location(std::string_view path, FinalLink final_link);

}  // namespace framework
