/*
 * Carries Ethernet frames between the virtual adapter and peers. BuildData finds the peer by the
 * frame's destination MAC and uses the first of its networks. It fills a Data header with our
 * addresses and the next sequence, encrypts it with that network's password, and returns where to
 * send it. Receive checks the header, drops unencrypted Data, and relays packets for other known
 * peers. Anything else from a peer heard at its address goes to DeliverLocked, which orders
 * sequenced frames before DecodeLocked decrypts them. All table access is under one
 * PeerTable::Locked, and results are collected in DataOutput for the caller.
 */
#include "client/data_path.h"

#include "protocol/wire.h"

namespace lumo::client {

namespace d = proto::data;

std::optional<DataPath::Route> DataPath::BuildData(FrameCodec& codec, std::span<const uint8_t> frame, uint32_t now,
                                                   Packet& packet) {
    Mac destination{};
    // An Ethernet frame starts with its destination MAC.
    wire::Reader(frame).Bytes(0, destination.data(), destination.size());
    PeerTable::Locked t(table_);
    Peer* peer = t.FindByMac(destination);
    // An unknown MAC, or a peer in no network, means there is no route.
    auto network = peer && !peer->networks.empty() ? t.networks().find(*peer->networks.begin()) : t.networks().end();
    if (network == t.networks().end()) {
        log_.PrintfLimited("没有路由");
        return std::nullopt;
    }
    const Addresses& self = t.self();
    proto::DataHeader h;
    h.channel = peer->sendChannel;
    h.clock = now;
    // The next number is committed at 709 only once encoding succeeds, so a dropped frame does not
    // use up a sequence.
    h.sequence = peer->sendSequence + 1;
    h.network = network->second.name;
    h.senderIp = self.virtualIp;
    h.receiverIp = peer->entry.virtualIp;
    h.senderMac = self.virtualMac;
    h.receiverMac = peer->entry.mac;
    h.senderPublicIp = self.publicIp;
    h.senderPublicPort = self.publicPort;
    h.senderLanIp = self.lanIp;
    h.senderPort = self.servicePort;
    // A frame that cannot be encrypted is dropped: in clear text it would
    // leave the network to anyone on the path, and receivers drop it anyway.
    if (!codec.Encode(h, network->second.password, frame, packet)) {
        log_.PrintfLimited("EncryptData error, frame dropped\r\n");
        return std::nullopt;
    }
    peer->sendSequence = h.sequence;
    auto to = ChannelEndpoint(*peer, peer->sendChannel, self.server);
    // With no endpoint for the send channel nothing is sent, but the sequence is already used and
    // lastSendTime is left unchanged.
    if (!to) return std::nullopt;
    peer->lastSendTime = now;
    return Route{peer->entry.virtualIp, *to};
}

void DataPath::Receive(FrameCodec& codec, std::span<uint8_t> packet, platform::Endpoint from, uint32_t now,
                       DataOutput& out) {
    proto::DataHeader h;
    // The log reads the length and version straight from the raw packet, since no header was
    // parsed.
    if (!proto::DataHeaderValid(packet) || !proto::ParseDataHeader(packet, h)) {
        wire::Reader r(packet);
        log_.PrintfLimited("Invalid packet: size=%d, ver=%d\r\n", r.U16(proto::hdr::kLength), r.U8(d::kVersion));
        return;
    }
    const uint8_t command = proto::CommandOf(packet);
    // Only the network's password makes a frame: one in clear text could
    // come from anyone.
    if (command == proto::kData && !(h.flags & d::kFlagEncrypted)) {
        log_.PrintfLimited("Packet: not encrypted, from %s:%d, dropped\r\n", IpText(from.ip).c_str(), from.port);
        return;
    }
    PeerTable::Locked t(table_);
    const platform::Endpoint server = t.self().server;
    Peer* peer = t.FindByIp(h.senderIp);
    if (h.receiverIp != t.self().virtualIp) {
        // Relay for a known peer, on the channel the packet names, what its
        // sender sent from where it has been heard.
        Peer* target = t.FindByIp(h.receiverIp);
        if (!target || !peer || !HeardAt(*peer, from, server)) return;
        auto to = ChannelEndpoint(*target, h.channel, server);
        if (!to) return;
        // The relayed flag is set in the packet itself before it is copied into out.relays.
        packet[d::kFlags] |= d::kFlagRelayed;
        target->lastSendTime = now;
        out.relays.push_back({{packet.begin(), packet.end()}, *to});
        return;
    }
    if (!peer) {
        log_.PrintfLimited("Packet: cannot locate source: %s, dst=%s, cmd=%d\r\n", IpText(h.senderIp).c_str(),
                           IpText(h.receiverIp).c_str(), command);
        return;
    }
    if (!HeardAt(*peer, from, server)) {
        log_.PrintfLimited("Packet: source %s not heard at %s:%d, dropped\r\n", IpText(h.senderIp).c_str(),
                           IpText(from.ip).c_str(), from.port);
        return;
    }
    // Any checked packet refreshes lastReceiveTime, but only Data is delivered.
    peer->lastReceiveTime = now;
    if (command == proto::kData) DeliverLocked(t, codec, *peer, h, packet, out);
}

void DataPath::DeliverLocked(PeerTable::Locked& t, FrameCodec& codec, Peer& peer, const proto::DataHeader& h,
                             std::span<const uint8_t> packet, DataOutput& out) {
    if (!(h.flags & d::kFlagSequenced)) {
        DecodeLocked(t, codec, peer, h, packet, out);
        return;
    }
    const uint32_t s = h.sequence;
    uint32_t& e = peer.expectedSequence;
    // An expectation of 0 means nothing is expected yet, so the first frame counts as in order.
    // For example, with s = 5, e becomes 4 and then 5. A sequence of 1 with byte7 zero sets e back
    // to 0, which gives ahead = 0.
    if (e == 0) e = s - 1;
    if (s == 1 && h.byte7 == 0) e = 0;  // the sender restarted
    // Unsigned subtraction wraps: with e = 0xFFFFFFFF and s = 0, ahead is 0.
    const int32_t ahead = static_cast<int32_t>(s - (e + 1));
    if (ahead == 0) {
        e = s;
        DecodeLocked(t, codec, peer, h, packet, out);
        // Held frames follow in a chain. For example, with e = 5, frame 7 is held; when 6 arrives,
        // 6 and then 7 are decoded and e becomes 7. A held copy that fails to parse still advances
        // e and is erased.
        for (auto it = peer.heldBack.find(e + 1); it != peer.heldBack.end(); it = peer.heldBack.find(e + 1)) {
            e = it->first;
            proto::DataHeader held;
            if (proto::ParseDataHeader(it->second, held)) DecodeLocked(t, codec, peer, held, it->second, out);
            peer.heldBack.erase(it);
        }
    } else if (ahead < -static_cast<int32_t>(kSequenceWindow) || ahead > static_cast<int32_t>(kSequenceWindow)) {
        // A jump beyond the window either way resets the link and reports the peer's IP. A small
        // negative gap, such as a duplicate, is dropped silently.
        ResetLink(peer);
        out.resets.push_back(peer.entry.virtualIp);
    } else if (ahead > 0) {
        // try_emplace keeps the first copy of a repeated sequence.
        peer.heldBack.try_emplace(s, packet.begin(), packet.end());
    }
}

void DataPath::DecodeLocked(PeerTable::Locked& t, FrameCodec& codec, Peer& peer, const proto::DataHeader& h,
                            std::span<const uint8_t> packet, DataOutput& out) {
    auto network = t.networks().find(h.network);
    // An unknown network passes a null password, and Decode decides the outcome.
    const std::string* password = network == t.networks().end() ? nullptr : &network->second.password;
    // The buffer comes from out.spares and goes back there on every fault.
    Packet frame = TakeBuffer(out.spares);
    switch (codec.Decode(h, packet, password, peer.entry.mac, frame)) {
        case FrameCodec::Fault::kNone:
            out.frames.push_back(std::move(frame));
            return;
        case FrameCodec::Fault::kCount:
            log_.PrintfLimited("pakcet count error");
            break;
        case FrameCodec::Fault::kDecompress:
            log_.PrintfLimited("DecompressData error");
            break;
        case FrameCodec::Fault::kNetwork:
            log_.PrintfLimited("m_networks.find error");
            break;
        case FrameCodec::Fault::kDecrypt:
            log_.PrintfLimited("DecryptData error");
            break;
        case FrameCodec::Fault::kSource:
            log_.PrintfLimited("Data: frame not from %s, dropped\r\n", IpText(peer.entry.virtualIp).c_str());
            break;
    }
    out.spares.push_back(std::move(frame));
}

}  // namespace lumo::client
