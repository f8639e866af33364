// The shell-command commands as the interface reaches them: the real host in
// serve mode, over HTTP, with events over its event stream.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "process_probe.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// The host's event stream, read on a thread of its own.
class EventStream {
public:
    // If the connection fails, the constructor returns without a reader: payloads() stays empty
    // and the destructor has no thread to join.
    explicit EventStream(const tarnix_test::ServeHost& host) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(host.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        std::string req = "GET /events?label=main HTTP/1.1\r\nHost: " + host.host_header() +
                          "\r\nAuthorization: Bearer " + host.token() + "\r\n\r\n";
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        // Started in the constructor's body, when the members declared after reader_, the mutex
        // among them, already exist. From here on only this thread reads the socket.
        reader_ = std::thread([this] {
            std::string buf;
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The wait of 50 ms bounds how long the destructor has to wait for the thread to
                // notice stop_.
                if (::poll(&p, 1, 50) <= 0) continue;
                char chunk[8192];
                ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
                // 0 means the host closed the stream, a negative value an error. The thread ends,
                // and the events read so far stay available.
                if (n <= 0) break;
                buf.append(chunk, static_cast<std::size_t>(n));
                // One read may bring several frames or only part of one. Whole frames are taken
                // off the front, and the remainder waits in buf for the next read.
                for (auto at = buf.find("\n\n"); at != std::string::npos; at = buf.find("\n\n")) {
                    std::string frame = buf.substr(0, at);
                    buf.erase(0, at + 2);
                    // The response headers end in \r\n\r\n, which contains no \n\n, so they stay
                    // in front of the first frame. Searching for "data: " steps over them, and
                    // frames without data are skipped.
                    auto data = frame.find("data: ");
                    if (data == std::string::npos) continue;
                    auto j = json::parse(frame.substr(data + 6), nullptr, false);
                    if (j.is_discarded()) continue;
                    // Parsing is done by now, so the lock covers only the append and payloads() is
                    // not held up.
                    std::lock_guard lock(mutex_);
                    events_.push_back(std::move(j));
                }
            }
        });
    }
    // The order matters: the thread must have ended before the socket is closed, or it could poll
    // a descriptor number that has since been given to something else.
    ~EventStream() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    // The payloads of the events named `name` so far.
    std::vector<json> payloads(const std::string& name) {
        std::lock_guard lock(mutex_);
        // A copy, so the caller can go through the result while the reader appends further events.
        std::vector<json> out;
        for (const auto& e : events_)
            if (e.value("event", "") == name) out.push_back(e["payload"]);
        return out;
    }

private:
    int fd_;
    // Set by the destructor on the test's thread and read by the reader, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    // Shared between the two threads; touched only under mutex_.
    std::vector<json> events_;
};

// Checks the status without ending the test. A body that is not JSON becomes null, so the caller's
// comparison fails instead of an exception being thrown here.
json answer(const tarnix_test::HttpResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = json::parse(res.body, nullptr, false);
    return j.is_discarded() ? json() : j;
}

// All tests share one host and one home folder. Cancel ids, file names and sleep durations
// therefore have to differ between tests, or one would see or stop what another started.
class ShellCommands : public testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = std::make_unique<tarnix_test::ScratchDir>();
        const std::string home = scratch_->path;
        // The login shell's start-up file puts a folder of tools first on the search path.
        tarnix_test::write_text(home + "/.bash_profile", "PATH=\"" + home + "/bin:$PATH\"\nexport PATH\n");
        // Echoes its arguments behind a word of its own, so one line of output shows both that
        // this tool was found and what it was given.
        tarnix_test::write_text(home + "/bin/tarnix-probe-tool", "#!/bin/sh\necho \"probe $*\"\n");
        // A newly written file is not executable, and the tool could not be run by name without
        // this.
        fs::permissions(home + "/bin/tarnix-probe-tool", fs::perms::owner_all);
        // The start-up file above is bash's, so bash is the login shell here
        // whatever shell (or none) the test run inherits.
        host_ = std::make_unique<tarnix_test::ServeHost>(home, std::vector<std::string>{"SHELL=/bin/bash"});
    }
    // The host goes first, so it does not run on with its home folder deleted.
    static void TearDownTestSuite() {
        host_.reset();
        scratch_.reset();
    }
    // A failed ASSERT in SetUp keeps the test's body from running, so a host that did not start is
    // reported with its log instead of through failing requests.
    void SetUp() override { ASSERT_TRUE(host_->ready()) << host_->stderr_text(); }

    static tarnix_test::HttpResponse invoke(const std::string& command, const json& args) {
        return host_->invoke(command, args.dump());
    }

    static inline std::unique_ptr<tarnix_test::ScratchDir> scratch_;
    static inline std::unique_ptr<tarnix_test::ServeHost> host_;
};

TEST_F(ShellCommands, AnswersCommandOutput) {
    // A command that fails is still a successful request: status 200, with the exit code in the
    // answer. The last line end of each stream is dropped, so "a\nb\n" comes back as "a\nb".
    auto a = answer(invoke("run_shell_command", {{"command", "printf 'a\\nb\\n'; echo err >&2; exit 4"},
                                                 {"sandboxEnabled", false}}));
    EXPECT_EQ(a, (json{{"stdout", "a\nb"}, {"stderr", "err"}, {"code", 4}}));
}

TEST_F(ShellCommands, RejectedRequests) {
    struct Case {
        const char* command;
        json args;
        // Only the beginning of the answer is compared. For values of the wrong type the table
        // stops before the detail that follows.
        std::string error;
    };
    // The strings with a NUL give their lengths, 16 and 7, because the literals would otherwise
    // end at the NUL. The command of 3 MiB is more than Linux accepts as a single argument, so the
    // start itself fails. Ids of 201 characters are one over the limit.
    const std::vector<Case> cases = {
        {"run_shell_command", json::object(),
         "invalid args `command` for command `run_shell_command`: command run_shell_command missing required key command"},
        {"run_shell_command", {{"command", 5}}, "invalid args `command` for command `run_shell_command`: "},
        {"run_shell_command", {{"command", "true"}, {"timeout", -1}}, "invalid args `timeout` for command `run_shell_command`: "},
        {"run_shell_command", {{"command", "true"}, {"timeout", 1.5}}, "invalid args `timeout` for command `run_shell_command`: "},
        {"run_shell_command", {{"command", "true"}, {"sandboxEnabled", "no"}},
         "invalid args `sandboxEnabled` for command `run_shell_command`: "},
        {"run_shell_command", {{"command", "true"}, {"extraWritablePaths", {1}}},
         "invalid args `extraWritablePaths` for command `run_shell_command`: "},
        {"run_argv_command", {{"program", "echo"}},
         "invalid args `args` for command `run_argv_command`: command run_argv_command missing required key args"},
        {"run_shell_command_streaming", {{"command", "true"}},
         "invalid args `eventId` for command `run_shell_command_streaming`: command run_shell_command_streaming missing "
         "required key eventId"},
        {"run_shell_command", {{"command", "true"}, {"cwd", "/nonexistent-folder"}},
         "Failed to spawn command: No such file or directory (os error 2)"},
        {"run_argv_command", {{"program", "no-such-program-anywhere"}, {"args", json::array()}, {"sandboxEnabled", false}},
         "Failed to spawn command: No such file or directory (os error 2)"},
        // A NUL cannot reach a program's arguments: refused, not cut short.
        {"run_shell_command", {{"command", std::string("echo a\0; touch b", 16)}},
         "Failed to spawn command: Invalid argument (os error 22)"},
        {"run_shell_command", {{"command", "true"}, {"extraWritablePaths", {std::string("/tmp\0/x", 7)}}},
         "invalid args `extraWritablePaths` for command `run_shell_command`: path contains a NUL byte"},
        {"run_shell_command", {{"command", std::string(3 * 1024 * 1024, 'x')}, {"sandboxEnabled", false}},
         "Failed to spawn command: Argument list too long (os error 7)"},
        {"cancel_shell_command", json::object(),
         "invalid args `cancelId` for command `cancel_shell_command`: command cancel_shell_command missing required key "
         "cancelId"},
        {"cancel_shell_command", {{"cancelId", std::string(201, 'a')}},
         "invalid args `cancelId` for command `cancel_shell_command`: the id is longer than 200 characters"},
        {"cancel_shell_command", {{"cancelId", ""}},
         "invalid args `cancelId` for command `cancel_shell_command`: the id is empty"},
        {"run_shell_command", {{"command", "true"}, {"cancelId", std::string(201, 'a')}, {"sandboxEnabled", false}},
         "invalid args `cancelId` for command `run_shell_command`: the id is longer than 200 characters"},
        {"run_argv_command", {{"program", "true"}, {"args", json::array()}, {"cancelId", 7}},
         "invalid args `cancelId` for command `run_argv_command`: "},
        {"run_shell_command_streaming", {{"command", "true"}, {"eventId", "e"}, {"cancelId", ""}},
         "invalid args `cancelId` for command `run_shell_command_streaming`: the id is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto res = invoke(c.command, c.args);
        EXPECT_EQ(res.status, 400);
        EXPECT_TRUE(res.body.starts_with(c.error)) << res.body;
    }
}

TEST_F(ShellCommands, ArgumentVectorReachesTheProgramUnexpanded) {
    // No shell stands between the request and the program, with or without the sandbox. A shell
    // would have replaced $HOME and * and taken | for a pipe; echo prints them as they were sent.
    for (bool sandboxed : {false, true}) {
        auto a = answer(invoke("run_argv_command", {{"program", "/bin/echo"},
                                                    {"args", {"$HOME", "|", "*", "a b"}},
                                                    {"sandboxEnabled", sandboxed}}));
        EXPECT_EQ(a["stdout"], "$HOME | * a b") << sandboxed;
        EXPECT_EQ(a["code"], 0);
    }
}

// Children get the login shell's search path, and programs are found on it.
TEST_F(ShellCommands, LoginShellSearchPath) {
    const std::string bin = scratch_->path + "/bin";
    for (bool sandboxed : {false, true}) {
        // The program is given by its bare name and lies only in the scratch folder, so it is
        // found only if the start-up file's search path is in use.
        auto a = answer(invoke("run_argv_command",
                               {{"program", "tarnix-probe-tool"}, {"args", {"x"}}, {"sandboxEnabled", sandboxed}}));
        EXPECT_EQ(a["stdout"], "probe x") << a.dump();
        auto p = answer(invoke("run_argv_command",
                               {{"program", "/bin/sh"}, {"args", {"-c", "echo $PATH"}}, {"sandboxEnabled", sandboxed}}));
        // The inner sh expands $PATH from the environment it was given, so this shows what a child
        // really receives. The colon makes sure that the folder is a whole first entry and not
        // just the start of a longer one.
        EXPECT_TRUE(p["stdout"].get<std::string>().starts_with(bin + ":")) << p.dump();
    }
    EXPECT_NE(host_->stderr_text().find("[Tarnix PATH] Resolved from login shell: " + bin + ":"), std::string::npos)
        << host_->stderr_text();
}

// Our helper tools (the sips stand-in) are found by shell commands, after the
// login profile has set the search path anew, and by argument-list commands,
// sandboxed or not; they work on files where the command may write.
TEST_F(ShellCommands, HelperToolsOnTheSearchPath) {
    // The helpers are expected beside the binary under test, so the folder is worked out from that
    // binary's path.
    const std::string helpers = fs::path(TARNIX_BINARY).parent_path().string() + "/helpers";
    for (bool sandboxed : {false, true}) {
        SCOPED_TRACE(sandboxed);
        // command -v prints the path the shell would run, which proves that the name leads to this
        // helper and not to another program called sips.
        auto where = answer(invoke("run_shell_command", {{"command", "command -v sips"}, {"sandboxEnabled", sandboxed}}));
        EXPECT_EQ(where["stdout"], helpers + "/sips") << where.dump();
        auto argv = answer(invoke("run_argv_command", {{"program", "sips"}, {"args", {"--version"}}, {"sandboxEnabled", sandboxed}}));
        // The tool's own refusal of --version is the proof that it was started: exit code 2 and a
        // message that begins with its name.
        EXPECT_EQ(argv["code"], 2) << argv.dump();
        EXPECT_TRUE(argv["stderr"].get<std::string>().starts_with("sips: unsupported arguments.")) << argv.dump();

        tarnix_test::ScratchDir folder;
        const std::string picture = folder.path + "/it's a.png";
        // Inside single quotes a quote cannot be escaped, so the string is closed, an escaped
        // quote added and a new string opened: it's becomes 'it'\''s.
        const std::string quoted = "'" + folder.path + "/it'\\''s a.png'";
        auto made = answer(invoke("run_shell_command",
                                  {{"command", "/usr/bin/convert -size 40x20 xc:blue " + quoted + " && sips --resampleWidth 10 " +
                                                   quoted + " --out " + quoted + " && /usr/bin/identify -format %wx%h " + quoted},
                                   {"sandboxEnabled", sandboxed},
                                   {"extraWritablePaths", {folder.path}}}));
        // The width goes from 40 to 10, and the height follows in proportion, 20 * 10 / 40 = 5.
        // The first line is the output path printed by sips, the second the size that identify
        // reads from the file, which was rewritten in place.
        EXPECT_EQ(made["stdout"], picture + "\n10x5") << made.dump();
    }
}

TEST_F(ShellCommands, TimeOutAndBackground) {
    auto t = answer(invoke("run_shell_command", {{"command", "echo started; sleep 20"}, {"timeout", 1},
                                                 {"sandboxEnabled", false}}));
    // What was printed before the kill is kept. The note follows stderr after a line end, so with
    // nothing else on stderr it begins with that line end.
    EXPECT_EQ(t, (json{{"stdout", "started"}, {"stderr", "\n[Command timed out after 1s and was killed]"}, {"code", -1}}));

    // In the background the time-out plays no part: answered after about 3 s
    // with what it printed, while it goes on.
    auto start = std::chrono::steady_clock::now();
    // The particular duration serves as a mark in the process list, by which this sleep can be
    // told from others.
    const std::string server = "sleep " + tarnix_test::unique_duration(4);
    auto b = answer(invoke("run_shell_command", {{"command", "echo up; " + server}, {"background", true},
                                                 {"timeout", 1}, {"sandboxEnabled", false}}));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(b, (json{{"stdout", "up"}, {"stderr", ""}, {"code", 0}}));
    // Three seconds is also well past the time-out of 1 s, so a time-out that applied would have
    // ended the command before this answer.
    EXPECT_GE(took, 3s);
    // The sleep of about 4 s must still be running when the answer arrives after about 3 s. The
    // next line then waits for it to end by itself, so nothing is left behind for the other tests.
    EXPECT_FALSE(tarnix_test::processes_with_command_line(server).empty());
    EXPECT_TRUE(tarnix_test::eventually([&] { return tarnix_test::processes_with_command_line(server).empty(); }, 4s));
}

TEST_F(ShellCommands, SandboxHintsInTheAnswer) {
    // The request does not mention the sandbox, and the command is confined all the same: the
    // sandbox is on unless it is switched off.
    auto a = answer(invoke("run_shell_command", {{"command", "touch ~/not-here"}}));
    EXPECT_TRUE(a["stderr"].get<std::string>().starts_with(
        "[sandbox-blocked] file write or network access blocked by sandbox policy\n\n"))
        << a.dump();
    EXPECT_NE(a["code"], 0);
    // This write fails as well, but for a reason of the system's own. Without the sandbox the hint
    // must not appear, or it would blame the wrong cause.
    auto plain = answer(invoke("run_shell_command", {{"command", "touch /proc/not-here"}, {"sandboxEnabled", false}}));
    EXPECT_FALSE(plain["stderr"].get<std::string>().starts_with("[sandbox-blocked]")) << plain.dump();
}

TEST_F(ShellCommands, StreamingEmitsEveryLine) {
    // The stream is opened and the event listened for before the command starts, so that its first
    // lines cannot come too early to be seen.
    EventStream events(*host_);
    // The name ends in the eventId passed to the command below, "stream-1".
    const std::string name = "jux://command-output-stream-1";
    ASSERT_EQ(invoke("plugin:event|listen", {{"event", name}}).status, 200);
    auto a = answer(invoke("run_shell_command_streaming",
                           {{"command", "printf 'a\\nb\\n'; echo c >&2"}, {"eventId", "stream-1"}, {"sandboxEnabled", false}}));
    EXPECT_EQ(a, (json{{"stdout", "a\nb"}, {"stderr", "c"}, {"code", 0}}));
    // The events travel over a different connection from the answer and may arrive after it, so
    // they are waited for, not counted at once.
    ASSERT_TRUE(tarnix_test::eventually([&] { return events.payloads(name).size() == 3; }, 20s))
        << events.payloads(name).size();
    std::vector<json> out, err;
    // The two output streams have no fixed order between them, so the lines are sorted by stream
    // and the order is checked within each.
    for (const auto& p : events.payloads(name)) (p["stream"] == "stdout" ? out : err).push_back(p);
    EXPECT_EQ(out, (std::vector<json>{{{"stream", "stdout"}, {"line", "a"}}, {{"stream", "stdout"}, {"line", "b"}}}));
    EXPECT_EQ(err, (std::vector<json>{{{"stream", "stderr"}, {"line", "c"}}}));

    // An event id the event system refuses only loses the events.
    auto bad = answer(invoke("run_shell_command_streaming",
                             {{"command", "echo still"}, {"eventId", "bad id!"}, {"sandboxEnabled", false}}));
    EXPECT_EQ(bad["stdout"], "still");
}

// --- cancelling ---------------------------------------------------------------------

// A request sent on a thread of its own; get() gives its response (or, after
// the client's limit, an empty one).
std::future<tarnix_test::HttpResponse> send(const tarnix_test::ServeHost& host, const std::string& command,
                                            const json& args) {
    // The arguments are turned into text before the thread starts, so it does not depend on the
    // caller's json; the host is held by reference and must outlive the request. A future from
    // std::async waits in its destructor, so a test that leaves early stays until the request has
    // ended.
    return std::async(std::launch::async, [&host, command, body = args.dump()] { return host.invoke(command, body); });
}

// Signal 0 is not delivered; it only asks whether the pid exists. An ended process that has not
// been reaped still has its pid, so process_alive is asked as well.
bool gone(int pid) { return ::kill(pid, 0) != 0 || !tarnix_test::process_alive(pid); }

// The scripts create such files once they have got so far, which lets a test wait for that point
// instead of for a fixed time.
bool appears(const std::string& path) {
    return tarnix_test::eventually([&] { return fs::exists(path); }, 10s);
}

// Kills what a test started, however the test ends.
struct KillRunning {
    std::string needle;
    // Runs on a failed ASSERT too, since that is an ordinary return from the test.
    ~KillRunning() { tarnix_test::kill_all_running(needle); }
};

// The run requests of the three commands for one shell script under a cancel id.
struct RunRequest {
    std::string command;
    json args;
};
// The order of the three is used by the tests: one of them picks a request by its index. All run
// the same script, the argument-list command by way of /bin/sh -c.
std::vector<RunRequest> run_requests(const std::string& script, const std::string& cancel_id) {
    // With 300 s allowed, the time-out cannot be what ends a command while a test waits, so an
    // early end comes from the cancel.
    const json common = {{"timeout", 300}, {"sandboxEnabled", false}, {"cancelId", cancel_id}};
    std::vector<RunRequest> out = {
        {"run_shell_command", {{"command", script}}},
        {"run_shell_command_streaming", {{"command", script}, {"eventId", "cancelled-" + cancel_id}}},
        {"run_argv_command", {{"program", "/bin/sh"}, {"args", {"-c", script}}}},
    };
    for (auto& r : out) r.args.update(common);
    return out;
}

TEST_F(ShellCommands, CancelEndsTheCommandAndWhatItStartedInItsGroup) {
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string dir = scratch_->path + "/cancel-" + std::to_string(i);
        fs::create_directories(dir);
        // The base differs from round to round, 930 to 932, so the search for survivors does not
        // confuse one command's processes with another's.
        const std::string sleeper = "sleep " + tarnix_test::unique_duration(930 + static_cast<int>(i));
        KillRunning cleanup{sleeper};
        // The order of the steps counts: bg.pid is written before ready is created, so once ready
        // appears the pid can be read. The second sleep then keeps the shell itself busy until the
        // cancel.
        const std::string script =
            sleeper + " & echo $! > " + dir + "/bg.pid; echo started; touch " + dir + "/ready; " + sleeper;
        const std::string id = "run-" + std::to_string(i);
        const auto request = run_requests(script, id)[i];
        SCOPED_TRACE(request.command);

        auto running = send(*host_, request.command, request.args);
        ASSERT_TRUE(appears(dir + "/ready"));
        // True means that a running command was found under the id.
        EXPECT_EQ(answer(invoke("cancel_shell_command", {{"cancelId", id}})), json(true));
        // Well before the time-out of 300 s: the client gives up after 10 s.
        EXPECT_EQ(answer(running.get()), (json{{"stdout", "started"}, {"stderr", ""}, {"code", -1}}));

        // The pid of the sleep that the shell left in the background. Ending the shell alone would
        // not end it, so this shows that the whole group was reached.
        const int background = std::stoi(tarnix_test::read_text(dir + "/bg.pid"));
        EXPECT_TRUE(tarnix_test::eventually([&] { return gone(background); }, 5s)) << "the background sleep survived";
        EXPECT_TRUE(tarnix_test::eventually([&] { return tarnix_test::processes_running(sleeper).empty(); }, 5s));
        // Once it has ended there is nothing left to cancel.
        EXPECT_EQ(answer(invoke("cancel_shell_command", {{"cancelId", id}})), json(false));
    }
}

TEST_F(ShellCommands, CancelBeforeTheStartStopsTheCommandAtItsStart) {
    for (const auto& request : run_requests("touch " + scratch_->path + "/ran-early", "early")) {
        SCOPED_TRACE(request.command);
        (void)answer(invoke("cancel_shell_command", {{"cancelId", "early"}}));
        // A cancel that comes before its command is remembered and takes effect at the start: no
        // output and code -1, as for a cancelled run. The loop sends one ahead of each request.
        EXPECT_EQ(answer(invoke(request.command, request.args)), (json{{"stdout", ""}, {"stderr", ""}, {"code", -1}}));
    }
    // The code alone would not prove that nothing ran. All three scripts would have created this
    // file.
    EXPECT_FALSE(fs::exists(scratch_->path + "/ran-early"));
}

TEST_F(ShellCommands, CancelOfAnIdWithNothingRunningAnswersFalse) {
    auto done = answer(invoke("run_shell_command", {{"command", "echo done"}, {"cancelId", "finished"},
                                                    {"sandboxEnabled", false}}));
    EXPECT_EQ(done, (json{{"stdout", "done"}, {"stderr", ""}, {"code", 0}}));
    // 200 characters is the longest id, however many bytes they take.
    std::string longest;
    // Each round adds one character of two bytes, so the id has 200 characters in 400 bytes. A
    // limit counted in bytes would refuse it with 400, which answer() would report.
    for (int i = 0; i < 200; ++i) longest += "\xC3\xA9";   // e acute
    // An id that never had a command and one whose command has ended are treated alike. As a
    // cancel can also count for a later command, other tests should not run anything under these
    // ids.
    for (const std::string& id : {std::string("never-used"), std::string("finished"), longest}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(answer(invoke("cancel_shell_command", {{"cancelId", id}})), json(false));
    }
}

TEST_F(ShellCommands, CancelEndsEveryCommandUnderTheIdAndNoOther) {
    const std::string dir = scratch_->path + "/cancel-shared";
    fs::create_directories(dir);
    const std::string sleeper = "sleep " + tarnix_test::unique_duration(940);
    KillRunning cleanup{sleeper};
    // The file shows that the command is running; the sleep then keeps it running until it is
    // cancelled.
    auto script = [&](const std::string& name) { return "touch " + dir + "/" + name + "; " + sleeper; };
    auto first = send(*host_, "run_shell_command",
                      {{"command", script("first")}, {"cancelId", "shared"}, {"timeout", 300}, {"sandboxEnabled", false}});
    auto second = send(*host_, "run_argv_command",
                       {{"program", "/bin/sh"}, {"args", {"-c", script("second")}}, {"cancelId", "shared"},
                        {"timeout", 300}, {"sandboxEnabled", false}});
    auto other = send(*host_, "run_shell_command",
                      {{"command", "touch " + dir + "/other; sleep 1; echo survived"}, {"cancelId", "other"},
                       {"sandboxEnabled", false}});
    // All three must have started before the cancel. Otherwise it might be sent while only one
    // command is registered under the shared id, and would not show that it reaches both.
    ASSERT_TRUE(appears(dir + "/first") && appears(dir + "/second") && appears(dir + "/other"));

    EXPECT_EQ(answer(invoke("cancel_shell_command", {{"cancelId", "shared"}})), json(true));
    EXPECT_EQ(answer(first.get())["code"], -1);
    EXPECT_EQ(answer(second.get())["code"], -1);
    // Finishing its sleep and printing its last line with code 0 shows that the command under the
    // other id was not touched.
    EXPECT_EQ(answer(other.get()), (json{{"stdout", "survived"}, {"stderr", ""}, {"code", 0}}));
    EXPECT_TRUE(tarnix_test::eventually([&] { return tarnix_test::processes_running(sleeper).empty(); }, 5s));
}

TEST_F(ShellCommands, CancelEndsASandboxedCommandWithEverythingInside) {
    const std::string sleeper = "sleep " + tarnix_test::unique_duration(941);
    KillRunning cleanup{sleeper};
    // Three sleeps: one in the background, one moved by setsid into a session of its own, and one
    // in the foreground. A signal to the process group would miss the second, so ending the
    // sandbox must take everything inside with it.
    auto running = send(*host_, "run_shell_command",
                        {{"command", sleeper + " & setsid " + sleeper + " & " + sleeper}, {"cancelId", "sandboxed"},
                         {"timeout", 300}});
    // Waits until all three are up, so that the cancel also meets the detached one.
    ASSERT_TRUE(
        tarnix_test::eventually([&] { return tarnix_test::processes_with_command_line(sleeper).size() == 3; }, 10s));

    EXPECT_EQ(answer(invoke("cancel_shell_command", {{"cancelId", "sandboxed"}})), json(true));
    EXPECT_EQ(answer(running.get())["code"], -1);
    EXPECT_TRUE(tarnix_test::eventually([&] { return tarnix_test::processes_running(sleeper).empty(); }, 5s))
        << "a process of the cancelled sandbox survived";
}

}  // namespace
