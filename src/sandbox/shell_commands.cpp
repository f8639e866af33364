#include "sandbox/shell_commands.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/events.hpp"
#include "framework/grants.hpp"
#include "framework/plugins/plugins.hpp"
#include "process/command_runner.hpp"
#include "process/login_shell.hpp"
#include "proxy/proxy_port.hpp"
#include "sandbox/sandbox_profile.hpp"
#include "platform/child_process.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace lib {

namespace {
struct CommandOutputLine {
    static std::string ts_shape() { return "{ stream: \"stdout\" | \"stderr\"; line: string }"; }
};
}  // namespace

const framework::Event kCommandOutputEvent = framework::host_event<CommandOutputLine>(
    "jux://command-output-{eventId}", framework::EventReach::all_windows);

using framework::arg;
using framework::arg_or;
using framework::CommandResult;
using framework::Invocation;
using framework::json;
using framework::opt;

namespace {

// `CommandRequest`: the arguments of the three commands, defaults applied.
struct CommandRequest {
    std::string command;                    // the command line, or the program of run_argv_command
    std::vector<std::string> args;          // run_argv_command
    std::optional<std::string> cwd;
    bool background = false;
    std::uint64_t timeout = kDefaultTimeoutSeconds;
    bool sandboxed = true;
    std::vector<std::string> extra_writable_paths;
    bool network_isolation = false;
    std::string event_id;                   // run_shell_command_streaming
    std::optional<std::string> cancel_id;   // cancel_shell_command ends the run (not a background start)
};

// Longest cancel id taken, in characters.
constexpr std::size_t kMaxCancelIdChars = 200;

// Why a cancel id is refused, or nothing when it is taken.
std::optional<std::string> cancel_id_error(const Invocation& inv, const std::string& id) {
    if (id.empty()) return framework::invalid_args_text("cancelId", inv.command, "the id is empty");
    if (platform::utf8_char_count(id) > kMaxCancelIdChars)
        return framework::invalid_args_text("cancelId", inv.command,
                                            fmt::format("the id is longer than {} characters", kMaxCancelIdChars));
    return std::nullopt;
}

std::uint64_t effective_timeout(std::optional<std::uint64_t> given) {
    return given ? std::min(*given, kMaxTimeoutSeconds) : kDefaultTimeoutSeconds;
}

// Steps shared by the three blocking parts once the process is built: our
// own sandbox-exec, the login shell's search path, pipes, working folder.
// Without a working folder a command runs in the user's home folder (not in
// the host's); the sandbox profile was built without it, so for a sandboxed
// command the home folder stays read-only.
void prepare(platform::ProcessSpec& spec, const CommandRequest& req) {
    if (spec.program == "sandbox-exec") spec.program = platform::sandbox_exec_program();
    std::optional<std::string> path = LOGIN_SHELL_PATH.get();
    // Our helper tools come last on the search path, after the user's own.
    // A login shell's profile may set the path anew (Debian's does); bash
    // then puts them back from BASH_ENV, unless the user has one of their own.
    if (auto helpers = platform::helper_tools_dir()) {
        if (!path) path = platform::env_text("PATH");
        path = path && !path->empty() ? *path + ":" + *helpers : *helpers;
        if (!platform::env_text("BASH_ENV")) spec.env.emplace_back("BASH_ENV", *helpers + "/search_path.sh");
    }
    if (path) spec.env.emplace_back("PATH", *path);
    spec.pipe_stdout = true;
    spec.pipe_stderr = true;
    spec.cwd = req.cwd ? req.cwd : platform::home_dir();
}

// Told with every answer of a command that was isolated while the proxy was
// not running: its network was cut off entirely.
constexpr std::string_view kIsolatedWithoutProxyNote =
    "[network-isolated] the filtering proxy is not running: this command had no network access";

// Appends a line to a command's output text, on a line of its own.
void add_line(std::string& text, std::string_view line) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
    text += '\n';
}

// The blocking part, given the proxy port that applies to it.
using Blocking = std::function<std::expected<CommandOutput, std::string>(std::optional<std::uint16_t>)>;

// The common front part: the blocking part runs on a worker thread of its
// own (a command may run for minutes; it holds no thread of the run time),
// and its answer gets the sandbox hints.
CommandResult run_on_worker(Invocation& inv, const CommandRequest& req, Blocking blocking) {
    if (req.cancel_id) {
        if (auto error = cancel_id_error(inv, *req.cancel_id)) return std::unexpected(std::move(*error));
    }
    auto respond = std::make_shared<framework::Responder>(inv.defer());
    auto work = [respond, blocking = std::move(blocking), command = req.command, sandboxed = req.sandboxed,
                 isolation = req.network_isolation] {
        CommandResult result;
        try {
            // The filtering proxy's port when isolation is asked for and the proxy runs.
            auto port = isolation ? proxy_port() : std::nullopt;
            bool isolated = sandboxed && isolation;
            auto out = blocking(port);
            if (!out) {
                result = std::unexpected(std::move(out.error()));
            } else {
                out->stderr_text = annotate_sandbox_errors(out->stderr_text, command, sandboxed, isolated);
                if (isolated && !port) add_line(out->stderr_text, kIsolatedWithoutProxyNote);
                result = out->to_json();
            }
        } catch (const std::exception& e) {
            result = std::unexpected(fmt::format("Task join error: {}", e.what()));
        }
        (*respond)(std::move(result));
    };
    try {
        platform::spawn_detached_thread("shell-command", std::move(work));
    } catch (const std::system_error& e) {
        (*respond)(std::unexpected(fmt::format("Task join error: {}", e.what())));
    }
    return json(nullptr);
}

std::expected<CommandOutput, std::string> shell_blocking_part(const CommandRequest& req,
                                                              std::optional<std::uint16_t> port,
                                                              LineObserver observer) {
    auto spec = shell_command_process(req.command, req.cwd, req.extra_writable_paths, req.sandboxed,
                                      req.network_isolation, port);
    if (req.background) return run_in_background(spec);
    return run_command_with_timeout(spec, req.timeout, std::move(observer), req.cancel_id);
}

}  // namespace

platform::ProcessSpec shell_command_process(const std::string& command, const std::optional<std::string>& cwd,
                                            const std::vector<std::string>& extra_writable_paths, bool sandboxed,
                                            bool network_isolation, std::optional<std::uint16_t> proxy_port) {
    CommandRequest req;
    req.command = command;
    req.cwd = cwd;
    req.sandboxed = sandboxed;
    auto spec = build_shell_command(command, cwd, extra_writable_paths, sandboxed, network_isolation, proxy_port);
    prepare(spec, req);
    return spec;
}

namespace {
// What a finished command answers.
struct CommandOutputShape {
    static std::string ts_shape() { return "{ stdout: string; stderr: string; code: number }"; }
};
}  // namespace

namespace shell_commands {

framework::Command run_shell_command() {
    return framework::async_command(
               "run_shell_command", framework::returns<CommandOutputShape>(), arg<std::string>("command"),
               opt<framework::Path>("cwd"), arg_or<bool>("background", false), opt<std::uint64_t>("timeout"),
               arg_or<bool>("sandboxEnabled", true), arg_or<std::vector<framework::Path>>("extraWritablePaths", {}),
               arg_or<bool>("networkIsolation", false), opt<std::string>("cancelId"),
               [](Invocation& inv, std::string command, std::optional<std::string> cwd, bool background,
                  std::optional<std::uint64_t> timeout, bool sandboxed, std::vector<std::string> extra, bool isolation,
                  std::optional<std::string> cancel_id) -> CommandResult {
                   CommandRequest req;
                   req.cancel_id = std::move(cancel_id);
                   req.command = std::move(command);
                   req.cwd = std::move(cwd);
                   req.background = background;
                   req.timeout = effective_timeout(timeout);
                   req.sandboxed = sandboxed;
                   req.extra_writable_paths = std::move(extra);
                   req.network_isolation = isolation;
                   return run_on_worker(inv, req, [req](auto port) { return shell_blocking_part(req, port, {}); });
               })
        .allow({framework::kMainWindow});
}

framework::Command run_argv_command() {
    return framework::async_command(
               "run_argv_command", framework::returns<CommandOutputShape>(), arg<framework::Path>("program"),
               arg<std::vector<std::string>>("args"), opt<framework::Path>("cwd"), opt<std::uint64_t>("timeout"),
               arg_or<bool>("sandboxEnabled", true), arg_or<std::vector<framework::Path>>("extraWritablePaths", {}),
               arg_or<bool>("networkIsolation", false), opt<std::string>("cancelId"),
               [](Invocation& inv, std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
                  std::optional<std::uint64_t> timeout, bool sandboxed, std::vector<std::string> extra, bool isolation,
                  std::optional<std::string> cancel_id) -> CommandResult {
                   CommandRequest req;
                   req.cancel_id = std::move(cancel_id);
                   req.command = std::move(program);
                   req.args = std::move(args);
                   req.cwd = std::move(cwd);
                   req.timeout = effective_timeout(timeout);
                   req.sandboxed = sandboxed;
                   req.extra_writable_paths = std::move(extra);
                   req.network_isolation = isolation;
                   return run_on_worker(inv, req, [req](auto port) -> std::expected<CommandOutput, std::string> {
                       auto spec = build_argv_command(req.command, req.args, req.cwd, req.extra_writable_paths,
                                                      req.sandboxed, req.network_isolation, port);
                       prepare(spec, req);
                       return run_command_with_timeout(spec, req.timeout, {}, req.cancel_id);
                   });
               })
        .allow({framework::kMainWindow});
}

framework::Command run_shell_command_streaming() {
    return framework::async_command(
               "run_shell_command_streaming", framework::returns<CommandOutputShape>(), arg<std::string>("command"),
               opt<framework::Path>("cwd"), opt<std::uint64_t>("timeout"), arg<std::string>("eventId"),
               arg_or<bool>("sandboxEnabled", true), arg_or<std::vector<framework::Path>>("extraWritablePaths", {}),
               arg_or<bool>("networkIsolation", false), opt<std::string>("cancelId"),
               [](Invocation& inv, std::string command, std::optional<std::string> cwd,
                  std::optional<std::uint64_t> timeout, std::string event_id, bool sandboxed,
                  std::vector<std::string> extra, bool isolation,
                  std::optional<std::string> cancel_id) -> CommandResult {
                   CommandRequest req;
                   req.cancel_id = std::move(cancel_id);
                   req.command = std::move(command);
                   req.cwd = std::move(cwd);
                   req.timeout = effective_timeout(timeout);
                   req.event_id = std::move(event_id);
                   req.sandboxed = sandboxed;
                   req.extra_writable_paths = std::move(extra);
                   req.network_isolation = isolation;
                   framework::App* app = &inv.app;
                   auto event = kCommandOutputEvent({req.event_id});
                   // An event name the event system refuses only loses the events.
                   LineObserver observer;
                   if (event.valid()) {
                       observer = [app, event](OutputStream stream, const std::string& line) {
                           app->emit(event, json{{"stream", stream == OutputStream::out ? "stdout" : "stderr"},
                                                 {"line", line}});
                       };
                   }
                   return run_on_worker(
                       inv, req, [req, observer](auto port) { return shell_blocking_part(req, port, observer); });
               })
        .allow({framework::kMainWindow});
}

// Ends the commands running under an id; quick, so it runs on the main thread.
framework::Command cancel_shell_command() {
    return framework::sync_command("cancel_shell_command", framework::returns<bool>(), arg<std::string>("cancelId"),
                                   [](Invocation& inv, std::string cancel_id) -> CommandResult {
                                       if (auto error = cancel_id_error(inv, cancel_id))
                                           return std::unexpected(std::move(*error));
                                       return json(cancel_commands(cancel_id));
                                   })
        .allow({framework::kMainWindow});
}

}  // namespace shell_commands

}  // namespace lib
