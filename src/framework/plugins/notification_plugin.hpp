#pragma once
// Notifications of the pages: the plugin's commands and the web view's own
// Notification API both end at the notification service of the session bus.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace framework {

inline constexpr std::size_t kNotificationTitleLimit = 1024;   // bytes
inline constexpr std::size_t kNotificationBodyLimit = 64 * 1024;
inline constexpr std::size_t kNotificationIconLimit = 4096;

// Why a text cannot go into a notification as the field `field` (longer than
// `limit` bytes, a NUL byte, not UTF-8), or nothing when it can.
std::optional<std::string> notification_text_problem(std::string_view field, std::string_view text,
                                                     std::size_t limit);

// `text` as valid UTF-8 without NUL bytes (bad sequences replaced), cut at
// a character boundary to at most `limit` bytes.
std::string fit_notification_text(std::string_view text, std::size_t limit);

// Whether notifications can be shown: a notification service answers on the
// session bus. Answers on the main loop.
void notification_permission(std::function<void(bool granted)> done);

// Shows a notification of a page, its texts fitted to the limits; answers the
// service's id, or nothing when it was not shown. Main thread.
void show_page_notification(App& app, std::string_view title, std::string_view body,
                            std::function<void(std::optional<std::uint32_t> id)> shown);

// Takes a notification shown through show_page_notification down again.
void close_page_notification(std::uint32_t id);

}  // namespace framework
