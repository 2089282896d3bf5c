/*
 * Builds the StateReport fixtures and the per-test root directory declared in fixtures.h, and
 * reads recorded datagrams back from hex text files. NoNetworkState is the base report:
 * NotConnectedState clears its virtual IP, and LabState adds the "lab" and "zoo" networks, whose
 * peer entries come from Peer. TestRoot points LUMO_ROOT at a freshly emptied directory for as
 * long as it lives. LoadRecorded reads from LUMO_FIXTURE_DIR, which the build must define or this
 * file does not compile.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifndef LUMO_FIXTURE_DIR
#error "LUMO_FIXTURE_DIR names tests/shell/fixtures"
#endif

namespace lumo::testing {
namespace {

// The MAC and the public and LAN addresses all end in the low byte of `ip`, so each peer's entries
// differ from every other peer's; both channel fields take the same value.
proto::StatePeer Peer(Ipv4 ip, uint8_t sendChannel) {
    proto::StatePeer p;
    p.entry.mac = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(ip & 0xFF)};
    p.entry.virtualIp = ip;
    p.entry.publicIp = MakeIpv4(198, 18, 0, static_cast<uint8_t>(ip & 0xFF));
    p.entry.publicPort = 10101;
    p.entry.lanIp = MakeIpv4(198, 19, 0, static_cast<uint8_t>(ip & 0xFF));
    p.entry.lanPort = 10101;
    p.bestReceived = sendChannel;
    p.sendChannel = sendChannel;
    return p;
}

}  // namespace

proto::StateReport NotConnectedState() {
    proto::StateReport s = NoNetworkState();
    s.virtualIp = 0;
    return s;
}

proto::StateReport NoNetworkState() {
    proto::StateReport s;
    s.virtualMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    s.virtualIp = kSelfIp;
    s.publicIp = MakeIpv4(198, 18, 0, 2);
    s.publicPort = 10101;
    s.lanIp = MakeIpv4(198, 19, 0, 2);
    s.servicePort = 10101;
    return s;
}

proto::StateReport LabState() {
    proto::StateReport s = NoNetworkState();
    proto::StateNetwork lab;
    lab.name = "lab";
    lab.password = "secret42";
    lab.owner = kSelfIp;
    lab.admins = {kSelfIp};
    lab.members = {{kSelfIp, "alice", ""}, {kBobIp, "bob", ""}, {kCarolIp, "carol", ""}, {kDanIp, "dan", ""}};
    lab.peers = {Peer(kBobIp, proto::kChannelPublic), Peer(kCarolIp, proto::kChannelRelay)};
    proto::StateNetwork zoo;
    zoo.name = "zoo";
    zoo.password = "animals1";
    zoo.owner = kCarolIp;
    zoo.admins = {kCarolIp};
    zoo.members = {{kSelfIp, "alice", ""}, {kCarolIp, "carol", ""}};
    zoo.peers = {Peer(kCarolIp, proto::kChannelRelay)};
    s.networks = {lab, zoo};
    return s;
}

TestRoot::TestRoot(const std::string& kind)
    : path_(::testing::TempDir() + "/" + kind + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    // Removing first clears anything a run with the same process id and test name left behind, so
    // each test starts from an empty directory.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    ::setenv("LUMO_ROOT", path_.c_str(), 1);
}

TestRoot::~TestRoot() {
    ::unsetenv("LUMO_ROOT");
    std::filesystem::remove_all(path_);
}

std::vector<uint8_t> LoadRecorded(const std::string& name) {
    // A missing file leaves the stream failed, so getline yields nothing and an empty vector is
    // returned.
    std::ifstream in(std::string(LUMO_FIXTURE_DIR) + "/" + name + ".hex");
    std::vector<uint8_t> bytes;
    std::string line;
    while (std::getline(in, line)) {
        // Pairs are formed per line: "02 1a # x" keeps "021a" and gives {0x02, 0x1a}, while an odd
        // digit left at the end of a line, as the "c" of "abc", is dropped.
        line = line.substr(0, line.find('#'));
        std::string digits;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace lumo::testing
