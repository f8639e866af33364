#pragma once
// Process-level services: start-up hygiene, arguments, threads with a chosen
// stack size, and owned file descriptors.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Reopens closed standard streams on /dev/null, ignores SIGPIPE and names
// the calling thread "main".
void prepare_process();

// The process's command-line arguments after the program name.
std::vector<std::string> command_line_args();

// Runs fn on a new thread with the given stack size and waits for it.
// False when the thread could not be started.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

// How many descriptors the process may have open (the soft RLIMIT_NOFILE);
// the largest size_t when there is no limit.
std::size_t open_file_limit();

// A file descriptor closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace platform
