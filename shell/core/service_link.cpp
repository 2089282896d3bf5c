/*
 * Sends the shell's commands to the local service over one UDP socket and turns what comes back
 * into ServiceEvents calls. Each command is built by a protocol builder and sent as one datagram.
 * Commands that name the sender copy the MAC and virtual IP held in own_, which Dispatch refreshes
 * from each StateReport; commands sent before the first report therefore carry zeros.
 * ReceivePending drains the non-blocking socket in a loop. Dispatch picks a parser by the command
 * byte and calls the matching handler only when parsing succeeds.
 */
#include "shell/core/service_link.h"

#include <algorithm>
#include <cerrno>

namespace lumo::shell {
namespace {

// Sorts the list and removes repeated entries: {3, 1, 3} becomes {1, 3}, which is the ascending,
// each-once form the header promises for administrators and blacklist.
std::vector<Ipv4> Ascending(std::vector<Ipv4> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

}  // namespace

ServiceLink::ServiceLink(platform::Endpoint service, platform::Log* diagnostics)
    : service_(service), diagnostics_(diagnostics) {}

bool ServiceLink::Open(int* error) {
    // Any local address: the service answers whatever source it saw.
    socket_ = platform::UdpSocket::Bind(0, 0, error);
    return socket_.valid();
}

bool ServiceLink::Send(const std::vector<uint8_t>& packet) {
    int error = 0;
    // On failure the errno is kept for lastError().
    if (socket_.SendTo(packet.data(), packet.size(), service_, &error)) return true;
    lastError_ = error;
    return false;
}

// The base of every network command is the code, the sender's MAC and virtual IP from the last
// StateReport, and the network name. Callers add the password or the target.
proto::NetCommand ServiceLink::Command(uint8_t code, const std::string& name) const {
    proto::NetCommand c;
    c.command = code;
    c.mac = own_.mac;
    c.virtualIp = own_.virtualIp;
    c.name = name;
    return c;
}

bool ServiceLink::SendHello(const std::string& nickname) {
    return Send(proto::BuildShellHello(nickname));
}

bool ServiceLink::SendCreateNetwork(const std::string& name, const std::string& password) {
    proto::NetCommand c = Command(proto::kCreateNetwork, name);
    c.password = password;
    // Create uses the network-update packet with empty settings; the password travels in the
    // command.
    return Send(proto::BuildNetworkUpdate(c, {}));
}

bool ServiceLink::SendUpdateNetwork(const std::string& name, const std::string& password,
                                    const proto::NetworkSettings& settings) {
    proto::NetCommand c = Command(proto::kUpdateNetwork, name);
    c.password = password;
    proto::NetworkSettings s = settings;
    s.admins = Ascending(std::move(s.admins));
    s.blacklist = Ascending(std::move(s.blacklist));
    return Send(proto::BuildNetworkUpdate(c, s));
}

bool ServiceLink::SendDeleteNetwork(const std::string& name) {
    return Send(proto::BuildNetCommand(Command(proto::kDeleteNetwork, name)));
}

bool ServiceLink::SendJoinNetwork(const std::string& name, const std::string& password) {
    proto::NetCommand c = Command(proto::kJoinNetwork, name);
    c.password = password;
    return Send(proto::BuildNetCommand(c));
}

bool ServiceLink::SendLeaveNetwork(const std::string& name) {
    return Send(proto::BuildNetCommand(Command(proto::kLeaveNetwork, name)));
}

bool ServiceLink::SendApproveJoin(const JoinRequest& request) {
    proto::NetCommand c = Command(proto::kApproveJoin, request.network);
    // The joiner's MAC and address are copied from the request as it was received.
    c.targetMac = request.joinerMac;
    c.target = request.joinerIp;
    return Send(proto::BuildNetCommand(c));
}

bool ServiceLink::SendRemoveMember(const std::string& name, Ipv4 member) {
    proto::NetCommand c = Command(proto::kRemoveMember, name);
    c.target = member;
    return Send(proto::BuildNetCommand(c));
}

bool ServiceLink::SendNickname(const std::string& nickname, const NameMap& names) {
    // The request is built from the own virtual IP, the own nickname and the whole NameMap.
    return Send(BuildNicknameRequest(own_.virtualIp, nickname, names));
}

bool ServiceLink::SendStopService() { return Send(proto::BuildStopService()); }

bool ServiceLink::SendNetworkOff(const std::string& name) {
    return Send(proto::BuildNetworkOnOff(proto::kNetworkOff, own_.virtualIp, name));
}

bool ServiceLink::SendNetworkOn(const std::string& name) {
    return Send(proto::BuildNetworkOnOff(proto::kNetworkOn, own_.virtualIp, name));
}

size_t ServiceLink::ReceivePending(ServiceEvents& events) {
    // Resizing to the same size keeps the allocation, so only the first round allocates.
    buffer_.resize(kReceiveBuffer);
    size_t count = 0;
    for (;;) {
        platform::Endpoint from;
        bool truncated = false;
        int error = 0;
        ssize_t n = socket_.RecvFrom(buffer_.data(), buffer_.size(), from, &truncated, &error);
        // When nothing is left, the non-blocking socket reports EAGAIN or EWOULDBLOCK; this is the
        // normal end of a round.
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return count;
        // Any other error is logged and ends the round. An empty datagram (n == 0) is logged and
        // counted, and reading goes on.
        if (n <= 0) {
            if (n < 0) lastError_ = error;
            if (diagnostics_) diagnostics_->Printf("recv() error: %d, %d\r\n", n < 0 ? error : 0, static_cast<int>(n));
            if (n < 0) return count;
            ++count;
            continue;
        }
        // A truncated datagram counts as read even though it is never dispatched.
        ++count;
        // A datagram larger than any the service builds is not one of its.
        if (truncated) continue;
        Dispatch({buffer_.data(), static_cast<size_t>(n)}, events);
    }
}

size_t ServiceLink::WaitAndReceive(ServiceEvents& events, int timeoutMs,
                                   const platform::Event* stop) {
    // The socket sits at index 1 behind the stop event, or at 0 without one. Any other result,
    // such as the stop event firing or a timeout, reads nothing.
    const int ready = stop ? platform::WaitAny({stop}, {socket_.fd()}, timeoutMs)
                           : platform::WaitAny({}, {socket_.fd()}, timeoutMs);
    const int socketIndex = stop ? 1 : 0;
    return ready == socketIndex ? ReceivePending(events) : 0;
}

void ServiceLink::Dispatch(std::span<const uint8_t> datagram, ServiceEvents& events) {
    switch (proto::CommandOf(datagram)) {
        case proto::kControlReply: {
            ControlReply reply;
            if (ParseControlReply(datagram, reply)) events.OnControlReply(reply);
            break;
        }
        case proto::kStateReport: {
            // A report cut short is dropped whole: applying it would remove
            // the networks and nodes it lacks.
            proto::StateReport report;
            if (!proto::ParseStateReport(datagram, report)) break;
            // The old address is saved before own_ is overwritten, so the handler can tell whether
            // the virtual IP changed.
            const Ipv4 previous = own_.virtualIp;
            // own_ is replaced before the handler runs, so own() and connected() already reflect
            // this report inside OnStateReport.
            own_ = {report.virtualMac, report.virtualIp, report.publicIp,
                    report.publicPort, report.lanIp,     report.servicePort};
            events.OnStateReport(report, previous);
            break;
        }
        case proto::kApproveJoin: {
            JoinRequest request;
            // Arriving with code kApproveJoin, this datagram is a join request that waits for an
            // administrator's answer.
            if (ParseJoinRequest(datagram, request)) events.OnJoinRequest(request);
            break;
        }
        case proto::kNickname: {
            proto::Nickname lists;
            if (proto::ParseNickname(datagram, lists)) events.OnNicknameLists(lists);
            break;
        }
        default:
            break;
    }
}

}  // namespace lumo::shell
