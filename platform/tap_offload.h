// Segmentation offloads of a TAP device opened with a virtio-net header
// (IFF_VNET_HDR). With them the host's TCP stack hands the adapter segments
// of up to 64 KiB at once and takes such segments back, which saves most of
// its per-packet work; the tunnel still carries one Ethernet frame per
// datagram, so these packets are cut into frames when read (Segmenter) and
// frames of one TCP flow are joined again before they are written
// (Coalescer).
//
// Pure: no device, no lock. The virtio-net header is little-endian (the
// device is set so); IP, TCP and UDP headers are in network order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/wire.h"

namespace lumo::platform::offload {

// struct virtio_net_hdr: flags, gso_type, hdr_len, gso_size, csum_start,
// csum_offset.
constexpr size_t kVnetHdrLength = 10;
constexpr uint8_t kVnetNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kVnetDataValid = 2;  // VIRTIO_NET_HDR_F_DATA_VALID
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoUdp = 3;  // UFO: one IP datagram in fragments
constexpr uint8_t kGsoTcpV6 = 4;
constexpr uint8_t kGsoUdpL4 = 5;  // USO: UDP datagrams of gso_size
constexpr uint8_t kGsoEcn = 0x80;

struct VnetHdr {
    uint8_t flags = 0;
    uint8_t gsoType = kGsoNone;
    uint16_t hdrLength = 0;
    uint16_t gsoSize = 0;
    uint16_t csumStart = 0;
    uint16_t csumOffset = 0;
    bool operator==(const VnetHdr&) const = default;
};

// False when fewer than kVnetHdrLength bytes are there.
bool ParseVnetHdr(std::span<const uint8_t> bytes, VnetHdr& h);
// Writes kVnetHdrLength bytes; false when `out` is shorter.
bool WriteVnetHdr(const VnetHdr& h, std::span<uint8_t> out);

// Network-order fields through the bounds-checked reader and writer: a read
// outside the buffer yields 0, a write outside writes nothing, and both clear
// ok() as the little-endian fields do.
uint16_t ReadBe16(wire::Reader& r, size_t off);
uint32_t ReadBe32(wire::Reader& r, size_t off);
void WriteBe16(wire::Writer& w, size_t off, uint16_t v);
void WriteBe32(wire::Writer& w, size_t off, uint32_t v);

// The Internet checksum over `bytes` added to `sum` (ones' complement, not
// folded, not complemented).
uint32_t ChecksumAdd(std::span<const uint8_t> bytes, uint32_t sum = 0);
// Folds a sum to 16 bits (not complemented).
uint16_t ChecksumFold(uint32_t sum);

// Cuts one packet read from the device (virtio-net header, then the Ethernet
// frame) into whole Ethernet frames whose IP packets are at most `mtu`
// bytes: TCP segments over IPv4 and IPv6 (with or without VLAN tag: none),
// UDP datagrams of UDP segmentation offload. Each frame gets the headers of
// the packet with its own lengths, IPv4 id, TCP sequence number and flags
// (FIN and PSH only on the last, CWR only on the first), and full IPv4, TCP
// and UDP checksums. A packet without segmentation that asks for its
// checksum (NEEDS_CSUM) gets it filled in; any other packet passes as it is.
class Segmenter {
public:
    // Takes the packet; it must stay unchanged until the frames are taken.
    // False (and no frames) when it is malformed: a header or length that
    // does not fit the bytes, a GSO type that cannot be cut, a checksum
    // place outside the frame.
    bool Load(std::span<const uint8_t> packet, unsigned mtu);
    // Writes the next frame into `out`: its length, or 0 when none is left
    // (or `out` is too small for it, which ends the packet).
    size_t Next(std::span<uint8_t> out);

private:
    enum class Mode { kDone, kPass, kFillChecksum, kTcp, kUdp };

    size_t NextSegment(std::span<uint8_t> out);

    std::span<const uint8_t> frame_;  // the packet after its virtio-net header
    VnetHdr hdr_;
    Mode mode_ = Mode::kDone;
    bool ipv6_ = false;
    // Offsets in frame_: the IP header, the TCP or UDP header, the payload.
    size_t ip_ = 0, l4_ = 0, payload_ = 0;
    size_t segment_ = 0;  // payload bytes per segment
    size_t cursor_ = 0;   // offset in frame_ of the next segment's payload
    uint16_t index_ = 0;  // the next segment's number
};

// Joins Ethernet frames of one TCP flow that follow each other (same
// addresses, ports, IP fields, TCP options and acknowledgement, consecutive
// sequence numbers, only ACK set but for PSH on the last one, every segment
// of one size but the last) into one packet with a virtio-net header for
// GSO_TCPV4/GSO_TCPV6 (NEEDS_CSUM, the pseudo-header sum in the checksum
// field), at most 64 KiB. Every other frame becomes a packet of its own
// with an empty header. Frames of one flow keep their order; frames of
// different flows may change places. Nothing is copied but the headers of
// a joined packet: its payloads are written from where they lie.
class Coalescer {
public:
    // One packet to write: its parts one after another.
    using Parts = std::span<const std::span<const uint8_t>>;

    // Adds a frame, which is not copied: it must stay unchanged until the
    // packets Finish gives are written. `Add` after `Finish` starts a new batch.
    void Add(std::span<const uint8_t> frame);
    // The packets to write, each a virtio-net header followed by the frame:
    // a frame alone is an empty header and the frame as added; a joined one
    // is its header with the first frame's headers, then each frame's
    // payload. Valid until the next Add or Clear.
    const std::vector<Parts>& Finish();
    // Forgets the batch; the buffers keep their memory.
    void Clear();

    // Limits of one joined packet.
    static constexpr size_t kMaxSegments = 64;
    static constexpr size_t kMaxIpLength = 65535;
    static constexpr size_t kMaxParts = kMaxSegments + 1;

private:
    // A frame of the batch, with what parsing found out.
    struct Frame {
        std::span<const uint8_t> bytes;  // as added
        bool flow = false;      // IPv4 or IPv6 with TCP: the fields below hold
        bool joinable = false;  // may be joined: see Parse
        bool ipv6 = false;
        size_t ipHeader = 0, tcpHeader = 0, payload = 0;  // lengths
        uint32_t seq = 0;
        uint8_t flags = 0;
        size_t next = 0;  // the group's next frame, when not its last
    };
    // Frames written as one packet, in the order they came.
    struct Group {
        size_t first = 0, last = 0, count = 1;
        size_t payload = 0;  // of all its frames
        uint32_t nextSeq = 0;
    };

    static Frame Parse(std::span<const uint8_t> frame);
    static bool SameFlow(const Frame& a, const Frame& b);
    bool Joins(const Group& g, const Frame& f) const;
    void WriteJoinedHeader(const Group& g);

    std::vector<Frame> parsed_;    // one per frame added
    std::vector<Group> groups_;    // in the order their packets are written
    std::vector<size_t> open_;     // groups that may still grow
    std::vector<uint8_t> headers_;  // the joined packets' headers, one after another
    std::vector<std::span<const uint8_t>> parts_;  // of all packets, in order
    std::vector<size_t> packetEnds_;  // where each packet's parts end in parts_
    bool finished_ = false;
    std::vector<Parts> out_;
};

// A packet's parts in one buffer, for checks.
std::vector<uint8_t> Joined(Coalescer::Parts parts);

}  // namespace lumo::platform::offload
