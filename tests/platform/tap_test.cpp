// TapAdapter against real TAP interfaces. Needs root and runs only inside the
// network namespace that tests/netns/tap_test.sh made for it and names in
// LUMO_TEST_NETNS; anywhere else it skips, so no TAP device or 10.x address
// ever reaches the host's namespace.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <cstdio>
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
#include "platform/fd.h"
#include "platform/netlink.h"
#include "platform/process.h"
#include "platform/tap_linux.h"
#include "platform/tap_offload.h"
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
// This bounds every wait in the file, so a frame that never comes fails the test instead of
// hanging it.
constexpr int kWaitMs = 5000;

// Frame layout: Ethernet II, IPv4 without options, UDP. Network byte order.
constexpr size_t kEthDst = 0, kEthSrc = 6, kEthType = 12, kEthHeader = 14;
// These offsets count from the start of the Ethernet frame. The IP header is taken to be 20 bytes,
// which matches the 0x45 version and length byte that Ipv4Frame writes.
constexpr size_t kIp = kEthHeader;
constexpr size_t kIpVersion = kIp + 0, kIpLength = kIp + 2, kIpId = kIp + 4, kIpFlags = kIp + 6,
                 kIpTtl = kIp + 8, kIpProtocol = kIp + 9, kIpChecksum = kIp + 10,
                 kIpSrc = kIp + 12, kIpDst = kIp + 16, kIpHeader = 20;
// The UDP offsets are absolute in the frame as well. UdpFrame subtracts kUdp to get offsets inside
// the UDP buffer it builds on its own.
constexpr size_t kUdp = kIp + kIpHeader;
constexpr size_t kUdpSrc = kUdp + 0, kUdpDst = kUdp + 2, kUdpLength = kUdp + 4,
                 kUdpChecksum = kUdp + 6, kUdpHeader = 8, kUdpPayload = kUdp + kUdpHeader;
// The ARP target address sits 24 bytes into an IPv4-over-Ethernet ARP packet: 8 fixed bytes,
// sender MAC 6, sender IP 4, target MAC 6.
constexpr size_t kArpTargetIp = kEthHeader + 24;
constexpr uint16_t kTypeIpv4 = 0x0800, kTypeArp = 0x0806;

using offload::ChecksumAdd;
using offload::ChecksumFold;
using offload::ReadBe16;
using offload::ReadBe32;
using offload::WriteBe16;
using offload::WriteBe32;

// The Internet checksum of a sum: folded and complemented.
uint16_t Checksum(uint32_t sum) { return static_cast<uint16_t>(~ChecksumFold(sum)); }

// An Ethernet frame carrying `l4` (a UDP or TCP header and payload) in an
// IPv4 packet, with the IP checksum and the one at `checksumAt` in `l4` right.
std::vector<uint8_t> Ipv4Frame(const Mac& dstMac, const Mac& srcMac, Ipv4 src, Ipv4 dst,
                               uint8_t protocol, std::vector<uint8_t> l4, size_t checksumAt) {
    // The buffer first holds only the 34 bytes of Ethernet and IP header. The l4 bytes are
    // appended at the end, once their checksum is in place.
    std::vector<uint8_t> frame(kIp + kIpHeader);
    wire::Writer w(frame.data(), frame.size());
    w.Bytes(kEthDst, dstMac.data(), 6);
    w.Bytes(kEthSrc, srcMac.data(), 6);
    WriteBe16(w, kEthType, kTypeIpv4);
    w.U8(kIpVersion, 0x45);
    WriteBe16(w, kIpLength, static_cast<uint16_t>(kIpHeader + l4.size()));
    WriteBe16(w, kIpId, 0x1234);
    WriteBe16(w, kIpFlags, 0x4000);  // don't fragment
    w.U8(kIpTtl, 64);
    w.U8(kIpProtocol, protocol);
    WriteBe32(w, kIpSrc, src);
    WriteBe32(w, kIpDst, dst);
    // The checksum field is still zero here because the vector was zero-filled, so the sum covers
    // the rest of the header only.
    WriteBe16(w, kIpChecksum, Checksum(ChecksumAdd(std::span(frame).subspan(kIp, kIpHeader))));
    // Pseudo header: source, destination, protocol, length.
    uint32_t sum = ChecksumAdd(std::span(frame).subspan(kIpSrc, 8)) + protocol +
                   static_cast<uint32_t>(l4.size());
    // The callers leave the checksum field in l4 zero, so it adds nothing to the sum. The
    // pseudo-header's length is the whole l4 size, for example 8 + 27 = 35 for a 27-byte UDP
    // payload.
    uint16_t checksum = Checksum(ChecksumAdd(l4, sum));
    wire::Writer l4w(l4.data(), l4.size());
    // A UDP checksum of zero means "none", so a computed zero is sent as 0xFFFF, its equal in
    // ones' complement. TCP keeps zero as it is.
    WriteBe16(l4w, checksumAt, checksum == 0 && protocol == 17 ? 0xFFFF : checksum);
    // EXPECT, not ASSERT, because this function returns a value. A writer that is not ok wrote
    // past its buffer.
    EXPECT_TRUE(w.ok() && l4w.ok());
    frame.insert(frame.end(), l4.begin(), l4.end());
    return frame;
}

// An Ethernet frame carrying one UDP datagram, with both checksums right.
std::vector<uint8_t> UdpFrame(const Mac& dstMac, const Mac& srcMac, Ipv4 src, uint16_t srcPort,
                              Ipv4 dst, uint16_t dstPort, const std::string& payload) {
    // The UDP length field counts the 8-byte header plus the payload.
    std::vector<uint8_t> udp(kUdpHeader + payload.size());
    wire::Writer w(udp.data(), udp.size());
    WriteBe16(w, kUdpSrc - kUdp, srcPort);
    WriteBe16(w, kUdpDst - kUdp, dstPort);
    WriteBe16(w, kUdpLength - kUdp, static_cast<uint16_t>(udp.size()));
    w.Bytes(kUdpHeader, payload.data(), payload.size());
    return Ipv4Frame(dstMac, srcMac, src, dst, 17, std::move(udp), kUdpChecksum - kUdp);
}

// TCP, offsets from its header.
constexpr size_t kTcp = kIp + kIpHeader;
constexpr size_t kTcpSrc = 0, kTcpDst = 2, kTcpSeq = 4, kTcpAck = 8, kTcpOffset = 12,
                 kTcpFlags = 13, kTcpWindow = 14, kTcpChecksum = 16, kTcpHeader = 20;
constexpr uint8_t kTcpSyn = 0x02, kTcpPsh = 0x08, kTcpAckFlag = 0x10;

// An Ethernet frame from the peer carrying one TCP segment (with the MSS
// option on a SYN), both checksums right.
std::vector<uint8_t> TcpFrame(const Mac& dstMac, uint16_t srcPort, uint16_t dstPort, uint32_t seq,
                              uint32_t ack, uint8_t flags, std::span<const uint8_t> payload) {
    // A SYN carries the 4-byte MSS option, so its header is 24 bytes. The data offset byte is then
    // 24 / 4 = 6 in the high nibble (0x60), and 0x50 otherwise.
    const size_t header = kTcpHeader + (flags & kTcpSyn ? 4 : 0);
    std::vector<uint8_t> tcp(header);
    wire::Writer w(tcp.data(), tcp.size());
    WriteBe16(w, kTcpSrc, srcPort);
    WriteBe16(w, kTcpDst, dstPort);
    WriteBe32(w, kTcpSeq, seq);
    WriteBe32(w, kTcpAck, ack);
    w.U8(kTcpOffset, static_cast<uint8_t>(header / 4 << 4));
    w.U8(kTcpFlags, flags);
    WriteBe16(w, kTcpWindow, 65535);
    if (flags & kTcpSyn) WriteBe32(w, kTcpHeader, 0x020405B4);  // MSS 1460
    tcp.insert(tcp.end(), payload.begin(), payload.end());
    // Every TCP frame goes from the peer's MAC, IP and port to the own address.
    return Ipv4Frame(dstMac, kPeerMac, kPeerIp, kOwnIp, 6, std::move(tcp), kTcpChecksum);
}

// If the file is missing, the result is empty. Trailing newlines are stripped so that sysfs values
// compare directly, for example "1400".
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
    // Each line has the columns IP address, HW type, Flags, HW address, Mask and Device. The
    // header line fails the address comparison, so it is skipped.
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
    // A name containing '/' is refused, so the path below stays directly under /run/netns.
    const char* name = std::getenv("LUMO_TEST_NETNS");
    if (!name || !*name || std::strchr(name, '/')) return false;
    struct stat self, test;
    if (::stat("/proc/self/ns/net", &self) != 0 ||
        ::stat((std::string("/run/netns/") + name).c_str(), &test) != 0)
        return false;
    // Two namespace files with the same device and inode are the same namespace.
    return self.st_dev == test.st_dev && self.st_ino == test.st_ino;
}

// Arguments are split on whitespace with no quoting. The callers compare the result with 0 as
// success.
int Ip(const std::string& arguments) {
    std::vector<std::string> argv{"ip"};
    std::istringstream words(arguments);
    for (std::string w; words >> w;) argv.push_back(w);
    return RunProgram(argv);
}

// The fixture records every interface it creates in made_ and removes them again after each test.
class TapTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InOwnNetworkNamespace() || ::getuid() != 0)
            GTEST_SKIP() << "needs root inside a network namespace made for the test";
        // Discovery counts in the tests are exact only if no TAP with the adapter alias is left
        // from earlier.
        ASSERT_TRUE(FindTapInterfaces(kAdapterComponentId).empty()) << "namespace not fresh";
    }

    void TearDown() override {
        for (const std::string& name : made_) {
            int error = 0;
            // Only tun and tap devices have tun_flags. An empty read means the interface is
            // already gone, or its name was empty because creation failed.
            if (Sys(name, "tun_flags").empty()) continue;
            // If DeletePersistentTap fails, `ip tuntap del` is tried as a second way to remove it.
            if (!DeletePersistentTap(name, &error)) Ip("tuntap del dev " + name + " mode tun");
        }
    }

    std::string MakeTap(const std::string& alias) {
        int error = 0;
        std::string name = CreatePersistentTap(kTapNamePattern, alias, &error);
        EXPECT_FALSE(name.empty()) << std::strerror(error);
        // The name is recorded even when creation failed. TearDown then skips it through the
        // tun_flags check.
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
        // The watchdog sets timeUp after kWaitMs unless done comes first. ReadFrame takes timeUp
        // as its stop event, so a read blocked on a quiet interface returns.
        Event timeUp, done;
        std::thread watchdog([&] {
            if (WaitAny({&done}, {}, kWaitMs) == kWaitTimeout) timeUp.Set();
        });
        std::optional<std::vector<uint8_t>> found;
        uint8_t buffer[kMaxFrame];
        // The 1000-frame cap ends the search even if unrelated frames keep arriving faster than
        // the watchdog fires.
        for (int frames = 0; frames < 1000 && !found; ++frames) {
            int error = 0;
            ssize_t n = adapter.ReadFrame(buffer, sizeof buffer, timeUp, &error, true);
            // A read that ended on the stop event or an error stops the search and leaves found
            // empty.
            if (n <= 0) break;
            std::vector<uint8_t> frame(buffer, buffer + n);
            if (match(frame)) found = std::move(frame);
        }
        // Setting done releases the watchdog at once; without it, join would wait out the full
        // kWaitMs.
        done.Set();
        watchdog.join();
        return found;
    }

    std::vector<std::string> made_;
};

// Discover returns only TAP devices whose alias matches the name without regard to case. A TUN
// device and lo carrying the same alias do not count.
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
    // TearDown does not remove lo, so its alias is cleared here by hand.
    netlink::SetLinkAlias(::if_nametoindex("lo"), "");
}

// A missing name or a device that is not a TAP fails with ENODEV and creates nothing. A TAP
// already held by another adapter fails with EBUSY and leaves that adapter unattached, so its
// ReadFrame reports EBADF.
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
    // MacText's text is turned into sysfs's lowercase, colon-separated form: each '-' becomes ':'
    // and every letter is lowercased.
    for (char& c : text) c = c == '-' ? ':' : static_cast<char>(std::tolower(c));
    EXPECT_EQ(text, Sys(name, "address"));

    EXPECT_TRUE(adapter.SetMtu(1400));
    EXPECT_EQ(Sys(name, "mtu"), "1400");

    EXPECT_TRUE(adapter.SetMediaConnected());
    // sysfs shows flags as hex with a 0x prefix, which stoul accepts in base 16.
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
    // HasAddress needs both the MAC and the IP to match. The address added through netlink before
    // SetAddress makes the own address one of several.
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
    // With -o, ip prints one line per address, which includes the prefix length.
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
    // The frame is addressed to the adapter's own MAC. The kernel hands it up to the socket as if
    // it came from the peer, so the source endpoint reported must be the peer's IP and port 40000.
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
    // A permanent entry lets the kernel send straight to the neighbour's MAC without asking for it
    // first.
    adapter.AddNeighbor(kNeighborIp, kNeighborMac);
    // Flags 0x6: complete and permanent.
    EXPECT_EQ(ArpEntry("10.0.0.7", name), "0x6 02:11:22:33:44:55");

    int error = 0;
    UdpSocket socket = UdpSocket::Bind(kOwnIp, 0, &error);
    ASSERT_TRUE(socket.valid());
    const std::string payload = "to the neighbour";
    ASSERT_TRUE(socket.SendTo(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                              {kNeighborIp, 5555}, &error));
    // The predicate checks r.ok() last, so a frame too short for these offsets does not match.
    auto frame = ReadUntil(adapter, [](const std::vector<uint8_t>& f) {
        wire::Reader r(f.data(), f.size());
        return ReadBe16(r, kEthType) == kTypeIpv4 && ReadBe32(r, kIpDst) == kNeighborIp && r.ok();
    });
    ASSERT_TRUE(frame) << "no frame for the neighbour";
    wire::Reader r(frame->data(), frame->size());
    Mac dst;
    r.Bytes(kEthDst, dst.data(), dst.size());
    EXPECT_EQ(dst, kNeighborMac);
    EXPECT_EQ(r.U8(kIpProtocol), 17);
    EXPECT_EQ(ReadBe16(r, kUdpDst), 5555);
    auto body = r.Span(kUdpPayload, payload.size());
    EXPECT_EQ(std::string(body.begin(), body.end()), payload);

    // Without the entry the host has to ask for the address.
    adapter.DeleteNeighbor(kNeighborIp, kNeighborMac);
    EXPECT_EQ(ArpEntry("10.0.0.7", name), "");
    ASSERT_TRUE(socket.SendTo(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                              {kNeighborIp, 5555}, &error));
    // The predicate matches only an ARP frame whose target address is the neighbour.
    auto request = ReadUntil(adapter, [](const std::vector<uint8_t>& f) {
        wire::Reader arp(f.data(), f.size());
        return ReadBe16(arp, kEthType) == kTypeArp && ReadBe32(arp, kArpTargetIp) == kNeighborIp &&
               arp.ok();
    });
    ASSERT_TRUE(request) << "no ARP request after the entry was deleted";
    // The first six bytes are the Ethernet destination, which for a request is the broadcast
    // address of all ones.
    EXPECT_EQ(std::vector<uint8_t>(request->begin(), request->begin() + 6),
              std::vector<uint8_t>(6, 0xFF));
}

TEST_F(TapTest, ReadFrameReturnsZeroOnceStopIsSet) {
    TapAdapter adapter;
    MakeAttached(adapter);
    Event stop;
    // The read runs on another thread. stop may be set before or during the read; either way it
    // must return 0.
    auto reading = std::async(std::launch::async, [&] {
        uint8_t buffer[kMaxFrame];
        int error = 0;
        return adapter.ReadFrame(buffer, sizeof buffer, stop, &error, true);
    });
    stop.Set();
    bool ended = reading.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    // A std::async future blocks in its destructor until the task ends. Sending to the permanent
    // neighbour makes a frame appear on the TAP, so a read that missed the stop still returns.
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

// A TAP opened by hand with a virtio-net header and the TCP offloads, the
// test speaking TCP as the peer with a socket on the interface's address:
// a segment the Coalescer joined reaches the socket whole, and what the
// kernel sends in 64 KiB segments the Segmenter cuts into frames of the
// MTU whose checksums hold.
TEST_F(TapTest, OffloadedTcpBothWaysThroughTheKernel) {
    // This TAP is not made persistent, so it goes away when `tap` closes. That is why it is not
    // recorded in made_.
    const std::string name = "lumooff0";
    UniqueFd tap(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(tap.valid()) << std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    ASSERT_EQ(::ioctl(tap.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
    int littleEndian = 1;
    // On a little-endian host the virtio-net header is already little-endian, so this ioctl
    // failing matters only on big-endian hosts.
    if (::ioctl(tap.get(), TUNSETVNETLE, &littleEndian) != 0 && std::endian::native != std::endian::little)
        GTEST_SKIP() << "no little-endian virtio-net header";
    // These flags tell the kernel the reader takes partial checksums and unsegmented TCP packets
    // of up to 64 KiB. Without them segmentedPackets would stay zero.
    if (::ioctl(tap.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
        GTEST_SKIP() << "the kernel refuses the TCP offloads: " << std::strerror(errno);
    ASSERT_EQ(Ip("link set dev " + name + " up"), 0);
    ASSERT_EQ(Ip("addr add 10.0.0.5/8 dev " + name), 0);
    // The peer never answers ARP, so a permanent entry for its MAC is needed before the kernel
    // sends anything to it.
    ASSERT_EQ(Ip("neigh replace 10.0.0.9 lladdr 02:00:00:00:00:09 dev " + name + " nud permanent"), 0);
    Mac own{};
    // The interface's own MAC, taken from sysfs, is the destination of every frame the test
    // writes.
    ASSERT_EQ(std::sscanf(Sys(name, "address").c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &own[0],
                          &own[1], &own[2], &own[3], &own[4], &own[5]),
              6);

    constexpr uint16_t kPort = 5001, kPeerPort = 40000;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(kOwnIp);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    offload::Coalescer coalescer;
    // The coalescer is shared by every write. Each packet from Finish is written whole, virtio-net
    // header included, in a single write call.
    auto write = [&](const std::vector<std::vector<uint8_t>>& frames) {
        for (const auto& f : frames) coalescer.Add(f);
        for (offload::Coalescer::Parts parts : coalescer.Finish()) {
            const std::vector<uint8_t> p = offload::Joined(parts);
            ASSERT_EQ(::write(tap.get(), p.data(), p.size()), static_cast<ssize_t>(p.size()))
                << std::strerror(errno);
        }
    };
    // Reads packets, cuts them and hands the frames of the connection to
    // `take` until it returns true, for at most kWaitMs.
    size_t segmentedPackets = 0;
    auto readUntil = [&](const std::function<bool(std::span<const uint8_t>)>& take) {
        // packet has room for a 64 KiB GSO packet and its headers. frame holds one Ethernet frame
        // of up to 1514 bytes.
        std::vector<uint8_t> packet(70000), frame(1600);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (int reads = 0; reads < 5000 && std::chrono::steady_clock::now() < deadline; ++reads) {
            pollfd p{tap.get(), POLLIN, 0};
            // The 100 ms poll lets the loop check the deadline even while nothing arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(tap.get(), packet.data(), packet.size());
            if (n <= 0) return false;
            offload::VnetHdr hdr;
            std::span<const uint8_t> got(packet.data(), static_cast<size_t>(n));
            EXPECT_TRUE(offload::ParseVnetHdr(got, hdr));
            offload::Segmenter segmenter;
            // Load with an MTU of 1500 yields one frame for a plain packet and several for a GSO
            // one.
            EXPECT_TRUE(segmenter.Load(got, 1500)) << "gso type " << int(hdr.gsoType);
            if (hdr.gsoType != offload::kGsoNone) ++segmentedPackets;
            for (size_t length; (length = segmenter.Next(frame)) > 0;) {
                std::span<const uint8_t> f(frame.data(), length);
                wire::Reader r(f);
                // Only IPv4 TCP frames from the listening port belong to the connection;
                // everything else is skipped.
                if (ReadBe16(r, kEthType) != kTypeIpv4 || r.U8(kIpProtocol) != 6 ||
                    ReadBe16(r, kTcp + kTcpSrc) != kPort || !r.Has(kTcp, kTcpHeader))
                    continue;
                // 1514 is the 1500-byte MTU plus the 14-byte Ethernet header.
                EXPECT_LE(length, 1514u);
                // Summing a header that includes a correct checksum folds to 0xFFFF.
                EXPECT_EQ(ChecksumFold(ChecksumAdd(f.subspan(kIp, kIpHeader))), 0xFFFF);
                // The pseudo-header length is the TCP header plus payload, the frame length minus
                // the 34 bytes before kTcp.
                uint32_t sum = ChecksumAdd(f.subspan(kIpSrc, 8)) + 6 + static_cast<uint32_t>(length - kTcp);
                EXPECT_EQ(ChecksumFold(ChecksumAdd(f.subspan(kTcp), sum)), 0xFFFF) << "TCP checksum";
                if (take(f)) return true;
            }
        }
        return false;
    };

    // The handshake, by hand.
    const uint32_t peerIsn = 1000;
    uint32_t ownIsn = 0;
    write({TcpFrame(own, kPeerPort, kPort, peerIsn, 0, kTcpSyn, {})});
    ASSERT_TRUE(readUntil([&](std::span<const uint8_t> f) {
        wire::Reader r(f);
        // ownIsn is taken from every frame seen, so it keeps the value from the SYN-ACK that ends
        // the wait.
        ownIsn = ReadBe32(r, kTcp + kTcpSeq);
        return r.U8(kTcp + kTcpFlags) == (kTcpSyn | kTcpAckFlag) && ReadBe32(r, kTcp + kTcpAck) == peerIsn + 1;
    })) << "no SYN-ACK";
    // The final ACK acknowledges ownIsn + 1. Only then does the listener become readable for
    // accept.
    write({TcpFrame(own, kPeerPort, kPort, peerIsn + 1, ownIsn + 1, kTcpAckFlag, {})});
    ASSERT_EQ(WaitAny({}, {listener.get()}, kWaitMs), 0) << "not accepted";
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection.valid());

    // 20 frames of 1000 bytes, joined into one packet.
    std::vector<uint8_t> sent(20000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    std::vector<std::vector<uint8_t>> frames;
    // Segment i starts at peerIsn + 1 + 1000 * i and carries bytes 1000 * i to 1000 * i + 999.
    // Only the last one carries PSH.
    for (size_t i = 0; i < 20; ++i)
        frames.push_back(TcpFrame(own, kPeerPort, kPort, peerIsn + 1 + static_cast<uint32_t>(i * 1000),
                                  ownIsn + 1, i == 19 ? kTcpAckFlag | kTcpPsh : kTcpAckFlag,
                                  std::span(sent).subspan(i * 1000, 1000)));
    for (const auto& f : frames) coalescer.Add(f);
    // Twenty in-order segments of one flow are expected to become one packet, marked for TCPv4
    // segmentation in its virtio-net header.
    ASSERT_EQ(coalescer.Finish().size(), 1u) << "not joined";
    offload::VnetHdr joined;
    ASSERT_TRUE(offload::ParseVnetHdr(offload::Joined(coalescer.Finish()[0]), joined));
    EXPECT_EQ(joined.gsoType, offload::kGsoTcpV4);
    write(frames);
    std::vector<uint8_t> received;
    // recv may return any amount, so bytes are gathered until all 20000 have come or a wait times
    // out.
    for (int reads = 0; reads < 1000 && received.size() < sent.size(); ++reads) {
        if (WaitAny({}, {connection.get()}, kWaitMs) != 0) break;
        uint8_t buffer[65536];
        ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.insert(received.end(), buffer, buffer + n);
    }
    EXPECT_EQ(received, sent) << "the joined segment did not reach the socket whole";

    // 60000 bytes the other way, acknowledged as they come.
    std::vector<uint8_t> answer(60000);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
    ASSERT_EQ(::send(connection.get(), answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    std::vector<uint8_t> got;
    // This is the peer's next sequence number after the 20000 bytes it sent: 1001 + 20000 = 21001.
    const uint32_t peerSeq = peerIsn + 1 + static_cast<uint32_t>(sent.size());
    EXPECT_TRUE(readUntil([&](std::span<const uint8_t> f) {
        wire::Reader r(f);
        // The data offset nibble counts 32-bit words: 0x50 is 20 bytes, 0x80 is 32.
        const size_t header = (r.U8(kTcp + kTcpOffset) >> 4) * 4u;
        const uint32_t seq = ReadBe32(r, kTcp + kTcpSeq);
        // Only the next in-order segment is taken; repeats and gaps are ignored. Each one taken is
        // answered with a cumulative ACK, for example ownIsn + 1461 after the first 1460 bytes, so
        // the kernel keeps sending.
        if (seq == ownIsn + 1 + got.size() && f.size() > kTcp + header) {
            got.insert(got.end(), f.begin() + static_cast<long>(kTcp + header), f.end());
            write({TcpFrame(own, kPeerPort, kPort, peerSeq, ownIsn + 1 + static_cast<uint32_t>(got.size()),
                            kTcpAckFlag, {})});
        }
        return got.size() >= answer.size();
    }));
    EXPECT_EQ(got, answer);
    // A count above zero shows the kernel really handed over at least one packet for the Segmenter
    // to cut.
    EXPECT_GT(segmentedPackets, 0u) << "the kernel sent no segmentation offload";
}

}  // namespace
}  // namespace lumo::platform
