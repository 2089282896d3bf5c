// The virtual adapter on Linux: a persistent TAP interface whose interface
// alias (ifalias) is the component id. kenvar creates and removes such
// interfaces; the client service attaches to the one it finds.
//
// Attach before the read and write threads start; after that the object is
// only read, so ReadFrame, WriteFrame and the neighbour calls may run on
// different threads at once.
#pragma once

#include <string>
#include <vector>

#include "platform/adapter.h"
#include "platform/fd.h"

namespace lumo::platform {

// Name pattern of new interfaces: the kernel picks the first free lumoN.
constexpr const char* kTapNamePattern = "lumo%d";

// The TAP interfaces whose alias equals `alias` ignoring case, sorted by name.
std::vector<std::string> FindTapInterfaces(const std::string& alias);
// Creates a persistent TAP interface named after `pattern` (a "%d" in it is
// the first free number) with the given alias. Its name, or empty with
// *error = errno.
std::string CreatePersistentTap(const std::string& pattern, const std::string& alias, int* error);
// Removes a persistent TAP interface; fails with EBUSY while a program is
// attached to it, with ENODEV when `name` is not a TAP interface.
bool DeletePersistentTap(const std::string& name, int* error);

class TapAdapter final : public Adapter {
public:
    TapAdapter() = default;

    const std::string& Name() const { return name_; }

    std::vector<std::string> Discover(const std::string& componentId) override;
    bool Attach(const std::string& name, int* error) override;
    unsigned InterfaceIndex() const override { return index_; }
    std::optional<Mac> GetMac() override;
    bool SetAddress(Ipv4 ip, Ipv4 netmask) override;
    bool SetMediaConnected() override;
    bool SetMtu(unsigned mtu) override;
    bool HasAddress(const Mac& mac, Ipv4 ip) override;
    ssize_t ReadFrame(uint8_t* buffer, size_t capacity, const Event& stop, int* error, bool wait) override;
    bool WaitReadable(const Event& stop) override;
    bool WriteFrame(const uint8_t* frame, size_t length) override;
    void AddNeighbor(Ipv4 ip, const Mac& mac) override;
    void DeleteNeighbor(Ipv4 ip, const Mac& mac) override;

private:
    static constexpr unsigned kReadsBetweenStopChecks = 64;
    // Frames the host may queue for the reader (the kernel's default is 1000).
    static constexpr int kTransmitQueueFrames = 4000;

    UniqueFd tap_;  // the /dev/net/tun descriptor attached to name_, non-blocking
    unsigned readsWithoutWait_ = 0;  // the reading thread's alone
    std::string name_;
    unsigned index_ = 0;
};

}  // namespace lumo::platform
