/*
 * Shows, hides and quits the main window, and backs each of its close requests with a timeout.
 * on_main_window_event stops the close, tells the page and numbers the request in CloseRequests; a
 * detached thread then waits and posts the decision to the main thread. The page's answers arrive
 * through close_request_handled and raise the counter which that decision compares with the
 * request's number. The waiting thread holds CloseRequests weakly, and whether it still exists
 * tells the posted task if `app` may be touched.
 */
#include "desktop/window_control.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/thread.hpp"

namespace lib {

const framework::Event kCloseRequestedEvent =
    framework::host_event<framework::Null>("close-requested", framework::EventReach::main_window);
const framework::Event kPetResyncRequestEvent = framework::page_event<framework::Null>("pet-resync-request");

using framework::App;
using framework::CommandResult;
using framework::Invocation;

namespace {

// The g format drops trailing zeros: 10000 ms reads "10 s", 1500 ms reads "1.5 s".
std::string seconds_text(std::chrono::milliseconds delay) {
    return fmt::format("{:g} s", std::chrono::duration<double>(delay).count());
}

}  // namespace

// --- close requests ------------------------------------------------------------

std::expected<std::chrono::milliseconds, std::string> parse_close_watchdog_delay(std::string_view text) {
    auto refused = [&] {
        return std::unexpected(fmt::format("`{}` is not a whole number of milliseconds from {} to {}", text,
                                           kMinCloseWatchdogDelay.count(), kMaxCloseWatchdogDelay.count()));
    };
    // Nine digits at most: the number always fits, and is checked against the bounds.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return refused();
    // Only digits get here, so stoll cannot throw. "0250" gives 250 and is accepted; "99" parses
    // but is refused as below the minimum of 100.
    const std::chrono::milliseconds delay{std::stoll(std::string(text))};
    if (delay < kMinCloseWatchdogDelay || delay > kMaxCloseWatchdogDelay) return refused();
    return delay;
}

// A bad value does not stop the start, it only falls back to the default. A variable set to an
// empty text counts as set, so it is refused and reported too.
std::chrono::milliseconds close_watchdog_delay_from_environment() {
    const char* value = std::getenv(kCloseWatchdogVariable);
    if (!value) return kCloseWatchdogDelay;
    auto delay = parse_close_watchdog_delay(value);
    if (delay) {
        std::fprintf(stderr, "[window] The close watchdog waits %s (%s).\n", seconds_text(*delay).c_str(),
                     kCloseWatchdogVariable);
        return *delay;
    }
    std::fprintf(stderr, "[window] %s ignored: %s; the close watchdog waits %s.\n", kCloseWatchdogVariable,
                 delay.error().c_str(), seconds_text(kCloseWatchdogDelay).c_str());
    return kCloseWatchdogDelay;
}

// Numbers start at 1, so handled() is false for a new request until enough answers have come.
std::uint64_t CloseRequests::add() {
    std::lock_guard lock(mutex_);
    return ++requests_;
}

void CloseRequests::acknowledge() {
    std::lock_guard lock(mutex_);
    // Keeps acknowledged_ from ever passing requests_.
    if (acknowledged_ < requests_) ++acknowledged_;
}

// Answers are counted, not matched by number: after two requests and one answer, request 1 is
// handled and request 2 is not.
bool CloseRequests::handled(std::uint64_t number) const {
    std::lock_guard lock(mutex_);
    return number <= acknowledged_;
}

namespace {

// Managing the object lets close_request_handled reach the same counters. One created here has the
// default delay, so an instance with another delay must be managed before the first close request.
std::shared_ptr<CloseRequests> close_requests_of(App& app) {
    if (auto requests = app.try_state<CloseRequests>()) return requests;
    app.manage(std::make_shared<CloseRequests>());
    return app.try_state<CloseRequests>();
}

// The watchdog's decision, on the main thread.
void force_exit_if_unhandled(App& app, const CloseRequests& requests, std::uint64_t number) {
    // The window is read as it is after the wait: when "main" is hidden by then, the exit is
    // dropped even if no answer came.
    framework::Window* main = app.get_window(kMainWindow);
    if (!main || !main->is_visible()) return;   // gone, or hidden by the interface
    if (requests.handled(number)) return;
    std::fprintf(stderr,
                 "[window] The interface did not handle the close request within %s; forcing the exit.\n",
                 seconds_text(requests.watchdog_delay()).c_str());
    // The other windows are destroyed before the exit is asked for; each label is looked up again
    // and skipped when its window is gone.
    for (const auto& label : app.window_labels()) {
        if (label == kMainWindow) continue;
        if (auto* w = app.get_window(label)) w->destroy();
    }
    exit_app(app);
}

}  // namespace

void close_request_watchdog(App& app, std::weak_ptr<CloseRequests> requests, std::uint64_t number) {
    std::chrono::milliseconds delay = kCloseWatchdogDelay;
    // The strong reference ends with this statement. Held through the sleep, it would keep
    // CloseRequests alive and the later lock could no longer tell that the application is gone.
    if (auto r = requests.lock()) delay = r->watchdog_delay();
    else return;
    // The whole delay passes even when a signal cuts a sleep short.
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
    // The application may be gone by now: only the main loop may look, and
    // only while its close requests (managed by it) still exist.
    App::post_to_main([&app, requests = std::move(requests), number] {
        if (auto r = requests.lock()) force_exit_if_unhandled(app, *r, number);
    });
}

void on_main_window_event(App& app, framework::Window& window, framework::WindowEvent& event) {
    if (event.kind != framework::WindowEventKind::close_requested || window.label() != kMainWindow) return;
    // From here on the window closes only if the page or the watchdog acts, which is why each
    // request needs its own watchdog.
    event.prevent_close = true;
    app.emit(kCloseRequestedEvent(), nullptr);
    auto requests = close_requests_of(app);
    const auto number = requests->add();
    try {
        // A wait of seconds per request: a thread of its own, not one of the pool's.
        platform::spawn_detached_thread("close-watchdog", [&app, weak = std::weak_ptr<CloseRequests>(requests), number] {
            close_request_watchdog(app, weak, number);
        });
    } catch (const std::system_error& e) {
        // Without a watchdog, a page that hangs would leave a window that cannot be closed, so a
        // failed thread start ends the process.
        std::fprintf(stderr, "[window] fatal: cannot start the close watchdog: %s\n", e.what());
        std::abort();
    }
}

// --- the window ----------------------------------------------------------------------

void show_main_window(App& app) {
    // Comes before the lookup, so the application is unhidden even when there is no main window.
    app.show_application();
    framework::Window* w = app.get_window(kMainWindow);
    if (!w) return;
    w->show();
    w->unminimize();
    // Focus comes last, once the window is shown and no longer minimised.
    w->set_focus();
}

void hide_main_window(App& app) {
    if (auto* w = app.get_window(kMainWindow)) w->hide();
}

// The tray's "quit" entry, the app_exit command and the watchdog all end here.
void exit_app(App& app) {
    if (!app.exit(0)) app.exit_now(0);
}

namespace window_commands {

framework::Command window_show() {
    return framework::sync_command("window_show", framework::returns<framework::Null>(),
                                   [](Invocation& inv) { show_main_window(inv.app); })
        .allow({framework::kMainWindow});
}

framework::Command window_hide() {
    return framework::sync_command("window_hide", framework::returns<framework::Null>(),
                                   [](Invocation& inv) { hide_main_window(inv.app); })
        .allow({framework::kMainWindow});
}

framework::Command app_exit() {
    return framework::sync_command("app_exit", framework::returns<framework::Null>(),
                                   [](Invocation& inv) { exit_app(inv.app); })
        .allow({framework::kMainWindow});
}

// Each call answers one request, so the page must call it once per "close-requested" event: a
// single call for two events leaves the second to its watchdog.
framework::Command close_request_handled() {
    return framework::sync_command("close_request_handled", framework::returns<framework::Null>(),
                                   framework::state<CloseRequests>(),
                                   [](const std::shared_ptr<CloseRequests>& requests) { requests->acknowledge(); })
        .allow({framework::kMainWindow});
}

}  // namespace window_commands

}  // namespace lib
