// The shell plugin: addresses opened with the system's handler when they pass
// the open pattern; running programs through it is refused (no program scope
// is configured: the interface runs programs through its own commands).
#include "framework/plugins/shell_plugin.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "framework/plugins/plugins.hpp"
#include "platform/opener.hpp"

namespace framework {

namespace {

// A word character of \w: a letter, a mark, a digit or a connector (such as "_").
bool is_word_char(gunichar c) {
    if (c == '_') return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER:
        case G_UNICODE_CONNECT_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool shell_open_allowed(std::string_view text) {
    std::size_t start = 0;
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        if (text.starts_with(scheme)) {
            start = scheme.size();
            break;
        }
    }
    if (start == 0) return false;
    // Invalid UTF-8 is never a word character.
    const char* p = text.data() + start;
    const char* end = text.data() + text.size();
    gunichar first = g_utf8_get_char_validated(p, end - p);
    if (first == static_cast<gunichar>(-1) || first == static_cast<gunichar>(-2) || !is_word_char(first))
        return false;
    p = g_utf8_next_char(p);
    // \w+ may stop after its first character: ".+" then needs one more that is not a line feed.
    return p < end && *p != '\n';
}

namespace shell_commands {

Command open() {
    return async_command(
               "plugin:shell|open", returns<Null>(), arg<std::string>("path"), opt<std::string>("with"),
               [](Invocation& inv, const std::string& path, const std::optional<std::string>& with) -> CommandResult {
                   // The pattern would pass it, but the opener would see a shorter address.
                   if (path.find('\0') != std::string::npos)
                       return std::unexpected(std::string("the address contains a NUL byte"));
                   if (!shell_open_allowed(path))
                       return std::unexpected(fmt::format(
                           "the shell plugin opens only mailto:, tel:, http:// and https:// addresses: {}", path));
                   return respond_from_pool(inv, [path, with] { return platform::open_url(path, with); });
               })
        .allow({kMainWindow});
}

namespace {
CommandResult refuse_program(const std::string& program) {
    return std::unexpected(fmt::format("program not allowed on the configured shell scope: {}", program));
}
CommandResult no_child(std::uint32_t pid) {
    return std::unexpected(fmt::format("no child process {} was started through the shell plugin", pid));
}
}  // namespace

Command execute() {
    return sync_command("plugin:shell|execute", returns<json>(), arg<std::string>("program"), &refuse_program)
        .allow({kMainWindow});
}

Command spawn() {
    return sync_command("plugin:shell|spawn", returns<std::uint32_t>(), arg<std::string>("program"), &refuse_program)
        .allow({kMainWindow});
}

Command kill() {
    return sync_command("plugin:shell|kill", returns<Null>(), arg<std::uint32_t>("pid"), &no_child)
        .allow({kMainWindow});
}

Command stdin_write() {
    return sync_command("plugin:shell|stdin_write", returns<Null>(), arg<std::uint32_t>("pid"), &no_child)
        .allow({kMainWindow});
}

}  // namespace shell_commands

std::unique_ptr<Plugin> shell_plugin() { return std::make_unique<NamedPlugin>("shell"); }

}  // namespace framework
