#include "bench/server/own_server.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace lumo::bench {

using Clock = std::chrono::steady_clock;

bool OwnServer::Start(const std::string& program, uint16_t port) {
    char pattern[] = "/tmp/lumo-server-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return false;
    dir_ = pattern;
    ::setenv("LUMO_DATA_DIR", dir_.c_str(), 1);
    const std::string out = dir_ + "/server.out";
    int error = 0;
    process_ = platform::SpawnDetached({program, "-" + std::to_string(port)}, out, &error);
    if (!process_) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(error));
        return false;
    }
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("RecvThread starting...") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "server did not come up\n");
    return false;
}

OwnServer::~OwnServer() {
    if (process_ && platform::IsAlive(*process_)) {
        ::kill(process_->pid, SIGTERM);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (platform::IsAlive(*process_) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (platform::IsAlive(*process_)) ::kill(process_->pid, SIGKILL);
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::optional<double> CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace lumo::bench
