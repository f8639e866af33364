// Start-up and shut-down of the host: the notice database, the served page,
// and the MCP children that exit takes down with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>
#include <thread>
#include <optional>
#include <functional>

#include "framework/app.hpp"
#include "host_process.hpp"
#include "app/host.hpp"
#include "mcp/mcp_state.hpp"
#include "notices/notice_db.hpp"
#include "test_app.hpp"

// Some tests call the library in the test process itself, on a hand-filled McpState or a database
// path. The others start a real host through ServeHost with a TempDir as its home and judge it
// from outside, by replies, exit code, stderr, files and /proc. For commands the host starts,
// sleep_with turns a unique duration into a pid, which process_running and process_ends_within
// then follow. Each served test declares its TempDir before the host, so the folder outlives the
// host, and waits for ready() before the first request.
extern char** environ;

using tarnix_test::capture_stderr;
using tarnix_test::ServeHost;
using tarnix_test::TempDir;

namespace {

// The sleep is a direct child of the test, which is what lets waitpid tell a reaped child from one
// merely killed. The caller receives the parent's pipe ends and has to see to them and to the pid.
pid_t spawn_sleep(int& in, int& out, int& err) {
    int pin[2], pout[2], perr[2];
    EXPECT_EQ(pipe(pin), 0);
    EXPECT_EQ(pipe(pout), 0);
    EXPECT_EQ(pipe(perr), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    char a0[] = "sleep", a1[] = "60";
    char* argv[] = {a0, a1, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, "sleep", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies by now. If the parent kept pout[1] or perr[1] open, a reader of
    // the other end would see no end of file after the sleep has died.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in = pin[1], out = pout[0], err = perr[0];
    return pid;
}

TEST(HostLifecycle, ExitKillsAndReapsEveryMcpChildOnce) {
    auto mcp = std::make_shared<lib::McpState>();
    std::vector<pid_t> pids;
    for (const char* id : {"srv-a", "srv-b", "srv-c"}) {
        auto p = std::make_unique<lib::McpProcess>();
        int in, out, err;
        p->pid = spawn_sleep(in, out, err);
        p->stdin_pipe.reset(in);
        p->stdout_pipe.reset(out);
        p->stderr_pipe.reset(err);
        // Kept apart from the map, because the exit handler empties it and the reaping check below
        // still needs the pids.
        pids.push_back(p->pid);
        mcp->processes.emplace(id, std::move(p));
    }
    framework::Builder b;
    // The test keeps its own reference to the same state, so it can look into the map after the
    // events.
    b.manage(mcp);
    b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>()));
    auto app = b.build(framework::AppContext{});
    ASSERT_TRUE(app.has_value());

    auto log = capture_stderr([&] {
        lib::handle_run_event(**app, {framework::RunEventKind::exit_requested, 0});
        lib::handle_run_event(**app, {framework::RunEventKind::exit, 0});
    });
    // Each id is searched for on its own, so the order in which the children are killed does not
    // matter.
    for (const char* id : {"srv-a", "srv-b", "srv-c"})
        EXPECT_NE(log.find(std::string("[MCP] Killed process on exit: ") + id + "\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;  // the second event finds the map empty
    EXPECT_TRUE(mcp->processes.empty());
    for (pid_t pid : pids) {
        int st;
        // With WNOHANG, waitpid returns 0 for a child still running and the pid for a dead one
        // nobody has collected. Only -1 with ECHILD shows that the handler has already reaped it.
        EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1) << "child " << pid << " was not reaped";
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(HostLifecycle, ExitWithoutChildrenWritesNoMcpLine) {
    framework::Builder b;
    b.manage(std::make_shared<lib::McpState>());
    b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>()));
    auto app = b.build(framework::AppContext{});
    ASSERT_TRUE(app.has_value());
    auto log = capture_stderr([&] { lib::handle_run_event(**app, {framework::RunEventKind::exit_requested, 0}); });
    EXPECT_EQ(log, "");
}

// The pid of the running `sleep {seconds}` (seconds being unique to the
// test), once there is one (bounded). Found through /proc, so that a command
// inside the sandbox's own process-id space is found too.
std::optional<pid_t> sleep_with(const std::string& seconds, int within_ms = 15000) {
    // In /proc a command line is its arguments, each ended by a NUL byte. The whole text is
    // compared, so a shell started as `sh -c "sleep 5"` does not pass for the sleep itself.
    const std::string wanted = std::string("sleep") + '\0' + seconds + '\0';
    for (int waited = 0; waited < within_ms; waited += 50) {
        // Processes come and go while /proc is read: a scan that fails part
        // way is only tried again, it does not throw.
        std::error_code error;
        // The error is new in each round, so one failed scan does not end the next before it
        // starts.
        for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
            const auto name = it->path().filename().string();
            // Process folders have purely numeric names. Entries such as "self" are skipped, and
            // stol below sees digits only.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process that has gone since the listing gives an empty string, which does not
            // match.
            std::ifstream in(it->path() / "cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), {});
            if (cmdline == wanted) return static_cast<pid_t>(std::stol(name));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Whether a process with that pid still runs (a zombie does not count).
bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The line reads `pid (name) state ...`, and the name may itself hold a parenthesis, so the
    // last one counts. In `42 (a) b) S 1` it is at index 8 and the state S at index 10.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool process_ends_within(pid_t pid, int within_ms) {
    for (int waited = 0; waited < within_ms; waited += 50) {
        if (!process_running(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more look, for a process that ended during the last pause.
    return !process_running(pid);
}

// The arguments of run_shell_command for `sleep {seconds}`.
std::string sleeper_args(const std::string& seconds, bool background, bool sandboxed) {
    nlohmann::json args = {{"command", "sleep " + seconds},
                           {"sandboxEnabled", sandboxed},
                           {"background", background},
                           {"timeout", 300}};
    return args.dump();
}

TEST(HostLifecycle, QuittingStopsRunningCommandsButNotBackgroundStarts) {
    struct ExitWay {
        const char* name;
        bool sandboxed;   // how the command that is still running was started
        std::function<void(ServeHost&)> quit;
    };
    const std::vector<ExitWay> ways = {
        {"SIGTERM to the host", false, [](ServeHost& host) { ::kill(host.pid(), SIGTERM); }},
        {"app_exit, a sandboxed command", true, [](ServeHost& host) { (void)host.invoke("app_exit", "{}"); }},
    };
    int round = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Durations no other process sleeps for.
        const std::string tag = std::to_string(::getpid()) + std::to_string(++round);
        // With pid 4211 in round 1 the tag is 42111, giving 1000.421111 for the background sleep
        // and 1000.421112 for the other. Both last far longer than the test waits, so a sleep that
        // is gone was stopped and did not run out.
        const std::string background_seconds = "1000." + tag + "1", running_seconds = "1000." + tag + "2";
        TempDir home;
        ServeHost host(home.path);
        ASSERT_TRUE(host.ready()) << host.stderr_text();

        // A background start answers after its watch window and runs on.
        auto started = host.invoke("run_shell_command", sleeper_args(background_seconds, true, false));
        ASSERT_EQ(started.status, 200) << started.body;
        auto background = sleep_with(background_seconds);
        ASSERT_TRUE(background.has_value());
        // The background sleep is meant to outlive the host, so the test has to kill it itself,
        // also when an ASSERT leaves the round early.
        struct Cleanup {
            pid_t pid;
            ~Cleanup() { ::kill(pid, SIGKILL); }
        } cleanup{*background};

        // An ordinary command is still running when the host quits.
        // (The request gives up after its own bound, so the thread always ends.)
        std::thread waiting([&] { (void)host.invoke("run_shell_command", sleeper_args(running_seconds, false, way.sandboxed)); });
        // Joined however this round ends: a thread left joinable ends the whole test program.
        struct Joined {
            std::thread& thread;
            ~Joined() {
                // The normal path has joined already, and joining a second time would throw.
                if (thread.joinable()) thread.join();
            }
        } joined{waiting};
        auto running = sleep_with(running_seconds);
        // A command that never appeared is reported only after the join below; until then the quit
        // is just skipped.
        if (running) {
            way.quit(host);
            EXPECT_EQ(host.wait_for_exit(20000), 0) << host.stderr_text();
        }
        waiting.join();
        ASSERT_TRUE(running.has_value()) << host.stderr_text();
        EXPECT_TRUE(process_ends_within(*running, 5000)) << "the sleep " << *running << " outlived the host";
        // Looked at last, so that whatever stopped the ordinary command has had time to reach this
        // one too.
        EXPECT_TRUE(process_running(*background)) << "the background start " << *background << " was stopped";
    }
}

std::string journal_mode(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must be closed;
        // closing a null one does nothing.
        sqlite3_close(db);
        return "<cannot open>";
    }
    std::string mode;
    sqlite3_exec(
        db, "PRAGMA journal_mode",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] ? values[0] : "";
            return 0;
        },
        &mode, nullptr);
    sqlite3_close(db);
    return mode;
}

// WAL mode is recorded in the database file, so the test's own connection sees what the host has
// set.
TEST(HostLifecycle, ServeStartsWithTheNoticeDatabaseInWalMode) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    auto db = home.path + "/Library/Application Support/com.tarnix.app/notice.sqlite";
    ASSERT_TRUE(std::filesystem::exists(db));
    EXPECT_EQ(journal_mode(db), "wal");
    EXPECT_EQ(host.stop(), 0);
    EXPECT_EQ(host.stderr_text().find("[notice_db]"), std::string::npos) << host.stderr_text();
}

// A link is judged itself, not its target. On failure the result is 0, which equals neither of the
// modes expected below.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The files an older build left with the umask's bits: a folder 0755 and a
// notice database 0644 with its write-ahead files (a crash leaves them).
void leave_open_data_folder(const std::string& data) {
    std::filesystem::create_directories(data);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/notice.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t(x);", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    // Closing the last connection normally removes the write-ahead files, so they are put back
    // here, empty. Append mode would keep the content of any still there.
    std::ofstream(data + "/notice.sqlite-wal", std::ios::app);
    std::ofstream(data + "/notice.sqlite-shm", std::ios::app);
    ::chmod(data.c_str(), 0755);
    for (const char* name : {"notice.sqlite", "notice.sqlite-wal", "notice.sqlite-shm"})
        ::chmod((data + "/" + name).c_str(), 0644);
}

TEST(HostLifecycle, TheDataFolderIsPrivateAndSoIsEveryFileInIt) {
    struct Case {
        const char* name;
        bool older_build;
    };
    for (const Case c : {Case{"a fresh start", false}, Case{"over an older build's open files", true}}) {
        TempDir home;
        const std::string data = home.path + "/Library/Application Support/com.tarnix.app";
        if (c.older_build) leave_open_data_folder(data);
        ServeHost host(home.path);
        ASSERT_TRUE(host.ready()) << host.stderr_text();
        // The secret store writes its file on the first secret.
        auto set = host.invoke("secret_set", R"({"key":"provider:openai","value":"sk-1"})");
        EXPECT_EQ(set.status, 200) << c.name << ": " << set.body;

        EXPECT_EQ(mode_of(data), 0700u) << c.name;
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(data)) {
            files.push_back(entry.path().filename().string());
            EXPECT_EQ(mode_of(entry.path().string()), 0600u) << c.name << ": " << entry.path().filename();
        }
        // Directory order is unspecified. The full list is compared, so an unexpected file fails
        // too, and it is taken before stop() because a clean close of the database would remove
        // the -wal and -shm files.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"notice.sqlite", "notice.sqlite-shm", "notice.sqlite-wal",
                                                   "secrets.bin", "serve-token"}))
            << c.name;
        EXPECT_EQ(host.stop(), 0) << c.name;
        EXPECT_EQ(host.stderr_text().find("[notice_db]"), std::string::npos) << c.name << ": " << host.stderr_text();
    }
}

TEST(HostLifecycle, AnUncreatableDataFolderDisablesOnlyTheNoticeDatabase) {
    TempDir home;
    // "Library" is a file, so the application-data folder cannot be made.
    std::ofstream(home.path + "/Library") << "not a folder";
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    auto r = host.invoke("greet", R"({"name":"Ada"})");
    EXPECT_EQ(r.status, 200);
    host.stop();
    auto log = host.stderr_text();
    // Only the fixed text on both sides is checked; the reason between them is left open.
    EXPECT_NE(log.find("[notice_db] Failed to init: Failed to create notice DB dir: "), std::string::npos) << log;
    EXPECT_NE(log.find(". Audit/inbox will be unavailable.\n"), std::string::npos) << log;
}

// The folder "sub" does not exist at first, so the first pass covers creating it and the second
// covers opening a database that already has its tables.
TEST(HostLifecycle, SchemaBatchIsIdempotentAndCreatesTheTables) {
    TempDir dir;
    auto path = dir.path + "/sub/notice.sqlite";
    for (int i = 0; i < 2; ++i) {
        auto db = lib::open_notice_db(path);
        ASSERT_TRUE(db.has_value()) << db.error();
        int tables = 0;
        sqlite3_exec(
            db->get(),
            "SELECT count(*) FROM sqlite_master WHERE name IN "
            "('notice_audit','notice_inbox','idx_audit_timestamp','idx_audit_type','idx_inbox_expires')",
            [](void* out, int, char** v, char**) {
                *static_cast<int*>(out) = std::atoi(v[0]);
                return 0;
            },
            &tables, nullptr);
        // Two tables and three indexes, all listed in sqlite_master. The count starts at 0, so a
        // failed query fails here as well.
        EXPECT_EQ(tables, 5);
    }
    // A file that is not a database fails at the schema step with the documented text.
    std::ofstream(dir.path + "/bad.sqlite") << std::string(4096, 'x');
    // SQLite reads the file header only when the first statement needs it, so the open succeeds
    // and the error comes from the schema step.
    auto bad = lib::open_notice_db(dir.path + "/bad.sqlite");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("Failed to init notice DB schema: ")) << bad.error();
}

}  // namespace
