// The data path: a frame from the adapter becomes the Data packet for the
// peer with the frame's destination MAC, and a received Data packet becomes
// the frame for the adapter (or is passed on to the peer it is for). It
// works on the peer table under the table lock, for one packet at a time,
// and leaves the sending and the writing to the thread that called it, so
// that a frame goes out without a hand-off between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/frame_codec.h"
#include "client/packet_buffer.h"
#include "client/peer_table.h"
#include "platform/log.h"

namespace lumo::client {

// Sequenced Data (flag 1) further than this from the next expected number
// resets the link.
constexpr uint32_t kSequenceWindow = 240;

// What received Data packets gave; kept by the calling thread and reused,
// so that its buffers keep their memory.
struct DataOutput {
    std::vector<Packet> frames;  // for the adapter, in order
    std::vector<Packet> spares;  // frame buffers to reuse
    // Packets for other peers, to be sent as they are.
    std::vector<std::pair<std::vector<uint8_t>, platform::Endpoint>> relays;
    // Peers whose link a sequence number far off reset: the engine probes them
    // with a reset (Engine::ProbeWithReset).
    std::vector<Ipv4> resets;
    void Clear() {
        relays.clear();
        resets.clear();
    }
};

class DataPath {
public:
    DataPath(PeerTable& table, platform::Log& log) : table_(table), log_(log) {}

    struct Route {
        Ipv4 peer = 0;
        platform::Endpoint to;
    };
    // The Data packet for a frame the adapter gave, in `packet`, and where it
    // goes; none when no peer has the frame's destination MAC, or the frame
    // cannot be encrypted (both logged).
    std::optional<Route> BuildData(FrameCodec& codec, std::span<const uint8_t> frame, uint32_t now, Packet& packet);
    // One Data (5) or reserved (6) datagram. Relayed packets are marked in
    // place.
    void Receive(FrameCodec& codec, std::span<uint8_t> packet, platform::Endpoint from, uint32_t now,
                 DataOutput& out);

private:
    void DeliverLocked(PeerTable::Locked& t, FrameCodec& codec, Peer& peer, const proto::DataHeader& h,
                       std::span<const uint8_t> packet, DataOutput& out);
    void DecodeLocked(PeerTable::Locked& t, FrameCodec& codec, Peer& peer, const proto::DataHeader& h,
                      std::span<const uint8_t> packet, DataOutput& out);

    PeerTable& table_;
    platform::Log& log_;
};

}  // namespace lumo::client
