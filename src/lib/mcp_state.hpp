#pragma once
// Running MCP server children, keyed by the interface's transport id.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace lib {

struct McpProcess {
    int pid = -1;
    std::optional<int> exit_status;   // set once the child has been reaped
    platform::UniqueFd stdin_pipe;
    platform::UniqueFd stdout_pipe;
    platform::UniqueFd stderr_pipe;
};

struct McpState {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<McpProcess>> processes;
};

// Takes every child out of the map, kills (SIGKILL) and reaps it, logs
// "[MCP] Killed process on exit: {id}" and closes its pipes.
void kill_all_mcp_children(McpState& state);

}  // namespace lib
