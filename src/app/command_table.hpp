#pragma once
// The application's command table: every command the host answers by name,
// own and plugin commands alike, each with the function that declares it.
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/grants.hpp"

namespace lib {

// The plugins the host runs, in the order it registers them.
std::vector<std::unique_ptr<framework::Plugin>> host_plugins();

// Every line of the table; the application's CommandTable is built from it.
std::span<const framework::CommandEntry> command_table();

// Every event the host sends and the pages send each other, in the order
// the typed events client lists them.
std::span<const framework::Event* const> event_table();

// Every command declared with a blank plugin state: names, shapes and grants
// (the bodies are not to be run).
std::vector<framework::Command> declared_commands();

// Grants of plugin commands the host does not answer, from their plugins.
std::vector<framework::GrantOnly> grants_without_commands();

// Whether a window may call an own command: the main window every one (a
// name the table does not hold then learns that it is not found), another
// window those that own_commands_of_other_windows lists for it.
bool own_command_allowed(std::string_view window_label, std::string_view command);

}  // namespace lib
