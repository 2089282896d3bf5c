#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fd.h"

namespace lumo::platform {
namespace {

// The kernel answers at once; this bounds a wait on a broken socket.
constexpr int kReplyTimeoutMs = 1000;
constexpr size_t kInitialNssBuffer = 4096;
constexpr size_t kMaxNssBuffer = 1 << 20;

std::atomic<uint32_t> g_sequence{1};

// Runs a getpwuid_r-style call with a buffer that grows while it is too
// small; the entry's texts live in `buffer`.
template <typename Entry, typename Call>
bool LookUp(Entry& entry, std::vector<char>& buffer, Call call) {
    buffer.resize(kInitialNssBuffer);
    for (;;) {
        Entry* result = nullptr;
        int error = call(&entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < kMaxNssBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || result == nullptr) return false;
        return true;
    }
}

// A hexadecimal field of /proc/net/udp; false unless it is all hex digits.
bool ParseHex(std::string_view text, uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:2775" or the 32-digit IPv6 form: the IPv4 address (0 for a
// wildcard) and the port. IPv6 addresses other than the wildcard and
// IPv4-mapped ones cannot be the source of an IPv4 datagram: false.
bool ParseSocketAddress(std::string_view text, Endpoint& out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view address = text.substr(0, colon);
    uint32_t port = 0;
    if (!ParseHex(text.substr(colon + 1), port) || port > 0xFFFF) return false;
    out.port = static_cast<uint16_t>(port);
    // Each 32-bit word is printed as the number the address bytes make in
    // host order, so ntohl turns it into the host-order address.
    if (address.size() == 8) {
        uint32_t word = 0;
        if (!ParseHex(address, word)) return false;
        out.ip = ntohl(word);
        return true;
    }
    if (address.size() != 32) return false;
    uint32_t words[4];
    for (size_t i = 0; i < 4; ++i)
        if (!ParseHex(address.substr(i * 8, 8), words[i])) return false;
    if (words[0] != 0 || words[1] != 0) return false;
    if (words[2] == 0 && words[3] == 0) {
        out.ip = 0;
        return true;
    }
    if (words[2] != htonl(0xFFFF)) return false;
    out.ip = ntohl(words[3]);
    return true;
}

std::string ReadWhole(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<gid_t> GroupId(const std::string& name) {
    group entry{};
    std::vector<char> buffer;
    if (!LookUp(entry, buffer, [&](group* e, char* b, size_t n, group** r) { return ::getgrnam_r(name.c_str(), e, b, n, r); }))
        return std::nullopt;
    return entry.gr_gid;
}

std::optional<uid_t> UdpOwnerBySockDiag(Endpoint source, Endpoint receiver) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return std::nullopt;
    timeval timeout{0, kReplyTimeoutMs * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_UDP;
    request.idiag_states = ~0u;
    // The kernel finds the socket that a datagram from src to dst would
    // reach; the socket asked about goes in dst (the names are swapped for
    // historical reasons).
    request.id.idiag_dst[0] = htonl(source.ip);
    request.id.idiag_dport = htons(source.port);
    request.id.idiag_src[0] = htonl(receiver.ip);
    request.id.idiag_sport = htons(receiver.port);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof request);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST;
    header.nlmsg_seq = g_sequence.fetch_add(1);
    std::vector<uint8_t> message(NLMSG_SPACE(sizeof request), 0);
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + NLMSG_HDRLEN, &request, sizeof request);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;

    std::vector<uint8_t> reply(8192);
    for (;;) {
        ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        const size_t size = static_cast<size_t>(n);
        for (size_t offset = 0; size - offset >= sizeof(nlmsghdr);) {
            nlmsghdr h;
            std::memcpy(&h, reply.data() + offset, sizeof h);
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - offset) return std::nullopt;
            if (h.nlmsg_seq == header.nlmsg_seq) {
                if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return std::nullopt;  // NLMSG_ERROR: no such socket, or no sock_diag for UDP
                inet_diag_msg found;
                std::memcpy(&found, reply.data() + offset + NLMSG_HDRLEN, sizeof found);
                if (found.id.idiag_sport != htons(source.port)) return std::nullopt;
                return found.idiag_uid;
            }
            offset += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
}

std::optional<uid_t> UdpOwnerInTable(const std::string& table, Endpoint source, Endpoint receiver) {
    std::optional<uid_t> owner;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uidText;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uidText)) continue;
        Endpoint bound, peer;
        if (!ParseSocketAddress(local, bound) || !ParseSocketAddress(remote, peer)) continue;
        if (bound.port != source.port || (bound.ip != 0 && bound.ip != source.ip)) continue;
        // A connected socket receives only from the one it is connected to.
        if (peer.port != 0 && !(peer == receiver)) continue;
        uint32_t uid = 0;
        auto [end, error] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
        if (error != std::errc() || end != uidText.data() + uidText.size()) continue;
        // Sockets of two users on one port: which one sent cannot be told.
        if (owner && *owner != uid) return std::nullopt;
        owner = uid;
    }
    return owner;
}

std::optional<uid_t> UdpOwnerByProcNet(Endpoint source, Endpoint receiver) {
    auto v4 = UdpOwnerInTable(ReadWhole("/proc/net/udp"), source, receiver);
    auto v6 = UdpOwnerInTable(ReadWhole("/proc/net/udp6"), source, receiver);
    if (v4 && v6 && *v4 != *v6) return std::nullopt;
    return v4 ? v4 : v6;
}

bool MayControlService(SocketOwners& owners, uid_t uid) { return uid == 0 || owners.InGroup(uid, kLumoGroup); }

bool ThisUserMayControlService() {
    LinuxSocketOwners owners;
    return MayControlService(owners, ::getuid());
}

std::optional<uid_t> LinuxSocketOwners::UdpOwner(Endpoint source, Endpoint receiver) {
    if (auto uid = UdpOwnerBySockDiag(source, receiver)) return uid;
    return UdpOwnerByProcNet(source, receiver);
}

bool LinuxSocketOwners::InGroup(uid_t uid, const std::string& groupName) {
    const std::optional<gid_t> gid = GroupId(groupName);
    if (!gid) return false;
    passwd user{};
    std::vector<char> buffer;
    if (!LookUp(user, buffer, [&](passwd* e, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); }))
        return false;
    if (user.pw_gid == *gid) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        if (static_cast<size_t>(count) <= groups.size() || groups.size() >= 65536) return false;
        groups.resize(static_cast<size_t>(count));
    }
    for (gid_t g : groups)
        if (g == *gid) return true;
    return false;
}

void FixedSocketOwners::SetOwner(uint16_t port, std::optional<uid_t> uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    owners_[port] = uid;
}

void FixedSocketOwners::AddMember(uid_t uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    members_.insert(uid);
}

std::optional<uid_t> FixedSocketOwners::UdpOwner(Endpoint source, Endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = owners_.find(source.port);
    return it == owners_.end() ? defaultOwner_ : it->second;
}

bool FixedSocketOwners::InGroup(uid_t uid, const std::string& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    return group == kLumoGroup && members_.count(uid) > 0;
}

}  // namespace lumo::platform
