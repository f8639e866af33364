#pragma once
// What a GTK top-level window and the display it is on show of themselves,
// in physical pixels, for the window commands of the desktop front end.
#include <gtk/gtk.h>

#include <expected>
#include <string>

#include "framework/window.hpp"

namespace framework {

// `keep_above` is what the window was last asked for: without a window
// manager that reports it, the window's state does not say.
WindowFacts gtk_window_facts(GtkWindow* window, GtkWidget* view, bool keep_above);
DisplayFacts gtk_display_facts(GtkWindow* window);

// Sizes and positions from physical pixels to the window's own units.
void gtk_window_set_physical_size(GtkWindow* window, PhysicalSize size);
void gtk_window_set_physical_position(GtkWindow* window, PhysicalPosition position);
// Moves the window with the pointer from where the pointer is now.
std::expected<void, std::string> gtk_window_start_pointer_move(GtkWindow* window);

}  // namespace framework
