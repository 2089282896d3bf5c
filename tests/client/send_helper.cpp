// Sends one datagram from a socket of its own and waits for an answer; the
// access tests run it as another user, so that the socket belongs to that
// user. Usage: send_helper <ip> <port> <hex bytes> <wait ms>
// Exit: 0 an answer came, 1 none came, 2 bad arguments or socket error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/udp.h"

int main(int argc, char** argv) {
    using namespace lumo;
    if (argc != 5) return 2;
    auto ip = ParseIpv4(argv[1]);
    const long port = std::strtol(argv[2], nullptr, 10);
    const std::string hex = argv[3];
    const long waitMs = std::strtol(argv[4], nullptr, 10);
    if (!ip || port <= 0 || port > 0xFFFF || hex.size() % 2 != 0 || waitMs < 0) return 2;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    // Bound like the shell's: any address, any port.
    platform::UdpSocket s = platform::UdpSocket::Bind(0, 0);
    if (!s.valid() || !s.SendTo(bytes.data(), bytes.size(), {*ip, static_cast<uint16_t>(port)})) return 2;
    if (platform::WaitAny({}, {s.fd()}, static_cast<int>(waitMs)) != 0) return 1;
    std::vector<uint8_t> reply(65536);
    platform::Endpoint from;
    return s.RecvFrom(reply.data(), reply.size(), from, nullptr, nullptr) > 0 ? 0 : 1;
}
