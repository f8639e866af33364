#include "app/command_client.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/events.hpp"
#include "app/command_table.hpp"

namespace lib {

namespace {

// "secret_get" -> "secretGet", "clipboard-manager" -> "clipboardManager".
std::string camel_case(std::string_view name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '_' || c == '-') {
            upper = true;
            continue;
        }
        out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        upper = false;
    }
    return out;
}

std::string ts_string(std::string_view s) { return nlohmann::json(s).dump(); }

std::vector<std::string> windows_of(const framework::Command& c) {
    std::vector<std::string> out;
    for (const auto& g : c.grants) {
        if (std::find(out.begin(), out.end(), g.window) == out.end()) out.push_back(g.window);
    }
    return out;
}

std::string args_type(const framework::Command& c) {
    if (c.args.empty()) return "Record<string, never>";
    std::string out = "{ ";
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        if (i) out += "; ";
        out += fmt::format("{}{}: {}", a.key, a.optional ? "?" : "", a.ts);
    }
    return out + " }";
}

std::string wrapper(const framework::Command& c) {
    const std::string name = ts_string(c.name);
    if (c.args.empty()) return fmt::format("() => invoke<HostCommandMap[{0}][\"result\"]>({0})", name);
    return fmt::format("(args: HostCommandMap[{0}][\"args\"]) => invoke<HostCommandMap[{0}][\"result\"]>({0}, args)",
                       name);
}

// "tarnix://drag-enter" -> "dragEnter", "mcp-msg-{id}" -> "mcpMsg": the
// scheme and the parameters left out.
std::string event_key(std::string_view pattern) {
    if (auto scheme = pattern.find("://"); scheme != std::string_view::npos) pattern.remove_prefix(scheme + 3);
    std::string plain;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{') {
            i = pattern.find('}', i);
            continue;
        }
        plain.push_back(pattern[i]);
    }
    while (!plain.empty() && (plain.back() == '-' || plain.back() == '_')) plain.pop_back();
    return camel_case(plain);
}

// The name of one event as a TypeScript template: `mcp-msg-${id}`.
std::string event_name_expression(const framework::Event& e) {
    if (e.params().empty()) return ts_string(e.pattern());
    std::string out = "`";
    for (char c : e.pattern()) {
        if (c == '{') out += "${";
        else if (c == '`' || c == '\\') out += std::string("\\") + c;
        else out.push_back(c);
    }
    return out + "`";
}

std::string_view reach_name(framework::EventReach reach) {
    switch (reach) {
        case framework::EventReach::main_window: return "main";
        case framework::EventReach::all_windows: return "all";
        case framework::EventReach::asking_window: return "asking";
    }
    return "all";
}

std::string events_typescript() {
    std::string out;
    out += "/** Every event with its payload, the windows it reaches and who sends it. */\n";
    out += "export interface HostEventMap {\n";
    for (const auto* e : event_table())
        out += fmt::format("  {}: {{ payload: {}; reach: \"{}\"; sender: \"{}\" }};\n", ts_string(e->pattern()),
                           e->payload_ts(), reach_name(e->reach()),
                           e->sender() == framework::EventSender::host ? "host" : "page");
    out += "}\n\nexport type HostEventName = keyof HostEventMap;\n";
    out += "export type HostEventPayload<E extends HostEventName> = HostEventMap[E][\"payload\"];\n\n";
    out += "/** Events, camelCase: events.closeRequested.listen(handler), events.mcpMsg(id).once(handler) */\n";
    out += "export const events = {\n";
    for (const auto* e : event_table()) {
        const std::string client = e->sender() == framework::EventSender::host ? "hostEvent" : "pageEvent";
        const std::string call =
            fmt::format("{}<HostEventPayload<{}>>({})", client, ts_string(e->pattern()), event_name_expression(*e));
        if (e->params().empty()) {
            out += fmt::format("  {}: {},\n", event_key(e->pattern()), call);
            continue;
        }
        std::string params;
        for (const auto& p : e->params()) params += (params.empty() ? "" : ", ") + p + ": string";
        out += fmt::format("  {}: ({}) => {},\n", event_key(e->pattern()), params, call);
    }
    out += "};\n";
    return out;
}

}  // namespace

std::string host_commands_typescript() {
    auto commands = declared_commands();
    std::string out;
    out += "// Written by scripts/write-host-commands from the host's command and event declarations "
           "(src/app/command_table.cpp); do not edit.\n";
    out += "import { invoke } from \"../bridge\";\nimport { hostEvent, pageEvent } from \"../eventClient\";\n\n";
    out += "export interface HostCommandMap {\n";
    for (const auto& c : commands)
        out += fmt::format("  {}: {{ args: {}; result: {} }};\n", ts_string(c.name), args_type(c), c.result);
    out += "}\n\nexport type HostCommandName = keyof HostCommandMap;\n\n";
    out += "/** Every command with the windows that may call it. */\n";
    out +=
        "export const HOST_COMMANDS: Readonly<Record<HostCommandName, { windows: readonly string[]; mode: \"sync\" | "
        "\"async\" }>> = {\n";
    for (const auto& c : commands) {
        std::string windows;
        for (const auto& w : windows_of(c)) windows += (windows.empty() ? "" : ", ") + ts_string(w);
        out += fmt::format("  {}: {{ windows: [{}], mode: \"{}\" }},\n", ts_string(c.name), windows,
                           c.mode == framework::RunMode::sync ? "sync" : "async");
    }
    out += "};\n\n";
    out += "/** The program's own commands, camelCase: commands.secretGet({ key }) */\n";
    out += "export const commands = {\n";
    for (const auto& c : commands) {
        if (c.name.starts_with("plugin:")) continue;
        out += fmt::format("  {}: {},\n", camel_case(c.name), wrapper(c));
    }
    out += "};\n\n";
    // plugin -> its commands, in table order of first appearance
    std::vector<std::string> plugin_order;
    std::map<std::string, std::vector<const framework::Command*>> by_plugin;
    for (const auto& c : commands) {
        if (!c.name.starts_with("plugin:")) continue;
        auto rest = std::string_view(c.name).substr(7);
        std::string plugin(rest.substr(0, rest.find('|')));
        if (!by_plugin.contains(plugin)) plugin_order.push_back(plugin);
        by_plugin[plugin].push_back(&c);
    }
    out +=
        "/** Plugin commands grouped by plugin, camelCase: plugins.fs.readTextFile({...}), plugins.clipboardManager.… "
        "*/\n";
    out += "export const plugins = {\n";
    for (const auto& plugin : plugin_order) {
        out += fmt::format("  {}: {{\n", camel_case(plugin));
        for (const auto* c : by_plugin[plugin]) {
            auto command = std::string_view(c->name).substr(c->name.find('|') + 1);
            out += fmt::format("    {}: {},\n", camel_case(command), wrapper(*c));
        }
        out += "  },\n";
    }
    out += "};\n\n";
    out += events_typescript();
    return out;
}

std::string host_commands_json() {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& c : declared_commands()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const auto& a : c.args) args.push_back({{"key", a.key}, {"type", a.ts}, {"optional", a.optional}});
        nlohmann::ordered_json grants = nlohmann::ordered_json::array();
        for (const auto& g : c.grants)
            grants.push_back({{"window", g.window},
                              {"scope", g.scope_id ? nlohmann::ordered_json(*g.scope_id) : nlohmann::ordered_json()}});
        out.push_back({{"name", c.name},
                       {"mode", c.mode == framework::RunMode::sync ? "sync" : "async"},
                       {"args", args},
                       {"result", c.result},
                       {"grants", grants}});
    }
    return out.dump(2) + "\n";
}

}  // namespace lib
