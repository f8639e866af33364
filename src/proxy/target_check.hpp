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

enum class AddressKind {
    public_address,
    loopback,         // 127.0.0.0/8, ::1
    private_network,  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
    other_local,      // link-local, "this network", shared, multicast, IPv6 unique-local ...
    unspecified,      // 0.0.0.0, :: (a connect there reaches this machine)
};

// IPv4-mapped IPv6 addresses are classified as the IPv4 address they carry.
AddressKind classify_address(const boost::asio::ip::address& address);

// 0.0.0.0 or :: in any form (IPv4-mapped included). Never a target, whatever
// the rules say: the system connects such an address to this machine.
bool is_unspecified_address(const boost::asio::ip::address& address);

struct TargetVerdict {
    enum class Outcome { allowed, blocked, unresolved };
    Outcome outcome = Outcome::blocked;
    std::vector<boost::asio::ip::address> addresses;  // allowed: where to connect, in resolver order
    std::string error;                                // unresolved: why
};

// Resolves a host name to its addresses, or says why it cannot.
using HostResolver =
    std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(const std::string& host)>;

// `host` is lower-case. Dotted IPv4 literals are judged by the private-network
// switch and the CIDR rules (loopback only by the switch; 0.0.0.0 never
// passes). Names must be
// listed, or private networks allowed; a name is refused when any of its
// addresses is not public while private networks are not allowed, and only
// its vetted addresses are returned; a name with an unspecified address
// among its addresses is refused. A listed name that does not resolve is
// `unresolved`; an unlisted one is `blocked`.
TargetVerdict check_target(const ProxyRuleSet& rules, const std::string& host, const HostResolver& resolve);

}  // namespace proxy
