#pragma once
// Menu-bar items (status items): an icon, a text beside it, a tooltip and a
// menu, with the clicks reported back. The application keeps them by id; the
// front end supplies the native side. `state()` is what the item shows, read
// by the host and by tests alike.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;   // a disabled item only shows its text
    bool operator==(const TrayMenuItem&) const = default;
};

enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class TrayMouseButton { left, right, middle };
enum class TrayButtonState { up, down };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::click;
    TrayMouseButton button = TrayMouseButton::left;
    TrayButtonState button_state = TrayButtonState::up;
};

struct TrayIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;   // width * height pixels, 4 bytes each
    bool valid() const {
        return width > 0 && height > 0 && rgba.size() == static_cast<std::size_t>(width) * height * 4;
    }
};

struct TrayOptions {
    std::string id;
    TrayIcon icon;
    std::string tooltip;
    std::string title;                 // empty: nothing beside the icon
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = true;    // false: only the right button opens the menu
    std::function<void(const TrayIconEvent&)> on_icon_event;
    std::function<void(const std::string& item_id)> on_menu_event;
};

struct TrayState {
    std::string id;
    std::vector<TrayMenuItem> menu;
    std::string title;
    std::string tooltip;
    bool menu_on_left_click = true;
};

// One item. Changes are made on the main thread; `state()` may be read from any.
// On its own it lives in memory only (serve mode, tests); a native item
// overrides the `show_*` steps.
class Tray {
public:
    explicit Tray(TrayOptions options);
    virtual ~Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    const std::string& id() const { return id_; }
    // Replaces the whole menu.
    void set_menu(std::vector<TrayMenuItem> items);
    void set_title(std::string title);
    void set_tooltip(std::string tooltip);
    TrayState state() const;

    // What the user did, as the native side (or a test) reports it. A menu
    // item is passed on only when the menu holds it enabled.
    void menu_item_chosen(std::string_view item_id);
    void icon_event(const TrayIconEvent& event);

protected:
    virtual void show_menu(const std::vector<TrayMenuItem>&) {}
    virtual void show_title(const std::string&) {}
    virtual void show_tooltip(const std::string&) {}

private:
    const std::string id_;
    mutable std::mutex mutex_;
    TrayState state_;
    std::function<void(const TrayIconEvent&)> on_icon_event_;
    std::function<void(const std::string&)> on_menu_event_;
};

// The desktop item: a status-notifier item through libayatana-appindicator.
// Needs GTK to be initialised.
std::expected<std::unique_ptr<Tray>, std::string> make_indicator_tray(TrayOptions options);

}  // namespace framework
