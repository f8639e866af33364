// For the tests: a notification service on the session bus of
// DBUS_SESSION_BUS_ADDRESS. It owns org.freedesktop.Notifications, answers
// as a desktop's service does, and prints one JSON line per call:
//   READY                                                  once the name is owned
//   {"method":"Notify","app":..,"icon":..,"title":..,"body":..,"id":N}
//   {"method":"CloseNotification","id":N}
// With --mute it prints the Notify calls but never answers them (a service
// that hangs). It ends when the bus goes away or on SIGTERM.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks the argument types of an incoming call against this XML and answers a mismatch
// itself, so on_call can unpack without checking. The eight "in" arguments of Notify and the
// format string in on_call must therefore change together.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// These three live at file scope because the captureless lambdas and on_call are handed to GLib as
// plain C callbacks, which cannot capture them.
GMainLoop* loop = nullptr;
guint32 last_id = 0;
bool mute = false;

// The bytes are read as unsigned: with a signed char, 0xC3 would be negative, fall below 0x20 and
// be escaped. As it is, bytes from 0x80 up pass through and UTF-8 text stays intact.
std::string json_text(const char* s) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", *p);
            out += buf;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    std::string m = method;
    if (m == "GetCapabilities") {
        // "^as" reads the array up to its null pointer, so that last element must stay.
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else if (m == "Notify") {
        const gchar *app, *icon, *title, *body;
        guint32 replaces;
        // "&s" lends pointers into params, so nothing is freed here and the strings must not be
        // used after params is gone. The null pointers skip the actions, hints and timeout.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body, nullptr, nullptr,
                      nullptr);
        // Counting up first makes the first id 1; the notification specification never uses 0 as
        // an id.
        guint32 id = ++last_id;
        std::printf("{\"method\":\"Notify\",\"app\":%s,\"icon\":%s,\"title\":%s,\"body\":%s,\"id\":%u}\n",
                    json_text(app).c_str(), json_text(icon).c_str(), json_text(title).c_str(),
                    json_text(body).c_str(), id);
        // Output to a pipe is buffered in blocks, so without the flush a waiting test would not
        // see the line. It comes before the mute check, so a muted call is reported too.
        std::fflush(stdout);
        if (mute) {
            g_object_ref(invocation);  // held, never answered
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(params, "(u)", &id);
        std::printf("{\"method\":\"CloseNotification\",\"id\":%u}\n", id);
        std::fflush(stdout);
        // CloseNotification has no "out" argument; a null value sends an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    mute = argc > 1 && std::string(argv[1]) == "--mute";
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return 1;
    loop = g_main_loop_new(nullptr, FALSE);
    // GLib runs this callback from the main loop and not inside the signal handler, so quitting
    // the loop here is allowed. The loop must exist first.
    g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { g_main_loop_quit(loop); return G_SOURCE_REMOVE; }, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "fake_notifications: no session bus: %s\n", error->message);
        return 1;
    }
    // The shared bus connection ends the process by default when the bus closes. Turning that off
    // lets the "closed" handler quit the loop, so main returns 0.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) { g_main_loop_quit(loop); }), nullptr);
    static const GDBusInterfaceVTable vtable = {&on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name owned
    // finds the object already there.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                      nullptr, &error);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::puts("READY");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            // This also runs when the name could not be had in the first place; READY is then
            // never printed.
            std::fprintf(stderr, "fake_notifications: the name is taken\n");
            g_main_loop_quit(loop);
        },
        nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}
