// One Ethernet frame and the Data packet that carries it: the frame is
// encrypted with the network password, then LZO-compressed when that makes
// it shorter (tried less often while it does not). Pure: no table, no lock,
// no I/O. Each thread that builds or reads Data packets has a codec of its
// own, for its working memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/packet_buffer.h"
#include "protocol/packets.h"

namespace lumo::client {

// The most frames sent without trying to compress them after failed tries.
constexpr unsigned kMaxCompressionSkip = 256;

class FrameCodec {
public:
    FrameCodec();

    // Fills `packet` with the Data packet for `frame`: the header `h`, with
    // the flags set here, then the payload. False when the frame cannot be
    // encrypted (a frame in clear text is never sent) or the packet would
    // not fit its length field.
    bool Encode(proto::DataHeader& h, std::string_view password, std::span<const uint8_t> frame, Packet& packet);

    // Why a Data packet gave no frame, in the order the checks are made.
    enum class Fault {
        kNone,
        kCount,       // fragment index or count other than 0 of 1
        kDecompress,  // not a bounded LZO1X stream
        kNetwork,     // encrypted for a network this node does not hold
        kDecrypt,     // wrong key or broken cipher text
        kSource,      // the frame does not name the sending peer's MAC as its source
    };
    // The frame of a received Data packet, decrypted into `frame` with the
    // password of the network it names (`password`: null when this node does
    // not hold that network). The frame must come from the adapter of the
    // peer whose virtual MAC is `source`.
    Fault Decode(const proto::DataHeader& h, std::span<const uint8_t> packet, const std::string* password,
                 const Mac& source, Packet& frame);

private:
    std::vector<uint8_t> work_;          // LZO1X-1's work memory
    std::vector<uint8_t> compressed_;    // grows only
    std::vector<uint8_t> decompressed_;  // grows only
    unsigned skipRun_ = 0;   // frames skipped after the last failed try
    unsigned skipLeft_ = 0;  // frames still to send without trying
};

}  // namespace lumo::client
