// The chat datagram between shells (UDP port 10108 of the virtual IPs): one
// header for chat messages, invitations and leaving (type 201) and for the
// control messages of a file transfer (types 202-205), as named offsets read
// and written through the bounds-checked wire reader and writer.
//
//   0  u16 total size          12  u32 sender's virtual IP
//   2  u8  type                16  u16 n, the number of members
//   3  u8  conversation kind   18  n x u32 members
//   4  u32 address a           18 + 4n  body
//   8  u32 address b
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types.h"

namespace lumo::shell::chat {

// Chat datagrams and file data both use this port of the virtual IPs.
constexpr uint16_t kChatPort = 10108;
// Datagrams are received into a buffer of this size; longer ones are cut
// there, and so do not pass the size check.
constexpr size_t kReceiveBuffer = 8192;

enum Type : uint8_t {
    kChat = 201,
    kFileOffer = 202,
    kFileAccept = 203,
    kFileStop = 204,
    kFileProgress = 205,
};

enum Kind : uint8_t {
    kOneToOne = 0,
    kGroup = 1,
};

// First byte of a chat (201) body.
enum ChatBody : uint8_t {
    kMessage = 'M',
    kInvitation = 'I',
    kQuit = 'Q',
};

namespace chathdr {
constexpr size_t kSize = 0;
constexpr size_t kType = kSize + 2;              // 2
constexpr size_t kKind = kType + 1;              // 3
constexpr size_t kAddressA = kKind + 1;          // 4
constexpr size_t kAddressB = kAddressA + 4;      // 8
constexpr size_t kSender = kAddressB + 4;        // 12
constexpr size_t kMemberCount = kSender + 4;     // 16
constexpr size_t kMembers = kMemberCount + 2;    // 18, then n x u32
constexpr size_t kMemberSize = 4;
// Offset of the body behind n members.
constexpr size_t BodyAt(size_t n) { return kMembers + n * kMemberSize; }
}  // namespace chathdr

// Body of the file messages (202-205), from the body's offset B on.
namespace filemsg {
constexpr size_t kOwner = 0;
constexpr size_t kFileId = kOwner + 4;           // B+4
constexpr size_t kFileSize = kFileId + 4;        // B+8, u64
constexpr size_t kProgress = kFileSize + 8;      // B+16, u64
constexpr size_t kBaseOffset = kProgress + 8;    // B+24, u16
constexpr size_t kPath = kBaseOffset + 2;        // B+26, text and NUL
}  // namespace filemsg

// A message text with its line break and NUL fits in 4096 bytes.
constexpr size_t kMaxMessageText = 4095;
// The longest path a file message carries (the path buffer of the file
// entry, its NUL included, is 260 bytes).
constexpr size_t kMaxPath = 259;

struct Header {
    uint8_t type = kChat;
    uint8_t kind = kOneToOne;
    Ipv4 a = 0;
    Ipv4 b = 0;
    Ipv4 sender = 0;
    std::vector<Ipv4> members;
    bool operator==(const Header&) const = default;
};

struct FileFields {
    Ipv4 owner = 0;
    uint32_t fileId = 0;
    uint64_t size = 0;
    uint64_t progress = 0;
    uint16_t baseOffset = 0;  // where the base name begins inside `path`
    std::string path;
    bool operator==(const FileFields&) const = default;
};

struct Datagram {
    Header header;
    // 201: the first byte of the body (0 when there is none) and, for "M",
    // the text with its line break and the sender's font text.
    uint8_t body = 0;
    std::string text;
    std::string font;
    // 202-205.
    FileFields file;
};

// The sender font as its text, which goes with every message; receivers do
// not read it. Height: minus 10 points in pixels at 96 dots per inch.
std::string SenderFontText();

// Each builder returns the datagram, or nothing when it would not fit a
// receive buffer (too many members, a text longer than kMaxMessageText).
// `header.type` is set by the builder for 201.
std::vector<uint8_t> BuildMessage(Header header, std::string_view text, std::string_view font);
std::vector<uint8_t> BuildInvitation(Header header);
std::vector<uint8_t> BuildQuit(Header header);
// `header.type` is one of 202-205; a path longer than kMaxPath is refused.
std::vector<uint8_t> BuildFileMessage(const Header& header, const FileFields& file);

// Reads a received datagram. The size field must lie within what was
// received (a longer datagram is read only up to its size field) and the
// member count within the size; the type must be one of 201-205, the kind
// 0 or 1, and a file message must hold its fields up to the path. False
// for anything else; nothing past the received bytes is ever read.
bool ParseDatagram(std::span<const uint8_t> received, Datagram& out);

}  // namespace lumo::shell::chat
