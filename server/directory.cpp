/*
 * Owns each peer record once, in byMac_ keyed by MAC text, with byIp_ pointing at the same records
 * by address. The free functions turn sets into text with every element followed by one space, and
 * back.
 */
#include "server/directory.h"

#include <utility>

namespace lumo::server {

PeerRecord* PeerDirectory::FindByIp(Ipv4 ip) const {
    auto it = byIp_.find(ip);
    return it == byIp_.end() ? nullptr : it->second;
}

PeerRecord* PeerDirectory::FindByMac(const std::string& macText) const {
    auto it = byMac_.find(macText);
    return it == byMac_.end() ? nullptr : it->second.get();
}

bool PeerDirectory::Insert(const std::string& macText, std::unique_ptr<PeerRecord> record) {
    // A record whose MAC or IP is already present is refused and destroyed with its unique_ptr.
    if (byMac_.count(macText) || byIp_.count(record->ip)) return false;
    // The pointer is taken before the move; the object stays put, so it remains valid while byMac_
    // owns it.
    byIp_[record->ip] = record.get();
    byMac_.emplace(macText, std::move(record));
    return true;
}

void PeerDirectory::Clear() {
    byIp_.clear();
    byMac_.clear();
}

namespace {

template <typename Set, typename Text>
std::string Encode(const Set& set, Text text) {
    std::string out;
    for (const auto& element : set) {
        out += text(element);
        out += ' ';
    }
    return out;
}

// Calls take(element) for each element that a space ends.
template <typename Take>
void Split(std::string_view text, Take take) {
    // Text after the last space is not taken, and runs of spaces yield nothing: "a  b c" gives a
    // and b.
    size_t start = 0;
    for (size_t space = text.find(' '); space != std::string_view::npos;
         space = text.find(' ', start)) {
        if (space > start) take(text.substr(start, space - start));
        start = space + 1;
    }
}

}  // namespace

std::string EncodeIps(const std::set<Ipv4>& ips) { return Encode(ips, IpText); }

std::string EncodeNames(const std::set<std::string>& names) {
    return Encode(names, [](const std::string& s) -> const std::string& { return s; });
}

std::set<Ipv4> DecodeIps(std::string_view text) {
    std::set<Ipv4> out;
    Split(text, [&](std::string_view element) {
        // Elements that do not parse as addresses are dropped.
        if (auto ip = ParseIpv4(element)) out.insert(*ip);
    });
    return out;
}

std::set<std::string> DecodeNames(std::string_view text) {
    std::set<std::string> out;
    Split(text, [&](std::string_view element) { out.emplace(element); });
    return out;
}

}  // namespace lumo::server
