#include "framework/address_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace framework {

namespace {

enum class AddressClass {
    public_address,
    metadata,  // a cloud provider's instance metadata service
    loopback,
    link_local,
    private_network,
    shared,  // carrier-grade NAT
    unspecified,
};

bool in(std::uint32_t a, std::uint32_t network, int length) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - length);
    return (a & mask) == network;
}

// 169.254.169.254 (most clouds), 100.100.100.200 (Alibaba Cloud).
constexpr std::uint32_t kMetadataV4[] = {0xA9FEA9FE, 0x646464C8};
// fd00:ec2::254 (AWS over IPv6).
constexpr std::array<std::uint8_t, 16> kMetadataV6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0,
                                                      0,    0,    0,    0,    0, 0, 0x02, 0x54};

const char* description(AddressClass c) {
    switch (c) {
        case AddressClass::metadata: return "a cloud metadata address";
        case AddressClass::loopback: return "a loopback address";
        case AddressClass::link_local: return "a link-local address";
        case AddressClass::private_network: return "a private network address";
        case AddressClass::shared: return "a shared (carrier-grade NAT) address";
        case AddressClass::unspecified: return "an unspecified address";
        case AddressClass::public_address: break;
    }
    return "a public address";
}

enum class Embedding { none, mapped, compatible };

// The IPv4 address an IPv6 address carries, and how.
Embedding embedded_ipv4(const std::array<std::uint8_t, 16>& a, std::uint32_t& v4) {
    const bool zero80 = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
    if (!zero80) return Embedding::none;
    v4 = (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) | (std::uint32_t{a[14]} << 8) | a[15];
    if (a[10] == 0xff && a[11] == 0xff) return Embedding::mapped;
    // :: and ::1 are IPv6 addresses of their own, not IPv4 ones.
    if (a[10] == 0 && a[11] == 0 && v4 > 1) return Embedding::compatible;
    return Embedding::none;
}

// An IPv4 address in host byte order.
AddressClass classify_ipv4(std::uint32_t a) {
    if (std::find(std::begin(kMetadataV4), std::end(kMetadataV4), a) != std::end(kMetadataV4))
        return AddressClass::metadata;
    if (in(a, 0x00000000, 8)) return AddressClass::unspecified;
    if (in(a, 0x7F000000, 8)) return AddressClass::loopback;
    if (in(a, 0xA9FE0000, 16)) return AddressClass::link_local;
    if (in(a, 0x0A000000, 8) || in(a, 0xAC100000, 12) || in(a, 0xC0A80000, 16)) return AddressClass::private_network;
    if (in(a, 0x64400000, 10)) return AddressClass::shared;
    return AddressClass::public_address;
}

// An IPv6 address in network byte order.
AddressClass classify_ipv6(const std::array<std::uint8_t, 16>& a) {
    if (a == kMetadataV6) return AddressClass::metadata;
    std::uint32_t v4 = 0;
    if (embedded_ipv4(a, v4) != Embedding::none) return classify_ipv4(v4);
    const bool zero120 = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
    if (zero120 && a[15] == 0) return AddressClass::unspecified;
    if (zero120 && a[15] == 1) return AddressClass::loopback;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return AddressClass::link_local;
    if ((a[0] & 0xfe) == 0xfc) return AddressClass::private_network;
    return AddressClass::public_address;
}

}  // namespace

std::optional<std::string> address_refusal(const AddressPolicy& policy, const sockaddr* address, socklen_t length) {
    AddressClass c;
    Embedding embedding = Embedding::none;
    char text[INET6_ADDRSTRLEN] = {};
    if (address && address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in4;
        std::memcpy(&in4, address, sizeof in4);
        c = classify_ipv4(ntohl(in4.sin_addr.s_addr));
        ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    } else if (address && address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
        c = classify_ipv6(bytes);
        std::uint32_t v4 = 0;
        embedding = embedded_ipv4(bytes, v4);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    } else {
        return std::string("the address policy refused a connection: only IPv4 and IPv6 addresses are allowed");
    }
    if (c == AddressClass::public_address) return std::nullopt;
    if (c != AddressClass::metadata && policy.allow_private_networks) return std::nullopt;
    std::string what = description(c);
    if (embedding == Embedding::mapped) what = "the IPv4-mapped form of " + what;
    else if (embedding == Embedding::compatible) what = "the IPv4-compatible form of " + what;
    if (c == AddressClass::metadata) return fmt::format("the address policy refused a connection to {}: {}", text, what);
    return fmt::format("the address policy refused a connection to {}: {}, and this request does not allow private "
                       "networks",
                       text, what);
}

}  // namespace framework
