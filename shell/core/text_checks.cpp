/*
 * Wraps the stored-settings rules of text_rules.h with the dialogs' minimum lengths. It also turns
 * a failed check into one sentence that names the field and quotes the value.
 */
#include "shell/core/text_checks.h"

#include "protocol/types.h"

namespace lumo::shell {

// A name under kNetworkNameMin is reported only as too short, with no fault, so "ab" never reaches
// CheckNetworkName; from 3 bytes on, the stored rules decide.
TextCheck CheckNewNetworkName(std::string_view name) {
    if (name.size() < kNetworkNameMin) return {true, TextFault::kNone};
    return {false, CheckNetworkName(name)};
}

TextCheck CheckNewPassword(std::string_view password) {
    if (password.size() < kPasswordMin) return {true, TextFault::kNone};
    return {false, CheckPassword(password)};
}

TextCheck CheckJoinPassword(std::string_view password) { return {false, CheckPassword(password)}; }

// Empty is caught here as kEmpty; otherwise the '?' flag is set alongside whatever fault
// CheckNickname finds.
TextCheck CheckOwnNickname(std::string_view name) {
    if (name.empty()) return {false, TextFault::kEmpty};
    return {false, CheckNickname(name), name[0] == '?'};
}

TextCheck CheckGivenName(std::string_view name) { return {false, CheckNickname(name)}; }

// Length problems come first and quote value.size() in bytes; a content fault comes next; only a
// check whose sole problem is the '?' reaches the last line.
std::string DescribeCheck(std::string_view what, std::string_view value, const TextCheck& check,
                          std::string_view lengths) {
    if (check.ok()) return {};
    const std::string quoted = std::string(what) + " \"" + std::string(value) + "\"";
    if (check.tooShort || check.fault == TextFault::kTooLong || check.fault == TextFault::kEmpty)
        return quoted + " has " + std::to_string(value.size()) + " bytes; it must have " + std::string(lengths);
    if (check.fault != TextFault::kNone) return quoted + " " + TextFaultText(check.fault);
    return quoted + " begins with \"?\"";
}

std::string FieldText(std::string_view text) { return CutUtf8(text, kTextMax); }

}  // namespace lumo::shell
