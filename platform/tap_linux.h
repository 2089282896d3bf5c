// The virtual adapter on Linux: a persistent TAP interface whose interface
// alias (ifalias) is the component id. kenvar creates and removes such
// interfaces; the client service attaches to the one it finds.
//
// Attach before the read and write threads start; after that ReadFrame,
// WriteFrame(s) and the neighbour calls may run on different threads at
// once, ReadFrame on one thread at a time.
//
// With offloads the device is opened with a virtio-net header: the host
// hands over TCP segments of up to 64 KiB, which ReadFrame cuts into frames
// of the interface's MTU, and WriteFrames joins frames of one TCP flow into
// such segments again. Without them (or where the kernel refuses them) it
// reads and writes plain frames.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/adapter.h"
#include "platform/fd.h"
#include "platform/offloads.h"
#include "platform/tap_offload.h"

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
// Switches a TAP interface's offloads off while no program is attached to
// it, so that a program that reads it without a virtio-net header (an older
// lumo put back by an update) gets plain frames, not 64 KiB segments.
bool ClearTapOffloads(const std::string& name, int* error);

class TapAdapter final : public Adapter {
public:
    // Only the tap-* offloads are the adapter's.
    explicit TapAdapter(Offloads offloads = {}) : wanted_(offloads) {}
    ~TapAdapter() override;
    TapAdapter(const TapAdapter&) = delete;
    TapAdapter& operator=(const TapAdapter&) = delete;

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
    bool WriteFrames(std::span<const std::span<const uint8_t>> frames) override;
    // Since Attach: those wanted that the kernel took.
    Offloads OffloadsInUse() const override { return inUse_; }
    void AddNeighbor(Ipv4 ip, const Mac& mac) override;
    void DeleteNeighbor(Ipv4 ip, const Mac& mac) override;

private:
    static constexpr unsigned kReadsBetweenStopChecks = 64;
    // Frames the host may queue for the reader (the kernel's default is 1000).
    static constexpr int kTransmitQueueFrames = 4000;
    // The largest packet the device hands over with offloads: its header,
    // an IP packet of 64 KiB and the Ethernet header with a VLAN tag.
    static constexpr size_t kSegmentBuffer = offload::kVnetHdrLength + 65536 + 18;

    // Sets the device's offloads to those wanted that the kernel offers.
    void SetOffloads();
    // Writes one packet (a virtio-net header and a frame, in parts) at once.
    bool WritePacket(offload::Coalescer::Parts parts);

    const Offloads wanted_;
    Offloads inUse_{false, false, false, false};
    bool vnetHeader_ = false;  // reads and writes carry a virtio-net header
    UniqueFd tap_;  // the /dev/net/tun descriptor attached to name_, non-blocking
    std::string name_;
    unsigned index_ = 0;
    std::atomic<unsigned> mtu_{1500};  // what segments are cut to

    // The reading thread's alone.
    unsigned readsWithoutWait_ = 0;
    std::vector<uint8_t> segment_;  // the last segment read, cut by segmenter_
    offload::Segmenter segmenter_;

    std::mutex writeLock_;  // guards coalescer_
    offload::Coalescer coalescer_;
};

}  // namespace lumo::platform
