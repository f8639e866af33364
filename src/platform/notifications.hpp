#pragma once
// Desktop notifications through the notification service of the session bus
// (org.freedesktop.Notifications). Every call is asynchronous: it returns at
// once and answers later on the main loop of the calling thread (call them
// from the main thread); each bus call gives up after a few seconds.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace platform {

struct NotificationRequest {
    std::string app_name;
    std::string title;
    std::string body;
    std::string icon;   // an icon name or file URI; empty for none
};

// Answers whether a notification service answers on the session bus.
void probe_notification_service(std::function<void(bool answered)> done);

// Shows a notification; answers the service's id for it, or why it was not
// shown. The texts must be valid UTF-8 without NUL bytes.
void show_notification(const NotificationRequest& request,
                       std::function<void(std::expected<std::uint32_t, std::string>)> done);

// Takes a shown notification down again (nothing when it is gone already).
void close_notification(std::uint32_t id);

}  // namespace platform
