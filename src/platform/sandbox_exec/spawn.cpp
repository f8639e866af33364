#include "platform/sandbox_exec/spawn.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>

namespace sandbox_exec {

namespace {

struct Start {
    int (*child)(void*);
    void* arg;
    sigset_t mask;   // the caller's signal mask, for the child
};

int start_child(void* p) {
    auto* start = static_cast<Start*>(p);
    ::sigprocmask(SIG_SETMASK, &start->mask, nullptr);
    return start->child(start->arg);
}

}  // namespace

pid_t spawn_sharing_memory(int (*child)(void*), void* arg) {
    constexpr std::size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    // No signal reaches the child before it has set its own mask.
    Start start{child, arg, {}};
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &start.mask);
    // CLONE_VFORK: this thread waits until the child has exec'd or ended, so
    // `start` and the stack outlive the child's use of them.
    pid_t pid = ::clone(start_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
    ::munmap(stack, kStack);
    errno = error;
    return pid;
}

}  // namespace sandbox_exec
