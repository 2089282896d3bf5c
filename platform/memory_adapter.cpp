/*
 * Keeps a network adapter entirely in memory behind one mutex. Frames queued by Inject come out of
 * ReadFrame in order, and frames passed to WriteFrame wait in a second queue until WaitWritten
 * takes them. The outgoingReady_ event is set while the injected queue holds a frame, so ReadFrame
 * and WaitReadable can block on it together with a stop event. Address, media state, MTU and
 * neighbour entries are only stored and read back.
 */
#include "platform/adapter.h"

#include <strings.h>

#include <chrono>
#include <cstring>

namespace lumo::platform {

// The candidate list starts as just the adapter's own name, so Discover offers the one name Attach
// accepts until SetCandidates replaces the list.
MemoryAdapter::MemoryAdapter(const Mac& mac, std::string name)
    : mac_(mac), name_(std::move(name)), candidates_{name_} {}

void MemoryAdapter::SetCandidates(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    candidates_ = std::move(names);
}

void MemoryAdapter::Inject(std::vector<uint8_t> frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.push_back(std::move(frame));
    outgoingReady_.Set();
}

std::optional<std::vector<uint8_t>> MemoryAdapter::WaitWritten(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wake-ups; frames come out oldest first, and nullopt
    // means none arrived within timeoutMs.
    if (!writtenCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !written_.empty(); }))
        return std::nullopt;
    auto frame = std::move(written_.front());
    written_.pop_front();
    return frame;
}

std::set<std::pair<Ipv4, std::string>> MemoryAdapter::Neighbors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return neighbors_;
}

Ipv4 MemoryAdapter::Address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

bool MemoryAdapter::MediaConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return media_;
}

std::vector<std::string> MemoryAdapter::Discover(const std::string& componentId) {
    // The component id is compared without regard to case; any other id finds nothing.
    if (strcasecmp(componentId.c_str(), kAdapterComponentId) != 0) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return candidates_;
}

bool MemoryAdapter::Attach(const std::string& name, int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the name given at construction attaches, and a failed attach also clears an earlier
    // success.
    attached_ = name == name_;
    if (!attached_ && error) *error = ENODEV;
    return attached_;
}

unsigned MemoryAdapter::InterfaceIndex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Index 1 stands for the attached adapter and 0 for none.
    return attached_ ? 1 : 0;
}

std::optional<Mac> MemoryAdapter::GetMac() { return mac_; }

// The second address is accepted and ignored.
bool MemoryAdapter::SetAddress(Ipv4 ip, Ipv4) {
    std::lock_guard<std::mutex> lock(mutex_);
    address_ = ip;
    return true;
}

bool MemoryAdapter::SetMediaConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    media_ = true;
    return true;
}

bool MemoryAdapter::SetMtu(unsigned mtu) {
    std::lock_guard<std::mutex> lock(mutex_);
    mtu_ = mtu;
    return true;
}

unsigned MemoryAdapter::Mtu() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mtu_;
}

bool MemoryAdapter::HasAddress(const Mac& mac, Ipv4 ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A zero ip never matches, even while no address has been set.
    return mac == mac_ && ip != 0 && ip == address_;
}

ssize_t MemoryAdapter::ReadFrame(uint8_t* buffer, size_t capacity, const Event& stop, int*, bool wait) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!outgoing_.empty()) {
                auto frame = std::move(outgoing_.front());
                outgoing_.pop_front();
                // The event is reset along with taking the last frame, so a later wait blocks
                // instead of waking at once.
                if (outgoing_.empty()) outgoingReady_.Reset();
                // A frame longer than capacity is cut to capacity bytes, and the rest is lost.
                size_t n = frame.size() < capacity ? frame.size() : capacity;
                std::memcpy(buffer, frame.data(), n);
                return static_cast<ssize_t>(n);
            }
        }
        if (!wait) return kNoFrame;
        // WaitAny reports which event fired by its index. Only index 1, the injected queue, leads
        // to another try, and anything else returns 0. The loop goes round because another reader
        // may have taken the frame first.
        int r = WaitAny({&stop, &outgoingReady_}, {}, kWaitForever);
        if (r != 1) return 0;
    }
}

bool MemoryAdapter::WaitReadable(const Event& stop) { return WaitAny({&stop, &outgoingReady_}, {}, kWaitForever) == 1; }

bool MemoryAdapter::WriteFrame(const uint8_t* frame, size_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.emplace_back(frame, frame + length);
    }
    // Waiters are woken after the lock is released, so they can take it at once.
    writtenCv_.notify_all();
    return true;
}

void MemoryAdapter::AddNeighbor(Ipv4 ip, const Mac& mac) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries are kept by address and MAC text, so adding the same pair twice stores one entry.
    neighbors_.insert({ip, MacText(mac)});
}

void MemoryAdapter::DeleteNeighbor(Ipv4 ip, const Mac& mac) {
    std::lock_guard<std::mutex> lock(mutex_);
    neighbors_.erase({ip, MacText(mac)});
}

}  // namespace lumo::platform
