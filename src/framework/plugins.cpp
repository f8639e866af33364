/*
 * Supplies plugin objects to the program, the event commands that pages call, and the rule for
 * event names. The factories at the end hand out the plugins; those that need no more than a name
 * are plain NamedPlugin objects. OsPlugin adds a script for the page. EventPlugin adds commands
 * that pass each call on to the app, with the name checked first where a listener is added or an
 * event is sent.
 */
#include "framework/plugins.hpp"

#include <fmt/format.h>

#include "platform/os.hpp"

namespace framework {

using nlohmann::json;

namespace {

class OsPlugin : public NamedPlugin {
public:
    OsPlugin() : NamedPlugin("os") {}
    std::string page_script(App&, std::string_view) override {
        json os = {{"platform", platform_value()}, {"family", "unix"}, {"eol", "\n"}};
        // dump() writes the object as JSON, which the page reads as a JavaScript literal; the
        // newline in eol comes out escaped, so it does not break the script's line. The object
        // being assigned to must exist before this script runs.
        return fmt::format("window.__TARNIX_INTERNALS__.os = {};", os.dump());
    }
};

// Turns the yes or no of is_valid_event_name into the error text a page gets back; listen, emit
// and emit_to share it.
std::expected<void, std::string> check_event_name(const std::string& event) {
    if (!is_valid_event_name(event))
        return std::unexpected(
            "invalid event name: use 1 to 256 letters, digits and the characters -/:_.");
    return {};
}

class EventPlugin : public NamedPlugin {
public:
    EventPlugin() : NamedPlugin("event") {}
    void register_commands(CommandTable& t) override {
        t.sync("plugin:event|listen", arg<std::string>("event"),
               [](Invocation& inv, const std::string& event) -> CommandResult {
                   if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
                   return json(inv.app.add_page_listener(inv.window, event));
               });
        t.sync("plugin:event|unlisten", arg<std::string>("event"), arg<std::uint64_t>("eventId"),
               [](Invocation& inv, const std::string& event, std::uint64_t id) -> CommandResult {
                   // The window comes from the invocation, so a page passes only the event and the
                   // id.
                   inv.app.remove_page_listener(inv.window, event, id);
                   return json(nullptr);
               });
        // A call without a payload sends null.
        t.sync("plugin:event|emit", arg<std::string>("event"), arg_or<json>("payload", json(nullptr)),
               [](Invocation& inv, const std::string& event, const json& payload) -> CommandResult {
                   if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
                   inv.app.emit(event, payload);
                   return json(nullptr);
               });
        t.sync("plugin:event|emit_to", arg<std::string>("target"), arg<std::string>("event"),
               arg_or<json>("payload", json(nullptr)),
               [](Invocation& inv, const std::string& target, const std::string& event,
                  const json& payload) -> CommandResult {
                   if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
                   inv.app.emit_to(target, event, payload);
                   return json(nullptr);
               });
    }
};

}  // namespace

bool is_valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<NamedPlugin>("dialog"); }
std::unique_ptr<Plugin> shell_plugin() { return std::make_unique<NamedPlugin>("shell"); }
std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NamedPlugin>("notification"); }
std::unique_ptr<Plugin> os_plugin() { return std::make_unique<OsPlugin>(); }
std::unique_ptr<Plugin> clipboard_manager_plugin() { return std::make_unique<NamedPlugin>("clipboard-manager"); }
std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<NamedPlugin>("global-shortcut"); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<NamedPlugin>("updater"); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<NamedPlugin>("process"); }
std::unique_ptr<Plugin> event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace framework
