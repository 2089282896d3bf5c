// The coordination server's engine: registration, the peer and network
// directories with their store, network management, relaying and nicknames.
//
// It does no I/O of its own beyond its database file: it is fed datagrams
// with their source address and the time, and answers through an Outbox. The
// server wires the Outbox to its UDP socket; tests wire a recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/log.h"
#include "platform/udp.h"
#include "server/database.h"
#include "server/directory.h"
#include "server/distribution.h"

namespace lumo::server {

class Outbox {
public:
    virtual ~Outbox() = default;
    // Sends one datagram; 0, or the error code of the failed send.
    virtual int SendTo(std::span<const uint8_t> packet, platform::Endpoint to) = 0;
};

// The database file and the log file, in the server's data directory.
constexpr const char* kDatabaseFile = "lumoSvr.db";
constexpr const char* kLogFile = "lumoSvr.log";

// Seconds after its last registration at which a PC leaves the online lists.
constexpr int64_t kOnlineSeconds = 18;
// A registration rewrites the stored time only after a pause this long.
constexpr int64_t kStoreRegTimeSeconds = 300;
// A new PC is taken into the directory when it registers a second time from
// the same endpoint (clients register every 2 s) within this time of its
// first Register; until then it has no address, no row and no place among
// the kMaxPeers, so one-off Registers with made-up MACs cannot fill the
// directory.
constexpr int64_t kPendingSeconds = 30;
// First Registers waiting for their second; beyond this the oldest is dropped.
constexpr size_t kMaxPending = 1024;

class Dispatcher {
public:
    Dispatcher(Outbox& outbox, platform::Log& log);

    // Start-up: opens (or creates) the database with its tables, loads the
    // peers and networks and reconciles them. `now` in seconds since 1970.
    void Start(const std::string& databasePath, int64_t now);
    // Shutdown: destroys every record and closes the database.
    void Stop();

    // One received datagram. Anything shorter than 4 bytes or whose length
    // field differs from its size is dropped. Relayed Data is marked in place.
    void ProcessReceived(std::span<uint8_t> packet, platform::Endpoint from, int64_t now);
    // Takes the PCs silent for kOnlineSeconds out of every network's online set.
    void IdleSweep(int64_t now);

    // A distributed file was loaded (ClientFileWatch, main thread): its
    // record takes the new contents and version. Only the swap of the
    // finished buffer happens under the lock; the old buffer is freed after.
    void SetClientFile(uint16_t id, uint32_t version, std::vector<uint8_t> contents);
    // The file's version can no longer be read: offered as version 0, its
    // blocks still served from the contents last loaded.
    void ClearClientFileVersion(uint16_t id);

    // Lets tests and tools look at the state under the dispatcher lock.
    void Inspect(const std::function<void(const PeerDirectory&, const NetworkDirectory&)>& look);
    // The names each PC gives to others: viewer's address -> (named address -> name).
    using GivenNames = std::map<Ipv4, std::map<Ipv4, std::string>>;
    void InspectNames(const std::function<void(const GivenNames&, size_t pending)>& look);

private:
    struct Request {
        std::span<uint8_t> packet;
        platform::Endpoint from;
        int64_t now;
    };

    void LoadLocked(int64_t now);
    void ReconcileLocked();

    void RegisterLocked(const Request& req);
    // True when this first Register of an unknown PC has been seen before
    // from the same endpoint, recently enough; otherwise it is noted.
    bool ConfirmPendingLocked(const Mac& physicalMac, const Request& req);
    std::optional<Ipv4> AllocateAddressLocked(int64_t now);
    std::vector<uint8_t> BuildRegisterRespLocked(const PeerRecord& peer) const;

    void RelayLocked(const Request& req, size_t sender, size_t destination, size_t minSize,
                     bool markRelayed);

    void CreateNetworkLocked(const Request& req);
    void UpdateNetworkLocked(const Request& req);
    void DeleteNetworkLocked(const Request& req);
    void JoinNetworkLocked(const Request& req);
    void LeaveNetworkLocked(const Request& req);
    void RemoveMemberLocked(const Request& req);
    void ApproveJoinLocked(const Request& req);
    void SwitchNetworkLocked(const Request& req, bool off);
    // Make `peer` a member of `n`, or no longer a member (nor an
    // administrator, nor online), once stored; false when the write failed
    // and nothing changed.
    bool AddToNetworkLocked(PeerRecord& peer, NetworkRecord& n);
    bool RemoveFromNetworkLocked(PeerRecord& peer, NetworkRecord& n);

    void NicknameLocked(const Request& req);

    // VersionReport (180) and UpdateBlock (181) from a registered PC, at its
    // endpoint; the answers go there.
    void VersionReportLocked(const Request& req);
    void UpdateBlockLocked(const Request& req);
    ClientFileRecord* FileLocked(uint16_t id);

    // The PC whose virtual address stands at `offset`, when the datagram
    // comes from where that PC last registered; else none (and the drop is
    // counted in the log). Commands and relayed packets that act in a PC's
    // name are taken only from its own endpoint.
    PeerRecord* SenderLocked(const Request& req, size_t offset);
    // Runs the writes of one change as one transaction; false when they
    // failed, and then nothing of the change may be applied. The first
    // failure of a run of failures is logged, and the recovery.
    bool WriteLocked(const std::function<bool()>& writes);
    // Sends to the PC's public endpoint; a failure is logged.
    void SendToPeerLocked(const PeerRecord& peer, std::span<const uint8_t> packet);
    // One send to the address a request came from; the result is not examined.
    void Reply(std::span<const uint8_t> packet, platform::Endpoint to);
    // Writes a PC's networks as they are to become.
    bool StorePeerNetworks(const PeerRecord& peer, const std::set<std::string>& networks);

    Outbox& outbox_;
    platform::Log& log_;

    // The dispatcher lock: guards peers_, networks_, givenNames_, pending_,
    // db_, rng_, writesFailing_, refusedChanges_ and files_. Every packet is
    // handled, every sweep runs, and every loaded file is swapped in, under it.
    std::mutex mutex_;
    PeerDirectory peers_;
    NetworkDirectory networks_;
    // Only for PCs in the directory, so at most kMaxPeers names per viewer.
    GivenNames givenNames_;
    // (physical MAC, endpoint ip, endpoint port) -> time of the first Register.
    std::map<std::tuple<Mac, Ipv4, uint16_t>, int64_t> pending_;
    Database db_;
    std::minstd_rand rng_;
    bool writesFailing_ = false;
    uint64_t refusedChanges_ = 0;
    // The distributed programs, file ids 1 and 2.
    ClientFileRecord files_[2];
};

}  // namespace lumo::server
