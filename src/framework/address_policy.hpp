#pragma once
// Which internet addresses a request may connect to. A request that carries
// an address policy is checked on every address its connections actually go
// to (after name resolution, on every redirect), so neither the spelling of
// an address nor a name that points inward gets past it:
//   - cloud metadata addresses are refused always: 169.254.169.254,
//     100.100.100.200 and fd00:ec2::254;
//   - without `allow_private_networks`, also loopback (127.0.0.0/8, ::1),
//     link-local (169.254.0.0/16, fe80::/10), private (10.0.0.0/8,
//     172.16.0.0/12, 192.168.0.0/16, fc00::/7), shared (100.64.0.0/10) and
//     unspecified addresses (0.0.0.0/8, ::).
// An IPv6 address that carries an IPv4 one (IPv4-mapped ::ffff:a.b.c.d or
// IPv4-compatible ::a.b.c.d) is judged as the IPv4 address it carries.
// Every other address is allowed.
#include <sys/socket.h>

#include <optional>
#include <string>

namespace framework {

struct AddressPolicy {
    bool allow_private_networks = false;
};

// Why the policy refuses to connect to this socket address, as one sentence
// naming the address ("the address policy refused a connection to
// 127.0.0.1: a loopback address, ..."); nothing when it may be connected
// to. Addresses of other families than IPv4 and IPv6 are refused.
std::optional<std::string> address_refusal(const AddressPolicy& policy, const sockaddr* address,
                                           socklen_t length);

}  // namespace framework
