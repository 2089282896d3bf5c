// The checks every program applies to names, passwords and nicknames.
#include <gtest/gtest.h>

#include <string>

#include "protocol/text_rules.h"

namespace lumo {
namespace {

struct Case {
    std::string text;
    TextFault name;
    TextFault password;
};

TEST(TextRules, NamesAndPasswords) {
    // Fifteen bytes is the longest text accepted; the sixteenth byte gives kTooLong for every
    // check.
    const Case cases[] = {
        {"office", TextFault::kNone, TextFault::kNone},
        {"", TextFault::kEmpty, TextFault::kNone},
        {"123456789012345", TextFault::kNone, TextFault::kNone},
        {"1234567890123456", TextFault::kTooLong, TextFault::kTooLong},
        {"colon:net", TextFault::kColon, TextFault::kColon},
        {"my net", TextFault::kSpace, TextFault::kNone},
        {"tab\tnet", TextFault::kControl, TextFault::kControl},
        {"line\nbreak", TextFault::kControl, TextFault::kControl},
        {"del\x7f", TextFault::kControl, TextFault::kControl},
        {"\xe5\x8a\x9e\xe5\x85\xac", TextFault::kNone, TextFault::kNone},  // two CJK characters
        {"bad\xff", TextFault::kInvalidUtf8, TextFault::kInvalidUtf8},
        {"cut\xe5\x8a", TextFault::kInvalidUtf8, TextFault::kInvalidUtf8},
        {"\xc0\xaf", TextFault::kInvalidUtf8, TextFault::kInvalidUtf8},          // overlong '/'
        {"\xed\xa0\x80", TextFault::kInvalidUtf8, TextFault::kInvalidUtf8},      // surrogate
        {"\xf4\x90\x80\x80", TextFault::kInvalidUtf8, TextFault::kInvalidUtf8},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckNetworkName(c.text), c.name) << c.text;
        EXPECT_EQ(CheckPassword(c.text), c.password) << c.text;
        // Nicknames follow the password column, so an empty or spaced nickname passes where a
        // network name fails.
        EXPECT_EQ(CheckNickname(c.text), c.password) << c.text;
    }
}

TEST(TextRules, CutNeverSplitsACharacter) {
    const std::string han = "\xe5\x8a\x9e";  // 3 bytes
    const std::string five = han + han + han + han + han;
    // Five 3-byte characters make exactly 15 bytes and pass whole.
    EXPECT_EQ(CutUtf8(five, 15), five);
    EXPECT_EQ(CutUtf8(five + "x", 15), five);
    // "ab" plus five 3-byte characters is 17 bytes. A 15-byte cut keeps 2 + 4 × 3 = 14 bytes,
    // because the fifth character would end at byte 17.
    EXPECT_EQ(CutUtf8("ab" + five, 15), "ab" + han + han + han + han);
    EXPECT_EQ(CutUtf8("abcdefghijklmnopq", 15), "abcdefghijklmno");
    // A limit shorter than one character gives an empty string rather than part of a sequence.
    EXPECT_EQ(CutUtf8(han, 2), "");
    // Limits from 0 to 16 land at every position inside the 3-byte characters that follow the
    // leading "a".
    for (size_t n = 0; n <= 16; ++n) EXPECT_TRUE(IsValidUtf8(CutUtf8("a" + five, n))) << n;
}

}  // namespace
}  // namespace lumo
