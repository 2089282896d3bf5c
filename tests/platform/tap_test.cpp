// TapAdapter against real TAP interfaces. Needs root and runs only inside the
// network namespace that tests/netns/tap_test.sh made for it and names in
// LUMO_TEST_NETNS; anywhere else it skips, so no TAP device or 10.x address
// ever reaches the host's namespace.
#include <net/if.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/netlink.h"
#include "platform/process.h"
#include "platform/tap_linux.h"
#include "platform/udp.h"
#include "protocol/wire.h"

namespace lumo::platform {
namespace {

constexpr Ipv4 kOwnIp = MakeIpv4(10, 0, 0, 5);
constexpr Ipv4 kPeerIp = MakeIpv4(10, 0, 0, 9);
constexpr Ipv4 kNeighborIp = MakeIpv4(10, 0, 0, 7);
constexpr Ipv4 kNetmask = MakeIpv4(255, 0, 0, 0);
constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr Mac kNeighborMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr int kWaitMs = 5000;

// Frame layout: Ethernet II, IPv4 without options, UDP. Network byte order.
constexpr size_t kEthDst = 0, kEthSrc = 6, kEthType = 12, kEthHeader = 14;
constexpr size_t kIp = kEthHeader;
constexpr size_t kIpVersion = kIp + 0, kIpLength = kIp + 2, kIpId = kIp + 4, kIpFlags = kIp + 6,
                 kIpTtl = kIp + 8, kIpProtocol = kIp + 9, kIpChecksum = kIp + 10,
                 kIpSrc = kIp + 12, kIpDst = kIp + 16, kIpHeader = 20;
constexpr size_t kUdp = kIp + kIpHeader;
constexpr size_t kUdpSrc = kUdp + 0, kUdpDst = kUdp + 2, kUdpLength = kUdp + 4,
                 kUdpChecksum = kUdp + 6, kUdpHeader = 8, kUdpPayload = kUdp + kUdpHeader;
constexpr size_t kArpTargetIp = kEthHeader + 24;
constexpr uint16_t kTypeIpv4 = 0x0800, kTypeArp = 0x0806;

void Put16(wire::Writer& w, size_t off, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    w.Bytes(off, b, 2);
}
void Put32(wire::Writer& w, size_t off, uint32_t v) {
    Put16(w, off, static_cast<uint16_t>(v >> 16));
    Put16(w, off + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(wire::Reader& r, size_t off) {
    return static_cast<uint16_t>(r.U8(off) << 8 | r.U8(off + 1));
}
uint32_t Get32(wire::Reader& r, size_t off) {
    return static_cast<uint32_t>(Get16(r, off)) << 16 | Get16(r, off + 2);
}

// The ones' complement sum of the Internet checksum, not yet complemented.
uint32_t SumWords(const uint8_t* data, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(data[n - 1] << 8);
    return sum;
}
uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An Ethernet frame carrying one UDP datagram, with both checksums right.
std::vector<uint8_t> UdpFrame(const Mac& dstMac, const Mac& srcMac, Ipv4 src, uint16_t srcPort,
                              Ipv4 dst, uint16_t dstPort, const std::string& payload) {
    std::vector<uint8_t> frame(kUdpPayload + payload.size());
    wire::Writer w(frame.data(), frame.size());
    w.Bytes(kEthDst, dstMac.data(), 6);
    w.Bytes(kEthSrc, srcMac.data(), 6);
    Put16(w, kEthType, kTypeIpv4);
    w.U8(kIpVersion, 0x45);
    Put16(w, kIpLength, static_cast<uint16_t>(kIpHeader + kUdpHeader + payload.size()));
    Put16(w, kIpId, 0x1234);
    Put16(w, kIpFlags, 0x4000);  // don't fragment
    w.U8(kIpTtl, 64);
    w.U8(kIpProtocol, 17);
    Put32(w, kIpSrc, src);
    Put32(w, kIpDst, dst);
    Put16(w, kIpChecksum, Fold(SumWords(frame.data() + kIp, kIpHeader)));
    uint16_t udpLength = static_cast<uint16_t>(kUdpHeader + payload.size());
    Put16(w, kUdpSrc, srcPort);
    Put16(w, kUdpDst, dstPort);
    Put16(w, kUdpLength, udpLength);
    w.Bytes(kUdpPayload, payload.data(), payload.size());
    // Pseudo header: source, destination, protocol, UDP length.
    uint32_t sum = SumWords(frame.data() + kIpSrc, 8);
    sum += 17 + udpLength;
    uint16_t checksum = Fold(SumWords(frame.data() + kUdp, udpLength, sum));
    Put16(w, kUdpChecksum, checksum == 0 ? 0xFFFF : checksum);
    EXPECT_TRUE(w.ok());
    return frame;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string Sys(const std::string& name, const std::string& attribute) {
    return ReadFile("/sys/class/net/" + name + "/" + attribute);
}

// "<flags> <hardware address>" of the /proc/net/arp line for ip on the
// device, empty when there is none.
std::string ArpEntry(const std::string& ip, const std::string& device) {
    std::istringstream lines(ReadFile("/proc/net/arp"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, flags, mac, mask, dev;
        if (fields >> address >> type >> flags >> mac >> mask >> dev && address == ip && dev == device)
            return flags + " " + mac;
    }
    return {};
}

// The script names its namespace in LUMO_TEST_NETNS; `ip netns add` made
// /run/netns/<name>, which must be the namespace this process runs in.
bool InOwnNetworkNamespace() {
    const char* name = std::getenv("LUMO_TEST_NETNS");
    if (!name || !*name || std::strchr(name, '/')) return false;
    struct stat self, test;
    if (::stat("/proc/self/ns/net", &self) != 0 ||
        ::stat((std::string("/run/netns/") + name).c_str(), &test) != 0)
        return false;
    return self.st_dev == test.st_dev && self.st_ino == test.st_ino;
}

int Ip(const std::string& arguments) {
    std::vector<std::string> argv{"ip"};
    std::istringstream words(arguments);
    for (std::string w; words >> w;) argv.push_back(w);
    return RunProgram(argv);
}

class TapTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InOwnNetworkNamespace() || ::getuid() != 0)
            GTEST_SKIP() << "needs root inside a network namespace made for the test";
        ASSERT_TRUE(FindTapInterfaces(kAdapterComponentId).empty()) << "namespace not fresh";
    }

    void TearDown() override {
        for (const std::string& name : made_) {
            int error = 0;
            if (Sys(name, "tun_flags").empty()) continue;
            if (!DeletePersistentTap(name, &error)) Ip("tuntap del dev " + name + " mode tun");
        }
    }

    std::string MakeTap(const std::string& alias) {
        int error = 0;
        std::string name = CreatePersistentTap(kTapNamePattern, alias, &error);
        EXPECT_FALSE(name.empty()) << std::strerror(error);
        made_.push_back(name);
        return name;
    }

    // An attached adapter with the own address, link up.
    std::string MakeAttached(TapAdapter& adapter) {
        std::string name = MakeTap(kAdapterComponentId);
        int error = 0;
        EXPECT_TRUE(adapter.Attach(name, &error)) << std::strerror(error);
        EXPECT_TRUE(adapter.SetMediaConnected());
        EXPECT_TRUE(adapter.SetAddress(kOwnIp, kNetmask));
        return name;
    }

    // Reads frames until one satisfies `match`, for at most kWaitMs.
    std::optional<std::vector<uint8_t>> ReadUntil(
        TapAdapter& adapter, const std::function<bool(const std::vector<uint8_t>&)>& match) {
        Event timeUp, done;
        std::thread watchdog([&] {
            if (WaitAny({&done}, {}, kWaitMs) == kWaitTimeout) timeUp.Set();
        });
        std::optional<std::vector<uint8_t>> found;
        uint8_t buffer[kMaxFrame];
        for (int frames = 0; frames < 1000 && !found; ++frames) {
            int error = 0;
            ssize_t n = adapter.ReadFrame(buffer, sizeof buffer, timeUp, &error, true);
            if (n <= 0) break;
            std::vector<uint8_t> frame(buffer, buffer + n);
            if (match(frame)) found = std::move(frame);
        }
        done.Set();
        watchdog.join();
        return found;
    }

    std::vector<std::string> made_;
};

TEST_F(TapTest, DiscoveryFindsNoneOneOrTooMany) {
    TapAdapter adapter;
    EXPECT_TRUE(adapter.Discover(kAdapterComponentId).empty());

    // Near misses: a TAP with another alias, a TUN and a non-tun interface
    // with the right alias.
    MakeTap("OtherAdapter");
    ASSERT_EQ(Ip("tuntap add dev lumotun0 mode tun"), 0);
    made_.push_back("lumotun0");
    ASSERT_EQ(netlink::SetLinkAlias(::if_nametoindex("lumotun0"), kAdapterComponentId), 0);
    ASSERT_EQ(netlink::SetLinkAlias(::if_nametoindex("lo"), kAdapterComponentId), 0);
    EXPECT_TRUE(adapter.Discover(kAdapterComponentId).empty());

    std::string first = MakeTap(kAdapterComponentId);
    EXPECT_EQ(adapter.Discover(kAdapterComponentId), std::vector<std::string>{first});
    EXPECT_EQ(adapter.Discover("LUMOADAPTER"), std::vector<std::string>{first});

    std::string second = MakeTap("lumoadapter");
    auto both = adapter.Discover(kAdapterComponentId);
    EXPECT_EQ(both.size(), 2u);
    EXPECT_NE(std::find(both.begin(), both.end(), second), both.end());
    netlink::SetLinkAlias(::if_nametoindex("lo"), "");
}

TEST_F(TapTest, AttachOnlyToAnExistingFreeTap) {
    TapAdapter adapter;
    EXPECT_EQ(adapter.InterfaceIndex(), 0u);
    int error = 0;
    EXPECT_FALSE(adapter.Attach("lumo-missing", &error));
    EXPECT_EQ(error, ENODEV);
    EXPECT_EQ(::if_nametoindex("lumo-missing"), 0u) << "attaching must not create an interface";
    EXPECT_FALSE(adapter.Attach("lo", &error));
    EXPECT_EQ(error, ENODEV);

    std::string name = MakeTap(kAdapterComponentId);
    ASSERT_TRUE(adapter.Attach(name, &error)) << std::strerror(error);
    EXPECT_EQ(adapter.InterfaceIndex(), ::if_nametoindex(name.c_str()));
    EXPECT_EQ(adapter.Name(), name);

    TapAdapter second;
    EXPECT_FALSE(second.Attach(name, &error));
    EXPECT_EQ(error, EBUSY);
    EXPECT_EQ(second.InterfaceIndex(), 0u);

    uint8_t buffer[64];
    Event stop;
    EXPECT_EQ(second.ReadFrame(buffer, sizeof buffer, stop, &error, true), -1);
    EXPECT_EQ(error, EBADF);
}

TEST_F(TapTest, MacMtuAndMediaState) {
    TapAdapter adapter;
    std::string name = MakeTap(kAdapterComponentId);
    int error = 0;
    ASSERT_TRUE(adapter.Attach(name, &error));
    auto mac = adapter.GetMac();
    ASSERT_TRUE(mac);
    std::string text = MacText(*mac);
    for (char& c : text) c = c == '-' ? ':' : static_cast<char>(std::tolower(c));
    EXPECT_EQ(text, Sys(name, "address"));

    EXPECT_TRUE(adapter.SetMtu(1400));
    EXPECT_EQ(Sys(name, "mtu"), "1400");

    EXPECT_TRUE(adapter.SetMediaConnected());
    unsigned long flags = std::stoul(Sys(name, "flags"), nullptr, 16);
    EXPECT_TRUE(flags & IFF_UP);
    EXPECT_EQ(Sys(name, "carrier"), "1");
    // A burst of a fast TCP sender fits while the reader waits for a core.
    EXPECT_GE(std::stoi(Sys(name, "tx_queue_len")), 4000);
}

TEST_F(TapTest, AddressAssignmentAndHasAddress) {
    TapAdapter adapter;
    std::string name = MakeTap(kAdapterComponentId);
    int error = 0;
    ASSERT_TRUE(adapter.Attach(name, &error));
    ASSERT_TRUE(adapter.SetMediaConnected());
    auto mac = adapter.GetMac();
    ASSERT_TRUE(mac);
    EXPECT_FALSE(adapter.HasAddress(*mac, kOwnIp)) << "before the address is given";

    // Another address first: the own one is then one of several.
    ASSERT_EQ(netlink::AddIpv4Address(adapter.InterfaceIndex(), MakeIpv4(10, 0, 0, 99), 8), 0);
    EXPECT_FALSE(adapter.HasAddress(*mac, kOwnIp));
    EXPECT_TRUE(adapter.SetAddress(kOwnIp, kNetmask));
    EXPECT_TRUE(adapter.HasAddress(*mac, kOwnIp));
    EXPECT_TRUE(adapter.HasAddress(*mac, MakeIpv4(10, 0, 0, 99)));
    EXPECT_TRUE(adapter.SetAddress(kOwnIp, kNetmask)) << "given again after a restart";

    Mac otherMac = *mac;
    otherMac[5] ^= 1;
    EXPECT_FALSE(adapter.HasAddress(otherMac, kOwnIp));
    EXPECT_FALSE(adapter.HasAddress(*mac, MakeIpv4(10, 0, 0, 6)));
    EXPECT_FALSE(adapter.SetAddress(kOwnIp, MakeIpv4(255, 0, 255, 0))) << "not a netmask";

    // The address carries the /8 netmask.
    std::string addresses;
    RunProgram({"ip", "-o", "-4", "addr", "show", "dev", name}, &addresses);
    EXPECT_NE(addresses.find("inet 10.0.0.5/8 "), std::string::npos) << addresses;
}

TEST_F(TapTest, WrittenFrameReachesASocketOnTheAdapterAddress) {
    TapAdapter adapter;
    MakeAttached(adapter);
    auto mac = adapter.GetMac();
    ASSERT_TRUE(mac);
    int error = 0;
    UdpSocket socket = UdpSocket::Bind(kOwnIp, 0, &error);
    ASSERT_TRUE(socket.valid()) << std::strerror(error);

    const std::string payload = "a frame through the adapter";
    auto frame = UdpFrame(*mac, kPeerMac, kPeerIp, 40000, kOwnIp, socket.LocalPort(), payload);
    ASSERT_TRUE(adapter.WriteFrame(frame.data(), frame.size()));

    ASSERT_EQ(WaitAny({}, {socket.fd()}, kWaitMs), 0) << "no datagram arrived";
    uint8_t buffer[256];
    Endpoint from;
    bool truncated = false;
    ssize_t n = socket.RecvFrom(buffer, sizeof buffer, from, &truncated, &error);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)), payload);
    EXPECT_EQ(from, (Endpoint{kPeerIp, 40000}));
}

TEST_F(TapTest, PermanentNeighborSendsFramesToItsMac) {
    TapAdapter adapter;
    std::string name = MakeAttached(adapter);
    adapter.AddNeighbor(kNeighborIp, kNeighborMac);
    // Flags 0x6: complete and permanent.
    EXPECT_EQ(ArpEntry("10.0.0.7", name), "0x6 02:11:22:33:44:55");

    int error = 0;
    UdpSocket socket = UdpSocket::Bind(kOwnIp, 0, &error);
    ASSERT_TRUE(socket.valid());
    const std::string payload = "to the neighbour";
    ASSERT_TRUE(socket.SendTo(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                              {kNeighborIp, 5555}, &error));
    auto frame = ReadUntil(adapter, [](const std::vector<uint8_t>& f) {
        wire::Reader r(f.data(), f.size());
        return Get16(r, kEthType) == kTypeIpv4 && Get32(r, kIpDst) == kNeighborIp && r.ok();
    });
    ASSERT_TRUE(frame) << "no frame for the neighbour";
    wire::Reader r(frame->data(), frame->size());
    Mac dst;
    r.Bytes(kEthDst, dst.data(), dst.size());
    EXPECT_EQ(dst, kNeighborMac);
    EXPECT_EQ(r.U8(kIpProtocol), 17);
    EXPECT_EQ(Get16(r, kUdpDst), 5555);
    auto body = r.Span(kUdpPayload, payload.size());
    EXPECT_EQ(std::string(body.begin(), body.end()), payload);

    // Without the entry the host has to ask for the address.
    adapter.DeleteNeighbor(kNeighborIp, kNeighborMac);
    EXPECT_EQ(ArpEntry("10.0.0.7", name), "");
    ASSERT_TRUE(socket.SendTo(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                              {kNeighborIp, 5555}, &error));
    auto request = ReadUntil(adapter, [](const std::vector<uint8_t>& f) {
        wire::Reader arp(f.data(), f.size());
        return Get16(arp, kEthType) == kTypeArp && Get32(arp, kArpTargetIp) == kNeighborIp &&
               arp.ok();
    });
    ASSERT_TRUE(request) << "no ARP request after the entry was deleted";
    EXPECT_EQ(std::vector<uint8_t>(request->begin(), request->begin() + 6),
              std::vector<uint8_t>(6, 0xFF));
}

TEST_F(TapTest, ReadFrameReturnsZeroOnceStopIsSet) {
    TapAdapter adapter;
    MakeAttached(adapter);
    Event stop;
    auto reading = std::async(std::launch::async, [&] {
        uint8_t buffer[kMaxFrame];
        int error = 0;
        return adapter.ReadFrame(buffer, sizeof buffer, stop, &error, true);
    });
    stop.Set();
    bool ended = reading.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    if (!ended) {
        // Make the read return so the thread can be joined.
        adapter.AddNeighbor(kNeighborIp, kNeighborMac);
        int error = 0;
        UdpSocket socket = UdpSocket::Bind(kOwnIp, 0, &error);
        uint8_t byte = 0;
        socket.SendTo(&byte, 1, {kNeighborIp, 5555}, &error);
    }
    EXPECT_TRUE(ended) << "ReadFrame did not return after the stop event";
    EXPECT_EQ(reading.get(), 0);
}

}  // namespace
}  // namespace lumo::platform
