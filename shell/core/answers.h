// The service's answers that are not state: control replies (99) and join
// requests (108), decoded from their bytes and put into words.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/types.h"

namespace lumo::shell {

// A control reply of any kind. Which fields mean something depends on `kind`.
struct ControlReply {
    uint8_t kind = 0;
    // Kind 1, registration refused: the server's user limit (byte 14 = 'm'),
    // or else a protocol mismatch with the server's version at byte 13.
    bool userLimit = false;
    uint8_t serverVersion = 0;
    // Kind 2, password notice: the other node, and whether its own password
    // is verified, so that this node is the one that must leave.
    Ipv4 otherIp = 0;
    bool mustLeave = false;
    // Kinds 2, 3 and 4.
    std::string network;
    // Kinds 3 and 4: the name is followed by "0", the server's limit of
    // networks (3) or of members in the network (4).
    bool limitReached = false;
    bool operator==(const ControlReply&) const = default;
};

// False for a datagram shorter than the 37 bytes every form has, or not a 99.
bool ParseControlReply(std::span<const uint8_t> packet, ControlReply& out);

// One line for a person: what happened and, where there is one, what to do.
std::string DescribeControlReply(const ControlReply& reply);
// The text the desktop shell shows for the reply in its dialogs; empty for
// the kinds that have no text of their own (a version mismatch opens the
// version dialog, unknown kinds are ignored).
std::string ControlReplyDialogText(const ControlReply& reply);
// A version byte v as "v/10.v%10": 16 -> "1.6".
std::string VersionText(uint8_t version);
// The software version this shell speaks, as the version dialog shows it.
constexpr const char* kOwnVersionText = "1.6";

// A join request that the server sends to a network's administrators.
struct JoinRequest {
    std::string network;
    Mac joinerMac{};
    Ipv4 joinerIp = 0;
    bool operator==(const JoinRequest&) const = default;
};

// False for anything shorter than the 56-byte command or not a 108.
bool ParseJoinRequest(std::span<const uint8_t> packet, JoinRequest& out);
// Key of the shell's join request list: the name followed by the dotted joiner.
std::string JoinRequestKey(const JoinRequest& request);
// One line for a person.
std::string DescribeJoinRequest(const JoinRequest& request);
// The line of the shell's join request dialog.
std::string JoinRequestDialogLine(const JoinRequest& request);

}  // namespace lumo::shell
