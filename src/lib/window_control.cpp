/*
 * Brings "main" back into view; without such a window nothing happens.
 */
#include "lib/window_control.hpp"

namespace lib {

void show_main_window(framework::App& app) {
    if (auto* w = app.get_window("main")) {
        w->show();
        w->unminimize();
        w->set_focus();
    }
}

}  // namespace lib
