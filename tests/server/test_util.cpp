/*
 * Implements the server test helpers: scratch directories that delete themselves, direct SQLite
 * access to the server's database file, and builders for client packets and expected server
 * replies. Query and Execute each open and close their own connection, with a busy timeout so they
 * can run while the server also has the file open. The packet builders take a Pc from MakePc,
 * whose ip stays 0 until a test copies in the address from a registration reply.
 */
#include "tests/server/test_util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace lumo::server::test {

TempDir::TempDir() {
    std::string pattern = ::testing::TempDir() + "lumo-server-XXXXXX";
    // mkdtemp rewrites the trailing X's in place, so the pattern is copied into a mutable,
    // NUL-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // A failure only marks the test failed; path_ then holds the unchanged pattern.
    if (!::mkdtemp(buffer.data())) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Rows Query(const std::string& dbPath, const std::string& sql) {
    Rows rows;
    sqlite3* db = nullptr;
    // Opening without SQLITE_OPEN_CREATE makes a missing file fail here instead of creating an
    // empty database. The handle is closed even on failure because open can still allocate one.
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "open " << dbPath;
        sqlite3_close(db);
        return rows;
    }
    // Waits up to 5000 ms on a locked database instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<std::string> row;
            // Every column is read as text, so integers come back as decimal strings.
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* t = sqlite3_column_text(stmt, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
            }
            rows.push_back(std::move(row));
        }
        // A step error ends the loop; the rows read so far are still returned.
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

void Execute(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    // Unlike Query, sqlite3_open creates the file if it is missing; ASSERT returns from this
    // function on failure.
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    // sqlite3_exec runs every statement in the string; its error message is allocated by SQLite
    // and freed below.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

Rows DumpTables(const std::string& dbPath) {
    Rows all;
    // Each SELECT starts with the table name as a literal column, so rows from the three tables
    // stay apart in one list.
    for (const char* sql :
         {"SELECT 'peers',uid,pwd,nickname,lastRegTime,physicalMac,mac,ip,networks FROM peers "
          "ORDER BY ip",
          "SELECT 'networks',name,owner,needApproval,locked,admins,members,blacks FROM networks "
          "ORDER BY name",
          "SELECT 'nicknames',owner,ip,nickname FROM nicknames ORDER BY owner,ip"}) {
        Rows rows = Query(dbPath, sql);
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Pc MakePc(int n) {
    Pc pc;
    // The last two bytes hold the low 16 bits of n, big-endian: n=258 gives 0x01,0x02.
    pc.physical = {0x02, 0x50, 0x43, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    pc.virt = {0x00, 0xFF, 0x4C, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    pc.nickname = "pc" + std::to_string(n);
    return pc;
}

std::vector<uint8_t> RegisterPacket(const Pc& pc) {
    proto::Register r;
    r.nickname = pc.nickname;
    r.physicalMac = pc.physical;
    r.virtualMac = pc.virt;
    r.virtualIp = pc.ip;
    // The LAN address ends in the low byte of n, taken from the physical MAC.
    r.lanIp = MakeIpv4(192, 168, 1, pc.physical[5]);
    r.port = 10101;
    return proto::BuildRegister(r);
}

std::vector<uint8_t> NetPacket(const Pc& pc, uint8_t command, const std::string& name,
                               Ipv4 target) {
    proto::NetCommand c;
    c.command = command;
    c.mac = pc.virt;
    c.virtualIp = pc.ip;
    c.target = target;
    c.name = name;
    c.password = "secret";
    // A create is built with the update layout and default settings.
    if (command == proto::kCreateNetwork) return proto::BuildNetworkUpdate(c, {});
    return proto::BuildNetCommand(c);
}

std::vector<uint8_t> UpdatePacket(const Pc& pc, const std::string& name,
                                  const proto::NetworkSettings& settings) {
    proto::NetCommand c;
    c.command = proto::kUpdateNetwork;
    c.mac = pc.virt;
    c.virtualIp = pc.ip;
    c.name = name;
    c.password = "secret";
    return proto::BuildNetworkUpdate(c, settings);
}

std::vector<uint8_t> DataPacket(const Pc& from, const Pc& to, size_t payload) {
    using namespace proto;
    std::vector<uint8_t> p(data::kHeaderSize + payload);
    wire::Writer w(p);
    // The length field holds the whole packet size, header plus payload, cut to 16 bits.
    w.U16(hdr::kLength, static_cast<uint16_t>(p.size()));
    w.U8(hdr::kCommand, kData);
    w.U8(data::kChannel, kChannelRelay);
    w.U8(data::kFlags, data::kFlagEncrypted | data::kFlagCompressed);
    w.U8(data::kVersion, kProtocolVersion);
    w.U8(data::kFragCount, 1);
    w.U32(data::kClock, 123456);
    w.U32(data::kSequence, 7);
    w.Text(data::kNetwork, kTextField, "lab");
    w.U32(data::kSenderIp, from.ip);
    w.U32(data::kReceiverIp, to.ip);
    w.Bytes(data::kSenderMac, from.virt.data(), 6);
    w.Bytes(data::kReceiverMac, to.virt.data(), 6);
    // Payload bytes follow i*7+1 modulo 256: 1, 8, 15, ...
    for (size_t i = 0; i < payload; ++i) p[data::kPayload + i] = static_cast<uint8_t>(i * 7 + 1);
    return p;
}

std::vector<std::vector<uint8_t>> MalformedRegisters(const Pc& pc) {
    const std::vector<uint8_t> good = RegisterPacket(pc);
    auto resized = [&](size_t size) {
        std::vector<uint8_t> p = good;
        p.resize(size);
        // Byte 0 is set to the new size, so the length field matches the truncated or zero-padded
        // packet.
        p[0] = static_cast<uint8_t>(size);
        return p;
    };
    std::vector<uint8_t> version15 = good;
    // Byte 3 carries the protocol version.
    version15[3] = 15;
    return {resized(45), resized(47), version15};
}

std::vector<uint8_t> RegistrationRefusal(bool full) {
    std::vector<uint8_t> p(37, 0);
    p[0] = 37;
    p[2] = 99;
    p[4] = 1;
    p[13] = 16;
    // 109 is 'm'.
    if (full) p[14] = 109;
    return p;
}

std::vector<uint8_t> NetworkRefusal(uint8_t kind, const std::string& name, bool limit) {
    std::vector<uint8_t> p(37, 0);
    p[0] = 37;
    p[2] = 99;
    p[4] = kind;
    std::copy(name.begin(), name.end(), p.begin() + 13);
    // With name "lab" at bytes 13-15 and its NUL at 16, the '0' lands at byte 17.
    if (limit) p[13 + name.size() + 1] = '0';
    return p;
}

const proto::NetworkEntry* FindNetwork(const proto::RegisterResp& resp, const std::string& name) {
    // The first entry with a matching name wins; the pointer stays valid only while resp lives.
    for (const auto& n : resp.networks)
        if (n.name == name) return &n;
    return nullptr;
}

std::vector<Ipv4> PeerIps(const proto::NetworkEntry& n) {
    std::vector<Ipv4> ips;
    for (const auto& p : n.peers) ips.push_back(p.virtualIp);
    // Sorting makes the result independent of the order of peers in the reply.
    std::sort(ips.begin(), ips.end());
    return ips;
}

}  // namespace lumo::server::test
