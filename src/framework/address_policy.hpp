#pragma once
// Which internet addresses a request may connect to. A request that carries
// an address policy is checked on every address its connections actually go
// to (after name resolution, on every redirect), so neither the spelling of
// an address nor a name that points inward gets past it:
//   - cloud metadata addresses are refused always;
//   - without `allow_private_networks`, also every other address that is not
//     a public one: loopback, link-local, private and unique-local, shared,
//     site-local, multicast, reserved and unspecified addresses.
// The classes are those of framework/address_class.hpp; an IPv6 address that
// carries an IPv4 one (IPv4-mapped, IPv4-compatible, NAT64, 6to4) is judged
// as the IPv4 address it carries.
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
