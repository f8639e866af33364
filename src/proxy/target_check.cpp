#include "proxy/target_check.hpp"

#include <algorithm>

namespace proxy {

namespace ip = boost::asio::ip;

namespace {

bool in(std::uint32_t a, std::uint32_t network, int length) {
    std::uint32_t mask = ~std::uint32_t{0} << (32 - length);
    return (a & mask) == network;
}

AddressKind classify_v4(std::uint32_t a) {
    if (a == 0) return AddressKind::unspecified;
    if (in(a, 0x7F000000, 8)) return AddressKind::loopback;
    if (in(a, 0x0A000000, 8) || in(a, 0xAC100000, 12) || in(a, 0xC0A80000, 16)) return AddressKind::private_network;
    if (in(a, 0x00000000, 8) || in(a, 0xA9FE0000, 16) || in(a, 0x64400000, 10) || in(a, 0xE0000000, 3))
        return AddressKind::other_local;
    return AddressKind::public_address;
}

bool private_allowed(AddressKind kind) { return kind == AddressKind::loopback || kind == AddressKind::private_network; }

}  // namespace

AddressKind classify_address(const ip::address& address) {
    if (address.is_v4()) return classify_v4(address.to_v4().to_uint());
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return classify_v4(ip::make_address_v4(ip::v4_mapped, v6).to_uint());
    if (v6.is_unspecified()) return AddressKind::unspecified;
    if (v6.is_loopback()) return AddressKind::loopback;
    const auto bytes = v6.to_bytes();
    const bool unique_local = (bytes[0] & 0xFE) == 0xFC;
    const bool v4_compatible = std::all_of(bytes.begin(), bytes.begin() + 12, [](unsigned char b) { return b == 0; });
    if (v4_compatible || v6.is_link_local() || v6.is_site_local() || v6.is_multicast() || unique_local)
        return AddressKind::other_local;
    return AddressKind::public_address;
}

bool is_unspecified_address(const ip::address& address) {
    return classify_address(address) == AddressKind::unspecified;
}

TargetVerdict check_target(const ProxyRuleSet& rules, const std::string& host, const HostResolver& resolve) {
    using Outcome = TargetVerdict::Outcome;
    const bool allow_private = rules.allow_private_networks;

    if (auto literal = parse_dotted_ipv4(host)) {
        const AddressKind kind = classify_v4(*literal);
        if (kind == AddressKind::unspecified) return {Outcome::blocked, {}, {}};
        const bool pass = (allow_private && private_allowed(kind)) ||
                          (kind != AddressKind::loopback && address_is_listed(rules, *literal));
        if (!pass) return {Outcome::blocked, {}, {}};
        return {Outcome::allowed, {ip::address(ip::address_v4(*literal))}, {}};
    }

    const bool listed = name_is_listed(rules, host);
    if (!listed && !allow_private) return {Outcome::blocked, {}, {}};

    auto resolved = resolve(host);
    if (!resolved) return {listed ? Outcome::unresolved : Outcome::blocked, {}, resolved.error()};
    if (resolved->empty())
        return {listed ? Outcome::unresolved : Outcome::blocked, {}, "could not resolve to any addresses"};

    std::vector<ip::address> vetted;
    for (const auto& address : *resolved) {
        const AddressKind kind = classify_address(address);
        // A name that stands for "this machine" is refused as a whole.
        if (kind == AddressKind::unspecified) return {Outcome::blocked, {}, {}};
        // While private networks are off, a name that points into them is
        // refused as a whole, listed or not: its records must not open them.
        if (kind != AddressKind::public_address && !allow_private) return {Outcome::blocked, {}, {}};
        const bool ok = (kind == AddressKind::public_address && listed) || (allow_private && private_allowed(kind));
        if (ok && std::find(vetted.begin(), vetted.end(), address) == vetted.end()) vetted.push_back(address);
    }
    if (vetted.empty()) return {Outcome::blocked, {}, {}};
    return {Outcome::allowed, std::move(vetted), {}};
}

}  // namespace proxy
