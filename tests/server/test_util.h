// Helpers shared by the server tests: temporary directories, reading the
// database file as it is stored, and building the packets a client sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/udp.h"
#include "protocol/packets.h"

namespace lumo::server::test {

// A fresh directory under the test temp dir, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using Rows = std::vector<std::vector<std::string>>;
// Runs one query on the database file; NULL reads as "<null>". Fails the
// test (and returns nothing) when the query fails.
Rows Query(const std::string& dbPath, const std::string& sql);
// Runs statements (several, separated by ';') on the database file.
void Execute(const std::string& dbPath, const std::string& sql);
// Every row of the three tables, in a stable order: what a restart must keep.
Rows DumpTables(const std::string& dbPath);

std::string ReadFile(const std::string& path);

// A simulated PC: its physical MAC is its identity, its endpoint what the
// server sees as its public address.
struct Pc {
    Mac physical{};
    Mac virt{};
    std::string nickname;
    Ipv4 ip = 0;  // from the last RegisterRESP
};
Pc MakePc(int n);

std::vector<uint8_t> RegisterPacket(const Pc& pc);
// A network command 102-108 in the 56-byte form.
std::vector<uint8_t> NetPacket(const Pc& pc, uint8_t command, const std::string& name,
                               Ipv4 target = 0);
std::vector<uint8_t> UpdatePacket(const Pc& pc, const std::string& name,
                                  const proto::NetworkSettings& settings);
// A Data packet from one PC to another, with a payload of `payload` bytes.
std::vector<uint8_t> DataPacket(const Pc& from, const Pc& to, size_t payload);

// Registrations the server must refuse as malformed: 45 and 47 bytes long
// (length field to match), and one with protocol version 15.
std::vector<std::vector<uint8_t>> MalformedRegisters(const Pc& pc);
// The 37-byte refusals, byte by byte: of a registration (with 'm' at byte 14
// when the directory is full), and of a create (kind 3) or join (kind 4) with
// the name at byte 13 and '0' after its NUL when a limit was reached.
std::vector<uint8_t> RegistrationRefusal(bool full);
std::vector<uint8_t> NetworkRefusal(uint8_t kind, const std::string& name, bool limit);

const proto::NetworkEntry* FindNetwork(const proto::RegisterResp& resp, const std::string& name);
// The virtual addresses of a network entry's online peers, ascending.
std::vector<Ipv4> PeerIps(const proto::NetworkEntry& n);

}  // namespace lumo::server::test
