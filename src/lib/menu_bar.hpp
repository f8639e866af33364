#pragma once
// The menu-bar item "main": the way back to a hidden window and the way to quit.
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "framework/app.hpp"
#include "platform/tray.hpp"

namespace lib {

// Managed while the item exists.
struct MenuBarItem {
    std::mutex mutex;
    std::unique_ptr<platform::Tray> tray;
};

// Builds the item with the menu "show", "quit" and manages it.
std::expected<void, std::string> create_menu_bar_item(framework::App& app);

void on_tray_icon_event(framework::App& app, platform::TrayIconEventKind event);
void on_tray_menu_event(framework::App& app, const std::string& item_id);

}  // namespace lib
