/*
 * Checks the text form of failed update versions, one "name number" line per program, where the
 * last line for a name wins. Reading the file must stay under kFailedUpdatesMax bytes.
 */
#include "protocol/update_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lumo::proto::update {
namespace {

TEST(FailedVersions, ParsedLineByLineAndFormattedBack) {
    struct Case {
        std::string text;
        FailedVersions want;
    };
    // The first member is the lumo version and the second the lumoSh one. A bad line zeroes only
    // its own program, so 4294967296, one past the 32-bit range, leaves lumo at 0 while lumoSh 1
    // still counts.
    const Case cases[] = {
        {"", {}},
        {"lumo 65538\n", {65538, 0}},
        {"lumoSh 7\nlumo 65538\n", {65538, 7}},
        {"lumo 65538", {65538, 0}},                    // no line end
        {"lumo 4294967295\n", {4294967295u, 0}},
        {"lumo 4294967296\nlumoSh 1\n", {0, 1}},       // out of range
        {"lumo -1\nlumo 12x\nlumo \nlumo\n", {}},      // not a number
        {"LUMO 5\nkenvar 5\n lumo 5\n", {}},           // not a program's name
        {"lumo 5\nlumo 9\n", {9, 0}},                  // the last counts
        {std::string("lumo 5\0\nlumoSh 6\n", 17), {0, 6}},
    };
    // The 17-byte case keeps its embedded NUL, so "lumo 5" followed by NUL is not a number and
    // only lumoSh 6 remains.
    for (const auto& c : cases) EXPECT_EQ(ParseFailedVersions(c.text), c.want) << c.text;
    EXPECT_EQ(FormatFailedVersions({65538, 7}), "lumo 65538\nlumoSh 7\n");
    EXPECT_EQ(FormatFailedVersions({}), "");
    EXPECT_EQ(ParseFailedVersions(FormatFailedVersions({1, 2})), (FailedVersions{1, 2}));
}

TEST(FailedVersions, ReadFromItsFileWithinItsBound) {
    // The process id in the path keeps test runs that overlap from sharing one file.
    const std::string path = ::testing::TempDir() + "/failed-" + std::to_string(::getpid());
    EXPECT_EQ(ReadFailedVersions(path), FailedVersions{});  // missing
    std::ofstream(path) << "lumoSh 9\n";
    EXPECT_EQ(ReadFailedVersions(path), (FailedVersions{0, 9}));
    // A valid line followed by kFailedUpdatesMax '#' bytes pushes the file past the bound. The
    // whole read then yields the empty pair, not the line it starts with.
    std::ofstream(path) << "lumoSh 9\n" << std::string(kFailedUpdatesMax, '#');
    EXPECT_EQ(ReadFailedVersions(path), FailedVersions{});  // too long to be one
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace lumo::proto::update
