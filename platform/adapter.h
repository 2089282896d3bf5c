// The virtual Ethernet adapter, as the client engine needs it. On Linux it is
// a persistent TAP interface (tap_linux.h); tests use MemoryAdapter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/offloads.h"
#include "protocol/types.h"

namespace lumo::platform {

// The component id that marks the system's adapter (its interface alias on Linux).
constexpr const char* kAdapterComponentId = "LumoAdapter";
constexpr size_t kMaxFrame = 4096;
// ReadFrame without waiting found no frame queued.
constexpr ssize_t kNoFrame = -2;

class Adapter {
public:
    virtual ~Adapter() = default;

    // Names of the adapters whose component id equals `componentId`, ignoring case.
    virtual std::vector<std::string> Discover(const std::string& componentId) = 0;
    // Opens the named adapter's frame device; on failure *error holds errno.
    virtual bool Attach(const std::string& name, int* error) = 0;
    // 0 while not attached.
    virtual unsigned InterfaceIndex() const = 0;
    virtual std::optional<Mac> GetMac() = 0;
    // Gives the host its address on the adapter (in place of a DHCP answer).
    virtual bool SetAddress(Ipv4 ip, Ipv4 netmask) = 0;
    // Link up, carrier on, room for bursts of frames to the reader.
    virtual bool SetMediaConnected() = 0;
    virtual bool SetMtu(unsigned mtu) = 0;
    // True when the adapter with `mac` carries `ip` among its addresses.
    virtual bool HasAddress(const Mac& mac, Ipv4 ip) = 0;
    // Reads one whole frame: its length, 0 when `stop` is set, -1 on a read
    // error (*error = errno). With `wait` it blocks until a frame comes or
    // the stop; without, it returns kNoFrame at once when none is queued.
    virtual ssize_t ReadFrame(uint8_t* buffer, size_t capacity, const Event& stop, int* error, bool wait) = 0;
    // Blocks until a frame may be read (true) or `stop` is set (false).
    virtual bool WaitReadable(const Event& stop) = 0;
    // Writes one whole frame.
    virtual bool WriteFrame(const uint8_t* frame, size_t length) = 0;
    // Writes frames received together, in order; false when any was not
    // written. An adapter may join frames of one TCP flow on the way.
    virtual bool WriteFrames(std::span<const std::span<const uint8_t>> frames) {
        bool ok = true;
        for (auto frame : frames) ok = WriteFrame(frame.data(), frame.size()) && ok;
        return ok;
    }
    // The adapter's offloads in use (tap-*; the others are false).
    virtual Offloads OffloadsInUse() const { return {false, false, false, false}; }
    // Permanent neighbour (ARP) entries on the adapter; results are not reported.
    virtual void AddNeighbor(Ipv4 ip, const Mac& mac) = 0;
    virtual void DeleteNeighbor(Ipv4 ip, const Mac& mac) = 0;
};

// An adapter whose frames pass through queues: Inject() is a frame the host
// sends out through the adapter, Written() what the engine wrote into it.
class MemoryAdapter final : public Adapter {
public:
    explicit MemoryAdapter(const Mac& mac, std::string name = "lumo0");

    // The adapters Discover() reports (by default the one named at construction).
    void SetCandidates(std::vector<std::string> names);
    void Inject(std::vector<uint8_t> frame);
    // Waits up to timeoutMs for a frame written by the engine.
    std::optional<std::vector<uint8_t>> WaitWritten(int timeoutMs);
    std::set<std::pair<Ipv4, std::string>> Neighbors() const;
    Ipv4 Address() const;
    bool MediaConnected() const;

    std::vector<std::string> Discover(const std::string& componentId) override;
    bool Attach(const std::string& name, int* error) override;
    unsigned InterfaceIndex() const override;
    std::optional<Mac> GetMac() override;
    bool SetAddress(Ipv4 ip, Ipv4 netmask) override;
    bool SetMediaConnected() override;
    bool SetMtu(unsigned mtu) override;
    unsigned Mtu() const;
    bool HasAddress(const Mac& mac, Ipv4 ip) override;
    ssize_t ReadFrame(uint8_t* buffer, size_t capacity, const Event& stop, int* error, bool wait) override;
    bool WaitReadable(const Event& stop) override;
    bool WriteFrame(const uint8_t* frame, size_t length) override;
    void AddNeighbor(Ipv4 ip, const Mac& mac) override;
    void DeleteNeighbor(Ipv4 ip, const Mac& mac) override;

private:
    const Mac mac_;
    const std::string name_;
    Event outgoingReady_;  // set while outgoing_ holds frames
    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable writtenCv_;
    std::vector<std::string> candidates_;
    bool attached_ = false;
    Ipv4 address_ = 0;
    bool media_ = false;
    unsigned mtu_ = 1500;
    std::deque<std::vector<uint8_t>> outgoing_;
    std::deque<std::vector<uint8_t>> written_;
    std::set<std::pair<Ipv4, std::string>> neighbors_;
};

}  // namespace lumo::platform
