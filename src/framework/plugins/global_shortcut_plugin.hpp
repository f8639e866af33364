#pragma once
// Global shortcuts: how a shortcut text such as "CommandOrControl+Shift+K"
// names a key chord.
#include <expected>
#include <string>
#include <string_view>

#include "platform/global_keys.hpp"

namespace framework {

class Event;

// A press or release of a chord, {shortcut, state}, to the window that took it.
extern const Event kGlobalShortcutEvent;

// Reads "Modifier+...+Key": modifiers (any case) Shift; Control, Ctrl,
// CommandOrControl, CmdOrCtrl (Control here); Alt, Option; Super, Command,
// Cmd, Meta; then one key: a letter, a digit, F1 to F24, a punctuation
// character or its name ("Period", "Comma", "Plus", ...), or a named key
// ("Space", "Enter", "Escape", "Up", "PageDown", "KeyA", "Digit1", ...).
// A text that does not read so: the reason.
std::expected<platform::KeyChord, std::string> parse_shortcut(std::string_view text);

}  // namespace framework
