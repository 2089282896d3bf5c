#include "platform/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace lumo::platform {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Log, StampedFileLinesAppend) {
    std::string path = ::testing::TempDir() + "/stamped.log";
    std::remove(path.c_str());
    {
        Log log(Log::Console::kNone, true);
        ASSERT_TRUE(log.OpenFile(path, false));
        log.Printf("server IP: %s : %d <%d>\r\n", "1.2.3.4", 11118, 2);
    }
    {
        Log log(Log::Console::kNone, true);
        ASSERT_TRUE(log.OpenFile(path, false));
        log.Printf("second\r\n");
    }
    // "MM-DD hh:mm:ss " before each message.
    std::string text = ReadFile(path);
    std::string first = "server IP: 1.2.3.4 : 11118 <2>\r\n";
    ASSERT_EQ(text.size(), 15 + first.size() + 15 + 8) << text;
    EXPECT_EQ(text.substr(15, first.size()), first);
    EXPECT_EQ(text.substr(30 + first.size()), "second\r\n");
    for (size_t at : {size_t{0}, 15 + first.size()}) {
        EXPECT_EQ(text[at + 2], '-');
        EXPECT_EQ(text[at + 5], ' ');
        EXPECT_EQ(text[at + 8], ':');
        EXPECT_EQ(text[at + 11], ':');
        EXPECT_EQ(text[at + 14], ' ');
    }
}

TEST(Log, StartAnewKeepsTheLastRunAndLongMessagesAreCutAndEnded) {
    std::string path = ::testing::TempDir() + "/plain.log";
    std::ofstream(path) << "old content\n";
    Log log(Log::Console::kNone, false);
    ASSERT_TRUE(log.OpenFile(path, true));
    EXPECT_EQ(ReadFile(path + ".1"), "old content\n");
    std::string seen;
    log.SetObserver([&](std::string_view m) { seen = m; });
    log.Printf("%s", std::string(5000, 'x').c_str());
    EXPECT_EQ(seen.size(), Log::kBufferSize - 1);
    EXPECT_EQ(ReadFile(path), std::string(Log::kBufferSize - 1, 'x') + "\n");
    // A cut never leaves half a character: 2046 bytes, then a 3-byte one.
    log.Printf("%s\xe5\x8a\x9e", std::string(Log::kBufferSize - 2, 'y').c_str());
    EXPECT_EQ(seen, std::string(Log::kBufferSize - 2, 'y'));
}

TEST(Log, EveryLineEndsAndTheFileIsTheOwnersOnly) {
    std::string path = ::testing::TempDir() + "/ends.log";
    std::remove(path.c_str());
    {
        std::ofstream(path) << "";
        ::chmod(path.c_str(), 0644);
        Log log(Log::Console::kNone, false);
        ASSERT_TRUE(log.OpenFile(path, false));
        log.Printf("no line end");
        log.Printf("unix\n");
        log.Printf("dos\r\n");
    }
    EXPECT_EQ(ReadFile(path), "no line end\nunix\ndos\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, FileIsCappedAndRenamed) {
    std::string path = ::testing::TempDir() + "/capped.log";
    std::remove(path.c_str());
    std::remove((path + ".1").c_str());
    Log log(Log::Console::kNone, false);
    log.SetMaxFileBytes(1000);
    ASSERT_TRUE(log.OpenFile(path, false));
    for (int i = 0; i < 250; ++i) log.Printf("line %03d\n", i);  // 9 bytes each
    std::string current = ReadFile(path);
    std::string previous = ReadFile(path + ".1");
    EXPECT_LE(current.size(), 1000u);
    EXPECT_LE(previous.size(), 1000u);
    EXPECT_EQ(current.substr(current.size() - 9), "line 249\n");
    EXPECT_EQ(previous.size() + current.size() > 1000, true);
    // The two files together hold the last lines without a gap.
    std::string both = previous + current;
    EXPECT_NE(both.find("line 200\nline 201\n"), std::string::npos);
}

TEST(Log, LimitedLinesAreWrittenOncePerPeriodWithTheirCount) {
    ManualClock clock;
    Log log(Log::Console::kNone, false, clock);
    std::vector<std::string> seen;
    log.SetObserver([&](std::string_view m) { seen.emplace_back(m); });
    for (int i = 0; i < 500; ++i) log.PrintfLimited("Invalid packet: size=%d\r\n", i);
    log.PrintfLimited("other kind %d", 7);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "Invalid packet: size=0\r\n");
    EXPECT_EQ(seen[1], "other kind 7");
    clock.Advance(999);
    log.PrintfLimited("Invalid packet: size=%d\r\n", 1000);
    log.FlushLimited();
    EXPECT_EQ(seen.size(), 2u);
    clock.Advance(1);
    log.PrintfLimited("Invalid packet: size=%d\r\n", 1001);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], "Invalid packet: size=1001 (500 more like this not logged)\r\n");
    log.PrintfLimited("Invalid packet: size=%d\r\n", 1002);
    log.FlushLimited();
    EXPECT_EQ(seen.size(), 3u);  // held for less than a period
    clock.Advance(1000);
    log.FlushLimited();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3], "1 more lines like \"Invalid packet: size=%d\" not logged\r\n");
    log.FlushLimited();
    EXPECT_EQ(seen.size(), 4u);
}

TEST(Log, UnopenableFileLeavesTheConsole) {
    Log log(Log::Console::kNone, true);
    EXPECT_FALSE(log.OpenFile("/nonexistent-dir/x.log", false));
    std::string seen;
    log.SetObserver([&](std::string_view m) { seen = m; });
    log.Printf("still %d\r\n", 1);
    EXPECT_EQ(seen, "still 1\r\n");
}

}  // namespace
}  // namespace lumo::platform
