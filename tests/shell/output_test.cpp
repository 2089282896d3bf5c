// lumoctl's JSON writer and terminal-safe text.
#include "shell/lumoctl/output.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace lumo::ctl {
namespace {

TEST(JsonQuote, EscapesWhatJsonNeedsAndKeepsWellFormedUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
        {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
        {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\u0000esc\u001b del\u007f")"},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
        // Bytes that are not UTF-8 become U+0080-U+00FF, one each.
        {"\xff", R"("\u00ff")"},
        {"a\xc3", R"("a\u00c3")"},                        // sequence cut at the end
        {"\xc0\x80", R"("\u00c0\u0080")"},                // overlong NUL
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},      // surrogate
        {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
        {"\xe4\xb8", R"("\u00e4\u00b8")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(JsonWriter::Quote(in), out);
}

TEST(JsonWriterTest, CommasAndNesting) {
    JsonWriter j;
    j.BeginObject().Key("a").Number(-1).Key("b").BeginArray().String("x").Bool(true).Null()
        .BeginObject().EndObject().BeginArray().EndArray().EndArray().Key("c").Bool(false).EndObject();
    EXPECT_EQ(j.text(), R"({"a":-1,"b":["x",true,null,{},[]],"c":false})");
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
    report.fields().Key("network").String("lab");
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
