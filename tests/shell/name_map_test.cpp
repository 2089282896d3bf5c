// The name map and the look-ups in a parsed StateReport.
#include "shell/core/name_map.h"

#include <gtest/gtest.h>

#include "fake_service.h"
#include "shell/core/state_view.h"

namespace lumo::shell {
namespace {

// Checks how a NameMap is filled from a parsed StateReport and from nickname lists, how given
// names are set and displayed, the bytes of a nickname request built from an empty map, and the
// StateReport look-up helpers. Report() builds one two-network report that both the merge test and
// the look-up test read, so a change to its literals moves the expectations of both. Each NameMap
// entry pairs an own name with a given name, and the tests check which merge touches which half.
const Ipv4 kSelf = MakeIpv4(10, 0, 0, 2);
const Ipv4 kBob = MakeIpv4(10, 0, 0, 3);
const Ipv4 kCarol = MakeIpv4(10, 0, 0, 4);

// In "lab", self and Bob are members and admins, Bob is the only peer and Carol is blacklisted. In
// "zoo", Carol is the owner and the only admin, and there are no peers. The trailing 2 in Bob's
// peer entry is the sendChannel that the look-up test reads back.
proto::StateReport Report() {
    proto::StateReport r = testing::ConnectedState();
    proto::StatePeer bob{{{2, 0, 0, 0, 0, 3}, kBob, MakeIpv4(198, 18, 0, 6), 10101, 0, 10101}, 3, 2};
    r.networks = {
        {"lab", "secret1", kSelf, 1, 0, 0, {kSelf, kBob}, {{kSelf, "alice", ""}, {kBob, "bob", "Bobby"}}, {kCarol}, {bob}},
        {"zoo", "secret2", kCarol, 0, 1, 1, {kCarol}, {{kSelf, "alice", ""}, {kCarol, "carol", ""}}, {}, {}},
    };
    return r;
}

TEST(NameMap, ReportEntriesReplaceBothNamesAndListsReplaceOneHalf) {
    NameMap names{{kBob, {"old", "gone"}}, {MakeIpv4(10, 0, 0, 9), {"kept", ""}}};
    // A report member replaces both halves of its entry: Bob's old/gone becomes bob/Bobby, and
    // Carol gets a new entry with an empty given name.
    MergeStateReport(names, Report());
    EXPECT_EQ(names.at(kBob), (NodeNames{"bob", "Bobby"}));
    EXPECT_EQ(names.at(kCarol), (NodeNames{"carol", ""}));
    EXPECT_EQ(names.at(MakeIpv4(10, 0, 0, 9)), (NodeNames{"kept", ""}));  // never removed

    proto::Nickname lists{1, kSelf, "alice", {{kBob, "robert"}}, {{kCarol, "Caz"}, {MakeIpv4(10, 0, 0, 20), "new"}}};
    MergeNicknameLists(names, lists);
    EXPECT_EQ(names.at(kBob), (NodeNames{"robert", "Bobby"}));
    EXPECT_EQ(names.at(kCarol), (NodeNames{"carol", "Caz"}));
    EXPECT_EQ(names.at(MakeIpv4(10, 0, 0, 20)), (NodeNames{"", "new"}));
}

TEST(NameMap, GivenNameFollowsTheAddNicknameRules) {
    NameMap names{{kBob, {"bob", "Bobby"}}};
    EXPECT_FALSE(SetGivenName(names, kBob, "Bobby"));  // unchanged: nothing to send
    EXPECT_TRUE(SetGivenName(names, kBob, "bob"));     // the own name: stored as none
    EXPECT_EQ(names.at(kBob).givenName, "");
    // Given names are cut to 15 bytes, so "a name longer than fifteen" keeps "a name longer t",
    // and an unmapped address gets a new entry.
    EXPECT_TRUE(SetGivenName(names, kCarol, "a name longer than fifteen"));
    EXPECT_EQ(names.at(kCarol), (NodeNames{"", "a name longer t"}));
    // Clearing the given name of an unmapped address changes nothing, returns false and adds no
    // entry.
    EXPECT_FALSE(SetGivenName(names, MakeIpv4(10, 0, 0, 9), ""));
    EXPECT_EQ(names.count(MakeIpv4(10, 0, 0, 9)), 0u);
}

TEST(NameMap, DisplayNamePrefersGivenThenOwnAndTheOwnNicknameForSelf) {
    NameMap names{{kSelf, {"stale", "x"}}, {kBob, {"bob", "Bobby"}}, {kCarol, {"carol", ""}}};
    // For the own address, the passed nickname wins over the map's "stale"/"x". Other addresses
    // show the given name first, then the own name, and an empty string when unmapped.
    EXPECT_EQ(DisplayName(names, kSelf, kSelf, "alice"), "alice");
    EXPECT_EQ(DisplayName(names, kBob, kSelf, "alice"), "Bobby");
    EXPECT_EQ(DisplayName(names, kCarol, kSelf, "alice"), "carol");
    EXPECT_EQ(DisplayName(names, MakeIpv4(10, 0, 0, 9), kSelf, "alice"), "");
}

TEST(NameMap, EmptyMapMakesTheTwentyEightByteRequest) {
    EXPECT_EQ(testing::HexOf(BuildNicknameRequest(kSelf, "alice", {})),
              testing::HexOf(testing::Bytes().Hex("1c00 6d 00 0200000a").Text("alice", 16).Zeros(4).get()));
}

TEST(StateView, LookupsFindWhatTheReportHolds) {
    const proto::StateReport r = Report();
    const auto* lab = FindNetwork(r, "lab");
    ASSERT_NE(lab, nullptr);
    // Network names match whole, so the prefix "la" finds nothing.
    EXPECT_EQ(FindNetwork(r, "la"), nullptr);
    EXPECT_EQ(FindNetwork(r, "zoo")->owner, kCarol);
    EXPECT_EQ(FindMember(*lab, kBob)->givenName, "Bobby");
    // Carol is only blacklisted in lab and is not a member, so the member look-up returns null.
    EXPECT_EQ(FindMember(*lab, kCarol), nullptr);
    EXPECT_EQ(FindPeer(*lab, kBob)->sendChannel, 2);
    EXPECT_EQ(FindPeer(*lab, kSelf), nullptr);
    // FindPeerAnywhere returns a pointer into the report itself, so it is compared by address with
    // lab's first peer.
    EXPECT_EQ(FindPeerAnywhere(r, kBob), &lab->peers[0]);
    EXPECT_EQ(FindPeerAnywhere(r, kCarol), nullptr);
    EXPECT_TRUE(IsAdmin(*lab, kBob));
    EXPECT_FALSE(IsAdmin(*FindNetwork(r, "zoo"), kSelf));
    EXPECT_TRUE(IsMember(*lab, kSelf));
    EXPECT_FALSE(IsMember(*lab, kCarol));
    EXPECT_TRUE(Contains(lab->blacklist, kCarol));
    EXPECT_EQ(SettingsOf(*lab), (proto::NetworkSettings{1, 0, {kSelf, kBob}, {kCarol}}));
}

TEST(StateView, ChannelWords) {
    const std::pair<uint8_t, const char*> send[] = {
        {0, "relayed"}, {1, "relayed"}, {2, "direct public"}, {3, "direct LAN"}, {4, "unknown channel 4"}};
    // Send channels 0 and 1 both read as relayed, and any unlisted value is named by its number.
    for (const auto& [c, text] : send) EXPECT_EQ(ChannelName(c), text);
    // Received channel 0 has its own wording; other values read as the send channels do.
    EXPECT_EQ(ReceivedChannelName(0), "nothing received yet");
    EXPECT_EQ(ReceivedChannelName(1), "relayed");
    EXPECT_EQ(ReceivedChannelName(3), "direct LAN");
}

}  // namespace
}  // namespace lumo::shell
