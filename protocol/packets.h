// The one packet format of the system: command codes and the byte layout of
// every message, as named offsets. Each offset is derived from the one before
// it so that a layout reads top to bottom like its table.
//
// Common rules: bytes 0-1 hold the u16 total length (this field included),
// byte 2 the command code; integers are little-endian; IPv4 addresses are
// host-order u32 values, so a.b.c.d travels as the bytes d, c, b, a.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/types.h"
#include "protocol/wire.h"

namespace lumo::proto {

constexpr uint8_t kProtocolVersion = 16;
// The client service's one UDP socket, for peers and the local shell alike.
constexpr uint16_t kServicePort = 10101;
// The largest payload of one IPv4 UDP datagram. Nothing the system builds is
// larger, so every message fits the 16-bit length field and one datagram.
constexpr size_t kMaxUdpPayload = 65507;

enum Command : uint8_t {
    kRegister = 1,
    kRegisterResp = 2,
    kProbe = 3,
    kProbeReply = 4,
    kData = 5,
    kReserved = 6,  // passes the Data checks, then discarded
    kControlReply = 99,
    kShellHello = 101,  // shell -> service
    kStateReport = 101,  // service -> shell
    kCreateNetwork = 102,
    kUpdateNetwork = 103,
    kDeleteNetwork = 104,
    kJoinNetwork = 105,
    kLeaveNetwork = 106,
    kRemoveMember = 107,
    kApproveJoin = 108,
    kNickname = 109,
    kStopService = 111,
    kNetworkOff = 112,
    kNetworkOn = 113,
    kVersionReport = 180,
    kUpdateBlock = 181,
};

// Channels of a peer path (byte 3 of Probe, ProbeReply and Data).
enum Channel : uint8_t {
    kChannelNone = 0,  // counts as relayed
    kChannelRelay = 1,
    kChannelPublic = 2,
    kChannelLan = 3,
};

namespace hdr {
constexpr size_t kLength = 0;
constexpr size_t kCommand = kLength + 2;
constexpr size_t kSize = kCommand + 1;
}  // namespace hdr

// Length field and command of any packet; 0 when the buffer is too short.
inline uint16_t LengthField(std::span<const uint8_t> p) { return wire::Reader(p).U16(hdr::kLength); }
inline uint8_t CommandOf(std::span<const uint8_t> p) { return wire::Reader(p).U8(hdr::kCommand); }

// ---- Register (1), 46 bytes -------------------------------------------------
namespace reg {
constexpr size_t kVersion = hdr::kCommand + 1;     // 3
constexpr size_t kZero = kVersion + 1;             // 4, u32 0
constexpr size_t kNickname = kZero + 4;            // 8, char[16]
constexpr size_t kPhysicalMac = kNickname + 16;    // 24
constexpr size_t kVirtualMac = kPhysicalMac + 6;   // 30
constexpr size_t kVirtualIp = kVirtualMac + 6;     // 36
constexpr size_t kLanIp = kVirtualIp + 4;          // 40
constexpr size_t kPort = kLanIp + 4;               // 44
constexpr size_t kSize = kPort + 2;                // 46
}  // namespace reg

struct Register {
    uint8_t version = kProtocolVersion;
    std::string nickname;
    Mac physicalMac{};
    Mac virtualMac{};
    Ipv4 virtualIp = 0;
    Ipv4 lanIp = 0;
    uint16_t port = 0;
};
std::vector<uint8_t> BuildRegister(const Register& r);
// Reads the fields of a Register of at least 46 bytes; false when shorter.
bool ParseRegister(std::span<const uint8_t> p, Register& out);

// ---- RegisterRESP (2) -------------------------------------------------------
namespace regresp {
constexpr size_t kVirtualMac = hdr::kCommand + 1;  // 3
constexpr size_t kVirtualIp = kVirtualMac + 6;     // 9
constexpr size_t kPublicIp = kVirtualIp + 4;       // 13
constexpr size_t kPublicPort = kPublicIp + 4;      // 17
constexpr size_t kNetworkCount = kPublicPort + 2;  // 19
constexpr size_t kNetworks = kNetworkCount + 2;    // 21
}  // namespace regresp

// Network entry of a RegisterRESP; variable length from kAdminCount on.
namespace netentry {
constexpr size_t kName = 0;
constexpr size_t kOwner = kName + 16;             // 16
constexpr size_t kNeedApproval = kOwner + 4;      // 20
constexpr size_t kLocked = kNeedApproval + 1;     // 21
constexpr size_t kSwitchedOff = kLocked + 1;      // 22
constexpr size_t kAdminCount = kSwitchedOff + 1;  // 23, then admins, members, blacklist, peers
}  // namespace netentry

// Peer entry, 22 bytes; also bytes 0-21 of a StateReport peer entry.
namespace peerentry {
constexpr size_t kMac = 0;
constexpr size_t kVirtualIp = kMac + 6;          // 6
constexpr size_t kPublicIp = kVirtualIp + 4;     // 10
constexpr size_t kPublicPort = kPublicIp + 4;    // 14
constexpr size_t kLanIp = kPublicPort + 2;       // 16
constexpr size_t kLanPort = kLanIp + 4;          // 20
constexpr size_t kSize = kLanPort + 2;           // 22
}  // namespace peerentry

struct PeerEntry {
    Mac mac{};
    Ipv4 virtualIp = 0;
    Ipv4 publicIp = 0;
    uint16_t publicPort = 0;
    Ipv4 lanIp = 0;
    uint16_t lanPort = 0;
    bool operator==(const PeerEntry&) const = default;
};
PeerEntry ReadPeerEntry(wire::Reader& r, size_t off);
void WritePeerEntry(wire::Writer& w, size_t off, const PeerEntry& e);

// A network as the server lists it to a member: its settings and lists. The
// RegisterRESP entry carries it with the online peers, and the client's
// network table keeps it as the last RegisterRESP gave it.
struct NetworkInfo {
    std::string name;
    Ipv4 owner = 0;
    uint8_t needApproval = 0;
    uint8_t locked = 0;
    uint8_t switchedOff = 0;  // by the addressee
    std::vector<Ipv4> admins;
    std::vector<Ipv4> members;
    std::vector<Ipv4> blacklist;
    bool operator==(const NetworkInfo&) const = default;
};

struct NetworkEntry : NetworkInfo {
    std::vector<PeerEntry> peers;
    bool operator==(const NetworkEntry&) const = default;
};

struct RegisterResp {
    Mac virtualMac{};
    Ipv4 virtualIp = 0;
    Ipv4 publicIp = 0;
    uint16_t publicPort = 0;
    std::vector<NetworkEntry> networks;
    bool operator==(const RegisterResp&) const = default;
};
// Builds a RegisterRESP of at most `limit` bytes. When the whole picture does
// not fit, peer entries are left out from the last networks first, then whole
// networks; the packet stays well-formed. `dropped` (optional) counts what was left out.
std::vector<uint8_t> BuildRegisterResp(const RegisterResp& r, size_t limit = kMaxUdpPayload,
                                       size_t* dropped = nullptr);
// False when the packet is shorter than its header or a count runs past the
// received bytes: a cut picture is not applied, since applying it would
// remove the networks and peers it lacks.
bool ParseRegisterResp(std::span<const uint8_t> p, RegisterResp& out);

// ---- Probe (3), 47 or 111 bytes ---------------------------------------------
namespace probe {
constexpr size_t kChannel = hdr::kCommand + 1;    // 3
constexpr size_t kVersion = kChannel + 1;         // 4
constexpr size_t kHasCheck = kVersion + 1;        // 5
constexpr size_t kReset = kHasCheck + 1;          // 6
constexpr size_t kNetwork = kReset + 1;           // 7, char[16]
constexpr size_t kNickname = kNetwork + 16;       // 23, char[16]
constexpr size_t kSenderIp = kNickname + 16;      // 39
constexpr size_t kReceiverIp = kSenderIp + 4;     // 43
constexpr size_t kSize = kReceiverIp + 4;         // 47
constexpr size_t kCheckLength = kSize;            // 47, u16
constexpr size_t kCheck = kCheckLength + 2;       // 49
constexpr size_t kCheckMax = 62;
constexpr size_t kSizeWithCheck = kCheck + kCheckMax;  // 111
}  // namespace probe

// Byte 3 of Probe, ProbeReply and Data: the channel the packet is sent on.
constexpr size_t kChannelAt = probe::kChannel;
inline void SetChannel(std::span<uint8_t> p, uint8_t channel) { wire::Writer(p).U8(kChannelAt, channel); }

struct Probe {
    uint8_t channel = kChannelNone;
    uint8_t version = kProtocolVersion;
    uint8_t reset = 0;
    std::string network;
    std::string nickname;
    Ipv4 senderIp = 0;
    Ipv4 receiverIp = 0;
    bool hasCheck = false;
    // The encrypted check text when hasCheck; empty when a Probe that claims
    // one does not carry it whole (at most kCheckMax bytes, in a 111-byte Probe).
    std::vector<uint8_t> check;
    bool operator==(const Probe&) const = default;
};
// 47 bytes, or 111 with the check text (hasCheck; at most kCheckMax bytes of it).
std::vector<uint8_t> BuildProbe(const Probe& p);
// False unless the length field is 47 or 111 and the datagram holds that
// many bytes; only those bytes are read.
bool ParseProbe(std::span<const uint8_t> p, Probe& out);

// ---- ProbeReply (4), 47 bytes -----------------------------------------------
namespace probereply {
constexpr size_t kChannel = hdr::kCommand + 1;     // 3
constexpr size_t kProbeChannel = kChannel + 1;     // 4
constexpr size_t kVerified = kProbeChannel + 1;    // 5
constexpr size_t kZero = kVerified + 1;            // 6
constexpr size_t kNetwork = kZero + 1;             // 7
constexpr size_t kNickname = kNetwork + 16;        // 23
constexpr size_t kReplierIp = kNickname + 16;      // 39
constexpr size_t kProberIp = kReplierIp + 4;       // 43
constexpr size_t kSize = kProberIp + 4;            // 47
}  // namespace probereply

struct ProbeReply {
    uint8_t channel = kChannelNone;
    uint8_t probeChannel = kChannelNone;  // the channel that reached the replier
    uint8_t verified = 0;
    std::string network;
    std::string nickname;
    Ipv4 replierIp = 0;
    Ipv4 proberIp = 0;
    bool operator==(const ProbeReply&) const = default;
};
std::vector<uint8_t> BuildProbeReply(const ProbeReply& r);
// False unless the length field is 47 and the datagram holds 47 bytes.
bool ParseProbeReply(std::span<const uint8_t> p, ProbeReply& out);

// ---- Data (5): 70-byte header, then the payload -----------------------------
namespace data {
constexpr size_t kChannel = hdr::kCommand + 1;       // 3
constexpr size_t kFlags = kChannel + 1;              // 4
constexpr size_t kZero5 = kFlags + 1;                // 5
constexpr size_t kVersion = kZero5 + 1;              // 6
constexpr size_t kZero7 = kVersion + 1;              // 7
constexpr size_t kFragIndex = kZero7 + 1;            // 8
constexpr size_t kFragCount = kFragIndex + 1;        // 9
constexpr size_t kClock = kFragCount + 1;            // 10
constexpr size_t kSequence = kClock + 4;             // 14
constexpr size_t kZero18 = kSequence + 4;            // 18
constexpr size_t kNetwork = kZero18 + 4;             // 22
constexpr size_t kSenderIp = kNetwork + 16;          // 38
constexpr size_t kReceiverIp = kSenderIp + 4;        // 42
constexpr size_t kSenderMac = kReceiverIp + 4;       // 46
constexpr size_t kReceiverMac = kSenderMac + 6;      // 52
constexpr size_t kSenderPublicIp = kReceiverMac + 6; // 58
constexpr size_t kSenderPublicPort = kSenderPublicIp + 4;  // 62
constexpr size_t kSenderLanIp = kSenderPublicPort + 2;     // 64
constexpr size_t kSenderPort = kSenderLanIp + 4;           // 68
constexpr size_t kHeaderSize = kSenderPort + 2;            // 70
constexpr size_t kPayload = kHeaderSize;

constexpr uint8_t kFlagSequenced = 1;
constexpr uint8_t kFlagRelayed = 2;
constexpr uint8_t kFlagEncrypted = 4;
constexpr uint8_t kFlagCompressed = 8;
}  // namespace data

struct DataHeader {
    uint8_t channel = kChannelNone;
    uint8_t flags = 0;
    uint8_t version = kProtocolVersion;
    // Zero from every sender; a receiver takes sequence 1 with this byte 0
    // as the sender's restart.
    uint8_t byte7 = 0;
    uint8_t fragIndex = 0;
    uint8_t fragCount = 1;
    uint32_t clock = 0;
    uint32_t sequence = 0;
    std::string network;
    Ipv4 senderIp = 0;
    Ipv4 receiverIp = 0;
    Mac senderMac{};
    Mac receiverMac{};
    Ipv4 senderPublicIp = 0;
    uint16_t senderPublicPort = 0;
    Ipv4 senderLanIp = 0;
    uint16_t senderPort = 0;
    bool operator==(const DataHeader&) const = default;
};
// Writes the 70-byte header over the front of `packet`, whose payload the
// caller has put at kPayload; the length field is packet.size(). False when
// the packet is shorter than the header or longer than the length field can say.
bool WriteDataHeader(std::span<uint8_t> packet, const DataHeader& h);
std::vector<uint8_t> BuildData(const DataHeader& h, std::span<const uint8_t> payload);
// Reads the header fields; false when the datagram is shorter than the header.
// Whether the receiver accepts it is DataHeaderValid's rule.
bool ParseDataHeader(std::span<const uint8_t> p, DataHeader& out);
inline std::span<const uint8_t> DataPayload(std::span<const uint8_t> p) {
    return p.size() < data::kPayload ? std::span<const uint8_t>{} : p.subspan(data::kPayload);
}

// The receiver's check of a Data (or reserved 6) packet: at least the header,
// the length field equal to the datagram, and the protocol version.
bool DataHeaderValid(std::span<const uint8_t> p);

// ---- Control reply (99), 37 bytes as the client service builds it -----------
namespace ctl {
constexpr size_t kChannel = hdr::kCommand + 1;  // 3
constexpr size_t kKind = kChannel + 1;          // 4
constexpr size_t kSize = 37;
// Peer password notice (kind 2).
constexpr size_t kSenderIp = kKind + 1;          // 5
constexpr size_t kTargetIp = kSenderIp + 4;      // 9, the server routes 99 by this
constexpr size_t kVerified = kTargetIp + 4;      // 13
constexpr size_t kNoticeNetwork = kVerified + 1; // 14
// Network-exists answer and the server's refusals (kinds 3, 4): name at 13;
// a refusal for a limit (not for the name) has kLimitMark right after the
// name's NUL.
constexpr size_t kNetwork = 13;
constexpr uint8_t kLimitMark = '0';
// Registration refused (kind 1): the server's protocol version, and
// kUserLimitMark when its directory of PCs is full.
constexpr size_t kServerVersion = 13;
constexpr size_t kUserLimit = kServerVersion + 1;  // 14
constexpr uint8_t kUserLimitMark = 'm';

constexpr uint8_t kKindRegisterRefused = 1;
constexpr uint8_t kKindPasswordFailed = 2;
constexpr uint8_t kKindCreateRefused = 3;
constexpr uint8_t kKindJoinRefused = 4;
}  // namespace ctl

std::vector<uint8_t> BuildPasswordNotice(Ipv4 sender, Ipv4 target, uint8_t verified,
                                         const std::string& network);
std::vector<uint8_t> BuildNetworkExists(const std::string& network);
// The server's refusals.
std::vector<uint8_t> BuildRegistrationRefusal(bool full);
std::vector<uint8_t> BuildNetworkRefusal(uint8_t kind, const std::string& network, bool limit);

// ---- ShellHello (101), 20 bytes ---------------------------------------------
namespace hello {
constexpr size_t kNickname = 4;
constexpr size_t kSize = kNickname + 16;  // 20
}  // namespace hello

std::vector<uint8_t> BuildShellHello(const std::string& nickname);

// ---- StateReport (101), service -> shell ------------------------------------
namespace state {
constexpr size_t kVirtualMac = hdr::kCommand + 1;  // 3
constexpr size_t kVirtualIp = kVirtualMac + 6;     // 9
constexpr size_t kPublicIp = kVirtualIp + 4;       // 13
constexpr size_t kPublicPort = kPublicIp + 4;      // 17
constexpr size_t kLanIp = kPublicPort + 2;         // 19
constexpr size_t kServicePort = kLanIp + 4;        // 23
constexpr size_t kNetworkCount = kServicePort + 2; // 25
constexpr size_t kNetworks = kNetworkCount + 2;    // 27
}  // namespace state

namespace stateblock {
constexpr size_t kName = 0;
constexpr size_t kPassword = kName + 16;          // 16
constexpr size_t kOwner = kPassword + 16;         // 32
constexpr size_t kNeedApproval = kOwner + 4;      // 36
constexpr size_t kLocked = kNeedApproval + 1;     // 37
constexpr size_t kSwitchedOff = kLocked + 1;      // 38
constexpr size_t kAdminCount = kSwitchedOff + 1;  // 39
constexpr size_t kMemberSize = 4 + 16 + 16;       // vip, nickname, given name
constexpr size_t kPeerSize = peerentry::kSize + 2;  // + best received, send channel
}  // namespace stateblock

struct StateMember {
    Ipv4 virtualIp = 0;
    std::string nickname;
    std::string givenName;
    bool operator==(const StateMember&) const = default;
};
struct StatePeer {
    PeerEntry entry;
    uint8_t bestReceived = 0;
    uint8_t sendChannel = 0;
    bool operator==(const StatePeer&) const = default;
};
struct StateNetwork {
    std::string name;
    std::string password;
    Ipv4 owner = 0;
    uint8_t needApproval = 0;
    uint8_t locked = 0;
    uint8_t switchedOff = 0;
    std::vector<Ipv4> admins;
    std::vector<StateMember> members;
    std::vector<Ipv4> blacklist;
    std::vector<StatePeer> peers;
    bool operator==(const StateNetwork&) const = default;
};
struct StateReport {
    Mac virtualMac{};
    Ipv4 virtualIp = 0;
    Ipv4 publicIp = 0;
    uint16_t publicPort = 0;
    Ipv4 lanIp = 0;
    uint16_t servicePort = 0;
    std::vector<StateNetwork> networks;
    bool operator==(const StateReport&) const = default;
};
// At most `limit` bytes: when the state does not fit, peers and then members
// of the last networks are left out; every network block stays.
std::vector<uint8_t> BuildStateReport(const StateReport& s, size_t limit = kMaxUdpPayload);
// Reads what a service sent; false when a count runs past the received bytes.
bool ParseStateReport(std::span<const uint8_t> p, StateReport& out);

// ---- Nickname (109) ---------------------------------------------------------
namespace nick {
constexpr size_t kReply = hdr::kCommand + 1;      // 3: 0 request, 1 reply
constexpr size_t kVirtualIp = kReply + 1;         // 4
constexpr size_t kNickname = kVirtualIp + 4;      // 8
constexpr size_t kMemberCount = kNickname + 16;   // 24
constexpr size_t kNameCount = kMemberCount + 2;   // 26
constexpr size_t kEntries = kNameCount + 2;       // 28
constexpr size_t kEntrySize = 4 + 16;
constexpr size_t kQuerySize = 48;                 // the service's own query
}  // namespace nick

struct NameEntry {
    Ipv4 virtualIp = 0;
    std::string name;
    bool operator==(const NameEntry&) const = default;
};
struct Nickname {
    uint8_t reply = 0;
    Ipv4 virtualIp = 0;
    std::string nickname;
    std::vector<NameEntry> members;  // N1
    std::vector<NameEntry> names;    // N2
    bool operator==(const Nickname&) const = default;
};
// Entries that would take the packet past `limit` are left out.
std::vector<uint8_t> BuildNickname(const Nickname& n, size_t limit = kMaxUdpPayload);
// The service's own 48-byte query: "?" asks for no change of nickname.
std::vector<uint8_t> BuildNicknameQuery(Ipv4 ownIp);
// Counts are cut to the entries that the received bytes hold.
bool ParseNickname(std::span<const uint8_t> p, Nickname& out);

// ---- Network commands 102-108 -----------------------------------------------
namespace netcmd {
constexpr size_t kMac = 4;                        // sender's virtual MAC
constexpr size_t kVirtualIp = kMac + 6;           // 10
constexpr size_t kTargetMac = kVirtualIp + 4;     // 14 (ApproveJoin: the joiner's MAC)
constexpr size_t kTarget = kTargetMac + 6;        // 20
constexpr size_t kName = kTarget + 4;             // 24
constexpr size_t kPassword = kName + 16;          // 40
constexpr size_t kSize = kPassword + 16;          // 56
// CreateNetwork and UpdateNetwork continue with the settings.
constexpr size_t kNeedApproval = kSize;           // 56
constexpr size_t kLocked = kNeedApproval + 1;     // 57
constexpr size_t kAdminCount = kLocked + 1;       // 58, then admins, blacklist
constexpr size_t kTrailer = 32;                   // zero bytes after the blacklist
}  // namespace netcmd

struct NetCommand {
    uint8_t command = 0;
    Mac mac{};
    Ipv4 virtualIp = 0;
    Mac targetMac{};
    Ipv4 target = 0;
    std::string name;
    std::string password;
};
// The 56-byte form of 104-108.
std::vector<uint8_t> BuildNetCommand(const NetCommand& c);
bool ParseNetCommand(std::span<const uint8_t> p, NetCommand& out);

struct NetworkSettings {
    uint8_t needApproval = 0;
    uint8_t locked = 0;
    std::vector<Ipv4> admins;
    std::vector<Ipv4> blacklist;
    bool operator==(const NetworkSettings&) const = default;
};
// CreateNetwork and UpdateNetwork: the 56-byte head, the settings, 32 zero bytes.
std::vector<uint8_t> BuildNetworkUpdate(const NetCommand& c, const NetworkSettings& s);
// Counts are cut to the addresses that the received bytes hold.
bool ParseNetworkSettings(std::span<const uint8_t> p, NetworkSettings& out);

// NetworkOff (112) and NetworkOn (113): sender's virtual IP, then a network
// name, empty for all of the sender's networks.
namespace onoff {
constexpr size_t kVirtualIp = 4;
constexpr size_t kName = kVirtualIp + 4;  // 8
constexpr size_t kSize = kName + 16;      // 24
}  // namespace onoff
std::vector<uint8_t> BuildNetworkOnOff(uint8_t command, Ipv4 self, const std::string& name);

// StopService (111), 56 bytes of which only the header counts.
std::vector<uint8_t> BuildStopService();

// ---- VersionReport (180), 81 bytes; UpdateBlock (181), 17 bytes -------------
namespace update {
constexpr size_t kVirtualIp = hdr::kCommand + 1;  // 3
constexpr size_t kFileId = kVirtualIp + 4;        // 7
constexpr size_t kVersion = kFileId + 2;          // 9
constexpr size_t kSizeOrBlock = kVersion + 4;     // 13: file size (reply to 180), block index (181)
constexpr size_t kFileName = kSizeOrBlock + 4;    // 17, char[64] in 180
constexpr size_t kBlockData = kFileName;          // 17, block bytes in the reply to 181
constexpr size_t kFileNameField = 64;
constexpr size_t kReportSize = kFileName + kFileNameField;  // 81
constexpr size_t kBlockSize = kFileName;                    // 17
constexpr size_t kBlockBytes = 1024;
constexpr size_t kBlockReplyMax = kBlockSize + kBlockBytes;  // 1041
// The two distributed programs. Their names carry no suffix on Linux.
constexpr uint16_t kLumoFileId = 1;
constexpr uint16_t kShellFileId = 2;
constexpr const char* kLumoFileName = "lumo";
constexpr const char* kShellFileName = "lumoSh";
// Files are fetched in at most this many blocks: 2 MiB.
constexpr size_t kMaxBlocks = 2048;
constexpr size_t kMaxFileSize = kMaxBlocks * kBlockBytes;
}  // namespace update

// VersionReport: the client's question (version held, size 0) and the
// server's answer (the server's version and file size), the same layout.
struct VersionReport {
    Ipv4 virtualIp = 0;
    uint16_t fileId = 0;
    uint32_t version = 0;
    uint32_t size = 0;
    std::string name;  // at most 63 characters
    bool operator==(const VersionReport&) const = default;
};
std::vector<uint8_t> BuildVersionReport(const VersionReport& v);
// False unless the length field is 81 and the datagram holds 81 bytes.
bool ParseVersionReport(std::span<const uint8_t> p, VersionReport& out);

// UpdateBlock: the client's request for one block, and the head of the
// server's answer, which carries the block's bytes from byte 17 on.
struct UpdateBlock {
    Ipv4 virtualIp = 0;
    uint16_t fileId = 0;
    uint32_t version = 0;
    uint32_t block = 0;
    bool operator==(const UpdateBlock&) const = default;
};
std::vector<uint8_t> BuildUpdateBlock(const UpdateBlock& b);
// False unless the length field is 17 and the datagram holds 17 bytes.
bool ParseUpdateBlock(std::span<const uint8_t> p, UpdateBlock& out);
// The answer: 17 + data.size() bytes; empty when data is longer than a block.
std::vector<uint8_t> BuildBlockReply(const UpdateBlock& b, std::span<const uint8_t> data);
// False unless the length field is 17 to 1041 and the datagram holds that
// many bytes; `data` then points at the block's bytes inside `p`.
bool ParseBlockReply(std::span<const uint8_t> p, UpdateBlock& out, std::span<const uint8_t>& data);

}  // namespace lumo::proto
