/*
 * Reads and writes the failed-version record as "<name> <decimal>" lines; ReadFailedVersions
 * bounds the file's size before parsing it.
 */
#include "protocol/update_files.h"

#include <charconv>
#include <fstream>

#include "protocol/packets.h"

namespace lumo::proto::update {

FailedVersions ParseFailedVersions(std::string_view text) {
    FailedVersions failed;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        // The last line may lack a newline; min keeps the cut inside the text.
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, space), number = line.substr(space + 1);
        uint32_t version = 0;
        const auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), version);
        // The whole number must parse, so "lumo 12 x" or a trailing '\r' causes the line to be
        // skipped. A later line for the same name overwrites an earlier one.
        if (error != std::errc() || rest != number.data() + number.size() || number.empty()) continue;
        if (name == kLumoFileName) failed.lumo = version;
        else if (name == kShellFileName) failed.shell = version;
    }
    return failed;
}

std::string FormatFailedVersions(const FailedVersions& failed) {
    std::string text;
    // A zero field writes no line, so parsing the result gives back the same value.
    if (failed.lumo) text += std::string(kLumoFileName) + " " + std::to_string(failed.lumo) + "\n";
    if (failed.shell) text += std::string(kShellFileName) + " " + std::to_string(failed.shell) + "\n";
    return text;
}

FailedVersions ReadFailedVersions(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    // One byte more than allowed is read, so an over-long file shows as a gcount above the limit.
    std::string text(kFailedUpdatesMax + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    const size_t length = static_cast<size_t>(file.gcount());
    if (length > kFailedUpdatesMax) return {};
    text.resize(length);
    return ParseFailedVersions(text);
}

}  // namespace lumo::proto::update
