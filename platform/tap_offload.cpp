#include "platform/tap_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lumo::platform::offload {
namespace {

// virtio_net_hdr, little-endian.
constexpr size_t kVnetFlags = 0, kVnetGsoType = 1, kVnetHdrLen = 2, kVnetGsoSize = 4,
                 kVnetCsumStart = 6, kVnetCsumOffset = 8;

// Ethernet II, optionally with one 802.1Q tag before the type.
constexpr size_t kEthType = 12, kEthHeader = 14, kVlanTag = 4;
constexpr uint16_t kTypeIpv4 = 0x0800, kTypeIpv6 = 0x86DD, kTypeVlan = 0x8100;

// IPv4, offsets from the IP header.
constexpr size_t kV4VersionIhl = 0, kV4Tos = 1, kV4Length = 2, kV4Id = 4, kV4Fragment = 6,
                 kV4Ttl = 8, kV4Protocol = 9, kV4Checksum = 10, kV4Src = 12, kV4Header = 20;
constexpr size_t kV4Addresses = 8;  // source and destination
constexpr uint16_t kV4MoreFragments = 0x2000, kV4FragmentOffset = 0x1FFF;

// IPv6 without extension headers.
constexpr size_t kV6PayloadLength = 4, kV6NextHeader = 6, kV6HopLimit = 7, kV6Src = 8,
                 kV6Header = 40;
constexpr size_t kV6Addresses = 32;

constexpr uint8_t kProtocolTcp = 6, kProtocolUdp = 17;

// TCP, offsets from the TCP header.
constexpr size_t kTcpSeq = 4, kTcpAck = 8, kTcpDataOffset = 12, kTcpFlags = 13, kTcpWindow = 14,
                 kTcpChecksum = 16, kTcpHeader = 20;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAckFlag = 0x10, kTcpCwr = 0x80;

// UDP.
constexpr size_t kUdpLength = 4, kUdpChecksum = 6, kUdpHeader = 8;

// The sum of the pseudo-header of TCP or UDP over IPv4 or IPv6 (the
// length is below 64 KiB here, so one word of it is enough).
uint32_t PseudoHeaderSum(std::span<const uint8_t> ip, bool ipv6, uint8_t protocol,
                         size_t l4Length) {
    uint32_t sum = ipv6 ? ChecksumAdd(ip.subspan(kV6Src, kV6Addresses))
                        : ChecksumAdd(ip.subspan(kV4Src, kV4Addresses));
    return sum + protocol + static_cast<uint32_t>(l4Length);
}

// Sets the IPv4 header checksum of the header at `ip` in `frame`.
void SetIpv4Checksum(std::span<uint8_t> frame, size_t ip, size_t ipHeader) {
    wire::Writer w(frame);
    WriteBe16(w, ip + kV4Checksum, 0);
    WriteBe16(w, ip + kV4Checksum,
              static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(frame.subspan(ip, ipHeader)))));
}

}  // namespace

uint16_t ReadBe16(wire::Reader& r, size_t off) {
    uint8_t b[2];
    r.Bytes(off, b, sizeof b);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t ReadBe32(wire::Reader& r, size_t off) {
    uint8_t b[4];
    r.Bytes(off, b, sizeof b);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

void WriteBe16(wire::Writer& w, size_t off, uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    w.Bytes(off, b, sizeof b);
}

void WriteBe32(wire::Writer& w, size_t off, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    w.Bytes(off, b, sizeof b);
}

bool ParseVnetHdr(std::span<const uint8_t> bytes, VnetHdr& h) {
    wire::Reader r(bytes.first(std::min(bytes.size(), kVnetHdrLength)));
    if (r.size() < kVnetHdrLength) return false;
    h.flags = r.U8(kVnetFlags);
    h.gsoType = r.U8(kVnetGsoType);
    h.hdrLength = r.U16(kVnetHdrLen);
    h.gsoSize = r.U16(kVnetGsoSize);
    h.csumStart = r.U16(kVnetCsumStart);
    h.csumOffset = r.U16(kVnetCsumOffset);
    return r.ok();
}

bool WriteVnetHdr(const VnetHdr& h, std::span<uint8_t> out) {
    if (out.size() < kVnetHdrLength) return false;
    wire::Writer w(out.first(kVnetHdrLength));
    w.U8(kVnetFlags, h.flags);
    w.U8(kVnetGsoType, h.gsoType);
    w.U16(kVnetHdrLen, h.hdrLength);
    w.U16(kVnetGsoSize, h.gsoSize);
    w.U16(kVnetCsumStart, h.csumStart);
    w.U16(kVnetCsumOffset, h.csumOffset);
    return w.ok();
}

uint32_t ChecksumAdd(std::span<const uint8_t> bytes, uint32_t sum) {
    // Every byte of each frame passes here once or twice, so the bulk goes
    // as whole words in the host's byte order: the ones' complement sum
    // does not depend on it (RFC 1071), a byte swap of the folded sum turns
    // it to network order. Powers of 2^16 are 1 modulo 0xFFFF, so folding
    // the carries back in keeps the sum.
    uint64_t words = 0;
    size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, bytes.data() + i, sizeof w);
        words += w;
    }
    while (words >> 16) words = (words & 0xFFFF) + (words >> 16);
    if constexpr (std::endian::native == std::endian::little) words = (words & 0xFF) << 8 | words >> 8;
    uint64_t acc = uint64_t{sum} + words;
    for (; i + 1 < bytes.size(); i += 2) acc += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size()) acc += static_cast<uint32_t>(bytes[i] << 8);
    while (acc >> 32) acc = (acc & 0xFFFFFFFF) + (acc >> 32);
    return static_cast<uint32_t>(acc);
}

uint16_t ChecksumFold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

bool Segmenter::Load(std::span<const uint8_t> packet, unsigned mtu) {
    mode_ = Mode::kDone;
    if (!ParseVnetHdr(packet, hdr_)) return false;
    frame_ = packet.subspan(kVnetHdrLength);
    wire::Reader r(frame_);
    if (frame_.size() < kEthHeader) return false;
    // The kernel sends the length of the packet's linear part here, which
    // is only a hint; more than the frame is nonsense.
    if (hdr_.hdrLength > frame_.size()) return false;
    const bool needsCsum = (hdr_.flags & kVnetNeedsCsum) != 0;
    if (needsCsum && (!r.Has(hdr_.csumStart, 2) ||
                      !r.Has(size_t{hdr_.csumStart} + hdr_.csumOffset, 2)))
        return false;

    const uint8_t gso = hdr_.gsoType & static_cast<uint8_t>(~kGsoEcn);
    const bool ecn = (hdr_.gsoType & kGsoEcn) != 0;
    if (gso == kGsoNone) {
        if (ecn) return false;
        mode_ = needsCsum ? Mode::kFillChecksum : Mode::kPass;
        return true;
    }
    const bool tcp = gso == kGsoTcpV4 || gso == kGsoTcpV6;
    if (!tcp && gso != kGsoUdpL4) return false;  // UFO among them
    if ((ecn && !tcp) || hdr_.gsoSize == 0) return false;

    ip_ = kEthHeader;
    uint16_t type = ReadBe16(r, kEthType);
    if (type == kTypeVlan) {
        ip_ += kVlanTag;
        type = ReadBe16(r, kEthType + kVlanTag);
    }
    size_t ipHeader = 0;
    uint8_t protocol = 0;
    if (type == kTypeIpv4 && gso != kGsoTcpV6) {
        ipv6_ = false;
        const uint8_t versionIhl = r.U8(ip_ + kV4VersionIhl);
        ipHeader = size_t{versionIhl & 0x0Fu} * 4;
        if (versionIhl >> 4 != 4 || ipHeader < kV4Header) return false;
        if (ReadBe16(r, ip_ + kV4Fragment) & (kV4MoreFragments | kV4FragmentOffset)) return false;
        protocol = r.U8(ip_ + kV4Protocol);
    } else if (type == kTypeIpv6 && gso != kGsoTcpV4) {
        ipv6_ = true;
        ipHeader = kV6Header;
        if (r.U8(ip_) >> 4 != 6) return false;
        protocol = r.U8(ip_ + kV6NextHeader);  // extension headers are refused here
    } else {
        return false;
    }
    if (!r.Has(ip_, ipHeader)) return false;
    l4_ = ip_ + ipHeader;
    size_t l4Header = kUdpHeader;
    if (tcp) {
        if (protocol != kProtocolTcp) return false;
        l4Header = size_t{static_cast<uint8_t>(r.U8(l4_ + kTcpDataOffset) >> 4)} * 4;
        if (l4Header < kTcpHeader) return false;
    } else if (protocol != kProtocolUdp) {
        return false;
    }
    if (!r.Has(l4_, l4Header) || !r.ok()) return false;
    payload_ = l4_ + l4Header;

    // Each IP packet fits the MTU, and its length the 16 bits of the field.
    const size_t room = std::min<size_t>(mtu, 65535);
    if (room <= ipHeader + l4Header) return false;
    const size_t fits = room - ipHeader - l4Header;
    if (tcp) {
        segment_ = std::min<size_t>(hdr_.gsoSize, fits);
    } else {
        // A datagram is not cut smaller than the sender made it (the kernel
        // itself refuses to send datagrams that do not fit the route's MTU).
        if (hdr_.gsoSize > fits) return false;
        segment_ = hdr_.gsoSize;
    }
    cursor_ = payload_;
    index_ = 0;
    mode_ = tcp ? Mode::kTcp : Mode::kUdp;
    return true;
}

size_t Segmenter::Next(std::span<uint8_t> out) {
    switch (mode_) {
        case Mode::kDone:
            return 0;
        case Mode::kPass:
        case Mode::kFillChecksum: {
            const bool fill = mode_ == Mode::kFillChecksum;
            mode_ = Mode::kDone;
            const size_t n = frame_.size();
            if (out.size() < n) return 0;
            std::memcpy(out.data(), frame_.data(), n);
            if (fill) {
                // The field holds the pseudo-header sum, which the sum over
                // it takes in. A result of 0 is sent as 0xFFFF, which means
                // the same to TCP and "no checksum" only to UDP as 0.
                const uint16_t sum = static_cast<uint16_t>(
                    ~ChecksumFold(ChecksumAdd(out.subspan(hdr_.csumStart, n - hdr_.csumStart))));
                wire::Writer w(out.first(n));
                WriteBe16(w, size_t{hdr_.csumStart} + hdr_.csumOffset, sum == 0 ? 0xFFFF : sum);
            }
            return n;
        }
        case Mode::kTcp:
        case Mode::kUdp:
            return NextSegment(out);
    }
    return 0;
}

size_t Segmenter::NextSegment(std::span<uint8_t> out) {
    const size_t end = frame_.size();
    const size_t length = std::min(segment_, end - cursor_);
    const bool last = cursor_ + length >= end;
    const size_t n = payload_ + length;
    if (out.size() < n) {
        mode_ = Mode::kDone;
        return 0;
    }
    std::memcpy(out.data(), frame_.data(), payload_);
    std::memcpy(out.data() + payload_, frame_.data() + cursor_, length);
    std::span<uint8_t> frame = out.first(n);
    wire::Writer w(frame);
    wire::Reader r(frame);

    const size_t l4Length = n - l4_;
    if (ipv6_) {
        WriteBe16(w, ip_ + kV6PayloadLength, static_cast<uint16_t>(l4Length));
    } else {
        // As the kernel's TSO does: the first segment keeps the id, the
        // others count up from it.
        WriteBe16(w, ip_ + kV4Length, static_cast<uint16_t>(n - ip_));
        WriteBe16(w, ip_ + kV4Id, static_cast<uint16_t>(ReadBe16(r, ip_ + kV4Id) + index_));
        SetIpv4Checksum(frame, ip_, l4_ - ip_);
    }

    uint8_t protocol = kProtocolUdp;
    size_t checksumAt = l4_ + kUdpChecksum;
    if (mode_ == Mode::kTcp) {
        protocol = kProtocolTcp;
        checksumAt = l4_ + kTcpChecksum;
        WriteBe32(w, l4_ + kTcpSeq,
                  ReadBe32(r, l4_ + kTcpSeq) + static_cast<uint32_t>(cursor_ - payload_));
        uint8_t flags = r.U8(l4_ + kTcpFlags);
        if (!last) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
        if (index_ > 0) flags &= static_cast<uint8_t>(~kTcpCwr);
        w.U8(l4_ + kTcpFlags, flags);
    } else {
        WriteBe16(w, l4_ + kUdpLength, static_cast<uint16_t>(l4Length));
    }
    WriteBe16(w, checksumAt, 0);
    uint32_t sum = PseudoHeaderSum(frame.subspan(ip_), ipv6_, protocol, l4Length);
    uint16_t checksum = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(frame.subspan(l4_), sum)));
    if (checksum == 0 && protocol == kProtocolUdp) checksum = 0xFFFF;  // 0: none sent
    WriteBe16(w, checksumAt, checksum);

    cursor_ += length;
    ++index_;
    if (last) mode_ = Mode::kDone;
    return w.ok() ? n : 0;
}

void Coalescer::Clear() {
    parsed_.clear();
    groups_.clear();
    open_.clear();
    headers_.clear();
    parts_.clear();
    packetEnds_.clear();
    out_.clear();
    finished_ = false;
}

// Finds what joining needs: Ethernet II, IPv4 or IPv6 and TCP, all in the
// bytes; `joinable` when moreover the IP packet is plain (IPv4 without
// options, IPv6 without extension headers), both checksums hold, only ACK
// (and perhaps PSH) is set and there is payload.
Coalescer::Frame Coalescer::Parse(std::span<const uint8_t> frame) {
    Frame f;
    f.bytes = frame;
    wire::Reader r(frame);
    const uint16_t type = ReadBe16(r, kEthType);
    size_t ipLength = 0;
    bool plainIp = false;
    if (type == kTypeIpv4) {
        const uint8_t versionIhl = r.U8(kEthHeader + kV4VersionIhl);
        f.ipHeader = size_t{versionIhl & 0x0Fu} * 4;
        ipLength = ReadBe16(r, kEthHeader + kV4Length);
        // Only a whole datagram has its TCP header in it.
        if (versionIhl >> 4 != 4 || f.ipHeader < kV4Header ||
            r.U8(kEthHeader + kV4Protocol) != kProtocolTcp ||
            (ReadBe16(r, kEthHeader + kV4Fragment) & (kV4MoreFragments | kV4FragmentOffset)) ||
            ipLength < f.ipHeader || !r.Has(kEthHeader, ipLength))
            return f;
        plainIp = f.ipHeader == kV4Header &&
                  ChecksumFold(ChecksumAdd(frame.subspan(kEthHeader, kV4Header))) == 0xFFFF;
    } else if (type == kTypeIpv6) {
        f.ipv6 = true;
        f.ipHeader = kV6Header;
        ipLength = kV6Header + ReadBe16(r, kEthHeader + kV6PayloadLength);
        if (r.U8(kEthHeader) >> 4 != 6 || r.U8(kEthHeader + kV6NextHeader) != kProtocolTcp ||
            !r.Has(kEthHeader, ipLength))
            return f;
        plainIp = true;
    } else {
        return f;
    }
    const size_t tcp = kEthHeader + f.ipHeader;
    f.tcpHeader = size_t{static_cast<uint8_t>(r.U8(tcp + kTcpDataOffset) >> 4)} * 4;
    if (f.tcpHeader < kTcpHeader || f.tcpHeader > ipLength - f.ipHeader || !r.ok()) return f;
    f.flow = true;
    f.payload = ipLength - f.ipHeader - f.tcpHeader;
    f.seq = ReadBe32(r, tcp + kTcpSeq);
    f.flags = r.U8(tcp + kTcpFlags);
    const size_t tcpLength = ipLength - f.ipHeader;
    const std::span<const uint8_t> ip = frame.subspan(kEthHeader);
    const uint32_t sum = PseudoHeaderSum(ip, f.ipv6, kProtocolTcp, tcpLength);
    f.joinable = plainIp && f.payload > 0 && (f.flags & ~kTcpPsh) == kTcpAckFlag &&
                 ChecksumFold(ChecksumAdd(frame.subspan(tcp, tcpLength), sum)) == 0xFFFF;
    return f;
}

// Same addresses and ports.
bool Coalescer::SameFlow(const Frame& a, const Frame& b) {
    if (a.ipv6 != b.ipv6) return false;
    const uint8_t* pa = a.bytes.data() + kEthHeader;
    const uint8_t* pb = b.bytes.data() + kEthHeader;
    const size_t addresses = a.ipv6 ? kV6Src : kV4Src;
    const size_t length = a.ipv6 ? kV6Addresses : kV4Addresses;
    return std::memcmp(pa + addresses, pb + addresses, length) == 0 &&
           std::memcmp(pa + a.ipHeader, pb + b.ipHeader, 4) == 0;
}

// Whether `f`, of the group's flow, continues the group: the first frame's
// headers but for the fields that differ from segment to segment, the next
// sequence number, no more payload than the first, and room left.
bool Coalescer::Joins(const Group& g, const Frame& f) const {
    const Frame& first = parsed_[g.first];
    if (!f.joinable || f.tcpHeader != first.tcpHeader || f.seq != g.nextSeq ||
        f.payload > first.payload ||
        first.ipHeader + first.tcpHeader + g.payload + f.payload > kMaxIpLength)
        return false;
    const uint8_t* a = first.bytes.data();
    const uint8_t* b = f.bytes.data();
    auto same = [&](size_t off, size_t n) { return std::memcmp(a + off, b + off, n) == 0; };
    const size_t ip = kEthHeader, tcp = kEthHeader + first.ipHeader;
    // IPv4: version, TOS; DF; TTL, protocol. The id may differ: the kernel
    // numbers the segments itself when it cuts the packet again.
    // IPv6: version, traffic class, flow label; next header, hop limit.
    const bool ipSame = first.ipv6 ? same(ip, kV6PayloadLength) && same(ip + kV6NextHeader, 2)
                                   : same(ip + kV4VersionIhl, 2) && same(ip + kV4Fragment, 4);
    // TCP: ack, data offset, window, urgent pointer, options; the flags
    // were checked by Parse.
    return ipSame && same(0, kEthHeader) && same(tcp + kTcpAck, 4) &&
           same(tcp + kTcpDataOffset, 1) && same(tcp + kTcpWindow, 2) &&
           same(tcp + kTcpChecksum + 2, first.tcpHeader - kTcpChecksum - 2);
}

void Coalescer::Add(std::span<const uint8_t> frame) {
    if (finished_) Clear();
    const size_t index = parsed_.size();
    parsed_.push_back(Parse(frame));
    const Frame& f = parsed_.back();

    if (f.flow) {
        // Only the latest group of a flow may be open, so frames of the flow
        // leave in order.
        auto it = std::find_if(open_.begin(), open_.end(),
                               [&](size_t g) { return SameFlow(parsed_[groups_[g].first], f); });
        if (it != open_.end()) {
            Group& g = groups_[*it];
            if (Joins(g, f)) {
                parsed_[g.last].next = index;
                g.last = index;
                ++g.count;
                g.payload += f.payload;
                g.nextSeq += static_cast<uint32_t>(f.payload);
                // A shorter segment or a push ends the run, as at the sender.
                if (f.payload < parsed_[g.first].payload || (f.flags & kTcpPsh) ||
                    g.count == kMaxSegments)
                    open_.erase(it);
                return;
            }
            open_.erase(it);
        }
    }
    Group g;
    g.first = g.last = index;
    g.payload = f.payload;
    g.nextSeq = f.seq + static_cast<uint32_t>(f.payload);
    groups_.push_back(g);
    if (f.joinable && !(f.flags & kTcpPsh)) open_.push_back(groups_.size() - 1);
}

// The group's headers from its first frame with the lengths of the whole,
// after the header that asks the kernel to cut it again and to fill in the
// TCP checksum; the payloads stay where they are.
void Coalescer::WriteJoinedHeader(const Group& g) {
    const Frame& first = parsed_[g.first];
    const Frame& last = parsed_[g.last];
    const size_t tcp = kEthHeader + first.ipHeader;
    const size_t headers = tcp + first.tcpHeader;
    const size_t tcpLength = first.tcpHeader + g.payload;
    const size_t start = headers_.size();
    headers_.resize(start + kVnetHdrLength + headers);
    const std::span<uint8_t> packet = std::span(headers_).subspan(start);
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.gsoType = first.ipv6 ? kGsoTcpV6 : kGsoTcpV4;
    h.hdrLength = static_cast<uint16_t>(headers);
    h.gsoSize = static_cast<uint16_t>(first.payload);
    h.csumStart = static_cast<uint16_t>(tcp);
    h.csumOffset = kTcpChecksum;
    WriteVnetHdr(h, packet);

    const std::span<uint8_t> frame = packet.subspan(kVnetHdrLength);
    std::memcpy(frame.data(), first.bytes.data(), headers);
    wire::Writer w(frame);
    if (first.ipv6) {
        WriteBe16(w, kEthHeader + kV6PayloadLength, static_cast<uint16_t>(tcpLength));
    } else {
        WriteBe16(w, kEthHeader + kV4Length, static_cast<uint16_t>(first.ipHeader + tcpLength));
        SetIpv4Checksum(frame, kEthHeader, first.ipHeader);
    }
    w.U8(tcp + kTcpFlags, last.flags);  // PSH of the last
    // The pseudo-header sum, not complemented: the device adds the rest.
    const uint32_t sum =
        PseudoHeaderSum(frame.subspan(kEthHeader), first.ipv6, kProtocolTcp, tcpLength);
    WriteBe16(w, tcp + kTcpChecksum, ChecksumFold(sum));
}

const std::vector<Coalescer::Parts>& Coalescer::Finish() {
    if (finished_) return out_;
    static constexpr uint8_t kEmptyHeader[kVnetHdrLength] = {};
    headers_.clear();
    parts_.clear();
    packetEnds_.clear();
    for (const Group& g : groups_)
        if (g.count > 1) WriteJoinedHeader(g);
    // Spans into headers_ only now: it may have moved while it grew.
    size_t header = 0;
    for (const Group& g : groups_) {
        if (g.count == 1) {
            parts_.emplace_back(kEmptyHeader, kVnetHdrLength);
            parts_.push_back(parsed_[g.first].bytes);
        } else {
            const Frame& first = parsed_[g.first];
            const size_t length = kVnetHdrLength + kEthHeader + first.ipHeader + first.tcpHeader;
            parts_.push_back(std::span<const uint8_t>(headers_).subspan(header, length));
            header += length;
            for (size_t i = g.first;; i = parsed_[i].next) {
                const Frame& f = parsed_[i];
                parts_.push_back(f.bytes.subspan(kEthHeader + f.ipHeader + f.tcpHeader, f.payload));
                if (i == g.last) break;
            }
        }
        packetEnds_.push_back(parts_.size());
    }
    out_.clear();
    size_t start = 0;
    for (size_t end : packetEnds_) {
        out_.push_back(Parts(parts_).subspan(start, end - start));
        start = end;
    }
    open_.clear();
    finished_ = true;
    return out_;
}

std::vector<uint8_t> Joined(Coalescer::Parts parts) {
    std::vector<uint8_t> bytes;
    for (std::span<const uint8_t> part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

}  // namespace lumo::platform::offload
