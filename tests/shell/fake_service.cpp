/*
 * Fakes the client service on a loopback UDP socket whose port the system picks, served by a
 * background thread. Run handles each datagram. A shell hello records its sender as the shell,
 * counts it, keeps its nickname and, when answering, replies with a report built from the current
 * state. Any other datagram is stored in commands_ and handed to the reaction registered for its
 * code. Tests change the state and reactions, push datagrams to the shell, and block on changed_
 * until commands or hellos arrive; helpers build canned states, replies and byte strings.
 */
#include "fake_service.h"

#include <chrono>
#include <cstdlib>

namespace lumo::testing {

FakeService::FakeService() {
    // Port 0 lets the system pick a free port, which is read back next for address().
    socket_ = platform::UdpSocket::Bind(platform::kLoopback, 0);
    if (!socket_.valid()) std::abort();  // no loopback socket: no test can run
    port_ = socket_.LocalPort();
    // Started last, once socket_ and port_ are set, since Run uses both.
    thread_ = std::thread([this] { Run(); });
}

FakeService::~FakeService() {
    // join waits for Run to leave its loop before the socket and state are destroyed.
    stop_.Set();
    thread_.join();
}

std::string FakeService::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeService::SetState(const proto::StateReport& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

proto::StateReport FakeService::State() {
    std::lock_guard lock(mutex_);
    return state_;
}

void FakeService::EditState(const std::function<void(proto::StateReport&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(state_);
}

void FakeService::SetAnswering(bool answering) {
    std::lock_guard lock(mutex_);
    answering_ = answering;
}

void FakeService::OnCommand(uint8_t code, Reaction reaction) {
    std::lock_guard lock(mutex_);
    reactions_[code] = std::move(reaction);
}

bool FakeService::SendToShell(const std::vector<uint8_t>& datagram) {
    std::optional<platform::Endpoint> shell;
    {
        std::lock_guard lock(mutex_);
        shell = shell_;
    }
    // Copied under the lock and sent outside it; returns false until a hello has shown where the
    // shell is.
    return shell && socket_.SendTo(datagram.data(), datagram.size(), *shell);
}

std::vector<std::vector<uint8_t>> FakeService::Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::optional<std::vector<uint8_t>> FakeService::WaitCommand(uint8_t code, int timeoutMs) {
    std::unique_lock lock(mutex_);
    std::optional<std::vector<uint8_t>> found;
    // Commands received before the call count too, and the first one with the code, in arrival
    // order, is returned.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& c : commands_)
            if (proto::CommandOf(c) == code) {
                found = c;
                return true;
            }
        return false;
    });
    return found;
}

// Hellos are not stored in commands_, so they never count here.
bool FakeService::WaitCommandCount(size_t count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return commands_.size() >= count; });
}

bool FakeService::WaitHellos(size_t count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return hellos_ >= count; });
}

size_t FakeService::Hellos() {
    std::lock_guard lock(mutex_);
    return hellos_;
}

std::string FakeService::LastHelloNickname() {
    std::lock_guard lock(mutex_);
    return helloNickname_;
}

void FakeService::Run() {
    std::vector<uint8_t> buffer(65536);
    // Only a return of 1 leads to reading a datagram; any other result, such as stop_ being set,
    // leaves the loop.
    while (platform::WaitAny({&stop_}, {socket_.fd()}, platform::kWaitForever) == 1) {
        platform::Endpoint from;
        bool truncated = false;
        int error = 0;
        ssize_t n = socket_.RecvFrom(buffer.data(), buffer.size(), from, &truncated, &error);
        // Failed and empty reads are skipped, and the wait resumes.
        if (n <= 0) continue;
        std::vector<uint8_t> packet(buffer.begin(), buffer.begin() + n);
        const uint8_t code = proto::CommandOf(packet);
        // A hello is handled here and never reaches commands_ or the reactions.
        if (code == proto::kShellHello) {
            std::vector<uint8_t> report;
            {
                std::lock_guard lock(mutex_);
                shell_ = from;
                ++hellos_;
                wire::Reader r(packet);
                helloNickname_ = r.Text(proto::hello::kNickname, kTextField);
                // Built under the lock from a consistent state and sent after it is released. When
                // not answering, the hello is still recorded and counted.
                if (answering_) report = proto::BuildStateReport(state_);
            }
            // Notified after the lock is released, so woken waiters can take it at once.
            changed_.notify_all();
            if (!report.empty()) socket_.SendTo(report.data(), report.size(), from);
            continue;
        }
        Reaction reaction;
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(packet);
            auto it = reactions_.find(code);
            if (it != reactions_.end()) reaction = it->second;
        }
        changed_.notify_all();
        // The reaction was copied under the lock and is called outside it, because it may call
        // back into this object, e.g. SendToShell or EditState, which take mutex_.
        if (reaction) reaction(packet, *this);
    }
}

proto::StateReport ConnectedState() {
    proto::StateReport s;
    s.virtualMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    s.virtualIp = MakeIpv4(10, 0, 0, 2);
    s.publicIp = MakeIpv4(198, 18, 0, 5);
    s.publicPort = 10101;
    s.lanIp = MakeIpv4(198, 18, 1, 5);
    s.servicePort = 10101;
    return s;
}

shell::ControlReply Reply(uint8_t kind, const std::function<void(shell::ControlReply&)>& set) {
    shell::ControlReply r;
    r.kind = kind;
    // An empty set leaves only the kind filled in.
    if (set) set(r);
    return r;
}

// Characters that are not hex digits are skipped, so spaces may separate bytes: "0a 1B" appends
// 0x0a and 0x1b.
Bytes& Bytes::Hex(std::string_view hex) {
    int pending = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (pending < 0) {
            pending = v;
        } else {
            bytes_.push_back(static_cast<uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    if (pending >= 0) std::abort();  // an odd digit count is a typo in the test
    return *this;
}

Bytes& Bytes::Zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
}

Bytes& Bytes::Text(std::string_view text, size_t field) {
    // The text must be shorter than field, which leaves at least one zero byte: "ab" in a field of
    // 4 appends 'a', 'b', 0, 0.
    if (text.size() >= field) std::abort();
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return Zeros(field - text.size());
}

// Each byte becomes two lowercase digits, with a space between bytes: {0x0a, 0x1b} gives "0a 1b".
std::string HexOf(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

}  // namespace lumo::testing
