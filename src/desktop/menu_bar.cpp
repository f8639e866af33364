/*
 * Builds the tray menus as plain item lists, creates the tray item with callbacks bound to the
 * application, and turns clicks and main-window commands into window, exit, menu and title
 * changes. The start menu is reused as the tail of each rebuilt menu, so "show" and "quit" reach
 * the same handler either way. Nothing is stored here: each update looks the item up by
 * kMenuBarItemId and leaves the tray alone when there is none, so updates show only once
 * create_menu_bar_item has succeeded.
 */
#include "desktop/menu_bar.hpp"

#include <fmt/format.h>

#include "desktop/window_control.hpp"

namespace lib {

using framework::App;
using framework::arg;
using framework::json;
using framework::TrayMenuItem;

namespace {

// Also the resting tooltip that show_notice_count puts back when the count returns to 0.
constexpr const char* kTooltip = "tarnix";
constexpr const char* kShowText = "Show Tarnix / 显示窗口";
constexpr const char* kQuitText = "Quit / 退出";
constexpr const char* kImHeaderText = "── IM ──";
constexpr const char* kSeparatorText = "────────────";

}  // namespace

std::vector<TrayMenuItem> start_tray_menu() {
    return {{"show", kShowText, true}, {"quit", kQuitText, true}};
}

// One channel of platform "x" and 3 triggers give im_header, im_x, triggers, sep, show, quit; no
// channels and 0 triggers give sep, show, quit.
std::vector<TrayMenuItem> tray_menu(const std::vector<IMTrayStatus>& im_channels, std::uint32_t trigger_count) {
    std::vector<TrayMenuItem> items;
    if (!im_channels.empty()) {
        items.push_back({"im_header", kImHeaderText, false});
        // The prefix keeps a platform's id apart from the acting entries: a platform "quit"
        // becomes "im_quit", which on_tray_menu_event ignores.
        for (const auto& c : im_channels)
            items.push_back({"im_" + c.platform, fmt::format("  {} · {} sessions", c.label, c.sessions), false});
    }
    if (trigger_count > 0) items.push_back({"triggers", fmt::format("⚡ {} triggers active", trigger_count), false});
    items.push_back({"sep", kSeparatorText, false});
    // The returned vector lives until the loop ends, so its items can be moved out.
    for (auto& item : start_tray_menu()) items.push_back(std::move(item));
    return items;
}

// The callbacks hold `app` by reference, so it must outlive the tray item.
std::expected<void, std::string> create_menu_bar_item(App& app) {
    framework::TrayOptions o;
    o.id = kMenuBarItemId;
    o.icon.width = app.context().default_window_icon_width;
    o.icon.height = app.context().default_window_icon_height;
    o.icon.rgba = app.context().default_window_icon;
    o.tooltip = kTooltip;
    o.menu = start_tray_menu();
    // The left click is left to on_tray_icon_event, which brings the window back.
    o.menu_on_left_click = false;
    o.on_icon_event = [&app](const framework::TrayIconEvent& ev) { on_tray_icon_event(app, ev); };
    o.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    auto tray = app.create_tray(std::move(o));
    if (!tray) return std::unexpected(fmt::format("the menu-bar item cannot be built: {}", tray.error()));
    return {};
}

// Acts on the release only, so one press and release shows the window once.
void on_tray_icon_event(App& app, const framework::TrayIconEvent& event) {
    if (event.kind == framework::TrayIconEventKind::click && event.button == framework::TrayMouseButton::left &&
        event.button_state == framework::TrayButtonState::up)
        show_main_window(app);
}

void on_tray_menu_event(App& app, const std::string& item_id) {
    if (item_id == "show") show_main_window(app);
    else if (item_id == "quit") exit_app(app);
}

// The lookup is inside the posted task, so the tray pointer is both fetched and used on the main
// thread.
void show_notice_count(App& app, std::uint32_t count) {
    app.run_on_main([&app, count] {
        auto* tray = app.tray_by_id(kMenuBarItemId);
        if (!tray) return;
        if (count > 0) {
            tray->set_title(std::to_string(count));
            tray->set_tooltip(fmt::format("Tarnix — {} pending", count));
        } else {
            tray->set_title("");
            tray->set_tooltip(kTooltip);
        }
    });
}

namespace menu_bar_commands {

framework::Command update_tray_menu() {
    return framework::sync_command(
               "update_tray_menu", framework::returns<framework::Null>(), arg<std::vector<IMTrayStatus>>("imChannels"),
               arg<std::uint32_t>("triggerCount"),
               [](framework::Invocation& inv, const std::vector<IMTrayStatus>& channels, std::uint32_t triggers) {
                   // The whole menu is replaced: a channel missing from this call disappears from
                   // it.
                   if (auto* tray = inv.app.tray_by_id(kMenuBarItemId)) tray->set_menu(tray_menu(channels, triggers));
               })
        .allow({framework::kMainWindow});
}

framework::Command update_tray_notice_count() {
    return framework::sync_command(
               "update_tray_notice_count", framework::returns<framework::Null>(), arg<std::uint32_t>("count"),
               [](framework::Invocation& inv, std::uint32_t count) { show_notice_count(inv.app, count); })
        .allow({framework::kMainWindow});
}

framework::Command set_badge_count() {
    // The system has no badge on a window here: the count goes beside the
    // menu-bar item, where the pending notices show theirs.
    return framework::sync_command(
               "plugin:window|set_badge_count", framework::returns<framework::Null>(), framework::opt<std::string>("label"),
               framework::opt<std::uint32_t>("value"),
               [](framework::Invocation& inv, const std::optional<std::string>& label,
                  std::optional<std::uint32_t> value) -> framework::CommandResult {
                   if (!inv.app.frontend().has_windows())
                       return std::unexpected(std::string(framework::kServeHasNoWindows));
                   // The label only picks the window whose existence is checked; the count goes to
                   // the same menu-bar item whichever it is.
                   const std::string& name = label ? *label : inv.window;
                   if (!inv.app.get_window(name))
                       return std::unexpected(fmt::format("window not found: {}", name.substr(0, 256)));
                   // A missing value clears the count, just as 0 does.
                   show_notice_count(inv.app, value.value_or(0));
                   return json(nullptr);
               })
        .allow({framework::kMainWindow});
}

}  // namespace menu_bar_commands

}  // namespace lib
