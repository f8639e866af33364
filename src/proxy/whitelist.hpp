#pragma once
// The filtering proxy's rule set: which target hosts a sandboxed command may
// reach. Built from the built-in entries and the user's whitelist.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace proxy {

// A host equal to `host`.
struct ExactHost {
    std::string host;
    bool operator==(const ExactHost&) const = default;
};

// `domain` itself or any name ending in "." + `domain`.
struct DomainSuffix {
    std::string domain;
    bool operator==(const DomainSuffix&) const = default;
};

// An IPv4 literal whose address ANDed with `mask` equals `network`. Both are
// the address's 32-bit value with the first dotted part most significant.
struct Ipv4Cidr {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    bool operator==(const Ipv4Cidr&) const = default;
};

using WhitelistRule = std::variant<ExactHost, DomainSuffix, Ipv4Cidr>;

struct ProxyRuleSet {
    std::vector<WhitelistRule> rules;  // built-in entries first, then the user's
    bool allow_private_networks = false;
};

// The 18 built-in entries, in order, as a user would write them.
const std::vector<std::string_view>& builtin_whitelist();

// One whitelist text: "a.b.c.d/len" gives a CIDR rule, "*.domain" a suffix
// rule, anything else an exact rule (trimmed and lower-cased).
WhitelistRule parse_whitelist_entry(std::string_view text);

// The built-in entries followed by the user's; blank entries and entries
// starting with "#" are skipped.
ProxyRuleSet build_proxy_rules(const std::vector<std::string>& whitelist, bool allow_private_networks);

// "a.b.c.d" with four decimal parts 0..255 (no sign, no leading zeros).
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);

// Whether an exact or suffix rule admits the (lower-case) host name.
bool name_is_listed(const ProxyRuleSet& rules, std::string_view host);

// Whether a CIDR rule admits the IPv4 address.
bool address_is_listed(const ProxyRuleSet& rules, std::uint32_t address);

}  // namespace proxy
