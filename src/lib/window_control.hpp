#pragma once
// Showing and hiding the main window.
#include "framework/app.hpp"

namespace lib {

// Unhides the application and shows, unminimises and focuses "main".
void show_main_window(framework::App& app);

}  // namespace lib
