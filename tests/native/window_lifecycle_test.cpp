// The main window's life cycle: its close requests go to the interface, and a
// watchdog ends the application when the interface leaves one unanswered
// while the window is still on screen. The window commands and quitting.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "app/command_table.hpp"
#include "desktop/window_control.hpp"
#include "test_app.hpp"

using framework::App;
using framework::json;
using framework::WindowEvent;
using framework::WindowEventKind;
using tarnix_test::call;
using tarnix_test::capture_stderr;
using tarnix_test::Delivered;
using tarnix_test::StateFrontend;
using tarnix_test::WindowState;

namespace {

using namespace std::chrono_literals;

// Both codes differ from 0, the code of a forced exit and of app_exit, so the loop's result tells
// which of the three ended it.
constexpr int kLoopBoundCode = 99;   // the loop was ended by the test's bound, not by the host
constexpr int kNotForcedCode = 7;    // the test ended the loop after the watchdog had decided

// What a test holds on to while the host runs. The application is declared last and so destroyed
// first, while the request counter and the event list still exist.
struct TestHost {
    std::shared_ptr<std::vector<Delivered>> events = std::make_shared<std::vector<Delivered>>();
    // Not owned: make_host hands the front end over to the application, so this pointer must not
    // be used once the application is gone.
    StateFrontend* frontend = nullptr;
    std::shared_ptr<lib::CloseRequests> requests;
    std::unique_ptr<App> app;

    // Throws for a label whose window has not been created yet, so call it from the ready scenario
    // onwards, not right after make_host.
    WindowState& window(const std::string& label) { return *frontend->windows.at(label); }
};

TestHost make_host(std::chrono::milliseconds watchdog_delay, std::vector<std::unique_ptr<framework::Plugin>> plugins = {}) {
    TestHost h;
    auto fe = std::make_unique<StateFrontend>(h.events);
    // The address has to be taken before the move below empties fe.
    h.frontend = fe.get();
    h.requests = std::make_shared<lib::CloseRequests>(watchdog_delay);
    framework::Builder b;
    for (auto& p : plugins) b.plugin(std::move(p));
    // The application shares this counter with the test, so a request the test adds directly is
    // one that the close_request_handled command can answer.
    b.manage(h.requests);
    b.on_window_event(lib::on_main_window_event);
    b.commands(lib::command_table());
    b.frontend(std::move(fe));
    // The second window shows what a forced exit does to windows other than "main", and that
    // closing it is not held back.
    auto app = b.build(tarnix_test::context_with_windows({"main", "pet"}));
    // An ASSERT cannot be used in a function that returns a value, so a failed build leaves h.app
    // null and each caller checks it.
    EXPECT_TRUE(app.has_value());
    if (app) h.app = std::move(*app);
    return h;
}

// Runs the event loop and `scenario` once it is ready; answers the loop's exit
// code. A bound ends a loop that nothing else ends with kLoopBoundCode.
int run_loop(App& app, const std::function<void(App&)>& scenario,
             std::vector<framework::RunEventKind>* run_events = nullptr) {
    // Lives on this stack frame and is reached by the timeout through a raw pointer, so the
    // timeout must not outlast run_loop.
    struct Bound {
        App* app;
        bool fired = false;
    } bound{&app};
    // Sixty seconds is far above the delays that the scenarios wait for, so it fires only when a
    // test would otherwise hang.
    guint source = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
            auto* b = static_cast<Bound*>(data);
            b->fired = true;
            b->app->exit(kLoopBoundCode);
            return G_SOURCE_REMOVE;
        },
        &bound);
    int code = app.run([&](App& a, const framework::RunEvent& ev) {
        // Recorded before the scenario runs, so ready comes ahead of whatever the scenario sets
        // off.
        if (run_events) run_events->push_back(ev.kind);
        if (ev.kind == framework::RunEventKind::ready) scenario(a);
    });
    // A timeout that fired has already removed itself, and removing its id again would make GLib
    // complain.
    if (!bound.fired) g_source_remove(source);
    return code;
}

// Ends the loop with kNotForcedCode after everything already queued for the
// main loop (a watchdog's decision among it) has run. Answers the source,
// which the caller removes when the loop ended before it ran.
guint end_loop_after_queued_work(App& app) {
    // GLib dispatches ready sources of higher priority first, so work queued at default or default
    // idle priority runs before this one.
    return g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            static_cast<App*>(data)->exit(kNotForcedCode);
            return G_SOURCE_REMOVE;
        },
        &app, nullptr);
}

WindowEvent close_request(App& app, const std::string& label) {
    WindowEvent ev{WindowEventKind::close_requested};
    // The handlers get the event by reference and set prevent_close on it, which is why the event
    // is returned after the call.
    app.window_event(*app.get_window(label), ev);
    return ev;
}

// Holds the delay in seconds, so it fits only a host made with 20ms.
const std::string kForcedLine = "[window] The interface did not handle the close request within 0.02 s; forcing the exit.\n";

TEST(MainWindowClose, TheCloseIsPreventedAndTheInterfaceToldAndAnUnansweredRequestEndsTheApplication) {
    auto h = make_host(20ms);
    ASSERT_TRUE(h.app);
    // Each flag starts as the opposite of what is expected, so the checks cannot pass unless the
    // scenario ran.
    bool main_prevented = false, pet_prevented = true;
    int code = -1;
    auto log = capture_stderr([&] {
        // Nothing here answers the request or ends the loop, so a code of 0 can only come from the
        // watchdog, about 20 ms after the close of "main".
        code = run_loop(*h.app, [&](App& app) {
            app.add_page_listener("main", "close-requested");
            pet_prevented = close_request(app, "pet").prevent_close;
            main_prevented = close_request(app, "main").prevent_close;
        });
    });
    EXPECT_TRUE(main_prevented);
    EXPECT_FALSE(pet_prevented);
    EXPECT_EQ(code, 0) << log;
    EXPECT_EQ(log, kForcedLine);
    // Two windows were asked to close but only one event arrived: the request for "pet" is not
    // passed on to the interface.
    ASSERT_EQ(h.events->size(), 1u);
    EXPECT_EQ(h.events->at(0).label, "main");
    EXPECT_EQ(h.events->at(0).event, "close-requested");
    EXPECT_EQ(h.events->at(0).payload, json(nullptr));
    // The other windows go first; "main" stays until the process ends.
    EXPECT_TRUE(h.window("pet").destroyed);
    EXPECT_FALSE(h.window("main").destroyed);
}

TEST(MainWindowClose, EachWatchdogDecidesOnItsOwnRequest) {
    // Steps before the watchdog of request `watched` looks: "request" (a close
    // request is recorded), "ack" (the interface calls close_request_handled),
    // "hide" / "show" (window_hide / window_show), "no-main" (the window is gone).
    struct Case {
        std::string name;
        std::vector<std::string> steps;
        // Requests are numbered from 1 in the order they were added. An acknowledgement answers
        // the oldest open one, so after two requests and one ack, watchdog 1 holds back and
        // watchdog 2 forces the exit.
        std::uint64_t watched;
        bool forced;
    };
    // Visibility counts at the moment the watchdog looks: hide alone prevents the exit, but hide
    // followed by show does not. An ack with no request open is not saved up for a later one.
    const std::vector<Case> cases = {
        {"unanswered, window visible", {"request"}, 1, true},
        {"acknowledged", {"request", "ack"}, 1, false},
        {"acknowledged, window hidden and shown again", {"request", "ack", "hide", "show"}, 1, false},
        {"window hidden by the interface", {"request", "hide"}, 1, false},
        {"unanswered, window hidden and shown again", {"request", "hide", "show"}, 1, true},
        {"main window gone", {"request", "no-main"}, 1, false},
        {"an acknowledgement before any request answers none", {"ack", "request"}, 1, true},
        {"two requests, one answered: the first is", {"request", "request", "ack"}, 1, false},
        {"two requests, one answered: the second is not", {"request", "request", "ack"}, 2, true},
        {"two requests, both answered", {"request", "request", "ack", "ack"}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no delay the watchdog decides as soon as its thread runs, and that thread starts
        // only after all the steps are done.
        auto h = make_host(0ms);
        ASSERT_TRUE(h.app);
        int code = -1;
        guint ender = 0;
        auto log = capture_stderr([&] {
            code = run_loop(*h.app, [&](App& app) {
                for (const auto& step : c.steps) {
                    // Recorded directly instead of through a window event, so the watchdog under
                    // test is the one started by hand below. A failed ASSERT in the other steps
                    // leaves only this lambda; the loop then runs until its bound ends it with 99.
                    if (step == "request") h.requests->add();
                    else if (step == "ack") ASSERT_EQ(call(app, "close_request_handled", json::object()), json(nullptr));
                    else if (step == "hide") ASSERT_EQ(call(app, "window_hide", json::object()), json(nullptr));
                    else if (step == "show") ASSERT_EQ(call(app, "window_show", json::object()), json(nullptr));
                    else if (step == "no-main") app.forget_window("main");
                }
                std::thread watchdog(lib::close_request_watchdog, std::ref(app),
                                     std::weak_ptr<lib::CloseRequests>(h.requests), c.watched);
                // Joining first means that whatever the watchdog queued for the main loop is
                // already there when the ending source is added behind it.
                watchdog.join();
                ender = end_loop_after_queued_work(app);
            });
        });
        // A forced exit leaves it queued: it must not outlive the application.
        if (GSource* left = ender ? g_main_context_find_source_by_id(nullptr, ender) : nullptr) g_source_destroy(left);
        if (c.forced) {
            // The code is 0 and not 7 because the forced exit ended the loop before the
            // low-priority source had its turn.
            EXPECT_EQ(code, 0);
            EXPECT_EQ(log, "[window] The interface did not handle the close request within 0 s; forcing the exit.\n");
            EXPECT_TRUE(h.window("pet").destroyed);
        } else {
            // The ending source ran, so the watchdog had its chance and left the application
            // alone.
            EXPECT_EQ(code, kNotForcedCode);
            EXPECT_EQ(log, "");
            EXPECT_FALSE(h.window("pet").destroyed);
        }
    }
}

TEST(MainWindowClose, AWatchdogThatOutlivesItsApplicationDoesNothing) {
    auto h = make_host(50ms);
    ASSERT_TRUE(h.app);
    // The loop is never run in this test, so the windows are created by hand.
    for (const auto& config : h.app->context().config.windows) h.app->create_window(config);
    // A share of the state of its own: the front end and its map go away with the application, and
    // h.window could not be used after that.
    auto pet = h.frontend->windows.at("pet");
    // Unanswered and with "main" visible, this request would force the exit if the application
    // were still there.
    h.requests->add();
    std::weak_ptr<lib::CloseRequests> weak = h.requests;
    App& app = *h.app;
    auto log = capture_stderr([&] {
        std::thread watchdog(lib::close_request_watchdog, std::ref(app), weak, 1);
        // The test and the application each hold a share of the counter. Both must go before the
        // weak pointer expires, which is how the watchdog can tell that its App reference is no
        // longer usable.
        h.requests.reset();
        h.app.reset();   // while the watchdog sleeps, as at the end of the process
        watchdog.join();
        // What it queued for the main loop runs now, with the application gone.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    });
    EXPECT_EQ(log, "");
    EXPECT_FALSE(pet->destroyed);
}

// The host takes its watchdog delay from TARNIX_CLOSE_WATCHDOG_MS when the
// variable holds a whole number of milliseconds within the bounds; anything
// else is reported and the delay stays 10 s.
TEST(CloseWatchdogDelay, TheVariableSetsTheDelayOnlyWhenItIsAWholeNumberWithinTheBounds) {
    const std::string refused = "is not a whole number of milliseconds from 100 to 600000; the close watchdog waits 10 s.\n";
    struct Case {
        const char* value;   // nullptr: unset
        std::chrono::milliseconds delay;
        std::string log;
    };
    // Both bounds are accepted (100 and 600000) and their neighbours 99 and 600001 refused. Unset
    // is silent while empty is reported, and the twenty-digit value is too large for 64 bits.
    const std::vector<Case> cases = {
        {nullptr, 10s, ""},
        {"1500", 1500ms, "[window] The close watchdog waits 1.5 s (TARNIX_CLOSE_WATCHDOG_MS).\n"},
        {"100", 100ms, "[window] The close watchdog waits 0.1 s (TARNIX_CLOSE_WATCHDOG_MS).\n"},
        {"600000", 600s, "[window] The close watchdog waits 600 s (TARNIX_CLOSE_WATCHDOG_MS).\n"},
        {"99", 10s, "[window] TARNIX_CLOSE_WATCHDOG_MS ignored: `99` " + refused},
        {"600001", 10s, "[window] TARNIX_CLOSE_WATCHDOG_MS ignored: `600001` " + refused},
        {"0", 10s, "[window] TARNIX_CLOSE_WATCHDOG_MS ignored: `0` " + refused},
        {"", 10s, "[window] TARNIX_CLOSE_WATCHDOG_MS ignored: `` " + refused},
        {"-1500", 10s, "[window] TARNIX_CLOSE_WATCHDOG_MS ignored: `-1500` " + refused},
        {"1500ms", 10s, "[window] TARNIX_CLOSE_WATCHDOG_MS ignored: `1500ms` " + refused},
        {" 1500", 10s, "[window] TARNIX_CLOSE_WATCHDOG_MS ignored: ` 1500` " + refused},
        {"1.5", 10s, "[window] TARNIX_CLOSE_WATCHDOG_MS ignored: `1.5` " + refused},
        {"99999999999999999999", 10s, "[window] TARNIX_CLOSE_WATCHDOG_MS ignored: `99999999999999999999` " + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The variable belongs to the whole process, so it is set for one reading and removed
        // again before the checks.
        if (c.value) ::setenv("TARNIX_CLOSE_WATCHDOG_MS", c.value, 1);
        else ::unsetenv("TARNIX_CLOSE_WATCHDOG_MS");
        // Starts at zero, which no case expects, so a reading that never happened would show.
        std::chrono::milliseconds delay{};
        auto log = capture_stderr([&] { delay = lib::close_watchdog_delay_from_environment(); });
        ::unsetenv("TARNIX_CLOSE_WATCHDOG_MS");
        EXPECT_EQ(delay, c.delay);
        EXPECT_EQ(log, c.log);
    }
}

TEST(WindowCommands, HideAndShowTheMainWindow) {
    auto h = make_host(10s);
    ASSERT_TRUE(h.app);
    int code = run_loop(*h.app, [&](App& app) {
        auto& main = h.window("main");
        EXPECT_EQ(call(app, "window_hide", json::object()), json(nullptr));
        EXPECT_FALSE(main.visible);
        // Set directly on the state, so that window_show has a minimized window to restore.
        main.minimized = true;
        EXPECT_EQ(call(app, "window_show", json::object()), json(nullptr));
        EXPECT_TRUE(main.visible);
        EXPECT_FALSE(main.minimized);
        EXPECT_TRUE(main.focused);
        // The commands act on "main" alone; "pet" keeps the visibility it started with.
        EXPECT_TRUE(h.window("pet").visible);
        app.exit(kNotForcedCode);
    });
    EXPECT_EQ(code, kNotForcedCode);
}

TEST(WindowCommands, WithoutAWindowTheyAnswerNull) {
    framework::Builder b;
    b.commands(lib::command_table());
    b.manage(std::make_shared<lib::CloseRequests>());
    b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(std::make_shared<std::vector<Delivered>>()));
    // An empty context configures no windows, so the commands find no "main" to act on.
    auto app = b.build(framework::AppContext{});
    ASSERT_TRUE(app.has_value());
    // A null answer is a success. An error, or the lack of a synchronous answer, would compare
    // unequal.
    for (const char* command : {"window_show", "window_hide", "close_request_handled"})
        EXPECT_EQ(call(**app, command, json::object()), json(nullptr)) << command;
}

TEST(WindowCommands, AppExitEndsTheLoopWithCodeZeroThroughTheExitHandling) {
    auto h = make_host(10s);
    ASSERT_TRUE(h.app);
    std::vector<framework::RunEventKind> events;
    // With a loop running, app_exit still answers its caller; the loop ends afterwards and reports
    // the code.
    int code = run_loop(*h.app, [&](App& app) { EXPECT_EQ(call(app, "app_exit", json::object()), json(nullptr)); },
                        &events);
    EXPECT_EQ(code, 0);
    // The whole list is compared, so an exit that skipped exit_requested, or sent it twice, would
    // fail.
    EXPECT_EQ(events, (std::vector{framework::RunEventKind::ready, framework::RunEventKind::exit_requested,
                                   framework::RunEventKind::exit}));
}

// A plugin that says when the framework's clean-up reaches it.
class ShutdownWitness : public framework::Plugin {
public:
    std::string name() const override { return "witness"; }
    // Written to standard error because that is the stream a death test matches against.
    void shutdown(App&) override { std::fprintf(stderr, "witness: shut down\n"); }
};

TEST(WindowCommands, AppExitWithoutARunningLoopCleansUpAndExitsAtOnce) {
    // The threadsafe style starts the test binary afresh for the child instead of going on from a
    // bare fork, which matters in a process that may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must end inside the block with code 0 and have printed the witness line. If
    // app_exit returned, "still running" would appear in the failure output.
    EXPECT_EXIT(
        {
            std::vector<std::unique_ptr<framework::Plugin>> plugins;
            plugins.push_back(std::make_unique<ShutdownWitness>());
            auto h = make_host(10s, std::move(plugins));
            call(*h.app, "app_exit", json::object());
            std::fprintf(stderr, "still running\n");
        },
        ::testing::ExitedWithCode(0), "witness: shut down");
}

}  // namespace
