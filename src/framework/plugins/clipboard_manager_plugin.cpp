// The clipboard-manager plugin: text on the system clipboard through GTK.
// Reading waits for the clipboard's owner without holding the main loop: the
// answer comes from GTK's callback. Serve mode has no GTK display to reach
// the clipboard through.
#include <gtk/gtk.h>

#include <memory>

#include "framework/plugins/plugins.hpp"

namespace framework {

namespace {

// The error both commands give, whether the app has no windows or GDK has no display.
constexpr const char* kNoDesktop = "the system clipboard needs the desktop window; serve mode has none";

// Null when GDK has no default display; both commands turn that into an error before using the
// clipboard.
GtkClipboard* system_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

}  // namespace

namespace clipboard_manager_commands {

Command write_text() {
    return sync_command("plugin:clipboard-manager|write_text", returns<Null>(), opt<std::string>("label"),
                        arg<std::string>("text"),
                        [](Invocation& inv, const std::optional<std::string>&, const std::string& text) -> CommandResult {
                            // has_windows is asked first, so GDK is not touched when there is no
                            // window.
                            GtkClipboard* clipboard = inv.app.frontend().has_windows() ? system_clipboard() : nullptr;
                            if (!clipboard) return std::unexpected(std::string(kNoDesktop));
                            // GTK makes its own copy, so the string may go away after the call;
                            // the explicit length spares it the search for a terminator.
                            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
                            return json(nullptr);
                        })
        .allow({kMainWindow});
}

Command read_text() {
    return sync_command("plugin:clipboard-manager|read_text", returns<std::string>(),
                        [](Invocation& inv) -> CommandResult {
                            GtkClipboard* clipboard = inv.app.frontend().has_windows() ? system_clipboard() : nullptr;
                            if (!clipboard) return std::unexpected(std::string(kNoDesktop));
                            // The callback can run after this lambda has returned, so the
                            // responder lives on the heap and travels as the callback's data
                            // pointer.
                            auto* respond = new Responder(inv.defer());
                            gtk_clipboard_request_text(
                                clipboard,
                                [](GtkClipboard*, const gchar* text, gpointer data) {
                                    // Takes ownership back at once, so the responder is freed on
                                    // either branch, with text or without.
                                    std::unique_ptr<Responder> r(static_cast<Responder*>(data));
                                    // GTK passes null when the clipboard is empty or its content
                                    // cannot be had as text.
                                    if (!text)
                                        (*r)(std::unexpected(std::string("the clipboard holds no text")));
                                    else
                                        (*r)(json(std::string(text)));
                                },
                                respond);
                            // Returns without waiting; the clipboard's text goes out through the
                            // responder.
                            return json(nullptr);
                        })
        .allow({kMainWindow});
}

}  // namespace clipboard_manager_commands

std::unique_ptr<Plugin> clipboard_manager_plugin() { return std::make_unique<NamedPlugin>("clipboard-manager"); }

}  // namespace framework
