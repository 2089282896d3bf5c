// The checks of the texts a user types for a network, a password or a
// nickname, shared by the shell's dialogs and lumoctl: the stored-settings
// rules of protocol/text_rules.h plus the dialogs' minimum lengths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/text_rules.h"

namespace lumo::shell {

// Minimum lengths in bytes: a network name 3, a new network's password 6.
constexpr size_t kNetworkNameMin = 3;
constexpr size_t kPasswordMin = 6;

struct TextCheck {
    bool tooShort = false;             // below the minimum length
    TextFault fault = TextFault::kNone;
    bool questionMark = false;         // a nickname starting with '?', which the
                                       // server reads as "keep the nickname"
    bool ok() const { return !tooShort && fault == TextFault::kNone && !questionMark; }
};

// A network name to create or join: 3 to 15 bytes, no space, no ':'.
TextCheck CheckNewNetworkName(std::string_view name);
// The password of a network being created: 6 to 15 bytes.
TextCheck CheckNewPassword(std::string_view password);
// The password given to join: any length up to 15 bytes, also empty.
TextCheck CheckJoinPassword(std::string_view password);
// A nickname (not empty, not starting with '?'), or a given name (empty
// means none).
TextCheck CheckOwnNickname(std::string_view name);
TextCheck CheckGivenName(std::string_view name);

// Why a text fails its check, naming the field and quoting the value as
// typed (the caller makes it printable): "the network name \"my net\"
// contains a space", "the password \"short\" has 5 bytes; it must have 6 to
// 15" (`lengths` says the allowed lengths). Empty when the check passed.
std::string DescribeCheck(std::string_view what, std::string_view value, const TextCheck& check,
                          std::string_view lengths);

// What a text field keeps of `text`: at most 15 bytes, cut between
// characters.
std::string FieldText(std::string_view text);

}  // namespace lumo::shell
