// The global-shortcut plugin: key chords taken system-wide (an X11 key grab)
// for the window that registers them; each press and release reaches that
// window as the event "tarnix://global-shortcut" {shortcut, state}.
#include "framework/plugins/global_shortcut_plugin.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "framework/events.hpp"
#include "framework/plugins/plugins.hpp"

namespace framework {

namespace {
// Carries only the TypeScript shape of the event. The JSON built in ShortcutRegistry::open is what
// is really sent, so the two must be changed together.
struct ShortcutPayload {
    static std::string ts_shape() { return "{ shortcut: string; state: \"Pressed\" | \"Released\" }"; }
};
}  // namespace

const Event kGlobalShortcutEvent =
    host_event<ShortcutPayload>("tarnix://global-shortcut", EventReach::asking_window);

namespace {

// Limits the text parse_shortcut accepts, and also how much of a longer text its refusal quotes
// back.
constexpr std::size_t kMaxShortcutText = 128;
constexpr const char* kNoDesktop = "global shortcuts need the desktop window; serve mode has none";

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes outside ASCII.
std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Expects a lower-case name. Several names share one bit, so "Cmd+K" and "Super+K" are the same
// chord, while "CmdOrCtrl" means Control here.
std::optional<unsigned> modifier_of(const std::string& name) {
    static const std::map<std::string, unsigned, std::less<>> table = {
        {"shift", platform::kShift},
        {"control", platform::kControl},
        {"ctrl", platform::kControl},
        {"commandorcontrol", platform::kControl},
        {"commandorctrl", platform::kControl},
        {"cmdorctrl", platform::kControl},
        {"cmdorcontrol", platform::kControl},
        {"alt", platform::kAlt},
        {"option", platform::kAlt},
        {"super", platform::kSuper},
        {"command", platform::kSuper},
        {"cmd", platform::kSuper},
        {"meta", platform::kSuper},
    };
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The X keysym name of a key name (lower case), or nothing.
std::optional<std::string> key_of(const std::string& name) {
    // Letters and digits are their own keysym names. Any other single character falls through to
    // the table.
    if (name.size() == 1) {
        char c = name[0];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return name;
    }
    // Accepts the key codes browsers report: "keya" gives "a", "digit5" gives "5" and "numpad5"
    // gives "KP_5", which is a different key from "5".
    if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z') return name.substr(3);
    if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9') return name.substr(5);
    if (name.size() == 7 && name.starts_with("numpad") && name[6] >= '0' && name[6] <= '9')
        return "KP_" + name.substr(6);
    // "f12" is read digit by digit as 1, then 1 * 10 + 2 = 12. "f0", "f05" and "f25" are refused.
    // Returning early loses nothing, as no table name of two or three characters begins with f.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int n = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24 && name[1] != '0') return fmt::format("F{}", n);
        return std::nullopt;
    }
    // Different names for one key must map to the same text, because chords are compared by it:
    // "esc" and "escape" have to find the same registration. "+" is missing since parse_shortcut
    // splits on it and passes "plus" instead.
    static const std::map<std::string, std::string, std::less<>> table = {
        {".", "period"},        {"period", "period"},
        {",", "comma"},         {"comma", "comma"},
        {"-", "minus"},         {"minus", "minus"},
        {"=", "equal"},         {"equal", "equal"},
        {"plus", "plus"},       {";", "semicolon"},
        {"semicolon", "semicolon"}, {"'", "apostrophe"},
        {"quote", "apostrophe"}, {"/", "slash"},
        {"slash", "slash"},     {"\\", "backslash"},
        {"backslash", "backslash"}, {"`", "grave"},
        {"backquote", "grave"}, {"[", "bracketleft"},
        {"bracketleft", "bracketleft"}, {"]", "bracketright"},
        {"bracketright", "bracketright"}, {"space", "space"},
        {"enter", "Return"},    {"return", "Return"},
        {"tab", "Tab"},         {"escape", "Escape"},
        {"esc", "Escape"},      {"backspace", "BackSpace"},
        {"delete", "Delete"},   {"del", "Delete"},
        {"insert", "Insert"},   {"home", "Home"},
        {"end", "End"},         {"pageup", "Prior"},
        {"pagedown", "Next"},   {"up", "Up"},
        {"arrowup", "Up"},      {"down", "Down"},
        {"arrowdown", "Down"},  {"left", "Left"},
        {"arrowleft", "Left"},  {"right", "Right"},
        {"arrowright", "Right"}, {"printscreen", "Print"},
    };
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Splits the text at "+", takes every part but the last as a modifier and the last as the key.
// "Ctrl+Shift+K" gives the Control and Shift bits and the key "k". Case, blanks around parts and
// the order of modifiers make no difference to the chord.
std::expected<platform::KeyChord, std::string> parse_shortcut(std::string_view text) {
    auto fail = [&](std::string reason) {
        std::string shown(text.substr(0, kMaxShortcutText));
        return std::unexpected(fmt::format("invalid shortcut \"{}\": {}", shown, reason));
    };
    // Comes first, so the work below is bounded whatever the caller sends.
    if (text.size() > kMaxShortcutText) return fail(fmt::format("longer than {} characters", kMaxShortcutText));
    if (trim(text).empty()) return fail("it is empty");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        // Without a further "+", npos is passed as the length, which takes the rest of the text.
        parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // "Ctrl++": the key is the plus sign itself.
    if (parts.size() >= 2 && parts.back().empty() && parts[parts.size() - 2].empty()) {
        // "Ctrl++" splits into "Ctrl" and two empty parts, and "+" alone into two empty parts; one
        // is dropped and the other becomes the key. "Ctrl+" has a single empty part, so it is left
        // alone and refused in the loop below.
        parts.pop_back();
        parts.back() = "plus";
    }
    platform::KeyChord chord;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) return fail("a part between \"+\" signs is empty");
        auto name = lower(parts[i]);
        const bool last = i + 1 == parts.size();
        if (auto m = modifier_of(name)) {
            // "Ctrl+Shift" ends here. Together with the refusal of keys before the last part, this
            // means a chord that is returned has exactly one key.
            if (last) return fail("it names no key after its modifiers");
            // Bits are combined with or, so a modifier named twice counts once.
            chord.modifiers |= *m;
            continue;
        }
        auto key = key_of(name);
        if (!key) return fail(fmt::format("unknown {} \"{}\"", last ? "key" : "modifier", parts[i]));
        // Reached by "A+Ctrl": "a" is a known key, but it stands before the last part.
        if (!last) return fail(fmt::format("\"{}\" is not a modifier (the key comes last)", parts[i]));
        chord.key = *key;
    }
    return chord;
}

namespace {

// The spelling is kept because the chord loses it: "Ctrl+K" and "control+k" are one chord, and the
// event gives the page back the text it registered.
struct Registration {
    std::string shortcut;  // as registered
    std::string window;
};

}  // namespace

// The chords this application holds, by chord; main thread only.
struct ShortcutRegistry {
    // Null until the first successful open, and again after shutdown.
    std::unique_ptr<platform::GlobalKeys> keys;
    // One entry for a chord, so a chord belongs to at most one window at a time.
    std::map<platform::KeyChord, Registration> held;

    // Opens the key grabs on first use and gives the same object afterwards. The pointer is
    // borrowed: the registry stays the owner. After a failure `keys` is still null, so the next
    // registration tries again.
    std::expected<platform::GlobalKeys*, std::string> open(App& app) {
        if (keys) return keys.get();
        // The callback holds this registry and the app by reference, so both must outlive `keys`.
        auto opened = platform::GlobalKeys::open([this, &app](const platform::KeyChord& chord, platform::KeyState s) {
            auto it = held.find(chord);
            // An event for a chord that is no longer held has no window to go to and is dropped.
            if (it == held.end()) return;
            json payload = {{"shortcut", it->second.shortcut},
                            {"state", s == platform::KeyState::pressed ? "Pressed" : "Released"}};
            // The window is looked up at each event, so a chord that moved to another window
            // reports there without a new grab.
            app.emit_to(it->second.window, kGlobalShortcutEvent(), payload);
        });
        if (!opened) return std::unexpected(std::move(opened.error()));
        keys = std::move(*opened);
        return keys.get();
    }
};

namespace {

// Owns the registry that the three commands work on. They share it by pointer, so what one
// registers the others see.
class GlobalShortcutPlugin : public NamedPlugin, public PluginState<GlobalShortcutState> {
public:
    // Made here so that the commands, which use the pointer without testing it, find a registry
    // from the start.
    GlobalShortcutPlugin() : NamedPlugin("global-shortcut") { state_.registry = std::make_shared<ShortcutRegistry>(); }
    const GlobalShortcutState& command_state() const override { return state_; }
    // The grabs end with the display: give them back while it is open.
    void shutdown(App&) override {
        // The entries go first, so an event that still came while the grabs are being released
        // would find no window.
        state_.registry->held.clear();
        state_.registry->keys.reset();
    }

private:
    GlobalShortcutState state_;
};

// Keeps the order and number of the input, which register_shortcuts relies on to pair chords[i]
// with shortcuts[i]. The first text that does not parse fails the whole list.
std::expected<std::vector<platform::KeyChord>, std::string> parse_all(const std::vector<std::string>& shortcuts) {
    std::vector<platform::KeyChord> out;
    for (const auto& s : shortcuts) {
        auto chord = parse_shortcut(s);
        if (!chord) return std::unexpected(std::move(chord.error()));
        out.push_back(std::move(*chord));
    }
    return out;
}

}  // namespace

namespace global_shortcut_commands {

// All or nothing: a shortcut that does not parse or cannot be taken leaves
// none of the list registered. Registering a chord again moves it to the
// calling window.
Command register_shortcuts(const GlobalShortcutState& state) {
    // The command keeps its own shared pointer, so the registry lives as long as the command does.
    std::shared_ptr<ShortcutRegistry> registry = state.registry;
    return sync_command(
               "plugin:global-shortcut|register", returns<Null>(), arg<std::vector<std::string>>("shortcuts"),
               [registry](Invocation& inv, const std::vector<std::string>& shortcuts) -> CommandResult {
                   if (!inv.app.frontend().has_windows()) return std::unexpected(std::string(kNoDesktop));
                   // Parsed before anything is grabbed, so a bad text needs no undoing.
                   auto chords = parse_all(shortcuts);
                   if (!chords) return std::unexpected(std::move(chords.error()));
                   auto keys = registry->open(inv.app);
                   if (!keys) return std::unexpected(std::move(keys.error()));
                   // Only the chords grabbed in this call. Those held from before are not in it,
                   // so undoing a failed call leaves them grabbed.
                   std::vector<platform::KeyChord> taken;
                   for (std::size_t i = 0; i < chords->size(); ++i) {
                       const auto& chord = (*chords)[i];
                       // A chord is grabbed once: one already held, or named twice in this list as
                       // "Ctrl+K" and "control+k", is passed over here and still gets its entry
                       // below.
                       if (registry->held.contains(chord) ||
                           std::ranges::find(taken, chord) != taken.end())
                           continue;
                       if (auto ok = (*keys)->grab(chord); !ok) {
                           // `held` has not been changed at this point, so releasing the new grabs
                           // restores the state before the call.
                           for (const auto& t : taken) (*keys)->ungrab(t);
                           return std::unexpected(
                               fmt::format("cannot register the shortcut \"{}\": {}", shortcuts[i], ok.error()));
                       }
                       taken.push_back(chord);
                   }
                   // Runs only after every grab has succeeded. For a chord listed twice, the later
                   // spelling is the one kept for the events.
                   for (std::size_t i = 0; i < chords->size(); ++i)
                       registry->held[(*chords)[i]] = Registration{shortcuts[i], inv.window};
                   return json(nullptr);
               })
        .allow({kMainWindow});
}

Command unregister_shortcuts(const GlobalShortcutState& state) {
    std::shared_ptr<ShortcutRegistry> registry = state.registry;
    return sync_command("plugin:global-shortcut|unregister", returns<Null>(),
                        arg<std::vector<std::string>>("shortcuts"),
                        [registry](Invocation& inv, const std::vector<std::string>& shortcuts) -> CommandResult {
                            if (!inv.app.frontend().has_windows()) return std::unexpected(std::string(kNoDesktop));
                            // The whole list is parsed before the first removal, so one bad text
                            // leaves every registration in place.
                            auto chords = parse_all(shortcuts);
                            if (!chords) return std::unexpected(std::move(chords.error()));
                            for (const auto& chord : *chords) {
                                // erase gives 0 for a chord that is not held, so unregistering it
                                // is no error and releases nothing.
                                if (registry->held.erase(chord) && registry->keys) registry->keys->ungrab(chord);
                            }
                            return json(nullptr);
                        })
        .allow({kMainWindow});
}

Command is_registered(const GlobalShortcutState& state) {
    std::shared_ptr<ShortcutRegistry> registry = state.registry;
    return sync_command("plugin:global-shortcut|is_registered", returns<bool>(), arg<std::string>("shortcut"),
                        [registry](Invocation& inv, const std::string& shortcut) -> CommandResult {
                            if (!inv.app.frontend().has_windows()) return std::unexpected(std::string(kNoDesktop));
                            auto chord = parse_shortcut(shortcut);
                            if (!chord) return std::unexpected(std::move(chord.error()));
                            // Compares chords, not texts, so another spelling of a registered
                            // shortcut also gives true. It tells what this application holds, for
                            // whichever window, not whether another program has taken the keys.
                            return json(registry->held.contains(*chord));
                        })
        .allow({kMainWindow});
}

}  // namespace global_shortcut_commands

std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<GlobalShortcutPlugin>(); }

}  // namespace framework
