/*
 * Checks short user-typed texts, and trims text to a byte limit without splitting a character. The
 * public checks share CheckText. It tests length against kTextMax, then UTF-8 form through
 * IsValidUtf8 and SequenceLength, then scans the bytes for control bytes, ':' and space, and
 * returns the first fault it finds. TextFaultText turns a fault into a phrase.
 */
#include "protocol/text_rules.h"

#include <cstdint>

#include "protocol/types.h"

namespace lumo {
namespace {

// Length of the UTF-8 sequence that starts at text[i], or 0 when it is not a
// well-formed one.
size_t SequenceLength(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t min;
    uint32_t code;
    // The lead byte fixes the length, the smallest code point allowed for it and the payload bits.
    // For example, C3 A9 decodes to (0x03<<6)|0x29 = 0xE9, which is at least 0x80, so the length
    // is 2; C0 80 decodes to 0, which is below 0x80, so it is refused as overlong.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    // Callers keep i below text.size(), so this subtraction cannot wrap; a sequence cut short by
    // the end of the text is refused.
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

TextFault CheckText(std::string_view text, bool colonAllowed, bool spaceAllowed) {
    if (text.size() > kTextMax) return TextFault::kTooLong;
    if (!IsValidUtf8(text)) return TextFault::kInvalidUtf8;
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
        // Bytes from 0x80 up pass here, since their UTF-8 form was already checked above.
        if (b < 0x20 || b == 0x7F) return TextFault::kControl;
        if (c == ':' && !colonAllowed) return TextFault::kColon;
        if (c == ' ' && !spaceAllowed) return TextFault::kSpace;
    }
    return TextFault::kNone;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

TextFault CheckNetworkName(std::string_view name) {
    if (name.empty()) return TextFault::kEmpty;
    return CheckText(name, false, false);
}

TextFault CheckPassword(std::string_view password) { return CheckText(password, false, true); }

TextFault CheckNickname(std::string_view nickname) { return CheckText(nickname, false, true); }

const char* TextFaultText(TextFault fault) {
    switch (fault) {
        case TextFault::kNone: return "valid";
        case TextFault::kEmpty: return "is empty";
        case TextFault::kTooLong: return "is longer than 15 bytes";
        case TextFault::kInvalidUtf8: return "is not valid UTF-8";
        case TextFault::kControl: return "contains a control character";
        case TextFault::kColon: return "contains a colon";
        case TextFault::kSpace: return "contains a space";
    }
    return "is not valid";
}

std::string CutUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // For example, "aé" (61 C3 A9) with maxBytes 2: text[2] is A9, a continuation byte, so end
    // moves back to 1 and "a" is returned.
    size_t end = maxBytes;
    // Step back over continuation bytes to the lead byte of the character cut.
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

}  // namespace lumo
