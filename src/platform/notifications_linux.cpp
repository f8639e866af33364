/*
 * Sends each notification request as an asynchronous D-Bus call over one connection that is kept
 * between calls. The public functions build their parameters and go through call_service, which
 * gets a connection from with_connection, makes the call and hands the reply or an error text to a
 * callback. Requests that arrive while the connection is being made queue up and are answered
 * together once the attempt ends. That queue and the connection live in one BusLink without a
 * lock.
 */
#include "platform/notifications.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/session_bus.hpp"

namespace platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A service that has not answered by then is taken to be absent.
constexpr int kProbeTimeoutMs = 3000;
constexpr int kCallTimeoutMs = 5000;

using Connected = std::function<void(GDBusConnection*, const std::string& error)>;

// One connection of our own to the session bus, made on first use and made
// again when the bus went away. Its own (not GIO's shared one), so that the
// end of the bus never ends the process. Main thread only.
struct BusLink {
    // An owned reference; null until an attempt succeeds, and again once a closed connection has
    // been dropped.
    GDBusConnection* connection = nullptr;
    // True from the start of an attempt until on_connected, so that no second attempt starts
    // meanwhile.
    bool connecting = false;
    std::vector<Connected> waiting;
};

BusLink& link() {
    static BusLink* l = new BusLink();  // lives as long as the process
    return *l;
}

void on_connected(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_finish(result, &error);
    auto& l = link();
    // Cleared before the callbacks run, so that one calling with_connection after a failure can
    // start a new attempt.
    l.connecting = false;
    std::string reason;
    if (!c) {
        reason = fmt::format("cannot reach the session bus: {}", error ? error->message : "unknown error");
    } else {
        l.connection = c;
    }
    if (error) g_error_free(error);
    // The list is moved out first: a callback may queue another request, which would otherwise
    // change the vector during the loop.
    auto waiting = std::move(l.waiting);
    l.waiting.clear();
    for (auto& w : waiting) w(l.connection, reason);
}

void with_connection(Connected then) {
    auto& l = link();
    // A closed connection is still held here, so it is released to let the code below make a new
    // one.
    if (l.connection && g_dbus_connection_is_closed(l.connection)) {
        g_object_unref(l.connection);
        l.connection = nullptr;
    }
    if (l.connection) {
        then(l.connection, {});
        return;
    }
    l.waiting.push_back(std::move(then));
    // The attempt under way answers this callback too.
    if (l.connecting) return;
    auto address = session_bus_address();
    if (!address) {
        auto waiting = std::move(l.waiting);
        l.waiting.clear();
        for (auto& w : waiting) w(nullptr, "this session has no message bus");
        return;
    }
    l.connecting = true;
    g_dbus_connection_new_for_address(address->c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, nullptr, &on_connected, nullptr);
}

// The answer of one bus call, handed to `done` (reply or error text).
using Replied = std::function<void(GVariant* reply, const std::string& error)>;

// The reply is lent to `done` and released right after it returns, so `done` must copy what it
// keeps. A reply of another type than reply_type arrives as an error.
void call_service(const char* method, GVariant* parameters, const GVariantType* reply_type, int timeout_ms,
                  Replied done) {
    // Floating parameters are taken by the call, or dropped here when there is none.
    g_variant_ref_sink(parameters);
    // Copies the bare pointers, so method and reply_type must outlive the wait for a connection;
    // the string literals passed in this file do.
    with_connection([=, done = std::move(done)](GDBusConnection* c, const std::string& error) {
        if (!c) {
            g_variant_unref(parameters);
            done(nullptr, error);
            return;
        }
        // The C callback carries a single pointer, so `done` moves to the heap; the unique_ptr in
        // the callback frees it after delivery.
        auto* boxed = new Replied(std::move(done));
        g_dbus_connection_call(
            c, kService, kPath, kInterface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Replied> reply_to(static_cast<Replied*>(data));
                GError* err = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
                std::string text;
                if (!reply) {
                    if (err) g_dbus_error_strip_remote_error(err);  // the message without the D-Bus error name
                    text = err ? err->message : "no answer";
                }
                if (err) g_error_free(err);
                (*reply_to)(reply, text);
                if (reply) g_variant_unref(reply);
            },
            boxed);
        // Drops the reference sunk above; the pending call keeps what it needs.
        g_variant_unref(parameters);
    });
}

}  // namespace

void probe_notification_service(std::function<void(bool)> done) {
    // An error or a timeout leaves the reply null, which counts as no service.
    call_service("GetServerInformation", g_variant_new("()"), G_VARIANT_TYPE("(ssss)"), kProbeTimeoutMs,
                 [done = std::move(done)](GVariant* reply, const std::string&) { done(reply != nullptr); });
}

void show_notification(const NotificationRequest& r,
                       std::function<void(std::expected<std::uint32_t, std::string>)> done) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 replaces no earlier notification, and the -1 leaves the display time to the service.
    // g_variant_new consumes both builders, so they are not cleared here; both stay empty.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", r.app_name.c_str(), 0u, r.icon.c_str(), r.title.c_str(),
                                         r.body.c_str(), &actions, &hints, -1);
    call_service("Notify", parameters, G_VARIANT_TYPE("(u)"), kCallTimeoutMs,
                 [done = std::move(done)](GVariant* reply, const std::string& error) {
                     if (!reply) {
                         done(std::unexpected(fmt::format("cannot show the notification: {}", error)));
                         return;
                     }
                     guint32 id = 0;
                     g_variant_get(reply, "(u)", &id);
                     done(id);
                 });
}

void close_notification(std::uint32_t id) {
    // The null reply type accepts whatever reply comes, and the outcome is dropped.
    call_service("CloseNotification", g_variant_new("(u)", id), nullptr, kCallTimeoutMs,
                 [](GVariant*, const std::string&) {});
}

}  // namespace platform
