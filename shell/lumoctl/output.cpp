#include "shell/lumoctl/output.h"

#include <cinttypes>

namespace lumo::ctl {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = at(i);
    size_t n;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;   // overlong
        if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else return 0;
    if (i + n > s.size()) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

void AppendHex(std::string& out, const char* format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        if (c < 0x20 || c == 0x7F) AppendHex(out, "\\x%02x", c);
        else out += ch;
    }
    return out;
}

std::string JsonWriter::Quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (c >= 0x80) {
            if (size_t n = Utf8Length(s, i)) {
                out.append(s.substr(i, n));
                i += n;
            } else {
                AppendHex(out, "\\u%04x", c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) AppendHex(out, "\\u%04x", c);
                else out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!empty_.empty()) {
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
    }
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    out_ += '{';
    empty_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    out_ += '}';
    empty_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    out_ += '[';
    empty_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    out_ += ']';
    empty_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    BeforeValue();
    out_ += Quote(key);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
    BeforeValue();
    out_ += Quote(value);
    return *this;
}

JsonWriter& JsonWriter::Number(int64_t value) {
    BeforeValue();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
    return *this;
}

Report::Report(bool json, std::FILE* out, std::FILE* err, std::string command)
    : json_(json), out_(out), err_(err) {
    fields_.BeginObject().Key("command").String(command);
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
    if (!notes_.empty()) {
        fields_.Key("notes").BeginArray();
        for (const auto& n : notes_) fields_.String(n);
        fields_.EndArray();
    }
    fields_.Key("ok").Bool(code == kExitOk).Key("exitCode").Number(code);
    fields_.Key(code == kExitOk ? "message" : "error").String(message);
    fields_.EndObject();
    std::fprintf(out_, "%s\n", fields_.text().c_str());
    std::fflush(out_);
    return code;
}

}  // namespace lumo::ctl
