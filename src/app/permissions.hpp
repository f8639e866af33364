#pragma once
// The application's compiled permission table: which plugin commands each
// window may call and the path and address scopes that travel with them.
#include <span>
#include <string_view>

#include "framework/acl.hpp"

namespace lib {

// The own (non-plugin) commands a window other than the main window may
// call: exactly those its page calls. The main window may call every own
// command; the others are refused the rest.
struct WindowOwnCommands {
    std::string_view window;
    std::span<const std::string_view> commands;
};
std::span<const WindowOwnCommands> own_commands_of_other_windows();

// Built once with the application context; the framework's Acl works from it.
framework::CapabilityTable build_capability_table();

}  // namespace lib
