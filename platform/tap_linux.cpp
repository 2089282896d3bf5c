#include "platform/tap_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/netlink.h"

namespace lumo::platform {
namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr const char* kNetClass = "/sys/class/net";
// TUN_F_USO4 and TUN_F_USO6 (Linux 6.2), which older headers lack.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

std::optional<std::string> ReadSysfs(const std::string& name, const char* attribute) {
    std::ifstream in(std::string(kNetClass) + "/" + name + "/" + attribute);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

// tun_flags exists only for tun/tap interfaces; IFF_TAP tells the two apart.
bool IsTap(const std::string& name) {
    auto flags = ReadSysfs(name, "tun_flags");
    if (!flags || flags->empty()) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(flags->c_str(), &end, 16);
    return *end == '\0' && (value & IFF_TAP) != 0;
}

bool FillName(ifreq& request, const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    return true;
}

// Opens the tun device and attaches it to `name` (creating an interface when
// none has that name). The kernel writes the final name back into `request`.
UniqueFd OpenTap(ifreq& request, int* error, short extraFlags = 0) {
    UniqueFd fd(::open(kTunDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid()) {
        request.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | extraFlags);
        if (::ioctl(fd.get(), TUNSETIFF, &request) == 0) return fd;
    }
    if (error) *error = errno;
    return {};
}

// An interface request on a plain socket (flags, MTU, hardware address).
bool InterfaceIoctl(unsigned long command, ifreq& request) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return fd.valid() && ::ioctl(fd.get(), command, &request) == 0;
}

// 255.0.0.0 -> 8; nullopt for a mask whose ones are not contiguous.
std::optional<unsigned> PrefixLength(Ipv4 netmask) {
    unsigned ones = 0;
    while (ones < 32 && (netmask & (0x80000000u >> ones))) ++ones;
    Ipv4 contiguous = ones == 0 ? 0 : ~Ipv4{0} << (32 - ones);
    if (netmask != contiguous) return std::nullopt;
    return ones;
}

}  // namespace

std::vector<std::string> FindTapInterfaces(const std::string& alias) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kNetClass, ec)) {
        std::string name = entry.path().filename();
        if (!IsTap(name)) continue;
        auto found = ReadSysfs(name, "ifalias");
        if (found && strcasecmp(found->c_str(), alias.c_str()) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string CreatePersistentTap(const std::string& pattern, const std::string& alias, int* error) {
    ifreq request = {};
    if (!FillName(request, pattern)) {
        if (error) *error = EINVAL;
        return {};
    }
    UniqueFd fd = OpenTap(request, error);
    if (!fd.valid()) return {};
    std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    if (::ioctl(fd.get(), TUNSETPERSIST, 1) != 0) {
        if (error) *error = errno;
        return {};
    }
    int result = netlink::SetLinkAlias(::if_nametoindex(name.c_str()), alias);
    if (result != 0) {
        // Not persistent any more: closing the descriptor removes the interface.
        ::ioctl(fd.get(), TUNSETPERSIST, 0);
        if (error) *error = result;
        return {};
    }
    return name;
}

namespace {

// One request on an existing TAP interface, attached for just that.
bool TapRequest(const std::string& name, unsigned long command, unsigned long argument, int* error) {
    ifreq request = {};
    if (!IsTap(name) || !FillName(request, name)) {
        if (error) *error = ENODEV;
        return false;
    }
    UniqueFd fd = OpenTap(request, error);
    if (!fd.valid()) return false;
    if (::ioctl(fd.get(), command, argument) != 0) {
        if (error) *error = errno;
        return false;
    }
    return true;
}

}  // namespace

bool DeletePersistentTap(const std::string& name, int* error) { return TapRequest(name, TUNSETPERSIST, 0, error); }

bool ClearTapOffloads(const std::string& name, int* error) { return TapRequest(name, TUNSETOFFLOAD, 0, error); }

std::vector<std::string> TapAdapter::Discover(const std::string& componentId) {
    return FindTapInterfaces(componentId);
}

TapAdapter::~TapAdapter() {
    // The device keeps its offloads after this descriptor is gone; a later
    // reader without the header would get 64 KiB segments.
    if (tap_.valid() && vnetHeader_) ::ioctl(tap_.get(), TUNSETOFFLOAD, 0u);
}

bool TapAdapter::Attach(const std::string& name, int* error) {
    if (tap_.valid() && vnetHeader_) ::ioctl(tap_.get(), TUNSETOFFLOAD, 0u);
    tap_.Reset();
    name_.clear();
    index_ = 0;
    vnetHeader_ = false;
    inUse_ = {false, false, false, false};
    ifreq request = {};
    // TUNSETIFF on an unknown name would create a new interface; only an
    // existing TAP interface is the adapter.
    if (!IsTap(name) || !FillName(request, name)) {
        if (error) *error = ENODEV;
        return false;
    }
    // The virtio-net header as this code reads it is little-endian, which
    // is what the kernel uses on such hosts unless told otherwise.
    const bool header = (wanted_.tapSegments || wanted_.tapCoalesce) && std::endian::native == std::endian::little;
    ifreq withHeader = request;
    UniqueFd fd = header ? OpenTap(withHeader, nullptr, IFF_VNET_HDR) : UniqueFd{};
    int size = static_cast<int>(offload::kVnetHdrLength);
    if (fd.valid() && ::ioctl(fd.get(), TUNSETVNETHDRSZ, &size) == 0) {
        vnetHeader_ = true;
    } else {
        fd = OpenTap(request, error);
        if (!fd.valid()) return false;
    }
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        if (error) *error = errno;
        return false;
    }
    tap_ = std::move(fd);
    name_ = name;
    index_ = index;
    ifreq mtu = {};
    if (FillName(mtu, name_) && InterfaceIoctl(SIOCGIFMTU, mtu) && mtu.ifr_mtu > 0)
        mtu_ = static_cast<unsigned>(mtu.ifr_mtu);
    SetOffloads();
    return true;
}

void TapAdapter::SetOffloads() {
    // Newest first: segmentation of UDP (USO) came to the kernel after that
    // of TCP. Set explicitly, none included: the device keeps what a former
    // reader set.
    constexpr unsigned kTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    constexpr unsigned kChoices[] = {kTcp | kTunUso4 | kTunUso6, kTcp, 0};
    inUse_.tapCoalesce = vnetHeader_ && wanted_.tapCoalesce;
    for (unsigned flags : kChoices) {
        if (flags != 0 && !(vnetHeader_ && wanted_.tapSegments)) continue;
        if (::ioctl(tap_.get(), TUNSETOFFLOAD, flags) == 0) {
            inUse_.tapSegments = flags != 0;
            return;
        }
    }
}

std::optional<Mac> TapAdapter::GetMac() {
    ifreq request = {};
    if (!FillName(request, name_) || !InterfaceIoctl(SIOCGIFHWADDR, request)) return std::nullopt;
    Mac mac;
    std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
    return mac;
}

bool TapAdapter::SetAddress(Ipv4 ip, Ipv4 netmask) {
    auto prefix = PrefixLength(netmask);
    if (index_ == 0 || !prefix) return false;
    return netlink::AddIpv4Address(index_, ip, *prefix) == 0;
}

bool TapAdapter::SetMediaConnected() {
    ifreq request = {};
    if (!tap_.valid() || !FillName(request, name_) || !InterfaceIoctl(SIOCGIFFLAGS, request))
        return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (!InterfaceIoctl(SIOCSIFFLAGS, request)) return false;
    // Room for the frames the host sends while the reading thread waits for
    // a core; a full device drops them, and a TCP sender takes every drop for
    // congestion. Without it the adapter still works, so a failure is not one.
    ifreq queue = {};
    if (FillName(queue, name_) && InterfaceIoctl(SIOCGIFTXQLEN, queue) && queue.ifr_qlen < kTransmitQueueFrames) {
        queue.ifr_qlen = kTransmitQueueFrames;
        InterfaceIoctl(SIOCSIFTXQLEN, queue);
    }
    // Attaching turns the carrier on already; this keeps it on should a
    // former owner have switched it off.
    int on = 1;
    return ::ioctl(tap_.get(), TUNSETCARRIER, &on) == 0 || errno == EINVAL;
}

bool TapAdapter::SetMtu(unsigned mtu) {
    ifreq request = {};
    if (!FillName(request, name_) || mtu > 0x7FFFFFFF) return false;
    request.ifr_mtu = static_cast<int>(mtu);
    if (!InterfaceIoctl(SIOCSIFMTU, request)) return false;
    mtu_ = mtu;
    return true;
}

bool TapAdapter::HasAddress(const Mac& mac, Ipv4 ip) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    std::set<std::string> withMac;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        sockaddr_ll link;
        std::memcpy(&link, a->ifa_addr, sizeof link);
        if (link.sll_halen == mac.size() && std::memcmp(link.sll_addr, mac.data(), mac.size()) == 0)
            withMac.insert(a->ifa_name);
    }
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !withMac.count(a->ifa_name))
            continue;
        sockaddr_in address;
        std::memcpy(&address, a->ifa_addr, sizeof address);
        found = ntohl(address.sin_addr.s_addr) == ip;
    }
    ::freeifaddrs(list);
    return found;
}

ssize_t TapAdapter::ReadFrame(uint8_t* buffer, size_t capacity, const Event& stop, int* error, bool wait) {
    // poll() ignores a negative descriptor and would wait for the stop alone.
    if (!tap_.valid()) {
        if (error) *error = EBADF;
        return -1;
    }
    // While frames keep coming they are read without waiting first; the
    // stop is still looked at every so often so that it ends a busy reader.
    if (++readsWithoutWait_ >= kReadsBetweenStopChecks) {
        readsWithoutWait_ = 0;
        if (stop.IsSet()) return 0;
    }
    if (vnetHeader_) {
        if (size_t n = segmenter_.Next({buffer, capacity})) return static_cast<ssize_t>(n);
        if (segment_.empty()) segment_.resize(kSegmentBuffer);
    }
    for (;;) {
        ssize_t n = vnetHeader_ ? ::read(tap_.get(), segment_.data(), segment_.size())
                                : ::read(tap_.get(), buffer, capacity);
        if (n > 0 && vnetHeader_) {
            // A packet that cannot be cut is dropped, as a device drops a
            // broken frame.
            if (segmenter_.Load({segment_.data(), static_cast<size_t>(n)}, mtu_))
                if (size_t frame = segmenter_.Next({buffer, capacity})) return static_cast<ssize_t>(frame);
            continue;
        }
        if (n > 0) return n;
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (error) *error = n == 0 ? EIO : errno;
            return -1;
        }
        if (errno == EINTR) continue;
        readsWithoutWait_ = 0;
        if (!wait) return kNoFrame;
        int ready = WaitAny({&stop}, {tap_.get()}, kWaitForever);
        if (ready == 0) return 0;
        if (ready != 1) {
            if (error) *error = errno;
            return -1;
        }
    }
}

bool TapAdapter::WaitReadable(const Event& stop) {
    // Not attached: ReadFrame reports the error.
    if (!tap_.valid()) return true;
    return WaitAny({&stop}, {tap_.get()}, kWaitForever) == 1;
}

bool TapAdapter::WritePacket(offload::Coalescer::Parts parts) {
    // One packet is one write: the device takes what one writev gives.
    std::array<iovec, offload::Coalescer::kMaxParts> vector;
    if (parts.size() > vector.size()) return false;
    size_t length = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        vector[i] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
        length += parts[i].size();
    }
    for (;;) {
        ssize_t n = ::writev(tap_.get(), vector.data(), static_cast<int>(parts.size()));
        if (n >= 0) return static_cast<size_t>(n) == length;
        if (errno != EINTR) return false;
    }
}

bool TapAdapter::WriteFrame(const uint8_t* frame, size_t length) {
    static constexpr uint8_t kNoOffload[offload::kVnetHdrLength] = {};
    const std::span<const uint8_t> parts[2] = {{kNoOffload, vnetHeader_ ? sizeof kNoOffload : 0}, {frame, length}};
    return WritePacket(parts);
}

bool TapAdapter::WriteFrames(std::span<const std::span<const uint8_t>> frames) {
    if (!inUse_.tapCoalesce) return Adapter::WriteFrames(frames);
    std::lock_guard<std::mutex> lock(writeLock_);
    coalescer_.Clear();
    for (auto frame : frames) coalescer_.Add(frame);
    bool ok = true;
    for (offload::Coalescer::Parts packet : coalescer_.Finish()) ok = WritePacket(packet) && ok;
    return ok;
}

void TapAdapter::AddNeighbor(Ipv4 ip, const Mac& mac) {
    netlink::SetPermanentNeighbor(index_, ip, mac);
}

void TapAdapter::DeleteNeighbor(Ipv4 ip, const Mac&) { netlink::DeleteNeighbor(index_, ip); }

}  // namespace lumo::platform
