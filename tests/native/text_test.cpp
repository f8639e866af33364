/*
 * Runs the UTF-8 helpers of platform/text.hpp over tables of byte strings and compares each result
 * with an exact expected one. The first test puts every input through the validity check and both
 * repairs, which agree on well-formed text and can differ in how many U+FFFD a broken sequence
 * yields. The others cover cutting an unfinished tail, counting characters, converting Latin-1 and
 * reading an environment variable as text.
 */
#include "platform/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The UTF-8 bytes of U+FFFD, so the expected strings below can be built by concatenation.
const std::string R = "\xEF\xBF\xBD";

TEST(Text, Utf8CheckAndRepair) {
    struct Case {
        std::string name, in;
        bool valid;
        // For E2 82 the two bytes are a correct start of one sequence, so they become one mark
        // here and two in per_byte.
        std::string repaired;    // one U+FFFD per maximal ill-formed subpart
        std::string per_byte;    // one U+FFFD per byte outside a sequence
    };
    // The explicit length keeps the zero byte and the b after it; built from the literal alone,
    // the string would end at a.
    const std::string nul("a\0b", 3);
    for (const auto& c : std::vector<Case>{
             {"empty", "", true, "", ""},
             {"ascii", "plain", true, "plain", "plain"},
             {"nul byte", nul, true, nul, nul},
             {"two bytes", "\xC3\xA9", true, "\xC3\xA9", "\xC3\xA9"},
             {"three bytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC", "\xE2\x82\xAC"},
             {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
             {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
             {"cut short after one", "\xE2\x82", false, R, R + R},
             {"cut short after two", "\xF0\x9F\x98", false, R, R + R + R},
             {"cut short then ascii", "\xE2\x82z", false, R + "z", R + R + "z"},
             {"lone lead byte", "\xC3", false, R, R},
             {"lone continuation", "\x80", false, R, R},
             {"overlong two", "\xC0\xAF", false, R + R, R + R},
             {"overlong three", "\xE0\x80\xAF", false, R + R + R, R + R + R},
             {"overlong four", "\xF0\x80\x80\xAF", false, R + R + R + R, R + R + R + R},
             {"surrogate", "\xED\xA0\x80", false, R + R + R, R + R + R},
             {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R, R + R + R + R},
             {"F5 lead", "\xF5\x80\x80\x80", false, R + R + R + R, R + R + R + R},
             {"stray byte", "a\xFFz", false, "a" + R + "z", "a" + R + "z"},
             {"replacement itself", R, true, R, R},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::is_valid_utf8(c.in), c.valid);
        const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
        EXPECT_EQ(platform::is_valid_utf8(std::span<const std::uint8_t>(bytes)), c.valid);
        EXPECT_EQ(platform::to_valid_utf8(c.in), c.repaired);
        EXPECT_EQ(platform::to_valid_utf8_per_byte(c.in), c.per_byte);
        // Repaired text must itself pass the check, whatever the input was.
        EXPECT_TRUE(platform::is_valid_utf8(platform::to_valid_utf8(c.in)));
    }
}

// Only a sequence cut off at the end goes: ab C3 becomes ab, while ab C3 A9 is complete and stays.
TEST(Text, IncompleteTailIsDropped) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"", ""},
             {"abc", "abc"},
             {"ab\xC3", "ab"},
             {"ab\xC3\xA9", "ab\xC3\xA9"},
             {"ab\xE2\x82", "ab"},
             {"ab\xF0\x9F\x98", "ab"},
             {"ab\xF0\x9F\x98\x80", "ab\xF0\x9F\x98\x80"},
         }) {
        // The function edits its argument in place, so it gets a copy of the const case.
        std::string s = c.in;
        platform::drop_incomplete_utf8_tail(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(Text, CharactersAndLatin1) {
    EXPECT_EQ(platform::utf8_char_count(""), 0u);
    EXPECT_EQ(platform::utf8_char_count("abc"), 3u);
    // Seven bytes, but three characters: one of two bytes, one of four and the x.
    EXPECT_EQ(platform::utf8_char_count("\xC3\xA9\xF0\x9F\x98\x80x"), 3u);
    // Latin-1 bytes from 80 up take two bytes in UTF-8: E9 becomes C3 A9, and FF becomes C3 BF.
    EXPECT_EQ(platform::latin1_to_utf8("a\xE9\xFF"), "a\xC3\xA9\xC3\xBF");
    EXPECT_EQ(platform::latin1_to_utf8("plain"), "plain");
}

TEST(Text, EnvironmentText) {
    struct Case {
        const char* value;   // nullptr: unset
        std::optional<std::string> expected;
    };
    const char* name = "TARNIX_TEXT_TEST_VALUE";
    for (const auto& c : std::vector<Case>{
             {nullptr, std::nullopt},
             {"", std::string()},
             {"/bin/zsh", std::string("/bin/zsh")},
             {"/home/\xC3\xA9t\xC3\xA9", std::string("/home/\xC3\xA9t\xC3\xA9")},
             {"/home/\xFF", std::nullopt},
             {"/home/\xE2\x82", std::nullopt},
         }) {
        if (c.value) ::setenv(name, c.value, 1);
        else ::unsetenv(name);
        // A set but empty variable gives an empty string; a value that is not valid UTF-8 gives
        // nullopt, just as an unset one does.
        EXPECT_EQ(platform::env_text(name), c.expected) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(name);
}

}  // namespace
