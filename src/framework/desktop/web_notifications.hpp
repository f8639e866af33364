#pragma once
// The web view's own Notification API, backed by the notification service of
// the session bus: the page's permission request is allowed while a service
// answers, and its notifications are shown (and closed) through it.
#include <webkit2/webkit2.h>

#include "framework/app.hpp"

namespace framework {

void connect_web_notifications(WebKitWebView* view, App& app);

}  // namespace framework
