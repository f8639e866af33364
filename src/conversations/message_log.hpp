#pragma once
// A conversation's message log (conversations/<id>/messages.jsonl in the
// application-data folder: one message as compact JSON a line, each line
// ended by "\n") changed in place by the host, so that the page sends only
// the lines that change, never the whole file:
// - new lines are appended and flushed to the storage device; a last line
//   that a crash cut short is ended first, so no new line joins it;
// - one message's line is replaced, or lines are removed, by message id,
//   the result written whole through the atomic write.
// A message's id is the "id" text of the line's top-level JSON object, read
// as the page's JSON.parse reads it; a line that does not parse as such is
// never matched and stays as it is. The log is reached only below the data
// folder, by the conversation's folder name, and never through a link.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/commands.hpp"

namespace lib {

// The most a log may hold for a rewrite (the page reads logs up to this size).
inline constexpr std::size_t kMaxMessageLogBytes = std::size_t{256} << 20;
// The most the lines of one append or one replacement line may hold.
inline constexpr std::size_t kMaxMessageLinesBytes = std::size_t{64} << 20;

// A conversation's folder name as the page forms it: 1 to 128 characters of
// [A-Za-z0-9_-].
bool is_conversation_folder_name(std::string_view name);

// The message id of a log line: the "id" of its top-level JSON object when
// that is a text (the last "id" when there are several); nothing when the
// line is not one JSON object or has no such id. The JSON is read as the
// page's JSON.parse reads it (whitespace around, escapes, lone surrogates).
std::optional<std::string> line_message_id(std::string_view line);

// Why a line cannot go into a log (empty, a line break or NUL in it), or nothing.
std::optional<std::string> unusable_line_reason(std::string_view line);

// Appends the lines, each followed by "\n", to the log of `conversation`
// below the data folder, creating its folders and the log when missing.
std::expected<void, std::string> append_message_lines(const std::string& data_folder, const std::string& conversation,
                                                      const std::vector<std::string>& lines);

// Which line of a message a replacement takes when the id is there twice.
enum class WhichLine { first, last };
enum class Replaced { replaced, appended };

// Replaces the (first or last) line of the message `id` with `line`, the
// text's trailing whitespace cut and every other line kept; when no line
// holds the message (or there is no log), the line is appended instead.
std::expected<Replaced, std::string> replace_message_line(const std::string& data_folder,
                                                          const std::string& conversation, const std::string& id,
                                                          const std::string& line, WhichLine which);

// Removes the lines of these messages (the text's trailing whitespace cut);
// answers how many went. Nothing is written when none went or there is no log.
std::expected<std::size_t, std::string> remove_message_lines(const std::string& data_folder,
                                                             const std::string& conversation,
                                                             const std::vector<std::string>& ids);

// `append_message_lines` (conversationId, lines), `replace_message_line`
// (conversationId, messageId, line, last) and `remove_message_lines`
// (conversationId, messageIds): asynchronous, on the blocking pool, one after
// another per log (with the atomic writes of the same file), main window only.
namespace message_log_commands {
framework::Command append_message_lines();
framework::Command replace_message_line();
framework::Command remove_message_lines();
}  // namespace message_log_commands

}  // namespace lib
