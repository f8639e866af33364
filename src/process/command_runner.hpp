#pragma once
// The command runner: starts a prepared process whose standard output and
// standard error are pipes, collects both streams line by line on two reader
// threads, kills the process (its whole process group) when its time-out
// expires, and answers one `CommandOutput`. Also the background start for
// long-running processes (development servers), and the registry through
// which another request ends the commands running under a cancel id, and
// through which the application's exit ends all of them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"

namespace lib {

// The result record of every command-execution command.
struct CommandOutput {
    std::string stdout_text;   // "stdout": the lines joined with "\n"
    std::string stderr_text;   // "stderr": the same; after a time-out followed by the time-out line
    std::int32_t code = 0;     // "code": exit status, -1 for a signal or a time-out, 0 for a running background start

    nlohmann::json to_json() const;
};

// Lines kept per stream; the next one is replaced by the truncation line.
inline constexpr std::size_t kLineCap = 10000;
// Bytes kept of one line; the rest of the line is dropped and the marker added.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// "[truncated: exceeded 10000 lines]".
std::string truncation_line();
// What follows a line that was cut at kMaxLineBytes.
std::string_view line_cut_marker();
// Stdout of a background start that is running and has printed nothing.
inline constexpr std::string_view kBackgroundStarted = "服务已在后台启动";

enum class OutputStream { out, err };
// Sees every line as it is read, before it is stored (streaming commands).
using LineObserver = std::function<void(OutputStream, const std::string& line)>;

// Runs the process to its end or until `timeout_seconds` whole seconds have
// passed. Errors: "Failed to spawn command: {error}", "Error checking process
// status: {error}". Throws std::system_error when a reader thread cannot be
// created (the process is then killed).
//
// With a `cancel_id` the run is registered under it while it lasts: a
// `cancel_commands` for that id kills its whole process group, as the
// time-out does, and it answers what it printed so far with code -1 (without
// the time-out line). Under an id cancelled a short while ago the process is
// not started at all: the answer is empty output with code -1.
std::expected<CommandOutput, std::string> run_command_with_timeout(const platform::ProcessSpec& process,
                                                                   std::uint64_t timeout_seconds,
                                                                   LineObserver observer = {},
                                                                   std::optional<std::string> cancel_id = std::nullopt);

// How long, and how many, cancelled ids are remembered, so that a command
// whose cancel arrived before it registered is still stopped.
inline constexpr std::chrono::seconds kCancelledIdMemory{60};
inline constexpr std::size_t kCancelledIdsKept = 512;

// Ends every command running under `cancel_id` and remembers the id (see
// above). True when some command was running under it. Thread-safe, and never
// waits for the commands themselves.
bool cancel_commands(const std::string& cancel_id);

// Stops every command still running (not the background starts): SIGTERM to
// its process group, SIGKILL after a short grace, reaped. Waits (bounded)
// until they have ended; returns how many there were. For the application's
// exit; commands that start while it waits are stopped too.
std::size_t stop_running_commands();

// Starts the process and watches it for about three seconds: when it has
// ended by then, answers like a normal run; otherwise answers what it printed
// so far (or kBackgroundStarted) with code 0 and leaves it running. Its output
// is drained from then on, and it is reaped when it ends.
std::expected<CommandOutput, std::string> run_in_background(const platform::ProcessSpec& process);

}  // namespace lib
