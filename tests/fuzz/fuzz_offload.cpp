// The segmentation offloads over arbitrary packets: the Segmenter cuts what
// it loads into frames that fit the MTU and the buffer given, and the
// Coalescer joins them (and the packet's own frame) into packets no longer
// than a virtio-net header and 64 KiB. Input: byte 0 picks the MTU, bytes
// 1-2 the size of the frame buffer, the rest is the packet.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/tap_offload.h"

using namespace lumo::platform::offload;

namespace {

// A TCP (or UDP) packet of `payload` bytes with segments of gsoSize, as the
// device hands it over, without the leading control bytes.
std::vector<uint8_t> Seed(uint8_t mtuByte, uint8_t gsoType, bool ipv6, uint16_t gsoSize,
                          size_t payload) {
    const bool udp = gsoType == kGsoUdpL4;
    const size_t ipHeader = ipv6 ? 40 : 20, l4Header = udp ? 8 : 32;
    const size_t l4 = 14 + ipHeader, length = l4 + l4Header + payload;
    std::vector<uint8_t> p = {mtuByte, 0xFF, 0xFF};
    std::vector<uint8_t> hdr(kVnetHdrLength);
    WriteVnetHdr({kVnetNeedsCsum, gsoType, static_cast<uint16_t>(l4 + l4Header), gsoSize,
                  static_cast<uint16_t>(l4), static_cast<uint16_t>(udp ? 6 : 16)},
                 hdr);
    p.insert(p.end(), hdr.begin(), hdr.end());
    std::vector<uint8_t> f(length);
    f[12] = ipv6 ? 0x86 : 0x08;
    f[13] = ipv6 ? 0xDD : 0x00;
    f[14] = ipv6 ? 0x60 : 0x45;
    f[14 + (ipv6 ? 6 : 9)] = udp ? 17 : 6;
    if (!udp) {
        f[l4 + 12] = 0x80;  // 32-byte header
        f[l4 + 13] = 0x18;  // ACK, PSH
    }
    for (size_t i = l4 + l4Header; i < length; ++i) f[i] = static_cast<uint8_t>(i);
    p.insert(p.end(), f.begin(), f.end());
    return p;
}

}  // namespace

std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    return {Seed(0, kGsoTcpV4, false, 100, 1000), Seed(40, kGsoTcpV6, true, 536, 3000),
            Seed(200, kGsoUdpL4, false, 300, 2000), Seed(255, kGsoUdpL4, true, 1000, 1500),
            Seed(30, kGsoNone, false, 0, 300)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // MTUs from 68 (IPv4's minimum) to 1088, and a few that fit no header.
    const unsigned mtu = data[0] < 8 ? data[0] * 8u : 68u + data[0] * 4u;
    const size_t outSize = static_cast<size_t>(data[1] | data[2] << 8) + 1;
    std::span<const uint8_t> packet(data + 3, size - 3);

    VnetHdr hdr;
    const bool gso = ParseVnetHdr(packet, hdr) && hdr.gsoType != kGsoNone;
    Segmenter segmenter;
    const bool loaded = segmenter.Load(packet, mtu);
    std::vector<uint8_t> out(outSize);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t n; (n = segmenter.Next(out)) > 0;) {
        if (!loaded || n > out.size() || (gso && n > mtu + 18)) std::abort();
        frames.emplace_back(out.begin(), out.begin() + static_cast<long>(n));
        if (frames.size() > 65536) std::abort();
    }

    // The frames in order, then the packet's own frame; a second batch
    // without the first frame, so that later ones start the groups.
    Coalescer coalescer;
    if (packet.size() > kVnetHdrLength)
        frames.emplace_back(packet.begin() + kVnetHdrLength, packet.end());
    for (size_t skip = 0; skip < 2 && skip < frames.size(); ++skip) {
        size_t total = 0;
        for (size_t i = skip; i < frames.size(); ++i) {
            coalescer.Add(frames[i]);
            total += frames[i].size();
        }
        size_t written = 0;
        for (Coalescer::Parts parts : coalescer.Finish()) {
            if (parts.size() > Coalescer::kMaxParts) std::abort();  // one writev each
            const std::vector<uint8_t> p = Joined(parts);
            VnetHdr h;
            if (!ParseVnetHdr(p, h)) std::abort();
            const size_t frame = p.size() - kVnetHdrLength;
            if (h.gsoType != kGsoNone &&
                (frame > 14 + Coalescer::kMaxIpLength || h.gsoSize == 0 ||
                 h.csumStart + h.csumOffset + 2u > frame || h.hdrLength >= frame))
                std::abort();
            written += frame;
        }
        if (written > total) std::abort();  // joining only drops repeated headers
    }
    return 0;
}
