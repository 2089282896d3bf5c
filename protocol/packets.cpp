/*
 * Encodes and decodes each message of the protocol against the byte offsets in packets.h:
 * wire::Writer fills a buffer already allocated at its final size, and wire::Reader reads the
 * fields back. Each builder first works out the total length, allocates a zero-filled vector of
 * that size, writes the common length-and-command header and then the body; any byte it does not
 * write stays zero. Each parser checks that the fixed part is present, reads the fields and
 * returns the reader's ok() state. Variable parts are u16 counts followed by fixed-size entries,
 * so the size helpers, builders and parsers must walk the fields in the same order with the same
 * running offset.
 */
#include "protocol/packets.h"

#include <algorithm>

namespace lumo::proto {
namespace {

// The length is cast to u16 with no check, so callers must keep `length` within 0xFFFF; the size
// limits below exist for that reason.
void PutHeader(wire::Writer& w, size_t length, uint8_t command) {
    w.U16(hdr::kLength, static_cast<uint16_t>(length));
    w.U8(hdr::kCommand, command);
}

// Writes the u16 count and then the addresses, and leaves `off` just past the last one so the next
// list or count follows directly. For example, two addresses take 2 + 8 = 10 bytes.
void PutIpList(wire::Writer& w, size_t& off, const std::vector<Ipv4>& list) {
    w.U16(off, static_cast<uint16_t>(list.size()));
    off += 2;
    for (Ipv4 ip : list) {
        w.U32(off, ip);
        off += 4;
    }
}

// Reads a u16 count and that many addresses; false when they run past the end.
bool GetIpList(wire::Reader& r, size_t& off, std::vector<Ipv4>& list) {
    // Reads the count at `off` and the n * 4 bytes after it. The Has check comes before the
    // resize, so a forged count cannot make the vector grow beyond what the datagram holds.
    size_t n = r.U16(off);
    off += 2;
    if (!r.ok() || !r.Has(off, n * 4)) return false;
    list.resize(n);
    for (size_t i = 0; i < n; ++i) list[i] = r.U32(off + 4 * i);
    off += n * 4;
    return true;
}

// The encoded size of an address list: the u16 count plus 4 bytes per address. PutIpList advances
// the offset by exactly this amount.
size_t IpListSize(const std::vector<Ipv4>& l) { return 2 + 4 * l.size(); }

// The encoded size of one RegisterRESP network entry, the same fields BuildRegisterResp writes.
// For example, 2 admins, 3 members, no blacklist and 4 peers give 23 + 10 + 14 + 2 + 2 + 88 = 139
// bytes.
size_t NetworkEntrySize(const NetworkEntry& n) {
    return netentry::kAdminCount + IpListSize(n.admins) + IpListSize(n.members) +
           IpListSize(n.blacklist) + 2 + peerentry::kSize * n.peers.size();
}

// The StateReport block size: the 39-byte fixed part, the admins, a member count with 36 bytes per
// member, the blacklist, and a peer count with 24 bytes per peer. It must match the order used in
// BuildStateReport and ParseStateReport.
size_t StateNetworkSize(const StateNetwork& n) {
    return stateblock::kAdminCount + IpListSize(n.admins) + 2 +
           stateblock::kMemberSize * n.members.size() + IpListSize(n.blacklist) + 2 +
           stateblock::kPeerSize * n.peers.size();
}

}  // namespace

std::vector<uint8_t> BuildRegister(const Register& r) {
    // Fixed 46 bytes; the nickname goes through Text with kTextField, the same field width the
    // parser uses.
    std::vector<uint8_t> p(reg::kSize);
    wire::Writer w(p);
    PutHeader(w, reg::kSize, kRegister);
    w.U8(reg::kVersion, r.version);
    // The four bytes at reg::kZero are written as zero, and ParseRegister does not read them.
    w.U32(reg::kZero, 0);
    w.Text(reg::kNickname, kTextField, r.nickname);
    w.Bytes(reg::kPhysicalMac, r.physicalMac.data(), 6);
    w.Bytes(reg::kVirtualMac, r.virtualMac.data(), 6);
    w.U32(reg::kVirtualIp, r.virtualIp);
    w.U32(reg::kLanIp, r.lanIp);
    w.U16(reg::kPort, r.port);
    return p;
}

bool ParseRegister(std::span<const uint8_t> p, Register& out) {
    wire::Reader r(p);
    // The Has check is on the whole 46 bytes, so a longer datagram is accepted and its extra bytes
    // are ignored.
    if (!r.Has(0, reg::kSize)) return false;
    out.version = r.U8(reg::kVersion);
    out.nickname = r.Text(reg::kNickname, kTextField);
    r.Bytes(reg::kPhysicalMac, out.physicalMac.data(), 6);
    r.Bytes(reg::kVirtualMac, out.virtualMac.data(), 6);
    out.virtualIp = r.U32(reg::kVirtualIp);
    out.lanIp = r.U32(reg::kLanIp);
    out.port = r.U16(reg::kPort);
    return r.ok();
}

PeerEntry ReadPeerEntry(wire::Reader& r, size_t off) {
    PeerEntry e;
    r.Bytes(off + peerentry::kMac, e.mac.data(), 6);
    e.virtualIp = r.U32(off + peerentry::kVirtualIp);
    e.publicIp = r.U32(off + peerentry::kPublicIp);
    e.publicPort = r.U16(off + peerentry::kPublicPort);
    e.lanIp = r.U32(off + peerentry::kLanIp);
    e.lanPort = r.U16(off + peerentry::kLanPort);
    return e;
}

void WritePeerEntry(wire::Writer& w, size_t off, const PeerEntry& e) {
    w.Bytes(off + peerentry::kMac, e.mac.data(), 6);
    w.U32(off + peerentry::kVirtualIp, e.virtualIp);
    w.U32(off + peerentry::kPublicIp, e.publicIp);
    w.U16(off + peerentry::kPublicPort, e.publicPort);
    w.U32(off + peerentry::kLanIp, e.lanIp);
    w.U16(off + peerentry::kLanPort, e.lanPort);
}

std::vector<uint8_t> BuildRegisterResp(const RegisterResp& in, size_t limit, size_t* dropped) {
    // Works on a copy, because trimming pops peers and networks and the caller's structure must
    // stay whole.
    RegisterResp r = in;
    size_t left_out = 0;
    // Starts from the 21-byte fixed head and adds every entry, so `total` is the exact size of the
    // untrimmed packet before any trimming.
    size_t total = regresp::kNetworks;
    for (const auto& n : r.networks) total += NetworkEntrySize(n);
    // Peers of the last networks go first: a member that misses a peer entry
    // only loses a direct link, one that misses a network would leave it.
    for (auto it = r.networks.rbegin(); it != r.networks.rend() && total > limit; ++it) {
        // Each peer popped saves exactly peerentry::kSize (22) bytes, so `total` stays exact.
        // Trimming stops as soon as the packet fits, which can leave a network with only part of
        // its peers.
        while (!it->peers.empty() && total > limit) {
            it->peers.pop_back();
            total -= peerentry::kSize;
            ++left_out;
        }
    }
    // This step is reached only when every peer has been removed and the packet still does not
    // fit. It then drops whole networks from the back, subtracting their size, which is now
    // without peers, before popping them.
    while (!r.networks.empty() && total > limit) {
        total -= NetworkEntrySize(r.networks.back());
        r.networks.pop_back();
        ++left_out;
    }
    // `dropped` counts peer entries and networks together, one each.
    if (dropped) *dropped = left_out;

    // `total` now equals the number of bytes the loop below writes, so the length field and the
    // vector size agree with the contents.
    std::vector<uint8_t> p(total);
    wire::Writer w(p);
    PutHeader(w, total, kRegisterResp);
    w.Bytes(regresp::kVirtualMac, r.virtualMac.data(), 6);
    w.U32(regresp::kVirtualIp, r.virtualIp);
    w.U32(regresp::kPublicIp, r.publicIp);
    w.U16(regresp::kPublicPort, r.publicPort);
    w.U16(regresp::kNetworkCount, static_cast<uint16_t>(r.networks.size()));
    size_t off = regresp::kNetworks;
    // The entry layout must match NetworkEntrySize and ParseRegisterResp: the fixed 23 bytes, then
    // the admins, members and blacklist lists, then the peer count and 22-byte peers.
    for (const auto& n : r.networks) {
        w.Text(off + netentry::kName, kTextField, n.name);
        w.U32(off + netentry::kOwner, n.owner);
        w.U8(off + netentry::kNeedApproval, n.needApproval);
        w.U8(off + netentry::kLocked, n.locked);
        w.U8(off + netentry::kSwitchedOff, n.switchedOff);
        off += netentry::kAdminCount;
        PutIpList(w, off, n.admins);
        PutIpList(w, off, n.members);
        PutIpList(w, off, n.blacklist);
        w.U16(off, static_cast<uint16_t>(n.peers.size()));
        off += 2;
        for (const auto& e : n.peers) {
            WritePeerEntry(w, off, e);
            off += peerentry::kSize;
        }
    }
    return p;
}

bool ParseRegisterResp(std::span<const uint8_t> p, RegisterResp& out) {
    wire::Reader r(p);
    // Only the 21-byte head is required up front. Each network is then checked piece by piece as
    // the offset advances, because its length is known only once its counts have been read.
    if (!r.Has(0, regresp::kNetworks)) return false;
    r.Bytes(regresp::kVirtualMac, out.virtualMac.data(), 6);
    out.virtualIp = r.U32(regresp::kVirtualIp);
    out.publicIp = r.U32(regresp::kPublicIp);
    out.publicPort = r.U16(regresp::kPublicPort);
    size_t count = r.U16(regresp::kNetworkCount);
    // Clears the old networks first, but a false return partway through still leaves the ones
    // already parsed in `out`. Callers must drop `out` on failure and not apply it.
    out.networks.clear();
    size_t off = regresp::kNetworks;
    for (size_t i = 0; i < count; ++i) {
        if (!r.Has(off, netentry::kAdminCount)) return false;
        NetworkEntry n;
        n.name = r.Text(off + netentry::kName, kTextField);
        n.owner = r.U32(off + netentry::kOwner);
        n.needApproval = r.U8(off + netentry::kNeedApproval);
        n.locked = r.U8(off + netentry::kLocked);
        n.switchedOff = r.U8(off + netentry::kSwitchedOff);
        off += netentry::kAdminCount;
        if (!GetIpList(r, off, n.admins) || !GetIpList(r, off, n.members) ||
            !GetIpList(r, off, n.blacklist))
            return false;
        size_t peers = r.U16(off);
        off += 2;
        // Checks both r.ok(), for the count read itself, and that all the peer bytes are present,
        // before reserving. A forged count therefore cannot cause a large allocation.
        if (!r.ok() || !r.Has(off, peers * peerentry::kSize)) return false;
        n.peers.reserve(peers);
        for (size_t k = 0; k < peers; ++k) {
            n.peers.push_back(ReadPeerEntry(r, off));
            off += peerentry::kSize;
        }
        out.networks.push_back(std::move(n));
    }
    return r.ok();
}

std::vector<uint8_t> BuildProbe(const Probe& in) {
    // Only the first kCheckMax (62) bytes of a longer check text are sent. When hasCheck is false,
    // `check` is not sent at all and the packet is 47 bytes.
    const size_t checkLength = std::min(in.check.size(), probe::kCheckMax);
    const size_t size = in.hasCheck ? probe::kSizeWithCheck : probe::kSize;
    std::vector<uint8_t> p(size);
    wire::Writer w(p);
    PutHeader(w, size, kProbe);
    w.U8(probe::kChannel, in.channel);
    w.U8(probe::kVersion, in.version);
    w.U8(probe::kHasCheck, in.hasCheck ? 1 : 0);
    w.U8(probe::kReset, in.reset);
    w.Text(probe::kNetwork, kTextField, in.network);
    w.Text(probe::kNickname, kTextField, in.nickname);
    w.U32(probe::kSenderIp, in.senderIp);
    w.U32(probe::kReceiverIp, in.receiverIp);
    if (in.hasCheck) {
        // The real check length is written. The packet is always the full 111 bytes, and bytes
        // after the check text stay zero.
        w.U16(probe::kCheckLength, static_cast<uint16_t>(checkLength));
        w.Bytes(probe::kCheck, in.check.data(), checkLength);
    }
    return p;
}

bool ParseProbe(std::span<const uint8_t> p, Probe& out) {
    const size_t length = LengthField(p);
    // Accepts only the two sizes a Probe can have, and the datagram must hold that many bytes. The
    // Reader is then limited to `length`, so trailing bytes are never read.
    if ((length != probe::kSize && length != probe::kSizeWithCheck) || p.size() < length) return false;
    wire::Reader r(p.first(length));
    out.channel = r.U8(probe::kChannel);
    out.version = r.U8(probe::kVersion);
    out.hasCheck = r.U8(probe::kHasCheck) != 0;
    out.reset = r.U8(probe::kReset);
    out.network = r.Text(probe::kNetwork, kTextField);
    out.nickname = r.Text(probe::kNickname, kTextField);
    out.senderIp = r.U32(probe::kSenderIp);
    out.receiverIp = r.U32(probe::kReceiverIp);
    out.check.clear();
    // A Probe that sets hasCheck but is only 47 bytes parses with an empty check, as does one
    // whose check length is over 62. The caller sees hasCheck true with `check` empty.
    if (out.hasCheck && length == probe::kSizeWithCheck) {
        const size_t checkLength = r.U16(probe::kCheckLength);
        if (checkLength <= probe::kCheckMax) {
            std::span<const uint8_t> check = r.Span(probe::kCheck, checkLength);
            out.check.assign(check.begin(), check.end());
        }
    }
    return r.ok();
}

std::vector<uint8_t> BuildProbeReply(const ProbeReply& in) {
    std::vector<uint8_t> p(probereply::kSize);
    wire::Writer w(p);
    PutHeader(w, probereply::kSize, kProbeReply);
    w.U8(probereply::kChannel, in.channel);
    w.U8(probereply::kProbeChannel, in.probeChannel);
    w.U8(probereply::kVerified, in.verified);
    w.Text(probereply::kNetwork, kTextField, in.network);
    w.Text(probereply::kNickname, kTextField, in.nickname);
    w.U32(probereply::kReplierIp, in.replierIp);
    w.U32(probereply::kProberIp, in.proberIp);
    return p;
}

bool ParseProbeReply(std::span<const uint8_t> p, ProbeReply& out) {
    // The length field must be exactly 47 and the datagram at least that long. Only the first 47
    // bytes are read.
    if (LengthField(p) != probereply::kSize || p.size() < probereply::kSize) return false;
    wire::Reader r(p.first(probereply::kSize));
    out.channel = r.U8(probereply::kChannel);
    out.probeChannel = r.U8(probereply::kProbeChannel);
    out.verified = r.U8(probereply::kVerified);
    out.network = r.Text(probereply::kNetwork, kTextField);
    out.nickname = r.Text(probereply::kNickname, kTextField);
    out.replierIp = r.U32(probereply::kReplierIp);
    out.proberIp = r.U32(probereply::kProberIp);
    return r.ok();
}

bool WriteDataHeader(std::span<uint8_t> packet, const DataHeader& h) {
    // The upper bound is what the u16 length field can hold; with the 70-byte header that allows
    // payloads of up to 65465 bytes.
    if (packet.size() < data::kHeaderSize || packet.size() > 0xFFFF) return false;
    // The writer only covers the header, so writing it can never touch the payload the caller
    // already placed at kPayload.
    wire::Writer w(packet.first(data::kHeaderSize));
    // The length comes from the whole packet, payload included, not from the header size.
    // DataHeaderValid later requires this length to equal the datagram size.
    PutHeader(w, packet.size(), kData);
    w.U8(data::kChannel, h.channel);
    w.U8(data::kFlags, h.flags);
    // Bytes 5 and 18 to 21 are always written as zero. Byte 7 carries h.byte7 as given.
    w.U8(data::kZero5, 0);
    w.U8(data::kVersion, h.version);
    w.U8(data::kZero7, h.byte7);
    w.U8(data::kFragIndex, h.fragIndex);
    w.U8(data::kFragCount, h.fragCount);
    w.U32(data::kClock, h.clock);
    w.U32(data::kSequence, h.sequence);
    w.U32(data::kZero18, 0);
    w.Text(data::kNetwork, kTextField, h.network);
    w.U32(data::kSenderIp, h.senderIp);
    w.U32(data::kReceiverIp, h.receiverIp);
    w.Bytes(data::kSenderMac, h.senderMac.data(), 6);
    w.Bytes(data::kReceiverMac, h.receiverMac.data(), 6);
    w.U32(data::kSenderPublicIp, h.senderPublicIp);
    w.U16(data::kSenderPublicPort, h.senderPublicPort);
    w.U32(data::kSenderLanIp, h.senderLanIp);
    w.U16(data::kSenderPort, h.senderPort);
    return w.ok();
}

std::vector<uint8_t> BuildData(const DataHeader& h, std::span<const uint8_t> payload) {
    std::vector<uint8_t> p(data::kHeaderSize + payload.size());
    // The payload is copied first, then the header is written in front of it. If the size check
    // fails, an empty vector is returned and the allocation is thrown away.
    std::copy(payload.begin(), payload.end(), p.begin() + data::kPayload);
    if (!WriteDataHeader(p, h)) return {};
    return p;
}

bool ParseDataHeader(std::span<const uint8_t> p, DataHeader& out) {
    // Only the header is read. Bytes 5 and 18 to 21 are skipped, and the length field and version
    // are not checked here.
    if (p.size() < data::kHeaderSize) return false;
    wire::Reader r(p.first(data::kHeaderSize));
    out.channel = r.U8(data::kChannel);
    out.flags = r.U8(data::kFlags);
    out.version = r.U8(data::kVersion);
    out.byte7 = r.U8(data::kZero7);
    out.fragIndex = r.U8(data::kFragIndex);
    out.fragCount = r.U8(data::kFragCount);
    out.clock = r.U32(data::kClock);
    out.sequence = r.U32(data::kSequence);
    out.network = r.Text(data::kNetwork, kTextField);
    out.senderIp = r.U32(data::kSenderIp);
    out.receiverIp = r.U32(data::kReceiverIp);
    r.Bytes(data::kSenderMac, out.senderMac.data(), 6);
    r.Bytes(data::kReceiverMac, out.receiverMac.data(), 6);
    out.senderPublicIp = r.U32(data::kSenderPublicIp);
    out.senderPublicPort = r.U16(data::kSenderPublicPort);
    out.senderLanIp = r.U32(data::kSenderLanIp);
    out.senderPort = r.U16(data::kSenderPort);
    return r.ok();
}

bool DataHeaderValid(std::span<const uint8_t> p) {
    wire::Reader r(p);
    // The size check comes first, so the u16 and version reads happen only on a datagram of at
    // least 70 bytes. A mismatched length field or any other protocol version rejects the packet.
    return p.size() >= data::kHeaderSize && r.U16(hdr::kLength) == p.size() &&
           r.U8(data::kVersion) == kProtocolVersion;
}

std::vector<uint8_t> BuildPasswordNotice(Ipv4 sender, Ipv4 target, uint8_t verified,
                                         const std::string& network) {
    // Always 37 bytes. This notice is the only control reply that sets the channel byte (to
    // kChannelRelay); the others leave it zero.
    std::vector<uint8_t> p(ctl::kSize);
    wire::Writer w(p);
    PutHeader(w, ctl::kSize, kControlReply);
    w.U8(ctl::kChannel, kChannelRelay);
    w.U8(ctl::kKind, ctl::kKindPasswordFailed);
    w.U32(ctl::kSenderIp, sender);
    w.U32(ctl::kTargetIp, target);
    w.U8(ctl::kVerified, verified);
    w.Text(ctl::kNoticeNetwork, kTextField, network);
    return p;
}

std::vector<uint8_t> BuildNetworkExists(const std::string& network) {
    std::vector<uint8_t> p(ctl::kSize);
    wire::Writer w(p);
    PutHeader(w, ctl::kSize, kControlReply);
    // Only the kind and the name at byte 13 are set; the channel byte and the rest stay zero.
    w.U8(ctl::kKind, ctl::kKindCreateRefused);
    w.Text(ctl::kNetwork, kTextField, network);
    return p;
}

std::vector<uint8_t> BuildRegistrationRefusal(bool full) {
    std::vector<uint8_t> p(ctl::kSize);
    wire::Writer w(p);
    PutHeader(w, ctl::kSize, kControlReply);
    // Byte 13 always carries this side's protocol version. The 'm' mark at byte 14 is added only
    // when `full`, so a receiver tells the two refusals apart by byte 14 alone.
    w.U8(ctl::kKind, ctl::kKindRegisterRefused);
    w.U8(ctl::kServerVersion, kProtocolVersion);
    if (full) w.U8(ctl::kUserLimit, ctl::kUserLimitMark);
    return p;
}

std::vector<uint8_t> BuildNetworkRefusal(uint8_t kind, const std::string& network, bool limit) {
    std::vector<uint8_t> p(ctl::kSize);
    wire::Writer w(p);
    PutHeader(w, ctl::kSize, kControlReply);
    w.U8(ctl::kKind, kind);
    // The name is shortened first so that the mark's position can be worked out from the length
    // actually written. For example, a 5-character name occupies bytes 13 to 17, its NUL is at 18,
    // and the mark goes at 19.
    const std::string name = ShortText(network);
    w.Text(ctl::kNetwork, kTextField, name);
    if (limit) w.U8(ctl::kNetwork + name.size() + 1, ctl::kLimitMark);
    return p;
}

std::vector<uint8_t> BuildShellHello(const std::string& nickname) {
    // 20 bytes: the nickname at byte 4. Byte 3 stays zero.
    std::vector<uint8_t> p(hello::kSize);
    wire::Writer w(p);
    PutHeader(w, hello::kSize, kShellHello);
    w.Text(hello::kNickname, kTextField, nickname);
    return p;
}

std::vector<uint8_t> BuildStateReport(const StateReport& in, size_t limit) {
    // Works on a copy, which is then trimmed. Unlike BuildRegisterResp, it never removes a network
    // and does not report how much was left out.
    StateReport s = in;
    size_t total = state::kNetworks;
    for (const auto& n : s.networks) total += StateNetworkSize(n);
    // First pass: removes all peers of each network at once, from the last network backwards, and
    // stops at the first network after which the packet fits. Members are touched only if removing
    // every peer of every network was not enough.
    for (auto it = s.networks.rbegin(); it != s.networks.rend() && total > limit; ++it) {
        total -= stateblock::kPeerSize * it->peers.size();
        it->peers.clear();
    }
    // Second pass, reached only after all peers are gone: clears members of each network in the
    // same back-to-front order. The admins and blacklists are always kept.
    for (auto it = s.networks.rbegin(); it != s.networks.rend() && total > limit; ++it) {
        total -= stateblock::kMemberSize * it->members.size();
        it->members.clear();
    }
    // Every network block stays; 200 of them with their lists cut fit easily.
    std::vector<uint8_t> p(total);
    wire::Writer w(p);
    PutHeader(w, total, kStateReport);
    w.Bytes(state::kVirtualMac, s.virtualMac.data(), 6);
    w.U32(state::kVirtualIp, s.virtualIp);
    w.U32(state::kPublicIp, s.publicIp);
    w.U16(state::kPublicPort, s.publicPort);
    w.U32(state::kLanIp, s.lanIp);
    w.U16(state::kServicePort, s.servicePort);
    w.U16(state::kNetworkCount, static_cast<uint16_t>(s.networks.size()));
    size_t off = state::kNetworks;
    for (const auto& n : s.networks) {
        w.Text(off + stateblock::kName, kTextField, n.name);
        w.Text(off + stateblock::kPassword, kTextField, n.password);
        w.U32(off + stateblock::kOwner, n.owner);
        w.U8(off + stateblock::kNeedApproval, n.needApproval);
        w.U8(off + stateblock::kLocked, n.locked);
        w.U8(off + stateblock::kSwitchedOff, n.switchedOff);
        off += stateblock::kAdminCount;
        PutIpList(w, off, n.admins);
        w.U16(off, static_cast<uint16_t>(n.members.size()));
        off += 2;
        // Each member entry is 36 bytes: the virtual IP, then a 16-byte nickname and a 16-byte
        // given name, matching stateblock::kMemberSize.
        for (const auto& m : n.members) {
            w.U32(off, m.virtualIp);
            w.Text(off + 4, kTextField, m.nickname);
            w.Text(off + 4 + kTextField, kTextField, m.givenName);
            off += stateblock::kMemberSize;
        }
        PutIpList(w, off, n.blacklist);
        w.U16(off, static_cast<uint16_t>(n.peers.size()));
        off += 2;
        for (const auto& peer : n.peers) {
            WritePeerEntry(w, off, peer.entry);
            // The two extra bytes after each 22-byte peer entry make the 24-byte
            // stateblock::kPeerSize.
            w.U8(off + peerentry::kSize, peer.bestReceived);
            w.U8(off + peerentry::kSize + 1, peer.sendChannel);
            off += stateblock::kPeerSize;
        }
    }
    return p;
}

bool ParseStateReport(std::span<const uint8_t> p, StateReport& out) {
    wire::Reader r(p);
    if (!r.Has(0, state::kNetworks)) return false;
    r.Bytes(state::kVirtualMac, out.virtualMac.data(), 6);
    out.virtualIp = r.U32(state::kVirtualIp);
    out.publicIp = r.U32(state::kPublicIp);
    out.publicPort = r.U16(state::kPublicPort);
    out.lanIp = r.U32(state::kLanIp);
    out.servicePort = r.U16(state::kServicePort);
    size_t count = r.U16(state::kNetworkCount);
    out.networks.clear();
    size_t off = state::kNetworks;
    for (size_t i = 0; i < count; ++i) {
        // Like ParseRegisterResp, each block's fixed 39 bytes and then each counted run are
        // checked against the received bytes before they are read. A false return can leave a
        // partly filled `out`.
        if (!r.Has(off, stateblock::kAdminCount)) return false;
        StateNetwork n;
        n.name = r.Text(off + stateblock::kName, kTextField);
        n.password = r.Text(off + stateblock::kPassword, kTextField);
        n.owner = r.U32(off + stateblock::kOwner);
        n.needApproval = r.U8(off + stateblock::kNeedApproval);
        n.locked = r.U8(off + stateblock::kLocked);
        n.switchedOff = r.U8(off + stateblock::kSwitchedOff);
        off += stateblock::kAdminCount;
        if (!GetIpList(r, off, n.admins)) return false;
        size_t members = r.U16(off);
        off += 2;
        // The member bytes are checked as a whole before the loop. A false return here leaves `n`
        // unused and `out` holding only the earlier networks.
        if (!r.ok() || !r.Has(off, members * stateblock::kMemberSize)) return false;
        for (size_t k = 0; k < members; ++k) {
            StateMember m;
            m.virtualIp = r.U32(off);
            m.nickname = r.Text(off + 4, kTextField);
            m.givenName = r.Text(off + 4 + kTextField, kTextField);
            n.members.push_back(std::move(m));
            off += stateblock::kMemberSize;
        }
        if (!GetIpList(r, off, n.blacklist)) return false;
        size_t peers = r.U16(off);
        off += 2;
        if (!r.ok() || !r.Has(off, peers * stateblock::kPeerSize)) return false;
        for (size_t k = 0; k < peers; ++k) {
            StatePeer sp;
            sp.entry = ReadPeerEntry(r, off);
            sp.bestReceived = r.U8(off + peerentry::kSize);
            sp.sendChannel = r.U8(off + peerentry::kSize + 1);
            n.peers.push_back(sp);
            off += stateblock::kPeerSize;
        }
        out.networks.push_back(std::move(n));
    }
    return r.ok();
}

std::vector<uint8_t> BuildNickname(const Nickname& n, size_t limit) {
    // `room` is the number of 20-byte entries that fit after the 28-byte head; members are taken
    // before names. For example, limit 100 gives room (100 − 28) / 20 = 3; with 2 members and 5
    // names this sends 2 and 1, and the packet is 88 bytes.
    size_t room = limit > nick::kEntries ? (limit - nick::kEntries) / nick::kEntrySize : 0;
    size_t n1 = std::min(n.members.size(), room);
    // Cannot underflow, since n1 is at most room.
    size_t n2 = std::min(n.names.size(), room - n1);
    // The counts written below are the trimmed ones, so the receiver's view matches the packet and
    // never reaches past it.
    size_t total = nick::kEntries + nick::kEntrySize * (n1 + n2);
    std::vector<uint8_t> p(total);
    wire::Writer w(p);
    PutHeader(w, total, kNickname);
    w.U8(nick::kReply, n.reply);
    w.U32(nick::kVirtualIp, n.virtualIp);
    w.Text(nick::kNickname, kTextField, n.nickname);
    w.U16(nick::kMemberCount, static_cast<uint16_t>(n1));
    w.U16(nick::kNameCount, static_cast<uint16_t>(n2));
    size_t off = nick::kEntries;
    auto put = [&](const NameEntry& e) {
        w.U32(off, e.virtualIp);
        w.Text(off + 4, kTextField, e.name);
        off += nick::kEntrySize;
    };
    for (size_t i = 0; i < n1; ++i) put(n.members[i]);
    for (size_t i = 0; i < n2; ++i) put(n.names[i]);
    return p;
}

std::vector<uint8_t> BuildNicknameQuery(Ipv4 ownIp) {
    // Fixed 48 bytes. Only the own IP and the "?" nickname are set; byte 3 (reply) stays 0, and
    // both counts and the bytes past them stay zero.
    std::vector<uint8_t> p(nick::kQuerySize);
    wire::Writer w(p);
    PutHeader(w, nick::kQuerySize, kNickname);
    w.U32(nick::kVirtualIp, ownIp);
    w.Text(nick::kNickname, kTextField, "?");
    return p;
}

bool ParseNickname(std::span<const uint8_t> p, Nickname& out) {
    wire::Reader r(p);
    if (!r.Has(0, nick::kEntries)) return false;
    out.reply = r.U8(nick::kReply);
    out.virtualIp = r.U32(nick::kVirtualIp);
    out.nickname = r.Text(nick::kNickname, kTextField);
    // Safe to subtract after the 28-byte check. Counts larger than the bytes can hold are cut
    // instead of failing, as in the builder: a 68-byte packet holds 2 entries whatever its counts
    // claim.
    size_t room = (p.size() - nick::kEntries) / nick::kEntrySize;
    size_t n1 = std::min<size_t>(r.U16(nick::kMemberCount), room);
    size_t n2 = std::min<size_t>(r.U16(nick::kNameCount), room - n1);
    out.members.clear();
    out.names.clear();
    size_t off = nick::kEntries;
    auto get = [&](std::vector<NameEntry>& list, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            list.push_back({r.U32(off), r.Text(off + 4, kTextField)});
            off += nick::kEntrySize;
        }
    };
    get(out.members, n1);
    get(out.names, n2);
    return r.ok();
}

namespace {
// Writes the common 56-byte head of commands 102 to 108, with the command byte taken from `c` and
// the caller's total as the length. The settings that follow are written by the caller.
void PutNetCommandHead(wire::Writer& w, const NetCommand& c, size_t total) {
    PutHeader(w, total, c.command);
    w.Bytes(netcmd::kMac, c.mac.data(), 6);
    w.U32(netcmd::kVirtualIp, c.virtualIp);
    w.Bytes(netcmd::kTargetMac, c.targetMac.data(), 6);
    w.U32(netcmd::kTarget, c.target);
    w.Text(netcmd::kName, kTextField, c.name);
    w.Text(netcmd::kPassword, kTextField, c.password);
}
}  // namespace

std::vector<uint8_t> BuildNetCommand(const NetCommand& c) {
    std::vector<uint8_t> p(netcmd::kSize);
    wire::Writer w(p);
    // Only the head is written, so the packet is exactly netcmd::kSize.
    PutNetCommandHead(w, c, netcmd::kSize);
    return p;
}

bool ParseNetCommand(std::span<const uint8_t> p, NetCommand& out) {
    wire::Reader r(p);
    // The 56-byte check also passes for the longer Create and Update forms, whose settings are
    // read separately by ParseNetworkSettings.
    if (!r.Has(0, netcmd::kSize)) return false;
    out.command = r.U8(hdr::kCommand);
    r.Bytes(netcmd::kMac, out.mac.data(), 6);
    out.virtualIp = r.U32(netcmd::kVirtualIp);
    r.Bytes(netcmd::kTargetMac, out.targetMac.data(), 6);
    out.target = r.U32(netcmd::kTarget);
    out.name = r.Text(netcmd::kName, kTextField);
    out.password = r.Text(netcmd::kPassword, kTextField);
    return r.ok();
}

std::vector<uint8_t> BuildNetworkUpdate(const NetCommand& c, const NetworkSettings& s) {
    // Head, settings and the two lists, then kTrailer (32) bytes that stay zero from the
    // allocation. For example, 1 admin and no blacklist give 58 + 6 + 2 + 32 = 98 bytes.
    size_t total = netcmd::kAdminCount + IpListSize(s.admins) + IpListSize(s.blacklist) +
                   netcmd::kTrailer;
    std::vector<uint8_t> p(total);
    wire::Writer w(p);
    PutNetCommandHead(w, c, total);
    w.U8(netcmd::kNeedApproval, s.needApproval);
    w.U8(netcmd::kLocked, s.locked);
    size_t off = netcmd::kAdminCount;
    PutIpList(w, off, s.admins);
    PutIpList(w, off, s.blacklist);
    return p;
}

bool ParseNetworkSettings(std::span<const uint8_t> p, NetworkSettings& out) {
    wire::Reader r(p);
    // Only the two flags and the first list count must be present. The trailer is not required.
    if (!r.Has(0, netcmd::kAdminCount + 2)) return false;
    out.needApproval = r.U8(netcmd::kNeedApproval);
    out.locked = r.U8(netcmd::kLocked);
    out.admins.clear();
    out.blacklist.clear();
    size_t off = netcmd::kAdminCount;
    auto get = [&](std::vector<Ipv4>& list) {
        // A list whose count is missing is left empty rather than failing the parse, so a packet
        // may end after the admins.
        if (!r.Has(off, 2)) return;
        size_t n = r.U16(off);
        off += 2;
        // Cannot underflow, because Has confirmed the two count bytes, so off ≤ p.size() after the
        // increment. The count is cut to the addresses that remain.
        size_t room = (p.size() - off) / 4;
        n = std::min(n, room);
        for (size_t i = 0; i < n; ++i) list.push_back(r.U32(off + 4 * i));
        off += 4 * n;
    };
    get(out.admins);
    get(out.blacklist);
    return r.ok();
}

std::vector<uint8_t> BuildNetworkOnOff(uint8_t command, Ipv4 self, const std::string& name) {
    std::vector<uint8_t> p(onoff::kSize);
    wire::Writer w(p);
    // The command byte is the caller's, so the same layout serves NetworkOff and NetworkOn. An
    // empty name writes an all-zero field.
    PutHeader(w, onoff::kSize, command);
    w.U32(onoff::kVirtualIp, self);
    w.Text(onoff::kName, kTextField, name);
    return p;
}

std::vector<uint8_t> BuildStopService() {
    // The full 56-byte command size with only the header set; every other byte stays zero.
    std::vector<uint8_t> p(netcmd::kSize);
    wire::Writer w(p);
    PutHeader(w, netcmd::kSize, kStopService);
    return p;
}

std::vector<uint8_t> BuildVersionReport(const VersionReport& v) {
    std::vector<uint8_t> p(update::kReportSize);
    wire::Writer w(p);
    PutHeader(w, update::kReportSize, kVersionReport);
    w.U32(update::kVirtualIp, v.virtualIp);
    w.U16(update::kFileId, v.fileId);
    w.U32(update::kVersion, v.version);
    w.U32(update::kSizeOrBlock, v.size);
    // The name field is 64 bytes, wider than the 16-byte kTextField used elsewhere.
    w.Text(update::kFileName, update::kFileNameField, v.name);
    return p;
}

bool ParseVersionReport(std::span<const uint8_t> p, VersionReport& out) {
    // Exactly 81 bytes in the length field, and at least 81 in the datagram. Only those are read.
    if (LengthField(p) != update::kReportSize || p.size() < update::kReportSize) return false;
    wire::Reader r(p.first(update::kReportSize));
    out.virtualIp = r.U32(update::kVirtualIp);
    out.fileId = r.U16(update::kFileId);
    out.version = r.U32(update::kVersion);
    out.size = r.U32(update::kSizeOrBlock);
    out.name = r.Text(update::kFileName, update::kFileNameField);
    return r.ok();
}

namespace {

// Shared by the 17-byte request and the variable-length answer, so both carry the same head. Byte
// 13 is the block index here, where a VersionReport carries the file size.
void PutUpdateBlock(wire::Writer& w, size_t length, const UpdateBlock& b) {
    PutHeader(w, length, kUpdateBlock);
    w.U32(update::kVirtualIp, b.virtualIp);
    w.U16(update::kFileId, b.fileId);
    w.U32(update::kVersion, b.version);
    w.U32(update::kSizeOrBlock, b.block);
}

void GetUpdateBlock(wire::Reader& r, UpdateBlock& out) {
    out.virtualIp = r.U32(update::kVirtualIp);
    out.fileId = r.U16(update::kFileId);
    out.version = r.U32(update::kVersion);
    out.block = r.U32(update::kSizeOrBlock);
}

}  // namespace

std::vector<uint8_t> BuildUpdateBlock(const UpdateBlock& b) {
    std::vector<uint8_t> p(update::kBlockSize);
    wire::Writer w(p);
    PutUpdateBlock(w, update::kBlockSize, b);
    return p;
}

bool ParseUpdateBlock(std::span<const uint8_t> p, UpdateBlock& out) {
    if (LengthField(p) != update::kBlockSize || p.size() < update::kBlockSize) return false;
    wire::Reader r(p.first(update::kBlockSize));
    GetUpdateBlock(r, out);
    return r.ok();
}

std::vector<uint8_t> BuildBlockReply(const UpdateBlock& b, std::span<const uint8_t> data) {
    // Only the upper bound is checked; empty data gives a 17-byte answer that has the same size as
    // a request.
    if (data.size() > update::kBlockBytes) return {};
    const size_t length = update::kBlockData + data.size();
    std::vector<uint8_t> p(length);
    wire::Writer w(p);
    PutUpdateBlock(w, length, b);
    w.Bytes(update::kBlockData, data.data(), data.size());
    return p;
}

bool ParseBlockReply(std::span<const uint8_t> p, UpdateBlock& out, std::span<const uint8_t>& data) {
    const size_t length = LengthField(p);
    // A length of exactly 17 passes and yields empty `data`. The upper bound of 1041 allows at
    // most one 1024-byte block.
    if (length < update::kBlockData || length > update::kBlockReplyMax || p.size() < length) return false;
    wire::Reader r(p.first(length));
    GetUpdateBlock(r, out);
    // The span points into `p`, so `data` is valid only while the caller's buffer lives.
    data = r.Span(update::kBlockData, length - update::kBlockData);
    return r.ok();
}

}  // namespace lumo::proto
