#pragma once
// The three shell-command commands: `run_shell_command` (a command line
// through the user's shell, optionally started in the background),
// `run_argv_command` (a program with an argument list, no shell) and
// `run_shell_command_streaming` (a shell command whose output lines are also
// emitted as events while it runs), each of which can be given a `cancelId`,
// and `cancel_shell_command`, which ends the commands running under one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/commands.hpp"
#include "platform/child_process.hpp"

namespace framework {
class Event;
}

namespace lib {

// Each output line of a streaming run: {stream: "stdout" | "stderr", line},
// to every window, under the run's `eventId`.
extern const framework::Event kCommandOutputEvent;

// The time-out when none is given, and the largest one honoured (seconds).
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 30;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 300;

// The process `run_shell_command` starts for a command line, exactly as it
// starts it: our sandbox-exec when sandboxed, the login shell's search path,
// pipes and the working folder (the home folder when none is given).
platform::ProcessSpec shell_command_process(const std::string& command, const std::optional<std::string>& cwd,
                                            const std::vector<std::string>& extra_writable_paths, bool sandboxed,
                                            bool network_isolation, std::optional<std::uint16_t> proxy_port);

namespace shell_commands {
framework::Command run_shell_command();
framework::Command run_argv_command();
framework::Command run_shell_command_streaming();
framework::Command cancel_shell_command();
}  // namespace shell_commands

}  // namespace lib
