#pragma once
// The main window's life cycle: bringing it back, hiding it, quitting, and
// its close requests. A close of "main" is never carried out: the interface
// is told ("close-requested") and decides (quit, hide, or ask the user); a
// watchdog started with each request forces the exit when the interface does
// not answer it in time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace lib {

inline constexpr std::string_view kMainWindow = framework::kMainWindow;
inline constexpr std::chrono::milliseconds kCloseWatchdogDelay = std::chrono::seconds(10);

// The main window's close was asked for (no payload).
extern const framework::Event kCloseRequestedEvent;
// The pet window asks the main window to send it its status again.
extern const framework::Event kPetResyncRequestEvent;

// The environment variable that sets the watchdog's delay for a whole run of
// the host, in milliseconds (for tests that must see the watchdog act), and
// the delays it accepts.
inline constexpr const char* kCloseWatchdogVariable = "TARNIX_CLOSE_WATCHDOG_MS";
inline constexpr std::chrono::milliseconds kMinCloseWatchdogDelay{100};
inline constexpr std::chrono::milliseconds kMaxCloseWatchdogDelay = std::chrono::minutes(10);

// A delay as the variable spells it: a whole number of milliseconds from
// kMinCloseWatchdogDelay to kMaxCloseWatchdogDelay, digits only.
std::expected<std::chrono::milliseconds, std::string> parse_close_watchdog_delay(std::string_view text);
// The delay of this process: the variable's when it is set and valid,
// otherwise kCloseWatchdogDelay. Either way a set variable is reported on
// stderr: the delay it gave, or why it was refused.
std::chrono::milliseconds close_watchdog_delay_from_environment();

// Managed: the close requests of "main" and the interface's answers to them.
// The interface answers every request, in the order they came, with
// `close_request_handled` once it has quit, hidden the window or opened the
// close dialog.
class CloseRequests {
public:
    explicit CloseRequests(std::chrono::milliseconds watchdog_delay = kCloseWatchdogDelay)
        : delay_(watchdog_delay) {}

    std::chrono::milliseconds watchdog_delay() const { return delay_; }
    // Records a new request; answers its number (1, 2, ...).
    std::uint64_t add();
    // The oldest unanswered request was handled. Without one waiting it is
    // ignored, so it cannot answer a later request in advance.
    void acknowledge();
    bool handled(std::uint64_t number) const;

private:
    const std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::uint64_t requests_ = 0;
    std::uint64_t acknowledged_ = 0;
};

// Unhides the application, then shows, unminimises and focuses "main".
void show_main_window(framework::App& app);
// Hides "main"; the application keeps running.
void hide_main_window(framework::App& app);
// Asks the event loop to exit with code 0; when it cannot take the request,
// cleans up and ends the process with code 0 at once.
void exit_app(framework::App& app);

// The window-event handler: intercepts the close requests of "main"; every
// other event, and the close requests of other windows, pass through.
void on_main_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event);

// The body of the thread started for close request `number`: waits the
// whole delay, then, on the main thread, forces the exit when "main" is still
// there and visible and the request was not handled.
void close_request_watchdog(framework::App& app, std::weak_ptr<CloseRequests> requests, std::uint64_t number);

// `window_show`, `window_hide`, `app_exit`, `close_request_handled`.
namespace window_commands {
framework::Command window_show();
framework::Command window_hide();
framework::Command app_exit();
framework::Command close_request_handled();
}  // namespace window_commands

}  // namespace lib
