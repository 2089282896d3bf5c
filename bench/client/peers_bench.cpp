// The client service's threads and memory with many peers: runs a lumo
// program (any build, so that two can be compared) with the in-memory
// adapter on loopback, plays its server, lists it with N peers in one
// network, and reads the program's /proc status once the peers are made.
//
//   peers_bench --program <lumo> [--peers 200] [--settle-ms 3000]
//
// Prints one line per run: with no peer, then with N. The peers' addresses
// are loopback addresses where nobody listens.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/config.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "platform/udp.h"
#include "protocol/packets.h"

extern char** environ;

namespace lumo {
namespace {

struct Options {
    std::string program;
    int peers = 200;
    int settleMs = 3000;
};

struct Figures {
    long threads = 0;
    long rssKb = 0;
    long hwmKb = 0;
    long sizeKb = 0;
    size_t peersMade = 0;
};

long StatusValue(const std::string& status, const char* key) {
    size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(key));
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

proto::RegisterResp Picture(const proto::Register& reg, platform::Endpoint from, int peers) {
    proto::RegisterResp r;
    r.virtualMac = reg.virtualMac;
    r.virtualIp = MakeIpv4(10, 0, 0, 2);
    r.publicIp = from.ip;
    r.publicPort = from.port;
    if (peers == 0) return r;
    proto::NetworkEntry n;
    n.name = "bench";
    n.owner = r.virtualIp;
    n.admins = {r.virtualIp};
    n.members = {r.virtualIp};
    for (int i = 0; i < peers; ++i) {
        const Ipv4 lan = MakeIpv4(127, 0, 2, static_cast<uint8_t>(1 + i % 250));
        const Ipv4 vip = MakeIpv4(10, 0, static_cast<uint8_t>(i / 200), static_cast<uint8_t>(3 + i % 200));
        n.peers.push_back({Mac{0x02, 0xEE, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, vip, lan,
                           9, lan, 9});
        n.members.push_back(vip);
    }
    r.networks = {n};
    return r;
}

bool Run(const Options& o, int peers, Figures& f) {
    const std::string root = std::filesystem::temp_directory_path().string() + "/peers-bench-" +
                             std::to_string(::getpid()) + "-" + std::to_string(peers);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    platform::UdpSocket server = platform::UdpSocket::Bind(platform::kLoopback, 0);
    platform::UdpSocket probe = platform::UdpSocket::Bind(platform::kLoopback, 0);
    const uint16_t servicePort = probe.LocalPort();
    probe.Close();
    {
        platform::Registry reg(root + "/etc/lumo");
        reg.SetString(client::kConfigKey, "serverAddr", "127.0.0.1");
        reg.SetDword(client::kConfigKey, "serverPort", server.LocalPort());
        reg.SetString(client::kConfigKey, "nickname", "bench");
        client::SaveNetworks(reg, {{"bench", {"bench", "pw", 1}}});
    }
    std::vector<std::string> env = {"LUMO_ROOT=" + root, "LUMO_DATA_DIR=" + root, "LUMO_ADAPTER=memory",
                                    "LUMO_LAN_IP=127.0.0.31", "LUMO_SERVICE_PORT=" + std::to_string(servicePort)};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp, argv = {const_cast<char*>(o.program.c_str()), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program's console lines go where its log file goes already.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, o.program.c_str(), &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        std::fprintf(stderr, "peers_bench: cannot start %s: %s\n", o.program.c_str(), std::strerror(spawned));
        return false;
    }
    // Serve Registers until the peers have settled; bounded in time.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point answered{};
    std::vector<uint8_t> buffer(65536);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        if (platform::WaitAny({}, {server.fd()}, 100) == 0) {
            platform::Endpoint from;
            ssize_t n = server.RecvFrom(buffer.data(), buffer.size(), from, nullptr, nullptr);
            proto::Register reg;
            if (n > 0 && proto::CommandOf({buffer.data(), static_cast<size_t>(n)}) == proto::kRegister &&
                proto::ParseRegister({buffer.data(), static_cast<size_t>(n)}, reg)) {
                auto resp = proto::BuildRegisterResp(Picture(reg, from, peers));
                server.SendTo(resp.data(), resp.size(), from);
                if (answered == std::chrono::steady_clock::time_point{}) answered = std::chrono::steady_clock::now();
            }
        }
        done = answered != std::chrono::steady_clock::time_point{} &&
               std::chrono::steady_clock::now() - answered > std::chrono::milliseconds(o.settleMs);
    }
    const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
    f.threads = StatusValue(status, "Threads:");
    f.rssKb = StatusValue(status, "VmRSS:");
    f.hwmKb = StatusValue(status, "VmHWM:");
    f.sizeKb = StatusValue(status, "VmSize:");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    f.peersMade = Count(ReadAll(root + "/lumo.log"), "new PEER");
    std::filesystem::remove_all(root);
    return done;
}

}  // namespace
}  // namespace lumo

int main(int argc, char** argv) {
    lumo::Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--program") o.program = argv[i + 1];
        else if (a == "--peers") o.peers = std::atoi(argv[i + 1]);
        else if (a == "--settle-ms") o.settleMs = std::atoi(argv[i + 1]);
    }
    if (o.program.empty() || o.peers < 0 || o.peers > 40000) {
        std::fprintf(stderr, "usage: peers_bench --program <lumo> [--peers 200] [--settle-ms 3000]\n");
        return 2;
    }
    std::printf("%-6s %-8s %-10s %-10s %-10s %s\n", "peers", "threads", "VmRSS kB", "VmHWM kB", "VmSize kB",
                "peers made");
    for (int peers : {0, o.peers}) {
        lumo::Figures f;
        if (!lumo::Run(o, peers, f)) {
            std::fprintf(stderr, "peers_bench: %s was not registered within 30 s\n", o.program.c_str());
            return 1;
        }
        std::printf("%-6d %-8ld %-10ld %-10ld %-10ld %zu\n", peers, f.threads, f.rssKb, f.hwmKb, f.sizeKb,
                    f.peersMade);
    }
    return 0;
}
