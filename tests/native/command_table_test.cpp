// The application's command table against what the host runs and grants:
// the running application answers exactly the table's commands, the grants
// name declared commands and windows, the compiled permission table is the
// one pinned in a fixture, and the committed typed client is the one the
// declarations write.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "framework/global_script.hpp"
#include "framework/grants.hpp"
#include "app/command_client.hpp"
#include "app/command_table.hpp"
#include "app/permissions.hpp"
#include "test_app.hpp"

namespace {

// Reads in binary, so line endings reach the comparisons unchanged. A file that cannot be opened
// gives an empty string, not an error, so callers that need the content assert that it is not
// empty.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Puts the compiled table into the shape the fixture has. The ordered JSON type keeps keys in
// insertion order and compares them in that order, so the fixture has to list its keys as they are
// written here.
nlohmann::ordered_json dump(const framework::CapabilityTable& t) {
    nlohmann::ordered_json j;
    for (const auto& [key, grants] : t.allowed) {
        auto& a = j["allowed"][key];
        // Set to an array before any grant is added, so a key without grants shows as [] and not
        // as null.
        a = nlohmann::ordered_json::array();
        // A grant without a scope id gets an explicit null, so losing a scope changes the dump
        // just as gaining one does.
        for (const auto& g : grants)
            a.push_back({{"window", g.window},
                         {"scope", g.scope_id ? nlohmann::ordered_json(*g.scope_id) : nlohmann::ordered_json(nullptr)}});
    }
    // Only the number of denied entries is pinned, not what they are.
    j["denied"] = t.denied.size();
    // The sections for scopes come into being with their first entry: an empty map leaves its key
    // out altogether. Ids become text because JSON keys are text, so id 7 is written as "7".
    for (const auto& [id, e] : t.scopes) j["scopes"][std::to_string(id)] = {{"allow", e.allow}, {"deny", e.deny}};
    for (const auto& [p, e] : t.plugin_scopes) j["plugin_scopes"][p] = {{"allow", e.allow}, {"deny", e.deny}};
    return j;
}

TEST(CommandTable, PermissionTableIsThePinnedOne) {
    const auto fixture = read_text(std::string(TARNIX_SOURCE_DIR) + "/tests/native/fixtures/capability_table.json");
    // Stops here when the fixture is missing, since parsing an empty text would throw instead of
    // naming the cause.
    ASSERT_FALSE(fixture.empty());
    EXPECT_EQ(dump(lib::build_capability_table()), nlohmann::ordered_json::parse(fixture));
}

// The application with the host's plugins, command table and permissions,
// on a front end that only records what it is asked to deliver.
std::expected<std::unique_ptr<framework::App>, std::string> build_host_app() {
    framework::Builder b;
    for (auto& plugin : lib::host_plugins()) b.plugin(std::move(plugin));
    b.commands(lib::command_table());
    // The list of deliveries is handed over without keeping a hold on it, as the tests here look
    // at the built application and not at what it sends.
    b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>()));
    framework::AppContext ctx;
    // The permissions travel in the context, so they have to be set before it is moved into build.
    ctx.permissions = lib::build_capability_table();
    return b.build(std::move(ctx));
}

// Compares in both directions: a command answered but not in the table fails, and so does one in
// the table that nothing answers.
TEST(CommandTable, RunningApplicationAnswersExactlyTheTable) {
    auto app = build_host_app();
    ASSERT_TRUE(app.has_value()) << app.error();

    const auto answered = (*app)->commands().names();
    std::set<std::string> table;
    for (const auto& entry : lib::command_table()) {
        // insert reports false for a name already present, which the set alone would swallow.
        EXPECT_TRUE(table.insert(std::string(entry.name)).second) << "named twice: " << entry.name;
    }
    EXPECT_EQ(std::set<std::string>(answered.begin(), answered.end()), table);
    // The sets are equal even if a name is answered twice: a, a, b against a, b gives the same
    // set, but 3 is not 2.
    EXPECT_EQ(answered.size(), table.size());
}

TEST(CommandTable, EachLineDeclaresTheCommandItNames) {
    const auto declared = lib::declared_commands();
    // Fatal on purpose: the loop uses one index for both lists, so a shorter table would be read
    // past its end.
    ASSERT_EQ(declared.size(), lib::command_table().size());
    for (std::size_t i = 0; i < declared.size(); ++i) {
        EXPECT_EQ(declared[i].name, lib::command_table()[i].name);
        EXPECT_FALSE(declared[i].result.empty()) << declared[i].name;
        EXPECT_FALSE(declared[i].grants.empty()) << declared[i].name;
    }
}

// Two lists together account for the keys of the compiled table: the commands that are declared,
// and the names granted although nothing here answers them. A key in neither, such as a misspelt
// grant, fails.
TEST(CommandTable, GrantsNameDeclaredCommandsAndWindows) {
    std::set<std::string> commands;
    for (const auto& c : lib::declared_commands()) commands.insert(c.name);
    std::set<std::string> granted_only;
    for (const auto& g : lib::grants_without_commands()) {
        // The two lists must not overlap, so a name has to leave the second list once its command
        // is declared.
        EXPECT_FALSE(commands.contains(g.name)) << "answered and listed as not answered: " << g.name;
        EXPECT_TRUE(granted_only.insert(g.name).second) << "listed twice: " << g.name;
    }
    const std::set<std::string> windows(std::begin(framework::kWindows), std::end(framework::kWindows));
    const auto table = lib::build_capability_table();
    for (const auto& [key, grants] : table.allowed) {
        EXPECT_TRUE(commands.contains(key) || granted_only.contains(key)) << key;
        for (const auto& g : grants) EXPECT_TRUE(windows.contains(g.window)) << key << " " << g.window;
    }
    // Checks the declarations themselves as well, so a wrong window is reported even if it never
    // reached the compiled table.
    for (const auto& c : lib::declared_commands()) {
        for (const auto& g : c.grants) EXPECT_TRUE(windows.contains(g.window)) << c.name << " " << g.window;
    }
}

// One question to own_command_allowed and the answer expected.
struct OwnCase {
    const char* window;
    const char* command;
    bool allowed;
};

// Pins single answers by hand. For the main window even no_such_command is allowed while pet is
// refused it, so a yes from this check does not mean that the command exists.
TEST(CommandTable, OwnCommandsFollowTheirDeclaredWindows) {
    const OwnCase cases[] = {
        {"main", "secret_get", true},        {"main", "greet", true},
        {"pet", "secret_get", false},        {"cu-overlay", "greet", false},
        {"cu-stop-btn", "app_exit", false},  {"main", "no_such_command", true},
        {"pet", "no_such_command", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib::own_command_allowed(c.window, c.command), c.allowed) << c.window << " " << c.command;
}

// The companion windows may call the own commands listed for them and no
// other; the list is the one place that says so.
TEST(CommandTable, OtherWindowsCallExactlyTheOwnCommandsListedForThem) {
    std::set<std::string> own;
    for (const auto& c : lib::declared_commands()) {
        // Names starting with "plugin:" belong to plugins; what is left are the application's own
        // commands.
        if (c.name.starts_with("plugin:")) continue;
        own.insert(c.name);
        // A declaration of an own command grants it to the main window alone. What other windows
        // may call comes from the separate list read below.
        for (const auto& g : c.grants) EXPECT_EQ(g.window, framework::kMainWindow) << c.name;
    }
    // Without own commands the loops below would pass without checking anything.
    ASSERT_FALSE(own.empty());
    std::set<std::string> listed_windows;
    for (const auto& entry : lib::own_commands_of_other_windows()) {
        EXPECT_NE(entry.window, framework::kMainWindow);
        // One entry per window, because the comparison below takes an entry as the window's full
        // list. Were a window split into entries {x} and {y}, the first would report y as wrongly
        // allowed.
        EXPECT_TRUE(listed_windows.insert(std::string(entry.window)).second) << entry.window;
        for (const auto& command : entry.commands) EXPECT_TRUE(own.contains(std::string(command))) << command;
    }
    // Each window other than the main one needs an entry, so a new window cannot be added without
    // deciding what it may call.
    for (const auto window : framework::kWindows) {
        if (window == framework::kMainWindow) continue;
        EXPECT_TRUE(listed_windows.contains(std::string(window))) << window;
    }
    for (const auto& entry : lib::own_commands_of_other_windows()) {
        const std::set<std::string> allowed(entry.commands.begin(), entry.commands.end());
        // Asks for all own commands, not just the listed ones, so both a listed command that is
        // refused and an unlisted one that is allowed show up.
        for (const auto& command : own) {
            EXPECT_EQ(lib::own_command_allowed(entry.window, command), allowed.contains(command))
                << entry.window << " " << command;
        }
    }
    for (const auto& command : own) EXPECT_TRUE(lib::own_command_allowed(framework::kMainWindow, command)) << command;
    // A window name found in no list gets nothing.
    EXPECT_FALSE(lib::own_command_allowed("some-other-window", "greet"));
}

// Every page gets the bridge's global object after the internals it reads,
// with one namespace per plugin the application runs.
TEST(GlobalBridgeScript, FollowsTheInternalsAndNamesTheRunningPlugins) {
    auto app = build_host_app();
    ASSERT_TRUE(app.has_value()) << app.error();
    const std::string script = (*app)->page_init_script("cu-stop-btn", "serve");
    const auto internals = script.find("'__TARNIX_INTERNALS__'");
    const auto global = script.find("'__TARNIX__',{value:Object.freeze(g),writable:false,configurable:false");
    ASSERT_NE(internals, std::string::npos);
    ASSERT_NE(global, std::string::npos);
    // Position in the text is order of execution here: the internals must be defined before the
    // code that builds the global object from them.
    EXPECT_LT(internals, global);
    EXPECT_NE(script.find(R"("label":"cu-stop-btn")"), std::string::npos);
    // The list is matched as literal text, so adding, removing or reordering a plugin of the
    // application means changing it here too.
    EXPECT_NE(script.find(R"(["path","window","webview","app","menu","tray","image","resources","dialog","fs","shell",)"
                          R"("notification","opener","os","http","clipboard-manager","global-shortcut","updater","process"].forEach)"),
              std::string::npos)
        << script.substr(script.rfind('[', script.find("].forEach")), 200);
}

// Of the seven names only fs survives, and once although it is given twice. core and event would
// cover parts of the global object itself; the others are empty, hold a capital letter, or hold
// quotes and brackets that would end the string they are written into.
TEST(GlobalBridgeScript, LeavesOutNamesThatAreNoPlainWordOrHideTheCore) {
    const std::vector<std::string> names = {"fs", "core", "event", "x\"]);alert(1);//", "", "fs", "Upper"};
    const std::string script = framework::global_bridge_script(names);
    EXPECT_NE(script.find(R"(["fs"].forEach)"), std::string::npos);
    // The odd name has to be left out whole, not escaped: no piece of it may appear.
    EXPECT_EQ(script.find("alert"), std::string::npos);
    EXPECT_EQ(script.find("__PLUGINS__"), std::string::npos);
}

// The build writes its client into the build folder and leaves the committed
// one alone, so a hand-edited or stale committed client shows here.
TEST(CommandTable, CommittedClientIsTheOneTheDeclarationsWrite) {
    const std::string built = TARNIX_GENERATED_CLIENT;
    const std::string committed = std::string(TARNIX_SOURCE_DIR) + "/interface/src/platform/generated/hostCommands.ts";
    const auto written = read_text(built);
    ASSERT_FALSE(written.empty()) << built << " is missing: build the host_commands_client target";
    const auto kept = read_text(committed);
    if (kept == written) return;
    // The whole file is long: name the first line that differs.
    std::istringstream a(kept), b(written);
    std::string line_a, line_b;
    int line = 0;
    bool more_a = true, more_b = true;
    while (more_a || more_b) {
        ++line;
        // Cleared because getline leaves its string untouched once a stream has already ended, and
        // the last line of the shorter file would be compared again.
        line_a.clear();
        line_b.clear();
        more_a = static_cast<bool>(std::getline(a, line_a));
        more_b = static_cast<bool>(std::getline(b, line_b));
        if (line_a != line_b || more_a != more_b) break;
    }
    ADD_FAILURE() << committed << " is not what the command declarations write (" << built
                  << "): run scripts/write-host-commands and commit the file.\nFirst difference, line " << line
                  << ":\n  committed: " << line_a << "\n  written:   " << line_b;
}

// A command and the exact text its line in the generated client must hold.
struct ShapeCase {
    const char* command;
    const char* entry;  // the command's line of HostCommandMap
};

// Looks for literal pieces of the generated text, so spacing and field order count too. The cases
// cover optional results, lists, raw bytes, nested objects and commands without arguments.
TEST(CommandTable, ClientTypesFollowTheDeclarations) {
    const auto ts = lib::host_commands_typescript();
    const ShapeCase cases[] = {
        {"secret_get", R"("secret_get": { args: { key: string }; result: string | null };)"},
        {"secret_list", R"("secret_list": { args: Record<string, never>; result: string[] };)"},
        {"plugin:fs|read_file", R"("plugin:fs|read_file": { args: { path: string }; result: Uint8Array };)"},
        {"plugin:fs|write_text_file",
         R"("plugin:fs|write_text_file": { args: { path: string; data: string; options?: { append?: boolean; create?: boolean } }; result: null };)"},
        {"update_tray_menu",
         R"("update_tray_menu": { args: { imChannels: { platform: string; label: string; sessions: number }[]; triggerCount: number }; result: null };)"},
        // A field read as absent when it is null may be sent as null.
        {"plugin:http|fetch_start",
         R"("plugin:http|fetch_start": { args: { clientConfig: { method: string; url: string; headers?: [string, string][]; data?: Uint8Array | null; maxRedirections?: number | null; connectTimeout?: number | null; addressPolicy?: { allowPrivateNetworks: boolean } | null }; key: string }; result: Uint8Array };)"},
    };
    for (const auto& c : cases) EXPECT_NE(ts.find(c.entry), std::string::npos) << c.command;
    EXPECT_NE(ts.find("secretGet: (args: HostCommandMap[\"secret_get\"][\"args\"]) =>"), std::string::npos);
    // A command without arguments becomes a function that takes none, in contrast to secretGet
    // above.
    EXPECT_NE(ts.find("secretList: () => invoke<"), std::string::npos);
    // Commands of a plugin are grouped under the plugin's name; the line break and indentation are
    // part of what is matched.
    EXPECT_NE(ts.find("  fs: {\n    exists:"), std::string::npos);
}

}  // namespace
