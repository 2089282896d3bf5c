// What the short texts a user types (network names, passwords, nicknames) may
// hold. The client stores its networks as "name:password:verified" lines in a
// one-value text store, so a ':' or a line break in a name or password would
// split a record on the next load; invalid UTF-8 and control characters would
// be shown garbled or break a log line. Every program checks with these, so a
// text refused by one is refused by all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumo {

enum class TextFault { kNone, kEmpty, kTooLong, kInvalidUtf8, kControl, kColon, kSpace };

// Not empty, at most 15 bytes, valid UTF-8, no control characters, no ':'
// and no space (the server ignores network names with a space).
TextFault CheckNetworkName(std::string_view name);
// At most 15 bytes, valid UTF-8, no control characters, no ':'.
TextFault CheckPassword(std::string_view password);
TextFault CheckNickname(std::string_view nickname);

// A short English reason, e.g. "contains a colon".
const char* TextFaultText(TextFault fault);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The longest prefix of at most `maxBytes` bytes that does not end inside a
// UTF-8 character.
std::string CutUtf8(std::string_view text, size_t maxBytes);

}  // namespace lumo
