#pragma once
// Guards for JSON that arrives from a page or a socket.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

inline constexpr std::size_t kMaxJsonDepth = 128;

// Deepest nesting of arrays and objects in a JSON text (strings skipped).
// Stops counting once past `limit` and returns limit + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// A key given more than once in one object of a JSON text. Parsing keeps
// only its last value; readers that refuse repeated keys look here.
struct DuplicateKey {
    std::vector<std::string> object;   // where the object lies: keys and array indices from the top
    std::string key;
};

}  // namespace framework

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace framework {

// Parses JSON that came from outside: refuses invalid text (a byte-order mark
// in front included) and nesting past kMaxJsonDepth with a readable reason.
// An empty text is null.
std::expected<nlohmann::json, std::string> parse_untrusted_json(std::string_view text);

// The keys repeated within an object of a text that parse_untrusted_json
// took, in text order; empty for a text it refused.
std::vector<DuplicateKey> duplicate_keys(std::string_view text);

}  // namespace framework
