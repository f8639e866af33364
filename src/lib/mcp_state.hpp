#pragma once
// Running MCP server children, keyed by the interface's transport id.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/child_process.hpp"
#include "platform/process.hpp"

namespace lib {

struct McpProcess {
    int pid = -1;

    // The child as the bridge started it (empty for an entry made from a
    // bare pid), and its end once it has been reaped.
    std::mutex child_mutex;
    std::optional<platform::ChildProcess> child;
    std::optional<platform::ExitStatus> exit_status;   // set once the child has been reaped

    // The write end of the child's standard input. Writes go one at a time
    // under `write_mutex`, which closing the pipe takes too; `write_interrupt`
    // ends a write that waits for a child that does not read.
    std::mutex write_mutex;
    platform::UniqueFd stdin_pipe;
    std::optional<platform::WriteInterrupt> write_interrupt;

    // Output pipes still held here (the bridge hands them to its reader threads).
    platform::UniqueFd stdout_pipe;
    platform::UniqueFd stderr_pipe;

    // The reader threads still running for this child.
    std::mutex readers_mutex;
    std::condition_variable readers_done;
    int readers = 0;
};

// The map itself is guarded by `mutex`, held only to insert, look up or
// remove; work on one child goes through the child's own locks.
struct McpState {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<McpProcess>> processes;
};

// How long the exit drain waits for the reader threads of the children it
// killed, all together.
inline constexpr std::chrono::seconds kMcpReaderDrainWait{2};

// Ends one child: a write in progress fails, SIGKILL goes to the child's
// process group unless the child has been reaped already, the child is
// reaped, and the pipe ends still held are closed.
void stop_mcp_process(McpProcess& proc);

// Takes every child out of the map, kills (SIGKILL) and reaps it, logs
// "[MCP] Killed process on exit: {id}" and closes its pipes; then waits (at
// most kMcpReaderDrainWait) for their reader threads to end.
void kill_all_mcp_children(McpState& state);

}  // namespace lib
