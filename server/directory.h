// The server's working state: every PC ever registered and every network,
// with the text forms in which their sets are stored in the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/udp.h"
#include "protocol/types.h"

namespace lumo::server {

// One PC. Never removed while the server runs, so its address stays reserved.
struct PeerRecord {
    std::string uid;  // stored and loaded, always empty
    std::string pwd;  // stored and loaded, always empty
    std::string nickname;
    int64_t lastRegTime = 0;  // seconds since 1970
    Mac physicalMac{};        // identity of the PC
    Mac mac{};                // its virtual adapter's MAC as reported
    Ipv4 ip = 0;              // virtual address, given once
    // Source of the last registration this run; zero until the PC registers.
    platform::Endpoint publicEndpoint;
    Ipv4 lanIp = 0;
    uint16_t lanPort = 0;
    std::set<std::string> networks;  // names, byte order
};

struct NetworkRecord {
    std::string name;
    Ipv4 owner = 0;
    int needApproval = 0;
    int locked = 0;
    std::set<Ipv4> admins;
    std::set<Ipv4> members;
    std::set<Ipv4> blacks;
    std::set<Ipv4> offline;  // members that switched the network off; memory only
    std::set<Ipv4> online;   // members registered within the last 18 s; memory only
};

constexpr size_t kMaxPeers = 200;
constexpr size_t kMaxNetworks = 200;
constexpr size_t kMaxMembers = 200;

// Owns the PeerRecords. Each record is found by the MAC text of its physical
// MAC and by its virtual address; it is in both maps or in neither.
class PeerDirectory {
public:
    using ByMac = std::map<std::string, std::unique_ptr<PeerRecord>>;

    PeerRecord* FindByIp(Ipv4 ip) const;
    PeerRecord* FindByMac(const std::string& macText) const;
    bool IsUsed(Ipv4 ip) const { return byIp_.count(ip) != 0; }
    // False (and the record dropped) when its MAC text or address is taken.
    bool Insert(const std::string& macText, std::unique_ptr<PeerRecord> record);
    size_t size() const { return byMac_.size(); }
    const ByMac& all() const { return byMac_; }
    void Clear();

private:
    ByMac byMac_;
    std::map<Ipv4, PeerRecord*> byIp_;
};

// Owns the NetworkRecords, ordered by name byte by byte.
using NetworkDirectory = std::map<std::string, NetworkRecord>;

// Stored form of a set: each element followed by one space, ascending.
std::string EncodeIps(const std::set<Ipv4>& ips);
std::string EncodeNames(const std::set<std::string>& names);
// Reading takes only the elements followed by a space; empty elements and
// addresses that are not dotted text are dropped.
std::set<Ipv4> DecodeIps(std::string_view text);
std::set<std::string> DecodeNames(std::string_view text);

}  // namespace lumo::server
