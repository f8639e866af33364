/*
 * Takes over the web view's permission and show signals and passes them to the notification
 * plugin, whose answers arrive through callbacks. Each handler therefore holds a reference to its
 * GObject until the callback has run and released it. The id the service gives is stored on the
 * page's notification, which is how a later close by the page finds the notification to close.
 */
#include "framework/desktop/web_notifications.hpp"

#include "framework/plugins/notification_plugin.hpp"

namespace framework {

namespace {

constexpr const char* kIdKey = "tarnix-notification-id";

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;  // the default answer
    g_object_ref(request);
    notification_permission([request](bool granted) {
        if (granted)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        g_object_unref(request);
    });
    return TRUE;
}

void on_page_closed(WebKitNotification* notification, gpointer) {
    if (auto id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(notification), kIdKey)))
        close_page_notification(id);
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer app_ptr) {
    auto& app = *static_cast<App*>(app_ptr);
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    g_object_ref(notification);
    show_page_notification(app, title ? title : "", body ? body : "", [notification](std::optional<std::uint32_t> id) {
        // Zero counts as no id, because a missing entry also reads as zero in on_page_closed.
        // Without an id there is nothing to close, so the signal is not connected.
        if (id && *id != 0) {
            g_object_set_data(G_OBJECT(notification), kIdKey, GUINT_TO_POINTER(*id));
            g_signal_connect(notification, "closed", G_CALLBACK(&on_page_closed), nullptr);
        }
        g_object_unref(notification);
    });
    return TRUE;
}

}  // namespace

void connect_web_notifications(WebKitWebView* view, App& app) {
    g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission_request), nullptr);
    // The handler keeps a bare pointer to `app`, which must outlive the view's signals.
    g_signal_connect(view, "show-notification", G_CALLBACK(&on_show_notification), &app);
}

}  // namespace framework
