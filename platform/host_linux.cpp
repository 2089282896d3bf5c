/*
 * Picks the first nonzero IPv4 address that getifaddrs lists on an interface that has a device
 * link in sysfs, then reads that interface's MAC from sysfs.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/host.h"

namespace lumo::platform {
namespace {

bool BusAttached(const std::string& name) {
    struct stat st;
    return ::stat(("/sys/class/net/" + name + "/device").c_str(), &st) == 0;
}

Mac ReadMac(const std::string& name) {
    Mac mac{};
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string text;
    // An unreadable address file or text that does not parse leaves the MAC as zeros.
    if (in >> text) {
        if (auto parsed = ParseMac(text)) mac = *parsed;
    }
    return mac;
}

}  // namespace

PhysicalAddress LinuxHostInfo::GetPhysicalIpMac() {
    PhysicalAddress result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        Ipv4 ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        // Zero addresses and interfaces without a device link are skipped. The order of the
        // getifaddrs list decides which interface comes first.
        if (ip == 0 || !BusAttached(a->ifa_name)) continue;
        result.ip = ip;
        result.mac = ReadMac(a->ifa_name);
        break;
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace lumo::platform
