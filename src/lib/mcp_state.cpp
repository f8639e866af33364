/*
 * Ends MCP child processes, singly or all together at exit. Stopping one child goes through that
 * child's own locks. The exit path first empties the map, then stops the children, then waits for
 * their reader threads.
 */
#include "lib/mcp_state.hpp"

#include <cstdio>
#include <vector>

namespace lib {

void stop_mcp_process(McpProcess& proc) {
    // First, so that a write waiting for room gives up the write lock.
    if (proc.write_interrupt) proc.write_interrupt->trigger();
    {
        std::lock_guard lock(proc.child_mutex);
        if (proc.child) {
            // A reaped child must not be signalled again, since the system may have given its pid
            // to another process.
            if (!proc.exit_status && !proc.child->reaped()) {
                proc.child->kill_group();
                if (auto st = proc.child->wait()) proc.exit_status = *st;
                else proc.exit_status = platform::ExitStatus{};
            }
        } else if (proc.pid > 0 && !proc.exit_status) {
            platform::kill_and_reap(proc.pid);
            // Recorded even without a real status, so that a second call does not signal the pid
            // again.
            proc.exit_status = platform::ExitStatus{};
        }
    }
    {
        std::lock_guard lock(proc.write_mutex);
        proc.stdin_pipe.reset();
    }
    proc.stdout_pipe.reset();
    proc.stderr_pipe.reset();
}

void kill_all_mcp_children(McpState& state) {
    std::map<std::string, std::shared_ptr<McpProcess>> taken;
    {
        std::lock_guard lock(state.mutex);
        taken = std::move(state.processes);
        state.processes.clear();
    }
    for (auto& [id, proc] : taken) {
        if (proc) stop_mcp_process(*proc);
        std::fprintf(stderr, "[MCP] Killed process on exit: %s\n", id.c_str());
    }
    // Their readers end at the end of the output, which the kill brought.
    auto deadline = std::chrono::steady_clock::now() + kMcpReaderDrainWait;
    for (auto& [id, proc] : taken) {
        if (!proc) continue;
        std::unique_lock lock(proc->readers_mutex);
        // The deadline is shared: if the first child uses 1.5 s of the 2 s, the next has 0.5 s
        // left.
        proc->readers_done.wait_until(lock, deadline, [&] { return proc->readers == 0; });
    }
}

}  // namespace lib
