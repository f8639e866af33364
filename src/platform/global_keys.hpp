#pragma once
// System-wide key combinations on X11: a passive grab of the key on the root
// window through GDK's X display, so that a press reaches this process
// whichever window has the focus. Main thread only.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace platform {

enum KeyModifier : unsigned {
    kShift = 1u << 0,
    kControl = 1u << 1,
    kAlt = 1u << 2,
    kSuper = 1u << 3,
};

// A key with its modifiers; the key is named as an X keysym ("a", "period", "F2").
struct KeyChord {
    unsigned modifiers = 0;
    std::string key;
    auto operator<=>(const KeyChord&) const = default;
};

enum class KeyState { pressed, released };

class GlobalKeys {
public:
    using Handler = std::function<void(const KeyChord&, KeyState)>;

    // Needs the X11 display GTK opened; a clear error without one.
    static std::expected<std::unique_ptr<GlobalKeys>, std::string> open(Handler on_key);
    ~GlobalKeys();
    GlobalKeys(const GlobalKeys&) = delete;
    GlobalKeys& operator=(const GlobalKeys&) = delete;

    // Takes the chord (also with Caps Lock and Num Lock on); taking it again
    // does nothing. Fails, taking nothing, when the keyboard has no such key,
    // another client holds it, or another chord taken here is the same key.
    std::expected<void, std::string> grab(const KeyChord& chord);
    // Gives the chord back; nothing when it was not taken.
    void ungrab(const KeyChord& chord);

private:
    struct Native;
    explicit GlobalKeys(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};

}  // namespace platform
