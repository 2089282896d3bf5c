// lumoctl's JSON writer and terminal-safe text.
#include "shell/lumoctl/output.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "protocol/text_rules.h"

namespace lumo::ctl {
namespace {

// Tests lumoctl's output. JsonText escapes quotes, backslashes and control bytes, and turns
// invalid UTF-8 into U+FFFD. Object members print in insertion order, and Printable shows control
// bytes as \xNN while keeping UTF-8. A JSON-mode Report writes a single object, with the outcome
// last, to its output file when Done is called, and writes nothing to the error file. Each test
// reads only returned strings or temporary files.
TEST(JsonTextTest, EscapesWhatJsonNeedsAndKeepsWellFormedUtf8) {
    const std::string fffd = "\xef\xbf\xbd";  // U+FFFD, the replacement character
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
        {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
        {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\u0000esc\u001b del\u007f")"},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
        // Bytes that are not UTF-8 become U+FFFD.
        {"\xff", "\"" + fffd + "\""},
        {"a\xc3", "\"a" + fffd + "\""},              // sequence cut at the end
        {"\xe4\xb8", "\"" + fffd + "\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(JsonText(Json(in)), out);
    // Nothing raw below U+0020 or DEL, and no invalid UTF-8, whatever comes in.
    for (const std::string in : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x7f\xc3\x7f"}) {
        const std::string out = JsonText(Json(in));
        EXPECT_TRUE(IsValidUtf8(out)) << out;
        for (char c : out) EXPECT_FALSE(static_cast<uint8_t>(c) < 0x20 || c == 0x7F) << out;
    }
}

TEST(JsonTextTest, MembersKeepTheirOrder) {
    Json j = {{"b", -1}, {"a", Json::array({"x", true, nullptr, Json::object(), Json::array()})}, {"c", false}};
    EXPECT_EQ(JsonText(j), R"({"b":-1,"a":["x",true,null,{},[]],"c":false})");
}

TEST(PrintableText, ControlCharactersAreShownNotSent) {
    EXPECT_EQ(Printable("bob"), "bob");
    EXPECT_EQ(Printable("b\x1b[2Jb\r\n\x7f"), "b\\x1b[2Jb\\x0d\\x0a\\x7f");
    EXPECT_EQ(Printable("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(ReportTest, OneObjectWithTheOutcomeLast) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Report report(true, out, err, "join");
    report.fields()["network"] = "lab";
    report.Line("not in JSON");
    report.Note("a note");
    EXPECT_EQ(report.Done(kExitRefused, "refused"), kExitRefused);
    std::rewind(out);
    char buf[512] = {};
    std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_STREQ(buf, R"({"command":"join","network":"lab","notes":["a note"],"ok":false,"exitCode":3,"error":"refused"})"
                      "\n");
    EXPECT_EQ(std::ftell(err), 0);
    std::fclose(out);
    std::fclose(err);
}

}  // namespace
}  // namespace lumo::ctl
