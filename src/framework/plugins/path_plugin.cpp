// The path plugin: the folders a page may ask for by name, and resolving
// paths against the current folder. Nothing here touches the files.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "framework/plugins/plugins.hpp"
#include "platform/os.hpp"
#include "platform/user_dirs.hpp"

namespace framework {
namespace {

// Splits on "/" and applies "." and ".." lexically; ".." at the root stays
// at the root.
void push_components(std::vector<std::string>& out, std::string_view path) {
    // Appends to what `out` already holds, so a ".." in `path` can also remove components pushed
    // by an earlier call; resolve joins its paths this way. "a//b/../c" on an empty list leaves a,
    // c.
    std::size_t start = 0;
    // start may equal the size, after a trailing "/" or for an empty path; the part is then empty
    // and is skipped.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!out.empty()) out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.emplace_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

std::string join_absolute(const std::vector<std::string>& parts) {
    // No components means the root itself. Otherwise each one brings its own leading "/", so the
    // result has no trailing separator.
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& p : parts) out.append("/").append(p);
    return out;
}

// The names here must stay in step with known_directory: one listed there but not here would be
// reported as a folder that could not be found.
std::optional<std::string> base_folder(App& app, std::string_view directory) {
    if (directory == "home") return platform::home_dir();
    if (directory == "appData") return platform::app_data_dir(app.context().config.identifier);
    if (directory == "desktop") return platform::user_folder(platform::UserFolder::desktop);
    if (directory == "document") return platform::user_folder(platform::UserFolder::documents);
    if (directory == "download") return platform::user_folder(platform::UserFolder::downloads);
    if (directory == "temp") return platform::temp_dir();
    if (directory == "resource") return platform::resource_dir();
    return std::nullopt;
}

// Kept apart from the lookup so that a misspelt name and a folder missing on this system give
// different errors.
bool known_directory(std::string_view directory) {
    for (std::string_view name : {"appData", "home", "desktop", "document", "download", "temp", "resource"}) {
        if (directory == name) return true;
    }
    return false;
}

CommandResult resolve_directory(App& app, const std::string& directory, const std::optional<std::string>& relative) {
    if (!known_directory(directory))
        return std::unexpected(fmt::format(
            "unknown directory `{}`: expected appData, home, desktop, document, download, temp or resource",
            directory));
    // The relative part is split into a list of its own, apart from the base. Its being empty
    // later tells that the folder itself was asked for.
    std::vector<std::string> tail;
    if (relative) {
        if (relative->find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
        if (relative->starts_with('/')) return std::unexpected(fmt::format("path must be relative: {}", *relative));
        // ".." is refused rather than resolved: the path stays inside the
        // folder it names.
        for (std::size_t start = 0; start <= relative->size();) {
            std::size_t end = relative->find('/', start);
            if (end == std::string::npos) end = relative->size();
            // Compares whole components, so "a/../b" is refused while "a..b" passes as an ordinary
            // name.
            if (std::string_view(*relative).substr(start, end - start) == "..")
                return std::unexpected(fmt::format("path must not contain \"..\": {}", *relative));
            // After the last component this becomes size + 1, which ends the loop.
            start = end + 1;
        }
        push_components(tail, *relative);
    }
    auto base = base_folder(app, directory);
    // A relative base has to be refused here, because join_absolute would put "/" before it and
    // name a different folder.
    if (!base || base->empty() || base->front() != '/')
        return std::unexpected(fmt::format("the {} folder could not be found", directory));
    std::vector<std::string> parts;
    push_components(parts, *base);
    parts.insert(parts.end(), tail.begin(), tail.end());
    // With "/tmp" as the temporary folder, no relative path or "." gives "/tmp/", while "x" gives
    // "/tmp/x".
    std::string out = join_absolute(parts);
    // The temporary folder carries its trailing separator, as on macOS.
    if (directory == "temp" && tail.empty() && out != "/") out.push_back('/');
    return json(out);
}

CommandResult resolve(const std::vector<std::string>& paths) {
    // The last absolute path starts the result; the ones after it are joined on.
    std::size_t first = 0;
    // For "/a", "b", "/c", "../d" first ends at 2: "/c" gives c, then "../d" removes it and adds
    // d, so the result is "/d". Paths before the last absolute one are dropped, yet a NUL byte in
    // them still fails the call.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
        if (paths[i].starts_with('/')) first = i;
    }
    std::vector<std::string> parts;
    // first also stays 0 when no path is absolute, hence the second test; the emptiness test must
    // come before it to keep the index valid.
    if (paths.empty() || !paths[first].starts_with('/')) {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (ec) return std::unexpected(fmt::format("the current folder could not be read: {}", ec.message()));
        // Pushed before the paths so that their ".." climbs from it: in "/home/u", "../x" gives
        // "/home/x". An empty list gives the current folder.
        push_components(parts, cwd.string());
    }
    for (std::size_t i = first; i < paths.size(); ++i) push_components(parts, paths[i]);
    return json(join_absolute(parts));
}

}  // namespace

namespace path_commands {

// Asynchronous: the desktop folders come from a file of the user's.
Command resolve_directory() {
    return async_command("plugin:path|resolve_directory", returns<std::string>(), arg<std::string>("directory"),
                         opt<Path>("path"),
                         [](Invocation& inv, const std::string& directory, const std::optional<std::string>& path) {
                             // Qualified because inside path_commands the bare name means the
                             // command factory, which hides the function that does the work.
                             return framework::resolve_directory(inv.app, directory, path);
                         })
        .allow({kMainWindow, kPetWindow});
}

Command resolve() {
    return sync_command("plugin:path|resolve", returns<std::string>(), arg<std::vector<Path>>("paths"),
                        [](const std::vector<std::string>& paths) { return framework::resolve(paths); })
        .allow({kMainWindow, kPetWindow});
}

}  // namespace path_commands

std::unique_ptr<Plugin> path_plugin() { return std::make_unique<NamedPlugin>("path"); }

}  // namespace framework
