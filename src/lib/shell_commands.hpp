#pragma once
// The three shell-command commands: `run_shell_command` (a command line
// through the user's shell, optionally started in the background),
// `run_argv_command` (a program with an argument list, no shell) and
// `run_shell_command_streaming` (a shell command whose output lines are also
// emitted as events while it runs), each of which can be given a `cancelId`,
// and `cancel_shell_command`, which ends the commands running under one.
#include <cstdint>

#include "framework/commands.hpp"

namespace lib {

// The time-out when none is given, and the largest one honoured (seconds).
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 30;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 300;

namespace shell_commands {
framework::Command run_shell_command();
framework::Command run_argv_command();
framework::Command run_shell_command_streaming();
framework::Command cancel_shell_command();
}  // namespace shell_commands

}  // namespace lib
