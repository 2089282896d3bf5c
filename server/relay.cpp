// Relaying: Probe, ProbeReply, Data and control replies go on, unchanged but
// for the relayed mark of Data, to the public endpoint of the PC that owns
// their destination address. Only a PC in the directory relays, from where it
// last registered and in its own name, so that no one else can make the
// server carry packets that claim to come from a PC. Whether sender and
// destination share a network is not checked: the server is the path between
// peers that always works.
#include "protocol/packets.h"
#include "server/dispatcher.h"

namespace lumo::server {

using namespace lumo::proto;

void Dispatcher::RelayLocked(const Request& req, size_t sender, size_t destination, size_t minSize,
                             bool markRelayed) {
    if (req.packet.size() < minSize) return;
    if (!SenderLocked(req, sender)) return;
    wire::Reader r(req.packet);
    const Ipv4 ip = r.U32(destination);
    const PeerRecord* peer = peers_.FindByIp(ip);
    if (!peer) {
        if (markRelayed)
            log_.PrintfLimited("ProcessReceived dest not exist: %s, cmd=%d\n", IpText(ip).c_str(),
                               CommandOf(req.packet));
        return;
    }
    if (markRelayed) {
        wire::Writer w(req.packet);
        w.U8(data::kFlags, r.U8(data::kFlags) | data::kFlagRelayed);
    }
    SendToPeerLocked(*peer, req.packet);
}

}  // namespace lumo::server
