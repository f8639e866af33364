/*
 * Appends, replaces and removes lines of a conversation's messages.jsonl, where a line is found by
 * the top-level "id" of its JSON object. Each command checks its arguments first, then run_on_log
 * moves the work to the blocking pool and into that file's turn among the writes, where the lib
 * function of the same name does it. Appending adds to the end of the file, while replacing and
 * removing read the whole log, build the new text and write it back. That read and write must stay
 * within one turn, or an append between them would be lost. LineReader supplies the ids without
 * building a JSON tree.
 */
#include "conversations/message_log.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "atomic_write/atomic_write.hpp"
#include "atomic_write/path_queue.hpp"
#include "framework/app.hpp"
#include "framework/grants.hpp"
#include "platform/file_io.hpp"
#include "platform/os.hpp"

namespace lib {

namespace {

using framework::arg;
using framework::CommandResult;
using framework::Invocation;
using framework::json;

// Counted in bytes, which are also characters, since is_conversation_folder_name accepts ASCII
// only.
constexpr std::size_t kMaxFolderNameChars = 128;
constexpr std::size_t kMaxMessageIdBytes = 4096;
constexpr std::string_view kLogName = "messages.jsonl";

// --- reading a line as JSON.parse reads it -------------------------------------

void put_utf8(std::string& out, std::uint32_t cp) {
    // The number of bytes follows from the range: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC
    // and U+1F600 becomes F0 9F 98 80.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // A lone surrogate too: JSON.parse keeps it, so it is kept here (it matches no valid text).
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A strict JSON reader over one line that checks the whole text and keeps
// only the top-level object's "id". Iterative, so no nesting depth is too deep.
class LineReader {
public:
    // Holds a view, so the text must outlive the reader. One reader serves one line, because the
    // position is not reset.
    explicit LineReader(std::string_view text) : s_(text) {}

    // Gives nothing for text that is not an object, for broken JSON, for anything but white space
    // after the object, and for an object whose "id" is missing or not a string. An empty string
    // is an id like another.
    std::optional<std::string> top_level_id() {
        skip_space();
        if (peek() != '{') return std::nullopt;
        if (!read_document()) return std::nullopt;
        skip_space();
        if (i_ != s_.size()) return std::nullopt;
        return id_;
    }

private:
    // Returns -1 at the end, which equals no character, so callers can compare without a bounds
    // check of their own. The cast keeps bytes from 0x80 up from turning negative and being
    // mistaken for the end.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // Near the end substr gives a shorter piece, which simply does not match.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool digits() {
        const std::size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > from;
    }

    // A leading zero stands alone: for "01" this reads the 0 and returns true, and read_document
    // then refuses the 1, as it is neither a comma nor a closing bracket. A bare "-", "1." and
    // "1e" fail for want of digits.
    bool number() {
        if (peek() == '-') ++i_;
        if (peek() == '0') ++i_;
        else if (!digits()) return false;
        if (peek() == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    std::optional<std::uint32_t> hex4() {
        if (i_ + 4 > s_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    // A string at the quote; decoded into `out` when given. Bytes from 0x80 up
    // pass as they are (the page reads them as text first).
    bool string(std::string* out) {
        ++i_;   // the opening quote
        for (;;) {
            if (i_ >= s_.size()) return false;
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // JSON allows control characters in a string only as escapes.
            if (c < 0x20) return false;
            if (c != '\\') {
                if (out) *out += static_cast<char>(c);
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return false;
                    // A high surrogate followed by an escaped low one is one character.
                    if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        // Remembered because the second escape may turn out not to be a low
                        // surrogate; it is then read again as a character of its own, or refused
                        // there when malformed.
                        const std::size_t back = i_;
                        i_ += 2;
                        auto low = hex4();
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D <<
                            // 10) + 0x200 = 0x1F600.
                            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            i_ = back;
                        }
                    }
                    if (out) put_utf8(*out, *cp);
                    // Continues the outer loop, past the line that adds `plain`, since the
                    // character has been added already.
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
    }

    // A scalar value, or false. `id_value`: this is the top-level "id".
    bool scalar(bool id_value) {
        const int c = peek();
        if (c == '"') {
            if (!id_value) return string(nullptr);
            std::string text;
            if (!string(&text)) return false;
            // Taken only when the string is complete. A repeated "id" overwrites the earlier one,
            // as the last of equal keys wins in JSON.parse.
            id_ = std::move(text);
            return true;
        }
        // A later "id" that is no string cancels an earlier one: {"id":"a","id":5} has no id.
        if (id_value) id_.reset();
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return false;
    }

    // The object at the brace, with everything in it.
    bool read_document() {
        // A stack on the heap in place of recursion, so deep nesting costs one byte a level and
        // cannot exhaust the call stack.
        std::vector<char> open;   // the containers being read, innermost last
        bool want_key = false;    // after "{" or "," of an object
        bool id_next = false;     // the value about to be read is the top-level "id"
        // Steps into a container. True means that a first key or value must follow; false means
        // that it was empty and is already closed, so the caller treats it as a finished value.
        auto enter = [&](char c) {
            ++i_;
            open.push_back(c);
            skip_space();
            const char close = c == '{' ? '}' : ']';
            if (peek() == close) {
                ++i_;
                open.pop_back();
                return false;   // empty: nothing to read in it
            }
            want_key = c == '{';
            return true;
        };
        enter('{');
        // The line was "{}", which is complete and has no id.
        if (open.empty()) return true;
        for (;;) {
            if (want_key) {
                skip_space();
                if (peek() != '"') return false;
                std::string key;
                const bool top = open.size() == 1;
                if (!string(top ? &key : nullptr)) return false;
                id_next = top && key == "id";
                skip_space();
                if (peek() != ':') return false;
                ++i_;
                want_key = false;
            }
            // a value
            skip_space();
            const int c = peek();
            if (c == '{' || c == '[') {
                // An object or array as "id" is no usable id and cancels an earlier one, as in
                // scalar().
                if (id_next) id_.reset();
                id_next = false;
                // A container with content goes round again for its first key or value; an empty
                // one falls through to the step after a value.
                if (enter(static_cast<char>(c))) continue;
            } else {
                if (!scalar(id_next)) return false;
                id_next = false;
            }
            // after a value: a comma or the end of containers
            for (;;) {
                // One value can end several containers. In {"x":[1,{}]} the empty object is
                // followed by "]" and "}", each taking one entry off the stack, until it is empty
                // and the outer object is complete.
                if (open.empty()) return true;
                skip_space();
                const char close = open.back() == '{' ? '}' : ']';
                if (peek() == ',') {
                    ++i_;
                    // After a comma an object needs a key and an array a value. This is what
                    // refuses a trailing comma: the next round finds the closing bracket where
                    // neither can begin.
                    want_key = open.back() == '{';
                    break;
                }
                if (peek() != close) return false;
                ++i_;
                open.pop_back();
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::optional<std::string> id_;
};

// --- the text of a log -------------------------------------------------------------

// Where the text ends once trailing whitespace is cut as String.prototype.trimEnd
// cuts it (ASCII white space, line ends, no-break and other Unicode spaces, BOM).
std::size_t trimmed_end(std::string_view s) {
    static constexpr std::array<std::string_view, 18> wide = {
        "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    // One space is cut a round, as the kinds may be mixed. The wide ones are matched as whole
    // UTF-8 sequences, so part of another character is not cut off valid text.
    std::size_t end = s.size();
    for (;;) {
        if (end == 0) return 0;
        const char c = s[end - 1];
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            --end;
            continue;
        }
        const auto head = s.substr(0, end);
        bool cut = false;
        for (auto space : wide) {
            if (head.ends_with(space)) {
                end -= space.size();
                cut = true;
                break;
            }
        }
        if (!cut && head.ends_with("\xEF\xBB\xBF")) {
            end -= 3;
            cut = true;
        }
        if (!cut) return end;
    }
}

// Byte offsets into the log's text: `from` is the line's first byte, `to` its "\n" or the end of
// the text, so the line break is not in the span.
struct Span {
    std::size_t from = 0, to = 0;
};

// The lines of the text (split at "\n"; the text "" is one empty line).
template <class Each>
void each_line(std::string_view text, Each each) {
    // `each` returns false to stop early. Text that ends in "\n" yields a last empty line, which
    // remove_message_lines avoids by passing trimmed text.
    std::size_t from = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', from);
        const std::size_t to = nl == std::string_view::npos ? text.size() : nl;
        if (!each(Span{from, to})) return;
        if (nl == std::string_view::npos) return;
        from = nl + 1;
    }
}

// The id of a line that may be the file's first: a byte-order mark there is
// no part of the text the page reads.
std::optional<std::string> id_of(std::string_view text, Span line) {
    // Only the view is shortened; the span still covers the mark. It stays in the file with a
    // first line that is kept, and goes with one that is replaced or removed.
    auto view = text.substr(line.from, line.to - line.from);
    if (line.from == 0 && view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    return line_message_id(view);
}

// --- the log below the data folder -------------------------------------------------

std::vector<std::string> way_to(const std::string& conversation) { return {"conversations", conversation}; }

// Both the path written to and the source of the key for the write queue, so the three commands on
// one conversation share one turn.
std::string log_path(const std::string& data_folder, const std::string& conversation) {
    return fmt::format("{}/conversations/{}/{}", data_folder, conversation, kLogName);
}

// `what` is a verb phrase that completes "could not ...". The message names the path below the
// data folder, not the full one.
std::string log_error(const char* what, const std::string& conversation, int error) {
    std::string why;
    if (error == ELOOP) why = "it is a symbolic link (links are not followed here)";
    else if (error == ENOTDIR) why = "a symbolic link or something other than a folder is in the way";
    else if (error == EISDIR) why = "it is a folder";
    else if (error == platform::kNotRegularFile) why = "it is not a regular file";
    else if (error == EFBIG) why = fmt::format("it holds more than {} bytes", kMaxMessageLogBytes);
    else why = platform::os_error_text(error);
    return fmt::format("could not {} conversations/{}/{}: {}", what, conversation, kLogName, why);
}

// Two layers: the outer one holds a failure, the inner one may be empty without being an error. On
// an empty one replace_message_line appends and remove_message_lines answers 0.
std::expected<std::optional<std::string>, std::string> read_log(const std::string& data_folder,
                                                                const std::string& conversation) {
    const auto way = way_to(conversation);
    auto text = platform::read_file_beneath(data_folder, way, std::string(kLogName), kMaxMessageLogBytes);
    if (!text) return std::unexpected(log_error("read", conversation, text.error()));
    return std::move(*text);
}

// The text must already end each line with "\n", as both callers see to.
std::expected<void, std::string> append_text(const std::string& data_folder, const std::string& conversation,
                                             std::string_view text) {
    const auto way = way_to(conversation);
    auto appended = platform::append_lines_beneath(data_folder, way, std::string(kLogName), text);
    if (!appended) return std::unexpected(log_error("append to", conversation, appended.error()));
    return {};
}

std::expected<void, std::string> write_log(const std::string& data_folder, const std::string& conversation,
                                           std::string_view text) {
    // Read just before through descriptors that refuse links, so the path leads to the log itself.
    if (auto wrote = atomic_write::atomic_write_bytes(log_path(data_folder, conversation), text); !wrote)
        return std::unexpected(fmt::format("could not write conversations/{}/{}: {}", conversation, kLogName, wrote.error()));
    return {};
}

// --- the commands ------------------------------------------------------------------

using Change = std::move_only_function<CommandResult(const std::string& data_folder)>;

// Runs the change on the blocking pool, in the log's turn among the writes of that file.
CommandResult run_on_log(Invocation& inv, const std::string& conversation, Change change) {
    // Without an identifier the data folder cannot be found, so the command fails here, before
    // anything is queued.
    const auto& identifier = inv.app.context().config.identifier;
    auto data_folder = identifier.empty() ? std::nullopt : platform::app_data_dir(identifier);
    if (!data_folder) return std::unexpected(std::string("the application-data folder is unknown"));
    auto key = atomic_write::write_key(log_path(*data_folder, conversation));
    // The closure takes the folder, key and change by value, because the call may have returned by
    // the time it runs. `inv` is not captured for the same reason.
    inv.app.runtime().spawn_blocking([answer = framework::OnceAnswer(inv.defer(), "the change was cancelled"),
                                      folder = std::move(*data_folder), key = std::move(key),
                                      change = std::move(change)]() mutable {
        // The lib functions take no turn around their own read and write, so other code that calls
        // them directly has to arrange one.
        atomic_write::file_writes().run(key, [answer = std::move(answer), folder = std::move(folder),
                                              change = std::move(change)]() mutable {
            // The inner function is called on the spot, so that success, a refused change and an
            // exception all become one result and the answer is given once.
            answer([&]() -> CommandResult {
                try {
                    return change(folder);
                } catch (const std::exception& e) {
                    return std::unexpected(fmt::format("the change failed: {}", e.what()));
                }
            }());
        });
    });
    return json(nullptr);
}

// This and the two checks below return the text of the refusal, or nothing when the argument is
// good. They run before the work is queued, so bad arguments do not take a turn at the file.
std::optional<std::string> bad_conversation(const Invocation& inv, const std::string& conversation) {
    if (is_conversation_folder_name(conversation)) return std::nullopt;
    return framework::invalid_args_text("conversationId", inv.command, "not a conversation id");
}

std::optional<std::string> bad_line(const Invocation& inv, const char* key, const std::string& line) {
    if (auto reason = unusable_line_reason(line)) return framework::invalid_args_text(key, inv.command, *reason);
    return std::nullopt;
}

// An empty id is refused here although line_message_id can return one, so the commands cannot
// address a line whose id is "".
std::optional<std::string> bad_id(const Invocation& inv, const char* key, const std::string& id) {
    if (id.empty()) return framework::invalid_args_text(key, inv.command, "an empty message id");
    if (id.size() > kMaxMessageIdBytes)
        return framework::invalid_args_text(key, inv.command,
                                            fmt::format("a message id of more than {} bytes", kMaxMessageIdBytes));
    return std::nullopt;
}

// What replace_message_line answers.
struct ReplaceAnswer {
    // These two words must stay in step with the strings that the replace_message_line command
    // returns.
    static std::string ts_shape() { return "\"replaced\" | \"appended\""; }
};

}  // namespace

// Without dots and slashes the name is a single path component and cannot be "..", which matters
// because log_path puts it into a path as it stands.
bool is_conversation_folder_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxFolderNameChars) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> line_message_id(std::string_view line) { return LineReader(line).top_level_id(); }

// A line break would split one message into two lines of the log. Whether the line is JSON is not
// checked, so a line without a readable id can be stored; it then matches no replacement or
// removal.
std::optional<std::string> unusable_line_reason(std::string_view line) {
    if (line.empty()) return "an empty line";
    if (line.size() > kMaxMessageLinesBytes) return fmt::format("a line of more than {} bytes", kMaxMessageLinesBytes);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
        return "a line break inside a line";
    if (line.find('\0') != std::string_view::npos) return "a NUL byte inside a line";
    return std::nullopt;
}

// Adds the lines without looking for ids that are already in the log. The whole text is built and
// checked before the append, so one bad line means that none is written.
std::expected<void, std::string> append_message_lines(const std::string& data_folder, const std::string& conversation,
                                                      const std::vector<std::string>& lines) {
    if (!is_conversation_folder_name(conversation))
        return std::unexpected(fmt::format("not a conversation id: {}", conversation));
    std::string text;
    for (const auto& line : lines) {
        if (auto reason = unusable_line_reason(line)) return std::unexpected(*reason);
        text += line;
        text += '\n';
    }
    // Line breaks count here: a single line of exactly kMaxMessageLinesBytes passes the check
    // above but is one byte too long with its "\n".
    if (text.size() > kMaxMessageLinesBytes)
        return std::unexpected(fmt::format("the lines hold more than {} bytes", kMaxMessageLinesBytes));
    // An accepted line is not empty, so this happens only for an empty list, which succeeds
    // without touching the log.
    if (text.empty()) return {};
    return append_text(data_folder, conversation, text);
}

// Looks for the id as quoted text first, then reads just the lines that hold it. With several
// matches `which` picks the first or the last, and the others stay. Without a match, or without a
// log, the line is appended instead.
std::expected<Replaced, std::string> replace_message_line(const std::string& data_folder,
                                                          const std::string& conversation, const std::string& id,
                                                          const std::string& line, WhichLine which) {
    if (!is_conversation_folder_name(conversation))
        return std::unexpected(fmt::format("not a conversation id: {}", conversation));
    if (auto reason = unusable_line_reason(line)) return std::unexpected(*reason);
    auto current = read_log(data_folder, conversation);
    if (!current) return std::unexpected(std::move(current.error()));
    std::optional<Span> found;
    if (*current) {
        const std::string_view text = std::string_view(**current).substr(0, trimmed_end(**current));
        // Only a line holding the id as the page writes it is read whole.
        const std::string needle = json(id).dump();
        // The quotes belong to the needle, so "m1" does not hit "m12". It can still hit another
        // field or a nested object, which is why id_of decides.
        for (std::size_t at = text.find(needle); at != std::string_view::npos;) {
            // At position 0 there is nothing before the hit, and at - 1 would wrap around.
            const std::size_t nl_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
            const Span span{nl_before == std::string_view::npos ? 0 : nl_before + 1,
                            std::min(text.find('\n', at), text.size())};
            if (id_of(text, span) == id) {
                found = span;
                // For the last match the search goes on and a later hit overwrites this one.
                if (which == WhichLine::first) break;
            }
            if (span.to >= text.size()) break;
            // Resumes behind this line, so a line that holds the id several times is read once.
            at = text.find(needle, span.to + 1);
        }
        if (found) {
            std::string next;
            next.reserve(text.size() - (found->to - found->from) + line.size() + 1);
            // White space at the end of the log is dropped and one "\n" put back. For "A", "B" and
            // an empty line, replacing B with C leaves "A\nC\n".
            next.append(text.substr(0, found->from)).append(line).append(text.substr(found->to)).append("\n");
            if (auto wrote = write_log(data_folder, conversation, next); !wrote) return std::unexpected(wrote.error());
            return Replaced::replaced;
        }
    }
    if (auto appended = append_text(data_folder, conversation, line + "\n"); !appended)
        return std::unexpected(appended.error());
    return Replaced::appended;
}

// Removes each line whose id is listed, repeated ones included, and returns the number of lines,
// not of ids. Lines without a readable id are kept.
std::expected<std::size_t, std::string> remove_message_lines(const std::string& data_folder,
                                                             const std::string& conversation,
                                                             const std::vector<std::string>& ids) {
    if (!is_conversation_folder_name(conversation))
        return std::unexpected(fmt::format("not a conversation id: {}", conversation));
    auto current = read_log(data_folder, conversation);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current || ids.empty()) return 0;
    // A set, so the cost per line does not grow with the number of ids, and an id listed twice
    // does no harm.
    const std::unordered_set<std::string> gone(ids.begin(), ids.end());
    const std::string_view text = std::string_view(**current).substr(0, trimmed_end(**current));
    std::string kept;
    kept.reserve(text.size() + 1);
    std::size_t removed = 0;
    // With the id a to remove, the lines a, b, a leave "b\n" and a count of 2.
    each_line(text, [&](Span span) {
        auto id = id_of(text, span);
        if (id && gone.contains(*id)) {
            ++removed;
        } else {
            kept.append(text.substr(span.from, span.to - span.from)).append("\n");
        }
        return true;
    });
    // Nothing matched, so the file is left untouched, trailing white space included. When all
    // lines go, an empty log is written and the file is not deleted.
    if (removed == 0) return 0;
    if (auto wrote = write_log(data_folder, conversation, kept); !wrote) return std::unexpected(wrote.error());
    return removed;
}

namespace message_log_commands {

framework::Command append_message_lines() {
    return framework::async_command(
               "append_message_lines", framework::returns<framework::Null>(), arg<std::string>("conversationId"),
               arg<std::vector<std::string>>("lines"),
               [](Invocation& inv, std::string conversation, std::vector<std::string> lines) -> CommandResult {
                   if (auto bad = bad_conversation(inv, conversation)) return std::unexpected(std::move(*bad));
                   // Repeats the sum that lib::append_message_lines makes, one byte a line for the
                   // "\n", so too much text is refused as an argument error before it is queued.
                   std::size_t total = 0;
                   for (const auto& line : lines) {
                       if (auto bad = bad_line(inv, "lines", line)) return std::unexpected(std::move(*bad));
                       total += line.size() + 1;
                   }
                   if (total > kMaxMessageLinesBytes)
                       return std::unexpected(framework::invalid_args_text(
                           "lines", inv.command, fmt::format("more than {} bytes of lines", kMaxMessageLinesBytes)));
                   // The conversation is copied into the closure, not moved, because run_on_log
                   // still reads the same string through its reference.
                   return run_on_log(inv, conversation,
                                     [conversation, lines = std::move(lines)](const std::string& folder) -> CommandResult {
                                         // The qualifier is needed: inside this namespace the
                                         // plain name means the command function, which hides the
                                         // one in lib.
                                         auto done = lib::append_message_lines(folder, conversation, lines);
                                         if (!done) return std::unexpected(std::move(done.error()));
                                         return json(nullptr);
                                     });
               })
        .allow({framework::kMainWindow});
}

framework::Command replace_message_line() {
    return framework::async_command(
               "replace_message_line", framework::returns<ReplaceAnswer>(), arg<std::string>("conversationId"),
               arg<std::string>("messageId"), arg<std::string>("line"), framework::arg_or<bool>("last", false),
               [](Invocation& inv, std::string conversation, std::string id, std::string line, bool last) -> CommandResult {
                   if (auto bad = bad_conversation(inv, conversation)) return std::unexpected(std::move(*bad));
                   if (auto bad = bad_id(inv, "messageId", id)) return std::unexpected(std::move(*bad));
                   if (auto bad = bad_line(inv, "line", line)) return std::unexpected(std::move(*bad));
                   // When the page leaves out "last", the first matching line is replaced.
                   const auto which = last ? WhichLine::last : WhichLine::first;
                   return run_on_log(inv, conversation,
                                     [conversation, id = std::move(id), line = std::move(line),
                                      which](const std::string& folder) -> CommandResult {
                                         auto done = lib::replace_message_line(folder, conversation, id, line, which);
                                         if (!done) return std::unexpected(std::move(done.error()));
                                         return json(*done == Replaced::replaced ? "replaced" : "appended");
                                     });
               })
        .allow({framework::kMainWindow});
}

framework::Command remove_message_lines() {
    return framework::async_command(
               "remove_message_lines", framework::returns<std::uint64_t>(), arg<std::string>("conversationId"),
               arg<std::vector<std::string>>("messageIds"),
               [](Invocation& inv, std::string conversation, std::vector<std::string> ids) -> CommandResult {
                   if (auto bad = bad_conversation(inv, conversation)) return std::unexpected(std::move(*bad));
                   // An empty list passes this check; the answer is then 0, unless the log cannot
                   // be read.
                   for (const auto& id : ids)
                       if (auto bad = bad_id(inv, "messageIds", id)) return std::unexpected(std::move(*bad));
                   return run_on_log(inv, conversation,
                                     [conversation, ids = std::move(ids)](const std::string& folder) -> CommandResult {
                                         auto done = lib::remove_message_lines(folder, conversation, ids);
                                         if (!done) return std::unexpected(std::move(done.error()));
                                         // Widened to the fixed-size type that the command
                                         // declares as its result.
                                         return json(static_cast<std::uint64_t>(*done));
                                     });
               })
        .allow({framework::kMainWindow});
}

}  // namespace message_log_commands

}  // namespace lib
