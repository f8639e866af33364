// The classes of internet addresses and the address policy's verdict on
// single socket addresses: which ranges it refuses with and without private
// networks, where their edges lie, how addresses that carry an IPv4 address
// inside IPv6 are judged, and what the refusal says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <string>

#include "framework/address_class.hpp"
#include "framework/address_policy.hpp"

using framework::AddressPolicy;

namespace {

// Parses the text as IPv4 first and as IPv6 second, then hands the matching sockaddr and its true
// size to the policy. A text that is neither records a test failure and returns nullopt, which is
// also the answer for an allowed address, so only the recorded failure tells a typo in the table
// from an allowed address.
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

// Ends the refusal for addresses that allow_private would let through. Metadata refusals carry no
// such ending, because that setting does not change them.
constexpr const char* kPrivateOff = ", and this request does not allow private networks";

}  // namespace

// One table of addresses and their classes: the classifier the proxy shares
// must give the class, and the policy must refuse exactly the addresses that
// are not public (the metadata ones even with private networks allowed),
// naming the class and the form that carried it.
TEST(AddressPolicy, RefusesTheListedRangesAtTheirEdgesAndNothingElse) {
    using C = framework::AddressClass;
    // Each row drives the classifier once and the policy twice. why holds only the middle of the
    // message; the loop adds the common start, the address and, where it applies, kPrivateOff.
    struct Row {
        const char* address;
        C cls;
        const char* why;  // nullptr: a public address, allowed under both settings
    };
    const Row rows[] = {
        // cloud metadata, in every form that carries it
        {"169.254.169.254", C::metadata, "a cloud metadata address"},
        {"100.100.100.200", C::metadata, "a cloud metadata address"},
        {"fd00:ec2::254", C::metadata, "a cloud metadata address"},
        {"::ffff:169.254.169.254", C::metadata, "the IPv4-mapped form of a cloud metadata address"},
        {"::ffff:100.100.100.200", C::metadata, "the IPv4-mapped form of a cloud metadata address"},
        {"::169.254.169.254", C::metadata, "the IPv4-compatible form of a cloud metadata address"},
        {"64:ff9b::169.254.169.254", C::metadata, "the NAT64 form of a cloud metadata address"},
        {"64:ff9b::6464:64c8", C::metadata, "the NAT64 form of a cloud metadata address"},
        {"2002:a9fe:a9fe::", C::metadata, "the 6to4 form of a cloud metadata address"},
        {"2002:6464:64c8:1:2:3:4:5", C::metadata, "the 6to4 form of a cloud metadata address"},
        // loopback
        {"127.0.0.1", C::loopback, "a loopback address"},
        {"127.255.255.254", C::loopback, "a loopback address"},
        {"::1", C::loopback, "a loopback address"},
        {"::ffff:127.0.0.1", C::loopback, "the IPv4-mapped form of a loopback address"},
        {"::127.0.0.1", C::loopback, "the IPv4-compatible form of a loopback address"},
        {"64:ff9b::7f00:1", C::loopback, "the NAT64 form of a loopback address"},
        {"2002:7f00:1::1", C::loopback, "the 6to4 form of a loopback address"},
        // link-local
        {"169.254.0.1", C::link_local, "a link-local address"},
        {"169.254.169.253", C::link_local, "a link-local address"},
        {"fe80::1", C::link_local, "a link-local address"},
        {"febf:ffff::1", C::link_local, "a link-local address"},
        {"2002:a9fe:1::", C::link_local, "the 6to4 form of a link-local address"},
        // private
        {"10.0.0.1", C::private_network, "a private network address"},
        {"10.255.255.255", C::private_network, "a private network address"},
        {"172.16.0.0", C::private_network, "a private network address"},
        {"172.31.255.255", C::private_network, "a private network address"},
        {"192.168.1.1", C::private_network, "a private network address"},
        {"::ffff:10.1.2.3", C::private_network, "the IPv4-mapped form of a private network address"},
        {"::192.168.0.1", C::private_network, "the IPv4-compatible form of a private network address"},
        {"64:ff9b::a00:1", C::private_network, "the NAT64 form of a private network address"},
        {"2002:c0a8:101::1", C::private_network, "the 6to4 form of a private network address"},
        // unique-local
        {"fc00::1", C::unique_local, "a private network address"},
        {"fdff:ffff::1", C::unique_local, "a private network address"},
        {"fd00:ec2::253", C::unique_local, "a private network address"},
        // site-local
        {"fec0::1", C::site_local, "a site-local address"},
        {"feff:ffff::1", C::site_local, "a site-local address"},
        // shared (carrier-grade NAT)
        {"100.64.0.0", C::shared, "a shared (carrier-grade NAT) address"},
        {"100.127.255.255", C::shared, "a shared (carrier-grade NAT) address"},
        // multicast
        {"224.0.0.1", C::multicast, "a multicast address"},
        {"239.255.255.255", C::multicast, "a multicast address"},
        {"ff02::1", C::multicast, "a multicast address"},
        {"::ffff:224.0.0.251", C::multicast, "the IPv4-mapped form of a multicast address"},
        // reserved
        {"240.0.0.1", C::reserved, "a reserved address"},
        {"255.255.255.255", C::reserved, "a reserved address"},
        // unspecified
        {"0.0.0.0", C::unspecified, "an unspecified address"},
        {"0.255.255.255", C::unspecified, "an unspecified address"},
        {"::", C::unspecified, "an unspecified address"},
        {"::ffff:0.0.0.0", C::unspecified, "the IPv4-mapped form of an unspecified address"},
        {"::2", C::unspecified, "the IPv4-compatible form of an unspecified address"},
        {"64:ff9b::", C::unspecified, "the NAT64 form of an unspecified address"},
        // just outside, and ranges this policy leaves alone
        {"172.15.255.255", C::public_address, nullptr},
        {"172.32.0.0", C::public_address, nullptr},
        {"100.63.255.255", C::public_address, nullptr},
        {"100.128.0.0", C::public_address, nullptr},
        {"169.253.255.255", C::public_address, nullptr},
        {"169.255.0.0", C::public_address, nullptr},
        {"11.0.0.1", C::public_address, nullptr},
        {"192.169.0.1", C::public_address, nullptr},
        {"128.0.0.1", C::public_address, nullptr},
        {"1.1.1.1", C::public_address, nullptr},
        {"192.0.2.2", C::public_address, nullptr},
        {"223.255.255.255", C::public_address, nullptr},
        {"fe00::1", C::public_address, nullptr},
        {"fbff::1", C::public_address, nullptr},
        {"2001:db8::1", C::public_address, nullptr},
        {"2606:4700::1111", C::public_address, nullptr},
        {"::ffff:8.8.8.8", C::public_address, nullptr},
        {"::8.8.8.8", C::public_address, nullptr},
        {"64:ff9b::808:808", C::public_address, nullptr},
        {"2002:808:808::1", C::public_address, nullptr},
        // the IPv4 address sits elsewhere in these: not NAT64 and not 6to4
        {"64:ff9b:1::a00:1", C::public_address, nullptr},
        {"64:ff9b::1:a9fe:a9fe", C::public_address, nullptr},
        {"2003:a9fe:a9fe::", C::public_address, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        in6_addr a6;
        in_addr a4;
        char canonical[INET6_ADDRSTRLEN] = {};
        if (::inet_pton(AF_INET, row.address, &a4) == 1) {
            EXPECT_EQ(framework::classify_ipv4(ntohl(a4.s_addr)), row.cls);
            ::inet_ntop(AF_INET, &a4, canonical, sizeof canonical);
        } else {
            // An assertion, not an expectation: a6 is uninitialised until this succeeds, and the
            // lines below read it.
            ASSERT_EQ(::inet_pton(AF_INET6, row.address, &a6), 1);
            framework::Ipv6Bytes bytes;
            // The bytes are copied without swapping, since in6_addr stores them in network order,
            // first group first.
            std::memcpy(bytes.data(), &a6, bytes.size());
            EXPECT_EQ(framework::classify_ipv6(bytes), row.cls);
            ::inet_ntop(AF_INET6, &a6, canonical, sizeof canonical);
        }
        const auto off = verdict(row.address, false);
        const auto on = verdict(row.address, true);
        // Public rows end here: nullopt under both settings means no refusal, and there is no
        // message to build.
        if (!row.why) {
            EXPECT_EQ(off, std::nullopt);
            EXPECT_EQ(on, std::nullopt);
            continue;
        }
        const std::string refusal =
            std::string("the address policy refused a connection to ") + canonical + ": " + row.why;
        // Metadata addresses are refused with the same text under both settings. The other
        // non-public classes are refused only without private networks, and allowing those lifts
        // the refusal for all of them, loopback, multicast and reserved addresses included, not
        // just for the private ranges.
        if (row.cls == C::metadata) {
            EXPECT_EQ(off, refusal);
            EXPECT_EQ(on, refusal);
        } else {
            EXPECT_EQ(off, refusal + kPrivateOff);
            EXPECT_EQ(on, std::nullopt);
        }
    }
}

// Neither setting of allow_private opens the policy to a Unix socket. The message names no
// address, as there is no IPv4 or IPv6 address to print.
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
    // Eight bytes end before sin6_addr, which starts at offset 8 in the usual layout. The address
    // in the structure is all zeros, that is ::, and the table above expects :: to be allowed with
    // private networks on. So a refusal here can come only from the length, not from the address.
    EXPECT_NE(framework::address_refusal(AddressPolicy{true}, reinterpret_cast<const sockaddr*>(&in6), 8), std::nullopt);
}
