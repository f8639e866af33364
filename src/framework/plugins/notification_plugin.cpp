// The notification plugin: notifications through the desktop's notification
// service on the session bus (org.freedesktop.Notifications). Permission is
// the service itself: granted while one answers, denied otherwise; there is
// nothing to ask the user. The commands the desktop has no counterpart for
// (channels, pending and scheduled notifications, actions) say so.
#include "framework/plugins/notification_plugin.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "framework/plugins/plugins.hpp"
#include "platform/notifications.hpp"

namespace framework {

// The tests run in a fixed order and the first that fails gives the reason, so a text that is both
// too long and badly encoded is reported as too long. A text of exactly `limit` bytes passes, and
// so does an empty one.
std::optional<std::string> notification_text_problem(std::string_view field, std::string_view text,
                                                     std::size_t limit) {
    if (text.size() > limit)
        return fmt::format("the notification's {} is too long: {} bytes (at most {})", field, text.size(), limit);
    // Tested before the encoding because g_utf8_validate, given a length, also fails on a NUL
    // byte; the page would then read the less exact reason.
    if (text.find('\0') != std::string_view::npos)
        return fmt::format("the notification's {} contains a NUL byte", field);
    // The length is passed because a string_view need not end in a NUL byte.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return fmt::format("the notification's {} is not valid UTF-8", field);
    return std::nullopt;
}

std::string fit_notification_text(std::string_view text, std::size_t limit) {
    // Repair comes before the cut: each replacement character takes three bytes, so the text can
    // grow here and only the repaired size may be held against the limit.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);  // a NUL byte left would end the text here
    g_free(valid);
    if (out.size() > limit) {
        // out[cut] is the first byte to be dropped, and it exists because the text is longer than
        // the limit. With limit 1024 and a two-byte character at 1023 and 1024, out[1024] is a
        // continuation byte (10xxxxxx), so cut moves to 1023, where the lead byte stops the loop;
        // the whole character goes and 1023 bytes stay.
        std::size_t cut = limit;
        // Back to the start of a character.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

void notification_permission(std::function<void(bool)> done) { platform::probe_notification_service(std::move(done)); }

namespace {

// Falls back to a fixed name when the configuration has no product name, so the request never
// carries an empty one.
std::string app_name(App& app) {
    const auto& name = app.context().config.product_name;
    return name.empty() ? std::string("Tarnix") : name;
}

}  // namespace

// Unlike the notify command, this path repairs and shortens the texts instead of refusing them.
// The icon field stays empty.
void show_page_notification(App& app, std::string_view title, std::string_view body,
                            std::function<void(std::optional<std::uint32_t>)> shown) {
    platform::NotificationRequest r{app_name(app), fit_notification_text(title, kNotificationTitleLimit),
                                    fit_notification_text(body, kNotificationBodyLimit), {}};
    // A failure reaches the caller only as an empty optional; its reason goes to stderr. `shown`
    // is called in both cases.
    platform::show_notification(r, [shown = std::move(shown)](std::expected<std::uint32_t, std::string> id) {
        if (!id) std::fprintf(stderr, "[notification] %s\n", id.error().c_str());
        shown(id ? std::optional<std::uint32_t>(*id) : std::nullopt);
    });
}

void close_page_notification(std::uint32_t id) { platform::close_notification(id); }

namespace {

// Only the title is required. A missing body or icon becomes an empty string in notify, which
// passes the text checks.
struct NotifyOptions : Record<NotifyOptions> {
    static constexpr const char* record_name = "NotifyOptions";
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
    static auto fields() {
        return std::tuple{into(field<std::string>("title"), &NotifyOptions::title),
                          into(optional_field<std::string>("body"), &NotifyOptions::body),
                          into(optional_field<std::string>("icon"), &NotifyOptions::icon)};
    }
};

// Answers "granted" or "denied" as the service does.
template <class Answer>
CommandResult answer_permission(Invocation& inv, Answer answer) {
    // The real answer travels through `respond` once the probe calls back, so the null returned
    // below is not what the page gets. `answer` turns the probe's bool into the value the command
    // has declared: a bool for one command, a string for the others.
    auto respond = inv.defer();
    notification_permission([respond = std::move(respond), answer](bool granted) { respond(answer(granted)); });
    return json(nullptr);
}

Command not_supported(std::string_view name) {
    // The full name is built into an owned string and copied into the handler, since the handler
    // runs long after the `name` view was passed in. For "batch" the page reads
    // "plugin:notification|batch is not supported on this platform".
    std::string command = fmt::format("plugin:notification|{}", name);
    return sync_command(command, returns<json>(), [command]() -> CommandResult {
               return std::unexpected(fmt::format("{} is not supported on this platform", command));
           })
        .allow({kMainWindow});
}

}  // namespace

namespace notification_commands {

Command notify() {
    return sync_command(
               "plugin:notification|notify", returns<Null>(), arg<NotifyOptions>("options"),
               [](Invocation& inv, const NotifyOptions& o) -> CommandResult {
                   // The request is filled first and checked afterwards, so the texts tested are
                   // the very ones sent. The views in the loop below point into `r`, which must
                   // not change while it runs.
                   platform::NotificationRequest r{app_name(inv.app), o.title, o.body.value_or(""),
                                                   o.icon.value_or("")};
                   for (auto [field, text, limit] :
                        {std::tuple{"title", std::string_view(r.title), kNotificationTitleLimit},
                         std::tuple{"body", std::string_view(r.body), kNotificationBodyLimit},
                         std::tuple{"icon", std::string_view(r.icon), kNotificationIconLimit}}) {
                       if (auto problem = notification_text_problem(field, text, limit))
                           return std::unexpected(std::move(*problem));
                   }
                   // Deferred only after the checks, so a refused text is returned directly as the
                   // command's result and this point is reached with a request that is ready to
                   // send.
                   auto respond = inv.defer();
                   // The service's id is dropped on success: the page gets null, or the error text
                   // when showing failed.
                   platform::show_notification(r, [respond = std::move(respond)](auto id) {
                       respond(id ? CommandResult(json(nullptr)) : CommandResult(std::unexpected(id.error())));
                   });
                   return json(nullptr);
               })
        .allow({kMainWindow});
}

Command is_permission_granted() {
    return sync_command("plugin:notification|is_permission_granted", returns<bool>(), [](Invocation& inv) {
               return answer_permission(inv, [](bool granted) { return CommandResult(json(granted)); });
           })
        .allow({kMainWindow});
}

Command permission_state() {
    return sync_command("plugin:notification|permission_state", returns<std::string>(), [](Invocation& inv) {
               return answer_permission(inv,
                                        [](bool granted) { return CommandResult(json(granted ? "granted" : "denied")); });
           })
        .allow({kMainWindow});
}

// Same answer as permission_state: it probes the service and prompts nobody, so a page that asks
// after "denied" gets "granted" only if a service answers by then.
Command request_permission() {
    return sync_command("plugin:notification|request_permission", returns<std::string>(), [](Invocation& inv) {
               return answer_permission(inv,
                                        [](bool granted) { return CommandResult(json(granted ? "granted" : "denied")); });
           })
        .allow({kMainWindow});
}

Command batch() { return not_supported("batch"); }
Command cancel() { return not_supported("cancel"); }
Command check_permissions() { return not_supported("check_permissions"); }
Command create_channel() { return not_supported("create_channel"); }
Command delete_channel() { return not_supported("delete_channel"); }
Command get_active() { return not_supported("get_active"); }
Command get_pending() { return not_supported("get_pending"); }
Command list_channels() { return not_supported("list_channels"); }
Command register_action_types() { return not_supported("register_action_types"); }
Command register_listener() { return not_supported("register_listener"); }
Command remove_active() { return not_supported("remove_active"); }
Command show() { return not_supported("show"); }

}  // namespace notification_commands

// A plain NamedPlugin is enough because the commands here take no plugin state.
std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NamedPlugin>("notification"); }

}  // namespace framework
