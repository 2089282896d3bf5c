#include "shell/core/text_checks.h"

#include "protocol/types.h"

namespace lumo::shell {

TextCheck CheckNewNetworkName(std::string_view name) {
    if (name.size() < kNetworkNameMin) return {true, TextFault::kNone};
    return {false, CheckNetworkName(name)};
}

TextCheck CheckNewPassword(std::string_view password) {
    if (password.size() < kPasswordMin) return {true, TextFault::kNone};
    return {false, CheckPassword(password)};
}

TextCheck CheckJoinPassword(std::string_view password) { return {false, CheckPassword(password)}; }

TextCheck CheckName(std::string_view name, bool allowEmpty) {
    if (name.empty()) return {false, allowEmpty ? TextFault::kNone : TextFault::kEmpty};
    return {false, CheckNickname(name)};
}

std::string DescribeFault(std::string_view what, std::string_view value, TextFault fault) {
    return std::string(what) + " \"" + std::string(value) + "\" " + TextFaultText(fault);
}

std::string FieldText(std::string_view text) { return CutUtf8(text, kTextMax); }

}  // namespace lumo::shell
