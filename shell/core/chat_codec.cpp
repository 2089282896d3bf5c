/*
 * Builds and reads the chat datagrams laid out in the header. Each builder sizes a zero-filled
 * vector, writes the common header through WithHeader, then writes its body at BodyAt(member
 * count). ParseDatagram does the reverse, after first limiting every read to the datagram's own
 * size field. No NUL terminator is written explicitly: each one is a zero byte the vector already
 * holds.
 */
#include "shell/core/chat_codec.h"

#include <cstdio>

#include "protocol/wire.h"

namespace lumo::shell::chat {
namespace {

// The face the sender font names, in UTF-8 ("SimSun").
constexpr const char* kFontFace = "\xe5\xae\x8b\xe4\xbd\x93";
constexpr int kFontPoints = 10;
constexpr int kScreenDpi = 96;
constexpr int kFontWeight = 400;

// The bytes from `off` up to the first NUL or `end`; *next is past the NUL.
std::string TextUpTo(wire::Reader& r, size_t off, size_t end, size_t* next) {
    // An offset at or past the end gives an empty text. This happens for the font when the message
    // text had no NUL.
    if (off >= end) {
        if (next) *next = end;
        return {};
    }
    std::span<const uint8_t> s = r.Span(off, end - off);
    size_t n = 0;
    while (n < s.size() && s[n] != 0) ++n;
    // Without a NUL, n reaches the end and *next lands one byte past `end`, so a following call
    // returns an empty text.
    if (next) *next = off + n + 1;
    return std::string(reinterpret_cast<const char*>(s.data()), n);
}

// A datagram of the header and `bodySize` more bytes, header written, or
// empty when it would not fit a receive buffer.
std::vector<uint8_t> WithHeader(const Header& h, size_t bodySize) {
    // Example: 3 members put the body at 18 + 3*4 = 30. A message "hi" with a 20-byte font then
    // needs 30 + 1 + 3 + 21 = 55 bytes.
    const size_t size = chathdr::BodyAt(h.members.size()) + bodySize;
    if (size > kReceiveBuffer) return {};
    std::vector<uint8_t> out(size);
    wire::Writer w(out);
    // The size always fits the u16 field, because anything over kReceiveBuffer (8192) was refused
    // above.
    w.U16(chathdr::kSize, static_cast<uint16_t>(size));
    w.U8(chathdr::kType, h.type);
    w.U8(chathdr::kKind, h.kind);
    w.U32(chathdr::kAddressA, h.a);
    w.U32(chathdr::kAddressB, h.b);
    w.U32(chathdr::kSender, h.sender);
    w.U16(chathdr::kMemberCount, static_cast<uint16_t>(h.members.size()));
    for (size_t i = 0; i < h.members.size(); ++i)
        w.U32(chathdr::kMembers + i * chathdr::kMemberSize, h.members[i]);
    return out;
}

}  // namespace

std::string SenderFontText() {
    // Rounded: 10 points at 96 dots per inch are 13.3 pixels.
    const int height = -((kFontPoints * kScreenDpi + 36) / 72);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d;%d;%d;%d;%d;%d;%d;%d;%d;%d;%d;%d;%d;%s", height, 0, 0, 0, kFontWeight, 0,
                  0, 0, 0, 0, 0, 0, 0, kFontFace);
    return buf;
}

std::vector<uint8_t> BuildMessage(Header header, std::string_view text, std::string_view font) {
    // A longer text is refused here, even when the buffer could still hold it.
    if (text.size() > kMaxMessageText) return {};
    header.type = kChat;
    // "M", the text and its NUL, the font text and its NUL.
    std::vector<uint8_t> out = WithHeader(header, 1 + text.size() + 1 + font.size() + 1);
    if (out.empty()) return out;
    wire::Writer w(out);
    size_t at = chathdr::BodyAt(header.members.size());
    w.U8(at++, kMessage);
    w.Bytes(at, text.data(), text.size());
    // Skips the text's NUL, which is already zero in the new vector; the font's NUL is the last
    // byte.
    at += text.size() + 1;
    w.Bytes(at, font.data(), font.size());
    return out;
}

std::vector<uint8_t> BuildInvitation(Header header) {
    header.type = kChat;
    std::vector<uint8_t> out = WithHeader(header, 1);
    if (!out.empty()) wire::Writer(out).U8(chathdr::BodyAt(header.members.size()), kInvitation);
    return out;
}

std::vector<uint8_t> BuildQuit(Header header) {
    header.type = kChat;
    // "Q" and a NUL.
    std::vector<uint8_t> out = WithHeader(header, 2);
    if (!out.empty()) wire::Writer(out).U8(chathdr::BodyAt(header.members.size()), kQuit);
    return out;
}

std::vector<uint8_t> BuildFileMessage(const Header& header, const FileFields& file) {
    // Only the file message types are built here, so a header left at 201 is refused.
    if (header.type < kFileOffer || header.type > kFileProgress || file.path.size() > kMaxPath) return {};
    std::vector<uint8_t> out = WithHeader(header, filemsg::kPath + file.path.size() + 1);
    if (out.empty()) return out;
    wire::Writer w(out);
    const size_t b = chathdr::BodyAt(header.members.size());
    w.U32(b + filemsg::kOwner, file.owner);
    w.U32(b + filemsg::kFileId, file.fileId);
    w.U64(b + filemsg::kFileSize, file.size);
    w.U64(b + filemsg::kProgress, file.progress);
    w.U16(b + filemsg::kBaseOffset, file.baseOffset);
    w.Bytes(b + filemsg::kPath, file.path.data(), file.path.size());
    return out;
}

bool ParseDatagram(std::span<const uint8_t> received, Datagram& out) {
    wire::Reader whole(received);
    const size_t size = whole.U16(chathdr::kSize);
    // A size below 18 cannot hold the member count, and a size above what arrived means the
    // datagram was cut.
    if (!whole.ok() || size < chathdr::kMembers || size > received.size()) return false;
    // From here on nothing past the size field's worth of bytes is read.
    wire::Reader r(received.first(size));
    out = Datagram{};
    Header& h = out.header;
    h.type = r.U8(chathdr::kType);
    h.kind = r.U8(chathdr::kKind);
    h.a = r.U32(chathdr::kAddressA);
    h.b = r.U32(chathdr::kAddressB);
    h.sender = r.U32(chathdr::kSender);
    const size_t n = r.U16(chathdr::kMemberCount);
    // Type and kind are checked before any member is read or any room is reserved for members.
    if (h.type < kChat || h.type > kFileProgress || h.kind > kGroup) return false;
    const size_t b = chathdr::BodyAt(n);
    // The n members must end inside the size, so 18 + 4n <= size. This also keeps the reserve
    // below small.
    if (b > size) return false;
    h.members.reserve(n);
    for (size_t i = 0; i < n; ++i) h.members.push_back(r.U32(chathdr::kMembers + i * chathdr::kMemberSize));
    if (h.type == kChat) {
        // A 201 that ends right after its members has body 0 and is handled as no known body.
        out.body = b < size ? r.U8(b) : 0;
        if (out.body == kMessage) {
            size_t next = 0;
            out.text = TextUpTo(r, b + 1, size, &next);
            out.font = TextUpTo(r, next, size, nullptr);
        }
        return r.ok();
    }
    // A file message must hold all its fixed fields, so B + 26 <= size; the path itself may be
    // empty.
    if (b + filemsg::kPath > size) return false;
    FileFields& f = out.file;
    f.owner = r.U32(b + filemsg::kOwner);
    f.fileId = r.U32(b + filemsg::kFileId);
    f.size = r.U64(b + filemsg::kFileSize);
    f.progress = r.U64(b + filemsg::kProgress);
    f.baseOffset = r.U16(b + filemsg::kBaseOffset);
    f.path = TextUpTo(r, b + filemsg::kPath, size, nullptr);
    return r.ok();
}

}  // namespace lumo::shell::chat
