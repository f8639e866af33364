/*
 * Runs child processes that talk in lines and connects them to host commands. `mcp_spawn` starts a
 * child, registers it under its id and gives it three detached threads: two read its output and
 * hand the lines to the shared outflow, one writes queued lines to its input. `mcp_write` only
 * queues, and `mcp_kill` takes the entry out of the map and then stops the child. Each thread
 * shares ownership of the `McpProcess` through a ticket. The map's mutex covers lookup and
 * registration; no child is started or stopped under it.
 */
#include "mcp/mcp_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/grants.hpp"
#include "framework/plugins/plugins.hpp"
#include "process/login_shell.hpp"
#include "mcp/mcp_state.hpp"
#include "platform/child_process.hpp"
#include "platform/file_io.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace lib {

using framework::arg;
using framework::CommandResult;
using framework::Invocation;
using framework::json;
using framework::state;

namespace {

// `substr` clamps the length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Text that is already valid is moved through without a copy, which matters for lines of many
// megabytes.
std::string as_text(std::string bytes) {
    if (platform::is_valid_utf8(bytes)) return bytes;
    return platform::to_valid_utf8(bytes);
}

// The line's first `max` bytes as text, in the line's own memory.
std::string cut_text(std::string&& line, std::size_t max) {
    line.resize(std::min(line.size(), max));
    // The cut may fall inside a character. With a bound of 4, "abc" followed by a two-byte
    // character is cut to 4 bytes, and the lone first byte is dropped here, leaving "abc" and no
    // replacement character.
    platform::drop_incomplete_utf8_tail(line);
    return as_text(std::move(line));
}

// Counts a reader or writer thread of a child from before the thread starts
// until it ends, or until the thread turns out not to start.
class ThreadTicket {
public:
    explicit ThreadTicket(std::shared_ptr<McpProcess> proc) : proc_(std::move(proc)) {
        std::lock_guard lock(proc_->threads_mutex);
        ++proc_->threads;
    }
    // A moved-from ticket has a null `proc_`, which the destructor skips, so moving a ticket into
    // a thread's closure still counts that thread once.
    ThreadTicket(ThreadTicket&&) noexcept = default;
    ThreadTicket& operator=(ThreadTicket&&) = delete;
    ThreadTicket(const ThreadTicket&) = delete;
    ThreadTicket& operator=(const ThreadTicket&) = delete;
    ~ThreadTicket() {
        if (!proc_) return;
        std::lock_guard lock(proc_->threads_mutex);
        --proc_->threads;
        // `proc_` is released only after this body has ended, so the mutex and the condition still
        // exist when the lock is let go.
        proc_->threads_done.notify_all();
    }
    McpProcess& proc() const { return *proc_; }

private:
    std::shared_ptr<McpProcess> proc_;
};

// The callable refers to the reader, so the reader must stay in place until `read_lines` returns.
ReadChunk chunks_of(platform::StreamReader& reader) {
    return [&reader](std::span<char> buffer) { return reader.read(buffer); };
}

void stdout_reader(platform::StreamReader reader, const platform::ExitWatch& watch, const ThreadTicket& ticket) {
    McpProcess& proc = ticket.proc();
    McpOutflow& outflow = *proc.outflow;
    read_lines(chunks_of(reader), kMaxMcpLineBytes,
               {[&](std::string line) {
                    std::string trimmed = trim_unicode(line);
                    // Lines of white space only are not forwarded. `put_out` can block here, which
                    // stops the reading and so slows down a child that writes too fast.
                    if (!trimmed.empty()) outflow.put_out(proc.output, false, std::move(trimmed));
                },
                [&](std::string) { outflow.put_out(proc.output, true, std::string(kMcpLineCutNotice)); }});
    reader.close();
    // Comes after the last `put_out`, so the close event cannot overtake a line of standard
    // output.
    outflow.end_out(proc.output);

    // A child that ended by itself is reaped here; its entry stays until mcp_kill.
    for (;;) {
        // The wait is cut into one-second steps so that this thread also notices when another path
        // has reaped the child, and then ends and gives back its ticket.
        if (watch.wait_for(std::chrono::seconds(1))) break;
        std::lock_guard lock(proc.child_mutex);
        if (proc.exit_status) return;   // killed and reaped meanwhile
    }
    std::lock_guard lock(proc.child_mutex);
    // Checked again under the lock, because the child may have been reaped between the end of the
    // wait and here.
    if (proc.exit_status || !proc.child || proc.child->reaped()) return;
    // The watch has reported the exit, so a zero time-out is enough to collect the status, and
    // `child_mutex` is not held for a wait.
    auto st = proc.child->wait_for(std::chrono::milliseconds(0));
    if (st && *st) proc.exit_status = **st;
}

// Unlike standard output, blank lines are kept here and an over-long line is delivered in part
// with a mark. `put_err` does not wait, so a flood of diagnostics cannot stall the child.
void stderr_reader(platform::StreamReader reader, const ThreadTicket& ticket) {
    McpProcess& proc = ticket.proc();
    McpOutflow& outflow = *proc.outflow;
    read_lines(chunks_of(reader), kMaxMcpLineBytes,
               {[&](std::string line) { outflow.put_err(proc.output, std::move(line)); },
                [&](std::string kept) { outflow.put_err(proc.output, kept + std::string(kMcpCutMark)); }});
    reader.close();
    outflow.end_err(proc.output);
}

std::expected<void, std::string> write_line(McpProcess& proc, const std::string& line) {
    std::lock_guard lock(proc.write_mutex);
    // A child without an open input answers the same text as a broken pipe, so callers have one
    // kind of failure to handle.
    if (!proc.stdin_pipe || !proc.write_interrupt) return std::unexpected(platform::os_error_text(EPIPE));
    return platform::write_all_to_pipe(proc.stdin_pipe.get(), line, *proc.write_interrupt);
}

// Writes the queued lines one after the other, in their order, until the
// child is stopped (stopping answers what is still queued).
void stdin_writer(McpProcess& proc) {
    for (;;) {
        McpWrite next;
        {
            // The queue's lock is released before the write: a child that does not read blocks
            // only this thread, while `mcp_write` can go on queueing.
            std::unique_lock lock(proc.queue_mutex);
            proc.queue_ready.wait(lock, [&] { return proc.stopped || !proc.queue.empty(); });
            // Stopping wins over a queue that still has lines; those are left in place for the
            // stopping side to answer.
            if (proc.stopped) return;
            next = std::move(proc.queue.front());
            proc.queue.pop_front();
        }
        next.done(write_line(proc, next.line));
    }
}

std::string already_running(const std::string& id) { return fmt::format("MCP process '{}' already running", id); }

// Why a child under `id` cannot be registered now, if it cannot (under the map's lock).
std::optional<std::string> refusal(const McpState& mcp, const std::string& id) {
    // Tested before the limit, so a repeated id is reported as such even when the table is full.
    if (mcp.processes.contains(id)) return already_running(id);
    if (mcp.processes.size() >= kMaxMcpProcesses)
        return fmt::format("Too many MCP servers running ({})", kMaxMcpProcesses);
    return std::nullopt;
}

CommandResult spawn(Invocation& inv, McpState& mcp, const std::string& id, const std::string& command,
                    const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    {
        // An early check that spares a needless start. The lock is not kept while the child
        // starts, so the answer may be out of date later and `refusal` is asked again at
        // registration.
        std::lock_guard lock(mcp.mutex);
        if (auto refused = refusal(mcp, id)) return std::unexpected(std::move(*refused));
    }

    platform::ProcessSpec spec;
    spec.program = command;
    spec.args = args;
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    spec.pipe_stderr = true;
    spec.inherit_env = inherited_by_mcp_child;
    // The caller's own PATH takes precedence: the login shell is asked only when `env` has none,
    // so `spec.env` gets at most one PATH from here.
    if (!env.contains("PATH")) {
        // Without a login-shell path the inherited PATH stays.
        if (const auto& path = LOGIN_SHELL_PATH.get()) spec.env.emplace_back("PATH", *path);
    }
    for (const auto& [name, value] : env) spec.env.emplace_back(name, value);

    auto started = platform::ChildProcess::spawn(spec);
    if (!started) {
        auto own_path = platform::env_text("PATH");
        std::fprintf(stderr, "[MCP] Failed to spawn '%s': %s. PATH=%s\n", command.c_str(), started.error().c_str(),
                     own_path ? own_path->c_str() : "(unavailable)");
        return std::unexpected(fmt::format(
            "Failed to spawn '{}': {}. Check that the command is installed and in your PATH.", command,
            started.error()));
    }
    platform::ChildProcess child = std::move(*started);
    // For failures after the start: the child's group is killed and the child waited for, so no
    // process is left behind. It refers to the local `child` and must not be called once that has
    // been moved into `proc`.
    auto fail = [&child](std::string text) -> CommandResult {
        child.kill_group();
        (void)child.wait();
        return std::unexpected(std::move(text));
    };
    platform::UniqueFd in = child.take_stdin();
    platform::UniqueFd out = child.take_stdout();
    platform::UniqueFd err = child.take_stderr();
    if (!in) return fail("Failed to capture stdin");
    if (!out) return fail("Failed to capture stdout");
    if (!err) return fail("Failed to capture stderr");
    auto interrupt = platform::WriteInterrupt::make();
    if (!interrupt) return fail("Failed to capture stdin");
    auto out_reader = platform::StreamReader::open(std::move(out));
    if (!out_reader) return fail("Failed to capture stdout");
    auto err_reader = platform::StreamReader::open(std::move(err));
    if (!err_reader) return fail("Failed to capture stderr");
    // Has to be made while `child` still owns the process, before it is moved away below.
    platform::ExitWatch watch(child);

    auto proc = std::make_shared<McpProcess>();
    proc->pid = child.pid();
    proc->child.emplace(std::move(child));
    proc->stdin_pipe = std::move(in);
    proc->write_interrupt.emplace(std::move(*interrupt));
    {
        // The second check and the insertion share one lock, so of two simultaneous starts with
        // the same id exactly one is registered and the other stops its own child.
        std::unique_lock lock(mcp.mutex);
        if (auto refused = refusal(mcp, id)) {
            // Other starts came first: under the same id, or up to the limit.
            lock.unlock();
            // The map's lock is released before this, so other commands need not wait while the
            // child is stopped.
            stop_mcp_process(*proc);
            return std::unexpected(std::move(*refused));
        }
        // The outflow and its output are set before the entry becomes visible and before the
        // readers start, because the readers use both without a check.
        proc->outflow = mcp.outflow;
        proc->output = mcp.outflow->open(inv.app, id);
        mcp.processes.emplace(id, proc);
    }

    // Starting a thread can fail after earlier ones already run. Each ticket is made as part of
    // its closure, so a thread that never starts is uncounted when the closure is destroyed.
    try {
        platform::spawn_detached_thread(
            "mcp-stdout", [reader = std::move(*out_reader), watch = std::move(watch),
                           ticket = ThreadTicket(proc)]() mutable { stdout_reader(std::move(reader), watch, ticket); });
        platform::spawn_detached_thread("mcp-stderr",
                                        [reader = std::move(*err_reader), ticket = ThreadTicket(proc)]() mutable {
                                            stderr_reader(std::move(reader), ticket);
                                        });
        platform::spawn_detached_thread("mcp-stdin",
                                        [ticket = ThreadTicket(proc)] { stdin_writer(ticket.proc()); });
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(mcp.mutex);
            auto it = mcp.processes.find(id);
            // The pointer is compared as well as the id: `mcp_kill` may have removed this entry
            // meanwhile and a new start may have taken the id, and that newer child must stay
            // registered.
            if (it != mcp.processes.end() && it->second == proc) mcp.processes.erase(it);
        }
        stop_mcp_process(*proc);
        return std::unexpected(std::string("failed to spawn thread"));
    }
    return json(nullptr);
}

// Returns a share of the ownership, so the process object stays valid for the caller even if
// `mcp_kill` erases the entry right afterwards.
std::shared_ptr<McpProcess> find_process(McpState& mcp, const std::string& id) {
    std::lock_guard lock(mcp.mutex);
    auto it = mcp.processes.find(id);
    return it == mcp.processes.end() ? nullptr : it->second;
}

}  // namespace

// Collects bytes in `line` across chunks and hands it over at each line feed. With a bound of 4,
// "ab\r\n" gives the line "ab", "abcd\r\n" the whole line "abcd", and "abcde\n" a cut line "abcd".
// Handlers run on the calling thread, so a slow handler delays the next read.
void read_lines(const ReadChunk& read, std::size_t max_line_bytes, const LineHandlers& on) {
    std::vector<char> buffer(kMcpReadBufferBytes);
    std::string line;
    bool skipping = false;   // the rest of a line over the bound, up to its line feed
    auto end_line = [&](bool had_line_feed) {
        // Only a carriage return directly before a line feed belongs to the line ending; at the
        // end of the stream it stays as content.
        if (had_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > max_line_bytes) on.cut(cut_text(std::move(line), max_line_bytes));
        else on.line(as_text(std::move(line)));
        // Swapping with a fresh string gives the memory back; clearing would keep the capacity of
        // the longest line seen.
        std::string().swap(line);
    };
    for (;;) {
        auto got = read(std::span<char>(buffer.data(), buffer.size()));
        // A read error ends the loop just like the end of the stream, and what was collected so
        // far is still delivered below.
        if (!got || *got == 0) break;
        // The count is clamped, so a callable reporting more than it was given cannot make the
        // view run past the buffer.
        std::string_view chunk(buffer.data(), std::min(*got, buffer.size()));
        while (!chunk.empty()) {
            auto lf = chunk.find('\n');
            if (!skipping) {
                line.append(chunk.substr(0, lf));
                // One byte more than the bound may be the carriage return before the line feed.
                if (lf == std::string_view::npos && line.size() > max_line_bytes + 1) {
                    // Reported as soon as the bound is passed, not at the line feed, so a line
                    // that never ends cannot keep growing. With a bound of 4 this happens at 6
                    // bytes without a line feed; 5 may still be "abcd\r".
                    on.cut(cut_text(std::move(line), max_line_bytes));
                    std::string().swap(line);
                    skipping = true;
                }
            }
            if (lf == std::string_view::npos) break;
            chunk.remove_prefix(lf + 1);
            // This line feed closes a line already reported as cut, so it must not produce a
            // second call.
            if (skipping) skipping = false;
            else end_line(true);
        }
    }
    // An unfinished last line counts, but a stream ending in a line feed adds no empty line, and
    // the rest of a cut line stays unreported.
    if (!skipping && !line.empty()) end_line(false);
}

// Entries ending in an underscore match as prefixes, the others only as a whole: "LC_ALL" passes
// through "LC_", while "HOMEPAGE" does not pass through "HOME". Entries must not be empty, since
// `back()` is called on each.
bool env_var_allowed(std::string_view name) {
    return std::any_of(kGetEnvVarsAllowlist.begin(), kGetEnvVarsAllowlist.end(), [&](std::string_view entry) {
        return entry.back() == '_' ? starts_with(name, entry) : name == entry;
    });
}

// Separate from the `get_env_vars` list, and neither contains the other: "NODE_" names pass there
// but not here, "LOGNAME" here but not there.
bool inherited_by_mcp_child(std::string_view name) {
    static constexpr std::string_view kNames[] = {"HOME",    "LOGNAME",         "PATH",
                                                  "SHELL",   "TERM",            "USER",
                                                  "LANG",    "LANGUAGE",        "DISPLAY",
                                                  "TMPDIR",  "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    if (starts_with(name, "LC_") || starts_with(name, "XDG_")) return true;
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

namespace mcp_commands {

framework::Command mcp_spawn() {
    return framework::async_command(
               "mcp_spawn", framework::returns<framework::Null>(), state<McpState>(), arg<std::string>("id"),
               arg<std::string>("command"), arg<std::vector<std::string>>("args"),
               arg<std::map<std::string, std::string>>("env"),
               [](Invocation& inv, const std::shared_ptr<McpState>& mcp, const std::string& id,
                  const std::string& command, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) -> CommandResult {
                   return spawn(inv, *mcp, id, command, args, env);
               })
        .allow({framework::kMainWindow});
}

framework::Command mcp_write() {
    // Taken in the order the calls come in: the lookup and the queueing are
    // quick, so they run where the call arrives, and the child's writer
    // thread writes the lines in that order. A child that does not read makes
    // its writes wait, as long as it takes, holding no worker of the run time
    // and no lock but the child's own; the answer comes once the line has
    // been written.
    return framework::sync_command(
               "mcp_write", framework::returns<framework::Null>(), state<McpState>(), arg<std::string>("id"),
               arg<std::string>("message"),
               [](Invocation& inv, const std::shared_ptr<McpState>& mcp, const std::string& id,
                  const std::string& message) -> CommandResult {
                   auto proc = find_process(*mcp, id);
                   if (!proc) return std::unexpected(fmt::format("MCP process '{}' not found", id));
                   std::string line;
                   line.reserve(message.size() + 1);
                   line += message;
                   line += '\n';
                   // `defer` is taken before queueing and the responder travels with the line, so
                   // success or the write error reaches the caller from whoever finishes the line.
                   queue_mcp_write(*proc, std::move(line),
                                   [respond = inv.defer()](std::expected<void, std::string> written) {
                                       if (written) respond(json(nullptr));
                                       else respond(std::unexpected(fmt::format("stdin write error: {}", written.error())));
                                   });
                   return json(nullptr);
               })
        .allow({framework::kMainWindow});
}

framework::Command mcp_kill() {
    return framework::async_command("mcp_kill", framework::returns<framework::Null>(), state<McpState>(),
                                    arg<std::string>("id"),
                                    [](const std::shared_ptr<McpState>& mcp, const std::string& id) -> CommandResult {
                                        std::shared_ptr<McpProcess> proc;
                                        {
                                            std::lock_guard lock(mcp->mutex);
                                            auto it = mcp->processes.find(id);
                                            if (it != mcp->processes.end()) {
                                                // Erasing under the lock lets only one of two
                                                // simultaneous kills get the process. The id is free
                                                // for a new spawn before the old child has been
                                                // stopped.
                                                proc = std::move(it->second);
                                                mcp->processes.erase(it);
                                            }
                                        }
                                        if (proc) stop_mcp_process(*proc);
                                        // An unknown id also answers null, so killing twice is
                                        // harmless to the caller.
                                        return json(nullptr);
                                    })
        .allow({framework::kMainWindow});
}

framework::Command get_env_vars() {
    return framework::sync_command(
               "get_env_vars", framework::returns<std::map<std::string, std::string>>(),
               arg<std::vector<std::string>>("names"), [](const std::vector<std::string>& names) -> CommandResult {
                   json result = json::object();
                   for (const auto& name : names) {
                       // Refused names are left out without an error, as are unset ones. A name
                       // with a NUL inside would be cut by `c_str()`, so the variable looked up
                       // would differ from the one just checked.
                       if (!env_var_allowed(name) || name.find('\0') != std::string::npos) continue;
                       if (auto value = platform::env_text(name.c_str())) result[name] = std::move(*value);
                   }
                   return result;
               })
        .allow({framework::kMainWindow});
}

}  // namespace mcp_commands

}  // namespace lib
