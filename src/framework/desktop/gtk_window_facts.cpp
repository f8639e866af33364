/*
 * Reads the state of a window and its display out of GTK and GDK into plain structs, and applies
 * sizes, positions and pointer moves in the other direction. GTK counts in logical units, so
 * values read are multiplied by a whole-number scale factor and values written are divided by it.
 * Some facts come from the GDK window, which exists only once the widget is realized; before that,
 * the fields that depend on it keep their defaults or a stand-by value.
 */
#include "framework/desktop/gtk_window_facts.hpp"

#include <algorithm>
#include <cctype>

namespace framework {

namespace {

// A logical 800x600 at scale 2 becomes 1600x1200 physical pixels; positions are scaled the same
// way.
PhysicalSize scaled(int w, int h, int scale) { return {w * scale, h * scale}; }
PhysicalPosition scaled_at(int x, int y, int scale) { return {x * scale, y * scale}; }

// Converts with the monitor's own scale factor, not the window's, so monitors of different density
// each get their own physical size. The name keeps its default when GDK knows no model.
MonitorInfo monitor_info(GdkMonitor* m) {
    MonitorInfo out;
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    const int scale = gdk_monitor_get_scale_factor(m);
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;
    out.size = scaled(r.width, r.height, scale);
    out.position = scaled_at(r.x, r.y, scale);
    out.scale_factor = scale;
    return out;
}

// Either sign is enough: the application's dark preference, or a theme name with "dark" in it in
// any letter case, such as "Arc-Dark". Without default settings the answer is light.
bool dark_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme = name ? name : "";
    // g_object_get returns a string property as a copy the caller must free; the text is already
    // in `theme` by now.
    g_free(name);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::ranges::transform(theme, theme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return prefer_dark || theme.find("dark") != std::string::npos;
}

}  // namespace

WindowFacts gtk_window_facts(GtkWindow* window, GtkWidget* view, bool keep_above) {
    WindowFacts f;
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gw = gtk_widget_get_window(widget);
    // With no GDK window the empty state has no bits set, so the window reads as neither minimized
    // nor fullscreen.
    const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState{};
    const int scale = gtk_widget_get_scale_factor(widget);
    if (const char* title = gtk_window_get_title(window)) f.title = title;
    f.visible = gtk_widget_get_visible(widget);
    f.focused = gtk_window_is_active(window);
    f.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    f.maximized = gtk_window_is_maximized(window);
    f.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    f.resizable = gtk_window_get_resizable(window);
    f.decorated = gtk_window_get_decorated(window);
    f.closable = gtk_window_get_deletable(window);
    // GTK gives a normal window the window manager's maximize button when it
    // can be resized, and always the minimize button.
    f.maximizable = f.resizable;
    f.minimizable = true;
    f.enabled = gtk_widget_is_sensitive(widget);
    f.always_on_top = keep_above || (state & GDK_WINDOW_STATE_ABOVE);
    f.scale_factor = scale;
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    f.inner_size = scaled(w, h, scale);
    // The size GTK reports leaves out the window manager's frame. It serves as the outer size only
    // until the frame extents below replace it, which needs a GDK window.
    f.outer_size = f.inner_size;
    if (gw) {
        int x = 0, y = 0;
        gdk_window_get_origin(gw, &x, &y);
        f.inner_position = scaled_at(x, y, scale);
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gw, &frame);
        f.outer_position = scaled_at(frame.x, frame.y, scale);
        f.outer_size = scaled(frame.width, frame.height, scale);
    }
    if (view) {
        f.webview_visible = gtk_widget_get_visible(view);
        f.webview_size = scaled(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), scale);
        int x = 0, y = 0;
        // The translation fails while either widget is unrealized or they share no ancestor; the
        // web view's position is then left at its default.
        if (gtk_widget_translate_coordinates(view, widget, 0, 0, &x, &y)) f.webview_position = scaled_at(x, y, scale);
    }
    return f;
}

DisplayFacts gtk_display_facts(GtkWindow* window) {
    DisplayFacts d;
    GtkWidget* widget = GTK_WIDGET(window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    GdkWindow* gw = gtk_widget_get_window(widget);
    GdkMonitor* current = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (!m) continue;
        // These are indexes into `d.monitors`, taken just before the entry is appended, not GDK's
        // own numbers. If GDK monitor 0 is null and monitor 1 is primary, `d.primary` is 0.
        if (m == primary) d.primary = d.monitors.size();
        if (m == current) d.current = d.monitors.size();
        d.monitors.push_back(monitor_info(m));
    }
    // X11 may name no primary monitor; the first one then serves.
    if (!d.primary && !d.monitors.empty()) d.primary = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            d.cursor = scaled_at(x, y, gtk_widget_get_scale_factor(widget));
        }
    }
    d.theme = dark_theme() ? "dark" : "light";
    return d;
}

void gtk_window_set_physical_size(GtkWindow* window, PhysicalSize size) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    // The division drops the remainder, so 1601 pixels at scale 2 ask for 800 units. GTK needs
    // sizes above zero, so a width of 1 at scale 2, which divides to 0, is raised to 1.
    gtk_window_resize(window, std::max(1, size.width / scale), std::max(1, size.height / scale));
}

void gtk_window_set_physical_position(GtkWindow* window, PhysicalPosition position) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    // Unlike a size, a position is not clamped: negative coordinates are valid, for instance left
    // of the primary monitor.
    gtk_window_move(window, position.x / scale, position.y / scale);
}

std::expected<void, std::string> gtk_window_start_pointer_move(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(std::string("the display has no pointer to move the window with"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the primary mouse button. The call only starts the move and returns, so success
    // does not mean that the window has reached a new place.
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return {};
}

}  // namespace framework
