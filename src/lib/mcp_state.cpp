#include "lib/mcp_state.hpp"

#include <cstdio>

#include "platform/child_process.hpp"

namespace lib {

void kill_all_mcp_children(McpState& state) {
    std::lock_guard lock(state.mutex);
    auto taken = std::move(state.processes);
    state.processes.clear();
    for (auto& [id, proc] : taken) {
        if (proc && proc->pid > 0 && !proc->exit_status) platform::kill_and_reap(proc->pid);
        std::fprintf(stderr, "[MCP] Killed process on exit: %s\n", id.c_str());
        if (proc) {
            proc->stdin_pipe.reset();
            proc->stdout_pipe.reset();
            proc->stderr_pipe.reset();
        }
    }
}

}  // namespace lib
