// Which local user sent a datagram, and the group that lets users in.
//
// The client service's control port is reachable by every process on the
// host, so a command counts only when the socket it came from belongs to
// root or to a member of the group "lumo". The kernel knows each socket's
// owner: sock_diag answers for one socket address, /proc/net/udp lists them
// all when sock_diag is not there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <map>

#include "platform/udp.h"

namespace lumo::platform {

// The group whose members may control the client service and share its
// settings with it.
constexpr const char* kLumoGroup = "lumo";

// The id of the group `name`; nullopt when the system has no such group.
std::optional<gid_t> GroupId(const std::string& name);

class SocketOwners;
// Root and the members of the group "lumo" may control the client service;
// it does not answer other users.
bool MayControlService(SocketOwners& owners, uid_t uid);
// The same for the user this process runs as.
bool ThisUserMayControlService();

class SocketOwners {
public:
    virtual ~SocketOwners() = default;
    // The user that owns the local UDP socket bound at `source`, the one
    // that a datagram from `receiver` (a local socket) to `source` would
    // reach; nullopt when there is none or it cannot be told.
    virtual std::optional<uid_t> UdpOwner(Endpoint source, Endpoint receiver) = 0;
    // True when the user `uid` belongs to `group`, as its primary group or
    // as a supplementary one.
    virtual bool InGroup(uid_t uid, const std::string& group) = 0;
};

// The kernel's and the user database's answers.
class LinuxSocketOwners final : public SocketOwners {
public:
    std::optional<uid_t> UdpOwner(Endpoint source, Endpoint receiver) override;
    bool InGroup(uid_t uid, const std::string& group) override;
};

// The owner found through sock_diag, and through /proc/net/udp and udp6;
// exposed so that tests reach both.
std::optional<uid_t> UdpOwnerBySockDiag(Endpoint source, Endpoint receiver);
std::optional<uid_t> UdpOwnerByProcNet(Endpoint source, Endpoint receiver);
// One table of /proc/net/udp or /proc/net/udp6 read for `source`: the uid
// of the one owner of the sockets that match, nullopt when none match or
// their owners differ. Exposed for tests and the fuzzer.
std::optional<uid_t> UdpOwnerInTable(const std::string& table, Endpoint source, Endpoint receiver);

// Answers from tables: tests give sockets their owners by port.
class FixedSocketOwners final : public SocketOwners {
public:
    explicit FixedSocketOwners(std::optional<uid_t> defaultOwner) : defaultOwner_(defaultOwner) {}
    void SetOwner(uint16_t port, std::optional<uid_t> uid);
    void AddMember(uid_t uid);
    std::optional<uid_t> UdpOwner(Endpoint source, Endpoint receiver) override;
    bool InGroup(uid_t uid, const std::string& group) override;

private:
    std::mutex mutex_;  // guards defaultOwner_, owners_ and members_
    std::optional<uid_t> defaultOwner_;
    std::map<uint16_t, std::optional<uid_t>> owners_;
    std::set<uid_t> members_;
};

}  // namespace lumo::platform
