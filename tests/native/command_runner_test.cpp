// The command runner with real child processes: output, codes, caps,
// time-outs, background starts, and what is left behind afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process/command_runner.hpp"
#include "platform/text.hpp"
#include "process_probe.hpp"

using namespace std::chrono_literals;
using lib::CommandOutput;
using lib::run_command_with_timeout;
using lib::run_in_background;
using tarnix_test::sh;

namespace {

using Clock = std::chrono::steady_clock;

// Cuts at each newline and keeps empty pieces: "a\nb" gives two, "a\n" gives "a" and "", and an
// empty text gives one empty piece. The result therefore has at least one element, and the tests
// may call front() and back() on it.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto nl = s.find('\n', start);
        out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

struct OutputCase {
    const char* name;
    std::string script;
    std::string stdout_text;
    std::string stderr_text;
    int code;
};

TEST(CommandRunner, OutputsAndCodes) {
    const std::string one_mib_of_x(lib::kMaxLineBytes, 'x');
    // The last newline is dropped from the expected output but earlier empty lines stay. Death by
    // a signal is reported as -1, apart from exit status 255. In the last case one x and 1,048,574
    // y make 1,048,575 bytes, so the two-byte character would have its first byte under the cap
    // and its second beyond it; the kept text is one byte short of the cap. The expected text of
    // the non-UTF-8 case is split in two literals because the b would otherwise be read as part of
    // the hex escape.
    const std::vector<OutputCase> cases = {
        {"two lines", "printf 'a\\nb\\n'", "a\nb", "", 0},
        {"crlf line ends", "printf 'a\\r\\nb\\r\\n'", "a\nb", "", 0},
        {"last line without newline", "printf 'x\\ny'", "x\ny", "", 0},
        {"empty lines kept", "printf '\\n\\nz\\n'", "\n\nz", "", 0},
        {"both streams", "echo out; echo err >&2", "out", "err", 0},
        {"exit status", "exit 3", "", "", 3},
        {"exit status 255", "exit 255", "", "", 255},
        {"killed by a signal", "kill -KILL $$", "", "", -1},
        {"terminated by a signal", "echo before; kill -TERM $$", "before", "", -1},
        // A byte that is not UTF-8 is replaced; the stream goes on.
        {"non-UTF-8 byte", "printf 'a\\377b\\nnext\\n'", "a\xEF\xBF\xBD" "b\nnext", "", 0},
        {"truncated sequence", "printf '\\342\\202\\nok\\n' >&2", "", "\xEF\xBF\xBD\nok", 0},
        // A line without end is cut at the cap; the next line is whole.
        {"endless line", "head -c 3000000 /dev/zero | tr '\\000' x; echo; echo after",
         one_mib_of_x + std::string(lib::line_cut_marker()) + "\nafter", "", 0},
        // The cut falls inside a two-byte character, which is dropped whole.
        {"multi-byte character at the cut",
         "printf x; head -c 1048574 /dev/zero | tr '\\000' y; printf '\\303\\251\\n'",
         "x" + std::string(lib::kMaxLineBytes - 2, 'y') + std::string(lib::line_cut_marker()), "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_command_with_timeout(sh(c.script), 30);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->stdout_text, c.stdout_text);
        EXPECT_EQ(r->stderr_text, c.stderr_text);
        EXPECT_EQ(r->code, c.code);
    }
}

TEST(CommandRunner, LineCapPerStream) {
    struct Case {
        int lines;
        // For 12,000 lines this is 10,001: the first 10,000 and the notice that replaces the rest.
        std::size_t kept;        // lines answered, truncation line included
        bool truncated;
    };
    for (auto c : {Case{10000, 10000, false}, Case{12000, 10001, true}}) {
        SCOPED_TRACE(c.lines);
        // Both streams get the full number of lines. A cap shared between them would already cut
        // the 10,000-line case, where each stream must stay whole.
        auto r = run_command_with_timeout(sh(fmt::format("seq 1 {0}; seq 1 {0} >&2", c.lines)), 30);
        ASSERT_TRUE(r.has_value()) << r.error();
        for (const auto* text : {&r->stdout_text, &r->stderr_text}) {
            auto lines = split_lines(*text);
            ASSERT_EQ(lines.size(), c.kept);
            // Index 9999 is the 10,000th line, the last one kept, and it must still be real output
            // and not the notice.
            EXPECT_EQ(lines[9999], "10000");
            if (c.truncated) {
                EXPECT_EQ(lines.back(), "[truncated: exceeded 10000 lines]");
            }
        }
    }
}

TEST(CommandRunner, TimeOutKillsTheWholeProcessGroup) {
    auto start = Clock::now();
    // The shell starts a sleep in the background, prints its process id and then blocks in a
    // second sleep until the two seconds are over. Killing only the shell would leave the
    // background sleep alive, and its id on stdout lets the test check for that.
    auto r = run_command_with_timeout(sh("sleep 30 & echo $!; echo before >&2; sleep 30"), 2);
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->code, -1);
    // Output from before the kill is kept, and the notice follows it on a line of its own.
    EXPECT_EQ(r->stderr_text, "before\n[Command timed out after 2s and was killed]");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 5s);
    int grandchild = std::atoi(r->stdout_text.c_str());
    ASSERT_GT(grandchild, 0);
    // The sleep is a child of the shell and not of this process, so its end cannot be waited for
    // directly, only polled.
    EXPECT_TRUE(tarnix_test::eventually([&] { return !tarnix_test::process_alive(grandchild); }, 2s))
        << "the background sleep of the timed-out command survived";
    // Reached with a live process only when the check above has failed; it keeps the sleep from
    // outlasting the test.
    if (tarnix_test::process_alive(grandchild)) ::kill(grandchild, SIGKILL);
}

// A process the command left behind may hold the pipes open: the answer
// does not wait for it, and it is not killed (only a time-out kills).
TEST(CommandRunner, LeftBehindProcessDoesNotHoldTheAnswer) {
    const std::string sleeper = "sleep " + tarnix_test::unique_duration(976);
    // The clean-up sits in a destructor because a failed ASSERT returns from the test early, and
    // the sleeper would otherwise run on.
    struct KillAtEnd {
        std::string line;
        ~KillAtEnd() { tarnix_test::kill_all_running(line); }
    } cleanup{sleeper};
    auto start = Clock::now();
    // The shell exits right after "done", but the sleeper has inherited its stdout. A runner that
    // read until end of file would be held by the sleeper, which the five-second bound below would
    // show.
    auto r = run_command_with_timeout(sh(sleeper + " & echo done"), 30);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r->stdout_text, "done");
    EXPECT_EQ(r->code, 0);
    // Exactly one sleeper must still be running: the runner has to return without it and also
    // leave it alone.
    EXPECT_EQ(tarnix_test::processes_with_command_line(sleeper).size(), 1u);
}

// Zero means an immediate time-out, not "no limit".
TEST(CommandRunner, TimeOutOfZeroKillsAtTheFirstPoll) {
    auto start = Clock::now();
    auto r = run_command_with_timeout(sh("sleep 30"), 0);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(r->code, -1);
    // The newline before the notice is there even when the command wrote nothing to stderr.
    EXPECT_EQ(r->stderr_text, "\n[Command timed out after 0s and was killed]");
}

TEST(CommandRunner, StartFailures) {
    tarnix_test::ScratchDir dir;
    platform::ProcessSpec missing_program;
    missing_program.program = dir.path + "/no-such-program";
    auto a = run_command_with_timeout(missing_program, 5);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "Failed to spawn command: No such file or directory (os error 2)");

    // Here the program exists and only the working folder is missing; the caller gets the same
    // text as for a missing program.
    auto missing_cwd = sh("true");
    missing_cwd.cwd = dir.path + "/gone";
    auto b = run_command_with_timeout(missing_cwd, 5);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), "Failed to spawn command: No such file or directory (os error 2)");

    platform::ProcessSpec by_name;
    // A bare name, so the start has to search for it, unlike the full path above. The background
    // start reports the failure in the same words and does not answer that a server is running.
    by_name.program = "tarnix-no-such-tool";
    auto c = run_in_background(by_name);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), "Failed to spawn command: No such file or directory (os error 2)");
}

// A program name is looked up on the PATH the child gets, not on ours.
TEST(CommandRunner, ProgramFoundOnTheChildsSearchPath) {
    tarnix_test::ScratchDir dir;
    tarnix_test::write_text(dir.path + "/bin/tarnix-probe-tool", "#!/bin/sh\necho found \"$@\"\n");
    // The kernel refuses to run a script without an execute bit, so the tool could not be started
    // without this.
    std::filesystem::permissions(dir.path + "/bin/tarnix-probe-tool", std::filesystem::perms::owner_all);
    platform::ProcessSpec spec;
    spec.program = "tarnix-probe-tool";
    spec.args = {"it"};
    spec.env = {{"PATH", dir.path + "/bin:/usr/bin:/bin"}};
    auto r = run_command_with_timeout(spec, 5);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->stdout_text, "found it");

    // The tool is still on disk and only its folder is gone from the child's PATH, so the lookup
    // must follow that value.
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    auto missing = run_command_with_timeout(spec, 5);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Failed to spawn command: No such file or directory (os error 2)");
}

TEST(CommandRunner, WorkingFolderAndEnvironment) {
    tarnix_test::ScratchDir dir;
    auto spec = sh("pwd; echo \"$TARNIX_PROBE\"");
    spec.cwd = dir.path;
    // The name is given twice on purpose: the later entry wins, so the script prints "second".
    spec.env = {{"TARNIX_PROBE", "first"}, {"TARNIX_PROBE", "second"}};
    auto r = run_command_with_timeout(spec, 5);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->stdout_text, dir.path + "\nsecond");
}

TEST(CommandRunner, ObserverSeesEveryLineBeforeTheCap) {
    // The lock guards the shared list in case lines of the two streams are reported from different
    // threads.
    std::mutex m;
    std::vector<std::pair<lib::OutputStream, std::string>> seen;
    auto r = run_command_with_timeout(sh("echo a; echo b >&2; seq 1 10005"), 30,
                                      [&](lib::OutputStream s, const std::string& line) {
                                          std::lock_guard lock(m);
                                          seen.emplace_back(s, line);
                                      });
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> out;
    for (auto& [s, line] : seen)
        if (s == lib::OutputStream::out) out.push_back(line);
    // 10,006 lines: the one that finds the cap reached is seen, nothing after it.
    ASSERT_EQ(out.size(), 10001u);
    EXPECT_EQ(out.front(), "a");
    // "a" is the first line, so the number k is line k + 1 and the 10,001st line is "10000". The
    // observer gets that line although the answer no longer keeps it; the numbers 10001 to 10005
    // are not reported.
    EXPECT_EQ(out.back(), "10000");
    // A single "b" marked as stderr shows that the stream tag is right and that the cut on stdout
    // does not swallow the other stream.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::pair{lib::OutputStream::err, std::string("b")}), 1);
    EXPECT_EQ(split_lines(r->stdout_text).back(), "[truncated: exceeded 10000 lines]");
}

TEST(CommandRunner, BackgroundStartOfARunningServer) {
    auto start = Clock::now();
    const std::string server = "sleep " + tarnix_test::unique_duration(31);
    // `exec` replaces the shell, so the running process has exactly the command line that the test
    // looks for and kills afterwards.
    auto quiet = run_in_background(sh("exec " + server));
    auto took = Clock::now() - start;
    ASSERT_TRUE(quiet.has_value()) << quiet.error();
    // A server that has printed nothing is answered with this fixed notice, which says that the
    // service was started in the background. The chatty server below gets its own output back
    // instead.
    EXPECT_EQ(quiet->stdout_text, "服务已在后台启动");
    EXPECT_EQ(quiet->stderr_text, "");
    EXPECT_EQ(quiet->code, 0);
    // A process that keeps running is watched for the whole three-second window before the answer
    // comes, and code 0 then means "still running".
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(tarnix_test::processes_with_command_line(server).empty()) << "the server did not keep running";
    tarnix_test::kill_all_running(server);

    // A chatty server keeps running after the answer (its output is drained,
    // not cut off), and once it ends it is reaped.
    const std::string tick = "echo tick-" + tarnix_test::unique_duration(975) + ";";
    struct KillAtEnd {
        std::string marker;
        ~KillAtEnd() { tarnix_test::kill_all_running(marker); }
    } cleanup{tick};
    // The shell prints its own id first, so the first line of the answer names the process to
    // watch, and then it ticks about every 10 ms.
    auto chatty = run_in_background(sh("echo $$; while :; do " + tick + " sleep 0.01; done"));
    ASSERT_TRUE(chatty.has_value()) << chatty.error();
    EXPECT_EQ(chatty->code, 0);
    auto lines = split_lines(chatty->stdout_text);
    int pid = std::atoi(lines.front().c_str());
    ASSERT_GT(pid, 0);
    EXPECT_GE(lines.size(), 2u);
    // Leaves time for many more ticks after the answer. If the reading end had been closed, one of
    // these writes would raise SIGPIPE and end the shell.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(tarnix_test::process_alive(pid)) << "the server died after the answer";
    ::kill(pid, SIGKILL);
    // A zombie still has a state, so an empty one means that the ended process was also reaped.
    EXPECT_TRUE(tarnix_test::eventually([&] { return tarnix_test::process_state(pid).empty(); }, 3s))
        << "the ended background process was left a zombie";
}

TEST(CommandRunner, BackgroundStartThatEndsAtOnce) {
    auto start = Clock::now();
    auto r = run_in_background(sh("echo oops >&2; exit 1"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_LT(Clock::now() - start, 2500ms);   // before the three-second window closes
    // Once the process has ended inside the window, the answer carries its real output and exit
    // code, and the notice for running servers is not used.
    EXPECT_EQ(r->stdout_text, "");
    EXPECT_EQ(r->stderr_text, "oops");
    EXPECT_EQ(r->code, 1);
}

// Many runs at once, half of them timing out with a grandchild each: nothing
// is left running, no child is left unreaped, no descriptor stays open.
TEST(CommandRunner, ConcurrentRunsLeaveNothingBehind) {
    (void)run_command_with_timeout(sh("true"), 5);   // the first run's one-time setup
    // Counted after the warm-up run, so that descriptors opened once and kept are not mistaken for
    // leaks.
    const int fds_before = tarnix_test::open_fd_count();
    const std::string grandchild = "sleep " + tarnix_test::unique_duration(33);
    constexpr int kRuns = 64;
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes only its own element, so the results need
    // no lock. The failure count is shared and therefore atomic.
    std::vector<CommandOutput> results(kRuns);
    std::atomic<int> failures{0};
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] {
            // Odd runs start a grandchild, print its id and their number, and then block until the
            // one-second limit. Even runs print the shell's own id and their number and end by
            // themselves. Both kinds thus give two lines, the first of them a process id.
            auto script = i % 2 ? fmt::format("{0} & echo $!; echo {1}; {0}", grandchild, i)
                                : fmt::format("echo $$; echo {}", i);
            auto r = run_command_with_timeout(sh(script), i % 2 ? 1 : 10);
            if (!r) ++failures;
            else results[i] = *r;
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    std::vector<int> pids;
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        auto lines = split_lines(results[i].stdout_text);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], std::to_string(i));
        // The 32 odd runs must have been killed and the 32 even ones must have ended normally, so
        // a time-out in one run must not reach another.
        EXPECT_EQ(results[i].code, i % 2 ? -1 : 0);
        pids.push_back(std::atoi(lines[0].c_str()));
    }
    // Waiting here first lets the next check look at each id just once, since the grandchildren
    // may take a moment to go.
    EXPECT_TRUE(tarnix_test::eventually([&] { return tarnix_test::processes_running(grandchild).empty(); }, 3s))
        << "a timed-out command's process group survived";
    // These are the grandchildren of the odd runs and the shells of the even ones.
    for (int pid : pids) EXPECT_FALSE(tarnix_test::process_alive(pid)) << pid;
    EXPECT_TRUE(tarnix_test::own_children().empty()) << "a child was left unreaped";
    // (Fewer is fine: readers of earlier tests may still have been closing theirs.)
    EXPECT_TRUE(tarnix_test::eventually([&] { return tarnix_test::open_fd_count() <= fds_before; }, 2s))
        << "descriptors before " << fds_before << ", after " << tarnix_test::open_fd_count();
    // Has work to do only if a grandchild survived; it keeps a failure here from disturbing later
    // tests.
    tarnix_test::kill_all_running(grandchild);
}

TEST(CommandRunner, ValidUtf8Replacement) {
    struct Case {
        std::string in, out;
    };
    // One U+FFFD stands for each piece that cannot belong to a character, not for each broken
    // sequence. C0 can never start one, so C0 AF gives two. ED may not be followed by A0, so each
    // of the three surrogate bytes is replaced alone. E2 82 is a proper beginning that merely
    // stops, and so gives one.
    const std::string r = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{
             {"plain", "plain"},
             {"\xC3\xA9", "\xC3\xA9"},
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
             {"\xC0\xAF", r + r},                    // overlong form
             {"\xED\xA0\x80", r + r + r},            // a surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},    // beyond U+10FFFF
             {"\xE2\x82", r},                        // cut short
             {"a\xFFz", "a" + r + "z"},
         }) {
        EXPECT_EQ(platform::to_valid_utf8(c.in), c.out);
    }
}

}  // namespace
