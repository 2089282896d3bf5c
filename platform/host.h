// Facts about the host that the engine reports to the server.
#pragma once

#include "protocol/types.h"

namespace lumo::platform {

struct PhysicalAddress {
    Mac mac{};
    Ipv4 ip = 0;
};

class HostInfo {
public:
    virtual ~HostInfo() = default;
    // The MAC and IPv4 address of the PC's LAN adapter; zeros when none.
    virtual PhysicalAddress GetPhysicalIpMac() = 0;
};

// The first bus-attached interface (one with /sys/class/net/<name>/device)
// that carries a nonzero IPv4 address.
class LinuxHostInfo final : public HostInfo {
public:
    PhysicalAddress GetPhysicalIpMac() override;
};

// A fixed answer: tests give each engine a loopback address of its own.
class FixedHostInfo final : public HostInfo {
public:
    explicit FixedHostInfo(PhysicalAddress address) : address_(address) {}
    PhysicalAddress GetPhysicalIpMac() override { return address_; }

private:
    PhysicalAddress address_;
};

}  // namespace lumo::platform
