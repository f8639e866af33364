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
struct IMTrayStatus : framework::Record<IMTrayStatus> {
    static constexpr const char* record_name = "IMTrayStatus";
    std::string platform;   // the IM platform's id
    std::string label;      // the text of the line: status symbol, blank, display name
    std::uint32_t sessions = 0;

    // A wrong value is refused with the value's own reason, without the field name.
    static auto fields() {
        using framework::field;
        using framework::into;
        return std::tuple{into(field<std::string>("platform").bare_errors(), &IMTrayStatus::platform),
                          into(field<std::string>("label").bare_errors(), &IMTrayStatus::label),
                          into(field<std::uint32_t>("sessions").bare_errors(), &IMTrayStatus::sessions)};
    }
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

// Shows a count of pending things beside the item (0: none); from any thread.
void show_notice_count(framework::App& app, std::uint32_t count);

// `update_tray_menu`, `update_tray_notice_count`, and the window plugin's
// `set_badge_count`, which shows its count the same way.
namespace menu_bar_commands {
framework::Command update_tray_menu();
framework::Command update_tray_notice_count();
framework::Command set_badge_count();
}  // namespace menu_bar_commands

}  // namespace lib
