// The MCP process bridge driven through its commands in-process, with real
// child processes: events captured by host-side listeners while the test
// thread runs the main context.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_override.hpp"
#include "framework/app.hpp"
#include "app/command_table.hpp"
#include "process/login_shell.hpp"
#include "mcp/mcp_bridge.hpp"
#include "mcp/mcp_state.hpp"
#include "test_app.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

const std::string kReplacement = "\xEF\xBF\xBD";   // U+FFFD

// Waits (bounded) for `done`, running the main context meanwhile, where the
// events are delivered; then runs what is ready (a while at most: a child
// that writes without end keeps it busy).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The condition is checked before the deadline, so one that already holds succeeds even with
    // no time left. A condition that is never true turns the call into a plain wait that keeps
    // delivering events for the whole limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block, since a condition may also change on another thread
        // without waking the context. The short sleep keeps an idle wait from spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    // Events that were ready along with the awaited one are delivered here, so a caller may find
    // more events than it waited for. After a timeout this step is skipped.
    for (int turn = 0; turn < 1000 && g_main_context_iteration(nullptr, FALSE); ++turn) {
    }
    return true;
}

// An answer that arrives later, from any thread.
class Pending {
public:
    void set(framework::CommandResult r) {
        std::lock_guard lock(mutex_);
        result_ = std::move(r);
    }
    bool ready() const {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }
    framework::CommandResult get() const {
        std::lock_guard lock(mutex_);
        // Only valid once ready() is true, as the optional is read unchecked. The caller gets a
        // copy, made under the lock.
        return *result_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<framework::CommandResult> result_;
};

// One entry of the fixture's log; its place in the log is its place in the delivery order.
struct Event {
    std::string name;
    json payload;
};

// A fresh temporary folder, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char templ[] = "/tmp/tarnix-mcp-XXXXXX";
        path = ::mkdtemp(templ);
    }
    ~TempDir() {
        // With an error code remove_all reports failures without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string write_script(const std::string& name, const std::string& body) const {
        auto file = path / name;
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete on disk before anything runs it.
        std::ofstream(file) << "#!/bin/sh\n" << body;
        fs::permissions(file, fs::perms::owner_all);
        return file.string();
    }
};

// Tests send commands by name through the application and look at the bridge's state directly
// through the shared mcp_. Events reach the listeners only while a test runs the main context, so
// the log is touched by the test's thread alone and has no lock. A test that must hold delivery
// back therefore avoids call() and pump_until() and polls with wait_undelivered().
class McpBridge : public testing::Test {
protected:
    // As the application does at start: a write to a child that is gone
    // fails with a broken pipe instead of ending this process.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        // This thread owns the main context, as the event loop's thread does,
        // so events from other threads queue up for it in order.
        ASSERT_TRUE(g_main_context_acquire(nullptr));
        framework::Builder b;
        // The application gets the same state object the fixture keeps, which lets the helpers
        // below read the process table and the queues the commands work on.
        b.manage(mcp_);
        b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>()));
        b.commands(lib::command_table());
        auto built = b.build(framework::AppContext{});
        ASSERT_TRUE(built.has_value());
        app_ = std::move(*built);
    }
    void TearDown() override {
        // Every child ends with its readers before the application goes.
        (void)tarnix_test::capture_stderr([&] { lib::kill_all_mcp_children(*mcp_); });
        // Runs the context a little longer so that the last events of the killed children are
        // handled while the application still exists. The context is released only after the
        // application has gone.
        pump_until([] { return false; }, 50ms);
        app_.reset();
        g_main_context_release(nullptr);
    }

    // Subscribes to the three events of `id`, in one log kept in delivery order.
    void listen(const std::string& id) {
        for (const char* kind : {"mcp-msg-", "mcp-err-", "mcp-close-"}) {
            std::string name = kind + id;
            // The name is captured by value because the loop's string is gone by the time an event
            // arrives.
            app_->listen(name, [this, name](const json& payload) { events_.push_back({name, payload}); });
        }
    }
    // Payloads are read as strings, so an event carrying any other JSON type throws and fails the
    // test that asks for it.
    std::vector<std::string> payloads(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload.get<std::string>());
        return out;
    }
    std::size_t count(const std::string& name) const { return payloads(name).size(); }

    // Returns at once without running the main context, so several commands can be under way
    // together. The callback shares ownership of the answer holder, so an answer that comes after
    // the test gave up waiting still has somewhere to go.
    std::shared_ptr<Pending> start(const std::string& command, json args) {
        auto pending = std::make_shared<Pending>();
        app_->invoke(framework::Request{command, std::move(args), "main",
                                        [pending](framework::CommandResult r) { pending->set(std::move(r)); }});
        return pending;
    }
    // Waits at most 20 seconds and turns silence into an error value, so a command that never
    // answers fails one test instead of hanging the run. Waiting runs the main context, so events
    // may be delivered before this returns.
    framework::CommandResult call(const std::string& command, json args) {
        auto pending = start(command, std::move(args));
        if (!pump_until([&] { return pending->ready(); }))
            return std::unexpected(std::string("<no answer from ") + command + ">");
        return pending->get();
    }
    // Subscribes before the start, since a quick child can print and end before the command's
    // answer is seen. Each call subscribes anew: starting the same id twice through this helper
    // logs its later events twice.
    framework::CommandResult spawn(const std::string& id, const std::string& command, std::vector<std::string> args,
                                   json env = json::object()) {
        listen(id);
        return call("mcp_spawn", {{"id", id}, {"command", command}, {"args", args}, {"env", env}});
    }
    // A shell one-liner as the server.
    framework::CommandResult spawn_sh(const std::string& id, const std::string& script, json env = json::object()) {
        return spawn(id, "/bin/sh", {"-c", script}, std::move(env));
    }
    bool closed(const std::string& id, std::chrono::milliseconds limit = 20s) {
        return pump_until([&] { return count("mcp-close-" + id) > 0; }, limit);
    }
    // The shared pointer keeps the entry readable after a kill has taken it out of the table,
    // which is how tests look at the pid or the queue of a removed child. Null when the id is not
    // in the table.
    std::shared_ptr<lib::McpProcess> entry(const std::string& id) {
        std::lock_guard lock(mcp_->mutex);
        auto it = mcp_->processes.find(id);
        return it == mcp_->processes.end() ? nullptr : it->second;
    }
    // Bytes of the child's lines not yet delivered; of all children.
    std::size_t queued(const std::string& id) {
        // An id missing from the table counts as 0, so this cannot show what a kill did to the
        // queue; for that a test keeps the entry and asks the outflow itself.
        auto proc = entry(id);
        return proc && proc->output ? mcp_->outflow->queued_bytes(*proc->output) : 0;
    }
    std::size_t queued_in_all() const { return mcp_->outflow->queued_bytes(); }
    // Both reader threads of the child have ended (its writer runs until it is killed).
    bool readers_done(const std::string& id) {
        auto proc = entry(id);
        // An unknown id answers false. Waiting for the readers therefore has to come before the
        // kill that removes the entry.
        if (!proc) return false;
        std::lock_guard lock(proc->threads_mutex);
        return proc->threads <= 1;
    }
    // Empty both for an unknown id and for a child whose end has not been recorded yet.
    std::optional<platform::ExitStatus> exit_status(const std::string& id) {
        auto proc = entry(id);
        if (!proc) return std::nullopt;
        std::lock_guard lock(proc->child_mutex);
        return proc->exit_status;
    }
    // The environment the child `env` printed, one "NAME=value" line each.
    std::map<std::string, std::string> child_env(const std::string& id) {
        std::map<std::string, std::string> out;
        for (const auto& line : payloads("mcp-msg-" + id)) {
            // Splits at the first equals sign only, so "A=b=c" gives the name A and the value
            // "b=c". Lines without one are passed over.
            auto eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }

    std::shared_ptr<lib::McpState> mcp_ = std::make_shared<lib::McpState>();
    std::unique_ptr<framework::App> app_;
    std::vector<Event> events_;
};

// Waits (bounded) for `done` without running the main context, so that
// nothing is delivered meanwhile.
bool wait_undelivered(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    // Only sleeps between checks. Conditions given here must depend on files, queues or other
    // threads, because an event counter cannot move while the main context stands still.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The process's state letter from /proc ('\0' once it is gone).
char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // last closing one is the reliable mark. In "42 (sleep) S 1" it is at index 9 and the state
    // letter at 11. A process that is gone gives an empty text and so '\0'.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '\0';
    return stat[close + 2];
}

// A zombie has ended and only waits to be reaped, so it does not count as running.
bool running(int pid) {
    char st = process_state(pid);
    return st != '\0' && st != 'Z';
}

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match so that a longer field name with the same beginning is
        // not taken. stol skips the blanks before the number and stops at the unit. A field that
        // is not there gives -1.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// --- lines --------------------------------------------------------------------------------

TEST_F(McpBridge, OutputLinesBecomeTrimmedMessagesAndCloseComesLast) {
    ASSERT_TRUE(spawn_sh("lines", R"(printf '  {"a": 1}  \r\n\n   \n\t{"b":2}\r\n{"last":true}'; )"
                                  R"(printf 'warn one\n\n  spaced  \r\nend' >&2)")
                    .has_value());
    ASSERT_TRUE(closed("lines"));
    // The close event follows standard output only. Standard error has its own reader and may
    // still be delivering, so its four lines are awaited separately.
    ASSERT_TRUE(pump_until([&] { return count("mcp-err-lines") == 4; }));
    // Standard output loses the blanks around each line, and lines of nothing but blanks vanish.
    // Standard error loses only the line ending: its empty line and the blanks around "spaced"
    // stay.
    EXPECT_EQ(payloads("mcp-msg-lines"), (std::vector<std::string>{R"({"a": 1})", R"({"b":2})", R"({"last":true})"}));
    EXPECT_EQ(payloads("mcp-err-lines"), (std::vector<std::string>{"warn one", "", "  spaced  ", "end"}));
    EXPECT_EQ(payloads("mcp-close-lines"), (std::vector<std::string>{""}));
    // The final line without a line feed came before the end.
    std::vector<std::string> stdout_order;
    for (const auto& e : events_)
        if (e.name != "mcp-err-lines") stdout_order.push_back(e.name);
    EXPECT_EQ(stdout_order.back(), "mcp-close-lines");
}

TEST_F(McpBridge, WrittenMessagesComeBackThroughAnEchoingServer) {
    // An empty IFS and -r make read hand back blanks and backslashes untouched. It returns only at
    // a line feed, and the messages below contain none, so an echo also proves that mcp_write ends
    // each message with one.
    ASSERT_TRUE(spawn_sh("echo", "while IFS= read -r l; do printf '%s\\n' \"$l\"; done").has_value());
    for (const char* m : {R"({"jsonrpc":"2.0","id":1})", R"({"jsonrpc":"2.0","id":2,"params":"ü €"})"})
        EXPECT_TRUE(call("mcp_write", {{"id", "echo"}, {"message", m}}).has_value());
    ASSERT_TRUE(pump_until([&] { return count("mcp-msg-echo") == 2; }));
    EXPECT_EQ(payloads("mcp-msg-echo"),
              (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1})", R"({"jsonrpc":"2.0","id":2,"params":"ü €"})"}));
    EXPECT_EQ(count("mcp-close-echo"), 0u);
}

TEST_F(McpBridge, InvalidUtf8IsReplacedAndReadingGoesOn) {
    // Octal 377 and 300 are each a single byte that no UTF-8 text can hold. The three bytes 355
    // 240 200 encode a surrogate, which UTF-8 forbids; how many replacement characters they become
    // is left open, so the second line is checked only at its two ends.
    ASSERT_TRUE(spawn_sh("bytes", R"(printf 'a\377b\n{"ok":1}\n'; printf 'x\300\n\355\240\200y\n' >&2)").has_value());
    ASSERT_TRUE(closed("bytes"));
    ASSERT_TRUE(pump_until([&] { return count("mcp-err-bytes") == 2; }));
    EXPECT_EQ(payloads("mcp-msg-bytes"), (std::vector<std::string>{"a" + kReplacement + "b", R"({"ok":1})"}));
    auto errs = payloads("mcp-err-bytes");
    EXPECT_EQ(errs[0], "x" + kReplacement);
    EXPECT_TRUE(errs[1].ends_with("y") && errs[1].find(kReplacement) == 0) << errs[1];
}

// What read_lines handed over, by callback: whole lines in one list, the kept beginnings of
// overlong lines in the other.
struct Fed {
    std::vector<std::string> lines, cuts;
};

// Plays `data` to read_lines as a source that gives at most `chunk` bytes a time. Eight bytes in
// chunks of 3 arrive as 3, 3 and 2; the next read gives 0, which is the end of the input.
Fed feed(const std::string& data, std::size_t max, std::size_t chunk) {
    Fed out;
    std::size_t at = 0;
    lib::read_lines(
        [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
            std::size_t n = std::min({chunk, buffer.size(), data.size() - at});
            std::copy_n(data.data() + at, n, buffer.data());
            at += n;
            return n;
        },
        max, {[&](std::string l) { out.lines.push_back(std::move(l)); }, [&](std::string c) { out.cuts.push_back(std::move(c)); }});
    return out;
}

TEST(McpBridgeLines, LinesOverTheBoundAreCutAndTheRestOfThemSkipped) {
    struct Case {
        const char* what;
        std::string data;
        std::vector<std::string> lines, cuts;
    };
    // The bound is 8 bytes. "12345678" followed by CR LF still fits, since the line ending does
    // not count. One byte more makes a cut of the first 8, and everything up to the line feed is
    // skipped. An overlong line is reported once however long it grows. Where byte 8 is the first
    // half of a two-byte character, the cut ends before it, at 7 bytes.
    const std::vector<Case> cases = {
        {"short lines", "ab\r\ncd\n\nlast", {"ab", "cd", "", "last"}, {}},
        {"exactly the bound, with CR LF", "12345678\r\nok\n", {"12345678", "ok"}, {}},
        {"over the bound, then a line", "123456789abcdef\nok\n", {"ok"}, {"12345678"}},
        {"endless line", std::string(5000, 'z'), {}, {"zzzzzzzz"}},
        {"endless line, then its end and another", std::string(5000, 'z') + "\nnext\n", {"next"}, {"zzzzzzzz"}},
        {"a character cut at the bound", "1234567\xC3\xBC" "9\nok\n", {"ok"}, {"1234567"}},
        {"invalid bytes", "a\xFF\n\xC3\n", {"a" + kReplacement, kReplacement}, {}},
    };
    for (const auto& c : cases) {
        // The same result is demanded however the bytes are split. Single bytes put a read border
        // inside CR LF and inside the two-byte character; 8192 offers each input whole, as far as
        // the reader's buffer takes it.
        for (std::size_t chunk : {1u, 3u, 8192u}) {
            auto got = feed(c.data, 8, chunk);
            EXPECT_EQ(got.lines, c.lines) << c.what << ", chunks of " << chunk;
            EXPECT_EQ(got.cuts, c.cuts) << c.what << ", chunks of " << chunk;
        }
    }
}

TEST_F(McpBridge, AnEndlessLineKeepsMemoryBoundedAndLaterLinesArrive) {
    constexpr long kFedMiB = 1024;
    // The peak is counted from here on.
    bool peak_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    long before = status_kib("VmRSS");
    // The shift turns MiB into bytes: 1024 << 20 is 1 GiB of zero bytes without a line feed, all
    // of it one line to the reader.
    ASSERT_TRUE(spawn_sh("endless", "head -c " + std::to_string(kFedMiB << 20) + R"( /dev/zero; printf '\n{"after":1}\n')")
                    .has_value());
    ASSERT_TRUE(closed("endless", 120s));
    // Without the reset the recorded peak could stem from an earlier test, so the current size
    // stands in for it.
    long grown_kib = (peak_reset ? status_kib("VmHWM") : status_kib("VmRSS")) - before;
    // A quarter of what was fed, in KiB: (1024 / 4) << 10 is 262144, or 256 MiB. Collecting the
    // whole line before cutting it would go far past that.
    EXPECT_LT(grown_kib, (kFedMiB / 4) << 10) << "peak growth " << grown_kib << " KiB for " << kFedMiB << " MiB fed";
    // The cut line is dropped with a notice; the next one arrives.
    EXPECT_EQ(payloads("mcp-msg-endless"), (std::vector<std::string>{R"({"after":1})"}));
    EXPECT_EQ(payloads("mcp-err-endless"), (std::vector<std::string>{std::string(lib::kMcpLineCutNotice)}));
}

// The later line comes a second after the cut one: a standard-error line
// that finds the child's share taken by an undelivered one is dropped, which
// is not what this test is about.
TEST_F(McpBridge, AStandardErrorLineOverTheBoundIsKeptUpToTheBound) {
    ASSERT_TRUE(spawn_sh("long-err", "head -c 20000000 /dev/zero | tr '\\0' e >&2; printf '\n' >&2; sleep 1; printf 'err-after\n' >&2").has_value());
    ASSERT_TRUE(pump_until([&] { return count("mcp-err-long-err") == 2; }, 60s));
    auto errs = payloads("mcp-err-long-err");
    // An overlong line on standard error is still delivered, shortened and marked, whereas on
    // standard output the cut part is dropped and a notice is sent on the error channel.
    EXPECT_EQ(errs[0], std::string(lib::kMaxMcpLineBytes, 'e') + std::string(lib::kMcpCutMark));
    EXPECT_EQ(errs[1], "err-after");
}

// Lines of about 1 KiB, "{n} xxx…", numbered from 0: the shell command that
// prints `lines` of them.
std::string numbered_lines(long lines) {
    // awk's sprintf makes 1000 blanks and gsub turns them into x, so the padding is built once.
    // Each line is its number, a blank and the padding.
    return "awk 'BEGIN { pad = sprintf(\"%1000s\", \"\"); gsub(/ /, \"x\", pad); for (i = 0; i < " +
           std::to_string(lines) + "; i++) print i \" \" pad }'";
}

// Line `n` of numbered_lines, as delivered.
std::string numbered_line(long n) { return std::to_string(n) + " " + std::string(1000, 'x'); }

// Follows one numbered stream as it is delivered: every line whole and in
// order, or (with gaps allowed) in order with lines left out.
struct NumberedFlow {
    bool gaps_allowed = false;
    long next = 0;   // the number expected next
    long seen = 0;
    bool in_order = true;
    void take(const std::string& line) {
        long n = std::strtol(line.c_str(), nullptr, 10);
        // The flag is only ever cleared, so one bad line anywhere in the stream shows at the end.
        if (n < next || (n != next && !gaps_allowed) || line != numbered_line(n)) in_order = false;
        next = n + 1;
        ++seen;
    }
};

// How many standard-error lines the log says were dropped for `id`, and in
// how many log lines.
std::pair<long, int> told_drops(const std::string& log, const std::string& id) {
    const std::string head = "[MCP] " + id + ": ";
    const std::string tail = " standard-error lines dropped, written faster than they could be delivered\n";
    long dropped = 0;
    int lines = 0;
    for (auto at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        auto end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        auto number_at = head.size();
        auto number_end = line.find(' ', number_at);
        // Other log lines about the same child share the head, so only those whose text after the
        // number equals the tail are counted. "[MCP] flood: 12" followed by the tail adds 12 to
        // the sum and 1 to the lines.
        if (number_end == std::string::npos || line.substr(number_end) != tail) continue;
        dropped += std::stol(line.substr(number_at, number_end - number_at));
        ++lines;
    }
    return {dropped, lines};
}

// Linux lists one folder per thread of this process there.
long thread_count() {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
}

TEST_F(McpBridge, AChildFloodingItsOutputIsHeldUpUntilTheLinesAreDelivered) {
    constexpr long kLinesPerStream = 150000;   // about 300 MiB in all
    // Multiplication binds tighter than the shift: 2 * 150000 * 1008 bytes are 302400000, which
    // shifted by 20 gives 288 MiB.
    constexpr long kFedMiB = 2 * kLinesPerStream * 1008 >> 20;
    // Standard output must arrive without a gap, while standard error may lose lines but must keep
    // their order.
    NumberedFlow out, err{.gaps_allowed = true};
    bool closed = false, msg_after_close = false;
    // These listeners check each line as it passes. The fixture's listen() would store all the
    // lines in its log, so spawn() is not used here either.
    app_->listen("mcp-msg-flood", [&](const json& p) {
        if (closed) msg_after_close = true;
        out.take(p.get<std::string>());
    });
    app_->listen("mcp-err-flood", [&](const json& p) { err.take(p.get<std::string>()); });
    app_->listen("mcp-close-flood", [&](const json&) { closed = true; });

    bool peak_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    long before = status_kib("VmRSS");
    long grown_kib = 0;
    // The two generators run side by side, one on each stream, and the shell's wait keeps the
    // child alive until both are done.
    const std::string gen = numbered_lines(kLinesPerStream);
    // An ASSERT inside the lambda leaves only the lambda. The checks after it still run, on
    // whatever was collected so far.
    std::string log = tarnix_test::capture_stderr([&] {
        ASSERT_TRUE(call("mcp_spawn", {{"id", "flood"},
                                       {"command", "/bin/sh"},
                                       {"args", {"-c", gen + " & " + gen + " >&2; wait"}},
                                       {"env", json::object()}})
                        .has_value());

        // The main thread takes nothing for a while: until this process stops
        // growing, the child has written everything, or the growth is plainly
        // past the bound.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        auto steady_since = std::chrono::steady_clock::now();
        long last = status_kib("VmRSS");
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            long now_kib = status_kib("VmRSS");
            if (now_kib - before > (kFedMiB / 2) << 10) break;
            // Only a change of more than 1 MiB counts as growth and restarts the clock. Two
            // seconds without one means the readers have stopped taking lines or the child has
            // finished.
            if (std::abs(now_kib - last) > 1024) {
                last = now_kib;
                steady_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - steady_since > 2s) {
                break;
            }
        }
        // Measured before the backlog is delivered, so it shows what piled up while nobody took
        // the lines.
        grown_kib = (peak_reset ? status_kib("VmHWM") : status_kib("VmRSS")) - before;

        // Delivered at last: every output line, whole and in order, the end
        // last; standard error lost what came over its share.
        ASSERT_TRUE(pump_until([&] { return closed && readers_done("flood"); }, 180s))
            << out.seen << " + " << err.seen << " lines";
        // The kill comes after both readers have ended, because a kill drops lines still queued
        // and they would be missing from the totals. It stays inside the capture so that anything
        // logged up to this point is counted.
        ASSERT_TRUE(call("mcp_kill", {{"id", "flood"}}).has_value());
    });
    // Under the address and thread checkers freed memory stays resident for a
    // while (quarantine, shadow memory), so the figure says nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(grown_kib, (kFedMiB / 3) << 10) << "peak growth " << grown_kib << " KiB for " << kFedMiB << " MiB written";
#else
    (void)grown_kib;
#endif
    EXPECT_EQ(out.seen, kLinesPerStream);
    EXPECT_TRUE(out.in_order);
    EXPECT_FALSE(msg_after_close);
    // How much of standard error outran its share depends on how fast the
    // checkers let the readers go; what was lost is told, once.
    EXPECT_TRUE(err.in_order);
    auto [dropped, told] = told_drops(log, "flood");
    EXPECT_EQ(told, dropped > 0 ? 1 : 0) << log;
    // Each standard-error line is either delivered or counted as dropped, so the two numbers must
    // add up to what was written.
    EXPECT_EQ(err.seen + dropped, kLinesPerStream);
}

TEST_F(McpBridge, StandardErrorLinesOverTheShareAreDroppedCountedAndToldOnce) {
    constexpr long kLines = 40000;   // about 40 MiB, more than standard error may hold
    TempDir dir;
    const auto marker = dir.path / "written";
    NumberedFlow err{.gaps_allowed = true};
    std::vector<std::string> msgs;
    bool closed = false;
    app_->listen("mcp-err-drops", [&](const json& p) { err.take(p.get<std::string>()); });
    app_->listen("mcp-msg-drops", [&](const json& p) { msgs.push_back(p.get<std::string>()); });
    app_->listen("mcp-close-drops", [&](const json&) { closed = true; });
    std::string log = tarnix_test::capture_stderr([&] {
        // Calls the command without spawn(), as the listeners above already follow this child. The
        // marker is touched only when awk has ended, and the line on standard output comes after
        // it.
        ASSERT_TRUE(call("mcp_spawn", {{"id", "drops"},
                                       {"command", "/bin/sh"},
                                       {"args", {"-c", numbered_lines(kLines) + " >&2; touch '" + marker.string() +
                                                           R"('; echo '{"after":1}')"}},
                                       {"env", json::object()}})
                        .has_value());
        // Nothing is delivered until the child has written all of it: the
        // reader took every line, and queued what the share holds.
        ASSERT_TRUE(wait_undelivered([&] { return fs::exists(marker); }));
        // Standard error may fill half of the child's share. The 2048 bytes on top leave room for
        // the small line on standard output, which may be queued by now.
        EXPECT_LE(queued("drops"), lib::kMcpQueuedBytes / 2 + 2048);
        ASSERT_TRUE(pump_until([&] { return closed && readers_done("drops"); }, 120s));
        ASSERT_TRUE(call("mcp_kill", {{"id", "drops"}}).has_value());
    });
    auto [dropped, told] = told_drops(log, "drops");
    // Thousands of dropped lines must lead to one log line with the sum, not to one each.
    EXPECT_EQ(told, 1) << log;
    EXPECT_GT(dropped, 0);
    EXPECT_GT(err.seen, 0);
    EXPECT_EQ(err.seen + dropped, kLines);
    EXPECT_TRUE(err.in_order);
    // Standard output lost nothing.
    EXPECT_EQ(msgs, (std::vector<std::string>{R"({"after":1})"}));
}

TEST_F(McpBridge, TheLinesOfAllChildrenStayWithinOneBudgetAndAKillDropsAChildsLines) {
    constexpr std::size_t kChildren = 4;
    // The budget is divided evenly among the running children, so each of the four may queue a
    // quarter of it.
    constexpr std::size_t kShare = lib::kMcpQueuedBytes / kChildren;
    std::vector<std::string> ids;
    std::map<std::string, std::size_t> lines, closes;
    // Each waits for a word on its standard input, then writes lines without end on both streams.
    const std::string script =
        "read go; yes " + std::string(200, 'o') + " & exec yes " + std::string(200, 'e') + " >&2";
    for (std::size_t i = 0; i < kChildren; ++i) {
        const std::string id = "full-" + std::to_string(i);
        ids.push_back(id);
        for (const char* kind : {"mcp-msg-", "mcp-err-"}) app_->listen(kind + id, [&, id](const json&) { ++lines[id]; });
        app_->listen("mcp-close-" + id, [&, id](const json&) { ++closes[id]; });
        ASSERT_TRUE(call("mcp_spawn", {{"id", id}, {"command", "/bin/sh"}, {"args", {"-c", script}}, {"env", json::object()}})
                        .has_value());
    }
    // The word is given only when all four are running. A child that started writing while it was
    // alone could have filled more than a quarter.
    for (const auto& id : ids) ASSERT_TRUE(call("mcp_write", {{"id", id}, {"message", "go"}}).has_value());

    // Nothing is delivered from here on: every child fills its share and waits.
    ASSERT_TRUE(wait_undelivered([&] {
        // A full share can still have a little room that is too small for the next line, hence the
        // allowance of 1024 bytes.
        return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return queued(id) + 1024 >= kShare; });
    })) << queued_in_all() << " bytes queued";
    // The children keep trying to write all the while, so the limits are checked several times and
    // not just at the moment they are reached.
    for (int sample = 0; sample < 5; ++sample) {
        EXPECT_LE(queued_in_all(), lib::kMcpQueuedBytes);
        for (const auto& id : ids) EXPECT_LE(queued(id), kShare) << id;
        std::this_thread::sleep_for(50ms);
    }

    // A kill drops the child's lines at once.
    auto first = entry(ids[0]);
    ASSERT_TRUE(call("mcp_kill", {{"id", ids[0]}}).has_value());
    // Taken after the kill has answered, because waiting for the answer may itself deliver lines.
    // From here on the count must stand still.
    const std::size_t lines_at_kill = lines[ids[0]];
    // Asked through the entry saved before the kill; the id is no longer in the table, and
    // queued() would say 0 in any case.
    EXPECT_EQ(mcp_->outflow->queued_bytes(*first->output), 0u);
    EXPECT_LE(queued_in_all(), lib::kMcpQueuedBytes);
    for (std::size_t i = 1; i < kChildren; ++i) ASSERT_TRUE(call("mcp_kill", {{"id", ids[i]}}).has_value());
    EXPECT_EQ(queued_in_all(), 0u);
    // Their ends are still told; none of the dropped lines comes.
    ASSERT_TRUE(pump_until([&] {
        // The close event is not dropped with the lines. Exactly one is expected for each child.
        return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return closes[id] == 1; });
    }));
    EXPECT_EQ(lines[ids[0]], lines_at_kill);
    EXPECT_EQ(queued_in_all(), 0u);
}

TEST_F(McpBridge, AFloodingChildDoesNotHoldUpAnotherChildsLines) {
    constexpr long kQuietLines = 2000;
    std::size_t flood_events = 0;
    // Stays empty until the last quiet line arrives, which tells "never arrived" apart from a
    // count of zero.
    std::optional<std::size_t> flood_events_at_last_quiet_line;
    bool quiet_ended = false;
    std::vector<std::string> quiet;
    for (const char* kind : {"mcp-msg-flood", "mcp-err-flood"})
        app_->listen(kind, [&](const json&) { ++flood_events; });
    app_->listen("mcp-msg-quiet", [&](const json& p) {
        quiet.push_back(p.get<std::string>());
        if (quiet.size() == static_cast<std::size_t>(kQuietLines)) flood_events_at_last_quiet_line = flood_events;
    });
    // The end is told once the child has exited, which a loaded machine may
    // notice late while the flood's lines keep coming: the turns are counted
    // up to the quiet child's last line.
    app_->listen("mcp-close-quiet", [&](const json&) { quiet_ended = true; });
    auto spawn_quietly = [&](const std::string& id, const std::string& script) {
        return call("mcp_spawn", {{"id", id}, {"command", "/bin/sh"}, {"args", {"-c", script}}, {"env", json::object()}});
    };
    // The queue charges every line its length plus a fixed overhead, so the expected total has to
    // be worked out the same way to tell when all the quiet lines are in it.
    auto cost = [](const std::string& line) { return line.size() + lib::kMcpEventOverheadBytes; };
    std::vector<std::string> expected;
    std::size_t expected_bytes = 0;
    for (long i = 0; i < kQuietLines; ++i) {
        expected.push_back("quiet " + std::to_string(i));
        expected_bytes += cost(expected.back());
    }
    TempDir dir;
    // A file gives the signal because mcp_write through call() would run the main context and
    // begin delivering before both queues are filled.
    const auto go = dir.path / "go";
    ASSERT_TRUE(spawn_quietly("quiet", "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; awk 'BEGIN { for (i = 0; i < " +
                                           std::to_string(kQuietLines) + "; i++) print \"quiet \" i }'")
                    .has_value());
    ASSERT_TRUE(spawn_quietly("flood", "yes " + std::string(200, 'o') + " & exec yes " + std::string(200, 'e') + " >&2")
                    .has_value());
    // With two children running, half of the budget is the flood's share, and reaching it means
    // its backlog is as large as it can get.
    ASSERT_TRUE(wait_undelivered([&] { return queued("flood") + 1024 >= lib::kMcpQueuedBytes / 2; }));

    // The quiet child's lines are all queued beside the flood's before the
    // main thread takes more.
    std::ofstream(go.string()) << "go";
    ASSERT_TRUE(wait_undelivered([&] { return queued("quiet") >= expected_bytes; }));
    // Confirms that the wait delivered nothing, so the count taken next is a true starting point.
    ASSERT_TRUE(quiet.empty());
    const std::size_t flood_events_at_start = flood_events;

    // Taken in turns: the flood gets about as many lines through as the
    // quiet child, not its backlog first.
    ASSERT_TRUE(pump_until([&] { return quiet_ended; }, 60s));
    EXPECT_EQ(quiet, expected);
    ASSERT_TRUE(flood_events_at_last_quiet_line.has_value());
    // Turns of one line each would let about 2000 flood lines through beside the 2000 quiet ones;
    // the limit of 6000 leaves room for uneven turns but not for a queue that is emptied first
    // come, first served.
    EXPECT_LT(*flood_events_at_last_quiet_line - flood_events_at_start, static_cast<std::size_t>(3 * kQuietLines));
}

// --- the child's environment ----------------------------------------------------------------

TEST_F(McpBridge, SearchPathComesFromEnvOrTheLoginShell) {
    TempDir dir;
    dir.write_script("tarnix-mcp-probe", "echo \"PATH=$PATH\"\n");
    tarnix_test::EnvOverride own;
    own.set("PATH", "/usr/bin:/bin");
    const std::optional<std::string> login = lib::LOGIN_SHELL_PATH.get();
    // The login shell may have given no value on this machine, and then the child gets this
    // process's own PATH.
    const std::string expected_default = login ? *login : "/usr/bin:/bin";
    struct Case {
        const char* id;
        json env;
        std::string command;
        std::string path;
    };
    // The first program has a bare name and lies only in the folder that `env` names, so finding
    // it proves that the search uses the given PATH. Its script needs no other folder, as echo is
    // built into the shell. In the last case "Path" is a different variable: it is passed on but
    // does not replace the search path.
    const std::vector<Case> cases = {
        {"only-folder", {{"PATH", dir.path.string()}}, "tarnix-mcp-probe", dir.path.string()},
        {"empty-env", json::object(), "/usr/bin/env", expected_default},
        {"mixed-case", {{"Path", "/nowhere"}}, "/usr/bin/env", expected_default},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(spawn(c.id, c.command, {}, c.env).has_value()) << c.id;
        ASSERT_TRUE(closed(c.id)) << c.id;
        EXPECT_EQ(child_env(c.id)["PATH"], c.path) << c.id;
    }
    EXPECT_EQ(child_env("mixed-case")["Path"], "/nowhere");
}

TEST_F(McpBridge, TheChildInheritsOnlyTheSessionBasicsPlusItsEnv) {
    tarnix_test::EnvOverride own;
    own.set("FOO_API_KEY", "host-secret");
    own.set("ANTHROPIC_API_KEY", "host-secret-2");
    own.set("LC_TARNIX_TEST", "kept");
    own.set("HOME", "/home/tarnix-test");
    // FOO_API_KEY is set on both sides, and the value given with the command has to win over the
    // one in this process.
    ASSERT_TRUE(spawn("env", "/usr/bin/env", {}, {{"BAR_API_KEY", "given"}, {"FOO_API_KEY", "given-too"}}).has_value());
    ASSERT_TRUE(closed("env"));
    auto env = child_env("env");
    EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
    EXPECT_EQ(env["FOO_API_KEY"], "given-too");
    EXPECT_EQ(env["BAR_API_KEY"], "given");
    EXPECT_EQ(env["LC_TARNIX_TEST"], "kept");
    EXPECT_EQ(env["HOME"], "/home/tarnix-test");
    // Goes through everything the child printed, so a variable passed on by mistake is caught even
    // if no line above names it.
    for (const auto& [name, value] : env)
        EXPECT_TRUE(lib::inherited_by_mcp_child(name) || name == "BAR_API_KEY" || name == "FOO_API_KEY") << name;

    // FOO_API_KEY is still set in this process here. Its absence from a child started without
    // `env` shows that the earlier value came from the command's argument alone.
    ASSERT_TRUE(spawn("env-plain", "/usr/bin/env", {}).has_value());
    ASSERT_TRUE(closed("env-plain"));
    EXPECT_FALSE(child_env("env-plain").contains("FOO_API_KEY"));
}

TEST_F(McpBridge, TheChildGetsOnlyItsThreeStandardDescriptors) {
    // Without a glob, which would itself open the folder.
    ASSERT_TRUE(spawn_sh("fds", "n=0; while [ $n -lt 64 ]; do [ -e /proc/$$/fd/$n ] && echo $n; n=$((n+1)); done")
                    .has_value());
    ASSERT_TRUE(closed("fds"));
    // The loop tries descriptors 0 to 63 one by one and prints those that exist, so a pipe or file
    // of the host that leaked into the child in that range would appear as an extra number.
    EXPECT_EQ(payloads("mcp-msg-fds"), (std::vector<std::string>{"0", "1", "2"}));
}

// --- failures ---------------------------------------------------------------------------------

TEST_F(McpBridge, AProgramThatCannotStartIsReportedWithTheOwnSearchPath) {
    struct Case {
        std::optional<std::string> own_path;
        std::string shown;
    };
    // The second case removes PATH from this process altogether, and the log then has to show a
    // placeholder.
    for (const auto& c : {Case{"/tarnix/own/bin:/usr/bin", "/tarnix/own/bin:/usr/bin"}, Case{std::nullopt, "(unavailable)"}}) {
        tarnix_test::EnvOverride own;
        (void)lib::LOGIN_SHELL_PATH.get();   // resolved with the usual environment
        own.set("PATH", c.own_path);
        framework::CommandResult r;
        auto log = tarnix_test::capture_stderr([&] { r = spawn("missing", "tarnix-no-such-server", {"--stdio"}); });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  "Failed to spawn 'tarnix-no-such-server': No such file or directory (os error 2). Check that the "
                  "command is installed and in your PATH.");
        EXPECT_NE(log.find("[MCP] Failed to spawn 'tarnix-no-such-server': No such file or directory (os error 2). PATH=" +
                           c.shown + "\n"),
                  std::string::npos)
            << log;
        // A failed start must leave nothing in the table, or the id would look taken.
        EXPECT_EQ(entry("missing"), nullptr);
    }
}

TEST_F(McpBridge, ArgumentErrorsStartNothing) {
    TempDir dir;
    auto marker = dir.path / "started";
    const std::string script = "touch '" + marker.string() + "'";
    // In turn: `env` left out, `env` null, a number as a variable's value, a number among the
    // arguments, and no id. Apart from the fault each would run a script that leaves a mark.
    const std::vector<json> bad = {
        {{"id", "bad"}, {"command", "/bin/sh"}, {"args", {"-c", script}}},
        {{"id", "bad"}, {"command", "/bin/sh"}, {"args", {"-c", script}}, {"env", nullptr}},
        {{"id", "bad"}, {"command", "/bin/sh"}, {"args", {"-c", script}}, {"env", {{"A", 1}}}},
        {{"id", "bad"}, {"command", "/bin/sh"}, {"args", {"-c", 7}}, {"env", json::object()}},
        {{"command", "/bin/sh"}, {"args", {"-c", script}}, {"env", json::object()}},
    };
    for (const auto& args : bad) {
        auto r = call("mcp_spawn", args);
        ASSERT_FALSE(r.has_value()) << args.dump();
        EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
    }
    // Gives a child started by mistake the time to leave its mark; checking at once could pass too
    // early.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(entry("bad"), nullptr);
}

TEST_F(McpBridge, ASecondStartUnderTheSameIdStartsNothing) {
    TempDir dir;
    auto marker = dir.path / "second-started";
    ASSERT_TRUE(spawn("dup", "sleep", {"60"}).has_value());
    auto first = entry("dup");
    ASSERT_NE(first, nullptr);
    // A program that would leave a mark, and one that cannot start at all
    // (refused as a duplicate, not as a failed start).
    const std::vector<std::pair<std::string, std::vector<std::string>>> seconds = {
        {"/bin/sh", {"-c", "touch '" + marker.string() + "'"}},
        {"tarnix-no-such-server", {}},
    };
    for (const auto& [command, args] : seconds) {
        framework::CommandResult r;
        auto log = tarnix_test::capture_stderr([&] {
            r = call("mcp_spawn", {{"id", "dup"}, {"command", command}, {"args", args}, {"env", json::object()}});
        });
        ASSERT_FALSE(r.has_value());
        // The same message for both programs shows that the id is checked before any start is
        // tried.
        EXPECT_EQ(r.error(), "MCP process 'dup' already running") << command;
        EXPECT_EQ(log.find("[MCP] Failed to spawn"), std::string::npos) << log;
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marker));
    // The table must still hold the very same entry, and its process must not have been disturbed.
    EXPECT_EQ(entry("dup"), first);
    EXPECT_TRUE(running(first->pid));
}

TEST_F(McpBridge, TheSixtyFifthChildIsRefusedUntilOneIsKilled) {
    // Fills the table to its limit with children that outlast the test.
    for (std::size_t i = 0; i < lib::kMaxMcpProcesses; ++i)
        ASSERT_TRUE(spawn("many-" + std::to_string(i), "sleep", {"600"}).has_value()) << i;
    TempDir dir;
    const auto marker = dir.path / "started";
    auto r = spawn_sh("one-more", "touch '" + marker.string() + "'; sleep 600");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Too many MCP servers running (64)");
    EXPECT_EQ(entry("one-more"), nullptr);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marker));

    // A kill frees a place by the time it answers, so the next start can follow without a pause.
    ASSERT_TRUE(call("mcp_kill", {{"id", "many-0"}}).has_value());
    ASSERT_TRUE(spawn_sh("one-more", "touch '" + marker.string() + "'; sleep 600").has_value());
    // The mark shows that the program really ran, which the command's answer alone does not.
    EXPECT_TRUE(pump_until([&] { return fs::exists(marker); }));
}

TEST_F(McpBridge, WriteToAnUnknownIdFails) {
    auto r = call("mcp_write", {{"id", "nobody"}, {"message", "{}"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "MCP process 'nobody' not found");
}

TEST_F(McpBridge, AChildThatEndsByItselfIsReapedAndKeptUntilKilled) {
    ASSERT_TRUE(spawn_sh("ends", "echo '{\"bye\":1}'; exit 3").has_value());
    // Kept so that the pid can still be checked later, whatever becomes of the table entry.
    auto proc = entry("ends");
    ASSERT_NE(proc, nullptr);
    ASSERT_TRUE(closed("ends"));
    EXPECT_EQ(payloads("mcp-msg-ends"), (std::vector<std::string>{R"({"bye":1})"}));
    ASSERT_TRUE(pump_until([&] { return exit_status("ends").has_value(); }));
    EXPECT_TRUE(exit_status("ends")->exited);
    EXPECT_EQ(exit_status("ends")->code, 3);
    // A zombie would give 'Z', so '\0' means the exit status was collected and the process number
    // released.
    EXPECT_EQ(process_state(proc->pid), '\0') << "the child is still in the process table";

    auto w = call("mcp_write", {{"id", "ends"}, {"message", "{}"}});
    ASSERT_FALSE(w.has_value());
    // The entry is still in the table, so the write gets as far as the pipe and fails there
    // instead of answering "not found". With SIGPIPE ignored the failure comes back as an error.
    EXPECT_EQ(w.error(), "stdin write error: Broken pipe (os error 32)");
    EXPECT_NE(entry("ends"), nullptr);

    // The first kill removes the entry; the second finds none and must answer just the same.
    for (int i = 0; i < 2; ++i) {
        auto k = call("mcp_kill", {{"id", "ends"}});
        ASSERT_TRUE(k.has_value()) << k.error();
        EXPECT_TRUE(k->is_null());
        EXPECT_EQ(entry("ends"), nullptr);
    }
    // The end was told when the child exited, so killing the entry later must not tell it again.
    EXPECT_EQ(count("mcp-close-ends"), 1u);
}

TEST_F(McpBridge, AChildKilledMidMessageStillEndsTheStream) {
    // The shell kills itself right after half a message without a line feed.
    ASSERT_TRUE(spawn_sh("crash", R"(echo '{"first":1}'; printf '{"partial":'; kill -9 $$)").has_value());
    ASSERT_TRUE(closed("crash"));
    // Leaves time for a second close event, which would be wrong, to turn up before the count
    // below.
    pump_until([] { return false; }, 100ms);
    // What came before the sudden end is delivered as a last line, even though it is incomplete
    // JSON.
    EXPECT_EQ(payloads("mcp-msg-crash"), (std::vector<std::string>{R"({"first":1})", R"({"partial":)"}));
    EXPECT_EQ(count("mcp-close-crash"), 1u);
    ASSERT_TRUE(pump_until([&] { return exit_status("crash").has_value(); }));
    EXPECT_EQ(exit_status("crash")->signal, SIGKILL);
}

TEST_F(McpBridge, KillEndsARunningChildAndAnswersNullTwice) {
    // The `:` after it keeps sleep from being the last command, so the shell stays and has sleep
    // as a child of its own. That sleep shares the output pipe, and the close event must still
    // come long before its 60 seconds are over.
    ASSERT_TRUE(spawn_sh("k", "sleep 60; :").has_value());
    int pid = entry("k")->pid;
    for (int i = 0; i < 2; ++i) {
        auto k = call("mcp_kill", {{"id", "k"}});
        ASSERT_TRUE(k.has_value()) << k.error();
        EXPECT_TRUE(k->is_null());
    }
    // Checked without any waiting: when the kill has answered, the child is already reaped.
    EXPECT_EQ(process_state(pid), '\0');
    ASSERT_TRUE(closed("k"));
    auto k = call("mcp_kill", {{"id", "never-started"}});
    ASSERT_TRUE(k.has_value());
    EXPECT_TRUE(k->is_null());
}

TEST_F(McpBridge, AWriteBlockedOnAChildThatNeverReadsHoldsUpNothingElse) {
    ASSERT_TRUE(spawn("stuck", "sleep", {"60"}).has_value());
    ASSERT_TRUE(spawn_sh("live", "while IFS= read -r l; do printf '%s\\n' \"$l\"; done").has_value());
    // Far more than a pipe holds: this write waits for a reader that never comes.
    auto blocked = start("mcp_write", {{"id", "stuck"}, {"message", std::string(4 << 20, 'x')}});
    // Issued while the first write is still stuck, so it has to queue behind it.
    auto second = start("mcp_write", {{"id", "stuck"}, {"message", "another"}});
    pump_until([] { return false; }, 200ms);
    ASSERT_FALSE(blocked->ready()) << (blocked->get() ? std::string("null") : blocked->get().error());

    // Another child is served meanwhile.
    for (int i = 0; i < 3; ++i) {
        auto w = call("mcp_write", {{"id", "live"}, {"message", "ping " + std::to_string(i)}});
        ASSERT_TRUE(w.has_value()) << w.error();
    }
    ASSERT_TRUE(pump_until([&] { return count("mcp-msg-live") == 3; }));
    // A command that has nothing to do with the bridge's children must be answered too while the
    // write is stuck.
    auto other = call("get_env_vars", {{"names", {"HOME"}}});
    EXPECT_TRUE(other.has_value());

    // Killing the stuck child answers, and so do the writes waiting on it.
    int pid = entry("stuck")->pid;
    auto k = call("mcp_kill", {{"id", "stuck"}});
    ASSERT_TRUE(k.has_value()) << k.error();
    EXPECT_EQ(process_state(pid), '\0');
    // The stuck writes must be answered with an error; a caller waiting for them would otherwise
    // never hear back.
    ASSERT_TRUE(pump_until([&] { return blocked->ready() && second->ready(); }));
    ASSERT_FALSE(blocked->get().has_value());
    EXPECT_EQ(blocked->get().error(), "stdin write error: Broken pipe (os error 32)");
    // The other write to that child waited behind it.
    ASSERT_FALSE(second->get().has_value());
    EXPECT_EQ(second->get().error(), "stdin write error: Broken pipe (os error 32)");
}

TEST_F(McpBridge, WritesIssuedWithoutWaitingReachTheChildInTheirOrder) {
    ASSERT_TRUE(spawn("cat", "cat", {}).has_value());
    constexpr int kWrites = 200;
    std::vector<std::string> sent;
    std::vector<std::shared_ptr<Pending>> answers;
    // All 200 writes are started without running the main context in between, so many are waiting
    // at the same time and could overtake one another.
    for (int i = 0; i < kWrites; ++i) {
        // Every seventh is more than the pipe holds, so that it waits for room.
        std::string pad(i % 7 == 0 ? 100000 : 10, 'p');
        sent.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}");
        answers.push_back(start("mcp_write", {{"id", "cat"}, {"message", sent.back()}}));
    }
    ASSERT_TRUE(pump_until([&] { return count("mcp-msg-cat") == kWrites; }, 60s)) << count("mcp-msg-cat");
    // Compared inside EXPECT_TRUE so that a failure prints this short text and not two lists with
    // lines of 100000 bytes.
    EXPECT_TRUE(payloads("mcp-msg-cat") == sent) << "the lines came back out of order";
    // Waits for the last answer only. The loop below then requires all earlier ones to be there
    // already, which also checks that answers come in the order of the writes.
    ASSERT_TRUE(pump_until([&] { return answers.back()->ready(); }));
    for (const auto& a : answers) {
        ASSERT_TRUE(a->ready());
        EXPECT_TRUE(a->get().has_value()) << a->get().error();
    }
}

TEST_F(McpBridge, WritesToAChildThatNeverReadsWaitWithoutAThreadEachAndFailWhenItIsKilled) {
    ASSERT_TRUE(spawn("deaf", "sleep", {"60"}).has_value());
    // Counted after the child has started, so the threads that serve it are already included.
    const long threads_before = thread_count();
    constexpr int kWrites = 50;
    std::vector<std::shared_ptr<Pending>> answers;
    for (int i = 0; i < kWrites; ++i)
        answers.push_back(start("mcp_write", {{"id", "deaf"}, {"message", std::string(100000, 'w')}}));
    pump_until([] { return false; }, 300ms);
    // One waiting thread per write would add about 50.
    EXPECT_LT(thread_count() - threads_before, 10);
    for (const auto& a : answers) EXPECT_FALSE(a->ready());

    ASSERT_TRUE(call("mcp_kill", {{"id", "deaf"}}).has_value());
    // The kill has to release the whole queue of writes, not only the one at the pipe.
    ASSERT_TRUE(pump_until([&] {
        return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a->ready(); });
    }));
    for (const auto& a : answers) {
        ASSERT_FALSE(a->get().has_value());
        EXPECT_EQ(a->get().error(), "stdin write error: Broken pipe (os error 32)");
    }
}

TEST_F(McpBridge, ExitDrainKillsReapsAndLogsEveryChild) {
    std::vector<int> pids;
    for (const char* id : {"drain-a", "drain-b"}) {
        ASSERT_TRUE(spawn_sh(id, "sleep 60; :").has_value());
        pids.push_back(entry(id)->pid);
    }
    // Calls the exit routine directly, as TearDown does. TearDown will call it once more
    // afterwards, so it also has to cope with an empty table.
    auto log = tarnix_test::capture_stderr([&] { lib::kill_all_mcp_children(*mcp_); });
    EXPECT_NE(log.find("[MCP] Killed process on exit: drain-a\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[MCP] Killed process on exit: drain-b\n"), std::string::npos) << log;
    // The processes must be gone when the routine returns, since at exit nothing is left to reap
    // them later.
    for (int pid : pids) EXPECT_EQ(process_state(pid), '\0');
    EXPECT_TRUE(mcp_->processes.empty());
}

// --- get_env_vars -----------------------------------------------------------------------------

TEST_F(McpBridge, GetEnvVarsAnswersOnlyAllowedSetTextValues) {
    tarnix_test::EnvOverride own;
    own.set("HOME", "/home/tarnix");
    own.set("LC_ALL", "C.UTF-8");
    own.set("PYTHONPATH", "/py");
    own.set("PYTHON", "/usr/bin/python3");
    own.set("TARNIX_UNLISTED", "no");
    own.set("MCP_TARNIX_TOKEN", "t");
    own.set("NODE_OPTIONS", "--max-old-space-size=1");
    // Names are compared with their case, so the lower-case twin of an allowed name must not be
    // answered.
    own.set("lc_all", "lower");
    own.set("JUX_BINARY", "\xFF\xFE");
    own.set("GOROOT", std::nullopt);
    struct Case {
        std::vector<std::string> names;
        json expected;
    };
    // A name that is not answered is simply left out, without an error. HOME is asked for twice
    // and appears once. PYTHON is answered but PYTHONPATH is not, so a shared beginning is not
    // enough for that name. No names at all give an empty object, not null.
    const std::vector<Case> cases = {
        {{"HOME", "LC_ALL", "PYTHONPATH", "TARNIX_UNLISTED", "MCP_TARNIX_TOKEN", "HOME"},
         {{"HOME", "/home/tarnix"}, {"LC_ALL", "C.UTF-8"}, {"MCP_TARNIX_TOKEN", "t"}}},
        {{"PYTHON", "NODE_OPTIONS", "lc_all", "JUX_BINARY", "GOROOT"},
         {{"PYTHON", "/usr/bin/python3"}, {"NODE_OPTIONS", "--max-old-space-size=1"}}},
        {{}, json::object()},
    };
    for (const auto& c : cases) {
        auto r = tarnix_test::call(*app_, "get_env_vars", {{"names", c.names}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, c.expected);
    }
}

}  // namespace
