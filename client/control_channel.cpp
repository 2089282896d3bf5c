/*
 * Handles each datagram on the control socket and dispatches it by its command byte. Shell
 * commands count only from a loopback socket whose owner may control the service; server answers
 * count only from the server. A command is then acted on, forwarded to the server, or passed to
 * the shell. Network commands are checked against the peer table, written to the registry, and
 * only then adopted in s_.configured and sent on. BuildStateReport snapshots the identity, the
 * addresses and every network of the table for the shell.
 */
#include "client/control_channel.h"

#include <optional>

#include "protocol/text_rules.h"
#include "protocol/wire.h"

namespace lumo::client {

namespace {

bool IsLoopback(Ipv4 ip) { return (ip >> 24) == 127; }

// The first fault of the texts a network command would store.
TextFault CheckNetworkTexts(const proto::NetCommand& c) {
    // The name is checked first, so a command with a bad name and a bad password reports the
    // name's fault.
    const TextFault name = CheckNetworkName(c.name);
    return name != TextFault::kNone ? name : CheckPassword(c.password);
}

}  // namespace

bool ControlChannel::FromAllowedUser(platform::Endpoint from) {
    // The socket is reachable from the network: commands count only from a
    // local process, and only of root or of a member of the group "lumo".
    if (!IsLoopback(from.ip)) return false;
    // The owner lookup needs the local end of the socket pair; with no bind address set, the
    // service is taken to listen on the loopback address.
    const platform::Endpoint self{s_.identity.bindIp != 0 ? s_.identity.bindIp : platform::kLoopback,
                                  s_.identity.servicePort};
    const std::optional<uid_t> uid = s_.owners.UdpOwner(from, self);
    // When no owner is found, the sender is refused and the log shows user -1.
    if (uid && platform::MayControlService(s_.owners, *uid)) return true;
    s_.log.PrintfLimited("Control: %s:%d refused, user %d is neither root nor in group %s\r\n",
                         IpText(from.ip).c_str(), from.port, uid ? static_cast<int>(*uid) : -1, platform::kLumoGroup);
    return false;
}

void ControlChannel::ToShell(std::span<const uint8_t> packet) {
    // Port 0 means no ShellHello has arrived yet, so the packet goes nowhere.
    if (shell_.port != 0) s_.Send(packet, shell_);
}

void ControlChannel::OnControl(std::span<const uint8_t> packet, platform::Endpoint from, uint32_t now) {
    wire::Reader r(packet.data(), packet.size());
    const uint8_t command = r.U8(proto::hdr::kCommand);
    switch (command) {
        case proto::kShellHello: {
            // The hello must hold its whole fixed size, and the shell address is recorded only
            // after the user check, so a refused sender cannot redirect later reports.
            if (!r.Has(0, proto::hello::kSize) || !FromAllowedUser(from)) return;
            shell_ = from;
            // A nickname the settings cannot hold leaves the one we have.
            std::string nickname = r.Text(proto::hello::kNickname, kTextField);
            if (CheckNickname(nickname) == TextFault::kNone) s_.nickname = std::move(nickname);
            ToShell(BuildStateReport());
            return;
        }
        case proto::kCreateNetwork:
        case proto::kUpdateNetwork:
        case proto::kDeleteNetwork:
        case proto::kJoinNetwork:
        case proto::kLeaveNetwork:
            if (FromAllowedUser(from)) OnNetworkCommand(command, packet);
            return;
        case proto::kRemoveMember:
        case proto::kNetworkOff:
        case proto::kNetworkOn:
            // These are relayed unchanged, with only the user checked and no lookup in the local
            // table.
            if (FromAllowedUser(from)) s_.SendToServer(packet);
            return;
        case proto::kApproveJoin: {
            proto::NetCommand c;
            if (!proto::ParseNetCommand(packet, c)) return;
            // The shell approves (target set); the server asks (target zero).
            if (c.target != 0 ? !FromAllowedUser(from) : !s_.FromServer(from)) return;
            bool admin;
            {
                // The lock is released before anything is sent.
                PeerTable::Locked t(s_.table);
                auto n = t.networks().find(c.name);
                admin = n != t.networks().end() && Listed(n->second.admins, s_.virtualIp);
            }
            // A request or approval for a network where this client is not an admin is dropped
            // without an answer.
            if (!admin) return;
            if (c.target != 0)
                s_.SendToServer(packet);
            else
                ToShell(packet);
            return;
        }
        case proto::kNickname:
            OnNickname(packet, from, now);
            return;
        case proto::kStopService:
            // Only the shared output flag is set; stopping is left to the reader of s_.out.
            if (FromAllowedUser(from)) s_.out.exit = true;
            return;
        default:
            return;
    }
}

void ControlChannel::OnNickname(std::span<const uint8_t> packet, platform::Endpoint from, uint32_t now) {
    proto::Nickname n;
    if (!proto::ParseNickname(packet, n)) return;
    // A zero reply field is the shell's request to rename; anything else is the server's answer.
    if (n.reply == 0) {
        if (!FromAllowedUser(from)) return;
        if (const TextFault fault = CheckNickname(n.nickname); fault != TextFault::kNone) {
            s_.log.Printf("Control: nickname refused, it %s\r\n", TextFaultText(fault));
            return;
        }
        // Every peer is probed again only when the name really changed, with the table locked for
        // the whole loop; the request goes to the server either way.
        if (n.nickname != s_.nickname) {
            s_.nickname = n.nickname;
            PeerTable::Locked t(s_.table);
            for (auto& [ip, peer] : t.peers()) links_.SendProbe(t, *peer, 0, now);
        }
        s_.SendToServer(packet);
        return;
    }
    if (!s_.FromServer(from)) return;
    // The server's answer sets our own nickname only when none is set, then records member
    // nicknames and given names by virtual IP, making entries for addresses not yet seen.
    if (s_.nickname.empty()) s_.nickname = n.nickname;
    for (const auto& e : n.members) s_.nicknames[e.virtualIp].nickname = e.name;
    for (const auto& e : n.names) s_.nicknames[e.virtualIp].givenName = e.name;
}

void ControlChannel::OnNetworkCommand(uint8_t command, std::span<const uint8_t> packet) {
    proto::NetCommand c;
    if (!proto::ParseNetCommand(packet, c)) return;
    // The answer the shell understands for a refused create or join; the
    // other commands have none.
    auto refuse = [&] {
        if (command == proto::kCreateNetwork)
            ToShell(proto::BuildNetworkRefusal(proto::ctl::kKindCreateRefused, c.name, false));
        else if (command == proto::kJoinNetwork)
            ToShell(proto::BuildNetworkRefusal(proto::ctl::kKindJoinRefused, c.name, false));
    };
    // What is stored must read back the same: a ':' or a line break would
    // split the stored record. Leaving and deleting store nothing, so a
    // network with such a name can still be left.
    const bool stores =
        command == proto::kCreateNetwork || command == proto::kUpdateNetwork || command == proto::kJoinNetwork;
    if (const TextFault fault = stores ? CheckNetworkTexts(c) : TextFault::kNone; fault != TextFault::kNone) {
        s_.log.Printf("<cfg> command %d refused: name or password %s\r\n", command, TextFaultText(fault));
        refuse();
        return;
    }
    // Both flags come from one locked lookup; the lock is gone before the registry write.
    bool inTable, isOwner;
    {
        PeerTable::Locked t(s_.table);
        auto n = t.networks().find(c.name);
        inTable = n != t.networks().end();
        isOwner = inTable && n->second.owner == s_.virtualIp;
    }
    // Creating a known network answers that it exists. Update and leave need the network in the
    // table. Delete needs this client as owner. Join of a known network is dropped silently.
    switch (command) {
        case proto::kCreateNetwork:
            if (inTable) {
                ToShell(proto::BuildNetworkExists(c.name));
                return;
            }
            break;
        case proto::kUpdateNetwork:
        case proto::kLeaveNetwork:
            if (!inTable) return;
            break;
        case proto::kDeleteNetwork:
            if (!isOwner) return;
            break;
        case proto::kJoinNetwork:
            if (inTable) return;
            break;
    }
    // The change is kept and passed on only once it is stored: a network the
    // server holds but a restart would not know is left at the next
    // RegisterRESP, for good. No lock is held here.
    ConfiguredNetworks changed = s_.configured;
    if (command == proto::kDeleteNetwork || command == proto::kLeaveNetwork)
        changed.erase(c.name);
    else
        changed[c.name] = {c.name, c.password, command == proto::kCreateNetwork ? 1u : 0u};
    // On a failed write the command is logged, refused for create or join, and neither adopted nor
    // forwarded.
    if (!SaveNetworks(s_.registry, changed)) {
        s_.log.Printf("<cfg> network %s not saved, command %d not sent\r\n", c.name.c_str(), command);
        refuse();
        return;
    }
    s_.configured = std::move(changed);
    if (command == proto::kUpdateNetwork) {
        {
            PeerTable::Locked t(s_.table);
            auto n = t.networks().find(c.name);
            // The table's password changes at once, so BuildData and DecodeLocked in the data path
            // use it from the next frame.
            if (n != t.networks().end()) n->second.password = c.password;
        }
        s_.log.Printf("<cfg> network %s password changed\r\n", c.name.c_str());
    }
    s_.SendToServer(packet);
}

std::vector<uint8_t> ControlChannel::BuildStateReport() {
    proto::StateReport s;
    s.virtualMac = s_.identity.virtualMac;
    // The virtual IP is reported only while connected and the adapter is ready with it; otherwise
    // it is 0.
    s.virtualIp = s_.connected && s_.virtualIp != 0 && s_.host.AdapterReady(s_.virtualIp) ? s_.virtualIp : 0;
    s.publicIp = s_.publicIp;
    s.publicPort = s_.publicPort;
    s.lanIp = s_.identity.lanIp;
    s.servicePort = s_.identity.servicePort;
    // The table stays locked for the whole loop, so the report shows one consistent state of every
    // network.
    PeerTable::Locked t(s_.table);
    for (const auto& [name, n] : t.networks()) {
        proto::StateNetwork block;
        block.name = n.name;
        block.password = n.password;
        block.owner = n.owner;
        block.needApproval = n.needApproval;
        block.locked = n.locked;
        block.switchedOff = n.switchedOff;
        block.admins = n.admins;
        for (Ipv4 ip : n.members) {
            auto nick = s_.nicknames.find(ip);
            // A member with no known nickname gets two empty texts.
            if (nick == s_.nicknames.end())
                block.members.push_back({ip, "", ""});
            else
                block.members.push_back({ip, nick->second.nickname, nick->second.givenName});
        }
        block.blacklist = n.blacklist;
        for (const auto& [ip, peer] : n.peers) block.peers.push_back({peer->entry, peer->bestReceived, peer->sendChannel});
        s.networks.push_back(std::move(block));
    }
    return proto::BuildStateReport(s);
}

}  // namespace lumo::client
