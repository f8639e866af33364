#pragma once
// The program's own commands, gathered from the units that implement them.
#include "framework/commands.hpp"

namespace lib {

// `invoke_handler`: declares every own command into the table.
void invoke_handler(framework::CommandTable& table);

// Whether a window may call an own command: the main window may call all of
// them; the companion windows only what their pages use.
bool own_command_allowed(std::string_view window_label, std::string_view command);

}  // namespace lib
