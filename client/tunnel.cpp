// Frame tunnelling: one Ethernet frame becomes one Data packet, encrypted
// with the network password and then LZO-compressed when that saves bytes.
#include <lzo/lzo1x.h>

#include "client/cipher.h"
#include "client/tap.h"
#include "protocol/wire.h"

namespace lumo::client {

namespace d = proto::data;

bool Tap::CompressData(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    out.resize(in.size() + in.size() / 16 + 67);
    lzo_uint outLength = out.size();
    if (lzo1x_1_compress(in.data(), in.size(), out.data(), &outLength, compressWork_.data()) != LZO_E_OK ||
        outLength >= in.size())
        return false;
    out.resize(outLength);
    return true;
}

// Bounded: the output never exceeds `limit` bytes, whatever the input claims.
static bool DecompressData(std::span<const uint8_t> in, size_t limit, std::vector<uint8_t>& out) {
    out.resize(limit);
    lzo_uint outLength = out.size();
    if (lzo1x_decompress_safe(in.data(), in.size(), out.data(), &outLength, nullptr) != LZO_E_OK) return false;
    out.resize(outLength);
    return true;
}

bool Tap::BuildData(Peer& peer, const NetworkRecord& network, std::span<const uint8_t> frame,
                    std::vector<uint8_t>& packet) {
    std::vector<uint8_t> cipher, compressed;
    std::span<const uint8_t> payload = frame;
    uint8_t flags = 0;
    if (EncryptData(network.password, frame, cipher)) {
        payload = cipher;
        flags = d::kFlagEncrypted;
        if (CompressData(cipher, compressed)) {
            payload = compressed;
            flags |= d::kFlagCompressed;
        }
    }
    const size_t total = d::kHeaderSize + payload.size();
    if (total > 0xFFFF) return false;
    packet.assign(total, 0);
    wire::Writer w(packet);
    w.U16(proto::hdr::kLength, static_cast<uint16_t>(total));
    w.U8(proto::hdr::kCommand, proto::kData);
    w.U8(d::kChannel, peer.sendChannel);
    w.U8(d::kFlags, flags);
    w.U8(d::kVersion, proto::kProtocolVersion);
    w.U8(d::kFragIndex, 0);
    w.U8(d::kFragCount, 1);
    w.U32(d::kClock, env_.clock.NowMs());
    w.U32(d::kSequence, ++peer.sendSequence);
    w.Text(d::kNetwork, kTextField, network.name);
    w.U32(d::kSenderIp, virtualIp_);
    w.U32(d::kReceiverIp, peer.entry.virtualIp);
    w.Bytes(d::kSenderMac, virtualMac_.data(), 6);
    w.Bytes(d::kReceiverMac, peer.entry.mac.data(), 6);
    w.U32(d::kSenderPublicIp, publicIp_);
    w.U16(d::kSenderPublicPort, publicPort_);
    w.U32(d::kSenderLanIp, lanIp_);
    w.U16(d::kSenderPort, env_.servicePort);
    w.Bytes(d::kPayload, payload.data(), payload.size());
    return w.ok();
}

void Tap::OnDataLocked(Peer& peer, std::span<const uint8_t> packet) {
    wire::Reader r(packet.data(), packet.size());
    if (!(r.U8(d::kFlags) & d::kFlagSequenced)) {
        DecodeDataLocked(peer, packet);
        return;
    }
    const uint32_t s = r.U32(d::kSequence);
    uint32_t& e = peer.expectedSequence;
    if (e == 0) e = s - 1;
    if (s == 1 && r.U8(d::kZero7) == 0) e = 0;  // the sender restarted
    const int32_t ahead = static_cast<int32_t>(s - (e + 1));
    if (ahead == 0) {
        e = s;
        DecodeDataLocked(peer, packet);
        for (auto it = peer.heldBack.find(e + 1); it != peer.heldBack.end(); it = peer.heldBack.find(e + 1)) {
            e = it->first;
            DecodeDataLocked(peer, it->second);
            peer.heldBack.erase(it);
        }
    } else if (ahead < -static_cast<int32_t>(kSequenceWindow) || ahead > static_cast<int32_t>(kSequenceWindow)) {
        ResetPeerLocked(peer);
        SendProbeLocked(peer, 1);
    } else if (ahead > 0) {
        peer.heldBack.try_emplace(s, packet.begin(), packet.end());
    }
}

void Tap::DecodeDataLocked(Peer&, std::span<const uint8_t> packet) {
    wire::Reader r(packet.data(), packet.size());
    if (r.U8(d::kFragCount) != 1 || r.U8(d::kFragIndex) != 0) {
        env_.log.Printf("pakcet count error");
        return;
    }
    const uint8_t flags = r.U8(d::kFlags);
    std::span<const uint8_t> payload = packet.subspan(d::kPayload);
    std::vector<uint8_t> decompressed, frame;
    if (flags & d::kFlagCompressed) {
        if (!DecompressData(payload, 4 * payload.size(), decompressed)) {
            env_.log.Printf("DecompressData error");
            return;
        }
        payload = decompressed;
    }
    if (flags & d::kFlagEncrypted) {
        auto network = networks_.find(r.Text(d::kNetwork, kTextField));
        if (network == networks_.end()) {
            env_.log.Printf("m_networks.find error");
            return;
        }
        if (!DecryptData(network->second.password, payload, frame)) {
            env_.log.Printf("DecryptData error");
            return;
        }
    } else {
        frame.assign(payload.begin(), payload.end());
    }
    {
        std::lock_guard<std::mutex> lock(writeQueueLock_);
        writeQueue_.push_back(std::move(frame));
        writeQueueEvent_.Set();
    }
}

}  // namespace lumo::client
