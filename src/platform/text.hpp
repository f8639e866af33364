#pragma once
// Text as the host takes it from outside: UTF-8 checks, lossy repair with
// U+FFFD, and environment variables read as text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// The bytes as valid UTF-8: each maximal ill-formed subpart becomes one
// U+FFFD (a sequence cut short is one, a stray byte is one).
std::string to_valid_utf8(std::string_view bytes);

// The bytes as valid UTF-8, each byte outside a well-formed sequence becoming
// one U+FFFD of its own (a sequence cut short gives one per byte).
std::string to_valid_utf8_per_byte(std::string_view bytes);

// Drops a multi-byte sequence that a cut left incomplete at the end.
void drop_incomplete_utf8_tail(std::string& text);

// Characters, not bytes: every byte but a continuation byte starts one.
std::size_t utf8_char_count(std::string_view text);

// Each byte taken as one Latin-1 character, written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// The value of an environment variable when it is set and valid UTF-8;
// nothing when it is unset or not valid text.
std::optional<std::string> env_text(const char* name);

}  // namespace platform
