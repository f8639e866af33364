#pragma once
// Process start-up: the application builder, the setup step and run events.
#include <cstdint>
#include <expected>
#include <string>

#include "framework/app.hpp"

namespace lib {

// The port of serve mode when none is asked for: one address for bookmarks,
// open tabs and the page's storage from run to run.
inline constexpr std::uint16_t kDefaultServePort = 47611;

// The library entry: builds the application and runs its event loop; the
// process ends with the loop's exit code. Never returns.
[[noreturn]] void run();

// The setup step, run once on the main thread when the loop is ready.
std::expected<void, std::string> setup_app(framework::App& app);

// Run events: on exit requested and on exit, every MCP child is killed and
// reaped; on reopen the main window is brought back.
void handle_run_event(framework::App& app, const framework::RunEvent& event);

// Where the host keeps a file of the application-data folder: the folder and
// the name, or the bare name when there is no home folder.
std::string app_data_file(const std::string& name);

}  // namespace lib
