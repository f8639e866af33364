/*
 * Decides whether a socket address may be connected to and words the refusal if not. The address
 * is copied out of the sockaddr, classified by address_class, and the class is weighed against the
 * policy. Private ranges can be opened by the policy, metadata addresses cannot.
 */
#include "framework/address_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "framework/address_class.hpp"

namespace framework {

namespace {

const char* description(AddressClass c) {
    switch (c) {
        case AddressClass::metadata: return "a cloud metadata address";
        case AddressClass::loopback: return "a loopback address";
        case AddressClass::link_local: return "a link-local address";
        case AddressClass::private_network:
        case AddressClass::unique_local: return "a private network address";
        case AddressClass::site_local: return "a site-local address";
        case AddressClass::shared: return "a shared (carrier-grade NAT) address";
        case AddressClass::unspecified: return "an unspecified address";
        case AddressClass::multicast: return "a multicast address";
        case AddressClass::reserved: return "a reserved address";
        case AddressClass::public_address: break;
    }
    return "a public address";
}

const char* form_of(Ipv4Embedding form) {
    switch (form) {
        case Ipv4Embedding::mapped: return "the IPv4-mapped form of ";
        case Ipv4Embedding::compatible: return "the IPv4-compatible form of ";
        case Ipv4Embedding::nat64: return "the NAT64 form of ";
        case Ipv4Embedding::six_to_four: return "the 6to4 form of ";
    }
    return "";
}

}  // namespace

std::optional<std::string> address_refusal(const AddressPolicy& policy, const sockaddr* address, socklen_t length) {
    AddressClass c;
    std::optional<EmbeddedIpv4> embedded;
    char text[INET6_ADDRSTRLEN] = {};
    // The length must cover the whole structure before it is copied; a null, truncated or foreign
    // address ends in the refusal at the bottom.
    if (address && address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in4;
        std::memcpy(&in4, address, sizeof in4);
        c = classify_ipv4(ntohl(in4.sin_addr.s_addr));
        ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    } else if (address && address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        Ipv6Bytes bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
        c = classify_ipv6(bytes);
        // The class already accounts for the carried IPv4 address; this second look serves the
        // wording of the refusal.
        embedded = embedded_ipv4(bytes);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    } else {
        return std::string("the address policy refused a connection: only IPv4 and IPv6 addresses are allowed");
    }
    if (c == AddressClass::public_address) return std::nullopt;
    // Metadata is left out of this exit, so it goes on to a refusal even when private networks are
    // allowed.
    if (c != AddressClass::metadata && policy.allow_private_networks) return std::nullopt;
    std::string what = description(c);
    if (embedded) what = form_of(embedded->form) + what;
    if (c == AddressClass::metadata) return fmt::format("the address policy refused a connection to {}: {}", text, what);
    return fmt::format("the address policy refused a connection to {}: {}, and this request does not allow private "
                       "networks",
                       text, what);
}

}  // namespace framework
