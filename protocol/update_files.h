// Files the client service and the installer share beside the programs for
// an update: the installer's log, and the record of versions that did not
// come up. An update whose new service did not run and register is put back
// by the installer, which notes the version that failed; the service then
// fetches only a newer one, instead of taking itself down for the same
// broken version every 20 s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::proto::update {

constexpr const char* kInstallerProgram = "lumoInstall";
constexpr const char* kUpdateLog = "lumoUpd.log";
// One line "<program> <build version>" per program, e.g. "lumo 65538".
constexpr const char* kFailedUpdates = "lumoUpd.failed";
// The record is tiny; anything longer is not one.
constexpr size_t kFailedUpdatesMax = 256;

// The versions of lumo and lumoSh that failed; 0: none.
struct FailedVersions {
    uint32_t lumo = 0;
    uint32_t shell = 0;
    bool operator==(const FailedVersions&) const = default;
};

// Lines that are not "<lumo|lumoSh> <decimal u32>" are skipped.
FailedVersions ParseFailedVersions(std::string_view text);
std::string FormatFailedVersions(const FailedVersions& failed);
// The record at `path` (kFailedUpdates beside the programs); none when it is
// missing, unreadable or longer than kFailedUpdatesMax.
FailedVersions ReadFailedVersions(const std::string& path);

}  // namespace lumo::proto::update
