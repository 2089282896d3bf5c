// The real LumoServer program with its real database file, driven by
// simulated PCs over UDP on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "platform/whole_file.h"
#include "protocol/build_version.h"
#include "protocol/update_signature.h"
#include "server/command_line.h"
#include "server/directory.h"
#include "tests/elf_image.h"
#include "tests/server/server_process.h"

namespace lumo::server::test {
namespace {

using namespace lumo::proto;

// Each test gets a fresh temporary data directory and a server on a free port. port_ is chosen
// once and reused by StartServer, so a restarted server listens where existing UdpPc objects
// already send.
class ServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(dir_.path());
        ASSERT_TRUE(StartServer()) << server_->OutputText();
    }
    // Tests that killed the server leave it not running; a server that still runs must end on
    // SIGTERM with exit code 0.
    void TearDown() override {
        if (server_->running()) {
            EXPECT_EQ(server_->Stop(), 0);
        }
    }
    bool StartServer() { return server_->Start(port_ ? port_ : (port_ = FreeUdpPort())); }
    void RestartServer() {
        ASSERT_EQ(server_->Stop(), 0);
        ASSERT_TRUE(StartServer()) << server_->OutputText();
    }
    std::unique_ptr<UdpPc> NewPc(int n) { return std::make_unique<UdpPc>(n, port_); }
    // PCs are numbered first, first+1 and so on; a count of 0 returns an empty vector for the test
    // to fill.
    std::vector<std::unique_ptr<UdpPc>> RegisteredPcs(int count, int first = 1) {
        std::vector<std::unique_ptr<UdpPc>> pcs;
        for (int i = 0; i < count; ++i) {
            pcs.push_back(NewPc(first + i));
            EXPECT_TRUE(pcs.back()->Register());
        }
        return pcs;
    }
    // A command, then the registration that shows its outcome; what the
    // command caused to be sent back arrives before the RegisterRESP.
    RegisterResp Do(UdpPc& pc, const std::vector<uint8_t>& command,
                    std::vector<std::vector<uint8_t>>* replies = nullptr) {
        // The server handles one socket's datagrams in order, so whatever the command caused,
        // refusals for example, lands in `replies` before the RegisterRESP that ends the wait. A
        // failed registration yields a default RegisterResp; its network list is empty, so
        // FindNetwork returns nullptr.
        pc.Send(command);
        return pc.Register(replies).value_or(RegisterResp{});
    }
    std::vector<uint8_t> Net(UdpPc& pc, uint8_t command, const std::string& name, Ipv4 target = 0) {
        return NetPacket(pc.pc(), command, name, target);
    }
    std::string Ip(const UdpPc& pc) { return IpText(pc.ip()); }
    static RegisterResp Reg(UdpPc& pc) { return pc.Register().value_or(RegisterResp{}); }

    // Members are destroyed in reverse order, so server_ ends the process before dir_ is
    // destroyed.
    TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerProcessTest, FirstRegistrationAndTheSamePcFromAnotherPort) {
    auto pc = NewPc(1);
    pc->pc().nickname = "alice";
    auto resp = pc->Register();
    ASSERT_TRUE(resp);
    EXPECT_GE(resp->virtualIp, MakeIpv4(10, 0, 0, 2));
    EXPECT_LE(resp->virtualIp, MakeIpv4(10, 0, 0, 237));
    // The server reports the address and port it saw the datagram come from: loopback, and this
    // PC's own socket port.
    EXPECT_EQ(resp->publicIp, platform::kLoopback);
    EXPECT_EQ(resp->publicPort, pc->endpoint().port);
    EXPECT_EQ(resp->virtualMac, pc->pc().virt);
    EXPECT_TRUE(resp->networks.empty());
    // The comparison column yields 1 or 0, so the expected row does not depend on the exact
    // registration time.
    Rows rows = Query(server_->DbPath(), "SELECT uid,pwd,nickname,physicalMac,mac,ip,networks,"
                                         "lastRegTime > 1600000000 FROM peers");
    EXPECT_EQ(rows, (Rows{{"", "", "alice", "02-50-43-00-00-01", "00-FF-4C-00-00-01",
                           IpText(resp->virtualIp), "", "1"}}));

    // The same PC (same physical MAC) behind another port keeps its address.
    auto again = NewPc(1);
    // A new UdpPc with the same number has the same PC identity but a new socket, and therefore a
    // different public port.
    auto moved = again->Register();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->virtualIp, resp->virtualIp);
    EXPECT_EQ(moved->publicPort, again->endpoint().port);
    EXPECT_NE(moved->publicPort, resp->publicPort);
    EXPECT_NE(server_->LogText().find("NEW peer: 02-50-43-00-00-01\r\n"), std::string::npos);
}

TEST_F(ServerProcessTest, RefusedRegistrations) {
    auto pc = NewPc(1);
    // Each malformed Register gets exactly the refusal with the false flag, and none of them is
    // stored.
    for (const auto& p : MalformedRegisters(pc->pc())) {
        pc->Send(p);
        auto reply = pc->Receive(5000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, RegistrationRefusal(false));
    }
    EXPECT_EQ(Query(server_->DbPath(), "SELECT count(*) FROM peers")[0][0], "0");

    // 200 PCs behind one socket fill the directory; the 201st is refused.
    auto many = NewPc(1000);
    // A single socket registers 200 different PCs by replacing its Pc each time; Register writes
    // each assigned address into that Pc.
    for (int i = 1; i <= 200; ++i) {
        many->pc() = MakePc(i);
        ASSERT_TRUE(many->Register());
    }
    // The 201st PC sends a single Register and is refused at once with the true flag, and the
    // count stays at 200.
    many->pc() = MakePc(201);
    many->Send(RegisterPacket(many->pc()));
    auto reply = many->Receive(5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, RegistrationRefusal(true));
    EXPECT_EQ(Query(server_->DbPath(), "SELECT count(*) FROM peers")[0][0], "200");
}

TEST_F(ServerProcessTest, NetworkLifecycleShowsInRepliesAndSurvivesRestarts) {
    auto pcs = RegisteredPcs(6);
    UdpPc& owner = *pcs[0];
    UdpPc& open = *pcs[1];
    UdpPc& asker = *pcs[2];
    UdpPc& banned = *pcs[3];
    UdpPc& late = *pcs[4];
    UdpPc& admin = *pcs[5];

    // Create and open join.
    RegisterResp r = Do(owner, Net(owner, kCreateNetwork, "lab"));
    // Right after creation the creator is both owner and sole member.
    const NetworkEntry* lab = FindNetwork(r, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->owner, owner.ip());
    EXPECT_EQ(lab->members, std::vector<Ipv4>{owner.ip()});
    for (UdpPc* pc : {&open, &admin}) Do(*pc, Net(*pc, kJoinNetwork, "lab"));
    // The first two values are the approval and lock flags, as the later updates and the stored
    // row show. The lists make owner and admin administrators and put banned on the blacklist; the
    // members are now owner, open and admin.
    r = Do(owner, UpdatePacket(owner.pc(), "lab", {0, 0, {owner.ip(), admin.ip()}, {banned.ip()}}));
    lab = FindNetwork(r, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->members.size(), 3u);
    EXPECT_EQ(lab->peers.size(), 3u);
    EXPECT_EQ(lab->blacklist, std::vector<Ipv4>{banned.ip()});

    // Blacklisted: ignored, no reply.
    std::vector<std::vector<uint8_t>> replies;
    // A join by a blacklisted PC produces no reply at all before the RegisterRESP.
    r = Do(banned, Net(banned, kJoinNetwork, "lab"), &replies);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(FindNetwork(r, "lab"), nullptr);

    // With approval: the request reaches the online administrators only.
    Do(owner, UpdatePacket(owner.pc(), "lab", {1, 0, {owner.ip(), admin.ip()}, {banned.ip()}}));
    asker.Send(Net(asker, kJoinNetwork, "lab"));
    // Each administrator receives exactly one kApproveJoin naming asker and lab, ahead of its
    // RegisterRESP; open, a plain member, receives nothing.
    for (UdpPc* adminPc : {&owner, &admin}) {
        std::vector<std::vector<uint8_t>> got;
        adminPc->Register(&got);
        ASSERT_EQ(got.size(), 1u);
        NetCommand ask;
        ASSERT_TRUE(ParseNetCommand(got[0], ask));
        EXPECT_EQ(ask.command, kApproveJoin);
        EXPECT_EQ(ask.virtualIp, asker.ip());
        EXPECT_EQ(ask.name, "lab");
    }
    replies.clear();
    open.Register(&replies);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(FindNetwork(Reg(asker), "lab"), nullptr);
    // An administrator approves by sending kApproveJoin with asker's address as the target;
    // asker's next reply then shows four members.
    Do(admin, Net(admin, kApproveJoin, "lab", asker.ip()));
    r = asker.Register().value_or(RegisterResp{});
    lab = FindNetwork(r, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->members.size(), 4u);

    // Locked: ignored.
    Do(owner, UpdatePacket(owner.pc(), "lab", {0, 1, {owner.ip(), admin.ip()}, {banned.ip()}}));
    // Once the lock flag is set, late's join leaves lab out of its reply.
    EXPECT_EQ(FindNetwork(Do(late, Net(late, kJoinNetwork, "lab")), "lab"), nullptr);

    // Leave, remove member.
    EXPECT_EQ(FindNetwork(Do(open, Net(open, kLeaveNetwork, "lab")), "lab"), nullptr);
    Do(admin, Net(admin, kRemoveMember, "lab", asker.ip()));
    EXPECT_EQ(FindNetwork(Reg(asker), "lab"), nullptr);
    r = owner.Register().value_or(RegisterResp{});
    lab = FindNetwork(r, "lab");
    ASSERT_NE(lab, nullptr);
    // Members come back sorted by address, hence the min and max.
    EXPECT_EQ(lab->members, (std::vector<Ipv4>{std::min(owner.ip(), admin.ip()),
                                                std::max(owner.ip(), admin.ip())}));

    // A second network to delete, and one switched off by a member.
    Do(late, Net(late, kCreateNetwork, "temp"));
    Do(owner, Net(owner, kJoinNetwork, "temp"));
    EXPECT_NE(FindNetwork(Reg(owner), "temp"), nullptr);
    // late deletes the network it created, and owner, a member, no longer sees it.
    Do(late, Net(late, kDeleteNetwork, "temp"));
    EXPECT_EQ(FindNetwork(Reg(owner), "temp"), nullptr);
    // Switching off is seen per member: admin's reply shows switchedOff 1, and owner's peer list
    // then holds only owner.
    r = Do(admin, BuildNetworkOnOff(kNetworkOff, admin.ip(), "lab"));
    EXPECT_EQ(FindNetwork(r, "lab")->switchedOff, 1);
    EXPECT_EQ(PeerIps(*FindNetwork(Reg(owner), "lab")), std::vector<Ipv4>{owner.ip()});
    // Switching on with an empty name brings owner's peer list back to two. lab is switched off
    // again so that the restart below shows the switch is not kept.
    Do(admin, BuildNetworkOnOff(kNetworkOn, admin.ip(), ""));
    EXPECT_EQ(FindNetwork(Reg(owner), "lab")->peers.size(), 2u);
    Do(admin, BuildNetworkOnOff(kNetworkOff, admin.ip(), "lab"));

    // What the database holds.
    const std::string members = EncodeIps({owner.ip(), admin.ip()});
    // Administrators and members are stored as the same encoded list and the blacklist as address
    // text followed by a blank; the flags read approval 0, lock 1.
    EXPECT_EQ(Query(server_->DbPath(), "SELECT name,owner,needApproval,locked,admins,members,blacks "
                                       "FROM networks"),
              (Rows{{"lab", Ip(owner), "0", "1", members, members, Ip(banned) + " "}}));
    // Each peer row lists its networks as names followed by a blank: "lab " for owner and admin,
    // and empty for the rest.
    Rows peerNetworks = Query(server_->DbPath(), "SELECT ip,networks FROM peers ORDER BY ip");
    for (const auto& row : peerNetworks) {
        bool member = row[0] == Ip(owner) || row[0] == Ip(admin);
        EXPECT_EQ(row[1], member ? "lab " : "") << row[0];
    }

    // After a restart: the same addresses, the same network; the switch is gone.
    const Rows before = DumpTables(server_->DbPath());
    RestartServer();
    EXPECT_EQ(DumpTables(server_->DbPath()), before);
    // Each Pc still holds its old address, so a single Register is sent, and the same address must
    // come back.
    for (auto& pc : pcs) {
        Ipv4 ip = pc->ip();
        ASSERT_TRUE(pc->Register());
        EXPECT_EQ(pc->ip(), ip);
    }
    r = admin.Register().value_or(RegisterResp{});
    lab = FindNetwork(r, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->owner, owner.ip());
    EXPECT_EQ(lab->locked, 1);
    // The lock and the blacklist come back from the database, while switchedOff is 0 again.
    EXPECT_EQ(lab->switchedOff, 0);
    EXPECT_EQ(lab->blacklist, std::vector<Ipv4>{banned.ip()});
    EXPECT_EQ(lab->members.size(), 2u);
    EXPECT_EQ(lab->peers.size(), 2u);
    EXPECT_NE(server_->LogText().find("network: lab, " + Ip(owner) + "\r\n"), std::string::npos);
}

// A second create of an existing name and a join of a missing network each send exactly one
// refusal to the sender, ahead of its RegisterRESP.
TEST_F(ServerProcessTest, CreateAndJoinRefusalsReachTheSender) {
    auto pcs = RegisteredPcs(2);
    Do(*pcs[0], Net(*pcs[0], kCreateNetwork, "lab"));
    std::vector<std::vector<uint8_t>> replies;
    Do(*pcs[1], Net(*pcs[1], kCreateNetwork, "lab"), &replies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], NetworkRefusal(3, "lab", false));
    replies.clear();
    Do(*pcs[1], Net(*pcs[1], kJoinNetwork, "none"), &replies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], NetworkRefusal(4, "none", false));
}

TEST_F(ServerProcessTest, CommandsFromAnotherEndpointAreIgnored) {
    auto pcs = RegisteredPcs(1);
    Do(*pcs[0], Net(*pcs[0], kCreateNetwork, "lab"));
    auto intruder = NewPc(50);
    // The intruder sends commands carrying pcs[0]'s identity from its own socket. Its own Register
    // is answered only after those commands were handled, so the reply read next already reflects
    // them.
    intruder->Send(Net(*pcs[0], kDeleteNetwork, "lab"));
    intruder->Send(UpdatePacket(pcs[0]->pc(), "lab", {1, 1, {}, {}}));
    EXPECT_TRUE(intruder->Register());
    const RegisterResp resp = Reg(*pcs[0]);
    const NetworkEntry* lab = FindNetwork(resp, "lab");
    ASSERT_NE(lab, nullptr);
    // Neither command took effect: lab still exists, unlocked, with its owner as the only
    // administrator.
    EXPECT_EQ(lab->locked, 0);
    EXPECT_EQ(lab->admins, std::vector<Ipv4>{pcs[0]->ip()});
}

TEST_F(ServerProcessTest, RelayedDataArrivesMarkedAndUnchanged) {
    auto pcs = RegisteredPcs(2);
    // The relayed copy differs from what was sent only in kFlagRelayed being set in the flags
    // byte.
    std::vector<uint8_t> data = DataPacket(pcs[0]->pc(), pcs[1]->pc(), 1400);
    pcs[0]->Send(data);
    auto got = pcs[1]->Receive(5000);
    ASSERT_TRUE(got);
    std::vector<uint8_t> expected = data;
    expected[data::kFlags] |= data::kFlagRelayed;
    EXPECT_EQ(*got, expected);

    Pc nobody = MakePc(77);
    nobody.ip = MakeIpv4(10, 0, 0, 238);  // never given out
    pcs[0]->Send(DataPacket(pcs[0]->pc(), nobody, 10));
    // The RegisterRESP comes after the data packet was handled, so the log line is already written
    // when it is read.
    pcs[0]->Register();
    EXPECT_NE(server_->LogText().find("ProcessReceived dest not exist: 10.0.0.238, cmd=5\n"),
              std::string::npos);
}

TEST_F(ServerProcessTest, NicknameExchange) {
    auto pcs = RegisteredPcs(3);
    UdpPc& a = *pcs[0];
    UdpPc& b = *pcs[1];
    UdpPc& c = *pcs[2];
    Do(a, Net(a, kCreateNetwork, "lab"));
    Do(b, Net(b, kJoinNetwork, "lab"));
    // Sends a Nickname request carrying this PC's own name and names for other PCs, and parses the
    // next datagram as the reply.
    auto ask = [](UdpPc& pc, const std::string& own, std::vector<NameEntry> names) {
        pc.Send(BuildNickname({0, pc.ip(), own, {}, std::move(names)}));
        Nickname reply;
        auto packet = pc.Receive(5000);
        EXPECT_TRUE(packet && ParseNickname(*packet, reply));
        return reply;
    };
    Nickname reply = ask(a, "Anna", {{b.ip(), "Bobby"}, {c.ip(), "Cee"}});
    // The reply echoes the sender's address and name. members lists lab's members sorted by
    // address, as std::map orders them, with b still named pc2; names holds what a gave, c
    // included, although c is in no shared network.
    EXPECT_EQ(reply.reply, 1);
    EXPECT_EQ(reply.virtualIp, a.ip());
    EXPECT_EQ(reply.nickname, "Anna");
    std::map<Ipv4, std::string> members{{a.ip(), "Anna"}, {b.ip(), "pc2"}};
    std::vector<NameEntry> expectMembers;
    for (const auto& [ip, name] : members) expectMembers.push_back({ip, name});
    EXPECT_EQ(reply.members, expectMembers);
    std::map<Ipv4, std::string> given{{b.ip(), "Bobby"}, {c.ip(), "Cee"}};
    std::vector<NameEntry> expectGiven;
    for (const auto& [ip, name] : given) expectGiven.push_back({ip, name});
    EXPECT_EQ(reply.names, expectGiven);

    // B sees A's own nickname but never the names A gave.
    Nickname other = ask(b, "?", {});
    // b sends "?" as its own name, and its nickname stays pc2.
    EXPECT_EQ(other.nickname, "pc2");
    EXPECT_TRUE(other.names.empty());
    EXPECT_EQ(other.members, expectMembers);
    // The service's own 48-byte query.
    b.Send(BuildNicknameQuery(b.ip()));
    auto packet = b.Receive(5000);
    ASSERT_TRUE(packet);
    // The reply is 28 bytes plus 20 per member; lab's two members make 68.
    EXPECT_EQ(packet->size(), 28u + 20u * 2);
    // The name a sent is stored in a's peer row.
    EXPECT_EQ(Query(server_->DbPath(), "SELECT nickname FROM peers WHERE ip='" + Ip(a) + "'")[0][0],
              "Anna");
}

TEST_F(ServerProcessTest, SilentMemberLeavesTheOthersListsAfter18Seconds) {
    auto pcs = RegisteredPcs(2);
    Do(*pcs[0], Net(*pcs[0], kCreateNetwork, "lab"));
    Do(*pcs[1], Net(*pcs[1], kJoinNetwork, "lab"));
    EXPECT_EQ(FindNetwork(Reg(*pcs[0]), "lab")->peers.size(), 2u);
    // pcs[1] falls silent; pcs[0] keeps registering every 2 s. Bounded at 30 s.
    size_t listed = 2;
    // Each pass sleeps 2 s and then reads pcs[0]'s view, so `seconds` ends as twice the number of
    // sleeps: a drop seen after the ninth sleep leaves 18. At least 16 means the silent PC was
    // still listed after 14 s. Members stay at two, since only the live peer list shrinks.
    int seconds = 0;
    for (; seconds < 30 && listed == 2; seconds += 2) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        listed = FindNetwork(Reg(*pcs[0]), "lab")->peers.size();
    }
    EXPECT_EQ(listed, 1u);
    EXPECT_GE(seconds, 16);
    EXPECT_EQ(FindNetwork(Reg(*pcs[0]), "lab")->members.size(), 2u);
    pcs[1]->Register();
    EXPECT_EQ(FindNetwork(Reg(*pcs[0]), "lab")->peers.size(), 2u);
}

TEST_F(ServerProcessTest, BadInputOfEveryCommandLosesNothing) {
    auto pcs = RegisteredPcs(3);
    UdpPc& a = *pcs[0];
    UdpPc& b = *pcs[1];
    UdpPc& noisy = *pcs[2];
    Do(a, Net(a, kCreateNetwork, "lab"));
    Do(b, Net(b, kJoinNetwork, "lab"));
    // a names b, creating a nicknames row that keep() must then find unchanged.
    a.Send(BuildNickname({0, a.ip(), "?", {}, {{b.ip(), "bee"}}}));
    ASSERT_TRUE(a.Receive(5000));
    // Rows are compared as text; a row containing noisy's address in any column is left out of
    // both snapshots.
    auto keep = [&] {
        // Everything but the noisy PC's own rows, which its garbage may rewrite.
        Rows rows = DumpTables(server_->DbPath());
        std::erase_if(rows, [&](const std::vector<std::string>& row) {
            return std::find(row.begin(), row.end(), Ip(noisy)) != row.end();
        });
        return rows;
    };
    // The outsider registers before the snapshot, so its own row is part of what must stay
    // unchanged.
    auto outsider = NewPc(99);
    ASSERT_TRUE(outsider->Register());
    const Rows before = keep();

    // A fixed seed makes the garbage identical on every run.
    std::mt19937 rng(12345);
    auto garbage = [&](uint8_t command, size_t size, bool plantIp) {
        std::vector<uint8_t> p(size);
        for (auto& byte : p) byte = static_cast<uint8_t>(rng());
        // The length field is set to the true size so that parsing reaches the command's own
        // fields; sizes 0 and 1 get no length field, and sizes 0 to 2 get no command byte.
        if (size >= 2) wire::Writer(p).U16(hdr::kLength, static_cast<uint16_t>(size));
        if (size >= 3) p[hdr::kCommand] = command;
        // Registrations of new PCs would be legitimate; keep the version wrong.
        if (command == kRegister && size > reg::kVersion) p[reg::kVersion] = 15;
        // noisy's address is written where both command layouts carry the sender, so the garbage
        // claims noisy as its sender and only rows with noisy's address may change.
        if (plantIp) {
            wire::Writer w(p);
            w.U32(onoff::kVirtualIp, noisy.ip());
            w.U32(netcmd::kVirtualIp, noisy.ip());
        }
        return p;
    };
    // Every command byte from 0 to 255 is tried at each listed size, from noisy and from the
    // outsider, whose garbage keeps its random sender bytes.
    for (int command = 0; command < 256; ++command) {
        const auto code = static_cast<uint8_t>(command);
        for (size_t size : {0, 1, 2, 3, 4, 5, 13, 24, 27, 28, 45, 46, 47, 55, 56, 57, 59, 60, 69, 70,
                            111, 300, 1500, 8192}) {
            noisy.Send(garbage(code, size, true));
            outsider->Send(garbage(code, size, false));
        }
        // Longer than the receive buffer, and a length field that lies.
        noisy.Send(garbage(code, 9000, true));
        // liar is 100 bytes long, but its length field says 99.
        std::vector<uint8_t> liar = garbage(code, 100, true);
        wire::Writer(liar).U16(hdr::kLength, 99);
        noisy.Send(liar);
        // Keep the socket buffers from overflowing: let the server catch up.
        if (command % 16 == 15) {
            ASSERT_TRUE(outsider->Register());
        }
    }
    // The server still answers, and lost nothing.
    ASSERT_TRUE(a.Register());
    // After all rounds the kept rows are unchanged and lab still has two members; after a restart
    // the file holds the same rows and passes the integrity check.
    EXPECT_EQ(keep(), before);
    const RegisterResp resp = b.Register().value_or(RegisterResp{});
    const NetworkEntry* lab = FindNetwork(resp, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->members.size(), 2u);
    RestartServer();
    EXPECT_EQ(keep(), before);
    EXPECT_EQ(Query(server_->DbPath(), "PRAGMA integrity_check")[0][0], "ok");
}

TEST_F(ServerProcessTest, KillDuringChangesKeepsEveryConfirmedAddressAndMember) {
    auto pcs = RegisteredPcs(30);
    // Confirmed state: each change shown in a later RegisterRESP.
    std::map<std::string, std::set<Ipv4>> confirmed;
    // Network n, for n from 0 to 4, is owned by pcs[n] and joined by pcs[5+n], pcs[10+n], up to
    // pcs[25+n], five joiners each. confirmed keeps the member list from the last join's reply,
    // which holds the owner and all five joiners.
    for (int n = 0; n < 5; ++n) {
        UdpPc& owner = *pcs[static_cast<size_t>(n)];
        const std::string name = "net" + std::to_string(n);
        Do(owner, Net(owner, kCreateNetwork, name));
        for (size_t i = 5 + static_cast<size_t>(n); i < pcs.size(); i += 5) {
            RegisterResp r = Do(*pcs[i], Net(*pcs[i], kJoinNetwork, name));
            const NetworkEntry* entry = FindNetwork(r, name);
            ASSERT_NE(entry, nullptr);
            confirmed[name] = {entry->members.begin(), entry->members.end()};
        }
    }
    // Addresses are looked up by nickname after the restart.
    std::map<std::string, Ipv4> addresses;
    for (auto& pc : pcs) addresses[pc->pc().nickname] = pc->ip();

    // A burst of unconfirmed changes and new PCs, killed in the middle.
    auto newcomers = RegisteredPcs(0);
    // Each newcomer sends one Register and nothing waits for an answer, so none of these changes
    // is confirmed.
    for (int i = 0; i < 20; ++i) {
        newcomers.push_back(NewPc(100 + i));
        newcomers.back()->Send(RegisterPacket(newcomers.back()->pc()));
    }
    for (size_t i = 0; i < pcs.size(); ++i) {
        // pcs[i] joins net(i % 5), which it already owns or belongs to, because the joiners of net
        // n are exactly the PCs whose index is n modulo 5.
        pcs[i]->Send(Net(*pcs[i], kCreateNetwork, "burst" + std::to_string(i)));
        pcs[i]->Send(Net(*pcs[i], kJoinNetwork, "net" + std::to_string(i % 5)));
    }
    // SIGKILL follows the sends at once, without waiting for any answer.
    server_->Kill();

    ASSERT_TRUE(StartServer()) << server_->OutputText();
    EXPECT_EQ(Query(server_->DbPath(), "PRAGMA integrity_check")[0][0], "ok");
    // Every confirmed address must come back, and each confirmed network must still hold at least
    // its confirmed members; std::includes allows unconfirmed extras.
    for (auto& pc : pcs) {
        auto resp = pc->Register();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->virtualIp, addresses[pc->pc().nickname]);
        for (const auto& [name, members] : confirmed) {
            if (!members.count(pc->ip())) continue;
            const NetworkEntry* entry = FindNetwork(*resp, name);
            ASSERT_NE(entry, nullptr) << pc->pc().nickname << " lost " << name;
            std::set<Ipv4> now(entry->members.begin(), entry->members.end());
            EXPECT_TRUE(std::includes(now.begin(), now.end(), members.begin(), members.end()))
                << name;
        }
    }
    // Every row the database holds is whole: a PC row has its address, a
    // network row its owner.
    for (const auto& row : Query(server_->DbPath(), "SELECT ip FROM peers"))
        EXPECT_TRUE(ParseIpv4(row[0])) << row[0];
    for (const auto& row : Query(server_->DbPath(), "SELECT owner FROM networks"))
        EXPECT_TRUE(ParseIpv4(row[0])) << row[0];
}

TEST_F(ServerProcessTest, ForgedRegistersCannotKeepANewPcOut) {
    // 230 Registers with made-up MACs, each sent once, as an attacker would.
    platform::UdpSocket attacker = platform::UdpSocket::Bind(platform::kLoopback, 0);
    // 230 made-up PCs, more than the 200 that fill the directory in RefusedRegistrations, each
    // send one Register, all from a single other socket.
    for (int i = 0; i < 230; ++i) {
        const std::vector<uint8_t> p = RegisterPacket(MakePc(1000 + i));
        ASSERT_TRUE(attacker.SendTo(p.data(), p.size(), {platform::kLoopback, port_}));
    }
    // A new PC that registers as today's clients do, every 2 s, gets its
    // address at its second Register.
    auto pc = NewPc(1);
    const auto start = std::chrono::steady_clock::now();
    std::optional<RegisterResp> resp;
    // Up to three attempts, each one Register followed by 2 s of listening, so a PC answered at
    // its second Register has its address after about 2 s.
    for (int attempt = 0; attempt < 3 && !resp; ++attempt) {
        pc->Send(RegisterPacket(pc->pc()));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!resp && std::chrono::steady_clock::now() < until) {
            auto packet = pc->Receive(100);
            RegisterResp r;
            if (packet && CommandOf(*packet) == kRegisterResp && ParseRegisterResp(*packet, r)) resp = r;
        }
    }
    ASSERT_TRUE(resp);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The elapsed time is recorded as a test property, not asserted.
    RecordProperty("seconds_to_first_RegisterRESP", std::to_string(seconds));
    EXPECT_GE(resp->virtualIp, MakeIpv4(10, 0, 0, 2));
    EXPECT_LE(resp->virtualIp, MakeIpv4(10, 0, 0, 237));
    // Only PC 1's physical MAC is stored.
    EXPECT_EQ(Query(server_->DbPath(), "SELECT physicalMac FROM peers"), (Rows{{"02-50-43-00-00-01"}}));
    // None of the forged ones was answered, logged or stored.
    EXPECT_FALSE(platform::WaitAny({}, {attacker.fd()}, 0) == 0);
    // No NEW peer line is logged for the forged PCs.
    EXPECT_EQ(server_->LogText().find("NEW peer: 02-50-43-00-03"), std::string::npos);
}

TEST_F(ServerProcessTest, ForgedSendersAreNotRelayed) {
    auto pcs = RegisteredPcs(2);
    UdpPc& pc1 = *pcs[0];
    UdpPc& pc2 = *pcs[1];
    // Another host writes pc2's address, or one no PC has, as the sender.
    auto intruder = NewPc(50);
    // The intruder registers as itself, then sends a data packet, a hand-built probe and a
    // password notice naming first pc2, then an unknown address, as the sender.
    ASSERT_TRUE(intruder->Register());
    Pc nobody = MakePc(77);
    nobody.ip = MakeIpv4(10, 0, 0, 238);
    for (const Pc* sender : {&pc2.pc(), &nobody}) {
        std::vector<uint8_t> plain = DataPacket(*sender, pc1.pc(), 84);
        // Flags are cleared so that the data packet does not already claim to be relayed.
        plain[data::kFlags] = 0;
        std::vector<uint8_t> probeP(probe::kSize, 0);
        wire::Writer w(probeP);
        w.U16(hdr::kLength, probe::kSize);
        w.U8(hdr::kCommand, kProbe);
        w.U8(probe::kVersion, kProtocolVersion);
        w.U32(probe::kSenderIp, sender->ip);
        w.U32(probe::kReceiverIp, pc1.ip());
        for (const auto& p : {plain, probeP, BuildPasswordNotice(sender->ip, pc1.ip(), 1, "lab")})
            intruder->Send(p);
    }
    // The server has handled all of it once the intruder's own Register is answered.
    ASSERT_TRUE(intruder->Register());
    EXPECT_FALSE(pc1.Receive(300)) << "a forged packet reached pc1";
    // pc2 in its own name, from where it registered, gets through.
    pc2.Send(DataPacket(pc2.pc(), pc1.pc(), 84));
    // The same kind of packet from pc2's own socket is relayed, which shows pc1 was reachable all
    // along.
    EXPECT_TRUE(pc1.Receive(5000));
    ASSERT_TRUE(pc1.Register());
    const std::string log = server_->LogText();
    // The log is read only after pc1's Register has been answered.
    EXPECT_NE(log.find("dropped cmd="), std::string::npos) << log;
}

TEST_F(ServerProcessTest, NicknameFloodLeavesABoundedNumberOfRows) {
    auto pcs = RegisteredPcs(21);
    UdpPc& stranger = *pcs[0];
    for (int request = 0; request < 80; ++request) {
        std::vector<NameEntry> names;
        for (int i = 0; i < 400; ++i) {
            const Ipv4 named = i % 8 == 0 ? pcs[static_cast<size_t>(i / 8) % pcs.size()]->ip()
                                          : MakeIpv4(10, 2, 0, 0) + static_cast<Ipv4>(request * 400 + i);
            names.push_back({named, "r" + std::to_string(request) + "n" + std::to_string(i)});
        }
        stranger.Send(BuildNickname({0, stranger.ip(), "?", {}, names}));
        auto reply = stranger.Receive(5000);
        ASSERT_TRUE(reply);
        ASSERT_EQ(CommandOf(*reply), kNickname);
    }
    // 21 rows, one per registered PC named, although 80 × 50 = 4000 names of registered PCs were
    // sent.
    EXPECT_EQ(Query(server_->DbPath(), "SELECT count(*) FROM nicknames")[0][0], "21");
    // The server still answers other PCs after the flood.
    EXPECT_TRUE(pcs[5]->Register());
}

TEST_F(ServerProcessTest, AFullDiskLosesNothingThatWasAnsweredAsDone) {
    auto pcs = RegisteredPcs(3);
    UdpPc& owner = *pcs[0];
    UdpPc& member = *pcs[1];
    UdpPc& other = *pcs[2];
    Do(owner, Net(owner, kCreateNetwork, "lab"));
    Do(member, Net(member, kJoinNetwork, "lab"));
    std::map<std::string, Ipv4> addresses;
    for (auto& pc : pcs) addresses[pc->pc().nickname] = pc->ip();

    // The disk is full: none of the server's files may grow.
    rlimit saved{};
    // With a null new limit, prlimit only reads the server's current file-size limit, which is
    // kept for restoring later.
    ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_FSIZE, nullptr, &saved), 0);
    uintmax_t largest = 0;
    // The soft limit is set to the larger of the sizes of the database and its -wal file, where
    // they exist, so no file of the server's can be written past that size.
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(server_->DbPath() + suffix, ignored);
        if (!ignored) largest = std::max(largest, size);
    }
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(largest);
    ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_FSIZE, &full, nullptr), 0);

    // Two Registers, as a new PC needs, still get the refusal with the true flag: an address that
    // cannot be stored is not given.
    auto newcomer = NewPc(9);
    newcomer->Send(RegisterPacket(newcomer->pc()));
    newcomer->Send(RegisterPacket(newcomer->pc()));
    auto refusal = newcomer->Receive(5000);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, RegistrationRefusal(true));
    std::vector<std::vector<uint8_t>> replies;
    // Create and join are each refused with the true flag ahead of the RegisterRESP, and the reply
    // shows neither change.
    RegisterResp r = Do(other, Net(other, kCreateNetwork, "lost"), &replies);
    EXPECT_EQ(replies, std::vector<std::vector<uint8_t>>{NetworkRefusal(3, "lost", true)});
    EXPECT_EQ(FindNetwork(r, "lost"), nullptr);
    replies.clear();
    r = Do(other, Net(other, kJoinNetwork, "lab"), &replies);
    EXPECT_EQ(replies, std::vector<std::vector<uint8_t>>{NetworkRefusal(4, "lab", true)});
    EXPECT_EQ(FindNetwork(r, "lab"), nullptr);
    // The leave is not applied, so member still sees lab.
    r = Do(member, Net(member, kLeaveNetwork, "lab"));
    EXPECT_NE(FindNetwork(r, "lab"), nullptr);

    // Room again: changes are taken, and answered.
    ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_FSIZE, &saved, nullptr), 0);
    // With the saved limit back, writes succeed and this create is answered as done.
    r = Do(other, Net(other, kCreateNetwork, "kept"));
    EXPECT_NE(FindNetwork(r, "kept"), nullptr);
    ASSERT_TRUE(newcomer->Register());
    addresses[newcomer->pc().nickname] = newcomer->ip();

    // Killed and started again: everything answered as done is there.
    server_->Kill();
    // The server was killed, not stopped, so only what had reached the files counts.
    ASSERT_TRUE(StartServer()) << server_->OutputText();
    pcs.push_back(std::move(newcomer));
    for (auto& pc : pcs) {
        auto resp = pc->Register();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->virtualIp, addresses[pc->pc().nickname]);
        // After the restart each PC keeps its address and none sees lost; lab keeps two members
        // because the refused leave never took effect.
        EXPECT_EQ(FindNetwork(*resp, "lost"), nullptr);
    }
    EXPECT_NE(FindNetwork(Reg(other), "kept"), nullptr);
    const RegisterResp memberResp = Reg(member);
    const NetworkEntry* lab = FindNetwork(memberResp, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->members.size(), 2u);

    // The first run's log, kept as .1, said it once, and said when it passed.
    const std::string log = ReadFile(dir_.File("lumoSvr.log.1"));
    size_t said = 0;
    // Counts every occurrence; the failure must be logged once while it lasts, however many writes
    // failed.
    for (size_t at = log.find("database write failed"); at != std::string::npos;
         at = log.find("database write failed", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << log;
    EXPECT_NE(log.find("database writes work again"), std::string::npos) << log;
}

TEST_F(ServerProcessTest, StopEndsTheReceiveThreadAndTheLogIsRecreated) {
    // The registration puts a NEW peer line into the log before the stop.
    ASSERT_TRUE(NewPc(1)->Register());
    EXPECT_EQ(server_->Stop(), 0);
    std::string log = server_->LogText();
    EXPECT_NE(log.find("NEW peer: "), std::string::npos);
    const size_t stop = log.find("service stop...\r\n");
    ASSERT_NE(stop, std::string::npos);
    // The receive thread's exit is logged after the stop line.
    EXPECT_NE(log.find("RecvThread EXIT\r\n", stop), std::string::npos);
    ASSERT_TRUE(StartServer());
    // After the restart the log holds only the new run: no NEW peer or stop line, but PC 1's
    // virtual MAC, as stored in the first test's row, followed by a blank.
    log = server_->LogText();
    EXPECT_EQ(log.find("NEW peer: "), std::string::npos);
    EXPECT_EQ(log.find("service stop"), std::string::npos);
    EXPECT_NE(log.find("00-FF-4C-00-00-01 "), std::string::npos);
}

TEST_F(ServerProcessTest, ServesTheProgramsBesideItBlockByBlock) {
    // Signed files as an operator publishes them: the server serves their bytes as they are.
    SigningSecret secret{};
    secret[0] = 7;
    // The build versions 0x00010007 and 0x00010003 appear in the log in decimal, as 65543 and
    // 65539.
    const auto lumoFile = SignImage(lumo::testing::MakeElfImage(0x00010007, 5000, 1), secret);
    const auto shellFile = SignImage(lumo::testing::MakeElfImage(0x00010003, 952, 2), secret);
    ASSERT_TRUE(platform::WriteFileAtomically(dir_.File("lumo"), lumoFile, 0755, nullptr));
    ASSERT_TRUE(platform::WriteFileAtomically(dir_.File("lumoSh"), shellFile, 0755, nullptr));
    // The restart makes the server read both new files.
    RestartServer();
    EXPECT_NE(server_->LogText().find("lumo ver: 65543\r\n"), std::string::npos) << server_->LogText();
    EXPECT_NE(server_->LogText().find("lumoSh ver: 65539\r\n"), std::string::npos);
    EXPECT_EQ(server_->LogText().find("carries no signature"), std::string::npos);

    auto pc = NewPc(1);
    ASSERT_TRUE(pc->Register());
    for (const auto& [id, file] : {std::pair<uint16_t, const std::vector<uint8_t>*>{1, &lumoFile}, {2, &shellFile}}) {
        // Each program is reported under its id, 1 for lumo and 2 for lumoSh, at a lower version.
        // The answer carries the image's own version and the file's full size.
        pc->Send(BuildVersionReport({pc->ip(), id, 0x00010000, 0, id == 1 ? "lumo" : "lumoSh"}));
        auto reply = pc->Receive(5000);
        ASSERT_TRUE(reply);
        VersionReport answer;
        ASSERT_TRUE(ParseVersionReport(*reply, answer));
        EXPECT_EQ(answer.version, ReadBuildVersionFromImage(*file));
        ASSERT_EQ(answer.size, file->size());
        std::vector<uint8_t> fetched;
        // Blocks are 1024 bytes, numbered from 0: a 2500-byte file takes blocks 0, 1 and 2. The
        // request below uses size / 1024 + 1, block 3 in that example, which is past the last
        // block.
        for (uint32_t block = 0; block * 1024 < answer.size; ++block) {
            pc->Send(BuildUpdateBlock({pc->ip(), id, answer.version, block}));
            auto got = pc->Receive(5000);
            ASSERT_TRUE(got) << block;
            UpdateBlock head;
            std::span<const uint8_t> data;
            ASSERT_TRUE(ParseBlockReply(*got, head, data));
            EXPECT_EQ(head.block, block);
            fetched.insert(fetched.end(), data.begin(), data.end());
        }
        EXPECT_EQ(fetched, *file);
        // Past the end: no answer (the next datagram is the RegisterRESP).
        pc->Send(BuildUpdateBlock({pc->ip(), id, answer.version, answer.size / 1024 + 1}));
        std::vector<std::vector<uint8_t>> before;
        ASSERT_TRUE(pc->Register(&before));
        EXPECT_TRUE(before.empty());
    }
}

TEST(ServerProgram, HelpAndBadArguments) {
    TempDir dir;
    std::string output;
    const std::string env = "LUMO_DATA_DIR=" + dir.path();
    for (const char* help : {"--help", "-h"}) {
        // The port argument comes first, yet the help flag still gives exit code 0.
        EXPECT_EQ(RunServerProgram({"-5000", help}, {env}, &output), 0);
        EXPECT_NE(output.find("Usage: LumoServer"), std::string::npos) << output;
    }
    // A port above 65535 is refused with exit code 2, and the output names the bad argument.
    EXPECT_EQ(RunServerProgram({"-70000"}, {env}, &output), 2);
    EXPECT_NE(output.find("-70000"), std::string::npos) << output;
    // Neither started a server.
    EXPECT_EQ(ReadFile(dir.File("lumoSvr.log")), "");
}

TEST(ServerProgram, UnusableDataDirectoryRefusesWhatItCannotKeep) {
    TempDir dir;
    // A file where the data directory should be: no log file, no database.
    const std::string blocked = dir.File("blocked");
    // Execute leaves a database file at `blocked`, so blocked/data cannot become a directory;
    // output therefore goes to the temporary directory instead.
    Execute(blocked, "CREATE TABLE t (a)");
    ServerProcess server(blocked + "/data", dir.path());
    const uint16_t port = FreeUdpPort();
    // The server still reaches its receive thread; its output begins with a line naming the
    // database it could not open.
    ASSERT_TRUE(server.Start(port)) << server.OutputText();
    const std::string output = server.OutputText();
    EXPECT_EQ(output.rfind("Can not open sqlite3 database: " + blocked + "/data/lumoSvr.db\r\nERROR: ", 0),
              0u)
        << output;
    // An address the server could not keep is not given: every PC is told,
    // each time it asks, and the server goes on answering.
    for (int n : {1, 2}) {
        // Two PCs, each with two rounds of two Registers, and every round is answered with the
        // true-flag refusal.
        UdpPc pc(n, port);
        for (int round = 0; round < 2; ++round) {
            pc.Send(RegisterPacket(pc.pc()));
            pc.Send(RegisterPacket(pc.pc()));
            auto reply = pc.Receive(5000);
            ASSERT_TRUE(reply);
            EXPECT_EQ(*reply, RegistrationRefusal(true));
        }
    }
    EXPECT_EQ(server.Stop(), 0);
    const std::string all = server.OutputText();
    size_t said = 0;
    for (size_t at = all.find("database write failed"); at != std::string::npos;
         at = all.find("database write failed", at + 1))
        ++said;
    // The failure is reported once in the output across all eight Registers.
    EXPECT_EQ(said, 1u) << all;
}

TEST(ServerProgram, ReceiveErrorsAreRetriedAndALastingOneEndsTheServer) {
    TempDir dir;
    const std::string faults = dir.File("faults");
    { std::ofstream(faults.c_str()); }
    // The faults file starts empty, so recvmmsg behaves normally until the test appends errors;
    // ASAN_OPTIONS keeps any value the test runs with and adds verify_asan_link_order=0.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The preloaded library comes before the sanitizer's runtime.
    ServerProcess server(dir.path(), {},
                         {std::string("LD_PRELOAD=") + LUMO_RECV_FAULTS_PATH, "LUMO_RECV_FAULTS=" + faults,
                          std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                              "verify_asan_link_order=0"});
    const uint16_t port = FreeUdpPort();
    ASSERT_TRUE(server.Start(port)) << server.OutputText();
    UdpPc pc(1, port);
    ASSERT_TRUE(pc.Register());

    // Errors that pass: ENOBUFS, ENOMEM, EINTR. The server retries and answers.
    { std::ofstream(faults.c_str(), std::ios::app) << ENOBUFS << ' ' << ENOMEM << ' ' << EINTR << ' ' << ENOBUFS << ' '; }
    // The four errors are used up one per receive call; the Register is still answered, and
    // ENOBUFS is logged with the retry note.
    ASSERT_TRUE(pc.Register());
    EXPECT_NE(server.LogText().find("recvfrom error: " + std::to_string(ENOBUFS) + ", retrying"),
              std::string::npos)
        << server.LogText();
    EXPECT_TRUE(server.running());

    // A lasting one (EBADF): the server ends with exit code 5, so that its
    // service manager starts it again.
    { std::ofstream(faults.c_str(), std::ios::app) << EBADF << ' '; }
    // Gives the server a datagram to receive; within 10 s it is expected to end with
    // kExitSocketFailed and log EBADF without the retry note.
    pc.Send(RegisterPacket(pc.pc()));
    EXPECT_EQ(server.WaitForExit(10000), kExitSocketFailed);
    const std::string log = server.LogText();
    EXPECT_NE(log.find("recvfrom error: " + std::to_string(EBADF) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("RecvThread EXIT\r\n"), std::string::npos) << log;
}

TEST(ServerProgram, APortInUseEndsTheServerWithExitCode5) {
    TempDir dir;
    // Bound to any address on a kernel-chosen port, so the server's bind to that port fails.
    platform::UdpSocket holder = platform::UdpSocket::Bind(0, 0);
    ASSERT_TRUE(holder.valid());
    std::string output;
    EXPECT_EQ(RunServerProgram({"-" + std::to_string(holder.LocalPort())}, {"LUMO_DATA_DIR=" + dir.path()},
                               &output),
              kExitSocketFailed);
    // The error number in the message is EADDRINUSE.
    EXPECT_NE(output.find("ResetSocket failed: " + std::to_string(EADDRINUSE) + "\n"), std::string::npos)
        << output;
}

TEST(ServerProgram, InstallRunsTheServiceOnItsPortAndRemoveStopsIt) {
    TempDir root;
    // LUMO_ROOT places the service files under the temporary root, where the record is read back
    // below.
    const std::vector<std::string> env = {"LUMO_ROOT=" + root.path(),
                                          "LUMO_SERVICE_MANAGER=supervisor",
                                          "LUMO_DATA_DIR=" + root.File("data")};
    const uint16_t port = FreeUdpPort();
    // Whatever fails below, the detached service does not outlive the test.
    struct Removal {
        // The destructor runs -remove whenever the test leaves this scope, also after a failed
        // ASSERT. After the test's own -remove it finds nothing to remove, and its exit code is
        // ignored.
        const std::vector<std::string>& env;
        ~Removal() { RunServerProgram({"-remove"}, env, nullptr); }
    } removal{env};
    std::string output;
    ASSERT_EQ(RunServerProgram({"-install", "-" + std::to_string(port)}, env, &output), 0) << output;
    // The recorded command line: this program, -service and the port.
    const std::string record = ReadFile(root.File("etc/lumo/services/lumoserver/values"));
    EXPECT_NE(record.find("\"-service\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"-" + std::to_string(port) + "\""), std::string::npos) << record;
    // The record also carries the service's display name.
    EXPECT_NE(record.find("Rezazid ODO Server"), std::string::npos) << record;

    UdpPc pc(1, port);
    // The installed service answers on the given port.
    EXPECT_TRUE(pc.Register());
    EXPECT_EQ(RunServerProgram({"-remove"}, env, &output), 0) << output;
    // The service writes its log under the data directory set in env.
    const std::string log = ReadFile(root.File("data/lumoSvr.log"));
    EXPECT_NE(log.find("NEW peer: 02-50-43-00-00-01\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("service stop...\r\n"), std::string::npos) << log;
    // Nothing left to remove.
    EXPECT_EQ(RunServerProgram({"-remove"}, env, &output), 4) << output;
}

}  // namespace
}  // namespace lumo::server::test
