#pragma once
// The framework's plugins. Each one is registered in the order the program
// gives; a plugin's commands join the table as the program comes to need them.
#include <memory>

#include "framework/app.hpp"
#include "framework/plugins/fs_plugin_scope.hpp"
#include "framework/grants.hpp"
#include "framework/http_client.hpp"

namespace framework {

// A plugin known by name whose commands are not needed yet.
class NamedPlugin : public Plugin {
public:
    explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

private:
    std::string name_;
};

std::unique_ptr<Plugin> dialog_plugin();
std::unique_ptr<Plugin> fs_plugin();
std::unique_ptr<Plugin> shell_plugin();
std::unique_ptr<Plugin> notification_plugin();
std::unique_ptr<Plugin> opener_plugin();
std::unique_ptr<Plugin> os_plugin();
std::unique_ptr<Plugin> http_plugin();
std::unique_ptr<Plugin> clipboard_manager_plugin();
std::unique_ptr<Plugin> global_shortcut_plugin();
std::unique_ptr<Plugin> updater_plugin();
std::unique_ptr<Plugin> process_plugin();

// Built into every application: events between the host and its pages, and
// the folder lookups and path operations of the pages.
std::unique_ptr<Plugin> event_plugin();
std::unique_ptr<Plugin> path_plugin();
// Built in as well: the windows, their web views and the application itself.
std::unique_ptr<Plugin> window_plugin();
std::unique_ptr<Plugin> webview_plugin();
std::unique_ptr<Plugin> app_plugin();
std::unique_ptr<Plugin> menu_plugin();
std::unique_ptr<Plugin> tray_plugin();
std::unique_ptr<Plugin> image_plugin();
std::unique_ptr<Plugin> resources_plugin();

// --- the plugins' commands ------------------------------------------------------
// Each plugin command is declared by one function below; the application's
// command table names them. Grants of commands a plugin does not answer sit
// in its `grants_without_commands` list.

namespace event_commands {
Command listen();
Command unlisten();
Command emit();
Command emit_to();
}  // namespace event_commands

// Windows by label (the calling window when no label is given).
namespace window_commands {
Command title();
Command set_title();
Command show();
Command hide();
Command close();
Command internal_toggle_maximize();
Command start_dragging();
Command is_visible();
Command is_focused();
Command is_minimized();
Command is_maximized();
Command is_fullscreen();
Command is_resizable();
Command is_decorated();
Command is_closable();
Command is_maximizable();
Command is_minimizable();
Command is_enabled();
Command is_always_on_top();
Command inner_size();
Command outer_size();
Command inner_position();
Command outer_position();
Command scale_factor();
Command set_size();
Command set_position();
Command current_monitor();
Command primary_monitor();
Command available_monitors();
Command cursor_position();
Command theme();
Command monitor_from_point();
Command get_all_windows();
Command activity_name();
Command scene_identifier();
}  // namespace window_commands

namespace webview_commands {
Command get_all_webviews();
Command webview_size();
Command webview_position();
Command webview_show();
Command webview_hide();
Command internal_toggle_devtools();
}  // namespace webview_commands

namespace app_commands {
Command name();
Command version();
Command identifier();
Command quenor_version();
Command bundle_type();
Command supports_multiple_windows();
Command register_listener();
Command remove_listener();
}  // namespace app_commands

// The core plugins' commands that mean nothing here (menus of the window or
// the application, the pages' own menu-bar items and images): each answers
// "not supported on this platform". `not_supported_here<"plugin:menu|new">`
// declares one for the main and pet windows.
namespace core_commands {
Command not_supported_here(std::string_view name);
template <std::size_t N>
struct CommandName {
    char text[N];
    constexpr CommandName(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};
template <CommandName Name>
Command not_supported_here() {
    return not_supported_here(std::string_view(Name.text));
}
// Closing a resource: the host hands out none, so every id is invalid.
Command resources_close();
// The id of the menu-bar item of that id, or null.
Command tray_get_by_id();
}  // namespace core_commands

namespace dialog_commands {
Command open();
Command save();
Command message();
}  // namespace dialog_commands

namespace path_commands {
Command resolve_directory();
Command resolve();
}  // namespace path_commands

// The folders the path scopes' variables stand for, resolved when the plugin starts.
struct FsPluginState {
    std::shared_ptr<ScopeRoots> roots = std::make_shared<ScopeRoots>();
};

namespace fs_commands {
Command exists(const FsPluginState&);
Command stat(const FsPluginState&);
Command lstat(const FsPluginState&);
Command real_path(const FsPluginState&);
Command read_file(const FsPluginState&);
Command read_text_file(const FsPluginState&);
Command write_text_file(const FsPluginState&);
Command write_file(const FsPluginState&);
Command read_dir(const FsPluginState&);
Command read_dir_files(const FsPluginState&);
Command mkdir(const FsPluginState&);
Command remove(const FsPluginState&);
Command rename(const FsPluginState&);
Command copy_file(const FsPluginState&);
// open, write, watch, unwatch.
std::vector<GrantOnly> grants_without_commands();
}  // namespace fs_commands

struct HttpPluginState {
    std::shared_ptr<HttpClient> client;
};

namespace http_commands {
Command fetch_read_body(const HttpPluginState&);
Command fetch_cancel(const HttpPluginState&);
Command fetch_cancel_body(const HttpPluginState&);
Command fetch_start(const HttpPluginState&);
Command fetch_abort(const HttpPluginState&);
}  // namespace http_commands

struct OpenerPluginState {
    std::shared_ptr<ScopeRoots> roots = std::make_shared<ScopeRoots>();
};

namespace opener_commands {
Command open_url(const OpenerPluginState&);
Command open_path(const OpenerPluginState&);
Command reveal_item_in_dir(const OpenerPluginState&);
}  // namespace opener_commands

// Answers the call from the blocking pool: null when `launch` succeeds, else its error.
CommandResult respond_from_pool(Invocation& inv, std::function<std::expected<void, std::string>()> launch);

namespace shell_commands {
Command open();
Command execute();
Command spawn();
Command kill();
Command stdin_write();
}  // namespace shell_commands

namespace notification_commands {
Command notify();
Command is_permission_granted();
Command permission_state();
Command request_permission();
Command batch();
Command cancel();
Command check_permissions();
Command create_channel();
Command delete_channel();
Command get_active();
Command get_pending();
Command list_channels();
Command register_action_types();
Command register_listener();
Command remove_active();
Command show();
}  // namespace notification_commands

namespace clipboard_manager_commands {
Command read_text();
Command write_text();
}  // namespace clipboard_manager_commands

// The shortcuts held, and for which window (global_shortcut_plugin.cpp).
struct ShortcutRegistry;
struct GlobalShortcutState {
    std::shared_ptr<ShortcutRegistry> registry;
};

namespace global_shortcut_commands {
Command register_shortcuts(const GlobalShortcutState&);
Command unregister_shortcuts(const GlobalShortcutState&);
Command is_registered(const GlobalShortcutState&);
}  // namespace global_shortcut_commands

namespace process_commands {
Command exit();
Command restart();
}  // namespace process_commands

// Whether plugin:process|restart asked for the program to start again once
// the application has ended (the host's entry does that, after the clean-up).
bool restart_requested();

namespace updater_commands {
Command check();
Command download();
Command download_and_install();
Command install();
}  // namespace updater_commands

// Grants of the commands the host does not answer: those of the path plugin
// that the pages do themselves, and those of the plugins known by name only.
std::vector<GrantOnly> core_grants_without_commands();
std::vector<GrantOnly> named_plugin_grants_without_commands();

// Event names: 1 to 256 characters of letters, digits and "-/:_.".
bool is_valid_event_name(std::string_view name);

}  // namespace framework
