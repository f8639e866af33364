#pragma once
// Starting a child cheaply.
#include <sys/types.h>

namespace sandbox_exec {

// Starts a child that shares this process's memory until it has called exec
// or ended, the way posix_spawn does: no copy of the page tables, which is
// most of what a fork costs. `child` runs in the child on a stack of its own,
// with this thread's signal mask; it may only make system calls (and exec),
// and what it returns is the child's exit code. This process has no signal
// handlers of its own, so none can run in the child. -1 (errno set) when no
// child could be made.
pid_t spawn_sharing_memory(int (*child)(void*), void* arg);

}  // namespace sandbox_exec
