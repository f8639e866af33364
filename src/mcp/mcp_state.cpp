/*
 * Hands lines to a child's writer thread and ends children, one or all at once. `stopped` and the
 * queue change under the same lock, so a line is either queued before the stop or refused after
 * it, and a refused line still gets its callback. Callbacks run with no lock held.
 */
#include "mcp/mcp_state.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/file_io.hpp"

namespace lib {

void queue_mcp_write(McpProcess& proc, std::string line, McpWriteDone done) {
    {
        std::lock_guard lock(proc.queue_mutex);
        if (!proc.stopped) {
            proc.queue.push_back({std::move(line), std::move(done)});
            proc.queue_ready.notify_one();
            return;
        }
    }
    // Reached only when `stopped` was set. The lock is already released, so a callback may queue
    // again without locking the same mutex twice.
    done(std::unexpected(platform::os_error_text(EPIPE)));
}

void stop_mcp_process(McpProcess& proc) {
    // First, so that a write waiting for room gives up the write lock.
    if (proc.write_interrupt) proc.write_interrupt->trigger();
    std::deque<McpWrite> unwritten;
    {
        std::lock_guard lock(proc.queue_mutex);
        proc.stopped = true;
        unwritten.swap(proc.queue);
        proc.queue_ready.notify_all();
    }
    for (auto& w : unwritten) w.done(std::unexpected(platform::os_error_text(EPIPE)));
    if (proc.outflow && proc.output) proc.outflow->discard(*proc.output);
    {
        std::lock_guard lock(proc.child_mutex);
        if (proc.child) {
            // A second stop finds the status set and signals nothing.
            if (!proc.exit_status && !proc.child->reaped()) {
                proc.child->kill_group();
                if (auto st = proc.child->wait()) proc.exit_status = *st;
                else proc.exit_status = platform::ExitStatus{};
            }
        } else if (proc.pid > 0 && !proc.exit_status) {
            platform::kill_and_reap(proc.pid);
            proc.exit_status = platform::ExitStatus{};
        }
    }
    {
        // Waits for the writer to leave its write, so the descriptor is not closed while in use.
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
        // Stopping a child can block, so the map is emptied first and its lock released.
        taken = std::move(state.processes);
        state.processes.clear();
    }
    for (auto& [id, proc] : taken) {
        if (proc) stop_mcp_process(*proc);
        std::fprintf(stderr, "[MCP] Killed process on exit: %s\n", id.c_str());
    }
    // Their readers end at the end of the output, which the kill brought;
    // their writers once stopped.
    auto deadline = std::chrono::steady_clock::now() + kMcpReaderDrainWait;
    // One deadline serves all children: if the first takes 1.5 of the 2 seconds, the others share
    // the remaining 0.5.
    for (auto& [id, proc] : taken) {
        if (!proc) continue;
        std::unique_lock lock(proc->threads_mutex);
        proc->threads_done.wait_until(lock, deadline, [&] { return proc->threads == 0; });
    }
}

}  // namespace lib
