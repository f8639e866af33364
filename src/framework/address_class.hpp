#pragma once
// What kind of internet address an address is. Every check of where this
// process may connect (the HTTP client's address policy, the network proxy)
// classifies through here, so that a range one of them knows to lead inward
// is known to all; each check keeps its own rule of which classes pass.
#include <array>
#include <cstdint>
#include <optional>

namespace framework {

enum class AddressClass {
    public_address,
    metadata,         // cloud instance metadata: 169.254.169.254, 100.100.100.200, fd00:ec2::254
    unspecified,      // 0.0.0.0/8, :: (a connection to 0.0.0.0 or :: reaches this machine)
    loopback,         // 127.0.0.0/8, ::1
    private_network,  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
    unique_local,     // fc00::/7
    link_local,       // 169.254.0.0/16, fe80::/10
    site_local,       // fec0::/10 (deprecated, still routed inward where it is used)
    shared,           // 100.64.0.0/10 (carrier-grade NAT)
    multicast,        // 224.0.0.0/4, ff00::/8
    reserved,         // 240.0.0.0/4, the limited broadcast address among them
};

using Ipv6Bytes = std::array<std::uint8_t, 16>;  // network byte order

// How an IPv6 address carries an IPv4 one.
enum class Ipv4Embedding {
    mapped,       // ::ffff:a.b.c.d
    compatible,   // ::a.b.c.d (:: and ::1 are addresses of their own)
    nat64,        // 64:ff9b::a.b.c.d
    six_to_four,  // 2002:aabb:ccdd::/48, the IPv4 address in bits 16 to 48
};

struct EmbeddedIpv4 {
    Ipv4Embedding form;
    std::uint32_t address;  // host byte order
};

// The IPv4 address an IPv6 address leads to, when it carries one.
std::optional<EmbeddedIpv4> embedded_ipv4(const Ipv6Bytes& address);

// `address` in host byte order.
AddressClass classify_ipv4(std::uint32_t address);

// An address that carries an IPv4 address is classified as that address.
AddressClass classify_ipv6(const Ipv6Bytes& address);

}  // namespace framework
