#pragma once
// The framework's plugins. Each one is registered in the order the program
// gives; a plugin's commands join the table as the program comes to need them.
#include <memory>

#include "framework/app.hpp"

namespace framework {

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

// Built into every application: events between the host and its pages.
std::unique_ptr<Plugin> event_plugin();

// Event names: 1 to 256 characters of letters, digits and "-/:_.".
bool is_valid_event_name(std::string_view name);

}  // namespace framework
