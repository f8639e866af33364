/*
 * Decides whether a path may be used, in two steps that callers run in order. check_written_path
 * works on text alone and gives the normal form; check_real_path takes that form, has
 * real_location walk it through its links, and tests the place found against the same scope.
 * ScopeRoots supplies the pairs of written and real folders that let a scope stated with one name
 * match a location found under the other.
 */
#include "framework/plugins/fs_plugin_scope.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "framework/acl.hpp"
#include "platform/file_io.hpp"
#include "platform/os.hpp"

namespace framework {
namespace {

// Ends a loop: two links that point at each other are followed 40 times and refused at the next
// one.
constexpr int kMaxLinks = 40;

// Empty parts are dropped, so "//a//b/" gives "a" and "b", and "/" gives none. "." and ".." are
// kept for the caller to deal with.
std::vector<std::string> split_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string join_components(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& p : parts) {
        out.push_back('/');
        out.append(p);
    }
    return out;
}

std::string normalized_folder(const std::string& path) {
    auto parts = split_components(path);
    return join_components(parts);
}

// The character after the prefix must be a slash, else "/home/ab" would count as inside "/home/a".
// `folder` must have no trailing slash, except for the root itself.
bool is_within(std::string_view path, std::string_view folder) {
    if (folder == "/") return true;
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

ScopeRoots ScopeRoots::current() {
    ScopeRoots roots;
    std::vector<std::string> folders;
    if (auto home = platform::home_dir()) folders.push_back(*home);
    folders.push_back(platform::temp_dir());
    folders.push_back(platform::resource_dir());
    for (const auto& folder : folders) {
        if (folder.empty() || folder.front() != '/') continue;
        std::error_code ec;
        const auto real = std::filesystem::canonical(folder, ec);
        // A folder that does not exist has no real location to pair, so it gets no alias.
        if (ec) continue;
        // Normalised before the comparison, so that "/tmp/" and its real path "/tmp" do not count
        // as different.
        std::string written = normalized_folder(folder);
        std::string real_text = real.string();
        if (written != real_text) roots.aliases.push_back({std::move(written), std::move(real_text)});
    }
    return roots;
}

void ScopeRoots::add_private_folder(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return;
    private_folders.push_back(normalized_folder(folder));
    std::error_code ec;
    // The weak form also resolves a folder that does not exist yet, so it can be named before it
    // is made.
    const auto real = std::filesystem::weakly_canonical(folder, ec);
    if (!ec && real.string() != private_folders.back()) private_folders.push_back(real.string());
}

bool ScopeRoots::is_private(std::string_view normal) const {
    return std::any_of(private_folders.begin(), private_folders.end(),
                       [&](const std::string& folder) { return is_within(normal, folder); });
}

std::string forbidden_path_text(std::string_view path) { return fmt::format("forbidden path: {}", path); }

std::expected<std::string, std::string> check_written_path(const PathAllowed& allowed, std::string_view path) {
    // The scope test itself refuses relative paths, ".." and NUL bytes.
    if (!path.starts_with('/') || !allowed(path)) return std::unexpected(forbidden_path_text(path));
    std::vector<std::string> parts;
    // The scope saw the path as written; only then is it tidied, so "/a/./b//c/" gives "/a/b/c".
    for (auto& part : split_components(path)) {
        if (part != ".") parts.push_back(std::move(part));
    }
    return join_components(parts);
}

std::optional<std::string> real_location(std::string_view path, FinalLink final_link) {
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> done;
    const auto written = split_components(path);
    std::deque<std::string> todo(written.begin(), written.end());
    int links = 0;
    bool missing = false;
    while (!todo.empty()) {
        std::string comp = std::move(todo.front());
        todo.pop_front();
        if (comp == ".") continue;
        if (comp == "..") {
            // Below a missing component the system would fail; a ".." there
            // cannot be checked against anything real.
            if (missing) return std::nullopt;
            // `done` holds no unresolved links here, so dropping its last part gives the real
            // parent. At the root, ".." stays at the root.
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(std::move(comp));
        // With `keep`, the last component is not looked up, so a link there stays in the result
        // under its own name.
        if (missing || (todo.empty() && final_link == FinalLink::keep)) continue;
        const std::string here = join_components(done);
        auto status = platform::file_status(here, platform::Links::refuse);
        if (!status) {
            // From here on names are only appended, so a file about to be created can be checked
            // through its existing parent folders.
            missing = true;
            continue;
        }
        if (status->kind != platform::FileKind::link) continue;
        if (++links > kMaxLinks) return std::nullopt;
        auto target = platform::link_target(here);
        if (!target || target->empty()) return std::nullopt;
        done.pop_back();
        // An absolute target starts again from the root; a relative one goes on from the folder
        // that holds the link.
        if (target->front() == '/') done.clear();
        const auto parts = split_components(*target);
        // Put in front of what is left, so links inside the target are resolved too, before the
        // rest of the path.
        todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    return join_components(done);
}

std::optional<std::string> check_real_path(const PathAllowed& allowed, const ScopeRoots& roots,
                                           std::string_view path, std::string_view shown, FinalLink final_link) {
    const auto real = real_location(path, final_link);
    if (!real) return forbidden_path_text(shown);
    if (allowed(*real)) return std::nullopt;
    for (const auto& alias : roots.aliases) {
        if (!is_within(*real, alias.real)) continue;
        // With written "/tmp" and real "/private/tmp", a real path "/private/tmp/x" leaves "/x"
        // and is tested again as "/tmp/x". The root needs its own case because it already ends in
        // the slash that `rest` begins with.
        const std::string rest = alias.real == "/" ? *real : real->substr(alias.real.size());
        const std::string as_written = alias.written == "/" ? rest : alias.written + rest;
        if (allowed(as_written.empty() ? "/" : as_written)) return std::nullopt;
    }
    return forbidden_path_text(shown);
}

}  // namespace framework
