/*
 * Turns command results into terminal text or a single JSON line. Printable and JsonText escape
 * what should not reach a terminal. Report gathers fields and notes. Its Done either prints the
 * closing line, to standard output on success and standard error otherwise, or adds ok, exitCode
 * and message or error to the object and prints it on standard output. It flushes in both modes.
 */
#include "shell/lumoctl/output.h"

namespace lumo::ctl {

std::string Printable(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        // Only bytes 0x00 to 0x1F and 0x7F are escaped, so bytes 0x80 and up pass and UTF-8
        // characters stay whole; ESC becomes the four characters \x1b.
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string JsonText(const Json& value) {
    // Indent -1 gives one line; ensure_ascii false keeps UTF-8 as it is, and the replace handler
    // turns invalid bytes into U+FFFD instead of throwing.
    const std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // JSON allows a raw DEL, a terminal does not want one. It never occurs
    // inside a multi-byte UTF-8 sequence, so each one is a character.
    std::string out;
    out.reserve(dumped.size());
    for (char c : dumped) {
        if (c == 0x7F) out += "\\u007f";
        else out += c;
    }
    return out;
}

Report::Report(bool json, std::FILE* out, std::FILE* err, std::string command)
    : json_(json), out_(out), err_(err), fields_(Json::object()) {
    fields_["command"] = std::move(command);
}

void Report::Line(const std::string& text) {
    if (json_) return;
    std::fprintf(out_, "%s\n", Printable(text).c_str());
}

void Report::Note(const std::string& text) {
    if (json_) notes_.push_back(text);
    else std::fprintf(err_, "lumoctl: note: %s\n", Printable(text).c_str());
}

int Report::Done(int code, const std::string& message) {
    if (!json_) {
        if (code == kExitOk) {
            if (!message.empty()) std::fprintf(out_, "%s\n", Printable(message).c_str());
        } else {
            std::fprintf(err_, "lumoctl: %s\n", Printable(message).c_str());
        }
        std::fflush(out_);
        return code;
    }
    if (!notes_.empty()) fields_["notes"] = notes_;
    fields_["ok"] = code == kExitOk;
    fields_["exitCode"] = code;
    fields_[code == kExitOk ? "message" : "error"] = message;
    std::fprintf(out_, "%s\n", JsonText(fields_).c_str());
    std::fflush(out_);
    return code;
}

}  // namespace lumo::ctl
