/*
 * Turns key grabs on the X root window into calls of one handler. Opening the object installs a
 * GDK event filter, and grabbing resolves a key name to a keycode, grabs it on the server and
 * records it in a map. The filter looks up incoming key events in that map and passes the stored
 * chord on. The map therefore has to mirror what the server holds, and the filter has to go before
 * the state it points to. Without X11 support in GDK, opening fails and the rest is stubs.
 */
#include "platform/global_keys.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#endif

#include <array>
#include <vector>

#include <fmt/format.h>

namespace platform {

#ifdef GDK_WINDOWING_X11

struct GlobalKeys::Native {
    GdkDisplay* gdk = nullptr;
    // Borrowed from GDK's display, so it is not closed here.
    Display* x = nullptr;
    ::Window root = 0;
    Handler on_key;
    // (keycode, X modifier mask) -> the chord it was taken for.
    std::map<std::pair<unsigned, unsigned>, KeyChord> grabs;

    static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer self);
};

namespace {

// Drops the lock, mouse button and layout group bits from an event's state, leaving only bits that
// x_mask can set; otherwise the map lookup would miss.
constexpr unsigned kChordMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_mask(unsigned modifiers) {
    unsigned m = 0;
    if (modifiers & kShift) m |= ShiftMask;
    if (modifiers & kControl) m |= ControlMask;
    if (modifiers & kAlt) m |= Mod1Mask;
    if (modifiers & kSuper) m |= Mod4Mask;
    return m;
}

// The modifier bit Num Lock sets on this server (Mod2 on most).
unsigned num_lock_mask(Display* d) {
    unsigned mask = 0;
    KeyCode num = XKeysymToKeycode(d, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return Mod2Mask;
    // The map is eight rows of max_keypermod keycodes, one row per modifier. With 4 per row, a
    // match at index 17 is in row 4, giving 1 << 4, which is Mod2Mask. A keycode of 0 means no Num
    // Lock key and would match the empty slots, so the search is skipped.
    for (int mod = 0; mod < 8 && num != 0; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == num) mask = 1u << mod;
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

// The same chord with every combination of the lock keys, which X counts as modifiers.
std::array<unsigned, 4> lock_variants(Display* d, unsigned mask) {
    // Control alone is 4; with Caps Lock 2 and Num Lock 16 the variants are 4, 6, 20 and 22. The
    // filter masks all four back to 4.
    unsigned num = num_lock_mask(d);
    return {mask, mask | LockMask, mask | num, mask | LockMask | num};
}

}  // namespace

GdkFilterReturn GlobalKeys::Native::filter(GdkXEvent* raw, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<Native*>(self_ptr);
    auto* ev = static_cast<XEvent*>(raw);
    // Events from a passive grab are reported on the grab window, here the root; key events for
    // other windows go on to GTK.
    if ((ev->type != KeyPress && ev->type != KeyRelease) || ev->xkey.window != self->root)
        return GDK_FILTER_CONTINUE;
    auto it = self->grabs.find({ev->xkey.keycode, ev->xkey.state & kChordMask});
    if (it == self->grabs.end()) return GDK_FILTER_CONTINUE;
    KeyChord chord = it->second;  // the handler may ungrab it
    self->on_key(chord, ev->type == KeyPress ? KeyState::pressed : KeyState::released);
    return GDK_FILTER_REMOVE;
}

std::expected<std::unique_ptr<GlobalKeys>, std::string> GlobalKeys::open(Handler on_key) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("global shortcuts need a display, and there is none"));
    if (!GDK_IS_X11_DISPLAY(display))
        return std::unexpected(std::string("global shortcuts need an X11 display; this session is not one"));
    auto n = std::make_unique<Native>();
    n->gdk = display;
    n->x = GDK_DISPLAY_XDISPLAY(display);
    n->root = DefaultRootWindow(n->x);
    n->on_key = std::move(on_key);
    // A null window makes GDK offer the filter events for all windows. The raw pointer stays valid
    // when the unique_ptr moves, since the Native itself does not.
    gdk_window_add_filter(nullptr, &Native::filter, n.get());
    return std::unique_ptr<GlobalKeys>(new GlobalKeys(std::move(n)));
}

GlobalKeys::GlobalKeys(std::unique_ptr<Native> native) : native_(std::move(native)) {}

GlobalKeys::~GlobalKeys() {
    // GDK matches the filter by function and data together, so both must equal those given in
    // open, and this must run before native_ is freed.
    gdk_window_remove_filter(nullptr, &Native::filter, native_.get());
    gdk_x11_display_error_trap_push(native_->gdk);
    for (const auto& [key, chord] : native_->grabs)
        for (unsigned m : lock_variants(native_->x, key.second))
            XUngrabKey(native_->x, static_cast<int>(key.first), m, native_->root);
    gdk_x11_display_error_trap_pop_ignored(native_->gdk);
}

std::expected<void, std::string> GlobalKeys::grab(const KeyChord& chord) {
    auto& n = *native_;
    KeySym sym = XStringToKeysym(chord.key.c_str());
    if (sym == NoSymbol) return std::unexpected(fmt::format("unknown key: {}", chord.key));
    // The keycode names a physical key, whatever shift level the keysym sits on: "a" and "A"
    // usually give the same code, and Shift counts only if it is in the modifiers.
    KeyCode code = XKeysymToKeycode(n.x, sym);
    if (code == 0) return std::unexpected(fmt::format("the keyboard has no key {}", chord.key));
    unsigned mask = x_mask(chord.modifiers);
    if (auto held = n.grabs.find({code, mask}); held != n.grabs.end()) {
        if (held->second == chord) return {};
        // Two names of one key ("Plus" and "=" on most layouts): one grab cannot serve both.
        return std::unexpected(fmt::format("it is the same key as {} here", held->second.key));
    }
    auto variants = lock_variants(n.x, mask);
    gdk_x11_display_error_trap_push(n.gdk);
    for (unsigned m : variants) XGrabKey(n.x, code, m, n.root, False, GrabModeAsync, GrabModeAsync);
    // XGrabKey only queues a request; popping the trap syncs with the server, so a refusal of any
    // of the four grabs shows up here.
    int error = gdk_x11_display_error_trap_pop(n.gdk);
    if (error != 0) {
        // Give back the variants that were taken: nothing stays half-grabbed.
        gdk_x11_display_error_trap_push(n.gdk);
        for (unsigned m : variants) XUngrabKey(n.x, code, m, n.root);
        gdk_x11_display_error_trap_pop_ignored(n.gdk);
        if (error == BadAccess) return std::unexpected(std::string("another application holds it"));
        return std::unexpected(fmt::format("the X server refused the key grab (error {})", error));
    }
    n.grabs.emplace(std::pair{static_cast<unsigned>(code), mask}, chord);
    return {};
}

void GlobalKeys::ungrab(const KeyChord& chord) {
    auto& n = *native_;
    // Searches by chord instead of resolving the name again, so the keycode released is the one
    // grabbed even if the layout has changed since.
    for (auto it = n.grabs.begin(); it != n.grabs.end(); ++it) {
        if (it->second != chord) continue;
        gdk_x11_display_error_trap_push(n.gdk);
        for (unsigned m : lock_variants(n.x, it->first.second))
            XUngrabKey(n.x, static_cast<int>(it->first.first), m, n.root);
        gdk_x11_display_error_trap_pop_ignored(n.gdk);
        n.grabs.erase(it);
        return;
    }
}

#else  // no X11 in this GDK

// Empty but complete, as the unique_ptr needs a full type to delete.
struct GlobalKeys::Native {};

// Always fails, so no object is ever made and the members below exist only to satisfy the linker.
std::expected<std::unique_ptr<GlobalKeys>, std::string> GlobalKeys::open(Handler) {
    return std::unexpected(std::string("global shortcuts need an X11 display; this build has no X11 support"));
}
GlobalKeys::GlobalKeys(std::unique_ptr<Native> native) : native_(std::move(native)) {}
GlobalKeys::~GlobalKeys() = default;
std::expected<void, std::string> GlobalKeys::grab(const KeyChord&) { return {}; }
void GlobalKeys::ungrab(const KeyChord&) {}

#endif

}  // namespace platform
