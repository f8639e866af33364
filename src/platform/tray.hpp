#pragma once
// The menu-bar item (a status-notifier item on Linux desktops).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct TrayMenuEntry {
    std::string id;
    std::string text;
    bool enabled = true;
};

enum class TrayIconEventKind { click_left_up, other };

struct TrayIcon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual void set_menu(const std::vector<TrayMenuEntry>& entries) = 0;
    // Text beside the icon; nothing removes it.
    virtual void set_title(const std::optional<std::string>& title) = 0;
    virtual void set_tooltip(const std::string& tooltip) = 0;
    virtual std::vector<TrayMenuEntry> menu() const = 0;
    virtual std::optional<std::string> title() const = 0;
};

struct TrayOptions {
    std::string id;
    TrayIcon icon;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(TrayIconEventKind)> on_icon;
};

// Creates the item; an error text when it cannot be built.
std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions options);

}  // namespace platform
