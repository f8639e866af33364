#include "proxy/target_check.hpp"

#include <algorithm>

#include "framework/address_class.hpp"

namespace proxy {

namespace ip = boost::asio::ip;

using framework::AddressClass;

namespace {

AddressClass classify(const ip::address& address) {
    if (address.is_v4()) return framework::classify_ipv4(address.to_v4().to_uint());
    return framework::classify_ipv6(address.to_v6().to_bytes());
}

bool never_passes(AddressClass c) { return c == AddressClass::unspecified || c == AddressClass::metadata; }

// The classes the private-network switch opens.
bool private_allowed(AddressClass c) { return c == AddressClass::loopback || c == AddressClass::private_network; }

}  // namespace

bool is_never_a_target(const ip::address& address) { return never_passes(classify(address)); }

TargetVerdict check_target(const ProxyRuleSet& rules, const std::string& host, const HostResolver& resolve) {
    using Outcome = TargetVerdict::Outcome;
    const bool allow_private = rules.allow_private_networks;

    if (auto literal = parse_dotted_ipv4(host)) {
        const AddressClass kind = framework::classify_ipv4(*literal);
        // Whatever a CIDR entry covers, these stay shut.
        if (never_passes(kind)) return {Outcome::blocked, {}, {}};
        const bool pass = (allow_private && private_allowed(kind)) ||
                          (kind != AddressClass::loopback && address_is_listed(rules, *literal));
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
        const AddressClass kind = classify(address);
        // A name that stands for "this machine" is refused as a whole.
        if (kind == AddressClass::unspecified) return {Outcome::blocked, {}, {}};
        // While private networks are off, a name that points into them is
        // refused as a whole, listed or not: its records must not open them.
        if (kind != AddressClass::public_address && !allow_private) return {Outcome::blocked, {}, {}};
        const bool ok = (kind == AddressClass::public_address && listed) || (allow_private && private_allowed(kind));
        if (ok && std::find(vetted.begin(), vetted.end(), address) == vetted.end()) vetted.push_back(address);
    }
    if (vetted.empty()) return {Outcome::blocked, {}, {}};
    return {Outcome::allowed, std::move(vetted), {}};
}

}  // namespace proxy
