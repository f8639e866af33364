#pragma once
// The framework's plugins. Each one is registered in the order the program
// gives; a plugin's commands join the table as the program comes to need them.
#include <memory>

#include "framework/app.hpp"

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

// Event names: 1 to 256 characters of letters, digits and "-/:_.".
bool is_valid_event_name(std::string_view name);

}  // namespace framework
