// Every datagram a service could send to its shell, through the shell's core:
// the mirror, the tree, the menus of every item, the lists and the dialogs'
// texts. Nothing may crash, and the tree must stay in step with the map.
#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "protocol/packets.h"
#include "shell/core/shell_core.h"

using namespace lumo;

std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    proto::StateReport s;
    s.virtualIp = 2;
    s.networks = {{"lab", "pw", 2, 1, 0, 0, {2}, {{2, "a", "b"}, {3, "c", ""}, {4, "", ""}}, {4}, {{{{}, 3}, 3, 2}}}};
    proto::Nickname k{1, 2, "me", {{3, "x"}}, {{4, "y"}}};
    proto::NetCommand j;
    j.command = proto::kApproveJoin;
    j.name = "lab";
    j.virtualIp = 5;
    return {proto::BuildStateReport(s), proto::BuildNickname(k), proto::BuildPasswordNotice(3, 2, 1, "lab"),
            proto::BuildNetworkExists("lab"), proto::BuildRegistrationRefusal(true), proto::BuildNetCommand(j)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The link is never opened: what the core sends goes nowhere.
    static shell::ServiceLink link;
    static platform::Registry registry("/nonexistent/lumo-fuzz");
    static platform::ManualClock clock;
    static std::unique_ptr<platform::ServiceManager> manager = platform::ServiceManager::Supervisor();
    static shell::ServiceControl service(*manager, "LumoFuzzNone", clock);
    static shell::ShellView view;
    static shell::ShellCore core({link, registry, service, clock, view});
    core.Dispatch({data, size});
    const auto tree = core.tree().View();
    if (tree.size() != core.networks().size()) __builtin_trap();
    for (const auto& [network, nodes] : tree) {
        if (!core.networks().count(network)) __builtin_trap();
        core.SelectItem(network, 0);
        core.ContextMenuEntries(true);
        for (const auto& n : nodes) {
            core.LabelOf(n.ip);
            core.SelectItem(network, n.ip);
            core.ContextMenuEntries(true);
            core.SelectedNodeTip();
        }
    }
    core.RefreshNetworkInfo();
    core.joinRequests().Lines();
    core.TrayTip();
    clock.Advance(1000);
    return 0;
}
