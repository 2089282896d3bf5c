/*
 * Checks that the build version read from a program file matches the running program's own.
 * Missing files, an ELF file without the version section and ELF data cut short must all read as
 * zero.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"
#include "protocol/build_version.h"

namespace lumo {
namespace {

TEST(BuildVersion, ReadFromOwnProgramFile) {
    uint32_t own = OwnBuildVersion();
    EXPECT_NE(own, 0u);
    EXPECT_EQ(ReadBuildVersion(platform::ProgramPath()), own);
}

TEST(BuildVersion, ZeroForMissingOrForeignFiles) {
    EXPECT_EQ(ReadBuildVersion("/nonexistent/lumo"), 0u);
    EXPECT_EQ(ReadBuildVersion("/bin/sh"), 0u);  // an ELF file without the section
    std::string path = ::testing::TempDir() + "/garbage";
    std::ofstream(path) << "\x7f" "ELF garbage that ends early";
    EXPECT_EQ(ReadBuildVersion(path), 0u);
}

}  // namespace
}  // namespace lumo
