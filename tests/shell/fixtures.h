// StateReports the shell's tests, and the program that draws the pictures
// of the docs, show: a small table of states of one PC. The datagrams the
// service sent in a real run are in fixtures/*.hex (see LoadRecorded).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packets.h"

namespace lumo::testing {

constexpr Ipv4 kSelfIp = MakeIpv4(10, 0, 0, 2);
constexpr Ipv4 kBobIp = MakeIpv4(10, 0, 0, 3);
constexpr Ipv4 kCarolIp = MakeIpv4(10, 0, 0, 4);
constexpr Ipv4 kDanIp = MakeIpv4(10, 0, 0, 5);

// Not connected: virtual IP 0, no networks.
proto::StateReport NotConnectedState();
// Connected as 10.0.0.2, in no network.
proto::StateReport NoNetworkState();
// Connected as 10.0.0.2 ("alice"), owner and administrator of "lab" with
// bob 10.0.0.3 (a peer sending directly, channel 2), carol 10.0.0.4 (a peer
// relayed, channel 1) and dan 10.0.0.5 (no peer entry: offline); member of
// "zoo", owned by carol, with carol online.
proto::StateReport LabState();

// A directory of the test's own (named after the test, removed at the end)
// that LUMO_ROOT names while it lives: the settings store and the
// supervisor's service records go there.
class TestRoot {
public:
    explicit TestRoot(const std::string& kind);
    ~TestRoot();
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A datagram the service sent, kept as hex text (spaces, line breaks and
// "#" comments ignored) in tests/shell/fixtures/<name>.hex.
std::vector<uint8_t> LoadRecorded(const std::string& name);

}  // namespace lumo::testing
