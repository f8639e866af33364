/*
 * Fills one table with two kinds of entry: grants, which tie a plugin command to window labels,
 * and scopes, which are numbered lists of path or address patterns. A grant refers to its scope by
 * number alone, so the ids in add_plugin_grants and add_scopes have to be changed together; the
 * compiler does not notice a mismatch. Because grants hold numbers and not pointers, scopes may be
 * added after the grants that use them. Commands without a scope id are limited by window only.
 */
#include "lib/permissions.hpp"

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
using framework::ScopeEntries;

using Names = std::initializer_list<std::string_view>;

// Windows of the application. The companion windows of computer use get
// their event commands only.
constexpr std::string_view kMain = "main";
// Grants are stored under this text. own_command_allowed spells out "main" and "pet" again, so a
// renamed label must be changed there as well.
constexpr std::string_view kPet = "pet";
constexpr std::string_view kOverlay = "cu-overlay";
constexpr std::string_view kStopButton = "cu-stop-btn";

using Windows = std::span<const std::string_view>;
constexpr std::array<std::string_view, 2> kMainAndPet = {kMain, kPet};
constexpr std::array<std::string_view, 1> kMainOnly = {kMain};
constexpr std::array<std::string_view, 1> kPetOnly = {kPet};
constexpr std::array<std::string_view, 1> kOverlayOnly = {kOverlay};
constexpr std::array<std::string_view, 1> kStopButtonOnly = {kStopButton};

// Adds one grant per pair of command and window. Repeated calls for the same command append, so
// windows can have different scopes: "plugin:fs|stat" ends up with main under scope 10 and pet
// under scope 20. Repeating the same pair would add a second entry, as nothing checks for
// duplicates.
void grant(CapabilityTable& table, std::string_view plugin, Names commands, Windows windows,
           std::optional<std::uint64_t> scope_id = std::nullopt) {
    for (std::string_view command : commands) {
        std::string key = "plugin:";
        key.append(plugin).append("|").append(command);
        auto& grants = table.allowed[key];
        for (std::string_view window : windows) {
            grants.push_back(CommandGrant{scope_id, std::string(window)});
        }
    }
}

// Assigns the entry, so a second call with the same id replaces the earlier patterns instead of
// adding to them. The second list of the entry stays empty.
void scope(CapabilityTable& table, std::uint64_t id, std::vector<std::string> allow) {
    table.scopes[id] = ScopeEntries{std::move(allow), {}};
}

// Path scopes. The product folder is ".tarnix"; hidden folders are reachable
// only through patterns that name them.
std::vector<std::string> read_patterns() {
    return {"$HOME/**",         "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**",
            "$RESOURCE/**",     "/tmp/**",          "/private/tmp/**",  "/Volumes/**",
            "/Volumes/**/.tarnix/**", "$TEMP/**",   "/Applications",    "/Applications/**"};
}

// Narrower than the read list: $RESOURCE and /Applications are absent, and on /Volumes only the
// content of .tarnix folders is covered.
std::vector<std::string> write_patterns() {
    return {"$HOME/**", "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**",
            "/tmp/**",  "/private/tmp/**",  "/Volumes/**/.tarnix/**", "$TEMP/**"};
}

// Has no pattern that names .tarnix, so by the rule for hidden folders above, read_file and stat
// from the pet window do not reach the product folder.
std::vector<std::string> pet_read_patterns() {
    return {"$HOME/**", "$RESOURCE/**", "/tmp/**", "/private/tmp/**", "/Volumes/**", "$TEMP/**"};
}

std::vector<std::string> web_patterns() {
    return {"https://*", "http://*", "https://*:*", "http://*:*"};
}

void add_scopes(CapabilityTable& table) {
    scope(table, 1,
          {"$HOME/**", "/tmp/**", "/private/tmp/**", "/Volumes/**", "$TEMP/**", "/Applications/**"});
    // Scopes 2 and 3 start with equal patterns but are separate entries for read_text_file and
    // read_file, so one can change without the other. Scopes 4 and 5 divide the write commands in
    // the same way.
    scope(table, 2, read_patterns());
    scope(table, 3, read_patterns());
    scope(table, 4, write_patterns());
    scope(table, 5, write_patterns());
    // For read_dir. The .trash folders are hidden too and need patterns of their own, even below
    // .tarnix.
    scope(table, 6,
          {"$HOME/**", "$HOME/.tarnix/**", "$HOME/.tarnix/**/.trash", "$HOME/.tarnix/**/.trash/**",
           "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "$RESOURCE/**", "/tmp/**", "/private/tmp/**",
           "/Volumes/**", "/Volumes/**/.tarnix/**", "/Volumes/**/.tarnix/**/.trash",
           "/Volumes/**/.tarnix/**/.trash/**", "$TEMP/**", "/Applications", "/Applications/**"});
    scope(table, 7,
          {"$HOME/**", "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "$RESOURCE/**",
           "/tmp/**", "/private/tmp/**", "/Volumes/**", "/Volumes/**/.tarnix", "/Volumes/**/.tarnix/**",
           "$TEMP/**", "/Applications", "/Applications/**"});
    scope(table, 8,
          {"$HOME/**", "$HOME/.tarnix", "$HOME/.tarnix/**", "$HOME/.tarnix/**/.trash",
           "$HOME/.tarnix/**/.trash/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "/Volumes/**/.tarnix",
           "/Volumes/**/.tarnix/**", "/Volumes/**/.tarnix/**/.trash", "/Volumes/**/.tarnix/**/.trash/**",
           "$TEMP/**"});
    scope(table, 9, {"$HOME/.tarnix/**", "$HOME/.tarnix/**/.trash/**", "$HOME/**/.tarnix/**"});
    scope(table, 10, read_patterns());
    scope(table, 11,
          {"$HOME/**", "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "/tmp/**",
           "/private/tmp/**", "/Volumes/**", "/Volumes/**/.tarnix/**", "$TEMP/**"});
    scope(table, 12,
          {"$HOME/**", "$HOME/.tarnix/**", "$HOME/.tarnix/**/.trash/**", "$HOME/**/.tarnix",
           "$HOME/**/.tarnix/**", "/tmp/**", "/private/tmp/**", "/Volumes/**", "/Volumes/**/.tarnix/**",
           "/Volumes/**/.tarnix/**/.trash/**", "$TEMP/**"});
    // One id for each of the five http commands granted below, 13 for fetch up to 17 for
    // fetch_cancel_body. A new address pattern belongs in web_patterns() so that all five steps of
    // a request agree.
    for (std::uint64_t id = 13; id <= 17; ++id) scope(table, id, web_patterns());
    scope(table, 18,
          {"$HOME/**", "$HOME/.tarnix/**", "$HOME/**/.tarnix", "$HOME/**/.tarnix/**", "/tmp/**",
           "/private/tmp/**", "/Volumes/**", "$TEMP/**"});
    scope(table, 19, pet_read_patterns());
    scope(table, 20, pet_read_patterns());

    // Keyed by plugin name and not by number; the grants for open_url and reveal_item_in_dir carry
    // no scope id.
    table.plugin_scopes["opener"] = ScopeEntries{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
}

void add_core_grants(CapabilityTable& table) {
    grant(table, "app",
          {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
           "supports_multiple_windows", "quenor_version", "version"},
          kMainAndPet);
    grant(table, "event", {"emit", "emit_to", "listen", "unlisten"}, kMainAndPet);
    // Appends to the key filled just above, so listen is then granted to main, pet and the
    // overlay. The overlay gets no emit, and the stop button gets only emit.
    grant(table, "event", {"listen"}, kOverlayOnly);
    grant(table, "event", {"emit"}, kStopButtonOnly);
    grant(table, "image", {"from_bytes", "from_path", "new", "rgba", "size"}, kMainAndPet);
    grant(table, "menu",
          {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
           "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
           "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
           "set_checked", "set_enabled", "set_icon", "set_text", "text"},
          kMainAndPet);
    grant(table, "path",
          {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
           "resolve_directory"},
          kMainAndPet);
    grant(table, "resources", {"close"}, kMainAndPet);
    grant(table, "tray",
          {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
           "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
           "set_title", "set_tooltip", "set_visible"},
          kMainAndPet);
    grant(table, "webview",
          {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
          kMainAndPet);
    grant(table, "webview", {"webview_hide", "webview_show"}, kPetOnly);
    grant(table, "window",
          {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
           "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
           "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
           "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
           "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
           "primary_monitor", "scale_factor", "scene_identifier", "show", "start_dragging", "theme",
           "title"},
          kMainAndPet);
    grant(table, "window", {"set_badge_count", "set_title"}, kMainOnly);
    // Moving and resizing are granted to the pet window alone, while the badge count and title
    // belong to main.
    grant(table, "window", {"set_position", "set_size"}, kPetOnly);
}

void add_plugin_grants(CapabilityTable& table) {
    grant(table, "clipboard-manager", {"read_text", "write_text"}, kMainOnly);
    grant(table, "dialog", {"message", "open", "save"}, kMainAndPet);

    grant(table, "fs", {"copy_file"}, kMainOnly, 11);
    grant(table, "fs", {"exists"}, kMainOnly, 7);
    grant(table, "fs", {"mkdir"}, kMainOnly, 8);
    // open shares the scope of the write commands, so a path that is only in the read list, such
    // as one under $RESOURCE, is not covered for it.
    grant(table, "fs", {"open", "write", "write_file"}, kMainOnly, 5);
    grant(table, "fs", {"read_dir"}, kMainOnly, 6);
    grant(table, "fs", {"read_file"}, kMainOnly, 3);
    grant(table, "fs", {"read_file"}, kPetOnly, 19);
    grant(table, "fs", {"read_text_file"}, kMainOnly, 2);
    grant(table, "fs", {"remove"}, kMainOnly, 9);
    grant(table, "fs", {"rename"}, kMainOnly, 12);
    grant(table, "fs", {"stat"}, kMainOnly, 10);
    // The path checks read whether a path component is a link, with the scope of stat.
    grant(table, "fs", {"lstat"}, kMainOnly, 10);
    grant(table, "fs", {"stat"}, kPetOnly, 20);
    // Takes no scope id, unlike watch, whose paths are bound by scope 18.
    grant(table, "fs", {"unwatch"}, kMainOnly);
    grant(table, "fs", {"watch"}, kMainOnly, 18);
    grant(table, "fs", {"write_text_file"}, kMainOnly, 4);

    grant(table, "global-shortcut", {"is_registered", "register", "unregister"}, kMainOnly);

    grant(table, "http", {"fetch"}, kMainOnly, 13);
    grant(table, "http", {"fetch_cancel"}, kMainOnly, 14);
    grant(table, "http", {"fetch_send"}, kMainOnly, 15);
    grant(table, "http", {"fetch_read_body"}, kMainOnly, 16);
    grant(table, "http", {"fetch_cancel_body"}, kMainOnly, 17);

    grant(table, "notification",
          {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
           "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
           "register_action_types", "register_listener", "remove_active", "request_permission", "show"},
          kMainOnly);

    // The only opener command with a numbered scope: scope 1 lists paths, without any .tarnix
    // pattern.
    grant(table, "opener", {"open_path"}, kMainOnly, 1);
    grant(table, "opener", {"open_url", "reveal_item_in_dir"}, kMainOnly);

    grant(table, "process", {"exit", "restart"}, kMainOnly);
    grant(table, "shell", {"execute", "kill", "open", "spawn", "stdin_write"}, kMainOnly);
    grant(table, "updater", {"check", "download", "download_and_install", "install"}, kMainOnly);
}

}  // namespace

framework::CapabilityTable build_capability_table() {
    CapabilityTable table;
    add_core_grants(table);
    add_plugin_grants(table);
    add_scopes(table);
    return table;
}

}  // namespace lib
