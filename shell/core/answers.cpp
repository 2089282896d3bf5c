/*
 * Turns server packets for the shell into readable form. ParseControlReply decodes a control reply
 * into a ControlReply whose filled fields depend on its kind. DescribeControlReply and
 * ControlReplyDialogText each turn that structure into a message: the first gives a full sentence,
 * the second the shorter dialog wording. ParseJoinRequest reads an approve-join command into a
 * JoinRequest, which JoinRequestKey, DescribeJoinRequest and JoinRequestDialogLine turn into a key
 * and two texts.
 */
#include "shell/core/answers.h"

#include "protocol/packets.h"

namespace lumo::shell {
namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

bool ParseControlReply(std::span<const uint8_t> packet, ControlReply& out) {
    wire::Reader r(packet);
    // The fixed control size and the command are checked before out is cleared, so a rejected
    // packet leaves out untouched.
    if (!r.Has(0, proto::ctl::kSize) || r.U8(proto::hdr::kCommand) != proto::kControlReply)
        return false;
    out = {};
    out.kind = r.U8(proto::ctl::kKind);
    // Fields not read for a kind keep their cleared defaults, and an unknown kind is accepted with
    // only kind set.
    switch (out.kind) {
        case proto::ctl::kKindRegisterRefused:
            out.userLimit = r.U8(proto::ctl::kUserLimit) == proto::ctl::kUserLimitMark;
            out.serverVersion = r.U8(proto::ctl::kServerVersion);
            break;
        case proto::ctl::kKindPasswordFailed:
            out.otherIp = r.U32(proto::ctl::kSenderIp);
            out.mustLeave = r.U8(proto::ctl::kVerified) != 0;
            out.network = r.Text(proto::ctl::kNoticeNetwork, kTextField);
            break;
        case proto::ctl::kKindCreateRefused:
        case proto::ctl::kKindJoinRefused: {
            out.network = r.Text(proto::ctl::kNetwork, kTextField);
            // nul is the offset just past the name's text. The refusal counts as a limit only when
            // the three bytes from there are 0, kLimitMark and 0. Example: the name "lab" read at
            // kNetwork gives nul = kNetwork + 3, so the bytes at kNetwork+3, +4 and +5 are
            // checked.
            const size_t nul = proto::ctl::kNetwork + out.network.size();
            out.limitReached = r.U8(nul) == 0 && r.U8(nul + 1) == proto::ctl::kLimitMark && r.U8(nul + 2) == 0;
            break;
        }
        default:
            break;
    }
    // The result is the reader's ok() after all the reads, not just the earlier size check, so it
    // also covers the kind-specific reads, such as those past the name.
    return r.ok();
}

std::string VersionText(uint8_t version) {
    // The tens part becomes the major number and the last digit the minor one: 23 gives "2.3", 105
    // gives "10.5", 7 gives "0.7".
    return std::to_string(version / 10) + "." + std::to_string(version % 10);
}

std::string DescribeControlReply(const ControlReply& c) {
    switch (c.kind) {
        case proto::ctl::kKindRegisterRefused:
            // userLimit separates a full server from a version mismatch; only the mismatch text
            // names both versions.
            if (c.userLimit)
                return "the server refused to register this PC: it already serves its maximum "
                       "number of PCs";
            return "the server refused to register this PC: the server's version is " +
                   VersionText(c.serverVersion) + ", this software's is " + kOwnVersionText +
                   "; ask the administrator for the matching version";
        case proto::ctl::kKindPasswordFailed:
            // mustLeave comes from the verified byte. When it is set, the text tells the user to
            // leave and join again; when it is clear, the text reports that the two nodes cannot
            // talk.
            if (c.mustLeave)
                return "wrong password for network " + Quoted(c.network) + ": " +
                       IpText(c.otherIp) +
                       ", which holds the verified password, cannot read your traffic; leave the "
                       "network and join again with the right password";
            return "password mismatch in network " + Quoted(c.network) + " with " +
                   IpText(c.otherIp) + ": the two nodes cannot communicate";
        case proto::ctl::kKindCreateRefused:
            if (c.limitReached)
                return "cannot create network " + Quoted(c.network) +
                       ": the server already holds its maximum number of networks";
            return "cannot create network " + Quoted(c.network) +
                   ": a network of that name already exists";
        case proto::ctl::kKindJoinRefused:
            if (c.limitReached)
                return "cannot join network " + Quoted(c.network) +
                       ": the network already has its maximum number of members";
            return "cannot join network " + Quoted(c.network) + ": no network of that name exists";
        default:
            return "control reply of unknown kind " + std::to_string(c.kind);
    }
}

std::string ControlReplyDialogText(const ControlReply& c) {
    switch (c.kind) {
        case proto::ctl::kKindRegisterRefused:
            // An empty string is returned for a version refusal and for unknown kinds, the cases
            // that have no dialog wording here.
            return c.userLimit ? "Fail to login. The users in total have reached the maximum." : "";
        case proto::ctl::kKindPasswordFailed:
            if (c.mustLeave)
                return "Incongruous with the password " + c.network + " : " + IpText(c.otherIp) +
                       " and will exit from the network. ";
            return "Incongruous with the password " + c.network + " : " + IpText(c.otherIp) +
                   ", and cannot communicate normally.";
        case proto::ctl::kKindCreateRefused:
            if (c.limitReached)
                return "Fail to create the network:\"" + c.network +
                       "\".\n Networks in total reach the maximum.";
            return "Failed to create the network: \n  \u201c" + c.network +
                   "\u201d has  already existed";
        case proto::ctl::kKindJoinRefused:
            if (c.limitReached)
                return "Fail to join the network:\"" + c.network +
                       "\".\n  Users of the network in total  reach the maximum.";
            return "Failed to join in the network: \n \u201c" + c.network + "\u201d doesn't existed";
        default:
            return "";
    }
}

bool ParseJoinRequest(std::span<const uint8_t> packet, JoinRequest& out) {
    proto::NetCommand c;
    // Any other command, or a packet that ParseNetCommand rejects, gives false and leaves out
    // unchanged.
    if (!proto::ParseNetCommand(packet, c) || c.command != proto::kApproveJoin) return false;
    out.network = c.name;
    out.joinerMac = c.mac;
    out.joinerIp = c.virtualIp;
    return true;
}

// The name and the address text are joined with nothing between them, so the same joiner asking
// again for the same network yields the same key.
std::string JoinRequestKey(const JoinRequest& j) { return j.network + IpText(j.joinerIp); }

std::string DescribeJoinRequest(const JoinRequest& j) {
    return IpText(j.joinerIp) + " (MAC " + MacText(j.joinerMac) + ") asks to join network " +
           Quoted(j.network);
}

std::string JoinRequestDialogLine(const JoinRequest& j) {
    return IpText(j.joinerIp) + " Request to join in " + j.network;
}

}  // namespace lumo::shell
