// The command bridge: argument readers, dispatch texts, managed state and events.
#include <gtest/gtest.h>

#include <map>

#include "framework/app.hpp"
#include "app/command_table.hpp"
#include "app/permissions.hpp"
#include "test_app.hpp"

using framework::arg;
using framework::arg_or;
using framework::json;
using framework::opt;
using framework::state;
using tarnix_test::call;

namespace {

// A record argument for t_record. The type supplies only its name and its field reader: the
// refusal of `[]` as "expected struct Entry" is made by the framework from record_name.
struct Entry {
    std::string notice_id;
    std::optional<std::string> reason;
    static constexpr const char* record_name = "Entry";
    // Only `notice_id` is required. Keys that are not looked up are ignored, which is why the case
    // with `extra` is accepted.
    static std::expected<Entry, std::string> from_json_record(const json& j) {
        Entry e;
        auto it = j.find("notice_id");
        if (it == j.end()) return std::unexpected(std::string("missing field `notice_id`"));
        if (!it->is_string()) return std::unexpected(framework::invalid_type(*it, "a string"));
        e.notice_id = it->get<std::string>();
        // A `reason` of the wrong type counts as absent and is not an error:
        // {"notice_id":"n1","reason":5} gives an entry without a reason.
        if (auto r = j.find("reason"); r != j.end() && r->is_string()) e.reason = r->get<std::string>();
        return e;
    }
};

// Must stay out of make_app's manage calls, since t_unmanaged checks the refusal of a state nobody
// registered.
struct Unmanaged {};
// Registered by make_app; the starting value 41 is what the t_counter case expects back.
struct Counter {
    int value = 41;
};

// Registers a command for each kind of argument reader. Most handlers return the value they got,
// so the answer shows what the reader made of the JSON. The descriptors after the command name
// must stand in the order of the handler's parameters.
void test_commands(framework::CommandTable& t) {
    t.sync("t_text", arg<std::string>("v"), [](const std::string& v) { return json(v); });
    // An empty optional is answered as JSON null, so a missing key and an explicit null give the
    // same answer.
    t.sync("t_opt_text", opt<std::string>("v"), [](const std::optional<std::string>& v) { return v ? json(*v) : json(); });
    t.sync("t_bool", arg<bool>("v"), [](bool v) { return json(v); });
    t.sync("t_bool_default", arg_or<bool>("sandboxEnabled", true), [](bool v) { return json(v); });
    t.sync("t_u16", arg<std::uint16_t>("v"), [](std::uint16_t v) { return json(v); });
    t.sync("t_u32", arg<std::uint32_t>("v"), [](std::uint32_t v) { return json(v); });
    t.sync("t_i32", arg<std::int32_t>("v"), [](std::int32_t v) { return json(v); });
    t.sync("t_i64", arg<std::int64_t>("v"), [](std::int64_t v) { return json(v); });
    t.sync("t_opt_int", opt<std::int64_t>("v"), [](std::optional<std::int64_t> v) { return v ? json(*v) : json(); });
    t.sync("t_list", arg<std::vector<std::string>>("v"), [](const std::vector<std::string>& v) { return json(v); });
    t.sync("t_map", arg<std::map<std::string, std::string>>("v"),
           [](const std::map<std::string, std::string>& v) { return json(v); });
    t.sync("t_record", arg<Entry>("entry"), [](const Entry& e) { return json(e.notice_id); });
    // Two arguments of different types, so a case can make either fail and see which one is
    // reported first.
    t.sync("t_two", arg<std::string>("first"), arg<std::uint32_t>("second"),
           [](const std::string& a, std::uint32_t b) { return json(a + std::to_string(b)); });
    // The case for this command sends no `v` either. Its expected text is about the state, which
    // proves that the state is resolved before the arguments.
    t.sync("t_unmanaged", state<Unmanaged>(), arg<std::string>("v"),
           [](std::shared_ptr<Unmanaged>, const std::string&) { return json(); });
    t.sync("t_counter", state<Counter>(), [](std::shared_ptr<Counter> c) { return json(c->value); });
    // An error that a handler returns reaches the caller word for word, while the exception of the
    // next command is wrapped as "command t_throws failed: boom".
    t.sync("t_fails", [] { return framework::CommandResult(std::unexpected(std::string("it failed"))); });
    // The return type has to be written out: a lambda that only throws would be deduced as
    // returning void.
    t.sync("t_throws", []() -> framework::CommandResult { throw std::runtime_error("boom"); });
}

// Builds an app with the real command table and access rules plus the t_ commands, so one app can
// serve `greet`, `allow_fs_path` and the reader cases. A test that wants to see deliveries passes
// its own sink and keeps a reference; otherwise a private one is made, so the frontend is not
// handed a null pointer.
std::unique_ptr<framework::App> make_app(std::shared_ptr<std::vector<tarnix_test::Delivered>> sink = nullptr) {
    if (!sink) sink = std::make_shared<std::vector<tarnix_test::Delivered>>();
    framework::Builder b;
    b.manage(std::make_shared<Counter>());
    b.commands(lib::command_table());
    b.invoke_handler(test_commands);
    b.own_command_policy(lib::own_command_allowed);
    b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(sink));
    framework::AppContext ctx;
    ctx.permissions = lib::build_capability_table();
    auto app = b.build(std::move(ctx));
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
}

// One row of the table, with exactly one of answer and error set. The test branches on answer
// alone, so an error given beside an answer would go unchecked.
struct Case {
    const char* command;
    const char* args;     // JSON text
    const char* answer;   // JSON text of the result, or nullptr
    const char* error;    // the rejection text, or nullptr
};

class ArgumentReaders : public ::testing::TestWithParam<Case> {};

TEST_P(ArgumentReaders, ReadOrRefuse) {
    // The app is built on the first case and shared by the later ones, so a row must not depend on
    // state that another row changes.
    static auto app = make_app();
    const Case& c = GetParam();
    auto r = call(*app, c.command, json::parse(c.args));
    if (c.answer) {
        ASSERT_TRUE(r.has_value()) << r.error();
        // Both sides are parsed JSON, so spacing and key order do not matter here. Error texts, in
        // the other branch, must match to the letter.
        EXPECT_EQ(*r, json::parse(c.answer));
    } else {
        ASSERT_FALSE(r.has_value()) << r->dump();
        EXPECT_EQ(r.error(), c.error);
    }
}

// Two kinds of refusal are told apart: "invalid type" for the wrong kind of JSON, as with 1.5 for
// a u32, and "invalid value" for an integer out of range. The range cases sit right at the limits:
// 65535 passes as u16 and 65536 does not, and -2147483648 passes as i32 while 2147483648 does not.
// Command names must match exactly, so `GREET` and `greet` with a trailing space are not found.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentReaders,
    ::testing::Values(
        Case{"t_text", R"({"v":"hi"})", R"("hi")", nullptr},
        Case{"t_text", R"({})", nullptr, "invalid args `v` for command `t_text`: command t_text missing required key v"},
        Case{"t_text", R"({"v":null})", nullptr, "invalid args `v` for command `t_text`: invalid type: null, expected a string"},
        Case{"t_text", R"({"v":5})", nullptr, "invalid args `v` for command `t_text`: invalid type: integer `5`, expected a string"},
        Case{"t_opt_text", R"({})", "null", nullptr},
        Case{"t_opt_text", R"({"v":null})", "null", nullptr},
        Case{"t_opt_text", R"({"v":"x"})", R"("x")", nullptr},
        Case{"t_opt_text", R"({"v":true})", nullptr, "invalid args `v` for command `t_opt_text`: invalid type: boolean `true`, expected a string"},
        Case{"t_bool", R"({"v":false})", "false", nullptr},
        Case{"t_bool", R"({"v":"true"})", nullptr, R"(invalid args `v` for command `t_bool`: invalid type: string "true", expected a boolean)"},
        // a default applies to null and missing; a key in another spelling is ignored
        Case{"t_bool_default", R"({})", "true", nullptr},
        Case{"t_bool_default", R"({"sandboxEnabled":null})", "true", nullptr},
        Case{"t_bool_default", R"({"sandbox":false,"sandbox_enabled":false})", "true", nullptr},
        Case{"t_bool_default", R"({"sandboxEnabled":false})", "false", nullptr},
        Case{"t_u16", R"({"v":65535})", "65535", nullptr},
        Case{"t_u16", R"({"v":65536})", nullptr, "invalid args `v` for command `t_u16`: invalid value: integer `65536`, expected u16"},
        Case{"t_u32", R"({"v":4294967295})", "4294967295", nullptr},
        Case{"t_u32", R"({"v":-1})", nullptr, "invalid args `v` for command `t_u32`: invalid value: integer `-1`, expected u32"},
        Case{"t_u32", R"({"v":1.5})", nullptr, "invalid args `v` for command `t_u32`: invalid type: floating point `1.5`, expected u32"},
        Case{"t_u32", R"({"v":4294967296})", nullptr, "invalid args `v` for command `t_u32`: invalid value: integer `4294967296`, expected u32"},
        Case{"t_i32", R"({"v":-2147483648})", "-2147483648", nullptr},
        Case{"t_i32", R"({"v":2147483648})", nullptr, "invalid args `v` for command `t_i32`: invalid value: integer `2147483648`, expected i32"},
        Case{"t_i64", R"({"v":1734300000000})", "1734300000000", nullptr},
        Case{"t_i64", R"({"v":"1734300000000"})", nullptr, R"(invalid args `v` for command `t_i64`: invalid type: string "1734300000000", expected i64)"},
        Case{"t_opt_int", R"({})", "null", nullptr},
        Case{"t_opt_int", R"({"v":-7})", "-7", nullptr},
        Case{"t_opt_int", R"({"v":[]})", nullptr, "invalid args `v` for command `t_opt_int`: invalid type: sequence, expected i64"},
        Case{"t_list", R"({"v":["a","b"]})", R"(["a","b"])", nullptr},
        Case{"t_list", R"({"v":["a",1]})", nullptr, "invalid args `v` for command `t_list`: invalid type: integer `1`, expected a string"},
        Case{"t_list", R"({"v":"a"})", nullptr, R"(invalid args `v` for command `t_list`: invalid type: string "a", expected a sequence)"},
        Case{"t_map", R"({"v":{"A":"1"}})", R"({"A":"1"})", nullptr},
        Case{"t_map", R"({"v":{"A":1}})", nullptr, "invalid args `v` for command `t_map`: invalid type: integer `1`, expected a string"},
        Case{"t_record", R"({"entry":{"notice_id":"n1","extra":[1,2]}})", R"("n1")", nullptr},
        Case{"t_record", R"({"entry":[]})", nullptr, "invalid args `entry` for command `t_record`: invalid type: sequence, expected struct Entry"},
        Case{"t_record", R"({"entry":{}})", nullptr, "invalid args `entry` for command `t_record`: missing field `notice_id`"},
        // arguments are read in declared order: the first failure is the one reported
        Case{"t_two", R"({"second":-1})", nullptr, "invalid args `first` for command `t_two`: command t_two missing required key first"},
        Case{"t_two", R"({"first":"a","second":-1})", nullptr, "invalid args `second` for command `t_two`: invalid value: integer `-1`, expected u32"},
        Case{"t_two", R"({"first":"a","second":2,"unknown":{}})", R"("a2")", nullptr},
        // state comes first, and an absent value is refused with the framework's text
        Case{"t_unmanaged", R"({})", nullptr, "state not managed for field `state` on command `t_unmanaged`. You must call `.manage()` before using this command"},
        Case{"t_counter", R"({})", "41", nullptr},
        Case{"t_fails", R"({})", nullptr, "it failed"},
        Case{"t_throws", R"({})", nullptr, "command t_throws failed: boom"},
        Case{"greet", R"({"name":"Ada"})", R"("Hello, Ada! Welcome to JUX.")", nullptr},
        Case{"greet", R"({})", nullptr, "invalid args `name` for command `greet`: command greet missing required key name"},
        Case{"GREET", R"({"name":"Ada"})", nullptr, "Command GREET not found"},
        Case{"greet ", R"({"name":"Ada"})", nullptr, "Command greet  not found"},
        Case{"t_text", R"([1,2])", nullptr, "invalid args for command `t_text`: the arguments must be a JSON object"}));

TEST(CommandBridge, CompanionWindowsAreRefusedOwnCommands) {
    auto app = make_app();
    // The last argument of call is the label of the calling window. The request itself is good, as
    // the same one from "main" shows below, so the refusal depends on the label alone.
    for (const char* label : {"pet", "cu-overlay", "cu-stop-btn"}) {
        auto r = call(*app, "greet", {{"name", "x"}}, label);
        ASSERT_FALSE(r.has_value()) << label;
        EXPECT_EQ(r.error(), "Command greet not allowed by ACL");
    }
    EXPECT_TRUE(call(*app, "greet", {{"name", "x"}}, "main").has_value());
}

TEST(CommandBridge, AllowFsPathWidensTheScopeForFilesOrFolders) {
    auto app = make_app();
    // A scope with no entries of its own, passed to each check, so whatever becomes allowed below
    // comes from the allow_fs_path calls. The check before the first call shows the starting
    // point.
    framework::ResolvedScope none;
    EXPECT_FALSE(app->acl().fs_path_allowed(none, "/data/projects/a.txt"));

    // Without `recursive` the grant covers the named path itself and nothing beneath it.
    ASSERT_TRUE(call(*app, "allow_fs_path", {{"path", "/data/projects"}, {"recursive", false}}).has_value());
    EXPECT_TRUE(app->acl().fs_path_allowed(none, "/data/projects"));
    EXPECT_FALSE(app->acl().fs_path_allowed(none, "/data/projects/a.txt"));

    // The same path again, now as a folder: files below it are allowed at any depth, hidden names
    // included.
    ASSERT_TRUE(call(*app, "allow_fs_path", {{"path", "/data/projects"}, {"recursive", true}}).has_value());
    EXPECT_TRUE(app->acl().fs_path_allowed(none, "/data/projects/a.txt"));
    EXPECT_TRUE(app->acl().fs_path_allowed(none, "/data/projects/sub/.hidden/b"));
    // A comparison of plain string prefixes would accept both of these. The first is a sibling
    // folder whose name merely begins the same way, and the second climbs out again to
    // /data/secrets.
    EXPECT_FALSE(app->acl().fs_path_allowed(none, "/data/projects-other/a.txt"));
    EXPECT_FALSE(app->acl().fs_path_allowed(none, "/data/projects/../secrets"));

    // `recursive` also picks the name in the error text: allow_directory when true, allow_file
    // when false. The path is quoted as given, so the empty one leaves empty parentheses.
    auto bad = call(*app, "allow_fs_path", {{"path", "relative/dir"}, {"recursive", true}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("allow_directory(relative/dir) failed: ")) << bad.error();
    auto bad_file = call(*app, "allow_fs_path", {{"path", ""}, {"recursive", false}});
    ASSERT_FALSE(bad_file.has_value());
    EXPECT_TRUE(bad_file.error().starts_with("allow_file() failed: ")) << bad_file.error();
}

TEST(CommandBridge, EventsReachOnlySubscribedWindowsOncePerEvent) {
    // The test keeps one reference to the sink and the app's frontend gets the other, so
    // deliveries can be counted here after each relay.
    auto sink = std::make_shared<std::vector<tarnix_test::Delivered>>();
    auto app = make_app(sink);
    // Two listeners for the same event in the same window. They need different ids, because
    // unlisten takes away one listener by its id.
    auto id1 = call(*app, "plugin:event|listen", {{"event", "close-requested"}}, "main");
    auto id2 = call(*app, "plugin:event|listen", {{"event", "close-requested"}}, "main");
    ASSERT_TRUE(id1 && id2);
    EXPECT_NE(*id1, *id2);

    // Of these three sends only the first is delivered: nobody listens for "something-else", and
    // "pet" has not subscribed. It arrives once although "main" has two listeners, since delivery
    // goes by window and not by listener.
    app->relay("close-requested", json{{"n", 1}});
    app->relay("something-else", json(nullptr));
    app->relay_to("pet", "close-requested", json(nullptr));
    ASSERT_EQ(sink->size(), 1u);
    EXPECT_EQ((*sink)[0].label, "main");
    EXPECT_EQ((*sink)[0].payload, json({{"n", 1}}));

    // one listener gone: the window still hears the event; both gone: it does not
    ASSERT_TRUE(call(*app, "plugin:event|unlisten", {{"event", "close-requested"}, {"eventId", *id1}}));
    // The second listener is still registered, so the count goes from one to two.
    app->relay_to("main", "close-requested", json(2));
    ASSERT_EQ(sink->size(), 2u);
    ASSERT_TRUE(call(*app, "plugin:event|unlisten", {{"event", "close-requested"}, {"eventId", *id2}}));
    // With both ids removed the window has no subscription left, and the count stays at two.
    app->relay("close-requested", json(3));
    EXPECT_EQ(sink->size(), 2u);

    auto bad = call(*app, "plugin:event|emit", {{"event", "bad name with spaces"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("invalid event name"));
}

}  // namespace

// Keys given twice are found with the place of their object, in text order,
// whatever surrounds them; a text that does not parse has none.
TEST(CommandBridge, RepeatedKeysAreFoundWhereTheyStand) {
    using Found = std::vector<std::pair<std::vector<std::string>, std::string>>;
    // Each expected entry pairs the path to the object with the repeated key. An empty path is the
    // top level, and a position in an array is written as a decimal string.
    struct Case {
        const char* text;
        Found found;
    };
    // The same key in two sibling objects is no repeat. In the `list` case the first element is
    // fine and the second repeats `k`, hence the path {"list", "1"}. JSON text inside a string
    // value is not looked into, so the `k` keys in `s` do not count. The last text lacks its
    // closing brace and gives nothing, although `a` stands there twice.
    const std::vector<Case> cases = {
        {R"({"a":1,"b":2})", {}},
        {R"({"a":1,"a":2})", {{{}, "a"}}},
        {R"({"x":{"k":1},"y":{"k":2}})", {}},
        {R"({"list":[{"k":1},{"k":1,"k":2}],"n":{"deep":[[],{"z":0,"z":1}]}})",
         {{{"list", "1"}, "k"}, {{"n", "deep", "1"}, "z"}}},
        {R"({"args":{"imChannels":[{"platform":"a","platform":"b"}]},"cmd":"x","cmd":"y"})",
         {{{"args", "imChannels", "0"}, "platform"}, {{}, "cmd"}}},
        {R"({"s":"{\"k\":1,\"k\":2}","t":[1,"a",null,{"q":1,"q":true}]})", {{{"t", "3"}, "q"}}},
        {R"({"a":1,"a":2)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Found found;
        // Turned into plain pairs so that the whole list, order included, can be compared at once.
        for (const auto& d : framework::duplicate_keys(c.text)) found.emplace_back(d.object, d.key);
        EXPECT_EQ(found, c.found);
    }
}
