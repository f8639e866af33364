/*
 * Checks, repairs and converts UTF-8 byte strings. Validation and both repairs walk the input with
 * sequence_length, which judges one sequence at a time and reports how far an ill-formed one
 * reaches. Trimming a cut tail and counting characters look only at the bit patterns of bytes and
 * do not validate.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed; the
// length of the maximal ill-formed subpart there goes out through `bad`.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Only the second byte has a narrower range for some lead bytes; later ones are always 0x80 to
    // 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;   // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;   // no overlong forms
        if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;   // no overlong forms
        if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
        // A continuation byte without a lead, or a byte that can start no valid sequence (0xC0,
        // 0xC1, 0xF5 and above).
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char cc = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not part of the bad stretch, as it may start a sequence itself: E2
        // 82 41 fails at k = 2, so bad is 2 and 41 is read next.
        if (cc < l || cc > h) {
            bad = k;
            return 0;
        }
    }
    return need;
}

std::string repaired(std::string_view s, bool per_byte) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 1;
        const std::size_t len = sequence_length(s, i, bad);
        if (len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            // For E2 82 41 this gives one replacement and "A", or with per_byte two replacements
            // and "A", because 82 is then judged again as a stray byte.
            i += per_byte ? 1 : bad;
        }
    }
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 1;
        const std::size_t len = sequence_length(s, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string to_valid_utf8(std::string_view s) { return repaired(s, false); }

std::string to_valid_utf8_per_byte(std::string_view s) { return repaired(s, true); }

void drop_incomplete_utf8_tail(std::string& s) {
    const std::size_t n = s.size();
    // A cut four-byte sequence leaves at most three bytes, so looking further back is needless.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;   // a continuation byte: look further back
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // E2 82 at the end has its lead at back = 2 but needs 3, so both bytes go; C3 A9 needs 2
        // and stays.
        if (need > back) s.resize(n - back);
        return;
    }
}

std::size_t utf8_char_count(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // 0xE9 becomes C3 A9: its top two bits go into the lead byte, its low six into the
            // continuation byte.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!is_valid_utf8(s)) return std::nullopt;   // not valid text: as if unset
    return s;
}

}  // namespace platform
