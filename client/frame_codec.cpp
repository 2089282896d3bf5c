#include "client/frame_codec.h"

#include <lzo/lzo1x.h>

#include <algorithm>

#include "client/cipher.h"
#include "protocol/wire.h"

namespace lumo::client {

namespace d = proto::data;

namespace {

// Ethernet: destination MAC, source MAC, type.
constexpr size_t kFrameSource = 6;
constexpr size_t kFrameHeader = 14;

// A working buffer that only grows, so that the frame path does not
// allocate or clear memory for every packet.
uint8_t* Scratch(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

}  // namespace

FrameCodec::FrameCodec() : work_(LZO1X_1_MEM_COMPRESS) {
    static const bool lzoReady = lzo_init() == LZO_E_OK;
    (void)lzoReady;
}

bool FrameCodec::Encode(proto::DataHeader& h, std::string_view password, std::span<const uint8_t> frame,
                        Packet& packet) {
    // The cipher text goes straight behind the header; the compressed form
    // replaces it only when shorter, which for cipher text is next to never.
    const size_t cipherLength = CipherLength(frame.size());
    if (d::kHeaderSize + cipherLength > 0xFFFF) return false;
    packet.resize(d::kHeaderSize + cipherLength);
    if (!EncryptInto(password, frame, packet.data() + d::kPayload)) return false;
    h.flags = d::kFlagEncrypted;
    // A failed try costs as much as a successful one, so after each failure
    // the next frames go without trying, twice as many each time (up to
    // kMaxCompressionSkip); a success tries every frame again.
    if (skipLeft_ > 0) {
        --skipLeft_;
        return proto::WriteDataHeader(packet, h);
    }
    // LZO1X-1's worst case for these lengths.
    uint8_t* out = Scratch(compressed_, cipherLength + cipherLength / 16 + 67);
    lzo_uint outLength = 0;
    if (lzo1x_1_compress(packet.data() + d::kPayload, cipherLength, out, &outLength, work_.data()) == LZO_E_OK &&
        outLength < cipherLength) {
        std::copy(out, out + outLength, packet.begin() + d::kPayload);
        packet.resize(d::kHeaderSize + outLength);
        h.flags |= d::kFlagCompressed;
        skipRun_ = 0;
    } else {
        skipRun_ = std::min(kMaxCompressionSkip, skipRun_ == 0 ? 1 : 2 * skipRun_);
        skipLeft_ = skipRun_;
    }
    return proto::WriteDataHeader(packet, h);
}

FrameCodec::Fault FrameCodec::Decode(const proto::DataHeader& h, std::span<const uint8_t> packet,
                                     const std::string* password, const Mac& source, Packet& frame) {
    if (h.fragCount != 1 || h.fragIndex != 0) return Fault::kCount;
    std::span<const uint8_t> payload = proto::DataPayload(packet);
    if (h.flags & d::kFlagCompressed) {
        // Bounded: the output never exceeds four times the payload, whatever
        // the stream claims.
        lzo_uint length = 4 * payload.size();
        uint8_t* out = Scratch(decompressed_, length);
        if (lzo1x_decompress_safe(payload.data(), payload.size(), out, &length, nullptr) != LZO_E_OK)
            return Fault::kDecompress;
        payload = {out, length};
    }
    if (!password) return Fault::kNetwork;
    // Straight into the buffer that goes to the adapter.
    frame.resize(payload.size());
    size_t length = payload.size();
    if (!DecryptInto(*password, payload, frame.data(), &length)) return Fault::kDecrypt;
    // The cipher carries no check of its own: under a wrong key about one
    // block in 256 still ends in valid padding and decrypts to noise. A frame
    // of the peer's adapter names the peer's MAC as its source, which noise
    // does once in 2^48.
    Mac from{};
    if (length < kFrameHeader || !wire::Reader(frame.data(), length).Bytes(kFrameSource, from.data(), from.size()) ||
        from != source)
        return Fault::kSource;
    frame.resize(length);
    return Fault::kNone;
}

}  // namespace lumo::client
