// What lumoctl prints: text lines a person reads, or one JSON object per
// command (one per line for watch). Names and nicknames come from other PCs,
// so every text from the wire is made safe before it reaches a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumo::ctl {

// Exit codes; lumoctl --help lists them.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitNoAnswer = 2,
    kExitRefused = 3,
    kExitNotSeen = 4,
    kExitNotPossible = 5,
    kExitLocalFailure = 6,
};

// Objects keep their members in the order they were added.
using Json = nlohmann::ordered_json;

// Control characters (a peer could send terminal escapes in a nickname)
// become \xNN; everything else is kept.
std::string Printable(std::string_view text);

// One line of JSON. Control characters, DEL included, are escaped; bytes
// that are not UTF-8 (names from other PCs) become U+FFFD.
std::string JsonText(const Json& value);

// The outcome of one command: in text mode result lines go to standard
// output and failures to standard error; with --json everything ends up in
// one object on standard output.
class Report {
public:
    Report(bool json, std::FILE* out, std::FILE* err, std::string command);

    bool json() const { return json_; }
    // Members of the command's JSON object (json mode only).
    Json& fields() { return fields_; }
    // A result line (text mode only).
    void Line(const std::string& text);
    // A remark beside the result: a password notice that arrived meanwhile,
    // a hint. Text mode: standard error; JSON: the "notes" array.
    void Note(const std::string& text);
    // Finishes: `message` is the closing line on success, the error otherwise.
    int Done(int code, const std::string& message);

private:
    bool json_;
    std::FILE* out_;
    std::FILE* err_;
    Json fields_;
    std::vector<std::string> notes_;
};

}  // namespace lumo::ctl
