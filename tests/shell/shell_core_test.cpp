// The shell's core against a fake service on a real loopback socket, with a
// manual clock: the mirror of the reports, the tree with its order, images
// and labels, the menus, the lists of join requests and password notices,
// the answers, the dialogs' checks and the restart watch.
#include "shell/core/shell_core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fake_service.h"
#include "fixtures.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/service_managers.h"
#include "shell/core/text_checks.h"
#include "shell/core/texts.h"

namespace lumo::shell {
namespace {

using testing::Bytes;
using testing::FakeService;
using testing::HexOf;
using testing::kBobIp;
using testing::kCarolIp;
using testing::kDanIp;
using testing::kSelfIp;

// Records every view callback, counting some and keeping the payloads of others, so tests can wait
// on a count in PumpUntil and then check what the core told the view.
struct RecordingView : ShellView {
    void HeaderChanged() override { ++headers; }
    void TreeChanged(const TreeChanges& c) override { trees.push_back(c); }
    void NamesChanged() override { ++names; }
    void OwnAddressChanged(Ipv4 ip) override { addresses.push_back(ip); }
    void ShowError(const std::string& t) override { errors.push_back(t); }
    void ShowVersion(const std::string& t) override { versions.push_back(t); }
    void ShowJoinRequests() override { ++requests; }
    void ShowNetworkInfo() override { ++infos; }
    void OpenSystemConfiguration() override { ++configs; }

    int headers = 0, names = 0, requests = 0, infos = 0, configs = 0;
    std::vector<TreeChanges> trees;
    std::vector<Ipv4> addresses;
    std::vector<std::string> errors, versions;
};

// Members are built in declaration order, which matters here: manager_ exists before service_
// takes it, and core_ is last because it takes the link, registry, service control, clock and view
// built above it.
class ShellCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_.SetString(kSettingsKey, "nickname", "alice");
        ASSERT_TRUE(core_.Start());
        // The answer to the start-up's hello (the fake's empty state), so
        // that each Report below takes the answer to its own tick.
        ASSERT_TRUE(PumpUntil([&] { return view_.trees.size() == 1; }));
    }

    // Runs the core's receive path until `done`, at most 3 s.
    bool PumpUntil(const std::function<bool()>& done) {
        // The real clock drives this deadline because the socket waits take real time; the manual
        // clock_ only drives the core's own timers. The unsigned subtraction stays correct even if
        // the clock wraps.
        const auto& clock = platform::SystemClock::Instance();
        const uint32_t start = clock.NowMs();
        while (!done()) {
            if (clock.NowMs() - start >= 3000) return false;
            // Each round waits at most 50 ms on the link's socket, then drains what arrived, so
            // `done` is checked again at least that often.
            platform::WaitAny({}, {link_.fd()}, 50);
            core_.ReceivePending();
        }
        // A predicate that is already true returns at once without receiving anything, so a
        // datagram sent with such a predicate is handled by the next pump, in order with any later
        // ones.
        return true;
    }

    // The service reports `state` at the next tick.
    void Report(const proto::StateReport& state) {
        fake_.SetState(state);
        // Every report produces a TreeChanged, even one that changes nothing, so one more entry in
        // trees means this tick's answer was applied.
        const size_t before = view_.trees.size();
        core_.Tick();
        ASSERT_TRUE(PumpUntil([&] { return view_.trees.size() > before; }));
    }

    void Send(const std::vector<uint8_t>& datagram, const std::function<bool()>& arrived) {
        ASSERT_TRUE(fake_.SendToShell(datagram));
        ASSERT_TRUE(PumpUntil(arrived));
    }

    // The commands other than ShellHello the fake received so far, after
    // waiting for `count` of them.
    std::vector<std::vector<uint8_t>> Commands(size_t count) {
        // The wait's result is ignored: a shortfall shows up as a wrong size in the caller's own
        // check after the 3 s.
        fake_.WaitCommandCount(count, 3000);
        return fake_.Commands();
    }

    std::vector<std::pair<std::string, std::vector<std::string>>> Labels() {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        // Labels come in tree order, one list per network, each node's label in the current
        // display mode.
        for (const auto& [network, nodes] : core_.tree().View()) {
            std::vector<std::string> labels;
            for (const auto& n : nodes) labels.push_back(core_.LabelOf(n.ip));
            out.emplace_back(network, labels);
        }
        return out;
    }

    // The supervisor keeps its records under LUMO_ROOT: each test has its own.
    testing::TestRoot root_{"shellcore"};
    FakeService fake_;
    ServiceLink link_{fake_.endpoint()};
    platform::ManualClock clock_;
    // The built-in supervisor, whose records live under the per-test root set up above.
    std::unique_ptr<platform::ServiceManager> manager_ = platform::ServiceManager::Supervisor();
    ServiceControl service_{*manager_, kServiceName, clock_};
    RecordingView view_;
    platform::Registry registry_{root_.path() + "/etc/lumo"};
    ShellCore core_{{link_, registry_, service_, clock_, view_}};
};

// LabState gives two networks with lab first; its four nodes show the images for self and a direct
// peer, a relayed peer and an offline member.
TEST_F(ShellCoreTest, TreeOrderImagesAndLabelsInTheThreeDisplayModes) {
    Report(testing::LabState());
    const auto view = core_.tree().View();
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view[0].first, "lab");
    std::vector<std::pair<Ipv4, NodeImage>> lab;
    for (const auto& n : view[0].second) lab.emplace_back(n.ip, n.image);
    const std::vector<std::pair<Ipv4, NodeImage>> expected = {
        {kSelfIp, NodeImage::kDirect}, {kBobIp, NodeImage::kDirect},
        {kCarolIp, NodeImage::kOther}, {kDanIp, NodeImage::kOffline}};
    EXPECT_EQ(lab, expected);

    struct Case {
        uint32_t mode;
        std::vector<std::string> lab;
    };
    const Case cases[] = {
        {kShowAddress, {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
        {kShowName, {"alice", "bob", "carol", "dan"}},
        {kShowBoth, {"10.0.0.2 - alice", "10.0.0.3 - bob", "10.0.0.4 - carol", "10.0.0.5 - dan"}},
        {7, {"10.0.0.2 - alice", "10.0.0.3 - bob", "10.0.0.4 - carol", "10.0.0.5 - dan"}},  // unknown: both
    };
    for (const auto& c : cases) {
        registry_.SetDword(kSettingsKey, "displayMode", c.mode);
        // Reloading the settings applies the new display mode to the labels without another
        // report; mode 7 is not one of the three known modes and falls back to showing both.
        core_.LoadSettings();
        EXPECT_EQ(Labels()[0].second, c.lab) << c.mode;
    }
    // A node without any name shows its address in every mode.
    EXPECT_EQ(NodeLabel(kDanIp, "", kShowName), "10.0.0.5");
    EXPECT_EQ(NodeLabel(kDanIp, "", kShowBoth), "10.0.0.5");
}

// StateReports a real service sent (fixtures/*.hex), as the shell takes them.
TEST_F(ShellCoreTest, RecordedReportsInTheTree) {
    registry_.SetString(kSettingsKey, "nickname", "pc1");
    core_.LoadSettings();
    struct Case {
        std::string recording;
        std::string tip;
        std::vector<std::pair<std::string, std::vector<std::string>>> tree;  // "label|image"
    };
    const Case cases[] = {
        {"not_connected", "Rezazid ODO\nBeing connected to the server....", {}},
        {"no_network", "Rezazid ODO\n10.0.0.69", {}},
        {"two_pcs", "Rezazid ODO\n10.0.0.69",
         {{"gated", {"10.0.0.69 - pc1|0"}}, {"lumonet", {"10.0.0.69 - pc1|0", "10.0.0.216 - office|0"}}}},
        {"not_connected", "Rezazid ODO\nBeing connected to the server....", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recording);
        const size_t before = view_.trees.size();
        Send(testing::LoadRecorded(c.recording), [&] { return view_.trees.size() > before; });
        EXPECT_EQ(core_.TrayTip(), c.tip);
        std::vector<std::pair<std::string, std::vector<std::string>>> tree;
        for (const auto& [network, nodes] : core_.tree().View()) {
            std::vector<std::string> labels;
            for (const auto& n : nodes) labels.push_back(core_.LabelOf(n.ip) + "|" + std::to_string(static_cast<int>(n.image)));
            tree.emplace_back(network, labels);
        }
        EXPECT_EQ(tree, c.tree);
    }
    // The recording of two PCs: pc2's peer entry as the Node Tip shows it.
    Send(testing::LoadRecorded("two_pcs"), [&] { return core_.networks().size() == 2; });
    core_.SelectItem("lumonet", MakeIpv4(10, 0, 0, 216));
    // The real address is shown as address, space, colon, space, port.
    EXPECT_EQ(core_.SelectedNodeTip().realAddress, "198.18.0.3 : 10101");
    EXPECT_EQ(core_.SelectedNodeTip().tunnel, "Directly connected by LAN");
    EXPECT_EQ(core_.SelectedNodeTip().nickname, "pc2");
}

TEST_F(ShellCoreTest, OnlineNodesFirstInPaddedAddressOrder) {
    proto::StateReport s = testing::NoNetworkState();
    proto::StateNetwork n;
    n.name = "wide";
    n.owner = kSelfIp;
    for (Ipv4 ip : {MakeIpv4(10, 0, 0, 1), MakeIpv4(10, 0, 0, 10), MakeIpv4(10, 0, 0, 9),
                    MakeIpv4(10, 0, 0, 200), kSelfIp})
        n.members.push_back({ip, "", ""});
    for (Ipv4 ip : {MakeIpv4(10, 0, 0, 10), MakeIpv4(10, 0, 0, 9), MakeIpv4(10, 0, 0, 200)}) {
        proto::StatePeer p;
        p.entry.virtualIp = ip;
        p.sendChannel = proto::kChannelRelay;
        n.peers.push_back(p);
    }
    s.networks = {n};
    Report(s);
    registry_.SetDword(kSettingsKey, "displayMode", kShowAddress);
    core_.LoadSettings();
    EXPECT_EQ(Labels()[0].second,
              (std::vector<std::string>{"10.0.0.2", "10.0.0.9", "10.0.0.10", "10.0.0.200", "10.0.0.1"}));
    // The key: "0" online or self, "9" offline, then the padded address.
    EXPECT_EQ(NodeOrderKey(core_.networks(), MakeIpv4(10, 0, 0, 1), kSelfIp), "9010.000.000.001");
    EXPECT_EQ(NodeOrderKey(core_.networks(), kSelfIp, kSelfIp), "0010.000.000.002");
}

TEST_F(ShellCoreTest, ReportsChangeOnlyWhatChangedInTheTree) {
    // The tree's second entry, after the start-up's; with no networks the header is not touched.
    Report(testing::NotConnectedState());
    EXPECT_TRUE(view_.trees.back().networks.empty());
    EXPECT_EQ(view_.headers, 0);
    EXPECT_EQ(view_.trees.size(), 2u);

    // The first report with networks: both created, every node added.
    Report(testing::LabState());
    EXPECT_EQ(view_.addresses, std::vector<Ipv4>{kSelfIp});
    // The header changes once, with the first report that has networks.
    EXPECT_EQ(view_.headers, 1);
    const TreeChanges& first = view_.trees.back();
    ASSERT_EQ(first.networks.size(), 2u);
    EXPECT_TRUE(first.networks[0].created);
    EXPECT_EQ(first.networks[0].added.size(), 4u);
    EXPECT_EQ(first.networks[0].order, (std::vector<Ipv4>{kSelfIp, kBobIp, kCarolIp, kDanIp}));

    // The same report again changes nothing.
    Report(testing::LabState());
    // An identical report still lists each network in its TreeChanged, but with every flag off and
    // every list empty.
    for (const auto& n : view_.trees.back().networks) {
        EXPECT_FALSE(n.created || n.reorder) << n.name;
        EXPECT_TRUE(n.added.empty() && n.removed.empty() && n.updated.empty()) << n.name;
    }
    EXPECT_EQ(view_.headers, 1);

    // Dan comes online (relayed): his image changes, and he stays last. Carol
    // leaves lab, and zoo goes.
    proto::StateReport s = testing::LabState();
    // Dan gets a peer entry with a public address but no channel set, which makes his image
    // kOther, the same as Carol's relayed entry.
    proto::StatePeer dan;
    dan.entry.virtualIp = kDanIp;
    dan.entry.publicIp = MakeIpv4(198, 18, 0, 5);
    s.networks[0].peers.push_back(dan);
    std::erase_if(s.networks[0].members, [](const proto::StateMember& m) { return m.virtualIp == kCarolIp; });
    s.networks.resize(1);
    Report(s);
    const TreeChanges& c = view_.trees.back();
    // Networks missing from the report come back by name in removedNetworks, and lab lists only
    // Carol's removal and Dan's new image.
    EXPECT_EQ(c.removedNetworks, std::vector<std::string>{"zoo"});
    ASSERT_EQ(c.networks.size(), 1u);
    EXPECT_EQ(c.networks[0].removed, std::vector<Ipv4>{kCarolIp});
    ASSERT_EQ(c.networks[0].updated.size(), 1u);
    EXPECT_EQ(c.networks[0].updated[0], (TreeNode{kDanIp, NodeImage::kOther, "dan"}));
    EXPECT_TRUE(c.networks[0].reorder);
    EXPECT_EQ(c.networks[0].order, (std::vector<Ipv4>{kSelfIp, kBobIp, kDanIp}));
    EXPECT_EQ(view_.headers, 2);  // two networks, then one
}

TEST_F(ShellCoreTest, GivenNamesReplaceOwnNamesAndGoOutWithTheWholeMap) {
    Report(testing::LabState());
    EXPECT_EQ(core_.LabelOf(kBobIp), "10.0.0.3 - bob");
    // SetGivenName returns no refusal when it accepts, and the label then shows the given name in
    // place of the node's own.
    ASSERT_EQ(core_.SetGivenName(kBobIp, "Bobby"), std::nullopt);
    EXPECT_EQ(core_.LabelOf(kBobIp), "10.0.0.3 - Bobby");
    auto sent = Commands(1);
    ASSERT_EQ(sent.size(), 1u);
    // The map is 0x6c = 108 bytes, little-endian in its first two: 28 bytes of head and own name,
    // then four 20-byte entries, each an address with its lowest octet first and a 16-byte name,
    // filled only for Bob.
    EXPECT_EQ(HexOf(sent[0]), HexOf(Bytes().Hex("6c00 6d 00 0200000a").Text("alice", 16).Hex("0000 0400")
                                        .Hex("0200000a").Zeros(16).Hex("0300000a").Text("Bobby", 16)
                                        .Hex("0400000a").Zeros(16).Hex("0500000a").Zeros(16).get()));
    // Its own name again: the given name goes; the same name again sends nothing.
    ASSERT_EQ(core_.SetGivenName(kBobIp, "bob"), std::nullopt);
    EXPECT_EQ(core_.names().at(kBobIp).givenName, "");
    EXPECT_EQ(core_.LabelOf(kBobIp), "10.0.0.3 - bob");
    ASSERT_EQ(core_.SetGivenName(kBobIp, ""), std::nullopt);
    EXPECT_EQ(Commands(2).size(), 2u);
    // A refused name is not stored and raises no NamesChanged, so the two accepted changes give
    // names == 2.
    EXPECT_EQ(*core_.SetGivenName(kBobIp, "bo:b"), "The name \"bo:b\" contains a colon.");
    EXPECT_EQ(view_.names, 2);
    // The title puts the address in brackets after a name, or shows the address alone when there
    // is none.
    EXPECT_EQ(AddNicknameTitle(kBobIp, "bob"), "Add nickname for bob(10.0.0.3):");
    EXPECT_EQ(AddNicknameTitle(kDanIp, ""), "Add nickname for 10.0.0.5:");
}

TEST_F(ShellCoreTest, MenusFollowConnectionSelectionAndRole) {
    // Before the first report the tray menu has no Create or Join, and the tip says it is
    // connecting; after it, both appear and the tip shows the own address.
    EXPECT_EQ(Ids(core_.TrayMenuEntries()),
              (std::vector<MenuId>{MenuId::kRestore, MenuId::kSeparator, MenuId::kSystemConfiguration,
                                   MenuId::kSeparator, MenuId::kAbout, MenuId::kSeparator, MenuId::kExit}));
    EXPECT_EQ(core_.TrayTip(), "Rezazid ODO\nBeing connected to the server....");
    Report(testing::LabState());
    EXPECT_EQ(Ids(core_.TrayMenuEntries()),
              (std::vector<MenuId>{MenuId::kRestore, MenuId::kSeparator, MenuId::kCreate, MenuId::kJoin,
                                   MenuId::kSeparator, MenuId::kSystemConfiguration, MenuId::kSeparator,
                                   MenuId::kAbout, MenuId::kSeparator, MenuId::kExit}));
    EXPECT_EQ(core_.TrayTip(), "Rezazid ODO\n10.0.0.2");

    using M = MenuId;
    struct Case {
        std::string network;
        Ipv4 node;
        std::vector<M> menu;
        std::vector<M> networkMenu;
    };
    // Kept apart because with nothing selected the Network submenu has only these two entries.
    const std::vector<M> createJoin = {M::kCreate, M::kJoin};
    const Case cases[] = {
        // The node itself: Copy IP Address only.
        {"lab", kSelfIp, {M::kCopyIp, M::kSeparator, M::kNetwork, M::kSeparator, M::kSystemConfiguration},
         {M::kSetting, M::kSeparator, M::kCreate, M::kJoin, M::kSeparator, M::kDelete}},
        // A live peer.
        {"lab", kBobIp,
         {M::kSendMessage, M::kSeparator, M::kCopyIp, M::kPing, M::kNodeTip, M::kAddNickname, M::kSeparator,
          M::kNetwork, M::kSeparator, M::kSystemConfiguration},
         {M::kSetting, M::kSeparator, M::kCreate, M::kJoin, M::kSeparator, M::kDelete}},
        // An offline node: no message, ping or tip.
        {"lab", kDanIp,
         {M::kCopyIp, M::kAddNickname, M::kSeparator, M::kNetwork, M::kSeparator, M::kSystemConfiguration},
         {M::kSetting, M::kSeparator, M::kCreate, M::kJoin, M::kSeparator, M::kDelete}},
        // A network this node neither owns nor administers: Leave only.
        {"zoo", 0, {M::kNetwork, M::kSeparator, M::kSystemConfiguration},
         {M::kCreate, M::kJoin, M::kSeparator, M::kLeave}},
        // Nothing selected.
        {"", 0, {M::kNetwork, M::kSeparator, M::kSystemConfiguration}, createJoin},
    };
    // lab is owned by this node, so its submenu offers Setting and Delete; zoo is neither owned
    // nor administered, so only Leave.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network + " " + IpText(c.node));
        core_.SelectItem(c.network, c.node);
        const auto menu = core_.ContextMenuEntries(true);
        EXPECT_EQ(Ids(menu), c.menu);
        auto sub = std::find_if(menu.begin(), menu.end(), [](const MenuEntry& e) { return e.id == M::kNetwork; });
        ASSERT_NE(sub, menu.end());
        EXPECT_EQ(Ids(sub->submenu), c.networkMenu);
    }
    // Without chat the first two entries go.
    core_.SelectItem("lab", kBobIp);
    // Without chat, Send Message and the separator after it go, so Copy IP Address comes first.
    EXPECT_EQ(Ids(core_.ContextMenuEntries(false))[0], M::kCopyIp);
    // An administrator who does not own the network may change its settings
    // but not delete it.
    proto::StateReport s = testing::LabState();
    s.networks[1].admins.push_back(kSelfIp);
    Report(s);
    core_.SelectItem("zoo", kCarolIp);
    const auto menu = core_.ContextMenuEntries(true);
    // The context menu ends with Network, a separator and System Configuration, so the Network
    // submenu sits three from the end; as administrator, Setting appears but Leave still takes
    // Delete's place.
    EXPECT_EQ(Ids(menu[menu.size() - 3].submenu),
              (std::vector<M>{M::kSetting, M::kSeparator, M::kCreate, M::kJoin, M::kSeparator, M::kLeave}));
    // Not connected: no Network submenu.
    Report(testing::NotConnectedState());
    core_.ClearSelection();
    // Not connected, the Network submenu is gone but the separator before System Configuration
    // stays.
    EXPECT_EQ(Ids(core_.ContextMenuEntries(true)), (std::vector<M>{M::kSeparator, M::kSystemConfiguration}));
}

TEST_F(ShellCoreTest, SelectionIsASnapshotWithTheNodesPeerEntry) {
    Report(testing::LabState());
    core_.SelectItem("lab", kBobIp);
    // The selection is copied out, so later reports cannot change what the test holds.
    const Selection picked = core_.selection();
    EXPECT_EQ(picked.network.name, "lab");
    EXPECT_EQ(picked.node.entry.publicIp, MakeIpv4(198, 18, 0, 3));
    EXPECT_TRUE(picked.LivePeer());
    const NodeTip tip = core_.SelectedNodeTip();
    EXPECT_EQ(tip.virtualAddress, "10.0.0.3");
    EXPECT_EQ(tip.realAddress, "198.18.0.3 : 10101");
    EXPECT_EQ(tip.tunnel, "Directly connected");
    EXPECT_EQ(tip.nickname, "bob");
    core_.SelectItem("lab", kDanIp);  // no peer entry: only the address
    // A member without a peer entry gets an entry holding only its virtual address, and LivePeer
    // is false for it.
    EXPECT_EQ(core_.selection().node.entry, (proto::PeerEntry{{}, kDanIp, 0, 0, 0, 0}));
    EXPECT_FALSE(core_.selection().LivePeer());
    // Later reports leave the selection as it was taken.
    core_.SelectItem("lab", kBobIp);
    // A report without lab still leaves the selection on lab, since it was taken as a snapshot.
    Report(testing::NoNetworkState());
    EXPECT_EQ(core_.selection().network.name, "lab");
    EXPECT_EQ(TunnelKind(0), "Unknown");
    EXPECT_EQ(TunnelKind(1), "transfer by server");
    EXPECT_EQ(TunnelKind(3), "Directly connected by LAN");
}

TEST_F(ShellCoreTest, CreateAndJoinChecksAndTheirCommands) {
    Report(testing::NoNetworkState());
    struct Case {
        bool join;
        std::string name, password;
        std::optional<std::string> refusal;
    };
    // The name's length is checked before its password, and joining accepts an empty password;
    // only the two accepted cases send, counted in `sent`.
    const Case cases[] = {
        {false, "ab", "secret42", text::kNameLength},
        {false, "lab", "short", text::kPasswordLength},
        {false, "my net", "secret42", "The network name \"my net\" contains a space."},
        {false, "colon:net", "secret42", "The network name \"colon:net\" contains a colon."},
        {false, "pwnet", "pass:word", "The password \"pass:word\" contains a colon."},
        {false, "bad\xff", "secret42", "The network name \"bad\xff\" is not valid UTF-8."},
        {true, "ab", "", text::kNameLength},
        {true, "tab\tnet", "", "The network name \"tab\tnet\" contains a control character."},
        {true, "open", "", std::nullopt},  // joining takes an empty password
        {false, "new", "secret42", std::nullopt},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // BeginNewNetwork is called before each attempt, as the dialog would do before every
        // create or join.
        core_.BeginNewNetwork();
        const Refusal r = c.join ? core_.JoinNetwork(c.name, c.password) : core_.CreateNetwork(c.name, c.password);
        EXPECT_EQ(r, c.refusal);
        if (!r) ++sent;
    }
    auto commands = Commands(sent);
    ASSERT_EQ(commands.size(), 2u);
    // The join is 0x38 = 56 bytes: 4 of head, 6, 4 and 10 more before the 16-byte name and 16 zero
    // bytes.
    EXPECT_EQ(HexOf(commands[0]), HexOf(Bytes().Hex("3800 69 00 021122334455 0200000a").Zeros(10).Text("open", 16)
                                            .Zeros(16).get()));
    // 94 bytes whatever the name and password, both flags and lists empty.
    EXPECT_EQ(HexOf(commands[1]), HexOf(Bytes().Hex("5e00 66 00 021122334455 0200000a").Zeros(10).Text("new", 16)
                                            .Text("secret42", 16).Zeros(38).get()));
    // A text field keeps 15 bytes, never half a character.
    EXPECT_EQ(FieldText("twenty-characters-xx"), "twenty-characte");
    EXPECT_EQ(FieldText("\xe7\xbd\x91\xe7\xbb\x9c\xe7\xbd\x91\xe7\xbb\x9c\xe7\xbd\x91\xe7\xbb\x9c"),
              "\xe7\xbd\x91\xe7\xbb\x9c\xe7\xbd\x91\xe7\xbb\x9c\xe7\xbd\x91");
    EXPECT_EQ(FieldText("abcdefghijklmn\xc3\xa9"), "abcdefghijklmn");
}

TEST_F(ShellCoreTest, NetworkSettingSendsOnlyChanges) {
    Report(testing::LabState());
    // lab as reported has approval and lock off, the node itself as its only administrator and an
    // empty blacklist.
    core_.SelectItem("lab", 0);
    struct Case {
        bool approval, locked;
        std::vector<std::string> admins, blacklist;
        bool sends;
    };
    const Case cases[] = {
        {false, false, {"10.0.0.2"}, {}, false},                      // nothing changed
        {false, false, {"10.0.0.2", "10.0.0.2"}, {}, false},          // duplicates merge
        {true, false, {"10.0.0.2"}, {}, true},                        // approval on
        {false, false, {"10.0.0.2"}, {"10.0.0.9"}, true},             // first blacklist entry
        {false, false, {"10.0.0.2", "10.0.0.200"}, {}, true},         // an administrator above all
        {false, false, {}, {}, true},                                 // the last line removed
    };
    size_t sent = 0;
    // No report arrives between calls, so each case is compared with lab as reported, not with the
    // case before; reselecting takes a fresh copy each time.
    for (const auto& c : cases) {
        core_.SelectItem("lab", 0);
        EXPECT_EQ(core_.UpdateSelectedNetwork(c.approval, c.locked, c.admins, c.blacklist), c.sends);
        sent += c.sends;
    }
    const auto commands = Commands(sent);
    ASSERT_EQ(commands.size(), sent);
    // The update carries the network's password and both sets, ascending.
    EXPECT_EQ(HexOf(commands[2]), HexOf(Bytes().Hex("6600 67 00 021122334455 0200000a").Zeros(10).Text("lab", 16)
                                            .Text("secret42", 16).Hex("00 00 0200 0200000a c800000a 0000")
                                            .Zeros(32).get()));
    // ParseAddIp needs all four parts of the address and refuses three.
    EXPECT_EQ(ParseAddIp("10.0.0.7"), MakeIpv4(10, 0, 0, 7));
    EXPECT_EQ(ParseAddIp("10.0.0"), std::nullopt);
}

TEST_F(ShellCoreTest, LeaveAndDeleteSendTheirCommands) {
    Report(testing::LabState());
    core_.SelectItem("zoo", kCarolIp);
    core_.LeaveSelectedNetwork();
    core_.SelectItem("lab", 0);
    core_.DeleteSelectedNetwork();
    const auto commands = Commands(2);
    ASSERT_EQ(commands.size(), 2u);
    // A leave is 56 bytes carrying the network's name and a zeroed password field; the delete is
    // checked only by its command code.
    EXPECT_EQ(HexOf(commands[0]), HexOf(Bytes().Hex("3800 6a 00 021122334455 0200000a").Zeros(10).Text("zoo", 16)
                                            .Zeros(16).get()));
    EXPECT_EQ(proto::CommandOf(commands[1]), proto::kDeleteNetwork);
    EXPECT_EQ(ConfirmLeaveText("zoo"), "Sure to exit from the network: \"zoo\"?");
    EXPECT_EQ(ConfirmDeleteText("lab"), "Sure to delete the network: \"lab\"?");
    EXPECT_EQ(ConfirmRemoveIpText("10.0.0.9"), "Sure to delete IP:\" 10.0.0.9 \"from the list?");
}

TEST_F(ShellCoreTest, JoinRequestsAreListedOnceAndAnsweredByTheList) {
    Report(testing::LabState());
    // Builds a 56-byte request whose sender bytes and address differ for Dan and for 10.0.0.7.
    const auto request = [](const std::string& network, Ipv4 ip) {
        return Bytes().Hex("3800 6c 00 02aabbccdd").Hex(ip == kDanIp ? "05" : "07")
            .Hex(ip == kDanIp ? "0500000a" : "0700000a").Zeros(10).Text(network, 16).Zeros(16).get();
    };
    Send(request("lab", MakeIpv4(10, 0, 0, 7)), [&] { return view_.requests == 1; });
    // The repeat still raises ShowJoinRequests, but the list keeps one line for it.
    Send(request("lab", MakeIpv4(10, 0, 0, 7)), [&] { return view_.requests == 2; });  // the same again
    Send(request("lab", kDanIp), [&] { return view_.requests == 3; });
    Send(request("cafe", kDanIp), [&] { return view_.requests == 4; });
    const auto lines = core_.joinRequests().Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].second, "10.0.0.5 Request to join in cafe");
    EXPECT_EQ(lines[1].first, "lab10.0.0.5");
    EXPECT_EQ(lines[2].second, "10.0.0.7 Request to join in lab");

    // Refusing sends nothing; allowing sends an answer that echoes the request's sender bytes and
    // address after this node's own.
    core_.RefuseJoin("cafe10.0.0.5");  // sends nothing
    core_.AllowJoin("lab10.0.0.7");
    auto commands = Commands(1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(HexOf(commands[0]), HexOf(Bytes().Hex("3800 6c 00 021122334455 0200000a 02aabbccdd07 0700000a")
                                            .Text("lab", 16).Zeros(16).get()));
    EXPECT_EQ(core_.joinRequests().size(), 1u);
    // AllowAll answers the one request left, making two commands in all; RefuseAll on an empty
    // list sends nothing more.
    core_.AllowAll();
    EXPECT_TRUE(core_.joinRequests().empty());
    EXPECT_EQ(Commands(2).size(), 2u);
    core_.RefuseAll();
    EXPECT_EQ(Commands(2).size(), 2u);
}

TEST_F(ShellCoreTest, APasswordNoticeThatDemandsItLeavesTheNetworkOnce) {
    Report(testing::LabState());
    // Not verified: listed, but nothing opens.
    Send(proto::BuildPasswordNotice(kCarolIp, kSelfIp, 0, "zoo"), [&] { return core_.notices().size() == 1; });
    EXPECT_EQ(view_.infos, 0);
    // For a network the shell does not list: ignored.
    Send(proto::BuildPasswordNotice(kCarolIp, kSelfIp, 1, "other"), [&] { return true; });
    // Verified: the dialog opens, shows both, and leaves lab.
    Send(proto::BuildPasswordNotice(kBobIp, kSelfIp, 1, "lab"), [&] { return view_.infos == 1; });
    core_.SetNetworkInfoOpen(true);
    // Each listed notice is returned once: the verified one for lab says it will leave, the one
    // for zoo that it cannot communicate.
    EXPECT_EQ(core_.RefreshNetworkInfo(),
              (std::vector<std::string>{
                  "Incongruous with the password lab : 10.0.0.3 and will exit from the network. ",
                  "Incongruous with the password zoo : 10.0.0.4, and cannot communicate normally."}));
    auto commands = Commands(1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(HexOf(commands[0]), HexOf(Bytes().Hex("3800 6a 00 021122334455 0200000a").Zeros(10).Text("lab", 16)
                                            .Zeros(16).get()));
    EXPECT_TRUE(core_.RefreshNetworkInfo().empty());  // each shown once
    // More notices for lab until the report drops it: no second leave.
    Send(proto::BuildPasswordNotice(kCarolIp, kSelfIp, 1, "lab"), [&] { return true; });
    core_.Tick();
    EXPECT_TRUE(core_.RefreshNetworkInfo().empty());
    proto::StateReport left = testing::LabState();
    left.networks.erase(left.networks.begin());
    Report(left);
    EXPECT_EQ(fake_.Commands().size(), 1u);
    // Dropping lab from the report takes its notice off the list, and zoo's remains.
    EXPECT_EQ(core_.notices().size(), 1u);  // zoo's stays
    // Another open of the dialog shows what is still listed.
    core_.SetNetworkInfoOpen(false);
    // Closing the dialog lets the next refresh return what is still listed.
    EXPECT_EQ(core_.RefreshNetworkInfo().size(), 1u);
}

TEST_F(ShellCoreTest, ControlRepliesBecomeTheirDialogsOncePerRun) {
    Report(testing::NoNetworkState());
    // Builds a 37-byte (0x25) reply, four bytes of head and 33 zeros, with bytes 4, 13 and 14 set
    // by the caller.
    const auto reply = [](uint8_t kind, uint8_t b13, uint8_t b14) {
        std::vector<uint8_t> p = Bytes().Hex("2500 63 00").Zeros(33);
        p[4] = kind;
        p[13] = b13;
        p[14] = b14;
        return p;
    };
    Send(reply(1, 16, 'm'), [&] { return view_.errors.size() == 1; });
    // The same reply again raises no second error; it is only received with a later pump.
    Send(reply(1, 16, 'm'), [&] { return true; });  // shown once per run
    Send(reply(1, 21, 0), [&] { return view_.versions.size() == 1; });
    Send(reply(1, 16, 0), [&] { return true; });
    Send(proto::BuildNetworkRefusal(proto::ctl::kKindCreateRefused, "full", true), [&] { return view_.errors.size() == 2; });
    Send(proto::BuildNetworkExists("lab"), [&] { return view_.errors.size() == 3; });
    Send(proto::BuildNetworkRefusal(proto::ctl::kKindJoinRefused, "crowd", true), [&] { return view_.errors.size() == 4; });
    Send(proto::BuildNetworkRefusal(proto::ctl::kKindJoinRefused, "nowhere", false), [&] { return view_.errors.size() == 5; });
    // A last tick and a full 3 s pump, which always times out, let any late dialog reach the view
    // before the lists are checked.
    core_.Tick();
    PumpUntil([] { return false; });
    EXPECT_EQ(view_.errors, (std::vector<std::string>{
                                "Fail to login. The users in total have reached the maximum.",
                                "Fail to create the network:\"full\".\n Networks in total reach the maximum.",
                                "Failed to create the network: \n  \u201clab\u201d has  already existed",
                                "Fail to join the network:\"crowd\".\n  Users of the network in total  reach the maximum.",
                                "Failed to join in the network: \n \u201cnowhere\u201d doesn't existed"}));
    ASSERT_EQ(view_.versions.size(), 1u);
    EXPECT_EQ(view_.versions[0],
              "The version in use doesn't correspond with the server:\nVersion of the server: 2.1\n"
              "Version of your software: 1.6\nPlease contact with the administrator to update to the latest "
              "software version");
    // VersionText puts a decimal point between the tens and the units: 16 gives "1.6", as 21 gives
    // the server's "2.1".
    EXPECT_EQ(VersionText(16), "1.6");
}

TEST_F(ShellCoreTest, TheOwnAddressSavesOnceAndTheServersNicknameFillsAnEmptyOne) {
    Report(testing::NotConnectedState());
    // No own address yet, so nothing has been saved.
    EXPECT_FALSE(registry_.GetDword(kSettingsKey, "serverPort").has_value());
    Report(testing::LabState());
    EXPECT_EQ(registry_.GetDword(kSettingsKey, "serverPort"), 11118u);  // saved: all seven values
    EXPECT_EQ(view_.addresses, std::vector<Ipv4>{kSelfIp});
    // With the value deleted, a second report with the same address does not save again; a later
    // report without an address reports 0.
    registry_.DeleteValue(kSettingsKey, "serverPort");
    Report(testing::LabState());
    EXPECT_FALSE(registry_.GetDword(kSettingsKey, "serverPort").has_value());
    Report(testing::NotConnectedState());
    EXPECT_EQ(view_.addresses, (std::vector<Ipv4>{kSelfIp, 0}));

    // The nickname lists: an empty own nickname takes the server's.
    registry_.SetString(kSettingsKey, "nickname", "");
    core_.LoadSettings();
    // "al:ce" has a colon, so the settings refuse it and the nickname stays empty; "alice" is then
    // taken and saved.
    proto::Nickname lists{1, kSelfIp, "al:ce", {{kBobIp, "robert"}}, {{kDanIp, "danny"}}};
    Send(proto::BuildNickname(lists), [&] { return view_.names == 1; });
    EXPECT_EQ(core_.settings().nickname, "");  // not one the settings can hold
    lists.nickname = "alice";
    Send(proto::BuildNickname(lists), [&] { return view_.names == 2; });
    EXPECT_EQ(core_.settings().nickname, "alice");
    EXPECT_EQ(registry_.GetString(kSettingsKey, "nickname", 16), "alice");
    // Display names come from the lists the server sent, Bob's and Dan's alike.
    EXPECT_EQ(core_.DisplayNameOf(kBobIp), "robert");
    EXPECT_EQ(core_.DisplayNameOf(kDanIp), "danny");
}

TEST_F(ShellCoreTest, SystemConfigurationChecksAndEffects) {
    Report(testing::LabState());
    SystemConfigInput in = SystemConfigFields(core_.settings());
    EXPECT_EQ(in.serverPort, "11118");
    struct Case {
        std::function<void(SystemConfigInput&)> edit;
        std::string refusal;
    };
    // Each case changes one field of the valid input and must be refused with its own message,
    // leaving nothing saved.
    const Case cases[] = {
        {[](SystemConfigInput& i) { i.serverPort = "70000"; },
         "The server port \"70000\" must be a number from 1 to 65535."},
        {[](SystemConfigInput& i) { i.serverPort = "port"; }, "The server port \"port\" must be a number from 1 to 65535."},
        {[](SystemConfigInput& i) { i.serverAddr = "a b"; },
         "The server address \"a b\" must be at most 31 characters without spaces."},
        {[](SystemConfigInput& i) { i.nickname = "al:ce"; }, "The name of the local \"al:ce\" contains a colon."},
        {[](SystemConfigInput& i) { i.nickname = ""; }, "The name of the local \"\" has 0 bytes; it must have 1 to 15."},
    };
    for (const auto& c : cases) {
        SystemConfigInput bad = in;
        c.edit(bad);
        EXPECT_EQ(core_.ApplySystemConfiguration(bad), c.refusal);
    }
    // Only the directory: saved, nothing sent, no restart.
    in.fileDir = root_.path() + "/files";
    // Only the directory changed: it is saved and created, nothing is sent and the service is not
    // restarted.
    EXPECT_EQ(core_.ApplySystemConfiguration(in), std::nullopt);
    EXPECT_EQ(registry_.GetString(kSettingsKey, "fileDir", 260), root_.path() + "/files");
    EXPECT_TRUE(std::filesystem::is_directory(root_.path() + "/files"));
    EXPECT_FALSE(service_.busy());
    // The nickname: saved, sent with the name map, and said in every hello.
    in.nickname = "alicia";
    EXPECT_EQ(core_.ApplySystemConfiguration(in), std::nullopt);
    auto commands = Commands(1);
    ASSERT_EQ(commands.size(), 1u);
    proto::Nickname sent;
    ASSERT_TRUE(proto::ParseNickname(commands[0], sent));
    EXPECT_EQ(sent.nickname, "alicia");
    EXPECT_EQ(sent.names.size(), 4u);
    core_.Tick();
    // The hello may already have gone out before the wait starts, so a last hello with the new
    // nickname passes too.
    ASSERT_TRUE(fake_.WaitHellos(fake_.Hellos() + 1, 3000) || fake_.LastHelloNickname() == "alicia");
    EXPECT_EQ(fake_.LastHelloNickname(), "alicia");
    EXPECT_EQ(core_.LabelOf(kSelfIp), "10.0.0.2 - alicia");
    EXPECT_FALSE(service_.busy());
}

#ifdef FAKE_LUMO_PATH
// The service "Lumo" under the built-in supervisor: the start-up starts it,
// a new server restarts it (the new instance reads the new address), the
// restart watch restarts it every 90 s while not connected, Exit stops it.
TEST_F(ShellCoreTest, ServiceControlStartsRestartsAndStopsTheService) {
    ASSERT_TRUE(manager_->Create({kServiceName, "Lumo", FAKE_LUMO_PATH, {}, {}}));
    // Stops the service when the test ends, even when an ASSERT returns early.
    struct Stop {
        platform::ServiceManager& m;
        ~Stop() { platform::StopAndWait(m, kServiceName); }
    } stop{*manager_};
    // Each round sleeps 50 ms of real time, moves the manual clock by the same 50 ms and polls,
    // for at most 200 rounds; true once the service control is no longer busy.
    const auto waitIdle = [&] {
        for (int i = 0; i < 200 && service_.busy(); ++i) {
            ::usleep(50000);
            clock_.Advance(50);
            service_.Poll();
        }
        return !service_.busy();
    };
    EXPECT_FALSE(service_.QueryRunning());
    core_.Start();
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(service_.QueryRunning());

    SystemConfigInput in = SystemConfigFields(core_.settings());
    in.serverAddr = "198.18.0.1";
    ASSERT_EQ(core_.ApplySystemConfiguration(in), std::nullopt);
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(service_.QueryRunning());
    std::ifstream out(root_.path() + "/run/lumo/Lumo.out");
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    // The test program writes one line per start with the address it read: empty at start-up, then
    // the new one, which shows the restart read the saved settings.
    EXPECT_EQ(text, "serverAddr= serverPort=11118\nserverAddr=198.18.0.1 serverPort=11118\n");

    // Not connected: the first tick sets the stamp, the restart comes 90 s later.
    fake_.SetAnswering(false);
    const auto pidOf = [&] { return platform::ReadProcessFile(platform::PidFilePath(kServiceName)); };
    const auto before = pidOf();
    // The first tick without an address sets the stamp; 89 s later nothing happens, and at 90 s
    // the restart begins and the service gets a new process id.
    core_.Tick();
    clock_.Advance(89000);
    core_.Tick();
    EXPECT_FALSE(service_.busy());
    clock_.Advance(1000);
    core_.Tick();
    EXPECT_TRUE(service_.busy());
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(service_.QueryRunning());
    EXPECT_NE(pidOf(), before);

    bool stopped = false;
    core_.Exit([&](bool ok) { stopped = ok; });
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(service_.QueryRunning());
    const auto commands = fake_.Commands();
    ASSERT_FALSE(commands.empty());
    // The last command the fake got is 56 bytes: four of head with command 0x6f, then 53 zeros.
    EXPECT_EQ(HexOf(commands.back()), HexOf(Bytes().Hex("3800 6f").Zeros(53).get()));
}

// A user the service does not answer: the shell says why instead of
// "Logging...", and neither starts nor restarts the service, which would
// only ask for a password every 90 s.
TEST_F(ShellCoreTest, AUserWhoMayNotControlTheServiceIsToldSoAndNeverStartsIt) {
    ASSERT_TRUE(manager_->Create({kServiceName, "Lumo", FAKE_LUMO_PATH, {}, {}}));
    fake_.SetAnswering(false);
    ServiceLink link{fake_.endpoint()};
    // The core built with `false` as its last dependency, facing a service that never answers,
    // stays idle through 200 simulated seconds, while the fixture's core still shows its usual
    // texts.
    ShellCore denied{{link, registry_, service_, clock_, view_, false}};
    ASSERT_TRUE(denied.Start());
    EXPECT_FALSE(service_.busy());
    for (int i = 0; i < 200; ++i) {
        denied.Tick();
        clock_.Advance(1000);
    }
    EXPECT_FALSE(service_.busy());
    EXPECT_FALSE(service_.QueryRunning());
    EXPECT_STREQ(denied.WaitingText(), text::kNotPermitted);
    EXPECT_EQ(denied.TrayTip(), std::string(text::kCaption) + "\n" + text::kNotPermitted);
    EXPECT_STREQ(core_.WaitingText(), text::kLogging);
    EXPECT_EQ(core_.TrayTip(), std::string(text::kCaption) + "\n" + text::kConnecting);
}
#endif

TEST(RestartWatchTest, EveryNinetySecondsFromTheFirstTickWithoutAnAddress) {
    // The first tick at 1000 sets the stamp; 91000 - 1000 = 90000 restarts and moves the stamp to
    // 91000, so the next restart comes at 181000.
    RestartWatch watch;
    struct Step {
        uint32_t at;
        bool restart;
    };
    // The stamp is set by the first tick and moves with each restart.
    const Step steps[] = {{1000, false}, {2000, false}, {90999, false}, {91000, true},
                          {92000, false}, {180999, false}, {181000, true}};
    for (const auto& s : steps) EXPECT_EQ(watch.Tick(s.at), s.restart) << s.at;
    // The clock's wrap-around changes nothing.
    RestartWatch wrapped;
    // 0xFFFFF000 + 90000 wraps past 2^32 to 85904, yet the unsigned difference from the stamp is
    // still 90000.
    EXPECT_FALSE(wrapped.Tick(0xFFFFF000u));
    EXPECT_FALSE(wrapped.Tick(0xFFFFF000u + 89999u));
    EXPECT_TRUE(wrapped.Tick(0xFFFFF000u + 90000u));
}

}  // namespace
}  // namespace lumo::shell
