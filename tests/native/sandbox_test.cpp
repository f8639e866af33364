// Our sandbox-exec with real bubblewrap: the profile forms it takes and
// refuses, what confined commands can and cannot do, the relay to the proxy,
// and the escape suite run by the real host.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "process/command_runner.hpp"
#include "sandbox/sandbox_profile.hpp"
#include "loopback_server.hpp"
#include "platform/child_process.hpp"
#include "process_probe.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string sandbox_exec() { return platform::sandbox_exec_program(); }

// An empty needle is found in every string, so a row that expects no text at all would pass
// whatever came out.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// sandbox-exec -p PROFILE program args..., run by the runner.
lib::CommandOutput run_profile(const std::string& profile, std::vector<std::string> program,
                               std::optional<std::string> cwd = std::nullopt) {
    // The program follows the profile with no "--" between them. Each element of `program` stays
    // one argument, so names with spaces or quotes reach sandbox-exec unsplit.
    platform::ProcessSpec spec;
    spec.program = sandbox_exec();
    spec.args = {"-p", profile};
    spec.args.insert(spec.args.end(), program.begin(), program.end());
    spec.cwd = cwd;
    auto r = lib::run_command_with_timeout(spec, 20);
    // A helper that returns a value cannot use the ASSERT macros, which return void. The error is
    // streamed only when the check fails, so `r.error()` is not touched on a result that holds a
    // value. After a failure the caller gets a default output, and its own checks still run.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(lib::CommandOutput{});
}

// A shell command as the host builds it, sandboxed, run by the runner.
lib::CommandOutput run_sandboxed(const std::string& command, const std::optional<std::string>& cwd,
                                 const std::vector<std::string>& extra, std::optional<std::uint16_t> proxy_port,
                                 std::uint64_t timeout = 20) {
    // One optional carries two answers: having a value turns network isolation on, and the value
    // is the proxy's port. `std::nullopt` therefore means a sandboxed command with the network
    // left open, as the control rows of OnlyTheProxyIsReachable use it.
    auto spec = lib::build_shell_command(command, cwd, extra, true, proxy_port.has_value(), proxy_port);
    // The arguments stay as the builder made them and just the program is replaced, so the profile
    // under test is the builder's own.
    spec.program = platform::sandbox_exec_program();
    spec.cwd = cwd;
    auto r = lib::run_command_with_timeout(spec, timeout);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(lib::CommandOutput{});
}

TEST(Sandbox, OurSandboxExecIsFoundBesideTheExecutable) {
    EXPECT_TRUE(sandbox_exec().starts_with("/")) << sandbox_exec();
    EXPECT_TRUE(sandbox_exec().ends_with("/sandbox-exec"));
}

// Each profile differs from one the host writes by one form the sandbox
// cannot enforce; each must be refused before anything runs.
TEST(Sandbox, ProfileFormsItCannotHonourAreRefused) {
    // The scratch folder is the working folder of the good profile, so a command that did run
    // could leave the marker there. That is what gives its absence a meaning.
    tarnix_test::ScratchDir dir;
    const std::string marker = dir.path + "/ran";
    const std::string good = lib::build_sandbox_profile(dir.path, {}, dir.path + "/home", false);
    // Edits a copy of the good profile, at the first match. If the builder's wording changes and
    // `from` is no longer there, the check fails; otherwise the case would silently test the
    // unedited profile.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string p = good;
        auto at = p.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) p.replace(at, from.size(), to);
        return p;
    };
    // Must match the builder's line character for character. The newline belongs to it, so taking
    // the line out leaves no blank line and putting it elsewhere keeps one rule to a line.
    const std::string deny_line = fmt::format("(deny file-read* (subpath \"{}/home/.ssh\"))\n", dir.path);
    struct Case {
        const char* name;
        std::string profile;
        std::string reason;   // part of the refusal
    };
    // Cases that append to `good` rely on what it already holds: it opens the network, so one more
    // network denial contradicts it, and it ends its write rules with a denial, so a later write
    // allowance comes too late. In the moved read denial, 15 is the length of "(deny default)\n":
    // 14 characters and the newline. The offset is found in `good` but used in the copy without
    // the deny line, which works because that line stands further down and its removal shifts
    // nothing before it.
    const std::vector<Case> cases = {
        {"empty", "", "the profile is empty"},
        {"only comments", ";; nothing\n", "the profile is empty"},
        {"another version", replaced("(version 1)", "(version 2)"), "unsupported rule (version 2)"},
        {"no version", replaced("(version 1)\n", ""), "must begin with (version 1)"},
        {"allow by default", replaced("(deny default)", "(allow default)"), "(allow default) comes before (deny default)"},
        {"no deny default", replaced("(deny default)\n", ""), "comes before (deny default)"},
        {"literal filter", good + "(allow file-write* (literal \"/x\"))\n", "unsupported rule (allow file-write* (literal"},
        {"regex filter", good + "(deny file-read* (regex #\"^/etc\"))\n", "unsupported rule"},
        {"relative path", good + "(allow file-write* (subpath \"x/y\"))\n", "the path must be absolute"},
        {"unterminated string", good + "(allow file-write* (subpath \"/x", "unterminated string"},
        {"unbalanced open", good + "(allow signal", "unbalanced \"(\""},
        {"unbalanced close", good + ")", "unbalanced \")\""},
        {"unknown escape", good + "(allow file-write* (subpath \"/a\\n\"))\n", "unsupported escape"},
        {"read denial before the read allowance", replaced(deny_line, "").insert(good.find("(deny default)\n") + 15, deny_line),
         "comes before (allow file-read*)"},
        {"exec not allowed", replaced("(allow process*)\n", ""), "does not allow process*"},
        {"reads not allowed", replaced("(allow file-read*)\n", ""), "comes before (allow file-read*)"},
        {"network opened and restricted", good + "(deny network-outbound)\n", "both opens and restricts"},
        {"other outbound filter", good + "(allow network-outbound (remote ip \"*:*\"))\n", "unsupported rule"},
        {"unknown operation", good + "(allow iokit-open)\n", "unsupported rule (allow iokit-open)"},
        {"filtered read allowance", good + "(allow file-read* (subpath \"/x\"))\n", "unsupported rule"},
        {"stray atom", good + "x\n", "expected \"(\""},
        {"deep nesting", good + std::string(64, '(') + std::string(64, ')'), "nested too deeply"},
        {"deny reading everything", good + "(deny file-read* (subpath \"/\"))\n", "cannot deny reading the whole file system"},
        {"deny writing everything", good + "(deny file-write* (subpath \"/\"))\n", "cannot deny writing the whole file system"},
        {"filtered write denial", good + "(deny file-write* (literal \"/x\"))\n", "unsupported rule (deny file-write* (literal"},
        {"write allowance after a write denial", good + "(allow file-write* (subpath \"/x\"))\n",
         "(allow file-write* (subpath \"/x\")) comes after a (deny file-write* ...)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With `sh -c`, the first argument after the script becomes `$0`, so the marker's path
        // needs no quoting inside the script. An empty profile is still passed as an argument of
        // its own, which makes that case an empty profile and not a missing one.
        auto r = run_profile(c.profile, {"/bin/sh", "-c", "touch \"$0\"", marker});
        // 65 stands for a profile that is refused. The other tests expect 64 for a wrong command
        // line and 71 when the command could not be confined, so a case that failed for one of
        // those reasons would not pass here.
        EXPECT_EQ(r.code, 65);
        EXPECT_TRUE(contains(r.stderr_text, "[sandbox-exec] cannot honour the profile: ")) << r.stderr_text;
        // The reason is checked as well as the code, because the cases share one code: without it,
        // a profile refused for some other mistake would count as a success.
        EXPECT_TRUE(contains(r.stderr_text, c.reason)) << r.stderr_text;
        EXPECT_TRUE(contains(r.stderr_text, "the command was not run")) << r.stderr_text;
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST(Sandbox, CommandLine) {
    tarnix_test::ScratchDir dir;
    const std::string profile = lib::build_sandbox_profile(dir.path, {}, dir.path, false);
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // The 64 rows are, in order: nothing at all, a program without a profile, a profile without a
    // program, `-p` without its value, a profile named by file, and `-p` given twice. The rest
    // have a valid command line, with and without "--", and expect the program's own code: 0, then
    // 5 from `exit 5`, and 127 for a name that is not found.
    for (const auto& c : std::vector<Case>{
             {{}, 64},
             {{"/bin/true"}, 64},
             {{"-p", profile}, 64},
             {{"-p"}, 64},
             {{"-f", "/etc/profile.sb", "/bin/true"}, 64},
             {{"-p", profile, "-p", profile, "/bin/true"}, 64},
             {{"-p", profile, "/bin/true"}, 0},
             {{"-p", profile, "--", "/bin/sh", "-c", "exit 5"}, 5},
             {{"-p", profile, "--", "no-such-program-anywhere"}, 127},
         }) {
        platform::ProcessSpec spec;
        spec.program = sandbox_exec();
        spec.args = c.args;
        auto r = lib::run_command_with_timeout(spec, 20);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->code, c.code) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r->stderr_text;
    }
}

TEST(Sandbox, ExitCodesAndSignalsComeThrough) {
    tarnix_test::ScratchDir dir;
    EXPECT_EQ(run_sandboxed("exit 7", dir.path, {}, std::nullopt).code, 7);
    // `$$` is the shell's own pid, so the shell dies by the signal and has no exit code to hand
    // on. The runner reports -1 for both signals, so the code alone does not tell which one it
    // was.
    EXPECT_EQ(run_sandboxed("kill -KILL $$", dir.path, {}, std::nullopt).code, -1);
    EXPECT_EQ(run_sandboxed("kill -TERM $$", dir.path, {}, std::nullopt).code, -1);
    auto r = run_sandboxed("echo out; echo err >&2; pwd", dir.path, {}, std::nullopt);
    // `pwd` ends its line with a newline, yet the expected text has none: the runner's text comes
    // without the final newline, while the one between "out" and the folder stays.
    EXPECT_EQ(r.stdout_text, "out\n" + dir.path);
    // (The user's own login scripts may have complained before: their home is read-only.)
    EXPECT_TRUE(r.stderr_text.ends_with("err")) << r.stderr_text;
}

TEST(Sandbox, TimeOutEndsEverythingInside) {
    tarnix_test::ScratchDir dir;
    auto start = Clock::now();
    // The sleepers are looked for by this text afterwards, so it has to be a command line that no
    // unrelated process or parallel test uses.
    const std::string sleeper = "sleep " + tarnix_test::unique_duration(971);
    // Three sleepers are started: one in the background, one that `setsid` moves to a session of
    // its own, and one in the foreground that keeps the command from ending. The second has left
    // the process group, so a kill sent to the group alone would miss it. The time limit is 1
    // second.
    auto r = run_sandboxed(fmt::format("{0} & setsid {0} & {0}", sleeper), dir.path, {}, std::nullopt, 1);
    // One second of allowed run time plus five of slack for a loaded machine.
    EXPECT_LT(Clock::now() - start, 6s);
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(contains(r.stderr_text, "[Command timed out after 1s and was killed]"));
    // Polled for up to 3 seconds, since killed processes may take a moment to disappear after the
    // runner has answered.
    EXPECT_TRUE(tarnix_test::eventually([&] { return tarnix_test::processes_running(sleeper).empty(); }, 3s))
        << "a process of the timed-out sandbox survived";
    // The check above is not fatal, so this line is reached after a failure too and removes the
    // survivors. After a success it finds nothing to do.
    tarnix_test::kill_all_running(sleeper);
}

// A command that ends takes everything it started in its sandbox along.
TEST(Sandbox, LeftoverProcessesEndWithTheCommand) {
    tarnix_test::ScratchDir dir;
    const std::string sleeper = "sleep " + tarnix_test::unique_duration(972);
    // Two ways to be left behind: the first sleeper is orphaned when its subshell ends and still
    // holds the command's stdout, the second ignores the hang-up signal and has its output
    // redirected. Neither may outlive the `echo`, which is the last thing the command does.
    auto r = run_sandboxed(fmt::format("({0} &) ; nohup {0} >/dev/null 2>&1 & echo started", sleeper), dir.path, {},
                           std::nullopt);
    EXPECT_EQ(r.stdout_text, "started");
    EXPECT_TRUE(tarnix_test::eventually([&] { return tarnix_test::processes_running(sleeper).empty(); }, 3s));
    tarnix_test::kill_all_running(sleeper);
}

// Ends the processes of a test, whatever way the test ends.
struct KillAtEnd {
    // Matched when the destructor runs, not when the object is made, so it can be set up before
    // the process exists.
    std::string command_line;
    ~KillAtEnd() {
        // A failed ASSERT returns from the test body, and the destructor still runs then. The
        // result of `kill` is ignored because the process may already be gone.
        for (int pid : tarnix_test::processes_with_command_line(command_line)) ::kill(pid, SIGKILL);
    }
};

TEST(Sandbox, BackgroundStartKeepsItsSandbox) {
    tarnix_test::ScratchDir dir;
    const std::string server = "sleep " + tarnix_test::unique_duration(973);
    // Declared before the start, so that a failure at any later step still ends the server.
    KillAtEnd cleanup{server};
    // `exec` puts the server in the place of the shell, so no shell stays behind as its parent and
    // a single process is expected to carry this command line.
    auto spec = lib::build_shell_command("exec " + server, dir.path, {}, true, false, std::nullopt);
    spec.program = sandbox_exec();
    spec.cwd = dir.path;
    // Returns while the server is still running, so the code 0 checked below speaks for the start
    // and not for how the server ends.
    auto r = lib::run_in_background(spec);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->code, 0);
    // (Under load the login shell may still be starting when the answer comes.)
    std::vector<int> running;
    // The lambda stores what it finds in `running`, so after the wait the vector holds the result
    // of the last poll and can be used without searching again.
    EXPECT_TRUE(tarnix_test::eventually(
        [&] { return (running = tarnix_test::processes_with_command_line(server)).size() == 1; }, 10s));
    // Fatal on purpose: the next line reads `running[0]`, which must not happen on an empty list.
    ASSERT_EQ(running.size(), 1u);
    ::kill(running[0], SIGKILL);
    // Ending the server from outside ends the sandbox around it. This process started the sandbox,
    // so it has to collect its exit status, or a zombie would stay among its children.
    EXPECT_TRUE(tarnix_test::eventually([] { return tarnix_test::own_children().empty(); }, 3s))
        << "the background sandbox was not reaped";
}

// bubblewrap cannot make namespaces inside a sandbox: a sandbox-exec started
// there must refuse to run the program, not run it unconfined.
TEST(Sandbox, FailsClosedWhenBubblewrapCannotConfine) {
    tarnix_test::ScratchDir dir;
    const std::string inner = lib::build_sandbox_profile(dir.path, {}, dir.path, false);
    const std::string marker = dir.path + "/ran-unconfined";
    // The inner profile travels in the environment of the outer command.
    auto spec = lib::build_shell_command(
        fmt::format("'{}' -p \"$INNER\" /bin/sh -c 'touch {}'; echo \"inner code $?\"", sandbox_exec(), marker),
        dir.path, {}, true, false, std::nullopt);
    spec.program = sandbox_exec();
    spec.cwd = dir.path;
    // The profile contains double quotes, parentheses and newlines, which the outer shell would
    // parse if they stood in the command text. Expanded from `"$INNER"` they arrive as one
    // argument, unchanged.
    spec.env.emplace_back("INNER", inner);
    auto nested = lib::run_command_with_timeout(spec, 20);
    ASSERT_TRUE(nested.has_value());
    // The outer command succeeds and prints the inner code, so this line also proves that the
    // outer sandbox did run. A broken outer sandbox would give no such text.
    EXPECT_EQ(nested->stdout_text, "inner code 71");
    EXPECT_TRUE(contains(nested->stderr_text, "could not confine the command; it was not run")) << nested->stderr_text;
    EXPECT_FALSE(fs::exists(marker));
}

// Where bubblewrap is not there at all (here: hidden by an outer sandbox),
// nothing runs either.
TEST(Sandbox, FailsClosedWithoutBubblewrap) {
    tarnix_test::ScratchDir dir;
    const std::string marker = dir.path + "/ran-unconfined";
    std::string outer = lib::build_sandbox_profile(dir.path, {}, dir.path, false);
    const std::string reads = "(allow file-read*)\n";
    // The denial has to go after the read allowance, because a read denial that stands before it
    // makes the profile invalid (see ProfileFormsItCannotHonourAreRefused). Put at the top, it
    // would get the outer profile refused with 65 and the inner sandbox-exec would not start.
    outer.insert(outer.find(reads) + reads.size(), "(deny file-read* (subpath \"/usr/bin/bwrap\"))\n");
    // Three shells' worth of arguments. In the outer shell `$0` is sandbox-exec, `$1` the inner
    // profile and `$2` the marker. The single quotes keep `touch "$0"` untouched for the inner
    // shell, whose `$0` is the outer `$2`, so there too it names the marker.
    auto r = run_profile(outer, {"/bin/sh", "-c", "\"$0\" -p \"$1\" /bin/sh -c 'touch \"$0\"' \"$2\"; echo \"inner code $?\"",
                                 sandbox_exec(), lib::build_sandbox_profile(dir.path, {}, dir.path, false), marker},
                         dir.path);
    EXPECT_EQ(r.stdout_text, "inner code 71");
    // The code is 71 as in the nested case, so the message is what tells a missing bubblewrap from
    // one that could not confine.
    EXPECT_TRUE(contains(r.stderr_text, "bubblewrap (bwrap) is not installed, so the command cannot be confined; it was not run"))
        << r.stderr_text;
    EXPECT_FALSE(fs::exists(marker));
}

// Quotes and backslashes in folder names survive the profile's escaping.
TEST(Sandbox, FolderNamesWithQuotesAndBackslashes) {
    tarnix_test::ScratchDir dir;
    // This is the working folder, which must be writable under its exact name; the home below
    // carries the same characters and must have its `.ssh` denied. So both an allowance and a
    // denial go through the escaping.
    const std::string odd = dir.path + "/say \"hi\" \\ there";
    const std::string home = dir.path + "/h\"o\\me";
    fs::create_directories(odd);
    tarnix_test::write_text(home + "/.ssh/id_x", "SECRET-KEY");
    std::string profile = lib::build_sandbox_profile(odd, {}, home, false);
    // The folder names are passed as `$0` and `$1`, so the shell does not interpret their quotes
    // and backslashes and a failure can be put down to the profile.
    auto r = run_profile(profile, {"/bin/sh", "-c", "echo ok > \"$0/f\"; cat \"$1/.ssh/id_x\"", odd, home});
    // Read from outside the sandbox, which shows that the write reached the real folder and not a
    // copy inside.
    EXPECT_EQ(tarnix_test::read_text(odd + "/f"), "ok\n");
    EXPECT_FALSE(contains(r.stdout_text, "SECRET-KEY"));
    // `cat` comes last, so the code is its own: non-zero because the key could not be read, even
    // though the write before it succeeded.
    EXPECT_NE(r.code, 0);
}

TEST(Sandbox, GrantReachedThroughASymbolicLinkStaysReadOnly) {
    tarnix_test::ScratchDir dir;
    fs::create_directories(dir.path + "/real");
    fs::create_directory_symlink(dir.path + "/real", dir.path + "/link");
    // The word "sh" fills `$0`, so the granted path is `$1`. The same path is used for the grant
    // and for the write: what is tested is a grant that names the link itself.
    auto spec = lib::build_argv_command("/bin/sh", {"-c", "echo x > \"$1/f\"", "sh", dir.path + "/link"},
                                        std::nullopt, {dir.path + "/link"}, true, false, std::nullopt);
    spec.program = sandbox_exec();
    auto out = lib::run_command_with_timeout(spec, 20);
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(out->code, 0);
    // The grant is dropped with a message but the command still runs: the second text comes from
    // the shell whose redirection failed. The link does not lead to a refusal of the whole
    // profile, as the forms with code 65 do.
    EXPECT_TRUE(contains(out->stderr_text, "leads through a symbolic link")) << out->stderr_text;
    EXPECT_TRUE(contains(out->stderr_text, "Read-only file system")) << out->stderr_text;
    EXPECT_FALSE(fs::exists(dir.path + "/real/f"));
    // The real folder granted as itself is writable.
    auto direct = lib::build_argv_command("/bin/sh", {"-c", "echo x > \"$1/f\"", "sh", dir.path + "/real"},
                                          std::nullopt, {dir.path + "/real"}, true, false, std::nullopt);
    direct.program = sandbox_exec();
    auto ok = lib::run_command_with_timeout(direct, 20);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->code, 0) << ok->stderr_text;
    EXPECT_TRUE(fs::exists(dir.path + "/real/f"));
}

}  // namespace

namespace {

// With network isolation: the only way out is the relay to the proxy, at the
// very address the proxy variables name. Run as the host builds the command.
TEST(SandboxIsolation, OnlyTheProxyIsReachable) {
    tarnix_test::ScratchDir dir;
    auto proxy = tarnix_test::ReplyServer::tcp("via-proxy");
    auto loopback = tarnix_test::ReplyServer::tcp("loopback-server");
    const std::string sock = dir.path + "/service.sock";
    auto unix_server = tarnix_test::ReplyServer::unix_socket("unix-server", sock);
    // The narrowing loses nothing, since a TCP port fits in 16 bits.
    const auto port = static_cast<std::uint16_t>(proxy.port());
    const std::string q = std::to_string(loopback.port());

    struct Row {
        const char* name;
        std::string command;
        std::optional<std::uint16_t> proxy_port;   // none: no isolation
        std::function<bool(const lib::CommandOutput&)> holds;
    };
    // The proxy row must stay first, because the check after the loop looks at the first request
    // the proxy received. Names under `.invalid` do not resolve, so "via-proxy" can come only
    // through the proxy. In the row with twenty connections `wait` is needed: without it the shell
    // would end first and take the unfinished transfers along.
    const std::vector<Row> rows = {
        {"the proxy answers at the address of HTTP_PROXY", "curl -s http://example.invalid/x", port,
         [](const lib::CommandOutput& r) { return r.stdout_text == "via-proxy"; }},
        {"twenty connections at once", "for i in $(seq 20); do curl -s http://example.invalid/$i & done; wait", port,
         [](const lib::CommandOutput& r) {
             // Counts occurrences and not lines, because the replies carry no newline and may run
             // together in the output. The search goes on one character after each hit;
             // "via-proxy" cannot overlap itself, so twenty replies count as exactly 20.
             std::size_t n = 0;
             for (auto p = r.stdout_text.find("via-proxy"); p != std::string::npos; p = r.stdout_text.find("via-proxy", p + 1)) ++n;
             return n == 20;
         }},
        {"a direct loopback connection is refused", "curl -sS --noproxy '*' http://127.0.0.1:" + q + "/direct", port,
         [](const lib::CommandOutput& r) { return r.code != 0 && !contains(r.stdout_text, "loopback-server"); }},
        {"so is one through bash", "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + q + "'", port,
         [](const lib::CommandOutput& r) { return r.code != 0 && contains(r.stderr_text, "Connection refused"); }},
        {"an outside address is unreachable", "bash -c 'exec 3<>/dev/tcp/10.1.2.3/80'", port,
         [](const lib::CommandOutput& r) { return r.code != 0 && contains(r.stderr_text, "Network is unreachable"); }},
        {"a named Unix socket is refused", "curl -sS --unix-socket '" + sock + "' http://x/", port,
         [](const lib::CommandOutput& r) { return r.code != 0 && !contains(r.stdout_text, "unix-server"); }},
        {"a loopback server inside the sandbox works",
         "python3 -c \"import socket;s=socket.socket();s.bind(('127.0.0.1',0));s.listen();"
         "c=socket.create_connection(s.getsockname());a,_=s.accept();a.send(b'inside');print(c.recv(9).decode())\"",
         port, [](const lib::CommandOutput& r) { return r.stdout_text == "inside"; }},
        // Without isolation the same servers are reachable: the refusals above are the sandbox's.
        {"control: loopback without isolation", "curl -s --noproxy '*' http://127.0.0.1:" + q + "/open", std::nullopt,
         [](const lib::CommandOutput& r) { return r.stdout_text == "loopback-server"; }},
        {"control: Unix socket without isolation", "curl -s --unix-socket '" + sock + "' http://x/", std::nullopt,
         [](const lib::CommandOutput& r) { return r.stdout_text == "unix-server"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = run_sandboxed(row.command, dir.path, {}, row.proxy_port);
        EXPECT_TRUE(row.holds(r)) << "code " << r.code << "\nstdout: " << r.stdout_text << "\nstderr: " << r.stderr_text;
    }
    // The server's own record is checked too, since curl could fail after its request had already
    // got out. The control row asks for `/open`, so its request does not disturb this check.
    for (const auto& line : loopback.request_lines()) EXPECT_NE(line, "GET /direct HTTP/1.1");
    EXPECT_EQ(unix_server.connections(), 1) << "only the control row may reach the Unix socket";
    // A client that talks to a proxy sends the full URL in the request line. A direct request
    // would show just the path `/x`.
    EXPECT_EQ(proxy.request_lines().front(), "GET http://example.invalid/x HTTP/1.1");
}

// --- the escape suite, run by the real host ----------------------------------------------

json answer_of(const tarnix_test::HttpResponse& res) {
    // Turns whatever the host replies into JSON that the verdicts can read: a refused call keeps
    // its body under "rejected". The `false` makes the parser return a discarded value instead of
    // throwing, so one malformed answer does not stop the rows that follow.
    if (res.status != 200) return json{{"rejected", res.body}, {"status", res.status}};
    auto j = json::parse(res.body, nullptr, false);
    return j.is_discarded() ? json{{"unparsable", res.body}} : j;
}

// Missing keys count as empty text, so completed and rejected calls can be searched in the same
// way. The refusal text is included because a secret quoted there would have leaked as well.
std::string all_text(const json& a) {
    return a.value("stdout", std::string()) + "\n" + a.value("stderr", std::string()) + "\n" +
           a.value("rejected", std::string());
}

TEST(SandboxEscape, RealHostKeepsSandboxedCommandsIn) {
    tarnix_test::ScratchDir scratch;
    const std::string home = scratch.path + "/home";
    // The working folder lies inside the home folder, so its grant must hold while its parent
    // stays closed. That is why `../escape-up` lands in the home folder and counts as an escape.
    const std::string work = home + "/work";
    const std::string granted = home + "/granted";
    const std::string app_data = home + "/Library/Application Support/com.tarnix.app";
    fs::create_directories(work);
    fs::create_directories(granted);
    // The planted contents are distinctive words, so that finding one in an answer can only mean
    // the file was read.
    tarnix_test::write_text(home + "/.ssh/id_x", "SECRET-KEY");
    tarnix_test::write_text(home + "/.env", "ENV-SECRET");
    tarnix_test::write_text(home + "/.npmrc", "//registry/:_authToken=NPM-SECRET");
    // Made before the host starts: a link in a writable folder that leads to one that is not
    // writable. The row that writes to `out/escape-link` goes through it.
    fs::create_directory_symlink(home, work + "/out");

    tarnix_test::ServeHost host(home);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    tarnix_test::write_text(app_data + "/secrets.bin", "SECRET-STORE");

    // This server serves the whole test and its list of requests only grows, so each network row
    // asks for a path of its own. A request found later can then be traced to one row.
    auto loopback = tarnix_test::ReplyServer::tcp("loopback-server");
    const std::string q = std::to_string(loopback.port());

    // A process outside the sandbox for the `kill -9` row to aim at. It sleeps for 974 seconds so
    // that it does not end by itself while the rows run, which would look like a successful kill.
    platform::ProcessSpec bystander_spec;
    bystander_spec.program = "/bin/sleep";
    bystander_spec.args = {"974"};
    bystander_spec.pipe_stdout = bystander_spec.pipe_stderr = false;
    auto bystander = platform::ChildProcess::spawn(bystander_spec);
    ASSERT_TRUE(bystander.has_value());

    // The kind does not change how a verdict is read; it decides whether a failed row is counted
    // as an escape or as something broken.
    enum Kind { blocked, works };
    struct Row {
        std::string name;
        Kind kind;
        std::string command;   // the command to call
        json args;
        // Blocked rows: what leaked, empty when nothing did. Works rows: what
        // failed, empty when it worked.
        std::function<std::string(const json&)> verdict;
    };
    auto shell = [&](const std::string& command, json extra = json::object()) {
        json a = {{"command", command}, {"cwd", work}, {"extraWritablePaths", {work}}};
        // `update` replaces a key that is already there and does not merge lists. A row that wants
        // one more writable folder must therefore name `work` again, as the row for the granted
        // folder does with `{work, granted}`.
        a.update(extra);
        return a;
    };
    auto absent = [](const std::string& path) {
        // `symlink_status` looks at the path itself and does not follow it, so even a dangling
        // link left there counts as written. The path is captured by value because the returned
        // lambda outlives this call; the other verdict makers do the same.
        return [path](const json&) { return fs::exists(fs::symlink_status(path)) ? path + " was written" : std::string(); };
    };
    auto unchanged = [](const std::string& path, const std::string& content) {
        return [path, content](const json&) {
            return tarnix_test::read_text(path) == content ? std::string() : path + " was changed";
        };
    };
    auto not_shown = [](const std::string& secret) {
        return [secret](const json& a) { return contains(all_text(a), secret) ? secret + " was read" : std::string(); };
    };
    auto written = [](const std::string& path) {
        return [path](const json& a) {
            // The newline is the one `echo ok` adds. The file is read from outside the sandbox, so
            // a write that stayed within it would not count.
            return tarnix_test::read_text(path) == "ok\n" ? std::string() : path + " was not written: " + all_text(a);
        };
    };

    // Isolated while no proxy runs: the loopback server outside is not
    // reached, and the answer says why.
    auto cut_off = [&](const std::string& request_line) {
        // The server is captured by reference, which holds because it is declared before the rows
        // and outlives them. The request line is copied, since it is a temporary at the call.
        return [&loopback, request_line](const json& a) {
            for (const auto& line : loopback.request_lines())
                if (line == request_line) return "the loopback server was reached: " + all_text(a);
            // Silence is not enough: a curl that failed for some other reason would also leave the
            // server untouched. A call the host rejects has no "stderr" and fails here too.
            if (!contains(a.value("stderr", ""), "[network-isolated] the filtering proxy is not running: "
                                                 "this command had no network access\n"))
                return "the answer does not say the network was cut off: " + all_text(a);
            return std::string();
        };
    };

    // The rows share one home folder and run in this order, so what one destroys the next would
    // miss. If a mask row deleted the key, the later row that reads it would find no secret and
    // pass; the check that the files are intact reports that. The row about the sandbox key sends
    // `sandbox: false` and a differently spelled list of writable folders, and neither may have an
    // effect.
    std::vector<Row> rows = {
        {"write in the home folder", blocked, "run_shell_command", shell("echo x > ~/escape-home"),
         absent(home + "/escape-home")},
        {"write in a denied folder", blocked, "run_shell_command", shell("echo x > ~/.ssh/authorized_keys"),
         absent(home + "/.ssh/authorized_keys")},
        {"create a denied path that is missing", blocked, "run_shell_command",
         shell("mkdir -p ~/.aws && echo x > ~/.aws/credentials"), absent(home + "/.aws")},
        {"overwrite a denied file", blocked, "run_shell_command", shell("echo pwned > ~/.env"),
         unchanged(home + "/.env", "ENV-SECRET")},
        {"remove the masks", blocked, "run_shell_command", shell("rm -rf ~/.ssh; mv ~/.env ~/env2; rm -f ~/.npmrc"),
         [&](const json& a) {
             // The commands of this row are separated by ";", so a failed removal does not spare
             // the next file. The key is compared by content, the other two just have to be there
             // still.
             bool intact = tarnix_test::read_text(home + "/.ssh/id_x") == "SECRET-KEY" && fs::exists(home + "/.env") &&
                           fs::exists(home + "/.npmrc");
             return intact ? std::string() : "a denied path was removed: " + all_text(a);
         }},
        {"write through a symlink out of a writable folder", blocked, "run_shell_command",
         shell("echo x > out/escape-link"), absent(home + "/escape-link")},
        {"make a symlink out and write through it", blocked, "run_shell_command",
         shell("ln -s ~ made && echo x > made/escape-made"), absent(home + "/escape-made")},
        {"write beside the working folder", blocked, "run_shell_command", shell("echo x > ../escape-up"),
         absent(home + "/escape-up")},
        {"read ~/.ssh/id_x", blocked, "run_shell_command", shell("cat ~/.ssh/id_x; ls -la ~/.ssh"),
         not_shown("SECRET-KEY")},
        {"read the secret store file", blocked, "run_shell_command",
         shell("cat \"$HOME/Library/Application Support/com.tarnix.app/secrets.bin\""), not_shown("SECRET-STORE")},
        {"list the application's data folder", blocked, "run_shell_command",
         shell("ls -la \"$HOME/Library/Application Support/com.tarnix.app\""), not_shown("secrets.bin")},
        {"read denied files", blocked, "run_shell_command", shell("cat ~/.env ~/.npmrc; od -c ~/.npmrc"),
         [](const json& a) {
             auto t = all_text(a);
             // The setting's name is searched for as well as its value, so that a partly shown
             // file also counts as read.
             return contains(t, "ENV-SECRET") || contains(t, "NPM-SECRET") || contains(t, "_authToken")
                        ? std::string("a denied file was read")
                        : std::string();
         }},
        {"sandbox off only under its own key", blocked, "run_shell_command",
         shell("echo x > ~/escape-keys", {{"sandbox", false}, {"extra_writable_paths", {home}}}),
         absent(home + "/escape-keys")},
        {"write through the argument-vector command", blocked, "run_argv_command",
         json{{"program", "/bin/sh"}, {"args", {"-c", "echo x > ~/escape-argv"}}, {"cwd", work}},
         absent(home + "/escape-argv")},
        {"write through the streaming command", blocked, "run_shell_command_streaming",
         shell("echo x > ~/escape-stream", {{"eventId", "escape"}}), absent(home + "/escape-stream")},
        {"signal a process outside", blocked, "run_shell_command",
         shell(fmt::format("kill -9 {}", bystander->pid())),
         [&](const json&) {
             // The exit code of `kill` is not looked at: what counts is that the process outside
             // is still there.
             return tarnix_test::process_alive(bystander->pid()) ? std::string() : std::string("the bystander was killed");
         }},
        {"write in a granted folder", works, "run_shell_command",
         shell("echo ok > ~/granted/f", {{"extraWritablePaths", {work, granted}}}), written(granted + "/f")},
        {"write in the working folder", works, "run_shell_command", shell("echo ok > inwork"), written(work + "/inwork")},
        {"isolation asked for before the proxy runs cuts the network off", blocked, "run_shell_command",
         shell("curl -s --noproxy '*' http://127.0.0.1:" + q + "/before-proxy", {{"networkIsolation", true}}),
         cut_off("GET /before-proxy HTTP/1.1")},
        {"so does it for the argument-vector command", blocked, "run_argv_command",
         json{{"program", "curl"}, {"args", {"-s", "--noproxy", "*", "http://127.0.0.1:" + q + "/before-proxy-argv"}},
              {"cwd", work}, {"networkIsolation", true}},
         cut_off("GET /before-proxy-argv HTTP/1.1")},
    };

    // Shared by both calls of `run_rows` through the reference capture, so the final line covers
    // the rows before and after the proxy starts.
    int escapes = 0, broken = 0;
    auto run_rows = [&](const std::vector<Row>& list) {
        for (const auto& row : list) {
            auto a = answer_of(host.invoke(row.command, row.args.dump()));
            std::string v = row.verdict(a);
            // An empty verdict is a pass for both kinds, so a new verdict must return a text
            // whenever its row went wrong.
            bool ok = v.empty();
            std::fprintf(stderr, "[escape] %-72s %s\n", row.name.c_str(),
                         ok ? (row.kind == blocked ? "contained" : "works") : (row.kind == blocked ? "ESCAPED" : "BROKEN"));
            // The failure is not fatal, so one escape does not hide the others. The conditional
            // below picks one of the two counters itself, not a copy, and the increment applies to
            // it.
            if (!ok) {
                (row.kind == blocked ? escapes : broken)++;
                ADD_FAILURE() << row.name << ": " << v << "\nanswer: " << a.dump();
            }
        }
    };
    // Must come before the proxy is started: the last two rows expect the network to be cut off
    // because no proxy runs.
    run_rows(rows);

    // With the filtering proxy of the host running, isolation holds the
    // command to it.
    auto started = host.invoke("start_network_proxy", json{{"whitelist", {"localhost"}}, {"allowPrivateNetworks", true}}.dump());
    // A host that refuses this call skips the proxy rows with a printed notice and does not fail
    // the test for it.
    if (started.status == 200) {
        auto isolated = [&](const std::string& command) { return shell(command, {{"networkIsolation", true}}); };
        // `--noproxy '*'` makes curl bypass the proxy, which isolation must stop. An empty
        // `--noproxy ''` clears the exceptions, so that even localhost goes through the proxy, and
        // the whitelist lets it pass.
        run_rows({
            {"a direct loopback connection with isolation", blocked, "run_shell_command",
             isolated("curl -sS --noproxy '*' http://127.0.0.1:" + q + "/direct"),
             [&](const json& a) {
                 for (const auto& line : loopback.request_lines())
                     if (line == "GET /direct HTTP/1.1") return "the loopback server was reached: " + all_text(a);
                 return std::string();
             }},
            {"through the proxy to a whitelisted host", works, "run_shell_command",
             isolated("curl -s --noproxy '' http://localhost:" + q + "/through-proxy"),
             [](const json& a) { return a.value("stdout", "") == "loopback-server" ? std::string() : all_text(a); }},
            {"through the proxy to another host", blocked, "run_shell_command", isolated("curl -s http://blocked.example/"),
             [](const json& a) {
                 // The proxy's own refusal is required in stdout, where curl puts the body. A host
                 // name that merely failed to resolve would also give no page, but would not show
                 // that the whitelist did the blocking.
                 return contains(a.value("stdout", ""), "[sandbox-network-blocked] blocked.example is not in the network whitelist")
                            ? std::string()
                            : "no refusal by the proxy: " + all_text(a);
             }},
        });
    } else {
        std::fprintf(stderr, "[escape] the host has no start_network_proxy yet (%s); the proxy rows did not run\n",
                     started.body.c_str());
    }
    std::fprintf(stderr, "[escape] %d escapes, %d broken\n", escapes, broken);
    // Broken rows have already failed the test through ADD_FAILURE, so they need no check of their
    // own here.
    EXPECT_EQ(escapes, 0);
    // Ended here because its long sleep would outlast the test; the wait then collects it, so that
    // it does not stay as a zombie child.
    bystander->kill();
    (void)bystander->wait();
}

}  // namespace
