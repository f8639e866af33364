#include "platform/user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/os.hpp"

namespace platform {
namespace {

struct FolderNames {
    std::string_view key;       // entry of user-dirs.dirs
    std::string_view fallback;  // folder in the home folder
};

FolderNames names_of(UserFolder which) {
    switch (which) {
        case UserFolder::desktop: return {"XDG_DESKTOP_DIR", "Desktop"};
        case UserFolder::documents: return {"XDG_DOCUMENTS_DIR", "Documents"};
        case UserFolder::downloads: return {"XDG_DOWNLOAD_DIR", "Downloads"};
    }
    return {"", ""};
}

std::string trim_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Reads one value of the form "$HOME/..." or "/..." in double quotes, with
// backslash escapes. Nothing when the line is not of that form.
std::optional<std::string> quoted_folder(std::string_view value, const std::string& home) {
    if (value.size() < 2 || value.front() != '"') return std::nullopt;
    std::string text;
    bool closed = false;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            text.push_back(value[++i]);
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            text.push_back(c);
        }
    }
    if (!closed) return std::nullopt;
    constexpr std::string_view kHome = "$HOME";
    if (text.starts_with(kHome) && (text.size() == kHome.size() || text[kHome.size()] == '/')) {
        text = home + text.substr(kHome.size());
    } else if (!text.starts_with('/')) {
        return std::nullopt;
    }
    return trim_trailing_slashes(std::move(text));
}

std::optional<std::string> configured_folder(std::string_view key, const std::string& home) {
    std::string config_home;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
        config_home = x;
    } else {
        config_home = home + "/.config";
    }
    std::ifstream in(config_home + "/user-dirs.dirs");
    if (!in) return std::nullopt;
    std::optional<std::string> found;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.starts_with(key)) continue;
        rest.remove_prefix(key.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.starts_with('=')) continue;
        rest.remove_prefix(1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // The last valid entry wins, as when the file is sourced by a shell.
        if (auto folder = quoted_folder(rest, home)) found = std::move(folder);
    }
    return found;
}

}  // namespace

std::optional<std::string> user_folder(UserFolder which) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    const std::string base = trim_trailing_slashes(*home);
    const FolderNames names = names_of(which);
    // An entry naming the home folder itself means "no such folder" to the
    // desktop; the macOS-style folder stands in then.
    if (auto configured = configured_folder(names.key, base); configured && *configured != base)
        return configured;
    return (base == "/" ? std::string() : base) + "/" + std::string(names.fallback);
}

}  // namespace platform
