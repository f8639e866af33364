#pragma once
// The desktop front end: GTK windows with a WebKit web view each, pages served
// from the embedded files through the "tarnix" URI scheme, commands through a
// script message handler with reply.
#include <memory>
#include <string>

#include "framework/app.hpp"

namespace framework {

inline constexpr std::string_view kDesktopScheme = "tarnix";
inline constexpr std::string_view kDesktopOrigin = "tarnix://localhost";

// Whether a desktop window can be opened (a display is reachable).
bool desktop_available();

std::unique_ptr<Frontend> make_desktop_frontend();

// The test build's control channel, defined only in the test host (see
// test_control/): when linked in, the desktop front end starts it once the
// setup step has run. The shipped host leaves it undefined.
[[gnu::weak]] void start_test_control(App& app);

}  // namespace framework
