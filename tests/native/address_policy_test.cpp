// The address policy's verdict on single socket addresses: which ranges it
// refuses with and without private networks, where their edges lie, how
// addresses that carry an IPv4 address inside IPv6 are judged, and what the
// refusal says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <string>

#include "framework/address_policy.hpp"

using framework::AddressPolicy;

namespace {

std::optional<std::string> verdict(const std::string& text, bool allow_private) {
    const AddressPolicy policy{allow_private};
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    if (::inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = htons(80);
        return framework::address_refusal(policy, reinterpret_cast<const sockaddr*>(&in4), sizeof in4);
    }
    if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(80);
        return framework::address_refusal(policy, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
    ADD_FAILURE() << "not an address: " << text;
    return std::nullopt;
}

constexpr const char* kPrivateOff = ", and this request does not allow private networks";

}  // namespace

TEST(AddressPolicy, RefusesTheListedRangesAtTheirEdgesAndNothingElse) {
    struct Row {
        const char* address;
        const char* why;  // nullptr: allowed under both settings
        bool metadata;    // refused even with private networks allowed
    };
    const Row rows[] = {
        // cloud metadata
        {"169.254.169.254", "a cloud metadata address", true},
        {"100.100.100.200", "a cloud metadata address", true},
        {"fd00:ec2::254", "a cloud metadata address", true},
        {"::ffff:169.254.169.254", "the IPv4-mapped form of a cloud metadata address", true},
        {"::ffff:100.100.100.200", "the IPv4-mapped form of a cloud metadata address", true},
        // loopback
        {"127.0.0.1", "a loopback address", false},
        {"127.255.255.254", "a loopback address", false},
        {"::1", "a loopback address", false},
        {"::ffff:127.0.0.1", "the IPv4-mapped form of a loopback address", false},
        {"::127.0.0.1", "the IPv4-compatible form of a loopback address", false},
        // link-local
        {"169.254.0.1", "a link-local address", false},
        {"169.254.169.253", "a link-local address", false},
        {"fe80::1", "a link-local address", false},
        {"febf:ffff::1", "a link-local address", false},
        // private
        {"10.0.0.1", "a private network address", false},
        {"10.255.255.255", "a private network address", false},
        {"172.16.0.0", "a private network address", false},
        {"172.31.255.255", "a private network address", false},
        {"192.168.1.1", "a private network address", false},
        {"fc00::1", "a private network address", false},
        {"fdff:ffff::1", "a private network address", false},
        {"fd00:ec2::253", "a private network address", false},
        {"::ffff:10.1.2.3", "the IPv4-mapped form of a private network address", false},
        {"::192.168.0.1", "the IPv4-compatible form of a private network address", false},
        // shared (carrier-grade NAT)
        {"100.64.0.0", "a shared (carrier-grade NAT) address", false},
        {"100.127.255.255", "a shared (carrier-grade NAT) address", false},
        // unspecified
        {"0.0.0.0", "an unspecified address", false},
        {"0.255.255.255", "an unspecified address", false},
        {"::", "an unspecified address", false},
        {"::ffff:0.0.0.0", "the IPv4-mapped form of an unspecified address", false},
        {"::2", "the IPv4-compatible form of an unspecified address", false},
        // just outside, and ranges this policy leaves alone
        {"172.15.255.255", nullptr, false},
        {"172.32.0.0", nullptr, false},
        {"100.63.255.255", nullptr, false},
        {"100.128.0.0", nullptr, false},
        {"169.253.255.255", nullptr, false},
        {"169.255.0.0", nullptr, false},
        {"11.0.0.1", nullptr, false},
        {"192.169.0.1", nullptr, false},
        {"128.0.0.1", nullptr, false},
        {"1.1.1.1", nullptr, false},
        {"192.0.2.2", nullptr, false},
        {"224.0.0.1", nullptr, false},
        {"255.255.255.255", nullptr, false},
        {"fec0::1", nullptr, false},
        {"fe00::1", nullptr, false},
        {"fbff::1", nullptr, false},
        {"2001:db8::1", nullptr, false},
        {"2606:4700::1111", nullptr, false},
        {"::ffff:8.8.8.8", nullptr, false},
        {"::8.8.8.8", nullptr, false},
        {"64:ff9b::a00:1", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const auto off = verdict(row.address, false);
        const auto on = verdict(row.address, true);
        if (!row.why) {
            EXPECT_EQ(off, std::nullopt);
            EXPECT_EQ(on, std::nullopt);
            continue;
        }
        char canonical[INET6_ADDRSTRLEN] = {};
        in6_addr a6;
        in_addr a4;
        if (::inet_pton(AF_INET, row.address, &a4) == 1) ::inet_ntop(AF_INET, &a4, canonical, sizeof canonical);
        else if (::inet_pton(AF_INET6, row.address, &a6) == 1) ::inet_ntop(AF_INET6, &a6, canonical, sizeof canonical);
        const std::string refusal =
            std::string("the address policy refused a connection to ") + canonical + ": " + row.why;
        if (row.metadata) {
            EXPECT_EQ(off, refusal);
            EXPECT_EQ(on, refusal);
        } else {
            EXPECT_EQ(off, refusal + kPrivateOff);
            EXPECT_EQ(on, std::nullopt);
        }
    }
}

TEST(AddressPolicy, RefusesSocketAddressesThatAreNotInternetOnes) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::strcpy(local.sun_path, "/tmp/socket");
    for (bool allow_private : {false, true}) {
        const auto r = framework::address_refusal(AddressPolicy{allow_private}, reinterpret_cast<const sockaddr*>(&local),
                                                  sizeof local);
        EXPECT_EQ(r, "the address policy refused a connection: only IPv4 and IPv6 addresses are allowed");
    }
    // A length too short for the family it names is not read past.
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    EXPECT_NE(framework::address_refusal(AddressPolicy{true}, reinterpret_cast<const sockaddr*>(&in6), 8), std::nullopt);
}
