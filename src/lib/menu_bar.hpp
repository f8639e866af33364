#pragma once
// The menu-bar item "main": the way back to a hidden window, the way to quit,
// and a small status display (pending notices beside the icon; the enabled IM
// channels and the active triggers in the menu).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace lib {

inline constexpr std::string_view kMenuBarItemId = "main";

// One IM channel line of the menu, as the interface sends it.
struct IMTrayStatus {
    static constexpr const char* record_name = "IMTrayStatus";
    std::string platform;   // the IM platform's id
    std::string label;      // the text of the line: status symbol, blank, display name
    std::uint32_t sessions = 0;

    static std::expected<IMTrayStatus, std::string> from_json_record(const framework::json& j);
};

// The menu of a new item: "show", "quit".
std::vector<framework::TrayMenuItem> start_tray_menu();
// A rebuilt menu: the IM header and channel lines (when there are channels),
// the triggers line (when the count is above 0), the separator, "show", "quit".
std::vector<framework::TrayMenuItem> tray_menu(const std::vector<IMTrayStatus>& im_channels,
                                               std::uint32_t trigger_count);

// Creates the item with its start menu; an error when it cannot be built.
std::expected<void, std::string> create_menu_bar_item(framework::App& app);

void on_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event);
void on_tray_menu_event(framework::App& app, const std::string& item_id);

// `update_tray_menu`, `update_tray_notice_count`.
void register_menu_bar_commands(framework::CommandTable& table);

}  // namespace lib
