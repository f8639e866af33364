// The notification, clipboard, shell, process, global-shortcut and updater
// plugins: what their texts accept, what they refuse, how the real host
// answers them in serve mode, and a restart of the real host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/plugins/global_shortcut_plugin.hpp"
#include "framework/plugins/notification_plugin.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/plugins/shell_plugin.hpp"
#include "host_process.hpp"
#include "app/command_table.hpp"
#include "app/permissions.hpp"
#include "test_app.hpp"

// Checks the desktop plugins at three depths: text rules called as plain functions, commands sent
// to an App built in this process without a window, and commands sent to a real host process in
// serve mode. For notifications the host gets its bus address through its environment, so its
// answers depend on a private bus and on a fake service that the test starts, mutes or stops. The
// children report through files: helpers send their output there, and the tests poll those files
// with a deadline. A bus therefore has to have printed its address before a host is started with
// it.
extern char** environ;

namespace {

using nlohmann::json;
using tarnix_test::ServeHost;
using tarnix_test::TempDir;
namespace fs = std::filesystem;

// --- shortcut texts ---------------------------------------------------------------

TEST(GlobalShortcutText, ReadsModifiersAndOneKey) {
    using namespace platform;
    // Several spellings lead to one modifier bit, so repeats collapse: "Command+Meta+A" yields
    // just kSuper. Blanks around the parts do not count, and " Ctrl + PageDown " gives kControl
    // with the key "Next". A plus sign at the very end can itself be the key, as in "Ctrl++".
    const struct {
        const char* text;
        unsigned modifiers;
        const char* key;
    } cases[] = {
        {"CommandOrControl+.", kControl, "period"},
        {"CmdOrCtrl+Space", kControl, "space"},
        {"Ctrl+Shift+K", kControl | kShift, "k"},
        {"control+shift+k", kControl | kShift, "k"},
        {"Alt+F2", kAlt, "F2"},
        {"Option+F24", kAlt, "F24"},
        {"Super+Enter", kSuper, "Return"},
        {"Command+Meta+A", kSuper, "a"},
        {"Shift+Alt+Digit1", kShift | kAlt, "1"},
        {"Ctrl+KeyZ", kControl, "z"},
        {"Ctrl++", kControl, "plus"},
        {" Ctrl + PageDown ", kControl, "Next"},
        {"Ctrl+Numpad7", kControl, "KP_7"},
        {"Escape", 0, "Escape"},
        {"Ctrl+/", kControl, "slash"},
    };
    // The streamed chord.error() is evaluated only when the assertion fails, that is when there is
    // an error to read; a chord that parsed has none.
    for (const auto& c : cases) {
        auto chord = framework::parse_shortcut(c.text);
        ASSERT_TRUE(chord.has_value()) << c.text << ": " << chord.error();
        EXPECT_EQ(chord->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(chord->key, c.key) << c.text;
    }
}

TEST(GlobalShortcutText, RefusesWhatDoesNotReadAsOneChord) {
    // The text is a std::string because one case holds a NUL in the middle: "Ctrl+", the NUL and
    // "K" make 7 bytes. As a plain C string it would end at the NUL and test the same text as the
    // "Ctrl+" case.
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"", "it is empty"},
        {"   ", "it is empty"},
        {"Ctrl+", "empty"},
        {"Ctrl+Shift", "names no key"},
        {"Ctrl+Foo", "unknown key \"Foo\""},
        {"Hyper+K", "unknown modifier \"Hyper\""},
        {"K+Ctrl", "\"K\" is not a modifier"},
        {"Ctrl+K+L", "\"K\" is not a modifier"},
        {"Ctrl++K", "empty"},
        {"F0", "unknown key"},
        {"F25", "unknown key"},
        {"Ctrl+KK", "unknown key"},
        {std::string("Ctrl+\0K", 7), "unknown key"},
        {std::string(200, 'K'), "longer than 128"},
    };
    // The start of the message is fixed for all cases, while the reason only has to occur
    // somewhere in it, so "unknown key" also covers messages that go on to quote the key.
    for (const auto& c : cases) {
        auto chord = framework::parse_shortcut(c.text);
        ASSERT_FALSE(chord.has_value()) << c.text;
        EXPECT_TRUE(chord.error().starts_with("invalid shortcut \"")) << chord.error();
        EXPECT_NE(chord.error().find(c.reason), std::string::npos) << c.text << ": " << chord.error();
    }
}

// --- the shell's open pattern ----------------------------------------------------

TEST(ShellOpenPattern, AcceptsMailTelAndWebAddressesWithTwoCharactersAfterTheScheme) {
    const struct {
        std::string text;
        bool allowed;
    } cases[] = {
        {"https://ab", true},
        {"http://ab", true},
        {"https://example.com/path?q=1", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234", false},  // "+" is no word character
        {"tel:15551234", true},
        {"https://x", false},
        {"https://", false},
        {"http://", false},
        {"mailto:", false},
        {"mailto:a", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://ab", false},
        {" https://ab", false},
        {"ftp://example.com", false},
        {"https://-ab", false},
        {"https://a\nb", false},
        {"https://ab\n", true},
        {"https://éa", true},
        {std::string("https://a\0b", 11), true},
        {"https://\xff\xfe", false},
        {"https://a" + std::string(1 << 20, 'b'), true},
    };
    // Only the first 40 bytes go into the failure message, or the megabyte case would flood the
    // log.
    for (const auto& c : cases)
        EXPECT_EQ(framework::shell_open_allowed(c.text), c.allowed) << "\"" << c.text.substr(0, 40) << "\"";
}

// --- in-process answers without a desktop window ---------------------------------

class PluginAnswers : public ::testing::Test {
protected:
    // Builds the App from the host's plugins, command table and permissions, with a recording
    // frontend where the window would be. A failed ASSERT here makes gtest skip the test body, so
    // the tests can use app_ without checking it.
    void SetUp() override {
        framework::Builder b;
        for (auto& plugin : lib::host_plugins()) b.plugin(std::move(plugin));
        b.commands(lib::command_table());
        b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(
            std::make_shared<std::vector<tarnix_test::Delivered>>()));
        framework::AppContext ctx;
        // The permissions have to be in the context before build takes it over; the test of calls
        // from the window "pet" depends on them.
        ctx.permissions = lib::build_capability_table();
        auto app = b.build(std::move(ctx));
        ASSERT_TRUE(app.has_value()) << app.error();
        app_ = std::move(*app);
    }
    // Sends one request and waits (bounded) for its answer, from whichever thread it comes.
    framework::CommandResult call(const std::string& command, json args = json::object(),
                                  const std::string& window = "main") {
        // The promise is shared between this call and the callback. If the wait below gives up, a
        // late answer still finds a living promise to fill, and the shared pointer keeps the
        // lambda copyable, which a promise held by value would not.
        auto answer = std::make_shared<std::promise<framework::CommandResult>>();
        auto future = answer->get_future();
        app_->invoke(framework::Request{command, std::move(args), window,
                                        [answer](framework::CommandResult r) { answer->set_value(std::move(r)); }});
        // Calling get() right away would block for good on a command that never answers. After 20
        // seconds the caller gets an error text that matches none of the expected ones, so the
        // test fails instead of hanging.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return std::unexpected(std::string("<no answer>"));
        return future.get();
    }
    std::unique_ptr<framework::App> app_;
};

TEST_F(PluginAnswers, RefusalsNameTheirReason) {
    // In these brace lists nlohmann builds an object only when each element is a pair starting
    // with a string; {"-c", "id"} therefore becomes an array of two strings. The kill case names
    // process 1, which exists on the system but was not started through the plugin, so the refusal
    // has to rest on the plugin's own record of children. Errors are compared whole, including the
    // size and limit in the message about the 2000-byte title.
    const struct {
        const char* command;
        json args;
        std::string error;
    } cases[] = {
        {"plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "id"}}},
         "program not allowed on the configured shell scope: sh"},
        {"plugin:shell|spawn", {{"program", "/usr/bin/env"}},
         "program not allowed on the configured shell scope: /usr/bin/env"},
        {"plugin:shell|kill", {{"pid", 1}}, "no child process 1 was started through the shell plugin"},
        {"plugin:shell|stdin_write", {{"pid", 42}, {"buffer", "x"}},
         "no child process 42 was started through the shell plugin"},
        {"plugin:shell|open", {{"path", "file:///etc/passwd"}},
         "the shell plugin opens only mailto:, tel:, http:// and https:// addresses: file:///etc/passwd"},
        {"plugin:shell|open", {{"path", std::string("https://ab\0c", 12)}}, "the address contains a NUL byte"},
        {"plugin:clipboard-manager|read_text", json::object(),
         "the system clipboard needs the desktop window; serve mode has none"},
        {"plugin:clipboard-manager|write_text", {{"text", "x"}},
         "the system clipboard needs the desktop window; serve mode has none"},
        {"plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+K"}}},
         "global shortcuts need the desktop window; serve mode has none"},
        {"plugin:global-shortcut|unregister", {{"shortcuts", {"Ctrl+K"}}},
         "global shortcuts need the desktop window; serve mode has none"},
        {"plugin:global-shortcut|is_registered", {{"shortcut", "Ctrl+K"}},
         "global shortcuts need the desktop window; serve mode has none"},
        {"plugin:notification|get_pending", json::object(),
         "plugin:notification|get_pending is not supported on this platform"},
        {"plugin:notification|create_channel", {{"id", "x"}},
         "plugin:notification|create_channel is not supported on this platform"},
        {"plugin:notification|notify", {{"options", {{"title", "t"}, {"body", std::string("a\0b", 3)}}}},
         "the notification's body contains a NUL byte"},
        {"plugin:notification|notify", {{"options", {{"title", std::string(2000, 't')}}}},
         "the notification's title is too long: 2000 bytes (at most 1024)"},
        {"plugin:notification|notify", {{"options", {{"body", "no title"}}}},
         "invalid args `options` for command `plugin:notification|notify`: missing field `title`"},
    };
    // The dump is evaluated only when the call wrongly succeeded, which is also the only time r
    // holds a value.
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r.has_value()) << c.command << " answered " << r->dump();
        EXPECT_EQ(r.error(), c.error) << c.command;
    }
    // The four updater commands share one refusal, so a common part of the sentence is checked
    // rather than a full text for each.
    for (const char* command : {"check", "download", "download_and_install", "install"}) {
        auto r = call(std::string("plugin:updater|") + command);
        ASSERT_FALSE(r.has_value()) << command;
        EXPECT_NE(r.error().find("never downloads or installs updates"), std::string::npos) << r.error();
    }
}

TEST_F(PluginAnswers, OnlyTheMainWindowMayCallThem) {
    // The arguments are left empty, yet the ACL text is expected even from commands that need
    // some. The permission check thus has to come before the arguments are read, otherwise a
    // missing field would be reported instead.
    for (const char* command : {"plugin:shell|open", "plugin:process|exit", "plugin:global-shortcut|register",
                                "plugin:notification|notify", "plugin:clipboard-manager|read_text"}) {
        auto r = call(command, json::object(), "pet");
        ASSERT_FALSE(r.has_value()) << command;
        EXPECT_EQ(r.error(), std::string("Command ") + command + " not allowed by ACL");
    }
}

// --- notification texts ----------------------------------------------------------

TEST(NotificationText, RefusesOversizedNulAndBrokenText) {
    using framework::notification_text_problem;
    // No value means that the text is acceptable, and an empty text is.
    EXPECT_FALSE(notification_text_problem("body", "plain ünïcode ✓", 64).has_value());
    EXPECT_FALSE(notification_text_problem("body", "", 64).has_value());
    // Sizes are counted in bytes: 1 << 20 is 1048576, well over the body limit of 65536.
    EXPECT_EQ(notification_text_problem("body", std::string(1 << 20, 'x'), framework::kNotificationBodyLimit),
              "the notification's body is too long: 1048576 bytes (at most 65536)");
    EXPECT_EQ(notification_text_problem("title", std::string("a\0b", 3), 64),
              "the notification's title contains a NUL byte");
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and no continuation byte,
    // so the text is broken although it is short enough.
    EXPECT_EQ(notification_text_problem("body", "bad \xc3\x28 byte", 64), "the notification's body is not valid UTF-8");
}

TEST(NotificationText, PageTextsAreFittedAtACharacterBoundary) {
    using framework::fit_notification_text;
    EXPECT_EQ(fit_notification_text("abc", 10), "abc");
    EXPECT_EQ(fit_notification_text("aé", 2), "a");  // é is two bytes: not cut in half
    // The byte ff never occurs in UTF-8. It is replaced by U+FFFD, which takes three bytes, so
    // fitting can lengthen a text: 3 bytes become 5.
    EXPECT_EQ(fit_notification_text("ab\xff", 10), "ab\xef\xbf\xbd");
    // Here the limit falls among the one-byte letters, so nothing has to be given up at the cut
    // and the result fills the limit exactly.
    auto big = fit_notification_text(std::string(1 << 20, 'x') + "\xe2\x9c\x93", framework::kNotificationBodyLimit);
    EXPECT_EQ(big.size(), framework::kNotificationBodyLimit);
}

// --- the real host in serve mode with a session bus of its own -------------------

std::string slurp(const std::string& path) {
    // A file that does not exist yet reads as an empty string, which lets callers poll for output
    // before the child has created it.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits (bounded) until the file holds `needle`; answers whether it did.
bool wait_for_text(const std::string& path, const std::string& needle, int within_ms = 15000) {
    // The steady clock is used because a change of the system time would stretch or shorten the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    // The whole file is read again on each pass, so text that arrives in pieces is found once it
    // is complete. With a limit of 0 the file is not read at all and the answer is false.
    while (std::chrono::steady_clock::now() < deadline) {
        if (slurp(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Standard output (and, with `with_errors`, standard error) go to the file `out`.
pid_t spawn_logged(std::vector<std::string> args, const std::string& out, const std::vector<std::string>& env_extra,
                   bool with_errors = false) {
    // The strings are gathered completely before any pointer into them is taken. Adding to the
    // vector later could move them and leave envp pointing at freed memory.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : env_extra) env.push_back(e);
    // Both arrays need a null pointer at the end, as posix_spawn finds their length by it. They
    // borrow from env and args, which live until the spawn has returned.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child carries out these actions in the order they are added.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC drops the output of an earlier run under the same name, so a wait for text cannot be
    // met by old lines.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 1 must already be open when it is duplicated. Sharing one open file also shares
    // the write position, so errors and output follow each other instead of overwriting one
    // another.
    if (with_errors)
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, and it takes argv[0] as a path
    // without searching PATH. After a failure the pid is put back to -1, which end_process
    // ignores.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Takes the pid by reference and resets it, so a second call does nothing; the destructor of
// PrivateBus relies on this after stop_service.
void end_process(pid_t& pid) {
    // This guard matters: kill with 0 would signal the test's own process group, and with -1 every
    // process it may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st;
    // Collects the child so that it does not remain as a zombie, and returns only once it has
    // really ended.
    waitpid(pid, &st, 0);
    pid = -1;
}

// A message bus of the test's own (nothing activatable on it) and, when
// started, the fake notification service on it.
class PrivateBus {
public:
    // Writes the configuration, starts the daemon and waits up to 10 seconds for its address. If
    // none comes, address_ stays empty, and a test can check for that before it starts a host.
    explicit PrivateBus(const std::string& dir) : dir_(dir) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the daemon reads it. With unix:dir the daemon picks the socket's name
        // itself, which is why the address has to be read back from its output.
        std::ofstream(dir + "/bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << dir
                                         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                            "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // Without --nofork the daemon would move to another process, and bus_ would name one that
        // has already ended.
        bus_ = spawn_logged({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + dir + "/bus.conf"},
                            dir + "/bus-address", {});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (address_.empty() && std::chrono::steady_clock::now() < deadline) {
            auto text = slurp(dir + "/bus-address");
            // The address counts only once its line break is there; a half-written line would give
            // an address that leads nowhere.
            if (auto nl = text.find('\n'); nl != std::string::npos) address_ = text.substr(0, nl);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~PrivateBus() {
        // The service goes first, while its bus is still running; the daemon follows.
        end_process(service_);
        end_process(bus_);
    }
    const std::string& address() const { return address_; }
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
    // Starts the fake notification service; true once it owns its name.
    bool start_service(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {FAKE_NOTIFICATIONS};
        argv.insert(argv.end(), args.begin(), args.end());
        // Errors go to the log as well, so a service that fails to start leaves its reason where
        // the tests print it. Each start empties the log, so notified() covers the latest start
        // only.
        service_ = spawn_logged(argv, log(), {env()}, true);
        return wait_for_text(log(), "READY");
    }
    void stop_service() { end_process(service_); }
    std::string log() const { return dir_ + "/service.log"; }
    // The Notify calls the service saw.
    std::vector<json> notified() const {
        std::vector<json> out;
        std::istringstream in(slurp(log()));
        for (std::string line; std::getline(in, line);) {
            // With false as the third argument a line that is no JSON, such as READY, gives a
            // discarded value instead of an exception. The object test has to come before value(),
            // which throws on other types.
            auto j = json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.is_object() && j.value("method", "") == "Notify") out.push_back(j);
        }
        return out;
    }

private:
    // An empty address_ means that the daemon has not reported yet, and a pid of -1 that there is
    // no process to end.
    std::string dir_, address_;
    pid_t bus_ = -1, service_ = -1;
};

TEST(NotificationServe, NotifyReachesTheSessionBusServiceAndPermissionFollowsIt) {
    // Locals go in reverse order: first the host, then the bus with its service, and last the
    // directories that hold their files.
    TempDir home, busdir;
    PrivateBus bus(busdir.path);
    ASSERT_FALSE(bus.address().empty());
    ServeHost host(home.path, {bus.env()});
    ASSERT_TRUE(host.ready()) << host.stderr_text();

    // No service on the bus yet.
    EXPECT_EQ(host.invoke("plugin:notification|permission_state", "{}").body, R"("denied")");
    EXPECT_EQ(host.invoke("plugin:notification|is_permission_granted", "{}").body, "false");
    // Only the start of the message is checked, because the rest depends on what the bus reports.
    auto refused = host.invoke("plugin:notification|notify", R"({"options":{"title":"nobody"}})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with("cannot show the notification: ")) << refused.body;

    // The service starts while the host is already running, so the earlier "denied" must not be
    // remembered: the next questions have to look at the bus again.
    ASSERT_TRUE(bus.start_service()) << slurp(bus.log());
    EXPECT_EQ(host.invoke("plugin:notification|request_permission", "{}").body, R"("granted")");
    EXPECT_EQ(host.invoke("plugin:notification|permission_state", "{}").body, R"("granted")");
    EXPECT_EQ(host.invoke("plugin:notification|is_permission_granted", "{}").body, "true");
    auto shown = host.invoke("plugin:notification|notify",
                             R"({"options":{"title":"Build done","body":"All green ✓","icon":"dialog-information"}})");
    EXPECT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.body, "null");

    // Bounds: refused before the bus, the host still answering.
    const std::string huge = json({{"options", {{"title", "t"}, {"body", std::string(1 << 20, 'x')}}}}).dump();
    auto too_long = host.invoke("plugin:notification|notify", huge);
    EXPECT_EQ(too_long.status, 400);
    EXPECT_EQ(too_long.body, "the notification's body is too long: 1048576 bytes (at most 65536)");
    auto nul = host.invoke("plugin:notification|notify", R"({"options":{"title":"a\u0000b"}})");
    EXPECT_EQ(nul.status, 400);
    EXPECT_EQ(nul.body, "the notification's title contains a NUL byte");
    // An ordinary literal puts the bytes c3 28 into the request as they are. Just the status is
    // checked, so it does not matter which step refuses them.
    auto broken = host.invoke("plugin:notification|notify", "{\"options\":{\"title\":\"\xc3\x28\"}}");
    EXPECT_EQ(broken.status, 400) << broken.body;

    // A single Notify call proves that the three refused texts never reached the service; the
    // first attempt was made before it was started.
    auto seen = bus.notified();
    ASSERT_EQ(seen.size(), 1u) << slurp(bus.log());
    EXPECT_EQ(seen[0]["app"], "Tarnix");
    EXPECT_EQ(seen[0]["title"], "Build done");
    EXPECT_EQ(seen[0]["body"], "All green ✓");
    EXPECT_EQ(seen[0]["icon"], "dialog-information");

    // The bus going away neither ends the host nor leaves it stuck.
    bus.stop_service();
    // Only the service has ended at this point; the bus daemon runs on until the end of the test.
    EXPECT_EQ(host.invoke("plugin:notification|permission_state", "{}").body, R"("denied")");
    EXPECT_TRUE(host.alive());
    EXPECT_EQ(host.stop(), 0);
}

TEST(NotificationServe, AServiceThatNeverAnswersDoesNotHoldTheHost) {
    TempDir home, busdir;
    PrivateBus bus(busdir.path);
    ASSERT_TRUE(bus.start_service({"--mute"})) << slurp(bus.log());
    ServeHost host(home.path, {bus.env()});
    ASSERT_TRUE(host.ready()) << host.stderr_text();

    // The call blocks until the host gives up, so it runs on a thread of its own. A future from
    // std::async waits in its destructor, and pending goes before host and bus, so an early return
    // cannot leave the thread with dangling references.
    auto pending = std::async(std::launch::async, [&] {
        return host.invoke("plugin:notification|notify", R"({"options":{"title":"into the void"}})");
    });
    // The service has the call (it prints it) but holds its answer.
    ASSERT_TRUE(wait_for_text(bus.log(), "into the void")) << slurp(bus.log());
    auto greeted = host.invoke("greet", R"({"name":"Ada"})");
    EXPECT_EQ(greeted.status, 200);
    // A wait of zero seconds only asks for the state. A timeout shows that the notification was
    // still open when greet had been answered; a host that handles one request at a time would
    // have finished it first.
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the notification was answered before the host could greet";
    auto given_up = pending.get();  // the bus call's own time limit
    EXPECT_EQ(given_up.status, 400);
    EXPECT_TRUE(given_up.body.starts_with("cannot show the notification: ")) << given_up.body;
}

TEST(NotificationServe, WithoutAnySessionBusPermissionIsDenied) {
    TempDir home;
    // A client without a bus address can fall back to a socket in the runtime directory. Pointing
    // that at the temporary home keeps the bus of the person running the tests out of reach.
    ServeHost host(home.path, {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + home.path});
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    EXPECT_EQ(host.invoke("plugin:notification|permission_state", "{}").body, R"("denied")");
    auto r = host.invoke("plugin:notification|notify", R"({"options":{"title":"x"}})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "cannot show the notification: this session has no message bus");
}

// --- process -----------------------------------------------------------------------

std::vector<std::string> serve_lines(const std::string& stdout_path) {
    // The host prints one such line for each start, so their number tells how often it has
    // started.
    std::vector<std::string> out;
    std::istringstream in(slurp(stdout_path));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("TARNIX_SERVE url=")) out.push_back(line);
    return out;
}

TEST(ProcessServe, RestartStartsTheHostAgainInTheSameProcess) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    const std::string out = home.path + "/host-stdout.txt";
    ASSERT_EQ(serve_lines(out).size(), 1u);

    // The answer is dropped; the second address line is what shows that the restart took place.
    host.invoke("plugin:process|restart", "{}");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends on the second line, after 30 seconds, or as soon as the host has died, so that a crash
    // is reported without waiting out the time.
    while (serve_lines(out).size() < 2 && std::chrono::steady_clock::now() < deadline && host.alive())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto lines = serve_lines(out);
    ASSERT_EQ(lines.size(), 2u) << slurp(out) << host.stderr_text();
    EXPECT_NE(lines[0], lines[1]);  // a new start: a new port or token
    EXPECT_TRUE(host.alive());      // the same process id, running
    EXPECT_NE(host.stderr_text().find("[process] Restarting."), std::string::npos) << host.stderr_text();
    // The new start answers on its own address.
    host.follow(lines[1]);
    auto greeted = host.invoke("greet", R"({"name":"Ada"})");
    EXPECT_EQ(greeted.status, 200) << greeted.body;
    EXPECT_EQ(host.stop(), 0);
}

TEST(ProcessServe, ExitEndsTheHostWithTheGivenCode) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    // The code 3 cannot be mistaken for the 0 of a normal end.
    host.invoke("plugin:process|exit", R"({"code":3})");
    EXPECT_EQ(host.wait_for_exit(20000), 3) << host.stderr_text();
}

}  // namespace
