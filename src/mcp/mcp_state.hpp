#pragma once
// Running MCP server children, keyed by the interface's transport id.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/mcp_outflow.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"

namespace lib {

// Told when a queued line has been written to the child's standard input, or
// with the system's error text when it could not be.
using McpWriteDone = std::function<void(std::expected<void, std::string>)>;

struct McpWrite {
    std::string line;   // the message with its line feed
    McpWriteDone done;
};

struct McpProcess {
    int pid = -1;

    // The child as the bridge started it (empty for an entry made from a
    // bare pid), and its end once it has been reaped.
    std::mutex child_mutex;
    std::optional<platform::ChildProcess> child;
    std::optional<platform::ExitStatus> exit_status;   // set once the child has been reaped

    // The write end of the child's standard input. The child's writer thread
    // writes under `write_mutex`, which closing the pipe takes too;
    // `write_interrupt` ends a write that waits for a child that does not read.
    std::mutex write_mutex;
    platform::UniqueFd stdin_pipe;
    std::optional<platform::WriteInterrupt> write_interrupt;

    // Lines waiting for the writer thread, in the order they were asked for.
    // Once `stopped`, nothing more is queued and the writer ends.
    std::mutex queue_mutex;
    std::condition_variable queue_ready;
    std::deque<McpWrite> queue;
    bool stopped = false;

    // The child's output lines on their way to the main thread (empty for
    // an entry made from a bare pid).
    std::shared_ptr<McpOutflow> outflow;
    std::shared_ptr<McpOutput> output;

    // Output pipes still held here (the bridge hands them to its reader threads).
    platform::UniqueFd stdout_pipe;
    platform::UniqueFd stderr_pipe;

    // The reader and writer threads still running for this child.
    std::mutex threads_mutex;
    std::condition_variable threads_done;
    int threads = 0;
};

// The map itself is guarded by `mutex`, held only to insert, look up or
// remove; work on one child goes through the child's own locks.
struct McpState {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<McpProcess>> processes;
    // The output lines of all children, under one budget.
    std::shared_ptr<McpOutflow> outflow = std::make_shared<McpOutflow>();
};

// How many children may be registered at once.
inline constexpr std::size_t kMaxMcpProcesses = 64;

// How long the exit drain waits for the reader and writer threads of the
// children it killed, all together.
inline constexpr std::chrono::seconds kMcpReaderDrainWait{2};

// Queues a line for the child's writer thread; answers `done` at once with
// the broken-pipe error once the child has been stopped.
void queue_mcp_write(McpProcess& proc, std::string line, McpWriteDone done);

// Ends one child: a write in progress and every queued one fail with the
// broken-pipe error, the writer thread ends, its output lines not yet
// delivered are dropped (the readers stop waiting for room and drop what
// they still read; the end of its output is still told), SIGKILL goes to
// the child's process group
// unless the child has been reaped already, the child is reaped, and the
// pipe ends still held are closed.
void stop_mcp_process(McpProcess& proc);

// Takes every child out of the map, kills (SIGKILL) and reaps it, logs
// "[MCP] Killed process on exit: {id}" and closes its pipes; then waits (at
// most kMcpReaderDrainWait) for their reader and writer threads to end.
void kill_all_mcp_children(McpState& state);

}  // namespace lib
