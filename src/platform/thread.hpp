#pragma once
// Threads of our own for long-lived work that must not hold a thread of a
// pool: readers of a pipe that may stay open, per-connection relays, waits of
// many seconds. Every such thread is made here and carries a name the
// system's tools show (at most 15 bytes of it are kept).
#include <string>
#include <thread>
#include <utility>

namespace platform {

// Names the calling thread.
void name_current_thread(const std::string& name);

// Starts `fn` on a new named thread and returns it joinable. Throws
// std::system_error when no thread can be made.
template <class F>
std::thread spawn_thread(std::string name, F&& fn) {
    return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
        name_current_thread(name);
        fn();
    });
}

// Starts `fn` on a new named thread that nobody joins. Throws
// std::system_error when no thread can be made.
template <class F>
void spawn_detached_thread(std::string name, F&& fn) {
    spawn_thread(std::move(name), std::forward<F>(fn)).detach();
}

}  // namespace platform
