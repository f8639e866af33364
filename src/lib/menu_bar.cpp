/*
 * Builds the tray item and turns its events into actions: a left click or "show" brings up the
 * main window, and "quit" exits with code 0.
 */
#include "lib/menu_bar.hpp"

#include "lib/window_control.hpp"

namespace lib {

std::expected<void, std::string> create_menu_bar_item(framework::App& app) {
    platform::TrayOptions o;
    o.id = "main";
    o.icon.width = app.context().default_window_icon_width;
    o.icon.height = app.context().default_window_icon_height;
    o.icon.rgba = app.context().default_window_icon;
    o.tooltip = "tarnix";
    o.menu = {{"show", "Show Tarnix / 显示窗口", true}, {"quit", "Quit / 退出", true}};
    // Both callbacks hold app by reference, so app must outlive the item.
    o.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    o.on_icon = [&app](platform::TrayIconEventKind ev) { on_tray_icon_event(app, ev); };
    auto tray = platform::create_tray(std::move(o));
    // Returns before manage, so a failed creation registers nothing with the app.
    if (!tray) return std::unexpected(tray.error());
    auto item = std::make_shared<MenuBarItem>();
    item->tray = std::move(*tray);
    app.manage(item);
    return {};
}

void on_tray_icon_event(framework::App& app, platform::TrayIconEventKind event) {
    if (event == platform::TrayIconEventKind::click_left_up) show_main_window(app);
}

void on_tray_menu_event(framework::App& app, const std::string& item_id) {
    // The ids must match those set in o.menu; any other id does nothing.
    if (item_id == "show") show_main_window(app);
    else if (item_id == "quit") app.exit(0);
}

}  // namespace lib
