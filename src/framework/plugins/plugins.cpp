/*
 * Gives pages a way to listen for named events, stop listening and send events on, and builds
 * grant entries for commands that have no handler. Each factory returns a Command that ties a name
 * and typed arguments to a handler and to the windows allowed to call it. The handlers keep no
 * state: they reach the App through the Invocation, and listening or sending goes ahead only once
 * the event name has passed the check at the end.
 */
#include "framework/plugins/plugins.hpp"

#include <fmt/format.h>

#include "platform/os.hpp"

namespace framework {

using nlohmann::json;

namespace {

class OsPlugin : public NamedPlugin {
public:
    OsPlugin() : NamedPlugin("os") {}
    std::string page_script(App&, std::string_view) override {
        // dump() writes the line feed of "eol" as the two characters \n, so the generated
        // assignment stays on one line and is valid script.
        json os = {{"platform", platform_value()}, {"family", "unix"}, {"eol", "\n"}};
        return fmt::format("window.__TARNIX_INTERNALS__.os = {};", os.dump());
    }
};

std::expected<void, std::string> check_event_name(const std::string& event) {
    if (!is_valid_event_name(event))
        return std::unexpected(
            "invalid event name: use 1 to 256 letters, digits and the characters -/:_.");
    return {};
}

}  // namespace

namespace event_commands {

Command listen() {
    return sync_command("plugin:event|listen", returns<std::uint64_t>(), arg<std::string>("event"),
                        [](Invocation& inv, const std::string& event) -> CommandResult {
                            if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
                            // The listener belongs to the calling window. The id returned here is
                            // what the page hands back to unlisten as "eventId".
                            return json(inv.app.add_page_listener(inv.window, event));
                        })
        .allow({kMainWindow, kPetWindow})
        .allow({kOverlayWindow});
}

Command unlisten() {
    return sync_command("plugin:event|unlisten", returns<Null>(), arg<std::string>("event"),
                        arg<std::uint64_t>("eventId"),
                        [](Invocation& inv, const std::string& event, std::uint64_t id) -> CommandResult {
                            // Window, event and id are passed together, so the id is looked up for
                            // the calling window. The page gets null whether or not a listener was
                            // there.
                            inv.app.remove_page_listener(inv.window, event, id);
                            return json(nullptr);
                        })
        .allow({kMainWindow, kPetWindow});
}

Command emit() {
    return sync_command("plugin:event|emit", returns<Null>(), arg<std::string>("event"),
                        arg_or<json>("payload", json(nullptr)),
                        [](Invocation& inv, const std::string& event, const json& payload) -> CommandResult {
                            if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
                            // A call without a payload relays JSON null, the default given above.
                            inv.app.relay(event, payload);
                            return json(nullptr);
                        })
        .allow({kMainWindow, kPetWindow})
        .allow({kStopButtonWindow});
}

Command emit_to() {
    return sync_command("plugin:event|emit_to", returns<Null>(), arg<std::string>("target"), arg<std::string>("event"),
                        arg_or<json>("payload", json(nullptr)),
                        [](Invocation& inv, const std::string& target, const std::string& event,
                           const json& payload) -> CommandResult {
                            if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
                            // Nothing is reported back about the target: the answer is null once
                            // the event name is valid.
                            inv.app.relay_to(target, event, payload);
                            return json(nullptr);
                        })
        .allow({kMainWindow, kPetWindow});
}

}  // namespace event_commands

// Appends to `out` one entry per command, each with one grant per window and the same scope
// throughout. Six commands and two windows, as in the path list below, add six entries of two
// grants each.
void grant_only(std::vector<GrantOnly>& out, std::string_view plugin, std::initializer_list<std::string_view> commands,
                std::initializer_list<std::string_view> windows, std::optional<std::uint64_t> scope) {
    for (std::string_view command : commands) {
        GrantOnly g{fmt::format("plugin:{}|{}", plugin, command), {}};
        for (std::string_view window : windows) g.grants.push_back(CommandGrant{scope, std::string(window)});
        out.push_back(std::move(g));
    }
}

std::vector<GrantOnly> core_grants_without_commands() {
    std::vector<GrantOnly> out;
    grant_only(out, "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize"},
               {kMainWindow, kPetWindow});
    return out;
}

std::vector<GrantOnly> named_plugin_grants_without_commands() {
    std::vector<GrantOnly> out;
    return out;
}

// Works on bytes with explicit ASCII ranges, so the result does not depend on the locale. A letter
// such as "é" fails at its first byte, and the limit of 256 counts bytes.
bool is_valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::unique_ptr<Plugin> os_plugin() { return std::make_unique<OsPlugin>(); }
std::unique_ptr<Plugin> event_plugin() { return std::make_unique<NamedPlugin>("event"); }

}  // namespace framework
