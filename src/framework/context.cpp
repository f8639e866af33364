/*
 * Parses strict version text into a SemVer: the text is cut at its first dash, the part before it
 * at its first two dots, and each piece must be a whole number. The result is assigned last, so a
 * failed parse leaves the caller's value as it was.
 */
#include "framework/context.hpp"

#include <charconv>

namespace framework {

namespace {
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

bool parse_semver(const std::string& text, SemVer& out) {
    std::string_view s(text);
    std::string_view pre;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        pre = s.substr(dash + 1);
        s = s.substr(0, dash);
        if (pre.empty()) return false;
    }
    auto d1 = s.find('.');
    if (d1 == std::string_view::npos) return false;
    auto d2 = s.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return false;
    SemVer v;
    if (!parse_number(s.substr(0, d1), v.major) || !parse_number(s.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(s.substr(d2 + 1), v.patch))
        return false;
    v.pre = std::string(pre);
    out = v;
    return true;
}

}  // namespace framework
