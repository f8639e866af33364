// The menu-bar item "main": its start menu, the menus the interface rebuilds
// (IM channels, active triggers), the pending-notice count beside the icon,
// and what its clicks and menu items do.
#include <gtest/gtest.h>

#include <glib.h>

#include <ostream>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "app/command_table.hpp"
#include "desktop/menu_bar.hpp"
#include "desktop/window_control.hpp"
#include "host_process.hpp"
#include "test_app.hpp"

namespace framework {
// Failure messages show menu items as {id, text, enabled}.
void PrintTo(const TrayMenuItem& item, std::ostream* os) {
    *os << "{" << item.id << ", \"" << item.text << "\", " << (item.enabled ? "enabled" : "disabled") << "}";
}
}  // namespace framework

using framework::App;
using framework::json;
using framework::TrayButtonState;
using framework::TrayIconEvent;
using framework::TrayIconEventKind;
using framework::TrayMenuItem;
using framework::TrayMouseButton;
using tarnix_test::call;
using tarnix_test::StateFrontend;

namespace {

// The raw pointers borrow from what app owns, so they are good only as long as the TestHost
// itself. A null tray means that the application or the item could not be made, which is why the
// tests assert on it before they touch anything else.
struct TestHost {
    StateFrontend* frontend = nullptr;
    std::unique_ptr<App> app;
    framework::Tray* tray = nullptr;
};

// An application with the windows "main" and "pet" (made at once, visible)
// and the menu-bar item, as the start-up step makes it.
TestHost make_host() {
    TestHost h;
    auto fe = std::make_unique<StateFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>());
    // The pointer has to be taken here, because the frontend is moved into the builder below and
    // fe is empty from then on. The tests use it to look at the windows behind the application.
    h.frontend = fe.get();
    framework::Builder b;
    b.manage(std::make_shared<lib::CloseRequests>());
    b.commands(lib::command_table());
    b.frontend(std::move(fe));
    auto app = b.build(tarnix_test::context_with_windows({"main", "pet"}));
    EXPECT_TRUE(app.has_value());
    // A function that returns a value cannot use ASSERT, so a failed build is recorded by EXPECT
    // and handed on as a null tray for the caller's own ASSERT_NE to stop on.
    if (!app) return h;
    h.app = std::move(*app);
    // The click tests look up "main" in frontend->windows, so the windows must exist before the
    // host is returned.
    for (const auto& config : h.app->context().config.windows) h.app->create_window(config);
    auto created = lib::create_menu_bar_item(*h.app);
    // The streamed part runs only when the expectation fails, so error() is not asked of a result
    // that holds a value.
    EXPECT_TRUE(created.has_value()) << created.error();
    h.tray = h.app->tray_by_id("main");
    return h;
}

// Menus are compared as whole lists, so id, text, enabled flag and order must all match these
// constants exactly. The separator is an ordinary disabled item with a text of its own.
const TrayMenuItem kShow{"show", "Show Tarnix / 显示窗口", true};
const TrayMenuItem kQuit{"quit", "Quit / 退出", true};
const TrayMenuItem kSep{"sep", "────────────", false};

// The starting menu has no separator, while a rebuilt one contains kSep even when it has no
// channels and no triggers. That difference lets later tests tell an untouched menu from a rebuilt
// one.
TEST(MenuBarItem, StartsWithShowAndQuitAndTheProductTooltip) {
    auto h = make_host();
    ASSERT_NE(h.tray, nullptr);
    auto s = h.tray->state();
    EXPECT_EQ(s.id, "main");
    EXPECT_EQ(s.menu, (std::vector{kShow, kQuit}));
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.tooltip, "tarnix");
    EXPECT_FALSE(s.menu_on_left_click);
}

TEST(MenuBarItem, WithoutAnIconItCannotBeBuilt) {
    // The default AppContext carries no icon and no windows. The build itself still succeeds, so
    // the refusal comes from create_menu_bar_item, and the lookup at the end shows that no
    // half-made item stays registered under "main".
    framework::Builder b;
    b.frontend(std::make_unique<StateFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>()));
    auto app = b.build(framework::AppContext{});
    ASSERT_TRUE(app.has_value());
    auto created = lib::create_menu_bar_item(**app);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "the menu-bar item cannot be built: a menu-bar item needs an icon");
    EXPECT_EQ((*app)->tray_by_id("main"), nullptr);
}

TEST(MenuBarItem, UpdateTrayMenuRebuildsTheWholeMenu) {
    struct Case {
        std::string name;
        json args;
        std::vector<TrayMenuItem> menu;
    };
    // Each item id is "im_" plus the platform, and the text joins the label and the session count:
    // label "● 飞书" with 4 sessions gives "  ● 飞书 · 4 sessions". The extra "unknown" key checks
    // that fields the record does not read are ignored.
    const json two_channels = json::array({
        {{"platform", "feishu"}, {"label", "● 飞书"}, {"sessions", 4}},
        {{"platform", "slack"}, {"label", "✗ Slack"}, {"sessions", 0}, {"unknown", true}},
    });
    // The header appears only with at least one channel, and the trigger line only with a count
    // above zero; the separator, show and quit close every menu. The wording does not change for a
    // count of one, so "1 sessions" and "1 triggers active" are the expected texts.
    const std::vector<Case> cases = {
        {"two channels and three triggers",
         {{"imChannels", two_channels}, {"triggerCount", 3}},
         {{"im_header", "── IM ──", false},
          {"im_feishu", "  ● 飞书 · 4 sessions", false},
          {"im_slack", "  ✗ Slack · 0 sessions", false},
          {"triggers", "⚡ 3 triggers active", false},
          kSep, kShow, kQuit}},
        {"no channels and no triggers", {{"imChannels", json::array()}, {"triggerCount", 0}}, {kSep, kShow, kQuit}},
        {"one channel with one session",
         {{"imChannels", json::array({{{"platform", "custom"}, {"label", "○ Custom"}, {"sessions", 1}}})},
          {"triggerCount", 0}},
         {{"im_header", "── IM ──", false}, {"im_custom", "  ○ Custom · 1 sessions", false}, kSep, kShow, kQuit}},
        {"triggers only", {{"imChannels", json::array()}, {"triggerCount", 1}},
         {{"triggers", "⚡ 1 triggers active", false}, kSep, kShow, kQuit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = make_host();
        ASSERT_NE(h.tray, nullptr);
        // A rebuild replaces whatever was there before.
        ASSERT_EQ(call(*h.app, "update_tray_menu", {{"imChannels", two_channels}, {"triggerCount", 9}}), json(nullptr));
        EXPECT_EQ(call(*h.app, "update_tray_menu", c.args), json(nullptr));
        // The earlier call left two channels and 9 triggers in the menu, so a rebuild that added
        // to the old items or kept some of them would fail this comparison.
        EXPECT_EQ(h.tray->state().menu, c.menu);
    }
}

TEST(MenuBarItem, NoticeCountSetsTheTitleAndTooltipAndZeroRestoresThem) {
    auto h = make_host();
    ASSERT_NE(h.tray, nullptr);
    ASSERT_EQ(call(*h.app, "update_tray_menu", {{"imChannels", json::array()}, {"triggerCount", 2}}), json(nullptr));
    // The menu is rebuilt with a trigger line first, so it differs from the starting one. A count
    // update that reset the menu to its start would therefore show up in the comparisons below.
    const auto menu = h.tray->state().menu;

    EXPECT_EQ(call(*h.app, "update_tray_notice_count", {{"count", 12}}), json(nullptr));
    auto s = h.tray->state();
    EXPECT_EQ(s.title, "12");
    EXPECT_EQ(s.tooltip, "Tarnix — 12 pending");
    EXPECT_EQ(s.menu, menu);

    // Zero clears the title instead of showing "0", and the tooltip returns to the plain name it
    // had at the start.
    EXPECT_EQ(call(*h.app, "update_tray_notice_count", {{"count", 0}}), json(nullptr));
    s = h.tray->state();
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.tooltip, "tarnix");
    EXPECT_EQ(s.menu, menu);
}

TEST(MenuBarItem, BadArgumentsAreRefusedAndChangeNothing) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // An error names the top-level argument even when the fault lies inside one of its records, so
    // a missing `sessions` is reported under `imChannels`. The number 4294967296 is 2^32, one more
    // than a u32 can hold. A negative integer is an invalid value, while 1.5 is already an invalid
    // type.
    const std::vector<Case> cases = {
        {"update_tray_notice_count", {{"count", -1}},
         "invalid args `count` for command `update_tray_notice_count`: invalid value: integer `-1`, expected u32"},
        {"update_tray_notice_count", {{"count", 1.5}},
         "invalid args `count` for command `update_tray_notice_count`: invalid type: floating point `1.5`, expected u32"},
        {"update_tray_menu",
         {{"imChannels", json::array({{{"platform", "feishu"}, {"label", "● 飞书"}}})}, {"triggerCount", 1}},
         "invalid args `imChannels` for command `update_tray_menu`: missing field `sessions`"},
        {"update_tray_menu",
         {{"imChannels", json::array({{{"label", "● 飞书"}, {"sessions", 1}}})}, {"triggerCount", 1}},
         "invalid args `imChannels` for command `update_tray_menu`: missing field `platform`"},
        {"update_tray_menu",
         {{"imChannels", json::array({{{"platform", "feishu"}, {"label", 5}, {"sessions", 1}}})}, {"triggerCount", 1}},
         "invalid args `imChannels` for command `update_tray_menu`: invalid type: integer `5`, expected a string"},
        {"update_tray_menu",
         {{"imChannels", json::array({{{"platform", "feishu"}, {"label", "x"}, {"sessions", 4294967296}}})},
          {"triggerCount", 1}},
         "invalid args `imChannels` for command `update_tray_menu`: invalid value: integer `4294967296`, expected u32"},
        {"update_tray_menu", {{"imChannels", json::array()}, {"triggerCount", -3}},
         "invalid args `triggerCount` for command `update_tray_menu`: invalid value: integer `-3`, expected u32"},
        {"update_tray_menu", {{"triggerCount", 1}},
         "invalid args `imChannels` for command `update_tray_menu`: command update_tray_menu missing required key imChannels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto h = make_host();
        ASSERT_NE(h.tray, nullptr);
        // The snapshot comes from a fresh host, whose menu has no separator, so even a rebuild
        // with no channels and no triggers would make the menus differ.
        const auto before = h.tray->state();
        auto r = call(*h.app, c.command, c.args);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        auto after = h.tray->state();
        EXPECT_EQ(after.menu, before.menu);
        EXPECT_EQ(after.title, before.title);
        EXPECT_EQ(after.tooltip, before.tooltip);
    }
}

// A field of an IM status record given twice is refused as the page sent it
// (the text, before any parsing keeps only the last value); a repeated key
// the record does not read is let through.
TEST(MenuBarItem, ARepeatedFieldOfAnImStatusIsRefused) {
    // The folder is declared before the host that works in it. Locals are destroyed in reverse
    // order, so the host is gone before its home is.
    tarnix_test::TempDir home;
    tarnix_test::ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // The bodies are raw text because a json value could not carry the same key twice. In the
    // second body only the second record is at fault, which shows that the check goes past the
    // first. A refusal answers 400 with the bare message, a success 200 with JSON null.
    const std::vector<Case> cases = {
        {R"({"imChannels":[{"platform":"feishu","label":"● 飞书","sessions":1,"platform":"slack"}],"triggerCount":0})",
         400, "invalid args `imChannels` for command `update_tray_menu`: duplicate field `platform`"},
        {R"({"imChannels":[{"platform":"a","label":"x","sessions":1},{"platform":"b","sessions":2,"label":"y","sessions":3}],"triggerCount":0})",
         400, "invalid args `imChannels` for command `update_tray_menu`: duplicate field `sessions`"},
        {R"({"imChannels":[{"platform":"a","label":"x","sessions":1,"note":1,"note":2}],"triggerCount":0})", 200,
         "null"},
        {R"({"imChannels":[{"platform":"a","label":"x","sessions":1}],"triggerCount":0})", 200, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = host.invoke("update_tray_menu", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
}

TEST(MenuBarItem, WithoutTheItemTheCommandsAnswerNull) {
    framework::Builder b;
    b.commands(lib::command_table());
    b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>()));
    auto app = b.build(framework::AppContext{});
    ASSERT_TRUE(app.has_value());
    // The arguments are valid in both calls, so the null answer shows that a missing item is not
    // treated as an error.
    EXPECT_EQ(call(**app, "update_tray_menu", {{"imChannels", json::array()}, {"triggerCount", 1}}), json(nullptr));
    EXPECT_EQ(call(**app, "update_tray_notice_count", {{"count", 3}}), json(nullptr));
}

TEST(MenuBarItem, OnlyTheReleaseOfALeftClickBringsTheWindowBack) {
    struct Case {
        std::string name;
        TrayIconEvent event;
        bool shows;
    };
    // Exactly one combination of kind, button and state may act. The other cases differ from it in
    // one respect each, so dropping any of the three conditions makes a case fail.
    const std::vector<Case> cases = {
        {"left click, button up", {TrayIconEventKind::click, TrayMouseButton::left, TrayButtonState::up}, true},
        {"left click, button down", {TrayIconEventKind::click, TrayMouseButton::left, TrayButtonState::down}, false},
        {"right click, button up", {TrayIconEventKind::click, TrayMouseButton::right, TrayButtonState::up}, false},
        {"middle click, button up", {TrayIconEventKind::click, TrayMouseButton::middle, TrayButtonState::up}, false},
        {"double click", {TrayIconEventKind::double_click, TrayMouseButton::left, TrayButtonState::up}, false},
        {"pointer enters", {TrayIconEventKind::enter, TrayMouseButton::left, TrayButtonState::up}, false},
        {"pointer moves", {TrayIconEventKind::move, TrayMouseButton::left, TrayButtonState::up}, false},
        {"pointer leaves", {TrayIconEventKind::leave, TrayMouseButton::left, TrayButtonState::up}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = make_host();
        ASSERT_NE(h.tray, nullptr);
        auto& main = *h.frontend->windows.at("main");
        ASSERT_EQ(call(*h.app, "window_hide", json::object()), json(nullptr));
        // The window is now both hidden and minimized, and the wanted click has to undo both as
        // well as give it the focus. For the other events all three values must stay as they are
        // here.
        main.minimized = true;
        h.tray->icon_event(c.event);
        EXPECT_EQ(main.visible, c.shows);
        EXPECT_EQ(main.focused, c.shows);
        EXPECT_EQ(main.minimized, !c.shows);
    }
}

TEST(MenuBarItem, TheShowItemBringsTheWindowBackAndTheLinesDoNothing) {
    auto h = make_host();
    ASSERT_NE(h.tray, nullptr);
    ASSERT_EQ(call(*h.app, "update_tray_menu",
                   {{"imChannels", json::array({{{"platform", "feishu"}, {"label", "● 飞书"}, {"sessions", 2}}})},
                    {"triggerCount", 1}}),
              json(nullptr));
    auto& main = *h.frontend->windows.at("main");
    ASSERT_EQ(call(*h.app, "window_hide", json::object()), json(nullptr));
    // The ids are handed straight to the tray, although the menu shows these lines as disabled,
    // and the last one belongs to no item. The check after each id names the line that wrongly
    // showed the window.
    for (const char* line : {"im_header", "im_feishu", "triggers", "sep", "no-such-item"}) {
        h.tray->menu_item_chosen(line);
        EXPECT_FALSE(main.visible) << line;
    }
    h.tray->menu_item_chosen("show");
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focused);
}

TEST(MenuBarItem, TheQuitItemEndsTheLoopWithCodeZero) {
    auto h = make_host();
    ASSERT_NE(h.tray, nullptr);
    std::vector<framework::RunEventKind> events;
    // A bound for a loop that the item fails to end.
    guint bound = g_timeout_add_seconds(
        60,
        [](gpointer app) -> gboolean {
            // The code 99 cannot be mistaken for the expected 0, so a quit item that does nothing
            // ends as a failed test and not as a hang.
            static_cast<App*>(app)->exit(99);
            return G_SOURCE_REMOVE;
        },
        h.app.get());
    int code = h.app->run([&](App& app, const framework::RunEvent& ev) {
        events.push_back(ev.kind);
        // The item is chosen only once the loop reports ready, so the quit passes through the
        // running loop and its events can be recorded.
        if (ev.kind == framework::RunEventKind::ready) app.tray_by_id("main")->menu_item_chosen("quit");
    });
    // After firing, the timeout has already removed itself through G_SOURCE_REMOVE, and removing
    // an unknown source id makes GLib complain. It is therefore taken away only if it did not
    // fire.
    if (code != 99) g_source_remove(bound);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector{framework::RunEventKind::ready, framework::RunEventKind::exit_requested,
                                   framework::RunEventKind::exit}));
}

}  // namespace
