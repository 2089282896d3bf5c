#include "platform/log.h"

#include <gtest/gtest.h>

#include <fstream>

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

TEST(Log, PlainFileIsRecreatedAndLongMessagesCut) {
    std::string path = ::testing::TempDir() + "/plain.log";
    std::ofstream(path) << "old content\n";
    Log log(Log::Console::kNone, false);
    ASSERT_TRUE(log.OpenFile(path, true));
    std::string seen;
    log.SetObserver([&](std::string_view m) { seen = m; });
    log.Printf("%s", std::string(5000, 'x').c_str());
    EXPECT_EQ(seen.size(), Log::kBufferSize - 1);
    EXPECT_EQ(ReadFile(path), std::string(Log::kBufferSize - 1, 'x'));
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
