/*
 * Sorts IPv4 and IPv6 addresses into classes by comparing them with fixed ranges, keeping no
 * state. An IPv6 address is compared with the metadata address, then unwrapped by embedded_ipv4;
 * if it carries an IPv4 address, classify_ipv4 decides, otherwise the IPv6 ranges do. The first
 * match wins, so the order of the tests is part of the result.
 */
#include "framework/address_class.hpp"

#include <algorithm>
#include <iterator>

namespace framework {

namespace {

bool in(std::uint32_t a, std::uint32_t network, int length) {
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    return (a & mask) == network;
}

// 169.254.169.254 (most clouds), 100.100.100.200 (Alibaba Cloud).
constexpr std::uint32_t kMetadataV4[] = {0xA9FEA9FE, 0x646464C8};
// fd00:ec2::254 (AWS over IPv6).
constexpr Ipv6Bytes kMetadataV6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};

bool zero(const Ipv6Bytes& a, std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t b) { return b == 0; });
}

std::uint32_t ipv4_at(const Ipv6Bytes& a, std::size_t at) {
    return (std::uint32_t{a[at]} << 24) | (std::uint32_t{a[at + 1]} << 16) | (std::uint32_t{a[at + 2]} << 8) |
           a[at + 3];
}

}  // namespace

std::optional<EmbeddedIpv4> embedded_ipv4(const Ipv6Bytes& a) {
    if (zero(a, 0, 10)) {
        const std::uint32_t v4 = ipv4_at(a, 12);
        if (a[10] == 0xff && a[11] == 0xff) return EmbeddedIpv4{Ipv4Embedding::mapped, v4};
        // Values 0 and 1 are :: and ::1; they yield nothing here so that classify_ipv6 can name
        // them unspecified and loopback.
        if (a[10] == 0 && a[11] == 0 && v4 > 1) return EmbeddedIpv4{Ipv4Embedding::compatible, v4};
        return std::nullopt;
    }
    if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && zero(a, 4, 12))
        return EmbeddedIpv4{Ipv4Embedding::nat64, ipv4_at(a, 12)};
    // 2002:7f00:1:: holds 7f 00 00 01 in bytes 2 to 5, which gives 127.0.0.1.
    if (a[0] == 0x20 && a[1] == 0x02) return EmbeddedIpv4{Ipv4Embedding::six_to_four, ipv4_at(a, 2)};
    return std::nullopt;
}

AddressClass classify_ipv4(std::uint32_t a) {
    if (std::find(std::begin(kMetadataV4), std::end(kMetadataV4), a) != std::end(kMetadataV4))
        return AddressClass::metadata;
    if (in(a, 0x00000000, 8)) return AddressClass::unspecified;
    if (in(a, 0x7F000000, 8)) return AddressClass::loopback;
    if (in(a, 0x0A000000, 8) || in(a, 0xAC100000, 12) || in(a, 0xC0A80000, 16)) return AddressClass::private_network;
    if (in(a, 0xA9FE0000, 16)) return AddressClass::link_local;
    if (in(a, 0x64400000, 10)) return AddressClass::shared;
    if (in(a, 0xE0000000, 4)) return AddressClass::multicast;
    if (in(a, 0xF0000000, 4)) return AddressClass::reserved;
    return AddressClass::public_address;
}

AddressClass classify_ipv6(const Ipv6Bytes& a) {
    if (a == kMetadataV6) return AddressClass::metadata;
    if (auto v4 = embedded_ipv4(a)) return classify_ipv4(v4->address);
    if (zero(a, 0, 15) && a[15] == 0) return AddressClass::unspecified;
    if (zero(a, 0, 15) && a[15] == 1) return AddressClass::loopback;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return AddressClass::link_local;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return AddressClass::site_local;
    if ((a[0] & 0xfe) == 0xfc) return AddressClass::unique_local;
    if (a[0] == 0xff) return AddressClass::multicast;
    return AddressClass::public_address;
}

}  // namespace framework
