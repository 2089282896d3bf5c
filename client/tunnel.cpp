// Frame tunnelling: one Ethernet frame becomes one Data packet, encrypted
// with the network password and then LZO-compressed when that saves bytes.
#include <lzo/lzo1x.h>

#include "client/cipher.h"
#include "client/tap.h"
#include "protocol/wire.h"

namespace lumo::client {

namespace d = proto::data;

namespace {

// Ethernet: destination MAC, source MAC, type.
constexpr size_t kFrameSource = 6;
constexpr size_t kFrameHeader = 14;

// Frames decoded from the datagram being dispatched, written to the adapter
// after the peer-table lock is released; per thread, so that Dispatch is as
// safe on any thread as the rest of it, and with spare buffers that keep
// their memory.
thread_local std::vector<Packet> decodedFrames;
thread_local std::vector<Packet> spareFrames;

// A per-thread working buffer that only grows, so that the frame path does
// not allocate or clear memory for every packet.
uint8_t* Scratch(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

}  // namespace

bool Tap::CompressData(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    thread_local std::vector<uint8_t> scratch;
    uint8_t* buffer = Scratch(scratch, in.size() + in.size() / 16 + 67);
    lzo_uint outLength = 0;
    if (lzo1x_1_compress(in.data(), in.size(), buffer, &outLength, compressWork_.data()) != LZO_E_OK ||
        outLength >= in.size())
        return false;
    out.assign(buffer, buffer + outLength);
    return true;
}

bool Tap::BuildData(Peer& peer, const NetworkRecord& network, std::span<const uint8_t> frame,
                    Packet& packet) {
    // The cipher text goes straight behind the header; the compressed form
    // replaces it only when shorter, which for cipher text is next to never.
    const size_t cipherLength = CipherLength(frame.size());
    if (d::kHeaderSize + cipherLength > 0xFFFF) return false;
    packet.resize(d::kHeaderSize + cipherLength);
    // A frame that cannot be encrypted is dropped: in clear text it would
    // leave the network to anyone on the path, and receivers drop it anyway.
    if (!EncryptInto(network.password, frame, packet.data() + d::kPayload)) {
        env_.log.PrintfLimited("EncryptData error, frame dropped\r\n");
        return false;
    }
    uint8_t flags = d::kFlagEncrypted;
    thread_local std::vector<uint8_t> compressed;
    if (CompressData({packet.data() + d::kPayload, cipherLength}, compressed)) {
        std::copy(compressed.begin(), compressed.end(), packet.begin() + d::kPayload);
        packet.resize(d::kHeaderSize + compressed.size());
        flags |= d::kFlagCompressed;
    }
    proto::DataHeader h;
    h.channel = peer.sendChannel;
    h.flags = flags;
    h.clock = env_.clock.NowMs();
    h.sequence = ++peer.sendSequence;
    h.network = network.name;
    h.senderIp = virtualIp_;
    h.receiverIp = peer.entry.virtualIp;
    h.senderMac = virtualMac_;
    h.receiverMac = peer.entry.mac;
    h.senderPublicIp = publicIp_;
    h.senderPublicPort = publicPort_;
    h.senderLanIp = lanIp_;
    h.senderPort = env_.servicePort;
    return proto::WriteDataHeader(packet, h);
}

void Tap::OnDataLocked(TableLock& lock, Peer& peer, const proto::DataHeader& h, std::span<const uint8_t> packet) {
    if (!(h.flags & d::kFlagSequenced)) {
        DecodeDataLocked(peer, h, packet);
        return;
    }
    const uint32_t s = h.sequence;
    uint32_t& e = peer.expectedSequence;
    if (e == 0) e = s - 1;
    if (s == 1 && h.byte7 == 0) e = 0;  // the sender restarted
    const int32_t ahead = static_cast<int32_t>(s - (e + 1));
    if (ahead == 0) {
        e = s;
        DecodeDataLocked(peer, h, packet);
        for (auto it = peer.heldBack.find(e + 1); it != peer.heldBack.end(); it = peer.heldBack.find(e + 1)) {
            e = it->first;
            proto::DataHeader held;
            if (proto::ParseDataHeader(it->second, held)) DecodeDataLocked(peer, held, it->second);
            peer.heldBack.erase(it);
        }
    } else if (ahead < -static_cast<int32_t>(kSequenceWindow) || ahead > static_cast<int32_t>(kSequenceWindow)) {
        ResetPeerLocked(peer);
        SendProbeLocked(lock, peer, 1);
    } else if (ahead > 0) {
        peer.heldBack.try_emplace(s, packet.begin(), packet.end());
    }
}

void Tap::DecodeDataLocked(Peer& peer, const proto::DataHeader& h, std::span<const uint8_t> packet) {
    if (h.fragCount != 1 || h.fragIndex != 0) {
        env_.log.PrintfLimited("pakcet count error");
        return;
    }
    std::span<const uint8_t> payload = proto::DataPayload(packet);
    thread_local std::vector<uint8_t> decompressed;
    if (h.flags & d::kFlagCompressed) {
        // Bounded: the output never exceeds four times the payload, whatever
        // the stream claims.
        lzo_uint length = 4 * payload.size();
        uint8_t* out = Scratch(decompressed, length);
        if (lzo1x_decompress_safe(payload.data(), payload.size(), out, &length, nullptr) != LZO_E_OK) {
            env_.log.PrintfLimited("DecompressData error");
            return;
        }
        payload = {out, length};
    }
    // Dispatch let only encrypted Data through. The frame is decrypted
    // straight into the buffer that goes to the adapter.
    auto network = networks_.find(h.network);
    if (network == networks_.end()) {
        env_.log.PrintfLimited("m_networks.find error");
        return;
    }
    Packet frame = TakeBuffer(spareFrames);
    frame.resize(payload.size());
    size_t length = payload.size();
    if (!DecryptInto(network->second.password, payload, frame.data(), &length)) {
        env_.log.PrintfLimited("DecryptData error");
        spareFrames.push_back(std::move(frame));
        return;
    }
    // The cipher carries no check of its own: under a wrong key about one
    // block in 256 still ends in valid padding and decrypts to noise. A frame
    // of this peer's adapter names the peer's MAC as its source, which noise
    // does once in 2^48.
    Mac source{};
    if (length < kFrameHeader || !wire::Reader(frame.data(), length).Bytes(kFrameSource, source.data(), source.size()) ||
        source != peer.entry.mac) {
        env_.log.PrintfLimited("Data: frame not from %s, dropped\r\n", IpText(peer.entry.virtualIp).c_str());
        spareFrames.push_back(std::move(frame));
        return;
    }
    frame.resize(length);
    decodedFrames.push_back(std::move(frame));
}

void Tap::DeliverFrames() {
    if (decodedFrames.empty()) return;
    bool direct = false;
    {
        std::lock_guard<std::mutex> lock(writeQueueLock_);
        direct = adapterRunning_ && !writing_ && writeQueue_.empty();
        if (!direct) {
            // The write thread clears the event only when it finds the queue
            // empty, so one wake-up per batch is enough.
            if (writeQueue_.empty()) writeQueueEvent_.Set();
            for (Packet& frame : decodedFrames) {
                if (writeQueue_.size() < kMaxQueuedPackets) {
                    writeQueue_.push_back(std::move(frame));
                } else {
                    ++writeDropped_;
                    spareFrames.push_back(std::move(frame));
                }
            }
        }
    }
    // A TAP device takes a frame without waiting (what its host cannot take
    // is dropped inside), so there is nothing to hand the write thread.
    if (direct)
        for (Packet& frame : decodedFrames) {
            if (!env_.adapter.WriteFrame(frame.data(), frame.size()))
                env_.log.Printf("Tap::TapWriteThreadProc, WriteFile unknown error");
            spareFrames.push_back(std::move(frame));
        }
    decodedFrames.clear();
}

}  // namespace lumo::client
