/*
 * Turns whitelist text into rules and matches hosts and addresses against them.
 * build_proxy_rules() passes the built-in and the given entries through parse_whitelist_entry(),
 * which yields an IPv4 range, a domain suffix or an exact host. name_is_listed() looks only at the
 * last two kinds and address_is_listed() only at ranges, so a single address must be written with
 * "/32" to match as an address. Entries are lower-cased here but hosts are not, so callers pass
 * them in lower case.
 */
#include "proxy/whitelist.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace proxy {

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because tolower() is undefined for negative values other than
    // EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<unsigned> parse_decimal(std::string_view s, unsigned max) {
    // Three digits cannot overflow, so the result of from_chars needs no check. Leading zeros pass
    // here: "08" gives 8.
    if (s.empty() || s.size() > 3) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    unsigned v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v > max) return std::nullopt;
    return v;
}

}  // namespace

const std::vector<std::string_view>& builtin_whitelist() {
    static const std::vector<std::string_view> entries = {
        "registry.npmjs.org",      // npm registry
        "registry.yarnpkg.com",    // Yarn registry
        "registry.npmmirror.com",  // npm registry mirror
        "pypi.org",                // Python package index
        "files.pythonhosted.org",  // its file host
        "crates.io",               // Rust package registry
        "rubygems.org",            // Ruby package registry
        "github.com",
        "*.github.com",
        "*.githubusercontent.com",
        "gitlab.com",
        "*.gitlab.com",
        "bitbucket.org",
        "api.anthropic.com",
        "api.openai.com",
        "api.deepseek.com",
        "cdn.jsdelivr.net",
        "unpkg.com",
    };
    return entries;
}

std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        auto dot = text.find('.');
        // The first three parts need a dot after them and the last must have none: "1.2.3" fails
        // at its third part, "1.2.3.4.5" at its fourth.
        if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
        auto piece = text.substr(0, dot);
        // Some parsers read a leading zero as octal, so "010" could mean 8 or 10; it is refused.
        if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
        auto v = parse_decimal(piece, 255);
        if (!v) return std::nullopt;
        value = (value << 8) | *v;
        text = part < 3 ? text.substr(dot + 1) : std::string_view{};
    }
    return value;
}

WhitelistRule parse_whitelist_entry(std::string_view text) {
    std::string entry = lower(trim(text));
    if (auto slash = entry.find('/'); slash != std::string::npos) {
        std::string_view before = std::string_view(entry).substr(0, slash);
        std::string_view after = std::string_view(entry).substr(slash + 1);
        if (before.size() < 16) {
            auto address = parse_dotted_ipv4(before);
            auto length = parse_decimal(after, 32);
            if (address && length) {
                std::uint32_t mask = *length == 0 ? 0 : ~std::uint32_t{0} << (32 - *length);
                return Ipv4Cidr{*address & mask, mask};
            }
        }
    }
    // "*." alone would make every name that ends in a dot match; it stays an
    // exact entry, which matches nothing.
    if (entry.size() > 2 && entry.starts_with("*.")) return DomainSuffix{entry.substr(2)};
    return ExactHost{std::move(entry)};
}

ProxyRuleSet build_proxy_rules(const std::vector<std::string>& whitelist, bool allow_private_networks) {
    ProxyRuleSet set;
    // The built-in entries always go in; the given list can add to them but not remove any.
    for (auto entry : builtin_whitelist()) set.rules.push_back(parse_whitelist_entry(entry));
    for (const auto& raw : whitelist) {
        auto entry = trim(raw);
        if (entry.empty() || entry.front() == '#') continue;
        set.rules.push_back(parse_whitelist_entry(entry));
    }
    set.allow_private_networks = allow_private_networks;
    return set;
}

bool name_is_listed(const ProxyRuleSet& rules, std::string_view host) {
    for (const auto& rule : rules.rules) {
        if (auto* exact = std::get_if<ExactHost>(&rule)) {
            if (host == exact->host) return true;
        } else if (auto* suffix = std::get_if<DomainSuffix>(&rule)) {
            const auto& d = suffix->domain;
            if (host == d) return true;
            // The character before the suffix must be a dot: for "github.com", "api.github.com"
            // matches and "mygithub.com" does not.
            if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
        }
    }
    return false;
}

bool address_is_listed(const ProxyRuleSet& rules, std::uint32_t address) {
    // A "/0" entry has mask 0 and network 0, so it matches every address.
    for (const auto& rule : rules.rules)
        if (auto* cidr = std::get_if<Ipv4Cidr>(&rule); cidr && (address & cidr->mask) == cidr->network) return true;
    return false;
}

}  // namespace proxy
