/*
 * Keeps what a tray item shows and passes user actions on to the callbacks. Each setter runs its
 * show_* step first, outside the lock, and then stores the value. The same mutex guards the copy
 * that state() hands out.
 */
#include "framework/tray.hpp"

#include <algorithm>

namespace framework {

Tray::Tray(TrayOptions options)
    : id_(options.id),
      on_icon_event_(std::move(options.on_icon_event)),
      on_menu_event_(std::move(options.on_menu_event)) {
    state_.id = options.id;
    state_.menu = std::move(options.menu);
    state_.title = std::move(options.title);
    state_.tooltip = std::move(options.tooltip);
    state_.menu_on_left_click = options.menu_on_left_click;
}

void Tray::set_menu(std::vector<TrayMenuItem> items) {
    // Must come before the move below, which takes the content out of items.
    show_menu(items);
    std::lock_guard lock(mutex_);
    state_.menu = std::move(items);
}

void Tray::set_title(std::string title) {
    show_title(title);
    std::lock_guard lock(mutex_);
    state_.title = std::move(title);
}

void Tray::set_tooltip(std::string tooltip) {
    show_tooltip(tooltip);
    std::lock_guard lock(mutex_);
    state_.tooltip = std::move(tooltip);
}

TrayState Tray::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void Tray::menu_item_chosen(std::string_view item_id) {
    bool offered;
    {
        std::lock_guard lock(mutex_);
        offered = std::ranges::any_of(state_.menu, [&](const TrayMenuItem& i) { return i.id == item_id && i.enabled; });
    }
    // Runs after the lock is released, because the callback may call set_menu or state(), which
    // would lock the same non-recursive mutex again.
    if (offered && on_menu_event_) on_menu_event_(std::string(item_id));
}

void Tray::icon_event(const TrayIconEvent& event) {
    if (on_icon_event_) on_icon_event_(event);
}

}  // namespace framework
