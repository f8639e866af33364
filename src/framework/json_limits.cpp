#include "framework/json_limits.hpp"

namespace framework {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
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
            --depth;
        }
    }
    return deepest;
}

}  // namespace framework

#include <fmt/format.h>

namespace framework {

std::expected<nlohmann::json, std::string> parse_untrusted_json(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return nlohmann::json(nullptr);
    // The parser would skip a byte-order mark; JSON on the wire has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("invalid JSON: the text does not parse"));
    if (json_nesting_depth(text) > kMaxJsonDepth)
        return std::unexpected(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::unexpected(std::string("invalid JSON: the text does not parse"));
    return v;
}

}  // namespace framework
