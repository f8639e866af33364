#pragma once
// Child processes started on the user's behalf: pipes for their standard streams, their
// own process group, waits with a deadline, SIGKILL to the whole group, and a
// reaper for children nobody waits for any more.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace platform {

// How a child process is to be started.
struct ProcessSpec {
    std::string program;                                       // a path, or a name looked up on the child's PATH
    std::vector<std::string> args;                             // after the program name
    std::vector<std::pair<std::string, std::string>> env;      // set on top of this process's environment, in order
    // Which of this process's variables the child inherits, by name; empty
    // inherits them all. `env` is set on top either way.
    std::function<bool(std::string_view name)> inherit_env;
    std::optional<std::string> cwd;                            // working folder; none keeps this process's
    bool pipe_stdin = false;                                   // false: inherited
    bool pipe_stdout = true;                                   // false: inherited
    bool pipe_stderr = true;                                   // false: inherited, unless discarded
    bool discard_stderr = false;                               // standard error to /dev/null
    bool own_process_group = true;                             // a new process group led by the child
};

// How a child ended.
struct ExitStatus {
    bool exited = false;   // true: ended normally with `code`; false: ended by `signal`
    int code = 0;
    int signal = 0;
};

class ChildProcess {
public:
    // Starts the process. The program name is looked up on the PATH the child
    // will have (not this process's). The error is the system's text.
    static std::expected<ChildProcess, std::string> spawn(const ProcessSpec& spec);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child that has not been waited for is handed to the reaper, never
    // left as a zombie. Nothing is killed.
    ~ChildProcess();

    int pid() const { return pid_; }
    // The read ends of the output pipes and the write end of the input pipe
    // (empty when not piped); each can be taken once.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Waits until the child ends or `timeout` has passed: the status once it
    // has ended (it is then reaped), nothing while it runs. The error is the
    // system's text.
    std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds timeout);
    // Waits until the child ends.
    std::expected<ExitStatus, std::string> wait();
    // SIGKILL to the child's process group (to the child alone when it has
    // none). Failures are ignored.
    void kill_group();
    // SIGKILL to the child alone. Failures are ignored.
    void kill();
    // SIGTERM to the child's process group; once the child has ended or
    // `grace` has passed, SIGKILL to what is left of the group. The child is
    // not reaped (wait() does that), so its group cannot be taken by another
    // process meanwhile. Failures are ignored.
    void terminate_group(std::chrono::milliseconds grace);
    bool reaped() const { return reaped_; }

private:
    ChildProcess() = default;
    void release_to_reaper();

    int pid_ = -1;
    bool reaped_ = true;
    bool own_group_ = false;
    UniqueFd pidfd_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    friend class ExitWatch;
};

// Tells, on any thread, when a child has ended, without reaping it (its
// owner's wait() does that). Made while the child has not been waited for.
class ExitWatch {
public:
    explicit ExitWatch(const ChildProcess& child);
    // True once the child has ended (or has been reaped meanwhile); false
    // when `timeout` passed first.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    int pid_ = -1;
    UniqueFd pidfd_;   // a copy of the child's; empty without pidfd support
};

// Stops, from another thread, the writes to a pipe in progress and every
// later one.
class WriteInterrupt {
    struct Shared;

public:
    // Fails when the interruption channel cannot be made.
    static std::expected<WriteInterrupt, std::string> make();
    // Thread-safe; any number of times.
    void trigger() const;
    bool triggered() const;

private:
    friend std::expected<void, std::string> write_all_to_pipe(int, std::string_view, const WriteInterrupt&);
    explicit WriteInterrupt(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

// Writes all of `data` to the pipe `fd` (ours alone to write), waiting for
// room as long as it takes: partial writes continue, interrupted ones are
// retried, a write that takes no bytes is an error. The error is the
// system's text; once `interrupt` is triggered it is that of a broken pipe.
std::expected<void, std::string> write_all_to_pipe(int fd, std::string_view data, const WriteInterrupt& interrupt);

// Reads a pipe chunk by chunk. Another thread may, through a handle,
// interrupt a read in progress (and every later one, which then reports the
// end of the stream), or ask whether the reader has taken everything there
// is and waits for more.
class StreamReader {
    struct Shared;

public:
    // Takes ownership of the read end. Fails when the interruption channel
    // cannot be made.
    static std::expected<StreamReader, std::string> open(UniqueFd fd);

    StreamReader(StreamReader&&) noexcept = default;
    StreamReader& operator=(StreamReader&&) noexcept = default;
    ~StreamReader();

    // Bytes read (0 = end of stream or interrupted), or the system's error text.
    std::expected<std::size_t, std::string> read(std::span<char> buffer);
    // Closes the pipe now (the writer then gets a broken pipe).
    void close();

    // Valid after the reader itself is gone.
    class Handle {
    public:
        Handle() = default;
        // Thread-safe; any number of times, before or during a read.
        void interrupt() const;
        // True when nothing unread is in the pipe and the reader is waiting
        // for more, i.e. all that was written so far has been handed out by
        // read(); also true once the pipe is closed.
        bool idle() const;

    private:
        friend class StreamReader;
        explicit Handle(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
        std::shared_ptr<Shared> shared_;
    };
    Handle handle() const { return Handle(shared_); }

private:
    explicit StreamReader(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

// SIGKILL to the process alone, then waits until it has ended and reaps it.
// For a child of this process that nobody else waits for. Failures are ignored.
void kill_and_reap(int pid);

// The `sandbox-exec` to start: ours beside this executable when it is there,
// else the bare name (looked up on the search path).
std::string sandbox_exec_program();

// The folder of our helper tools beside this executable ("helpers"), or
// nothing when it is not there.
std::optional<std::string> helper_tools_dir();

}  // namespace platform
