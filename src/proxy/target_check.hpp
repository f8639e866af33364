#pragma once
// The proxy's decision on one target host, and the addresses it may then
// connect to. A name is resolved once, here; the connection goes only to the
// addresses this check vetted.
#include <boost/asio/ip/address.hpp>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "proxy/whitelist.hpp"

namespace proxy {

// 0.0.0.0/8 or :: (the system connects 0.0.0.0 and :: to this machine) and
// the cloud metadata addresses, in every form an IPv6 address can carry them
// in. Never a target, whatever the rules say.
bool is_never_a_target(const boost::asio::ip::address& address);

struct TargetVerdict {
    enum class Outcome { allowed, blocked, unresolved };
    Outcome outcome = Outcome::blocked;
    std::vector<boost::asio::ip::address> addresses;  // allowed: where to connect, in resolver order
    std::string error;                                // unresolved: why
};

// Resolves a host name to its addresses, or says why it cannot.
using HostResolver =
    std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(const std::string& host)>;

// `host` is lower-case. Addresses are classified as framework/address_class.hpp
// says. Dotted IPv4 literals are judged by the private-network switch and the
// CIDR rules: loopback passes only by the switch, private networks by the
// switch or a CIDR rule, other local and public addresses by a CIDR rule;
// unspecified and metadata addresses never pass. Names must be listed, or
// private networks allowed; a name is refused when any of its addresses is
// not public while private networks are not allowed, and only its vetted
// addresses are returned; a name with an unspecified address among its
// addresses is refused. A listed name that does not resolve is `unresolved`;
// an unlisted one is `blocked`.
TargetVerdict check_target(const ProxyRuleSet& rules, const std::string& host, const HostResolver& resolve);

}  // namespace proxy
