/*
 * Fills the capability table in two independent steps: grants are gathered by command name from
 * the command declarations, and path or address patterns are set by scope id. The pattern lists
 * are put together from small builders, so one change in a builder reaches each scope that uses
 * it. Own commands stay out of the table; for windows other than the main one they are listed in a
 * separate constant array.
 */
#include "app/permissions.hpp"

#include "app/command_table.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib {
namespace {

using framework::CapabilityTable;
using framework::CommandGrant;
using framework::Scope;
using framework::ScopeEntries;

// Assigns rather than appends: a second call for the same id drops the first list. The second list
// of the entry stays empty.
void scope(CapabilityTable& table, std::uint64_t id, std::vector<std::string> allow) {
    table.scopes[id] = ScopeEntries{std::move(allow), {}};
}

// Path scopes. The product folder is ".tarnix"; hidden folders are reachable
// only through patterns that name them.
// The hidden names the skill folders keep inside ~/.tarnix: a skill's change
// history, the backups a change leaves beside its file, where an installed
// skill came from, a draft's meta file and the drafts' trash.
std::vector<std::string> skill_bookkeeping_patterns() {
    // The folders come in pairs, one pattern for the folder itself and one for what lies in it.
    // The backup pattern fits the names atomic_write gives: a.md saved at 1700000000000 ms becomes
    // .a.md.backup.1700000000000, with .1 added if that name is taken.
    return {"$HOME/.tarnix/**/.history",              "$HOME/.tarnix/**/.history/**",
            "$HOME/.tarnix/**/.trash",                "$HOME/.tarnix/**/.trash/**",
            "$HOME/.tarnix/**/.*.backup.*",           "$HOME/.tarnix/**/.tarnix-origin.json",
            "$HOME/.tarnix/**/.tarnix-draft-meta.json"};
}

// The shared skill folders other tools fill: ~/.agents/skills and a project's .agents/skills.
std::vector<std::string> shared_skill_patterns() {
    // Joined to the scopes that read, list, stat or test for existence, and left out of those that
    // write, make, rename or remove.
    return {"$HOME/.agents", "$HOME/.agents/skills", "$HOME/.agents/skills/**", "$HOME/**/.agents",
            "$HOME/**/.agents/skills", "$HOME/**/.agents/skills/**"};
}

// Takes the first list by value, so it can be extended and returned without touching the caller's.
// Duplicates are kept: several lists below name .trash themselves and get it again from the
// bookkeeping patterns.
std::vector<std::string> with(std::vector<std::string> patterns, const std::vector<std::string>& more) {
    patterns.insert(patterns.end(), more.begin(), more.end());
    return patterns;
}

// Shared by the text read, file read and stat scopes, so a pattern added here widens all three.
std::vector<std::string> read_patterns() {
    return with(with({"$HOME/**", "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "$RESOURCE/**",
                      "/tmp/**", "/private/tmp/**", "/Volumes/**", "/Volumes/**/.tarnix/**", "$TEMP/**",
                      "/Applications", "/Applications/**"},
                     skill_bookkeeping_patterns()),
                shared_skill_patterns());
}

// Narrower than the read list: on /Volumes only the contents of .tarnix folders are named, and
// $RESOURCE, /Applications and the shared skill folders are absent.
std::vector<std::string> write_patterns() {
    return with({"$HOME/**", "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "/tmp/**",
                 "/private/tmp/**", "/Volumes/**/.tarnix/**", "$TEMP/**"},
                skill_bookkeeping_patterns());
}

std::vector<std::string> pet_read_patterns() {
    return {"$HOME/**", "$RESOURCE/**", "/tmp/**", "/private/tmp/**", "/Volumes/**", "$TEMP/**"};
}

// Any host over http or https; the forms with :* stand for addresses that carry a port.
std::vector<std::string> web_patterns() {
    return {"https://*", "http://*", "https://*:*", "http://*:*"};
}

void add_scopes(CapabilityTable& table) {
    scope(table, Scope::opener_open_path,
          {"$HOME/**", "/tmp/**", "/private/tmp/**", "/Volumes/**", "$TEMP/**", "/Applications/**"});
    scope(table, Scope::fs_read_text_file, read_patterns());
    scope(table, Scope::fs_read_file, read_patterns());
    scope(table, Scope::fs_write_text_file, write_patterns());
    scope(table, Scope::fs_write, write_patterns());
    // Listing also names the .trash folders on /Volumes, which the bookkeeping patterns leave out
    // because they cover only $HOME/.tarnix.
    scope(table, Scope::fs_read_dir,
          with(with({"$HOME/**", "$HOME/.tarnix/**", "$HOME/.tarnix/**/.trash", "$HOME/.tarnix/**/.trash/**",
                     "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "$RESOURCE/**", "/tmp/**", "/private/tmp/**",
                     "/Volumes/**", "/Volumes/**/.tarnix/**", "/Volumes/**/.tarnix/**/.trash",
                     "/Volumes/**/.tarnix/**/.trash/**", "$TEMP/**", "/Applications", "/Applications/**"},
                    skill_bookkeeping_patterns()),
               shared_skill_patterns()));
    scope(table, Scope::fs_exists,
          with(with({"$HOME/**", "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "$RESOURCE/**",
                     "/tmp/**", "/private/tmp/**", "/Volumes/**", "/Volumes/**/.tarnix", "/Volumes/**/.tarnix/**",
                     "$TEMP/**", "/Applications", "/Applications/**"},
                    skill_bookkeeping_patterns()),
               shared_skill_patterns()));
    // Names $HOME/.tarnix itself besides its contents, so that the folder can be made when it does
    // not exist yet.
    scope(table, Scope::fs_mkdir,
          with({"$HOME/**", "$HOME/.tarnix", "$HOME/.tarnix/**", "$HOME/.tarnix/**/.trash",
                "$HOME/.tarnix/**/.trash/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "/Volumes/**/.tarnix",
                "/Volumes/**/.tarnix/**", "/Volumes/**/.tarnix/**/.trash", "/Volumes/**/.tarnix/**/.trash/**",
                "$TEMP/**"},
               skill_bookkeeping_patterns()));
    // The narrowest of the file scopes: it names only what lies inside .tarnix folders under the
    // home folder, with no pattern for /tmp, $TEMP or /Volumes.
    scope(table, Scope::fs_remove,
          with({"$HOME/.tarnix/**", "$HOME/.tarnix/**/.trash/**", "$HOME/**/.tarnix/**"}, skill_bookkeeping_patterns()));
    scope(table, Scope::fs_stat, read_patterns());
    scope(table, Scope::fs_copy_file,
          {"$HOME/**", "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "/tmp/**",
           "/private/tmp/**", "/Volumes/**", "/Volumes/**/.tarnix/**", "$TEMP/**"});
    scope(table, Scope::fs_rename,
          with({"$HOME/**", "$HOME/.tarnix/**", "$HOME/.tarnix/**/.trash/**", "$HOME/**/.tarnix",
                "$HOME/**/.tarnix/**", "/tmp/**", "/private/tmp/**", "/Volumes/**", "/Volumes/**/.tarnix/**",
                "/Volumes/**/.tarnix/**/.trash/**", "$TEMP/**"},
               skill_bookkeeping_patterns()));
    // The four ids get equal lists, so an address accepted for a fetch is not refused when its
    // body is read or cancelled.
    for (std::uint64_t id :
         {Scope::http_fetch, Scope::http_fetch_cancel, Scope::http_fetch_read_body, Scope::http_fetch_cancel_body})
        scope(table, id, web_patterns());
    scope(table, Scope::fs_watch,
          {"$HOME/**", "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "/tmp/**",
           "/private/tmp/**", "/Volumes/**", "$TEMP/**"});
    scope(table, Scope::pet_fs_read_file, pet_read_patterns());
    scope(table, Scope::pet_fs_stat, pet_read_patterns());

    // Keyed by plugin name instead of scope id, and holding address patterns, while
    // opener_open_path above holds paths.
    table.plugin_scopes["opener"] = ScopeEntries{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
}

// The grants travel with the declarations of the plugin commands (and, for
// commands the host does not answer, with their plugins' lists).
void add_grants(CapabilityTable& table) {
    for (const auto& command : declared_commands()) {
        // Own commands such as greet carry grants too, but are skipped here: the table's grants
        // are for plugin commands.
        if (!command.name.starts_with("plugin:")) continue;
        auto& grants = table.allowed[command.name];
        // Appending keeps grants already gathered under the same name. A command declared without
        // grants still gets an entry, with an empty list.
        grants.insert(grants.end(), command.grants.begin(), command.grants.end());
    }
    // These names are taken as they come, without the prefix test, and join any grants the first
    // loop left under the same name.
    for (const auto& g : grants_without_commands()) {
        auto& grants = table.allowed[g.name];
        grants.insert(grants.end(), g.grants.begin(), g.grants.end());
    }
}

// The companion pages reach the host through plugin commands only: the
// overlay listens to events, the stop button emits one, and the pet listens,
// emits and moves its own window. None of them calls an own command.
constexpr std::span<const std::string_view> kNoOwnCommands{};
// The rows hold spans, which own nothing: a list put in place of kNoOwnCommands needs static
// storage, or the row would dangle.
const WindowOwnCommands kOtherWindowsOwnCommands[] = {
    {framework::kPetWindow, kNoOwnCommands},
    {framework::kOverlayWindow, kNoOwnCommands},
    {framework::kStopButtonWindow, kNoOwnCommands},
};

}  // namespace

std::span<const WindowOwnCommands> own_commands_of_other_windows() { return kOtherWindowsOwnCommands; }

// The steps write different members, allowed in the first and scopes and plugin_scopes in the
// second, so their order does not matter.
framework::CapabilityTable build_capability_table() {
    CapabilityTable table;
    add_grants(table);
    add_scopes(table);
    return table;
}

}  // namespace lib
