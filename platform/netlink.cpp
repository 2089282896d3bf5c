/*
 * Builds rtnetlink requests for IPv4 addresses, permanent neighbour entries and the link alias,
 * and sends each over its own NETLINK_ROUTE socket. A Request is filled in order: the netlink
 * header in its constructor, then the family header through Append, then attributes. Transact then
 * patches the total length and a fresh sequence number into the header, sends the request, and
 * reads replies until the one with that sequence arrives. Every request asks for an
 * acknowledgement, so the public functions pass on 0 or the positive errno value it carried.
 */
#include "platform/netlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fd.h"

namespace lumo::platform::netlink {
namespace {

constexpr size_t kAlign = 4;
// The kernel answers an ack at once; this bounds a wait on a broken socket.
constexpr int kReplyTimeoutSeconds = 5;
constexpr size_t kMaxAlias = 255;

// Shared by all threads; fetch_add gives each request its own sequence number, so replies can be
// matched to it.
std::atomic<uint32_t> g_sequence{1};

// One request: the netlink header, the family header, then attributes, each
// padded to 4 bytes. Structures are copied in, never overlaid on the buffer.
class Request {
public:
    Request(uint16_t type, uint16_t flags) {
        nlmsghdr header = {};
        header.nlmsg_type = type;
        // NLM_F_ACK makes the kernel answer even a successful request with an error message of
        // code 0, which AwaitAck relies on.
        header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        Append(&header, sizeof header);
    }

    void Append(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        // Pads with zeros to the next multiple of 4; for example 12 bytes stay 12 and 13 become
        // 16.
        buffer_.resize((buffer_.size() + kAlign - 1) / kAlign * kAlign, 0);
    }

    void Attribute(uint16_t type, const void* data, size_t size) {
        rtattr attribute = {};
        attribute.rta_type = type;
        // RTA_LENGTH counts the 4-byte attribute header and the data but not the padding. A 4-byte
        // address gives 8; a 6-byte alias ("eth0x" plus its terminator) gives 10 and is then
        // padded to 12.
        attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        // The attribute header is itself 4 bytes long, so it needs no padding of its own.
        buffer_.insert(buffer_.end(), reinterpret_cast<const uint8_t*>(&attribute),
                       reinterpret_cast<const uint8_t*>(&attribute) + sizeof attribute);
        Append(data, size);
    }

    // Sends the request and waits for its acknowledgement.
    int Transact() {
        uint32_t sequence = g_sequence.fetch_add(1);
        nlmsghdr header;
        std::memcpy(&header, buffer_.data(), sizeof header);
        // The total length is only known once every attribute has been appended, which is why it
        // is written here rather than in the constructor.
        header.nlmsg_len = static_cast<uint32_t>(buffer_.size());
        header.nlmsg_seq = sequence;
        std::memcpy(buffer_.data(), &header, sizeof header);

        UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!fd.valid()) return errno;
        timeval timeout{kReplyTimeoutSeconds, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
        sockaddr_nl kernel = {};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd.get(), buffer_.data(), buffer_.size(), 0,
                     reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
            return errno;
        return AwaitAck(fd.get(), sequence);
    }

private:
    static int AwaitAck(int fd, uint32_t sequence) {
        std::vector<uint8_t> reply(8192);
        for (;;) {
            ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            size_t size = static_cast<size_t>(n);
            size_t offset = 0;
            // One datagram may hold several messages; each one is checked and then skipped by its
            // length rounded up to 4 bytes.
            while (size - offset >= sizeof(nlmsghdr)) {
                nlmsghdr header;
                std::memcpy(&header, reply.data() + offset, sizeof header);
                // A length that is too small, or one that runs past the received bytes, ends the
                // scan of this datagram, and the loop receives again.
                if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) break;
                if (header.nlmsg_seq == sequence) {
                    // Replies carrying other sequence numbers are passed over.
                    if (header.nlmsg_type == NLMSG_DONE) return 0;
                    if (header.nlmsg_type == NLMSG_ERROR) {
                        if (header.nlmsg_len < sizeof header + sizeof(int)) return EPROTO;
                        int error;
                        std::memcpy(&error, reply.data() + offset + sizeof header, sizeof error);
                        // The kernel stores a negative errno, or 0 for a plain acknowledgement, so
                        // negating it gives 0 or a positive value such as EEXIST.
                        return -error;
                    }
                }
                offset += (header.nlmsg_len + kAlign - 1) / kAlign * kAlign;
            }
        }
    }

    std::vector<uint8_t> buffer_;
};

int AddressRequest(uint16_t type, uint16_t flags, unsigned ifindex, Ipv4 ip,
                   unsigned prefixLength) {
    // Prefixes above 32 are rejected before the shift below, which would otherwise go out of
    // range.
    if (prefixLength > 32) return EINVAL;
    ifaddrmsg message = {};
    message.ifa_family = AF_INET;
    message.ifa_prefixlen = static_cast<unsigned char>(prefixLength);
    message.ifa_scope = RT_SCOPE_UNIVERSE;
    message.ifa_index = ifindex;
    Request request(type, flags);
    request.Append(&message, sizeof message);
    // The address is held in host order and is turned into network order for the kernel.
    uint32_t local = htonl(ip);
    Ipv4 mask = prefixLength == 0 ? 0 : ~Ipv4{0} << (32 - prefixLength);
    uint32_t broadcast = htonl(ip | ~mask);
    request.Attribute(IFA_LOCAL, &local, sizeof local);
    request.Attribute(IFA_ADDRESS, &local, sizeof local);
    // Prefixes /31 and /32 are sent without a broadcast address.
    if (prefixLength < 31) request.Attribute(IFA_BROADCAST, &broadcast, sizeof broadcast);
    return request.Transact();
}

int NeighborRequest(uint16_t type, uint16_t flags, unsigned ifindex, Ipv4 ip, const Mac* mac) {
    ndmsg message = {};
    message.ndm_family = AF_INET;
    message.ndm_ifindex = static_cast<int>(ifindex);
    // Entries made here are static and do not expire like learned ARP entries.
    message.ndm_state = NUD_PERMANENT;
    Request request(type, flags);
    request.Append(&message, sizeof message);
    uint32_t destination = htonl(ip);
    request.Attribute(NDA_DST, &destination, sizeof destination);
    // Deletion passes no MAC; the destination address alone names the entry.
    if (mac) request.Attribute(NDA_LLADDR, mac->data(), mac->size());
    return request.Transact();
}

}  // namespace

int AddIpv4Address(unsigned ifindex, Ipv4 ip, unsigned prefixLength) {
    // CREATE together with REPLACE adds the address or overwrites an existing one, instead of
    // failing with EEXIST.
    return AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, ifindex, ip, prefixLength);
}

int DeleteIpv4Address(unsigned ifindex, Ipv4 ip, unsigned prefixLength) {
    return AddressRequest(RTM_DELADDR, 0, ifindex, ip, prefixLength);
}

int SetPermanentNeighbor(unsigned ifindex, Ipv4 ip, const Mac& mac) {
    return NeighborRequest(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, ifindex, ip, &mac);
}

int DeleteNeighbor(unsigned ifindex, Ipv4 ip) {
    return NeighborRequest(RTM_DELNEIGH, 0, ifindex, ip, nullptr);
}

int SetLinkAlias(unsigned ifindex, const std::string& alias) {
    // An embedded NUL is refused because the alias is sent as a NUL-terminated string.
    if (alias.size() > kMaxAlias || alias.find('\0') != std::string::npos) return EINVAL;
    ifinfomsg message = {};
    // AF_UNSPEC together with the index names the link.
    message.ifi_family = AF_UNSPEC;
    message.ifi_index = static_cast<int>(ifindex);
    Request request(RTM_NEWLINK, 0);
    request.Append(&message, sizeof message);
    // The terminator is sent with the text, hence size + 1.
    request.Attribute(IFLA_IFALIAS, alias.c_str(), alias.size() + 1);
    return request.Transact();
}

}  // namespace lumo::platform::netlink
