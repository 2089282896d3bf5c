// The shell's UDP link to its local client service: every command the shell
// sends, and the receive path that hands each datagram to its handler by the
// command byte. Plain C++ over platform/ and protocol/, shared by the
// desktop shell and the command-line tool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/log.h"
#include "platform/udp.h"
#include "protocol/packets.h"
#include "shell/core/answers.h"
#include "shell/core/name_map.h"

namespace lumo::shell {

// The client service's one socket.
using proto::kServicePort;

// What the service sends to its shell. Handlers run on the thread that calls
// ServiceLink::ReceivePending or Dispatch.
class ServiceEvents {
public:
    virtual ~ServiceEvents() = default;
    // The own entry of the link is already updated; `previousIp` is the own
    // virtual IP held before this report, so that a change can be acted on.
    virtual void OnStateReport(const proto::StateReport& /*report*/, Ipv4 /*previousIp*/) {}
    virtual void OnControlReply(const ControlReply& /*reply*/) {}
    virtual void OnJoinRequest(const JoinRequest& /*request*/) {}
    virtual void OnNicknameLists(const proto::Nickname& /*lists*/) {}
};

class ServiceLink {
public:
    // Datagrams are read whole: a StateReport may take a full UDP datagram.
    static constexpr size_t kReceiveBuffer = 65536;

    // `diagnostics` (optional) receives the receive-error lines.
    explicit ServiceLink(platform::Endpoint service = {platform::kLoopback, kServicePort},
                         platform::Log* diagnostics = nullptr);

    // Creates the socket on a port the system chooses; false with *error = errno.
    bool Open(int* error = nullptr);
    void Close() { socket_.Close(); }
    bool valid() const { return socket_.valid(); }
    // For poll(): readable when a datagram waits.
    int fd() const { return socket_.fd(); }
    platform::Endpoint service() const { return service_; }

    // Bytes 3-24 of the last StateReport: own virtual MAC, virtual IP, public
    // IP and port, LAN IP and service port. Virtual IP 0: not connected.
    const proto::PeerEntry& own() const { return own_; }
    bool connected() const { return own_.virtualIp != 0; }

    // Each sends one datagram to the service; false when the send failed.
    // Commands that carry the sender take the own MAC and virtual IP.
    bool SendHello(const std::string& nickname);
    bool SendCreateNetwork(const std::string& name, const std::string& password);
    // Administrators and blacklist go out ascending, each address once.
    bool SendUpdateNetwork(const std::string& name, const std::string& password,
                           const proto::NetworkSettings& settings);
    bool SendDeleteNetwork(const std::string& name);
    bool SendJoinNetwork(const std::string& name, const std::string& password);
    bool SendLeaveNetwork(const std::string& name);
    bool SendApproveJoin(const JoinRequest& request);
    bool SendRemoveMember(const std::string& name, Ipv4 member);
    bool SendNickname(const std::string& nickname, const NameMap& names);
    bool SendStopService();
    // An empty name switches every network of this node.
    bool SendNetworkOff(const std::string& name);
    bool SendNetworkOn(const std::string& name);

    // Reads and dispatches every datagram waiting, without blocking; returns
    // how many were read. A receive error ends the round.
    size_t ReceivePending(ServiceEvents& events);
    // Waits at most `timeoutMs` for a datagram (ending early when `stop` is
    // set), then reads and dispatches all that wait; returns how many were
    // read, 0 when none came in time.
    size_t WaitAndReceive(ServiceEvents& events, int timeoutMs,
                          const platform::Event* stop = nullptr);
    // One datagram as received: byte 2 picks the handler (99 control reply,
    // 101 StateReport, 108 join request, 109 nickname lists); other codes,
    // and datagrams their parser refuses, are dropped.
    void Dispatch(std::span<const uint8_t> datagram, ServiceEvents& events);

    // errno of the last failed send or receive, 0 when none failed.
    int lastError() const { return lastError_; }

private:
    bool Send(const std::vector<uint8_t>& packet);
    proto::NetCommand Command(uint8_t code, const std::string& name) const;

    platform::Endpoint service_;
    platform::Log* diagnostics_;
    platform::UdpSocket socket_;
    proto::PeerEntry own_{};
    std::vector<uint8_t> buffer_;
    int lastError_ = 0;
};

}  // namespace lumo::shell
