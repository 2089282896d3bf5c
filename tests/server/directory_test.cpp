/*
 * Checks the text form used for sets of IPv4 addresses and of names, in both directions, and the
 * lookups of PeerDirectory. Encoding writes each element followed by one space, in set order.
 * Decoding keeps only elements that a space ends and that parse. PeerDirectory refuses an insert
 * whose MAC or address is already present, and Clear empties both lookups.
 */
#include "server/directory.h"

#include <gtest/gtest.h>

namespace lumo::server {
namespace {

constexpr Ipv4 kA = MakeIpv4(10, 0, 0, 2);
constexpr Ipv4 kB = MakeIpv4(10, 0, 0, 9);
constexpr Ipv4 kC = MakeIpv4(10, 0, 0, 10);

TEST(Encoding, AddressSets) {
    struct Case {
        std::set<Ipv4> set;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{kA}, "10.0.0.2 "},
        {{kB, kA}, "10.0.0.2 10.0.0.9 "},
        // Ascending by address, not by text: 10.0.0.9 before 10.0.0.10.
        {{kC, kB}, "10.0.0.9 10.0.0.10 "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeIps(c.set), c.text);
        EXPECT_EQ(DecodeIps(c.text), c.set) << c.text;
    }
}

TEST(Encoding, NameSetsInByteOrder) {
    // std::set<std::string> orders by byte value. 'Z' (0x5A) comes before 'a' (0x61), and the lead
    // byte 0xC3 of the last name comes after every ASCII letter, which gives the encoded order
    // shown below.
    std::set<std::string> names = {"lab", "Zoo", "\xC3\xA9t\xC3\xA9", "a'b"};
    EXPECT_EQ(EncodeNames(names), "Zoo a'b lab \xC3\xA9t\xC3\xA9 ");
    EXPECT_EQ(DecodeNames(EncodeNames(names)), names);
    EXPECT_EQ(EncodeNames({}), "");
}

TEST(Encoding, OnlyElementsFollowedByASpaceAreRead) {
    struct Case {
        std::string text;
        std::set<Ipv4> ips;
    } cases[] = {
        {"10.0.0.2 10.0.0.9", {kA}},
        {"10.0.0.2", {}},
        {"", {}},
        {" ", {}},
        {"10.0.0.2  10.0.0.9 ", {kA, kB}},
        {"junk 10.0.0.9 10.0.0.256 ", {kB}},
    };
    // A last element with no space after it is dropped, and a doubled space adds nothing. A word
    // and an octet of 256 are skipped, while the valid address after them is still read.
    for (const auto& c : cases) EXPECT_EQ(DecodeIps(c.text), c.ips) << c.text;
    EXPECT_EQ(DecodeNames("lab"), std::set<std::string>{});
    EXPECT_EQ(DecodeNames("lab home"), std::set<std::string>{"lab"});
}

TEST(PeerDirectory, FindsByAddressAndMacAndKeepsBothUnique) {
    PeerDirectory dir;
    auto make = [](Ipv4 ip) {
        auto p = std::make_unique<PeerRecord>();
        p->ip = ip;
        return p;
    };
    EXPECT_TRUE(dir.Insert("02-00-00-00-00-01", make(kA)));
    // A second insert under a known MAC is refused even with a new address, and one under a new
    // MAC with an address in use is refused too. Neither refused insert changes the size.
    EXPECT_FALSE(dir.Insert("02-00-00-00-00-01", make(kB)));
    EXPECT_FALSE(dir.Insert("02-00-00-00-00-02", make(kA)));
    EXPECT_EQ(dir.size(), 1u);
    ASSERT_NE(dir.FindByIp(kA), nullptr);
    EXPECT_EQ(dir.FindByIp(kA), dir.FindByMac("02-00-00-00-00-01"));
    EXPECT_EQ(dir.FindByIp(kB), nullptr);
    EXPECT_EQ(dir.FindByMac("02-00-00-00-00-02"), nullptr);
    EXPECT_TRUE(dir.IsUsed(kA));
    EXPECT_FALSE(dir.IsUsed(kB));
    dir.Clear();
    EXPECT_EQ(dir.FindByIp(kA), nullptr);
    EXPECT_FALSE(dir.IsUsed(kA));
}

}  // namespace
}  // namespace lumo::server
