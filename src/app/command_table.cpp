/*
 * Keeps the list of commands the pages can call and the list of events they can hear, and hands
 * both out together with the plugins and the permission data. Each command line pairs a name with
 * its serving function, and declared_commands turns the lines into the full declarations from
 * which the typed client and its JSON form are written. A plain name is one of the program's own
 * commands, while plugin:group|command belongs to a plugin group; the client writer splits names
 * at that prefix and bar, so their spelling matters. The tables are constant, and the functions
 * returning vectors build a new one on each call.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <string>

#include "atomic_write/atomic_write_commands.hpp"
#include "framework/events.hpp"
#include "framework/desktop/file_drop.hpp"
#include "framework/plugins/global_shortcut_plugin.hpp"
#include "framework/plugins/plugins.hpp"
#include "conversations/conversation_files.hpp"
#include "diagnostics/diagnostic_probe.hpp"
#include "app/core_commands.hpp"
#include "conversations/kept_records.hpp"
#include "mcp/mcp_bridge.hpp"
#include "mcp/mcp_outflow.hpp"
#include "conversations/message_log.hpp"
#include "app/permissions.hpp"
#include "desktop/menu_bar.hpp"
#include "proxy/proxy_commands.hpp"
#include "secrets/secret_commands.hpp"
#include "sandbox/shell_commands.hpp"
#include "desktop/window_control.hpp"

namespace lib {

namespace {

namespace fw = framework;

// One line per command: its name and the function whose body serves it.
const fw::CommandEntry kCommands[] = {
    // --- own commands ---
    {"greet", &core_commands::greet},
    {"allow_fs_path", &core_commands::allow_fs_path},
    {"window_show", &window_commands::window_show},
    {"window_hide", &window_commands::window_hide},
    {"app_exit", &window_commands::app_exit},
    {"close_request_handled", &window_commands::close_request_handled},
    {"update_tray_menu", &menu_bar_commands::update_tray_menu},
    {"update_tray_notice_count", &menu_bar_commands::update_tray_notice_count},
    {"run_shell_command", &shell_commands::run_shell_command},
    {"run_argv_command", &shell_commands::run_argv_command},
    {"run_shell_command_streaming", &shell_commands::run_shell_command_streaming},
    {"cancel_shell_command", &shell_commands::cancel_shell_command},
    {"secret_get", &secret_commands::secret_get},
    {"secret_set", &secret_commands::secret_set},
    {"secret_delete", &secret_commands::secret_delete},
    {"secret_has", &secret_commands::secret_has},
    {"secret_list", &secret_commands::secret_list},
    {"secret_failed_keys", &secret_commands::secret_failed_keys},
    {"secret_clear_all", &secret_commands::secret_clear_all},
    {"kept_record_set", &kept_record_commands::kept_record_set},
    {"kept_record_remove", &kept_record_commands::kept_record_remove},
    {"start_network_proxy", &proxy_commands::start_network_proxy},
    {"update_network_whitelist", &proxy_commands::update_network_whitelist},
    {"get_network_proxy_port", &proxy_commands::get_network_proxy_port},
    {"atomic_write_text", &atomic_write::commands::atomic_write_text},
    {"atomic_write_with_backup", &atomic_write::commands::atomic_write_with_backup},
    {"restore_from_backup", &atomic_write::commands::restore_from_backup},
    {"cleanup_old_backups", &atomic_write::commands::cleanup_old_backups},
    {"delete_conversation_files", &conversation_file_commands::delete_conversation_files},
    {"move_conversation_files", &conversation_file_commands::move_conversation_files},
    {"remove_checkpoint", &conversation_file_commands::remove_checkpoint},
    {"remove_index_backup", &conversation_file_commands::remove_index_backup},
    {"append_message_lines", &message_log_commands::append_message_lines},
    {"replace_message_line", &message_log_commands::replace_message_line},
    {"remove_message_lines", &message_log_commands::remove_message_lines},
    {"remove_diagnostic_probe", &diagnostic_probe_commands::remove_diagnostic_probe},
    {"mcp_spawn", &mcp_commands::mcp_spawn},
    {"mcp_write", &mcp_commands::mcp_write},
    {"mcp_kill", &mcp_commands::mcp_kill},
    {"get_env_vars", &mcp_commands::get_env_vars},

    // --- plugin commands (answered when the application runs the plugin) ---
    {"plugin:event|listen", &fw::event_commands::listen},
    {"plugin:event|unlisten", &fw::event_commands::unlisten},
    {"plugin:event|emit", &fw::event_commands::emit},
    {"plugin:event|emit_to", &fw::event_commands::emit_to},
    {"plugin:path|resolve_directory", &fw::path_commands::resolve_directory},
    {"plugin:path|resolve", &fw::path_commands::resolve},
    {"plugin:fs|exists", &fw::fs_commands::exists},
    {"plugin:fs|stat", &fw::fs_commands::stat},
    {"plugin:fs|lstat", &fw::fs_commands::lstat},
    {"plugin:fs|real_path", &fw::fs_commands::real_path},
    {"plugin:fs|read_file", &fw::fs_commands::read_file},
    {"plugin:fs|read_text_file", &fw::fs_commands::read_text_file},
    {"plugin:fs|write_text_file", &fw::fs_commands::write_text_file},
    {"plugin:fs|write_file", &fw::fs_commands::write_file},
    {"plugin:fs|read_dir", &fw::fs_commands::read_dir},
    {"plugin:fs|read_dir_files", &fw::fs_commands::read_dir_files},
    {"plugin:fs|mkdir", &fw::fs_commands::mkdir},
    {"plugin:fs|remove", &fw::fs_commands::remove},
    {"plugin:fs|rename", &fw::fs_commands::rename},
    {"plugin:fs|copy_file", &fw::fs_commands::copy_file},
    {"plugin:http|fetch_read_body", &fw::http_commands::fetch_read_body},
    {"plugin:http|fetch_cancel", &fw::http_commands::fetch_cancel},
    {"plugin:http|fetch_cancel_body", &fw::http_commands::fetch_cancel_body},
    {"plugin:http|fetch_start", &fw::http_commands::fetch_start},
    {"plugin:http|fetch_abort", &fw::http_commands::fetch_abort},
    {"plugin:opener|open_url", &fw::opener_commands::open_url},
    {"plugin:opener|open_path", &fw::opener_commands::open_path},
    {"plugin:opener|reveal_item_in_dir", &fw::opener_commands::reveal_item_in_dir},
    {"plugin:shell|open", &fw::shell_commands::open},
    {"plugin:shell|execute", &fw::shell_commands::execute},
    {"plugin:shell|spawn", &fw::shell_commands::spawn},
    {"plugin:shell|kill", &fw::shell_commands::kill},
    {"plugin:shell|stdin_write", &fw::shell_commands::stdin_write},
    {"plugin:notification|notify", &fw::notification_commands::notify},
    {"plugin:notification|is_permission_granted", &fw::notification_commands::is_permission_granted},
    {"plugin:notification|permission_state", &fw::notification_commands::permission_state},
    {"plugin:notification|request_permission", &fw::notification_commands::request_permission},
    {"plugin:notification|batch", &fw::notification_commands::batch},
    {"plugin:notification|cancel", &fw::notification_commands::cancel},
    {"plugin:notification|check_permissions", &fw::notification_commands::check_permissions},
    {"plugin:notification|create_channel", &fw::notification_commands::create_channel},
    {"plugin:notification|delete_channel", &fw::notification_commands::delete_channel},
    {"plugin:notification|get_active", &fw::notification_commands::get_active},
    {"plugin:notification|get_pending", &fw::notification_commands::get_pending},
    {"plugin:notification|list_channels", &fw::notification_commands::list_channels},
    {"plugin:notification|register_action_types", &fw::notification_commands::register_action_types},
    {"plugin:notification|register_listener", &fw::notification_commands::register_listener},
    {"plugin:notification|remove_active", &fw::notification_commands::remove_active},
    {"plugin:notification|show", &fw::notification_commands::show},
    {"plugin:clipboard-manager|read_text", &fw::clipboard_manager_commands::read_text},
    {"plugin:clipboard-manager|write_text", &fw::clipboard_manager_commands::write_text},
    {"plugin:global-shortcut|register", &fw::global_shortcut_commands::register_shortcuts},
    {"plugin:global-shortcut|unregister", &fw::global_shortcut_commands::unregister_shortcuts},
    {"plugin:global-shortcut|is_registered", &fw::global_shortcut_commands::is_registered},
    {"plugin:process|exit", &fw::process_commands::exit},
    {"plugin:process|restart", &fw::process_commands::restart},
    {"plugin:updater|check", &fw::updater_commands::check},
    {"plugin:updater|download", &fw::updater_commands::download},
    {"plugin:updater|download_and_install", &fw::updater_commands::download_and_install},
    {"plugin:updater|install", &fw::updater_commands::install},
    {"plugin:dialog|open", &fw::dialog_commands::open},
    {"plugin:dialog|save", &fw::dialog_commands::save},
    {"plugin:dialog|message", &fw::dialog_commands::message},
    {"plugin:window|title", &fw::window_commands::title},
    {"plugin:window|set_title", &fw::window_commands::set_title},
    {"plugin:window|show", &fw::window_commands::show},
    {"plugin:window|hide", &fw::window_commands::hide},
    {"plugin:window|close", &fw::window_commands::close},
    {"plugin:window|internal_toggle_maximize", &fw::window_commands::internal_toggle_maximize},
    {"plugin:window|start_dragging", &fw::window_commands::start_dragging},
    {"plugin:window|is_visible", &fw::window_commands::is_visible},
    {"plugin:window|is_focused", &fw::window_commands::is_focused},
    {"plugin:window|is_minimized", &fw::window_commands::is_minimized},
    {"plugin:window|is_maximized", &fw::window_commands::is_maximized},
    {"plugin:window|is_fullscreen", &fw::window_commands::is_fullscreen},
    {"plugin:window|is_resizable", &fw::window_commands::is_resizable},
    {"plugin:window|is_decorated", &fw::window_commands::is_decorated},
    {"plugin:window|is_closable", &fw::window_commands::is_closable},
    {"plugin:window|is_maximizable", &fw::window_commands::is_maximizable},
    {"plugin:window|is_minimizable", &fw::window_commands::is_minimizable},
    {"plugin:window|is_enabled", &fw::window_commands::is_enabled},
    {"plugin:window|is_always_on_top", &fw::window_commands::is_always_on_top},
    {"plugin:window|inner_size", &fw::window_commands::inner_size},
    {"plugin:window|outer_size", &fw::window_commands::outer_size},
    {"plugin:window|inner_position", &fw::window_commands::inner_position},
    {"plugin:window|outer_position", &fw::window_commands::outer_position},
    {"plugin:window|scale_factor", &fw::window_commands::scale_factor},
    {"plugin:window|set_size", &fw::window_commands::set_size},
    {"plugin:window|set_position", &fw::window_commands::set_position},
    {"plugin:window|current_monitor", &fw::window_commands::current_monitor},
    {"plugin:window|primary_monitor", &fw::window_commands::primary_monitor},
    {"plugin:window|available_monitors", &fw::window_commands::available_monitors},
    {"plugin:window|cursor_position", &fw::window_commands::cursor_position},
    {"plugin:window|theme", &fw::window_commands::theme},
    {"plugin:window|monitor_from_point", &fw::window_commands::monitor_from_point},
    {"plugin:window|get_all_windows", &fw::window_commands::get_all_windows},
    {"plugin:window|activity_name", &fw::window_commands::activity_name},
    {"plugin:window|scene_identifier", &fw::window_commands::scene_identifier},
    {"plugin:window|set_badge_count", &menu_bar_commands::set_badge_count},
    {"plugin:webview|get_all_webviews", &fw::webview_commands::get_all_webviews},
    {"plugin:webview|webview_size", &fw::webview_commands::webview_size},
    {"plugin:webview|webview_position", &fw::webview_commands::webview_position},
    {"plugin:webview|webview_show", &fw::webview_commands::webview_show},
    {"plugin:webview|webview_hide", &fw::webview_commands::webview_hide},
    {"plugin:webview|internal_toggle_devtools", &fw::webview_commands::internal_toggle_devtools},
    {"plugin:app|name", &fw::app_commands::name},
    {"plugin:app|version", &fw::app_commands::version},
    {"plugin:app|identifier", &fw::app_commands::identifier},
    {"plugin:app|quenor_version", &fw::app_commands::quenor_version},
    {"plugin:app|bundle_type", &fw::app_commands::bundle_type},
    {"plugin:app|supports_multiple_windows", &fw::app_commands::supports_multiple_windows},
    {"plugin:app|register_listener", &fw::app_commands::register_listener},
    {"plugin:app|remove_listener", &fw::app_commands::remove_listener},
    {"plugin:menu|append", &fw::core_commands::not_supported_here<"plugin:menu|append">},
    {"plugin:menu|create_default", &fw::core_commands::not_supported_here<"plugin:menu|create_default">},
    {"plugin:menu|get", &fw::core_commands::not_supported_here<"plugin:menu|get">},
    {"plugin:menu|insert", &fw::core_commands::not_supported_here<"plugin:menu|insert">},
    {"plugin:menu|is_checked", &fw::core_commands::not_supported_here<"plugin:menu|is_checked">},
    {"plugin:menu|is_enabled", &fw::core_commands::not_supported_here<"plugin:menu|is_enabled">},
    {"plugin:menu|items", &fw::core_commands::not_supported_here<"plugin:menu|items">},
    {"plugin:menu|new", &fw::core_commands::not_supported_here<"plugin:menu|new">},
    {"plugin:menu|popup", &fw::core_commands::not_supported_here<"plugin:menu|popup">},
    {"plugin:menu|prepend", &fw::core_commands::not_supported_here<"plugin:menu|prepend">},
    {"plugin:menu|remove", &fw::core_commands::not_supported_here<"plugin:menu|remove">},
    {"plugin:menu|remove_at", &fw::core_commands::not_supported_here<"plugin:menu|remove_at">},
    {"plugin:menu|set_accelerator", &fw::core_commands::not_supported_here<"plugin:menu|set_accelerator">},
    {"plugin:menu|set_as_app_menu", &fw::core_commands::not_supported_here<"plugin:menu|set_as_app_menu">},
    {"plugin:menu|set_as_help_menu_for_nsapp", &fw::core_commands::not_supported_here<"plugin:menu|set_as_help_menu_for_nsapp">},
    {"plugin:menu|set_as_window_menu", &fw::core_commands::not_supported_here<"plugin:menu|set_as_window_menu">},
    {"plugin:menu|set_as_windows_menu_for_nsapp", &fw::core_commands::not_supported_here<"plugin:menu|set_as_windows_menu_for_nsapp">},
    {"plugin:menu|set_checked", &fw::core_commands::not_supported_here<"plugin:menu|set_checked">},
    {"plugin:menu|set_enabled", &fw::core_commands::not_supported_here<"plugin:menu|set_enabled">},
    {"plugin:menu|set_icon", &fw::core_commands::not_supported_here<"plugin:menu|set_icon">},
    {"plugin:menu|set_text", &fw::core_commands::not_supported_here<"plugin:menu|set_text">},
    {"plugin:menu|text", &fw::core_commands::not_supported_here<"plugin:menu|text">},
    {"plugin:tray|new", &fw::core_commands::not_supported_here<"plugin:tray|new">},
    {"plugin:tray|remove_by_id", &fw::core_commands::not_supported_here<"plugin:tray|remove_by_id">},
    {"plugin:tray|set_icon", &fw::core_commands::not_supported_here<"plugin:tray|set_icon">},
    {"plugin:tray|set_icon_as_template", &fw::core_commands::not_supported_here<"plugin:tray|set_icon_as_template">},
    {"plugin:tray|set_icon_with_as_template", &fw::core_commands::not_supported_here<"plugin:tray|set_icon_with_as_template">},
    {"plugin:tray|set_menu", &fw::core_commands::not_supported_here<"plugin:tray|set_menu">},
    {"plugin:tray|set_show_menu_on_left_click", &fw::core_commands::not_supported_here<"plugin:tray|set_show_menu_on_left_click">},
    {"plugin:tray|set_temp_dir_path", &fw::core_commands::not_supported_here<"plugin:tray|set_temp_dir_path">},
    {"plugin:tray|set_title", &fw::core_commands::not_supported_here<"plugin:tray|set_title">},
    {"plugin:tray|set_tooltip", &fw::core_commands::not_supported_here<"plugin:tray|set_tooltip">},
    {"plugin:tray|set_visible", &fw::core_commands::not_supported_here<"plugin:tray|set_visible">},
    {"plugin:image|from_bytes", &fw::core_commands::not_supported_here<"plugin:image|from_bytes">},
    {"plugin:image|from_path", &fw::core_commands::not_supported_here<"plugin:image|from_path">},
    {"plugin:image|new", &fw::core_commands::not_supported_here<"plugin:image|new">},
    {"plugin:image|rgba", &fw::core_commands::not_supported_here<"plugin:image|rgba">},
    {"plugin:image|size", &fw::core_commands::not_supported_here<"plugin:image|size">},
    {"plugin:tray|get_by_id", &fw::core_commands::tray_get_by_id},
    {"plugin:resources|close", &fw::core_commands::resources_close},
};

// Every event the pages hear, each declared beside the code that sends it.
const fw::Event* const kEvents[] = {
    &kCloseRequestedEvent,
    &kPetResyncRequestEvent,
    &kCommandOutputEvent,
    &kMcpMessageEvent,
    &kMcpErrorEvent,
    &kMcpCloseEvent,
    &fw::kGlobalShortcutEvent,
    &fw::kDragEnterEvent,
    &fw::kDragOverEvent,
    &fw::kDragLeaveEvent,
    &fw::kDragDropEvent,
};

}  // namespace

// The span views the static array itself, so nothing is copied and it stays valid for the whole
// run. In the array, fw:: decides which code serves a line, because both namespaces have a
// window_commands and a shell_commands: window_show goes to the program's own, plugin:window|show
// to the framework's. A not_supported_here line carries its name twice, once as the key and once
// as the template argument, so a rename must change both. Lines of one group need not be adjacent:
// plugin:tray|get_by_id comes after the image lines, yet the client writer puts it with the other
// tray commands.
std::span<const framework::CommandEntry> command_table() { return kCommands; }

// The array holds addresses only and owns no event. No entry may be null, since the client writer
// dereferences each one without a check. An event missing from the array gets no typed entry in
// the client, even if code sends it. The client uses the full pattern as one key and a shortened
// form as another: mcp-msg-{id} becomes mcpMsg once the parameter is dropped, so a second pattern
// mcp-msg would collide with it there.
std::span<const framework::Event* const> event_table() { return kEvents; }

// Each call creates a new set of eleven plugin objects, which the caller owns. This list and the
// command table are kept separately: adding a plugin here adds no command line, and removing one
// leaves its lines in place, so a change usually has to look at both. They do not match one to one
// either: event, path, window, webview and app have command lines but no factory here, and os has
// a factory here but no command line.
std::vector<std::unique_ptr<framework::Plugin>> host_plugins() {
    std::vector<std::unique_ptr<framework::Plugin>> out;
    // The factories return temporaries, so push_back moves each unique_ptr into the vector.
    // Listing them in a braced initializer of the vector would not compile, since its elements are
    // const and a unique_ptr cannot be copied.
    out.push_back(framework::dialog_plugin());
    out.push_back(framework::fs_plugin());
    out.push_back(framework::shell_plugin());
    out.push_back(framework::notification_plugin());
    out.push_back(framework::opener_plugin());
    out.push_back(framework::os_plugin());
    out.push_back(framework::http_plugin());
    out.push_back(framework::clipboard_manager_plugin());
    out.push_back(framework::global_shortcut_plugin());
    out.push_back(framework::updater_plugin());
    out.push_back(framework::process_plugin());
    return out;
}

// Gives one full record per table line, in table order, with nothing filtered or merged. The line
// for secret_get, for example, ends up as commands.secretGet in the TypeScript module and as an
// object in the JSON array. Commands served by not_supported_here are included too, so the client
// has wrappers for them as well.
std::vector<framework::Command> declared_commands() {
    std::vector<framework::Command> out;
    // The argument is null, so every declaration has to be obtainable without whatever that
    // argument could carry. Repeated names are not detected: two lines named greet would give two
    // records and the same key twice in the generated client.
    for (const auto& entry : kCommands) out.push_back(entry.declare(nullptr));
    // The records live in the returned vector. A caller that keeps pointers to them, as
    // host_commands_typescript does when it groups commands by plugin, must hold the vector
    // unchanged for as long as it uses the pointers.
    return out;
}

// Joins three lists of GrantOnly records, the core ones first, then those of the named plugins,
// then those of fs. Nothing sorts or compares them, so a record present in two lists comes out
// twice, and three empty lists give an empty vector. These records do not pass through
// declared_commands, so the typed client gets no wrapper from them.
std::vector<framework::GrantOnly> grants_without_commands() {
    std::vector<framework::GrantOnly> out;
    // The braces form an initializer_list of function pointers, which auto can deduce only if all
    // the functions have the same signature. A further source of grants can join by adding its
    // address, provided its return type and parameters match.
    for (auto list : {&framework::core_grants_without_commands, &framework::named_plugin_grants_without_commands,
                      &framework::fs_commands::grants_without_commands}) {
        // The result needs a name because begin and end must come from the same container; calling
        // list() once for each could give iterators into two different temporaries.
        auto part = list();
        // This is the range algorithm std::move, not the cast. It moves the records one by one to
        // the end of out, and part is not read again before it is destroyed at the end of the
        // pass.
        std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    return out;
}

// Tells whether a window may call one of the program's own commands. The main window passes
// whatever the name; another window needs an entry whose list holds exactly that name, so
// secret_get from a window whose entry lacks it gives false. The function only answers: it neither
// runs the command nor reports an error, so acting on a refusal is left to the caller.
bool own_command_allowed(std::string_view window_label, std::string_view command) {
    // The name is not looked up here, so true does not mean that the command exists; a misspelt
    // name from the main window also gives true. A new command therefore needs no entry for the
    // main window, only for other windows that should call it.
    if (window_label == framework::kMainWindow) return true;
    for (const auto& entry : own_commands_of_other_windows()) {
        // The first entry with this label decides, even when its answer is no. All commands of a
        // window must therefore stand in one entry, as a second one with the same label would
        // never be read. An empty command list gives false, because find then returns end.
        if (entry.window == window_label) return std::ranges::find(entry.commands, command) != entry.commands.end();
    }
    // Reached when no entry carries the label, so a newly added window is refused every own
    // command until it gets an entry.
    return false;
}

}  // namespace lib
