// Every datagram a service could send to its shell, through the link's
// receive path and into everything the shell and lumoctl do with it.
#include <cstdint>
#include <vector>

#include "protocol/packets.h"
#include "shell/core/answers.h"
#include "shell/core/name_map.h"
#include "shell/core/service_link.h"
#include "shell/core/state_view.h"

using namespace lumo;

namespace {

// Receives each event the link dispatches and runs it through the shell's lookup, naming and
// describing helpers, so the sanitizers watch them on whatever fields the datagram produced. A new
// Consumer is made for every input, so names_ only gathers what earlier events of the same
// datagram merged.
class Consumer : public shell::ServiceEvents {
public:
    void OnStateReport(const proto::StateReport& r, Ipv4) override {
        // Merging first means the DisplayName calls below read names that this report itself just
        // added.
        shell::MergeStateReport(names_, r);
        for (const auto& n : r.networks) {
            shell::FindNetwork(r, n.name);
            for (const auto& m : n.members) {
                shell::FindMember(n, m.virtualIp);
                shell::DisplayName(names_, m.virtualIp, r.virtualIp, "me");
            }
            for (const auto& p : n.peers) {
                shell::FindPeerAnywhere(r, p.entry.virtualIp);
                shell::ChannelName(p.sendChannel);
                shell::ReceivedChannelName(p.bestReceived);
            }
        }
        // Whatever the shell read back must make a request that parses again.
        proto::Nickname again;
        // Round trip: the names gathered from arbitrary bytes must still build a Nickname request
        // that parses.
        if (!proto::ParseNickname(shell::BuildNicknameRequest(r.virtualIp, "me", names_), again))
            __builtin_trap();
    }
    void OnControlReply(const shell::ControlReply& c) override {
        // Any network name the link hands over longer than kTextMax traps, so the link's parsing
        // must cap it.
        if (c.network.size() > kTextMax) __builtin_trap();
        shell::DescribeControlReply(c);
        shell::ControlReplyDialogText(c);
    }
    void OnJoinRequest(const shell::JoinRequest& j) override {
        shell::DescribeJoinRequest(j);
        shell::JoinRequestKey(j);
    }
    void OnNicknameLists(const proto::Nickname& n) override { shell::MergeNicknameLists(names_, n); }

private:
    shell::NameMap names_;
};

}  // namespace

std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    proto::StateReport s;
    s.virtualIp = 2;
    s.networks = {{"lab", "pw", 2, 1, 0, 0, {2}, {{2, "a", "b"}, {3, "c", ""}}, {4}, {{{{}, 3}, 3, 2}}}};
    proto::Nickname k{1, 2, "me", {{3, "x"}}, {{4, "y"}}};
    return {proto::BuildStateReport(s), proto::BuildNickname(k),
            proto::BuildPasswordNotice(3, 2, 1, "lab"), proto::BuildNetworkExists("lab"),
            proto::BuildNetCommand({proto::kApproveJoin, {1, 2, 3, 4, 5, 6}, 7, {}, 0, "lab", ""})};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so whatever state the link keeps carries over from one input to the next, while the
    // Consumer is fresh each time.
    static shell::ServiceLink link;  // Dispatch needs no socket
    Consumer consumer;
    link.Dispatch({data, size}, consumer);
    return 0;
}
