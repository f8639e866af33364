/*
 * Turns GTK file drags over a web view into drag-enter, drag-over, drag-leave and drag-drop events
 * that carry local paths. The four signal handlers share one FileDrop per widget and act only on
 * the drag context it holds. The first motion adopts the drag and requests its URI list; the list
 * arrives later in on_data_received, which parses it and reports the enter. A drop may come before
 * or after that data, so whichever handler runs second finishes it.
 */
#include "framework/desktop/file_drop.hpp"

#include <gtk/gtk.h>

#include "framework/events.hpp"
#include "platform/text.hpp"

namespace framework {

using nlohmann::json;

namespace {
// These structs supply only the TypeScript shape; the payloads are built by hand as json further
// down, so both must change together.
struct DragPosition {
    static std::string ts_shape() { return "{ x: number; y: number }"; }
};
struct DragPaths {
    static std::string ts_shape() { return "{ paths: string[]; position: " + DragPosition::ts_shape() + " }"; }
};
struct DragMove {
    static std::string ts_shape() { return "{ position: " + DragPosition::ts_shape() + " }"; }
};
}  // namespace

const Event kDragEnterEvent = host_event<DragPaths>("tarnix://drag-enter", EventReach::asking_window);
const Event kDragOverEvent = host_event<DragMove>("tarnix://drag-over", EventReach::asking_window);
const Event kDragLeaveEvent = host_event<Null>("tarnix://drag-leave", EventReach::asking_window);
const Event kDragDropEvent = host_event<DragPaths>("tarnix://drag-drop", EventReach::asking_window);

std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list) {
    std::vector<std::string> out;
    std::string_view rest = uri_list.substr(0, kMaxUriListBytes);
    // A line cut by the bound is no URI.
    if (uri_list.size() > kMaxUriListBytes) {
        // Cuts back to the last complete line; without any newline in range, nothing is kept.
        auto last = rest.find_last_of('\n');
        rest = last == std::string_view::npos ? std::string_view{} : rest.substr(0, last);
    }
    // The limit counts accepted paths, not lines read.
    while (!rest.empty() && out.size() < kMaxDroppedPaths) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        // A NUL would end the C string passed to GLib early, leaving a shortened URI.
        if (line.find('\0') != std::string_view::npos || !platform::is_valid_utf8(line)) continue;
        std::string uri(line);
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
        const bool local = path && (!host || g_ascii_strcasecmp(host, "localhost") == 0);
        if (local && g_path_is_absolute(path)) {
            std::string p(path);
            // Checked again after decoding: an escape such as %FF is plain ASCII in the line but
            // invalid UTF-8 in the path.
            if (p.find('\0') == std::string::npos && platform::is_valid_utf8(p)) out.push_back(std::move(p));
        }
        g_free(path);
        g_free(host);
    }
    return out;
}

namespace {

// One drag from another program over the web view, from its first motion to
// its drop or leave.
struct FileDrop {
    DragEventSink sink;
    // The reference also keeps the address from being reused, so comparing pointers identifies the
    // drag.
    GdkDragContext* drag = nullptr;  // referenced while it lasts
    bool entered = false;            // drag-enter was reported (its paths are known)
    bool drop_waiting = false;       // dropped before its paths arrived
    std::vector<std::string> paths;
    json position = json{{"x", 0}, {"y", 0}};
    // Id of the pending idle callback that reports a leave, 0 when there is none.
    guint leave_source = 0;

    // Also removes a pending idle callback, which holds a raw pointer to this object.
    ~FileDrop() { reset(); }
    void reset() {
        if (leave_source) g_source_remove(leave_source);
        leave_source = 0;
        if (drag) g_object_unref(drag);
        drag = nullptr;
        entered = drop_waiting = false;
        paths.clear();
    }
    // Expects a context other than the held one, because reset() drops the old reference before
    // the new one is taken.
    void begin(GdkDragContext* context) {
        reset();
        drag = GDK_DRAG_CONTEXT(g_object_ref(context));
    }
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
}

// Converts GTK's logical coordinates to device pixels: (100, 50) at scale 2 becomes (200, 100).
json position_of(GtkWidget* widget, gint x, gint y) {
    const int scale = gtk_widget_get_scale_factor(widget);
    return {{"x", x * scale}, {"y", y * scale}};
}

// The reset comes last, since it clears the paths and releases the context used here. The FALSE
// tells the source not to delete its data.
void finish_drop(FileDrop& d, guint time) {
    d.sink(kDragDropEvent, json{{"paths", d.paths}, {"position", d.position}});
    gtk_drag_finish(d.drag, TRUE, FALSE, time);
    d.reset();
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& d = *static_cast<FileDrop*>(data);
    if (context != d.drag) {
        // Drags inside the page and drags without files stay the page's.
        if (gtk_drag_get_source_widget(context) || !offers_uri_list(context)) return FALSE;
        d.begin(context);
        d.position = position_of(widget, x, y);
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    } else {
        if (d.leave_source) {  // it left and came back before the leave was reported
            g_source_remove(d.leave_source);
            d.leave_source = 0;
        }
        d.position = position_of(widget, x, y);
        // Until the paths arrive, motion only updates the position that drag-enter will report.
        if (d.entered) d.sink(kDragOverEvent, json{{"position", d.position}});
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                      guint time, gpointer data) {
    auto& d = *static_cast<FileDrop*>(data);
    if (context != d.drag) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (d.entered) return;
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    // With no data the paths stay empty, but the enter is still reported.
    if (bytes && length > 0)
        d.paths = local_paths_of_uri_list(
            std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    d.entered = true;
    d.sink(kDragEnterEvent, json{{"paths", d.paths}, {"position", d.position}});
    if (d.drop_waiting) finish_drop(d, time);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& d = *static_cast<FileDrop*>(data);
    if (context != d.drag) return FALSE;
    // Without this, the idle callback would reset the drag while the drop still waits for its
    // paths.
    if (d.leave_source) {
        g_source_remove(d.leave_source);
        d.leave_source = 0;
    }
    d.position = position_of(widget, x, y);
    if (d.entered) finish_drop(d, time);
    else d.drop_waiting = true;  // finished when the paths arrive
    return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto& d = *static_cast<FileDrop*>(data);
    if (context != d.drag) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (d.drop_waiting || d.leave_source) return;
    // GTK reports a leave just before a drop too: the leave counts only when
    // no drop follows at once.
    d.leave_source = g_idle_add(
        [](gpointer data) -> gboolean {
            auto& d = *static_cast<FileDrop*>(data);
            // Cleared before reset(), which would otherwise remove the source now running; the
            // return value removes it.
            d.leave_source = 0;
            // Copied because reset() clears it; a drag whose enter was never reported gets no
            // leave either.
            const bool entered = d.entered;
            d.reset();
            if (entered) d.sink(kDragLeaveEvent, nullptr);
            return G_SOURCE_REMOVE;
        },
        data);
}

}  // namespace

// The widget owns the state and frees it with its own data. Call this once per web view: a second
// call would replace and free the state that the first handlers still point to.
void take_file_drops(void* web_view, DragEventSink sink) {
    auto* widget = GTK_WIDGET(web_view);
    auto* d = new FileDrop;
    d->sink = std::move(sink);
    g_object_set_data_full(G_OBJECT(widget), "tarnix-file-drop", d,
                           [](gpointer data) { delete static_cast<FileDrop*>(data); });
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), d);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data_received), d);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), d);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), d);
}

}  // namespace framework
