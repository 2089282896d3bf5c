// The dispatcher with a real database file in a temporary directory, fed
// datagrams directly; what it sends is recorded.
#include "server/dispatcher.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "platform/whole_file.h"
#include "tests/elf_image.h"
#include "tests/server/test_util.h"

namespace lumo::server {
namespace {

using namespace lumo::proto;
using test::MakePc;
using test::Pc;
using test::Query;
using test::Rows;
using lumo::testing::MakeElfImage;

// Fixed start time for every test. Rows written at a first registration hold this value as
// lastRegTime.
constexpr int64_t kStart = 1700000000;

// Outbox that keeps a copy of each packet with its destination instead of sending it. Every SendTo
// returns `error`, so a test can make sends fail by setting it.
class RecordingOutbox final : public Outbox {
public:
    struct Sent {
        std::vector<uint8_t> packet;
        platform::Endpoint to;
    };
    int SendTo(std::span<const uint8_t> packet, platform::Endpoint to) override {
        sent.push_back({{packet.begin(), packet.end()}, to});
        return error;
    }
    // Returns everything recorded so far and leaves the list empty, so that later checks see only
    // packets sent afterwards.
    std::vector<Sent> Take() { return std::exchange(sent, {}); }

    std::vector<Sent> sent;
    int error = 0;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The observer is set before Start, so lines written while the database loads are captured
        // as well.
        log_.SetObserver([this](std::string_view line) { lines_.emplace_back(line); });
        Start();
    }
    void TearDown() override { dispatcher_->Stop(); }

    std::string DbPath() const { return dir_.File(kDatabaseFile); }
    void Start() {
        // A new Dispatcher is built on every start, so nothing held in memory carries over. After
        // Restart, only what the database file holds is left.
        dispatcher_ = std::make_unique<Dispatcher>(out_, log_);
        dispatcher_->Start(DbPath(), now_);
    }
    void Restart() {
        // Stop comes before the new dispatcher is built. Tests that rewrite rows by hand call Stop
        // and Start the same way around their SQL.
        dispatcher_->Stop();
        Start();
    }

    // Each PC has its own public endpoint on loopback.
    static platform::Endpoint EndpointOf(const Pc& pc) {
        // The port is 20000 plus the last byte of the physical MAC, so PCs whose MACs differ in
        // that byte get distinct endpoints. Replies are matched to a PC by this endpoint.
        return {platform::kLoopback, static_cast<uint16_t>(20000 + pc.physical[5])};
    }
    void Feed(std::vector<uint8_t> packet, platform::Endpoint from) {
        // Every packet is processed at now_, which tests move forward by hand to cross time
        // limits. Nothing here depends on the wall clock.
        dispatcher_->ProcessReceived(packet, from, now_);
    }
    void Feed(std::vector<uint8_t> packet, const Pc& from) { Feed(std::move(packet), EndpointOf(from)); }

    // Takes the RegisterRESP sent to `pc` out of the recorded packets.
    std::optional<RegisterResp> TakeRegisterResp(Pc& pc) {
        // The search covers every recorded packet, because other packets may have been sent before
        // the response. The match is erased and the PC's ip is set from it, so later packets carry
        // the assigned address.
        for (auto it = out_.sent.begin(); it != out_.sent.end(); ++it) {
            if (it->to == EndpointOf(pc) && CommandOf(it->packet) == kRegisterResp) {
                RegisterResp resp;
                EXPECT_TRUE(ParseRegisterResp(it->packet, resp));
                out_.sent.erase(it);
                pc.ip = resp.virtualIp;
                return resp;
            }
        }
        return std::nullopt;
    }
    // Registers as a client does, a new PC twice (its first Register is not
    // answered), and returns the RegisterRESP sent back; other packets sent
    // meanwhile stay recorded.
    RegisterResp Register(Pc& pc) {
        // Two attempts at the same time from the same endpoint. A known PC is answered at the
        // first, a new one only at the second, so both kinds end here with a response.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Feed(test::RegisterPacket(pc), pc);
            if (auto resp = TakeRegisterResp(pc)) return *resp;
        }
        ADD_FAILURE() << "no RegisterRESP for " << pc.nickname;
        return {};
    }
    std::vector<Pc> RegisteredPcs(int count, int first = 1) {
        std::vector<Pc> pcs;
        for (int i = 0; i < count; ++i) {
            pcs.push_back(MakePc(first + i));
            Register(pcs.back());
        }
        return pcs;
    }
    // target stays 0 for commands that name no other PC.
    void Command(const Pc& pc, uint8_t command, const std::string& name, Ipv4 target = 0) {
        Feed(test::NetPacket(pc, command, name, target), pc);
    }
    const NetworkRecord* Network(const std::string& name) {
        const NetworkRecord* found = nullptr;
        // Returns a pointer into the dispatcher's own network directory, or null when no network
        // has that name.
        dispatcher_->Inspect([&](const PeerDirectory&, const NetworkDirectory& networks) {
            auto it = networks.find(name);
            if (it != networks.end()) found = &it->second;
        });
        return found;
    }
    Rows NetworkRow(const std::string& name) {
        // The columns come in this order: owner, needApproval, locked, admins, members, blacks.
        // Tests index the row by position, so [0][2] is locked and [0][4] is members.
        return Query(DbPath(),
                     "SELECT owner,needApproval,locked,admins,members,blacks FROM networks "
                     "WHERE name='" + name + "'");
    }
    std::string PeerNetworks(const Pc& pc) {
        Rows rows = Query(DbPath(), "SELECT networks FROM peers WHERE ip='" + IpText(pc.ip) + "'");
        // Any count other than one row comes back as text such as "<0 rows>". A missing or
        // duplicated row then shows up as a mismatch instead of an out-of-range read.
        return rows.size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
    }
    bool Logged(const std::string& line) const {
        // Matches whole lines, including their trailing line end.
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

    test::TempDir dir_;
    RecordingOutbox out_;
    // Lines of a limited kind are held back for a second of this clock.
    platform::ManualClock clock_;
    platform::Log log_{platform::Log::Console::kNone, false, clock_};
    std::vector<std::string> lines_;
    std::unique_ptr<Dispatcher> dispatcher_;
    int64_t now_ = kStart;
};

// ---- Registration -----------------------------------------------------------

TEST_F(DispatcherTest, FirstRegistrationGivesAnAddressAndStoresTheRow) {
    Pc pc = MakePc(1);
    pc.nickname = "alice";
    RegisterResp resp = Register(pc);
    EXPECT_GE(resp.virtualIp, MakeIpv4(10, 0, 0, 2));
    EXPECT_LE(resp.virtualIp, MakeIpv4(10, 0, 0, 237));
    EXPECT_EQ(resp.virtualMac, pc.virt);
    EXPECT_EQ(resp.publicIp, platform::kLoopback);
    EXPECT_EQ(resp.publicPort, EndpointOf(pc).port);
    EXPECT_TRUE(resp.networks.empty());

    // typeof(lastRegTime) is checked as "text": the time is stored as a string, not as an integer.
    Rows rows = Query(DbPath(), "SELECT uid,pwd,nickname,lastRegTime,physicalMac,mac,ip,networks,"
                                "typeof(lastRegTime) FROM peers");
    ASSERT_EQ(rows.size(), 1u);
    // uid and pwd are empty. Both MACs are stored as dash-separated hex, and networks is empty for
    // a PC in none.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"", "", "alice", "1700000000", "02-50-43-00-00-01",
                                                 "00-FF-4C-00-00-01", IpText(pc.ip), "", "text"}));
    const std::string ip = IpText(pc.ip);
    EXPECT_TRUE(Logged("NEW peer: 02-50-43-00-00-01\r\n"));
    // The INSERT is logged exactly as run, followed by the virtual MAC and the address.
    EXPECT_TRUE(Logged("INSERT INTO peers (uid,pwd,nickname,lastRegTime,physicalMac,mac,ip,networks) "
                       "VALUES ('', '', 'alice', 1700000000, '02-50-43-00-00-01', "
                       "'00-FF-4C-00-00-01', '" + ip + "', '')  00-FF-4C-00-00-01 " + ip + "\r\n"))
        << ::testing::PrintToString(lines_);
}

// Two Registers from a new PC yield exactly one response. With no networks it is 21 bytes, and its
// length field agrees with the datagram size.
TEST_F(DispatcherTest, RegisterRespWithoutNetworksIs21Bytes) {
    Pc pc = MakePc(1);
    Feed(test::RegisterPacket(pc), pc);
    Feed(test::RegisterPacket(pc), pc);
    ASSERT_EQ(out_.sent.size(), 1u);
    EXPECT_EQ(out_.sent[0].packet.size(), 21u);
    EXPECT_EQ(LengthField(out_.sent[0].packet), 21u);
}

TEST_F(DispatcherTest, SamePhysicalMacFromAnotherEndpointKeepsItsAddress) {
    Pc pc = MakePc(1);
    Ipv4 first = Register(pc).virtualIp;
    pc.virt[0] = 0x0A;  // a new virtual adapter, same PC
    platform::Endpoint elsewhere{MakeIpv4(127, 0, 0, 9), 40000};
    // The physical MAC is unchanged, so the PC counts as known. Its first Register from a new
    // endpoint is answered at once, without the wait a new PC has.
    Feed(test::RegisterPacket(pc), elsewhere);
    ASSERT_EQ(out_.sent.size(), 1u);
    EXPECT_EQ(out_.sent[0].to, elsewhere);
    RegisterResp resp;
    ASSERT_TRUE(ParseRegisterResp(out_.sent[0].packet, resp));
    EXPECT_EQ(resp.virtualIp, first);
    // The public address and port reported are those the Register arrived from, not those of the
    // first registration.
    EXPECT_EQ(resp.publicIp, elsewhere.ip);
    EXPECT_EQ(resp.publicPort, elsewhere.port);
    EXPECT_EQ(resp.virtualMac, pc.virt);
    EXPECT_EQ(Query(DbPath(), "SELECT count(*) FROM peers")[0][0], "1");
}

TEST_F(DispatcherTest, BadRegistrationsGetTheRefusal) {
    Pc pc = MakePc(1);
    // Every malformed Register gets the refusal with flag false, sent back to the endpoint it came
    // from. None of them creates a row.
    for (const auto& packet : test::MalformedRegisters(pc)) {
        Feed(packet, pc);
        ASSERT_EQ(out_.sent.size(), 1u);
        EXPECT_EQ(out_.sent[0].packet, test::RegistrationRefusal(false));
        EXPECT_EQ(out_.sent[0].to, EndpointOf(pc));
        out_.Take();
    }
    EXPECT_EQ(Query(DbPath(), "SELECT count(*) FROM peers")[0][0], "0");
}

TEST_F(DispatcherTest, The201stPcIsRefusedAndEveryAddressIsDistinct) {
    std::vector<Pc> pcs = RegisteredPcs(200);
    std::set<Ipv4> ips;
    for (const Pc& pc : pcs) {
        EXPECT_GE(pc.ip, MakeIpv4(10, 0, 0, 2));
        EXPECT_LE(pc.ip, MakeIpv4(10, 0, 0, 237));
        ips.insert(pc.ip);
    }
    EXPECT_EQ(ips.size(), 200u);
    out_.Take();
    Pc extra = MakePc(201);
    lines_.clear();
    Feed(test::RegisterPacket(extra), extra);
    ASSERT_EQ(out_.sent.size(), 1u);
    // A full directory gets the refusal with flag true.
    EXPECT_EQ(out_.sent[0].packet, test::RegistrationRefusal(true));
    // This refusal writes no log line, so a stream of such Registers cannot flood the log.
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(Query(DbPath(), "SELECT count(*) FROM peers")[0][0], "200");
    // Known PCs go on registering.
    out_.Take();
    EXPECT_EQ(Register(pcs[7]).virtualIp, pcs[7].ip);
}

TEST_F(DispatcherTest, ANewPcIsTakenOnlyAtItsSecondRegisterFromTheSameEndpoint) {
    Pc pc = MakePc(1);
    const platform::Endpoint home = EndpointOf(pc);
    const platform::Endpoint elsewhere{MakeIpv4(127, 0, 0, 9), 40000};
    auto rows = [&] { return Query(DbPath(), "SELECT count(*) FROM peers")[0][0]; };
    // after counts seconds from the step before, so the times add up. The third step lands
    // kPendingSeconds after the second, too late for the first Register to count. The fourth step,
    // 2 s later from the same endpoint, then completes the wait that the third step began.
    struct Step {
        const char* what;
        platform::Endpoint from;
        int64_t after;  // seconds since the step before
        bool answered;
    } steps[] = {
        {"first Register", home, 0, false},
        {"from another endpoint", elsewhere, 1, false},
        {"too late: a first Register again", home, kPendingSeconds, false},
        {"second Register from the same endpoint", home, 2, true},
        {"known PC, any endpoint", elsewhere, 2, true},
    };
    // Unanswered steps must leave no packet and no row. Answered ones must reply to the endpoint
    // used and leave exactly one row.
    for (const Step& step : steps) {
        now_ += step.after;
        Feed(test::RegisterPacket(pc), step.from);
        if (!step.answered) {
            EXPECT_TRUE(out_.sent.empty()) << step.what;
            EXPECT_EQ(rows(), "0") << step.what;
            continue;
        }
        ASSERT_EQ(out_.sent.size(), 1u) << step.what;
        EXPECT_EQ(out_.sent[0].to, step.from) << step.what;
        EXPECT_EQ(CommandOf(out_.sent[0].packet), kRegisterResp) << step.what;
        out_.Take();
        EXPECT_EQ(rows(), "1") << step.what;
    }
    EXPECT_TRUE(Logged("NEW peer: 02-50-43-00-00-01\r\n"));
}

TEST_F(DispatcherTest, ForgedRegistersCannotFillTheDirectory) {
    // 199 PCs in the directory: one place left.
    std::vector<Pc> pcs = RegisteredPcs(199);
    out_.Take();
    lines_.clear();
    // 230 Registers with made-up MACs, each sent once, from many endpoints.
    for (int i = 0; i < 230; ++i) {
        Pc forged = MakePc(1000 + i);
        // Each made-up PC sends one Register from its own address under 198.18.0.x. None of them
        // sends a second, so none gets past the pending table.
        Feed(test::RegisterPacket(forged),
             platform::Endpoint{MakeIpv4(198, 18, 0, static_cast<uint8_t>(i)), 10101});
    }
    EXPECT_TRUE(out_.sent.empty());
    EXPECT_TRUE(lines_.empty()) << ::testing::PrintToString(lines_);
    EXPECT_EQ(Query(DbPath(), "SELECT count(*) FROM peers")[0][0], "199");
    size_t pending = 0;
    // The second callback argument is the count of first Registers still waiting for their second.
    dispatcher_->InspectNames([&](const Dispatcher::GivenNames&, size_t n) { pending = n; });
    EXPECT_EQ(pending, 230u);

    // A real new PC registers every 2 s, and gets the last place.
    now_ += 2;
    Pc late = MakePc(500);
    Feed(test::RegisterPacket(late), late);
    // At +2 s the late PC's first Register is only noted. Its second, at +4 s from the same
    // endpoint, takes the last of 200 places, even with 230 entries pending.
    EXPECT_FALSE(TakeRegisterResp(late));
    now_ += 2;
    Feed(test::RegisterPacket(late), late);
    ASSERT_TRUE(TakeRegisterResp(late));
    EXPECT_GE(late.ip, MakeIpv4(10, 0, 0, 2));
    EXPECT_LE(late.ip, MakeIpv4(10, 0, 0, 237));
    EXPECT_EQ(Query(DbPath(), "SELECT count(*) FROM peers")[0][0], "200");

    // The forged ones are gone within a minute, and gone for good.
    now_ += kPendingSeconds;
    // A sweep kPendingSeconds later removes every pending entry.
    dispatcher_->IdleSweep(now_);
    dispatcher_->InspectNames([&](const Dispatcher::GivenNames&, size_t n) { pending = n; });
    EXPECT_EQ(pending, 0u);
}

TEST_F(DispatcherTest, PendingRegistersAreBoundedAndTheOldestMakeWay) {
    // kMaxPending + 100 first Registers from different PCs, all from one endpoint. The table stays
    // at kMaxPending entries.
    for (int i = 0; i < static_cast<int>(kMaxPending) + 100; ++i)
        Feed(test::RegisterPacket(MakePc(2000 + i)), platform::Endpoint{platform::kLoopback, 30000});
    size_t pending = 0;
    dispatcher_->InspectNames([&](const Dispatcher::GivenNames&, size_t n) { pending = n; });
    EXPECT_EQ(pending, kMaxPending);
    // A PC that registers while the table is full still gets in.
    now_ += 1;
    Pc pc = MakePc(1);
    // One second later a new PC still gets through with its two Registers, so a full pending table
    // does not stop its own newest entry from completing.
    EXPECT_EQ(Register(pc).virtualIp, pc.ip);
    EXPECT_NE(pc.ip, 0u);
}

TEST_F(DispatcherTest, NicknameChangeUpdatesTheRow) {
    Pc pc = MakePc(1);
    Register(pc);
    pc.nickname = "renamed";
    Register(pc);
    EXPECT_EQ(Query(DbPath(), "SELECT nickname FROM peers")[0][0], "renamed");
}

TEST_F(DispatcherTest, StoredRegistrationTimeMovesOnlyAfterAPause) {
    Pc pc = MakePc(1);
    Register(pc);
    // 200 Registers 2 s apart leave the stored time at the first registration. Only after a 300 s
    // gap does a Register write the current time.
    for (int i = 0; i < 200; ++i) {
        now_ += 2;
        Register(pc);
    }
    EXPECT_EQ(Query(DbPath(), "SELECT lastRegTime FROM peers")[0][0], "1700000000");
    now_ += 300;
    Register(pc);
    EXPECT_EQ(Query(DbPath(), "SELECT lastRegTime FROM peers")[0][0], std::to_string(now_));
}

TEST_F(DispatcherTest, SilentMemberLeavesTheOthersListsAndComesBack) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    Command(pcs[0], kCreateNetwork, "lab");
    Command(pcs[1], kJoinNetwork, "lab");
    // A PC that is alone in a network is listed to itself.
    EXPECT_EQ(test::PeerIps(*test::FindNetwork(Register(pcs[0]), "lab")),
              (std::vector<Ipv4>{std::min(pcs[0].ip, pcs[1].ip), std::max(pcs[0].ip, pcs[1].ip)}));
    // pcs[1] last registered at kStart. pcs[0] registers at +17 s, so only pcs[1] can be taken as
    // silent by the sweeps.
    now_ += 17;
    Register(pcs[0]);
    dispatcher_->IdleSweep(now_);
    // At 17 s of silence pcs[1] is still online. One second later the sweep takes it out of the
    // lists of online peers, but not out of the members.
    EXPECT_EQ(test::FindNetwork(Register(pcs[0]), "lab")->peers.size(), 2u);
    now_ += 1;  // pcs[1] silent for 18 s
    dispatcher_->IdleSweep(now_);
    const RegisterResp resp1 = Register(pcs[0]);
    // Peer addresses in a RegisterRESP come sorted ascending, which is why the expected lists
    // elsewhere are built with min then max.
    const NetworkEntry* lab = test::FindNetwork(resp1, "lab");
    EXPECT_EQ(test::PeerIps(*lab), std::vector<Ipv4>{pcs[0].ip});
    // Still a member, just not online.
    EXPECT_EQ(lab->members.size(), 2u);
    Register(pcs[1]);
    EXPECT_EQ(test::FindNetwork(Register(pcs[0]), "lab")->peers.size(), 2u);
}

TEST_F(DispatcherTest, RegisterRespIsCutToOneDatagram) {
    std::vector<Pc> pcs = RegisteredPcs(200);
    std::string all;
    for (const Pc& pc : pcs) all += IpText(pc.ip) + " ";
    // 200 networks of 200 members each, all administrators.
    std::string sql = "BEGIN;";
    std::string names;
    for (int i = 0; i < 200; ++i) {
        std::string name = "net" + std::to_string(1000 + i);
        names += name + " ";
        sql += "INSERT INTO networks VALUES ('" + name + "','" + IpText(pcs[0].ip) + "',0,0,'" +
               all + "','" + all + "','');";
    }
    sql += "UPDATE peers SET networks='" + names + "';COMMIT;";
    // The rows are written while the dispatcher is stopped and loaded at Start. Every PC then
    // registers again to come online, so all 200 are listed as peers.
    dispatcher_->Stop();
    test::Execute(DbPath(), sql);
    Start();
    for (Pc& pc : pcs) Register(pc);
    out_.Take();
    Feed(test::RegisterPacket(pcs[0]), pcs[0]);
    ASSERT_EQ(out_.sent.size(), 1u);
    const auto& packet = out_.sent[0].packet;
    // The response fits kMaxUdpPayload and its length field matches. The first network still lists
    // all 200 members, while fewer than 200 networks fit.
    EXPECT_LE(packet.size(), kMaxUdpPayload);
    EXPECT_EQ(LengthField(packet), packet.size());
    RegisterResp resp;
    ASSERT_TRUE(ParseRegisterResp(packet, resp));
    ASSERT_FALSE(resp.networks.empty());
    EXPECT_EQ(resp.networks[0].name, "net1000");
    EXPECT_LT(resp.networks.size(), 200u);
    EXPECT_EQ(resp.networks[0].members.size(), 200u);
}

// ---- Network management -------------------------------------------------------

TEST_F(DispatcherTest, CreateMakesTheSenderOwnerAdministratorMemberAndOnline) {
    Pc pc = RegisteredPcs(1)[0];
    Command(pc, kCreateNetwork, "lab");
    // A successful create is not answered. Its effect shows up in the next RegisterRESP.
    EXPECT_TRUE(out_.sent.empty());
    RegisterResp resp = Register(pc);
    const NetworkEntry* lab = test::FindNetwork(resp, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->owner, pc.ip);
    EXPECT_EQ(lab->admins, std::vector<Ipv4>{pc.ip});
    EXPECT_EQ(lab->members, std::vector<Ipv4>{pc.ip});
    EXPECT_EQ(test::PeerIps(*lab), std::vector<Ipv4>{pc.ip});
    EXPECT_EQ(lab->needApproval, 0);
    EXPECT_EQ(lab->switchedOff, 0);
    const std::string ip = IpText(pc.ip);
    // Owner is stored as plain text, while the admins and members sets are stored
    // space-terminated.
    EXPECT_EQ(NetworkRow("lab"), (Rows{{ip, "0", "0", ip + " ", ip + " ", ""}}));
    EXPECT_EQ(PeerNetworks(pc), "lab ");
    EXPECT_TRUE(Logged("已创建网络：lab\r\n"));
}

TEST_F(DispatcherTest, CreateRefusals) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    Command(pcs[0], kCreateNetwork, "lab");
    Command(pcs[1], kCreateNetwork, "lab");
    ASSERT_EQ(out_.sent.size(), 1u);
    // A name already in use gets the refusal with flag false. It goes only to the second creator,
    // and the owner stays the first.
    EXPECT_EQ(out_.sent[0].packet, test::NetworkRefusal(3, "lab", false));
    EXPECT_EQ(out_.sent[0].to, EndpointOf(pcs[1]));
    EXPECT_EQ(Network("lab")->owner, pcs[0].ip);
    EXPECT_EQ(PeerNetworks(pcs[1]), "");

    // The limit of 200 networks, also when the name exists.
    std::string sql = "BEGIN;";
    // 199 rows plus lab make 200 networks, the limit.
    for (int i = 1; i < 200; ++i)
        sql += "INSERT INTO networks VALUES ('n" + std::to_string(i) + "','10.0.0.2',0,0,'','','');";
    dispatcher_->Stop();
    test::Execute(DbPath(), sql + "COMMIT;");
    Start();
    Register(pcs[0]);
    Register(pcs[1]);
    out_.Take();
    for (const char* name : {"lab", "fresh"}) {
        Command(pcs[1], kCreateNetwork, name);
        ASSERT_EQ(out_.sent.size(), 1u);
        // At the limit, an existing name and a new one both get the refusal with flag true. The
        // limit is checked before the name.
        EXPECT_EQ(out_.sent[0].packet, test::NetworkRefusal(3, name, true)) << name;
        out_.Take();
    }
    EXPECT_EQ(Network("fresh"), nullptr);
}

TEST_F(DispatcherTest, NamesThatCannotBeStoredAreIgnored) {
    Pc pc = RegisteredPcs(1)[0];
    // A name with a space, or an empty one, would not survive the space-terminated encoding of a
    // peer's networks. Such names are dropped without any reply.
    for (const char* name : {"my lab", " lab", "lab ", ""}) Command(pc, kCreateNetwork, name);
    EXPECT_TRUE(out_.sent.empty());
    EXPECT_TRUE(Register(pc).networks.empty());
    EXPECT_EQ(Query(DbPath(), "SELECT count(*) FROM networks")[0][0], "0");
}

TEST_F(DispatcherTest, NamesWithQuotesAreStoredUnchanged) {
    Pc pc = RegisteredPcs(1)[0];
    // Quotes, a semicolon and "--" reach both rows as given. After Restart the network loads back
    // under the same name.
    const std::string name = "it's';DROP--";
    Command(pc, kCreateNetwork, name);
    EXPECT_EQ(PeerNetworks(pc), name + " ");
    EXPECT_EQ(Query(DbPath(), "SELECT name FROM networks")[0][0], name);
    Restart();
    EXPECT_NE(test::FindNetwork(Register(pc), name), nullptr);
}

TEST_F(DispatcherTest, OpenJoin) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    Command(pcs[0], kCreateNetwork, "lab");
    Command(pcs[1], kJoinNetwork, "lab");
    // An open join is not answered.
    EXPECT_TRUE(out_.sent.empty());
    const RegisterResp resp2 = Register(pcs[0]);
    const NetworkEntry* lab = test::FindNetwork(resp2, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->members.size(), 2u);
    EXPECT_EQ(lab->peers.size(), 2u);
    EXPECT_EQ(PeerNetworks(pcs[1]), "lab ");
    std::set<Ipv4> members{pcs[0].ip, pcs[1].ip};
    // The members column equals EncodeIps of both addresses: ascending, each followed by a space.
    EXPECT_EQ(NetworkRow("lab")[0][4], EncodeIps(members));
    EXPECT_TRUE(Logged(IpText(pcs[1].ip) + " 已加入网络：lab\r\n"));
    // A second join of a member changes nothing.
    lines_.clear();
    Command(pcs[1], kJoinNetwork, "lab");
    EXPECT_TRUE(lines_.empty());
}

TEST_F(DispatcherTest, JoinRefusalsAndIgnoredJoins) {
    std::vector<Pc> pcs = RegisteredPcs(3);
    Command(pcs[0], kCreateNetwork, "lab");
    Command(pcs[1], kJoinNetwork, "nowhere");
    ASSERT_EQ(out_.sent.size(), 1u);
    // An unknown network gets the refusal with the requested name and flag false.
    EXPECT_EQ(out_.sent[0].packet, test::NetworkRefusal(4, "nowhere", false));
    out_.Take();

    // Blacklisted, then locked: no reply, no change.
    Feed(test::UpdatePacket(pcs[0], "lab", {0, 0, {pcs[0].ip}, {pcs[1].ip}}), pcs[0]);
    // UpdatePacket takes needApproval, locked, admins and blacks in that order. Here pcs[1] is
    // blacklisted and its join is ignored. Then lab is locked with an empty blacklist, and
    // pcs[2]'s join is ignored.
    Command(pcs[1], kJoinNetwork, "lab");
    Feed(test::UpdatePacket(pcs[0], "lab", {0, 1, {pcs[0].ip}, {}}), pcs[0]);
    Command(pcs[2], kJoinNetwork, "lab");
    EXPECT_TRUE(out_.sent.empty());
    EXPECT_EQ(Network("lab")->members.size(), 1u);

    // A full network: 200 members.
    std::string members;
    for (int i = 0; i < 200; ++i) members += "10.0.1." + std::to_string(i) + " ";
    dispatcher_->Stop();
    test::Execute(DbPath(), "UPDATE networks SET locked=0, blacks='', members='" + members + "'");
    Start();
    Register(pcs[2]);
    Command(pcs[2], kJoinNetwork, "lab");
    ASSERT_EQ(out_.sent.size(), 1u);
    // A full network gets the refusal with flag true.
    EXPECT_EQ(out_.sent[0].packet, test::NetworkRefusal(4, "lab", true));
}

TEST_F(DispatcherTest, JoinWithApprovalAsksOnlineAdministratorsOnly) {
    std::vector<Pc> pcs = RegisteredPcs(5);
    Pc& owner = pcs[0];
    Pc& admin = pcs[1];
    Pc& silent = pcs[2];
    Pc& member = pcs[3];
    Pc& joiner = pcs[4];
    Command(owner, kCreateNetwork, "lab");
    for (Pc* pc : {&admin, &silent, &member}) Command(*pc, kJoinNetwork, "lab");
    // needApproval is set to 1, and owner, admin and silent are made administrators.
    Feed(test::UpdatePacket(owner, "lab", {1, 0, {owner.ip, admin.ip, silent.ip}, {}}), owner);
    // The owner has switched the network off; `silent` stops registering.
    Feed(BuildNetworkOnOff(kNetworkOff, owner.ip, "lab"), EndpointOf(owner));
    // 20 s pass with silent not registering, then a sweep runs, so silent is offline. The owner
    // has switched lab off, which leaves admin as the only administrator to be asked.
    now_ += 20;
    for (Pc* pc : {&owner, &admin, &member, &joiner}) Register(*pc);
    dispatcher_->IdleSweep(now_);
    out_.Take();

    Command(joiner, kJoinNetwork, "lab");
    ASSERT_EQ(out_.sent.size(), 1u);
    EXPECT_EQ(out_.sent[0].to, EndpointOf(admin));
    NetCommand ask;
    ASSERT_TRUE(ParseNetCommand(out_.sent[0].packet, ask));
    // The request is a 56-byte net command. It names the joiner's virtual MAC and address, has no
    // target and carries no password.
    EXPECT_EQ(out_.sent[0].packet.size(), 56u);
    EXPECT_EQ(ask.command, kApproveJoin);
    EXPECT_EQ(ask.mac, joiner.virt);
    EXPECT_EQ(ask.virtualIp, joiner.ip);
    EXPECT_EQ(ask.target, 0u);
    EXPECT_EQ(ask.name, "lab");
    EXPECT_EQ(ask.password, "");
    // Asking adds nothing: the members are still the four from before, and the joiner's row lists
    // no network.
    EXPECT_EQ(Network("lab")->members.size(), 4u);
    EXPECT_EQ(PeerNetworks(joiner), "");
    out_.Take();

    // A member that is not an administrator cannot approve; an administrator can, once.
    Command(member, kApproveJoin, "lab", joiner.ip);
    EXPECT_EQ(Network("lab")->members.count(joiner.ip), 0u);
    Command(admin, kApproveJoin, "lab", joiner.ip);
    // The second approval finds the joiner already a member and changes nothing. Neither approval
    // is answered.
    Command(admin, kApproveJoin, "lab", joiner.ip);
    EXPECT_TRUE(out_.sent.empty());
    EXPECT_EQ(Network("lab")->members.size(), 5u);
    EXPECT_EQ(PeerNetworks(joiner), "lab ");
    EXPECT_EQ(DecodeIps(NetworkRow("lab")[0][4]).size(), 5u);
    EXPECT_TRUE(Logged(IpText(admin.ip) + " 批准 " + IpText(joiner.ip) + " 加入网络：lab\r\n"));
    // The joiner is online from his next registration.
    EXPECT_EQ(Network("lab")->online.count(joiner.ip), 0u);
    EXPECT_NE(test::FindNetwork(Register(joiner), "lab"), nullptr);
    EXPECT_EQ(Network("lab")->online.count(joiner.ip), 1u);
}

TEST_F(DispatcherTest, LeaveKeepsTheNetworkAndItsOwner) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    Command(pcs[0], kCreateNetwork, "lab");
    Command(pcs[1], kJoinNetwork, "lab");
    // pcs[1] is made an administrator, so leaving has to take it out of admins as well as members.
    Feed(test::UpdatePacket(pcs[0], "lab", {0, 0, {pcs[0].ip, pcs[1].ip}, {}}), pcs[0]);
    Command(pcs[1], kLeaveNetwork, "lab");
    EXPECT_EQ(Network("lab")->members, std::set<Ipv4>{pcs[0].ip});
    EXPECT_EQ(Network("lab")->admins, std::set<Ipv4>{pcs[0].ip});
    EXPECT_EQ(PeerNetworks(pcs[1]), "");
    EXPECT_TRUE(Logged(IpText(pcs[1].ip) + " 退出网络：lab\r\n"));
    EXPECT_TRUE(Register(pcs[1]).networks.empty());
    // The owner leaves too: the network stays, with its owner.
    Command(pcs[0], kLeaveNetwork, "lab");
    Rows row = NetworkRow("lab");
    // The row keeps its owner while admins and members become empty.
    EXPECT_EQ(row, (Rows{{IpText(pcs[0].ip), "0", "0", "", "", ""}}));
    EXPECT_TRUE(Register(pcs[0]).networks.empty());
}

TEST_F(DispatcherTest, RemoveMemberByAnAdministratorButNeverTheOwner) {
    std::vector<Pc> pcs = RegisteredPcs(3);
    Pc& owner = pcs[0];
    Pc& admin = pcs[1];
    Pc& member = pcs[2];
    Command(owner, kCreateNetwork, "lab");
    Command(admin, kJoinNetwork, "lab");
    Command(member, kJoinNetwork, "lab");
    Feed(test::UpdatePacket(owner, "lab", {0, 0, {owner.ip, admin.ip}, {}}), owner);
    Command(member, kRemoveMember, "lab", admin.ip);  // not an administrator
    Command(admin, kRemoveMember, "lab", owner.ip);   // the owner
    EXPECT_EQ(Network("lab")->members.size(), 3u);
    Command(admin, kRemoveMember, "lab", member.ip);
    EXPECT_EQ(Network("lab")->members, (std::set<Ipv4>{owner.ip, admin.ip}));
    // Removal does not blacklist, which is why the rejoin below succeeds.
    EXPECT_TRUE(Network("lab")->blacks.empty());
    EXPECT_EQ(PeerNetworks(member), "");
    EXPECT_TRUE(Logged(IpText(admin.ip) + " 将 " + IpText(member.ip) + " 踢出网络：lab\r\n"));
    EXPECT_TRUE(Register(member).networks.empty());
    EXPECT_EQ(test::FindNetwork(Register(owner), "lab")->peers.size(), 2u);
    // Not blacklisted: he may join again.
    Command(member, kJoinNetwork, "lab");
    EXPECT_EQ(Network("lab")->members.size(), 3u);
}

TEST_F(DispatcherTest, DeleteTouchesOnlyTheRowsThatHadTheNetwork) {
    std::vector<Pc> pcs = RegisteredPcs(3);
    Command(pcs[0], kCreateNetwork, "lab");
    Command(pcs[1], kJoinNetwork, "lab");
    Command(pcs[2], kCreateNetwork, "home");
    Command(pcs[0], kJoinNetwork, "home");
    // Mark pcs[2]'s row: a delete of "lab" must not rewrite it.
    test::Execute(DbPath(), "UPDATE peers SET networks='home x ' WHERE ip='" + IpText(pcs[2].ip) + "'");
    Command(pcs[1], kDeleteNetwork, "lab");  // a member, not an administrator
    EXPECT_NE(Network("lab"), nullptr);
    // pcs[0] created lab, so it is an administrator of it and may delete it.
    Command(pcs[0], kDeleteNetwork, "lab");
    EXPECT_EQ(Network("lab"), nullptr);
    EXPECT_TRUE(Logged("删除网络：lab\r\n"));
    // pcs[0] loses lab but keeps home, and pcs[1] loses its only network.
    EXPECT_EQ(PeerNetworks(pcs[0]), "home ");
    EXPECT_EQ(PeerNetworks(pcs[1]), "");
    EXPECT_EQ(PeerNetworks(pcs[2]), "home x ");
    EXPECT_TRUE(NetworkRow("lab").empty());
    EXPECT_EQ(test::FindNetwork(Register(pcs[0]), "lab"), nullptr);
}

TEST_F(DispatcherTest, UpdateByAnAdministratorOrTheOwner) {
    std::vector<Pc> pcs = RegisteredPcs(3);
    Pc& owner = pcs[0];
    Pc& member = pcs[1];
    Command(owner, kCreateNetwork, "lab");
    Command(member, kJoinNetwork, "lab");
    // A member that is no administrator changes nothing.
    Feed(test::UpdatePacket(member, "lab", {1, 1, {member.ip}, {owner.ip}}), member);
    EXPECT_EQ(Network("lab")->admins, std::set<Ipv4>{owner.ip});
    EXPECT_EQ(Network("lab")->locked, 0);

    lines_.clear();
    // locked is sent as the byte 0xFF.
    Feed(test::UpdatePacket(owner, "lab", {1, 0xFF, {member.ip}, {pcs[2].ip}}), owner);
    const NetworkRecord* lab = Network("lab");
    EXPECT_EQ(lab->needApproval, 1);
    EXPECT_EQ(lab->locked, -1);  // a signed byte
    EXPECT_EQ(lab->admins, std::set<Ipv4>{member.ip});
    EXPECT_EQ(lab->blacks, std::set<Ipv4>{pcs[2].ip});
    EXPECT_EQ(lab->owner, owner.ip);
    EXPECT_EQ(lab->members.size(), 2u);
    // The change is logged as one UPDATE, with the sets written space-terminated. Owner and
    // members are not part of it.
    const std::string sql = "UPDATE networks SET needApproval=1,locked=-1,admins='" +
                            IpText(member.ip) + " ',blacks='" + IpText(pcs[2].ip) +
                            " ' WHERE name='lab'\r\n";
    EXPECT_EQ(lines_, std::vector<std::string>{sql});
    EXPECT_EQ(NetworkRow("lab")[0][2], "-1");
    const RegisterResp resp3 = Register(owner);
    const NetworkEntry* entry = test::FindNetwork(resp3, "lab");
    // In the RegisterRESP, locked goes back out as the unsigned byte 0xFF.
    EXPECT_EQ(entry->locked, 0xFF);
    EXPECT_EQ(entry->blacklist, std::vector<Ipv4>{pcs[2].ip});

    // The owner left out of the administrators may still rewrite his network.
    Feed(test::UpdatePacket(owner, "lab", {0, 0, {owner.ip}, {}}), owner);
    EXPECT_EQ(Network("lab")->admins, std::set<Ipv4>{owner.ip});
}

TEST_F(DispatcherTest, UpdateTakesOnlyTheAddressesTheDatagramHolds) {
    Pc pc = RegisteredPcs(1)[0];
    Command(pc, kCreateNetwork, "lab");
    std::vector<uint8_t> p = test::UpdatePacket(pc, "lab", {0, 0, {pc.ip, MakeIpv4(10, 0, 0, 50)}, {}});
    // Claim 1000 administrators and cut the datagram after the second one.
    p.resize(netcmd::kAdminCount + 2 + 8);
    // The cut keeps the 2-byte admin count and two 4-byte addresses. The length field is rewritten
    // to the new size so the datagram is not refused as mismatched. A count of 1000 is then read
    // only as far as the bytes go.
    wire::Writer w(p);
    w.U16(hdr::kLength, static_cast<uint16_t>(p.size()));
    w.U16(netcmd::kAdminCount, 1000);
    Feed(p, pc);
    EXPECT_EQ(Network("lab")->admins, (std::set<Ipv4>{pc.ip, MakeIpv4(10, 0, 0, 50)}));
}

TEST_F(DispatcherTest, SwitchingOffHidesTheMemberFromOthers) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    Command(pcs[0], kCreateNetwork, "lab");
    Command(pcs[0], kCreateNetwork, "home");
    Command(pcs[1], kJoinNetwork, "lab");
    Command(pcs[1], kJoinNetwork, "home");
    // Only lab is switched off for pcs[1]. Its own view marks lab as off, and the other PC stops
    // seeing it as a peer there, though it stays a member.
    Feed(BuildNetworkOnOff(kNetworkOff, pcs[1].ip, "lab"), EndpointOf(pcs[1]));
    RegisterResp mine = Register(pcs[1]);
    EXPECT_EQ(test::FindNetwork(mine, "lab")->switchedOff, 1);
    EXPECT_EQ(test::FindNetwork(mine, "home")->switchedOff, 0);
    RegisterResp theirs = Register(pcs[0]);
    EXPECT_EQ(test::PeerIps(*test::FindNetwork(theirs, "lab")), std::vector<Ipv4>{pcs[0].ip});
    EXPECT_EQ(test::FindNetwork(theirs, "home")->peers.size(), 2u);
    EXPECT_EQ(test::FindNetwork(theirs, "lab")->members.size(), 2u);

    // The empty name: every network of the sender.
    Feed(BuildNetworkOnOff(kNetworkOff, pcs[1].ip, ""), EndpointOf(pcs[1]));
    // pcs[1] is now hidden in home too, so pcs[0] sees only itself there.
    EXPECT_EQ(test::FindNetwork(Register(pcs[0]), "home")->peers.size(), 1u);
    Feed(BuildNetworkOnOff(kNetworkOn, pcs[1].ip, "home"), EndpointOf(pcs[1]));
    theirs = Register(pcs[0]);
    EXPECT_EQ(test::FindNetwork(theirs, "home")->peers.size(), 2u);
    EXPECT_EQ(test::FindNetwork(theirs, "lab")->peers.size(), 1u);
    // On with the empty name brings pcs[1] back in every network.
    Feed(BuildNetworkOnOff(kNetworkOn, pcs[1].ip, ""), EndpointOf(pcs[1]));
    EXPECT_EQ(test::FindNetwork(Register(pcs[0]), "lab")->peers.size(), 2u);
    // None of the on/off messages is answered.
    EXPECT_TRUE(out_.sent.empty());
}

TEST_F(DispatcherTest, CommandsCountOnlyFromWhereTheSenderRegistered) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    Command(pcs[0], kCreateNetwork, "lab");
    // Another host writes pcs[0]'s address into its packets.
    platform::Endpoint other{platform::kLoopback, 31337};
    Feed(test::NetPacket(pcs[0], kCreateNetwork, "mine"), other);
    Feed(test::NetPacket(pcs[0], kDeleteNetwork, "lab"), other);
    Feed(test::NetPacket(pcs[1], kJoinNetwork, "lab"), other);
    Feed(test::NetPacket(pcs[0], kLeaveNetwork, "lab"), other);
    Feed(test::UpdatePacket(pcs[0], "lab", {1, 1, {}, {}}), other);
    Feed(BuildNetworkOnOff(kNetworkOff, pcs[0].ip, ""), other);
    // Nickname takes reply, virtualIp, nickname, members and names in that order. This one would
    // rename pcs[0] and is ignored like the rest.
    Nickname rename{0, pcs[0].ip, "hijacked", {}, {}};
    Feed(BuildNickname(rename), other);
    EXPECT_TRUE(out_.sent.empty());
    const RegisterResp resp4 = Register(pcs[0]);
    const NetworkEntry* lab = test::FindNetwork(resp4, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->members, std::vector<Ipv4>{pcs[0].ip});
    EXPECT_EQ(lab->locked, 0);
    EXPECT_EQ(lab->switchedOff, 0);
    EXPECT_EQ(Network("mine"), nullptr);
    // The nickname in the row is still the one pcs[0] registered with.
    EXPECT_EQ(Query(DbPath(), "SELECT nickname FROM peers WHERE ip='" + IpText(pcs[0].ip) + "'")[0][0],
              pcs[0].nickname);
    // After the PC registers from the new endpoint, commands from there count.
    Feed(test::RegisterPacket(pcs[0]), other);
    Feed(test::NetPacket(pcs[0], kCreateNetwork, "mine"), other);
    EXPECT_NE(Network("mine"), nullptr);
}

TEST_F(DispatcherTest, StateSurvivesARestart) {
    std::vector<Pc> pcs = RegisteredPcs(3);
    Command(pcs[0], kCreateNetwork, "lab");
    Command(pcs[1], kJoinNetwork, "lab");
    Feed(test::UpdatePacket(pcs[0], "lab", {1, 0, {pcs[0].ip, pcs[1].ip}, {pcs[2].ip}}), pcs[0]);
    // pcs[1] switches off every network before the restart.
    Feed(BuildNetworkOnOff(kNetworkOff, pcs[1].ip, ""), EndpointOf(pcs[1]));
    Restart();
    for (Pc& pc : pcs) {
        Ipv4 ip = pc.ip;
        Register(pc);
        // Each PC gets the same address back after the restart.
        EXPECT_EQ(pc.ip, ip);
    }
    const RegisterResp resp5 = Register(pcs[1]);
    const NetworkEntry* lab = test::FindNetwork(resp5, "lab");
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->owner, pcs[0].ip);
    EXPECT_EQ(lab->needApproval, 1);
    EXPECT_EQ(lab->admins.size(), 2u);
    EXPECT_EQ(lab->members.size(), 2u);
    EXPECT_EQ(lab->blacklist, std::vector<Ipv4>{pcs[2].ip});
    // The switched-off state lives in memory only.
    EXPECT_EQ(lab->switchedOff, 0);
    // Loading logs each network with its owner, and each peer with its virtual MAC and address.
    EXPECT_TRUE(Logged("network: lab, " + IpText(pcs[0].ip) + "\r\n"));
    EXPECT_TRUE(Logged("00-FF-4C-00-00-01 " + IpText(pcs[0].ip) + "\r\n"));
}

// ---- Load and reconciliation ----------------------------------------------------

TEST_F(DispatcherTest, LoadReadsRowsAsStoredAndReconcilesInMemoryOnly) {
    dispatcher_->Stop();
    // The rows are written as a client never would. a lists "gone", which has no networks row. b's
    // time lies in the future and its networks lack the last space. One row is all NULL but MAC
    // and ip, and the last row repeats a physical MAC already used.
    test::Execute(DbPath(),
                  "INSERT INTO peers VALUES ('', '', 'a', '1700000000', '02-00-00-00-00-01', "
                  "'00-00-00-00-00-01', '10.0.0.5', 'lab home gone ');"
                  "INSERT INTO peers VALUES ('', '', 'b', '1900000000', '02-00-00-00-00-02', "
                  "'00-00-00-00-00-02', '10.0.0.6', 'lab');"
                  "INSERT INTO peers VALUES (NULL, NULL, NULL, NULL, '02-00-00-00-00-03', NULL, "
                  "'10.0.0.7', NULL);"
                  "INSERT INTO peers VALUES ('', '', 'dup', '1', '02-00-00-00-00-03', '', '10.0.0.8', '');"
                  "INSERT INTO networks VALUES ('lab', '10.0.0.5', 1, 0, '10.0.0.5 10.0.0.99 ', "
                  "'10.0.0.5 10.0.0.6 10.0.0.99 ', '10.0.0.98 10.0.0.6 ');"
                  "INSERT INTO networks VALUES ('home', '10.0.0.5', 0, 0, NULL, NULL, NULL);");
    lines_.clear();
    // Now lies between a's stored time and b's.
    now_ = 1800000000;
    Start();
    // The row repeating a MAC is skipped and logged. The NULL row loads with an empty nickname and
    // an all-zero virtual MAC.
    EXPECT_TRUE(Logged("peers row skipped: 02-00-00-00-00-03 10.0.0.8\r\n"))
        << ::testing::PrintToString(lines_);
    EXPECT_TRUE(Logged("00-00-00-00-00-01 10.0.0.5\r\n"));
    EXPECT_TRUE(Logged("00-00-00-00-00-00 10.0.0.7\r\n"));
    EXPECT_TRUE(Logged("network: lab, 10.0.0.5\r\n"));
    dispatcher_->Inspect([&](const PeerDirectory& peers, const NetworkDirectory& networks) {
        ASSERT_EQ(peers.size(), 3u);
        const PeerRecord* a = peers.FindByIp(MakeIpv4(10, 0, 0, 5));
        ASSERT_NE(a, nullptr);
        // "gone" is dropped from a's networks because no network of that name exists.
        EXPECT_EQ(a->networks, (std::set<std::string>{"home", "lab"}));
        EXPECT_EQ(a->lastRegTime, 1700000000);
        const PeerRecord* b = peers.FindByIp(MakeIpv4(10, 0, 0, 6));
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->networks.empty());     // "lab" without its space
        EXPECT_EQ(b->lastRegTime, 1800000000);  // from the future: now
        const PeerRecord* c = peers.FindByMac("02-00-00-00-00-03");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->ip, MakeIpv4(10, 0, 0, 7));
        EXPECT_EQ(c->nickname, "");
        const NetworkRecord& lab = networks.at("lab");
        EXPECT_EQ(lab.admins, std::set<Ipv4>{MakeIpv4(10, 0, 0, 5)});
        EXPECT_EQ(lab.blacks, std::set<Ipv4>{MakeIpv4(10, 0, 0, 6)});
        EXPECT_EQ(lab.members.size(), 3u);  // members stay as loaded
        EXPECT_EQ(lab.needApproval, 1);
        EXPECT_TRUE(lab.online.empty());
        EXPECT_TRUE(networks.at("home").admins.empty());
    });
    // The rows keep what they held.
    EXPECT_EQ(NetworkRow("lab")[0][3], "10.0.0.5 10.0.0.99 ");
    EXPECT_EQ(Query(DbPath(), "SELECT networks FROM peers WHERE ip='10.0.0.5'")[0][0],
              "lab home gone ");
}

TEST_F(DispatcherTest, WithoutADatabaseNothingIsTakenAsDone) {
    dispatcher_->Stop();
    lines_.clear();
    dispatcher_ = std::make_unique<Dispatcher>(out_, log_);
    // A path under directories that do not exist, so the database cannot be opened.
    const std::string bad = dir_.File("missing/dir/lumoSvr.db");
    dispatcher_->Start(bad, now_);
    ASSERT_GE(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "Can not open sqlite3 database: " + bad + "\r\n");
    // The line after the open failure begins with "ERROR: ".
    EXPECT_EQ(lines_[1].rfind("ERROR: ", 0), 0u) << lines_[1];
    // A PC could not keep an address the server cannot store: refused, each
    // time it asks, and the log says so once.
    std::vector<Pc> pcs = {MakePc(1), MakePc(2)};
    for (int round = 0; round < 3; ++round)
        for (Pc& pc : pcs) {
            Feed(test::RegisterPacket(pc), pc);
            // Two Registers per round, because a new PC is only taken at its second. Each second
            // Register gets the refusal with flag true.
            Feed(test::RegisterPacket(pc), pc);
            ASSERT_EQ(out_.sent.size(), 1u);
            EXPECT_EQ(out_.sent[0].packet, test::RegistrationRefusal(true));
            out_.Take();
        }
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const std::string& l) { return l.find("database write failed") != std::string::npos; }),
              1);
    // No peer is kept in memory either, so no address is handed out that was never stored.
    dispatcher_->Inspect([](const PeerDirectory& peers, const NetworkDirectory&) {
        EXPECT_EQ(peers.size(), 0u);
    });
}

// Makes every write that would grow a file past its present size fail, as
// on a full disk, for as long as it lives.
class FullDisk {
public:
    // The limit is the size of the largest database file present, among the main file and its
    // -wal, -shm and -journal files. Absent files set the error code and are skipped.
    explicit FullDisk(const std::string& dbPath) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // process.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        std::error_code ignored;
        uintmax_t largest = 0;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            const auto size = std::filesystem::file_size(dbPath + suffix, ignored);
            if (!ignored) largest = std::max(largest, size);
        }
        rlimit limit = saved_;
        // Only the soft limit is lowered and the hard limit is kept, so the destructor can raise
        // the soft limit back.
        limit.rlim_cur = static_cast<rlim_t>(largest);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FullDisk() {
        // Restores both the limit and the earlier signal handler.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(DispatcherTest, AFailedWriteIsRefusedAndNothingOfItIsApplied) {
    std::vector<Pc> pcs = RegisteredPcs(3);
    Pc& owner = pcs[0];
    Pc& member = pcs[1];
    Pc& other = pcs[2];
    Command(owner, kCreateNetwork, "lab");
    Command(member, kJoinNetwork, "lab");
    // "?" leaves owner's own nickname as it is. member gets the name "bee" in owner's view, so a
    // nicknames row exists before the disk fills.
    Feed(BuildNickname({0, owner.ip, "?", {}, {{member.ip, "bee"}}}), owner);
    out_.Take();
    // Snapshot of every table, compared later to show that no failed write changed any of them.
    const test::Rows before = test::DumpTables(DbPath());
    lines_.clear();
    Pc newcomer = MakePc(7);
    {
        FullDisk full(DbPath());
        struct Case {
            const char* what;
            std::vector<uint8_t> packet;
            const Pc* from;
            std::optional<std::vector<uint8_t>> answer;  // the refusal, where there is one
        } cases[] = {
            {"new PC", test::RegisterPacket(newcomer), &newcomer, test::RegistrationRefusal(true)},
            {"create", test::NetPacket(other, kCreateNetwork, "new"), &other,
             test::NetworkRefusal(3, "new", true)},
            {"join", test::NetPacket(other, kJoinNetwork, "lab"), &other,
             test::NetworkRefusal(4, "lab", true)},
            {"update", test::UpdatePacket(owner, "lab", {1, 1, {owner.ip, other.ip}, {member.ip}}),
             &owner, std::nullopt},
            {"approve", test::NetPacket(owner, kApproveJoin, "lab", other.ip), &owner, std::nullopt},
            {"remove", test::NetPacket(owner, kRemoveMember, "lab", member.ip), &owner, std::nullopt},
            {"leave", test::NetPacket(member, kLeaveNetwork, "lab"), &member, std::nullopt},
            {"delete", test::NetPacket(owner, kDeleteNetwork, "lab"), &owner, std::nullopt},
        };
        for (const Case& c : cases) {
            // A new PC's first Register only notes it; the second would store it.
            if (c.from == &newcomer) Feed(c.packet, *c.from);
            // Each case has its own endpoint. Creates and joins get their usual refusal with flag
            // true, and the rest are not answered.
            Feed(c.packet, *c.from);
            if (c.answer) {
                ASSERT_EQ(out_.sent.size(), 1u) << c.what;
                EXPECT_EQ(out_.sent[0].packet, *c.answer) << c.what;
                EXPECT_EQ(out_.sent[0].to, EndpointOf(*c.from)) << c.what;
            } else {
                EXPECT_TRUE(out_.sent.empty()) << c.what;
            }
            out_.Take();
        }
        // A nickname and a given name that cannot be stored: the reply shows
        // the names as they stand.
        Feed(BuildNickname({0, owner.ip, "renamed", {}, {{member.ip, "bob"}, {other.ip, "cee"}}}), owner);
        ASSERT_EQ(out_.sent.size(), 1u);
        Nickname reply;
        ASSERT_TRUE(ParseNickname(out_.sent[0].packet, reply));
        EXPECT_EQ(reply.nickname, owner.nickname);
        EXPECT_EQ(reply.names, (std::vector<NameEntry>{{member.ip, "bee"}}));
        out_.Take();
        // A new nickname in a Register: still answered, the name stays.
        Pc renamed = member;
        renamed.nickname = "renamed";
        // The Register is still answered, with lab listed.
        EXPECT_NE(test::FindNetwork(Register(renamed), "lab"), nullptr);

        // The files still hold exactly what they held before the limit.
        EXPECT_EQ(test::DumpTables(DbPath()), before);
    }
    // Memory shows what the file holds.
    const RegisterResp resp = Register(owner);
    const NetworkEntry* lab = test::FindNetwork(resp, "lab");
    ASSERT_NE(lab, nullptr);
    // Members come sorted ascending: only owner and member, with no trace of the refused approve,
    // remove or leave.
    EXPECT_EQ(lab->members, (std::vector<Ipv4>{std::min(owner.ip, member.ip), std::max(owner.ip, member.ip)}));
    EXPECT_EQ(lab->admins, std::vector<Ipv4>{owner.ip});
    EXPECT_EQ(lab->locked, 0);
    EXPECT_EQ(lab->needApproval, 0);
    EXPECT_TRUE(lab->blacklist.empty());
    EXPECT_EQ(Network("new"), nullptr);
    dispatcher_->Inspect([&](const PeerDirectory& peers, const NetworkDirectory&) {
        EXPECT_EQ(peers.size(), 3u);
        EXPECT_EQ(peers.FindByIp(member.ip)->nickname, member.nickname);
        EXPECT_EQ(peers.FindByIp(other.ip)->networks.size(), 0u);
    });
    // The log said it once.
    ASSERT_FALSE(lines_.empty());
    // The first failure logs one line starting with "ERROR: database write failed: ". Later
    // failures add no line containing "database write".
    EXPECT_EQ(lines_[0].rfind("ERROR: database write failed: ", 0), 0u) << lines_[0];
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const std::string& l) { return l.find("database write") != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines_);

    // With room again, changes go through, and the log says that too.
    Command(other, kCreateNetwork, "new");
    // The first write that succeeds ends the failure state. The line reports how many changes were
    // refused meanwhile, 10 here.
    EXPECT_NE(Network("new"), nullptr);
    EXPECT_EQ(NetworkRow("new").size(), 1u);
    EXPECT_TRUE(Logged("database writes work again; 10 changes were refused meanwhile\r\n"))
        << ::testing::PrintToString(lines_);
    // The newcomer, refused before, now gets an address, stored in a fourth row.
    EXPECT_EQ(Register(newcomer).virtualIp, newcomer.ip);
    EXPECT_EQ(Query(DbPath(), "SELECT count(*) FROM peers")[0][0], "4");
}

// ---- Relaying -------------------------------------------------------------------

TEST_F(DispatcherTest, RelayedDataIsMarkedAndOtherwiseUnchanged) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    std::vector<uint8_t> data = test::DataPacket(pcs[0], pcs[1], 300);
    Feed(data, pcs[0]);
    ASSERT_EQ(out_.sent.size(), 1u);
    EXPECT_EQ(out_.sent[0].to, EndpointOf(pcs[1]));
    // Only the relayed bit in the flags byte differs. Every other byte passes unchanged.
    std::vector<uint8_t> expected = data;
    expected[data::kFlags] |= data::kFlagRelayed;
    EXPECT_EQ(out_.sent[0].packet, expected);
}

TEST_F(DispatcherTest, RelayTable) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    // The probe is filled with 0x5A, at the size that includes a check, then given its length,
    // command and addresses.
    std::vector<uint8_t> probeP(probe::kSizeWithCheck, 0x5A);
    wire::Writer(probeP).U16(hdr::kLength, probe::kSizeWithCheck);
    probeP[hdr::kCommand] = kProbe;
    wire::Writer(probeP).U32(probe::kSenderIp, pcs[0].ip);
    wire::Writer(probeP).U32(probe::kReceiverIp, pcs[1].ip);
    std::vector<uint8_t> replyP(probereply::kSize, 0x33);
    wire::Writer(replyP).U16(hdr::kLength, probereply::kSize);
    replyP[hdr::kCommand] = kProbeReply;
    wire::Writer(replyP).U32(probereply::kReplierIp, pcs[0].ip);
    wire::Writer(replyP).U32(probereply::kProberIp, pcs[1].ip);
    std::vector<uint8_t> notice = BuildPasswordNotice(pcs[0].ip, pcs[1].ip, 1, "lab");
    std::vector<uint8_t> reserved = test::DataPacket(pcs[0], pcs[1], 0);
    reserved[hdr::kCommand] = kReserved;
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        bool marked;
    } cases[] = {
        {"probe", probeP, false},
        {"probe reply", replyP, false},
        {"control reply", notice, false},
        {"reserved", reserved, true},
    };
    // Probes, probe replies and control replies are passed on unmarked, while the reserved command
    // is marked as data is.
    for (const auto& c : cases) {
        Feed(c.packet, pcs[0]);
        ASSERT_EQ(out_.sent.size(), 1u) << c.what;
        EXPECT_EQ(out_.sent[0].to, EndpointOf(pcs[1])) << c.what;
        std::vector<uint8_t> expected = c.packet;
        if (c.marked) expected[data::kFlags] |= data::kFlagRelayed;
        EXPECT_EQ(out_.sent[0].packet, expected) << c.what;
        out_.Take();
    }
}

TEST_F(DispatcherTest, RelayToAnUnknownAddress) {
    std::vector<Pc> pcs = RegisteredPcs(1);
    Pc nobody = MakePc(9);
    nobody.ip = MakeIpv4(10, 0, 0, 7);
    if (nobody.ip == pcs[0].ip) nobody.ip = MakeIpv4(10, 0, 0, 8);
    lines_.clear();
    std::vector<uint8_t> probeP(probe::kSize, 0);
    wire::Writer(probeP).U16(hdr::kLength, probe::kSize);
    probeP[hdr::kCommand] = kProbe;
    wire::Writer(probeP).U32(probe::kSenderIp, pcs[0].ip);
    wire::Writer(probeP).U32(probe::kReceiverIp, nobody.ip);
    Feed(probeP, pcs[0]);
    // A probe to an unknown address is dropped without a log line. Data is logged with the
    // destination and the command number.
    EXPECT_TRUE(lines_.empty());
    Feed(test::DataPacket(pcs[0], nobody, 10), pcs[0]);
    EXPECT_EQ(lines_, std::vector<std::string>{"ProcessReceived dest not exist: " +
                                               IpText(nobody.ip) + ", cmd=5\n"});
    EXPECT_TRUE(out_.sent.empty());
}

// The packets of each relayed kind, from one PC to another.
std::vector<std::pair<const char*, std::vector<uint8_t>>> RelayedKinds(const Pc& from, const Pc& to) {
    // All of these packets name `from` as their sender and `to` as their receiver, so the
    // dispatcher's sender check applies to each.
    std::vector<uint8_t> probeP(probe::kSize, 0);
    wire::Writer p(probeP);
    p.U16(hdr::kLength, probe::kSize);
    p.U8(hdr::kCommand, kProbe);
    p.U32(probe::kSenderIp, from.ip);
    p.U32(probe::kReceiverIp, to.ip);
    std::vector<uint8_t> replyP(probereply::kSize, 0);
    wire::Writer r(replyP);
    r.U16(hdr::kLength, probereply::kSize);
    r.U8(hdr::kCommand, kProbeReply);
    r.U32(probereply::kReplierIp, from.ip);
    r.U32(probereply::kProberIp, to.ip);
    std::vector<uint8_t> reserved = test::DataPacket(from, to, 0);
    reserved[hdr::kCommand] = kReserved;
    return {{"probe", probeP},
            {"probe reply", replyP},
            {"data", test::DataPacket(from, to, 60)},
            {"reserved", reserved},
            {"control reply", BuildPasswordNotice(from.ip, to.ip, 1, "lab")}};
}

TEST_F(DispatcherTest, OnlyARegisteredPcRelaysFromItsEndpointInItsOwnName) {
    std::vector<Pc> pcs = RegisteredPcs(3);
    const Pc& pc1 = pcs[0];
    const Pc& pc2 = pcs[1];
    const Pc& pc3 = pcs[2];
    Pc stranger = MakePc(9);
    stranger.ip = MakeIpv4(10, 0, 0, 238);  // no PC has it
    Pc pending = MakePc(10);
    Feed(test::RegisterPacket(pending), pending);  // first Register only
    const platform::Endpoint attacker{MakeIpv4(198, 18, 0, 66), 10101};
    out_.Take();
    lines_.clear();
    struct Case {
        const char* what;
        const Pc& sender;  // named in the packet
        platform::Endpoint from;
    } cases[] = {
        {"pc2's name from another endpoint", pc2, attacker},
        {"pc2's name from pc3's endpoint", pc2, EndpointOf(pc3)},
        {"an address no PC has", stranger, attacker},
        {"an address no PC has, from pc3's endpoint", stranger, EndpointOf(pc3)},
        {"a PC not yet taken in", pending, EndpointOf(pending)},
    };
    for (const Case& c : cases)
        for (auto& [kind, packet] : RelayedKinds(c.sender, pc1)) Feed(packet, c.from);
    EXPECT_TRUE(out_.sent.empty()) << out_.sent.size() << " relayed";
    // Counted, not written once per packet.
    ASSERT_EQ(lines_.size(), 1u) << ::testing::PrintToString(lines_);
    // The single line starts with "dropped cmd=".
    EXPECT_EQ(lines_[0].rfind("dropped cmd=", 0), 0u) << lines_[0];

    // The same packets in their sender's own name, from its endpoint, go through.
    for (auto& [kind, packet] : RelayedKinds(pc2, pc1)) {
        Feed(packet, pc2);
        ASSERT_EQ(out_.sent.size(), 1u) << kind;
        EXPECT_EQ(out_.sent[0].to, EndpointOf(pc1)) << kind;
        out_.Take();
    }
}

TEST_F(DispatcherTest, FailedSendsAreLogged) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    // Every send now reports error 111. The dispatcher logs the number with the destination's
    // virtual address.
    out_.error = 111;
    lines_.clear();
    Feed(test::DataPacket(pcs[0], pcs[1], 10), pcs[0]);
    EXPECT_EQ(lines_, std::vector<std::string>{"sendto() " + IpText(pcs[1].ip) + " ERROR: 111\r\n"});
}

// ---- Packets too short for their command ----------------------------------------

TEST_F(DispatcherTest, PacketsTooShortForTheirCommandAreDropped) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    Command(pcs[0], kCreateNetwork, "lab");
    const test::Rows before = test::DumpTables(DbPath());
    struct Case {
        std::vector<uint8_t> packet;
        size_t shortBy;
    } cases[] = {
        {test::DataPacket(pcs[0], pcs[1], 0), 1},
        {BuildPasswordNotice(pcs[0].ip, pcs[1].ip, 0, "lab"), 37 - 12},
        {test::NetPacket(pcs[1], kJoinNetwork, "lab"), 1},
        {test::NetPacket(pcs[0], kCreateNetwork, "new"), 39},      // 55 of 94 bytes
        {test::UpdatePacket(pcs[0], "lab", {1, 1, {}, {}}), 35},  // 59: no admin count
        {test::NetPacket(pcs[0], kDeleteNetwork, "lab"), 1},
        {test::NetPacket(pcs[0], kLeaveNetwork, "lab"), 1},
        {BuildNetworkOnOff(kNetworkOff, pcs[0].ip, "lab"), 1},
        {BuildNicknameQuery(pcs[0].ip), 48 - 27},
    };
    for (auto& c : cases) {
        // Each packet is cut by shortBy and its length field set to the new size, so the field
        // agrees and only the content is short. It is fed from both PCs' endpoints, so one of the
        // two always matches the PC named inside.
        std::vector<uint8_t> p = c.packet;
        p.resize(p.size() - c.shortBy);
        wire::Writer(p).U16(hdr::kLength, static_cast<uint16_t>(p.size()));
        Feed(p, pcs[0]);
        Feed(p, pcs[1]);
    }
    // Datagrams whose length field does not match, and tiny ones.
    std::vector<uint8_t> mismatch = test::RegisterPacket(pcs[0]);
    // This Register is one byte longer than its length field says. A 3-byte datagram and an empty
    // one follow.
    mismatch.push_back(0);
    Feed(mismatch, pcs[0]);
    Feed({3, 0, 1}, pcs[0]);
    Feed({}, pcs[0]);
    EXPECT_TRUE(out_.sent.empty());
    // Nothing was sent, no table changed, and lab still has one member.
    EXPECT_EQ(test::DumpTables(DbPath()), before);
    EXPECT_EQ(Network("lab")->members.size(), 1u);
}

// ---- Nicknames --------------------------------------------------------------------

class NicknameTest : public DispatcherTest {
protected:
    // What the server's receive buffer takes.
    static constexpr size_t kReceiveLimit = 8192;
    Nickname Ask(const Pc& pc, const std::string& own, std::vector<NameEntry> names = {}) {
        // Sends own as the new nickname with the given names, and no member entries.
        Feed(BuildNickname({0, pc.ip, own, {}, std::move(names)}), pc);
        Nickname reply;
        EXPECT_EQ(out_.sent.size(), 1u);
        // With no reply, an empty Nickname comes back and the first expectation has already
        // failed.
        if (out_.sent.empty()) return reply;
        EXPECT_EQ(out_.sent[0].to, EndpointOf(pc));
        EXPECT_TRUE(ParseNickname(out_.sent[0].packet, reply));
        EXPECT_EQ(LengthField(out_.sent[0].packet), out_.sent[0].packet.size());
        out_.Take();
        return reply;
    }
};

TEST_F(NicknameTest, QueryReturnsMembersOnceAndOwnGivenNamesAndChangesNothing) {
    std::vector<Pc> pcs = RegisteredPcs(4);
    Command(pcs[0], kCreateNetwork, "lab");
    Command(pcs[0], kCreateNetwork, "home");
    for (const char* n : {"lab", "home"}) Command(pcs[1], kJoinNetwork, n);
    Command(pcs[2], kJoinNetwork, "lab");
    // Names go to pcs[1], and to pcs[3], which shares no network with pcs[0].
    Ask(pcs[0], "?", {{pcs[1].ip, "bob"}, {pcs[3].ip, "far"}});
    const test::Rows before = test::DumpTables(DbPath());

    // The reply has reply set to 1 and the sender's own nickname. Members of all the sender's
    // networks are listed once each, sorted by address, though pcs[1] is in both. The names are
    // those the sender gave, also sorted.
    Feed(BuildNicknameQuery(pcs[0].ip), pcs[0]);
    ASSERT_EQ(out_.sent.size(), 1u);
    Nickname reply;
    ASSERT_TRUE(ParseNickname(out_.sent[0].packet, reply));
    out_.Take();
    EXPECT_EQ(reply.reply, 1);
    EXPECT_EQ(reply.virtualIp, pcs[0].ip);
    EXPECT_EQ(reply.nickname, "pc1");
    std::vector<NameEntry> members;
    for (int i : {0, 1, 2}) members.push_back({pcs[i].ip, pcs[i].nickname});
    std::sort(members.begin(), members.end(),
              [](const NameEntry& a, const NameEntry& b) { return a.virtualIp < b.virtualIp; });
    EXPECT_EQ(reply.members, members);
    std::vector<NameEntry> given = {{pcs[1].ip, "bob"}, {pcs[3].ip, "far"}};
    std::sort(given.begin(), given.end(),
              [](const NameEntry& a, const NameEntry& b) { return a.virtualIp < b.virtualIp; });
    EXPECT_EQ(reply.names, given);
    EXPECT_EQ(test::DumpTables(DbPath()), before);
    // A PC's given names are never returned to another PC.
    Nickname other = Ask(pcs[1], "?");
    EXPECT_TRUE(other.names.empty());
    EXPECT_EQ(other.members.size(), 3u);
    // pcs[3] shares no network, so it gets no members.
    EXPECT_TRUE(Ask(pcs[3], "?").members.empty());
}

TEST_F(NicknameTest, StoringTwiceKeepsOneRowWithTheLaterName) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    Ask(pcs[0], "?", {{pcs[1].ip, "first"}});
    // The second name for the same pair replaces the first in its one row. The quote is stored as
    // given.
    Ask(pcs[0], "?", {{pcs[1].ip, "O'Brien"}});
    EXPECT_EQ(Query(DbPath(), "SELECT owner,ip,nickname FROM nicknames"),
              (Rows{{IpText(pcs[0].ip), IpText(pcs[1].ip), "O'Brien"}}));
    EXPECT_EQ(Ask(pcs[0], "?").names, (std::vector<NameEntry>{{pcs[1].ip, "O'Brien"}}));
}

TEST_F(NicknameTest, OwnNicknameChangesUnlessQuestionMark) {
    Pc pc = RegisteredPcs(1)[0];
    // An own nickname beginning with "?" leaves the stored one unchanged, and anything else
    // replaces it in the row.
    EXPECT_EQ(Ask(pc, "?keep").nickname, "pc1");
    EXPECT_EQ(Ask(pc, "new name").nickname, "new name");
    EXPECT_EQ(Query(DbPath(), "SELECT nickname FROM peers")[0][0], "new name");
}

TEST_F(NicknameTest, EntriesAreCutToTheDatagram) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    std::vector<uint8_t> p = BuildNickname({0, pcs[0].ip, "?", {}, {{pcs[1].ip, "x"}}});
    // N1 nonzero and N2 far beyond what the datagram holds: the one entry at
    // byte 28 is stored, nothing else is read.
    wire::Writer(p).U16(nick::kMemberCount, 5);
    wire::Writer(p).U16(nick::kNameCount, 60000);
    Feed(p, pcs[0]);
    out_.Take();
    // Only one nicknames row exists, holding the single entry.
    EXPECT_EQ(Query(DbPath(), "SELECT ip,nickname FROM nicknames"), (Rows{{IpText(pcs[1].ip), "x"}}));
}

TEST_F(NicknameTest, AViewerHoldsAtMostOneNamePerPcAndNoneForAddressesNoPcHas) {
    std::vector<Pc> pcs = RegisteredPcs(30);
    Pc& stranger = pcs[0];
    // 80 requests of 400 names each: made-up addresses, and the PCs' own
    // addresses under ever new names.
    for (int request = 0; request < 80; ++request) {
        std::vector<NameEntry> names;
        for (int i = 0; i < 400; ++i) {
            const std::string name = "n" + std::to_string(request) + "-" + std::to_string(i);
            // Every fourth entry names a registered PC, cycling through all 30, since i/4 runs 0
            // to 99. The rest use addresses under 10.1.x.x that no PC has.
            if (i % 4 == 0)
                names.push_back({pcs[static_cast<size_t>(i / 4) % pcs.size()].ip, name});
            else
                names.push_back({MakeIpv4(10, 1, static_cast<uint8_t>(request), 0) + static_cast<Ipv4>(i), name});
        }
        std::vector<uint8_t> p = BuildNickname({0, stranger.ip, "?", {}, names});
        // Each request must fit the 8192-byte receive buffer, or it would not arrive whole.
        ASSERT_LE(p.size(), kReceiveLimit);
        Feed(p, stranger);
        ASSERT_EQ(out_.sent.size(), 1u);
        Nickname reply;
        ASSERT_TRUE(ParseNickname(out_.sent[0].packet, reply));
        // The reply holds one name per registered PC, 30, however many were sent.
        EXPECT_EQ(reply.names.size(), pcs.size());
        out_.Take();
    }
    EXPECT_EQ(Query(DbPath(), "SELECT count(*) FROM nicknames")[0][0], std::to_string(pcs.size()));
    // The last name given to each PC counts.
    Rows rows = Query(DbPath(), "SELECT nickname FROM nicknames WHERE ip='" + IpText(pcs[1].ip) + "'");
    // pcs[1] is chosen when (i/4) % 30 == 1, so i is 4, 124, 244 or 364. The last of these in
    // request 79 is 364, giving "n79-364".
    EXPECT_EQ(rows, (Rows{{"n79-364"}}));
}

TEST_F(NicknameTest, GivenNamesAreFoundByAnIndex) {
    std::vector<Pc> pcs = RegisteredPcs(2);
    Ask(pcs[0], "?", {{pcs[1].ip, "bee"}});
    for (const char* sql : {"SELECT ip,nickname FROM nicknames WHERE ip='10.0.0.5' AND owner='10.0.0.6'",
                            "UPDATE nicknames SET nickname='x' WHERE ip='10.0.0.5' AND owner='10.0.0.6'"}) {
        // The plan rows are queried for a lookup and an update by owner and ip. The last row's
        // last column holds the detail text, which must name the index.
        Rows plan = Query(DbPath(), std::string("EXPLAIN QUERY PLAN ") + sql);
        ASSERT_FALSE(plan.empty());
        EXPECT_NE(plan.back().back().find("USING INDEX nicknames_owner_ip"), std::string::npos)
            << sql << ": " << plan.back().back();
    }
}

TEST_F(NicknameTest, GivenNamesSurviveARestartAndRowsForUnknownAddressesStayHidden) {
    std::vector<Pc> pcs = RegisteredPcs(3);
    Ask(pcs[0], "?", {{pcs[1].ip, "bee"}, {pcs[2].ip, "cee"}});
    // Rows the server never writes: for an address no PC has, from a viewer
    // no PC is, and a second row for a pair.
    test::Execute(DbPath(), "INSERT INTO nicknames VALUES ('" + IpText(pcs[0].ip) + "','10.9.9.9','far');"
                            "INSERT INTO nicknames VALUES ('10.9.9.9','" + IpText(pcs[1].ip) + "','who');"
                            "INSERT INTO nicknames VALUES ('" + IpText(pcs[0].ip) + "','" +
                                IpText(pcs[1].ip) + "','second');");
    Restart();
    for (Pc& pc : pcs) Register(pc);
    out_.Take();
    std::vector<NameEntry> given = {{pcs[1].ip, "bee"}, {pcs[2].ip, "cee"}};
    std::sort(given.begin(), given.end(),
              [](const NameEntry& a, const NameEntry& b) { return a.virtualIp < b.virtualIp; });
    EXPECT_EQ(Ask(pcs[0], "?").names, given);
    EXPECT_TRUE(Ask(pcs[1], "?").names.empty());
    // The hand-written rows are kept: 5 rows remain.
    EXPECT_EQ(Query(DbPath(), "SELECT count(*) FROM nicknames")[0][0], "5");
}

TEST_F(NicknameTest, UnknownSenderGetsNothing) {
    Pc pc = MakePc(1);
    pc.ip = MakeIpv4(10, 0, 0, 5);
    // The address was never registered, so the query gets no reply.
    Feed(BuildNicknameQuery(pc.ip), pc);
    EXPECT_TRUE(out_.sent.empty());
}

// ---- Client program distribution ---------------------------------------------

class DistributionTest : public DispatcherTest {
protected:
    std::string FilePath(const char* name) const { return dir_.File(name); }
    void WriteProgram(const char* name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(platform::WriteFileAtomically(FilePath(name), bytes, 0644, nullptr));
    }
    // One query as a client sends it; the answer, if one was sent to `pc`.
    std::optional<VersionReport> AskVersion(const Pc& pc, uint16_t fileId) {
        out_.Take();
        // VersionReport takes address, file id, version, size and name in that order. The question
        // always sends version 1 and size 0.
        Feed(BuildVersionReport({pc.ip, fileId, 1, 0, fileId == 1 ? "lumo" : "lumoSh"}), pc);
        if (out_.sent.empty()) return std::nullopt;
        EXPECT_EQ(out_.sent.size(), 1u);
        EXPECT_EQ(out_.sent[0].to, EndpointOf(pc));
        VersionReport answer;
        EXPECT_TRUE(ParseVersionReport(out_.sent[0].packet, answer));
        return answer;
    }
    // The raw answer to a block request, empty when none came.
    std::vector<uint8_t> AskBlock(const Pc& pc, uint16_t fileId, uint32_t block) {
        out_.Take();
        // The reply to a block request echoes this head back.
        Feed(BuildUpdateBlock({pc.ip, fileId, 9, block}), pc);
        if (out_.sent.empty()) return {};
        EXPECT_EQ(out_.sent.size(), 1u);
        EXPECT_EQ(out_.sent[0].to, EndpointOf(pc));
        return out_.sent[0].packet;
    }
    std::vector<uint8_t> Fetch(const Pc& pc, uint16_t fileId, uint32_t size) {
        std::vector<uint8_t> whole;
        // Blocks are 1024 bytes, fetched from 0 while block * 1024 < size. 2500 bytes take blocks
        // 0, 1 and 2, and the data parts are joined.
        for (uint32_t block = 0; block * 1024 < size; ++block) {
            const auto reply = AskBlock(pc, fileId, block);
            UpdateBlock head;
            std::span<const uint8_t> data;
            EXPECT_TRUE(ParseBlockReply(reply, head, data)) << block;
            EXPECT_EQ(head, (UpdateBlock{pc.ip, fileId, 9, block}));
            whole.insert(whole.end(), data.begin(), data.end());
        }
        return whole;
    }
    void SetUp() override {
        DispatcherTest::SetUp();
        // The watcher loads files into the dispatcher, so it is built after DispatcherTest::SetUp
        // has started one. Each test calls Start itself.
        watcher_ = std::make_unique<ClientFileWatch>(*dispatcher_, dir_.path(), log_);
    }
    ClientFileWatch& watch() { return *watcher_; }
    std::unique_ptr<ClientFileWatch> watcher_;
};

TEST_F(DistributionTest, QueriesAnswerTheLoadedFilesToRegisteredPcsOnly) {
    const auto lumo = MakeElfImage(0x00010005, 2500, 1), shell = MakeElfImage(0x00010002, 1024, 2);
    WriteProgram("lumo", lumo);
    WriteProgram("lumoSh", shell);
    watch().Start(now_);
    // Versions 0x00010005 and 0x00010002 are logged as their decimal values 65541 and 65538.
    EXPECT_TRUE(Logged("lumo ver: 65541\r\n"));
    EXPECT_TRUE(Logged("lumoSh ver: 65538\r\n"));
    EXPECT_TRUE(Logged("lumo (2500 bytes) carries no signature: clients will not install it\r\n"));
    Pc pc = RegisteredPcs(1)[0];

    EXPECT_EQ(AskVersion(pc, 1), (VersionReport{pc.ip, 1, 0x00010005, 2500, "lumo"}));
    EXPECT_EQ(AskVersion(pc, 2), (VersionReport{pc.ip, 2, 0x00010002, 1024, "lumoSh"}));
    // Another file id gets its question back.
    EXPECT_EQ(AskVersion(pc, 3), (VersionReport{pc.ip, 3, 1, 0, "lumoSh"}));
    // 2500 bytes are three blocks, the last of 452 bytes (length field 469).
    const auto last = AskBlock(pc, 1, 2);
    ASSERT_EQ(last.size(), 469u);
    EXPECT_EQ(LengthField(last), 469u);
    // Data begins after a 17-byte head, and block 2 starts at byte 2048 of the file.
    EXPECT_TRUE(std::equal(last.begin() + 17, last.end(), lumo.begin() + 2048));
    // Block 3 and the largest block number are past the end, and neither is answered.
    EXPECT_TRUE(AskBlock(pc, 1, 3).empty());
    EXPECT_TRUE(AskBlock(pc, 1, 0xFFFFFFFF).empty());
    EXPECT_EQ(Fetch(pc, 1, 2500), lumo);
    // 1024 bytes are one block of 1024.
    EXPECT_EQ(AskBlock(pc, 2, 0).size(), 1041u);
    EXPECT_TRUE(AskBlock(pc, 2, 1).empty());
    EXPECT_TRUE(AskBlock(pc, 3, 0).empty());

    // Not from a registered PC at its endpoint: no answer. Nor to a short
    // or overlong datagram.
    Pc stranger = MakePc(7);
    // stranger claims pc's address from its own endpoint, and no answer comes back.
    stranger.ip = pc.ip;
    out_.Take();
    Feed(BuildVersionReport({pc.ip, 1, 1, 0, "lumo"}), stranger);
    Feed(BuildUpdateBlock({pc.ip, 1, 1, 0}), stranger);
    Pc unknown = pc;
    unknown.ip = MakeIpv4(10, 0, 0, 200);
    Feed(BuildVersionReport({unknown.ip, 1, 1, 0, "lumo"}), pc);
    auto cut = BuildVersionReport({pc.ip, 1, 1, 0, "lumo"});
    cut.resize(80);
    // Cut to 80 bytes with byte 0 set to 80, and below, lengthened to 18 with byte 0 set to 18.
    // Only the size itself is wrong.
    cut[0] = 80;
    Feed(cut, pc);
    auto longer = BuildUpdateBlock({pc.ip, 1, 1, 0});
    longer.push_back(0);
    longer[0] = 18;
    Feed(longer, pc);
    EXPECT_TRUE(out_.sent.empty());
}

TEST_F(DistributionTest, WithoutFilesVersionZeroAndNoBlocks) {
    watch().Start(now_);
    Pc pc = RegisteredPcs(1)[0];
    // No file: version 0, size 0 and no blocks.
    EXPECT_EQ(AskVersion(pc, 1), (VersionReport{pc.ip, 1, 0, 0, "lumo"}));
    EXPECT_TRUE(AskBlock(pc, 1, 0).empty());
}

TEST_F(DistributionTest, TheWatchReloadsAChangedVersionWithinAMinute) {
    WriteProgram("lumo", MakeElfImage(5, 3000, 1));
    watch().Start(now_);
    Pc pc = RegisteredPcs(1)[0];
    // The first round after the start looks at once and finds no change.
    lines_.clear();
    watch().Watch(now_ + 2);
    EXPECT_TRUE(lines_.empty());

    const auto newer = MakeElfImage(6, 5000, 2);
    WriteProgram("lumo", newer);
    watch().Watch(now_ + 61);
    // At +61 s the old version is still offered. The look at +62 s loads the new file.
    EXPECT_EQ(AskVersion(pc, 1)->version, 5u);
    watch().Watch(now_ + 62);
    EXPECT_TRUE(Logged("lumo ver: 6\r\n"));
    EXPECT_EQ(AskVersion(pc, 1), (VersionReport{pc.ip, 1, 6, 5000, "lumo"}));
    EXPECT_EQ(Fetch(pc, 1, 5000), newer);

    // Over 2 MiB: not loaded, said once; the last contents stay offered.
    WriteProgram("lumo", MakeElfImage(7, 2 * 1024 * 1024 + 1, 3));
    lines_.clear();
    watch().Watch(now_ + 122);
    watch().Watch(now_ + 182);
    // Two rounds log one line: the oversize notice is not repeated while the file stays too large.
    EXPECT_EQ(std::count(lines_.begin(), lines_.end(),
                         "lumo is larger than 2097152 bytes and is not loaded; clients are offered version 6\r\n"),
              1);
    EXPECT_EQ(AskVersion(pc, 1), (VersionReport{pc.ip, 1, 6, 5000, "lumo"}));
    // Exactly 2 MiB is loaded.
    WriteProgram("lumo", MakeElfImage(8, 2 * 1024 * 1024, 4));
    watch().Watch(now_ + 242);
    EXPECT_EQ(AskVersion(pc, 1), (VersionReport{pc.ip, 1, 8, 2 * 1024 * 1024, "lumo"}));
    // 2 MiB is 2048 blocks, so the last, numbered 2047, is a full 1024 bytes plus the head.
    EXPECT_EQ(AskBlock(pc, 1, 2047).size(), 1041u);

    // Gone: offered as version 0, its blocks still served.
    std::filesystem::remove(FilePath("lumo"));
    watch().Watch(now_ + 302);
    EXPECT_TRUE(Logged("lumo cannot be read (No such file or directory): offered as version 0\r\n"));
    // The version drops to 0, but the size and blocks are still those of the last contents loaded.
    EXPECT_EQ(AskVersion(pc, 1), (VersionReport{pc.ip, 1, 0, 2 * 1024 * 1024, "lumo"}));
    EXPECT_EQ(AskBlock(pc, 1, 0).size(), 1041u);
    // Back with the same version: loaded again.
    WriteProgram("lumo", MakeElfImage(8, 4000, 5));
    watch().Watch(now_ + 362);
    // A file coming back with the version last loaded is read again, now with 4000 bytes.
    EXPECT_EQ(AskVersion(pc, 1), (VersionReport{pc.ip, 1, 8, 4000, "lumo"}));
}

TEST_F(DistributionTest, NoBlockIsServedFromAHalfReplacedFile) {
    // Two files of the same size, each of one byte value throughout: a reply
    // that mixes them would show both values.
    const std::vector<uint8_t> a(64 * 1024, 0xAA), b(64 * 1024, 0xBB);
    dispatcher_->SetClientFile(1, 1, a);
    Pc pc = RegisteredPcs(1)[0];
    out_.Take();
    std::atomic<bool> done{false};
    // A second thread replaces the file up to 2000 times while this thread asks for blocks, so
    // replacements and reads overlap.
    std::thread swapper([&] {
        for (int i = 0; i < 2000 && !done; ++i) dispatcher_->SetClientFile(1, static_cast<uint32_t>(2 + i), i % 2 ? a : b);
    });
    // Blocks 0 to 63 in turn, each a full 1024 bytes of a 64 KiB file.
    for (uint32_t i = 0; i < 2000; ++i) Feed(BuildUpdateBlock({pc.ip, 1, 1, i % 64}), pc);
    done = true;
    swapper.join();
    ASSERT_EQ(out_.sent.size(), 2000u);
    for (const auto& sent : out_.sent) {
        ASSERT_EQ(sent.packet.size(), 1041u);
        // Every byte after the 17-byte head must equal the first data byte, so each reply comes
        // entirely from one of the two files.
        EXPECT_TRUE(std::all_of(sent.packet.begin() + 17, sent.packet.end(),
                                [&](uint8_t v) { return v == sent.packet[17]; }));
    }
}

}  // namespace
}  // namespace lumo::server
