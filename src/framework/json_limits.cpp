/*
 * Parses JSON text under a nesting limit and lists keys repeated within an object. Both entry
 * points first run take_long_strings, which moves long string values aside and leaves empty
 * strings in their place. parse_untrusted_json then checks the depth and parses, and
 * SplicingBuilder puts the values back by counting string values the way take_long_strings did.
 * With nothing moved aside, the library parses the text directly. duplicate_keys needs no values
 * back, since keys are never emptied.
 */
#include "framework/json_limits.hpp"

namespace framework {

// Counts open brackets in one pass without checking that they match. For [[1],{}] the depth goes
// 1, 2, 1, 2, 1, 0 and the result is 2.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        // Brackets inside a string are text, not nesting. The escaped flag covers one character
        // after a backslash, so an escaped quote does not end the string, and an escaped backslash
        // does not escape the quote behind it.
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return limit + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth 0 never gets here, since the unsigned counter would wrap
            // round to a huge value.
            --depth;
        }
    }
    return deepest;
}

}  // namespace framework

#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace framework {

namespace {

// Notes every key repeated within one object, in text order.
class DuplicateFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<DuplicateKey> found;

    bool null() override { return value_done(); }
    bool boolean(bool) override { return value_done(); }
    bool number_integer(number_integer_t) override { return value_done(); }
    bool number_unsigned(number_unsigned_t) override { return value_done(); }
    bool number_float(number_float_t, const string_t&) override { return value_done(); }
    bool string(string_t&) override { return value_done(); }
    bool binary(binary_t&) override { return value_done(); }
    bool start_object(std::size_t) override {
        frames_.push_back(Frame{true, {}, {}, 0});
        return true;
    }
    bool key(string_t& k) override {
        auto& frame = frames_.back();
        // insert gives false in .second when the key is already in this object's set. Each object
        // has its own set, so the same key in a nested or sibling object is no repeat. A key seen
        // three times gives two entries.
        if (!frame.keys.insert(k).second) found.push_back({path(), k});
        frame.key = k;
        return true;
    }
    bool end_object() override {
        // The frame goes first, so that value_done moves on the array around this object and does
        // not look at the object itself.
        frames_.pop_back();
        return value_done();
    }
    bool start_array(std::size_t) override {
        frames_.push_back(Frame{false, {}, {}, 0});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return value_done();
    }
    // Returning false makes sax_parse fail, and duplicate_keys then drops what was found so far.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key;          // the member being read (objects)
        std::size_t index;        // the element being read (arrays)
    };

    // The place of the innermost open object or array: the member or element
    // each enclosing one is reading.
    std::vector<std::string> path() const {
        // The last frame is the object whose key is being read, and it is left out. In
        // {"a":[{},{"b":1,"b":2}]} the second b is met with frames for the outer object, the array
        // at index 1 and the inner object, so the path is a, 1.
        std::vector<std::string> p;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
            p.push_back(frames_[i].object ? frames_[i].key : std::to_string(frames_[i].index));
        return p;
    }
    // A value has been read: an enclosing array goes on to its next element.
    bool value_done() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
        return true;
    }

    std::vector<Frame> frames_;
};

}  // namespace

// --- long string values -----------------------------------------------------------
//
// The parser copies a string character by character. A large body is mostly
// a few long string values (a file's content), so those are decoded here in
// runs and the parser reads the text with each of them left empty; the
// decoded values are put back as it meets them. Whatever this decoder is not
// sure of, the parser sees whole.

namespace {

constexpr std::size_t kLongString = 1024;

// The ordinals ascend, since values are appended in text order; they count short strings too, but
// not keys.
struct LongStrings {
    std::string text;                                    // with the long values emptied
    std::vector<std::pair<std::size_t, std::string>> values;  // ordinal among string values, decoded value
};

// Expects exactly four characters: the value then stays within 0xFFFF, and -1 is free to mean that
// a character is no hex digit.
int hex4(std::string_view s) {
    int v = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Writes one to four bytes, with six bits in each byte after the first. U+20AC takes the third
// branch and gives E2 82 AC. Surrogate halves are not filtered here; decode_string refuses or
// joins them before calling.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    std::size_t n = 0;
    // These bound the second byte, and some lead bytes narrow them: E0 and F0 raise the floor to
    // keep out overlong forms, ED lowers the ceiling to keep out surrogates, and F4 lowers it to
    // stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    // Must come before the reads of p[1] and beyond, which could otherwise pass the end of the
    // text.
    if (static_cast<std::size_t>(end - p) < n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

// The value of the string body `s` (between its quotes), or nothing when it
// holds anything but plain, well-formed text and the standard escapes.
std::optional<std::string> decode_string(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const auto* run = p;
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != '\\') ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        // A raw control character is not allowed in a JSON string; with no value returned, the
        // parser gets the text whole and refuses it there.
        if (*p < 0x20) return std::nullopt;
        if (*p >= 0x80) {
            auto n = utf8_sequence(p, end);
            if (n == 0) return std::nullopt;
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
            continue;
        }
        // an escape
        if (end - p < 2) return std::nullopt;
        const char e = static_cast<char>(p[1]);
        p += 2;
        switch (e) {
            case '"': out.push_back('"'); continue;
            case '\\': out.push_back('\\'); continue;
            case '/': out.push_back('/'); continue;
            case 'b': out.push_back('\b'); continue;
            case 'f': out.push_back('\f'); continue;
            case 'n': out.push_back('\n'); continue;
            case 'r': out.push_back('\r'); continue;
            case 't': out.push_back('\t'); continue;
            case 'u': break;
            default: return std::nullopt;
        }
        if (end - p < 4) return std::nullopt;
        int cp = hex4(std::string_view(reinterpret_cast<const char*>(p), 4));
        p += 4;
        if (cp < 0) return std::nullopt;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return std::nullopt;
            int low = hex4(std::string_view(reinterpret_cast<const char*>(p + 2), 4));
            // Also catches the -1 of hex4, which lies below the range.
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            p += 6;
            // Each half carries ten bits. The pair D83D, DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            put_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(cp) - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00));
            continue;
        }
        put_utf8(out, static_cast<std::uint32_t>(cp));
    }
    return out;
}

// The text with its long string values emptied, or nothing when it has none
// (or one the decoder is not sure of).
std::optional<LongStrings> take_long_strings(std::string_view text) {
    if (text.size() < kLongString) return std::nullopt;
    LongStrings out;
    std::vector<bool> in_object;  // the open containers
    bool expect_key = false;
    std::size_t ordinal = 0, copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            std::size_t j = i + 1;
            for (;;) {
                j = text.find_first_of("\"\\", j);
                if (j == std::string_view::npos) return std::nullopt;
                if (text[j] == '"') break;
                // Skips the backslash and the character it escapes. If that passes the end, the
                // next search finds nothing and the text goes to the parser whole.
                j += 2;
            }
            if (expect_key) {
                expect_key = false;
            } else {
                if (j - i - 1 >= kLongString) {
                    auto value = decode_string(text.substr(i + 1, j - i - 1));
                    // One long string that cannot be decoded gives up the whole split, so the
                    // caller never gets a half-converted text.
                    if (!value) return std::nullopt;
                    // copied marks how much of the source is already carried over.
                    // {"a":"LONG","b":1} becomes {"a":"","b":1} with LONG stored under ordinal 0,
                    // if LONG stands for at least 1024 raw bytes.
                    out.text.append(text.substr(copied, i - copied));
                    out.text.append("\"\"");
                    copied = j + 1;
                    out.values.emplace_back(ordinal, std::move(*value));
                }
                // Short strings count as well, because SplicingBuilder counts each string value it
                // is handed.
                ++ordinal;
            }
            i = j;
        } else if (c == '{') {
            in_object.push_back(true);
            expect_key = true;
        } else if (c == '[') {
            in_object.push_back(false);
            expect_key = false;
        } else if (c == '}' || c == ']') {
            if (!in_object.empty()) in_object.pop_back();
            expect_key = false;
        } else if (c == ',') {
            expect_key = !in_object.empty() && in_object.back();
        } else if (c == ':') {
            expect_key = false;
        }
    }
    if (out.values.empty()) return std::nullopt;
    out.text.append(text.substr(copied));
    return out;
}

// Builds the value as the parser would, putting the long strings back.
class SplicingBuilder {
public:
    using json = nlohmann::json;
    // Keeps references to both arguments, so they must outlive the builder. The false turns off
    // the library's exceptions, and a failed parse shows in errored() instead.
    SplicingBuilder(json& result, std::vector<std::pair<std::size_t, std::string>>& values)
        : dom_(result, false), values_(values) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
    bool string(json::string_t& s) {
        // values_ is sorted by ordinal, so one cursor is enough. The decoded string is moved out
        // to replace the empty one, so an entry serves only once.
        if (next_ < values_.size() && values_[next_].first == ordinal_) s = std::move(values_[next_++].second);
        ++ordinal_;
        return dom_.string(s);
    }
    bool binary(json::binary_t& b) { return dom_.binary(b); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(json::string_t& k) { return dom_.key(k); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
        return dom_.parse_error(at, token, ex);
    }
    bool errored() const { return dom_.is_errored(); }

private:
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::vector<std::pair<std::size_t, std::string>>& values_;
    std::size_t ordinal_ = 0, next_ = 0;
};

}  // namespace

std::vector<DuplicateKey> duplicate_keys(std::string_view text) {
    auto long_strings = take_long_strings(text);
    // From here text views the string held by long_strings, which must stay alive until the parse
    // is over.
    if (long_strings) text = long_strings->text;
    DuplicateFinder finder;
    if (!nlohmann::json::sax_parse(text, &finder)) return {};
    return std::move(finder.found);
}

std::expected<nlohmann::json, std::string> parse_untrusted_json(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return nlohmann::json(nullptr);
    // The parser would skip a byte-order mark; JSON on the wire has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("invalid JSON: the text does not parse"));
    auto long_strings = take_long_strings(text);
    if (long_strings) text = long_strings->text;
    // Runs before any value is built: 128 nested arrays pass, 129 are refused. Emptying strings
    // does not change the count, since brackets inside strings are skipped anyway.
    if (json_nesting_depth(text) > kMaxJsonDepth)
        return std::unexpected(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
    if (long_strings) {
        // May be partly built when the parse fails, so it is returned only after both checks pass.
        nlohmann::json v;
        SplicingBuilder builder(v, long_strings->values);
        if (!nlohmann::json::sax_parse(text, &builder) || builder.errored())
            return std::unexpected(std::string("invalid JSON: the text does not parse"));
        return v;
    }
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::unexpected(std::string("invalid JSON: the text does not parse"));
    return v;
}

}  // namespace framework
