/*
 * Keeps each key as a directory whose values file is read without a lock and rewritten only
 * through Modify. Modify creates and protects the key's directories, takes an exclusive flock on
 * the key's lock file, reloads the current values, applies the caller's change, and replaces the
 * file atomically. Because of that order, two writers to one key run one after the other, and each
 * sees what the other wrote. Escape and Unescape carry string values through Format and Parse, so
 * every value fits on one line.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fd.h"
#include "platform/paths.h"

namespace lumo::platform {
namespace {

constexpr const char* kValuesFile = "values";
constexpr const char* kLockFile = ".lock";

// Used on both key paths and value names, so every lookup ignores ASCII case; the unsigned char
// cast keeps tolower defined for bytes above 0x7F.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Escapes every control byte, so a value never spans lines; byte 0x01 becomes \x01. Bytes from
// 0x80 up pass through unchanged.
std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Room for a backslash, 'x', two hex digits and the NUL.
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted, escaped text; false when it is not well-formed.
bool Unescape(const std::string& quoted, std::string& out) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
    out.clear();
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash needs one more character before the closing quote; the text "\" (three
        // bytes) fails here.
        if (i + 2 >= quoted.size()) return false;
        char e = quoted[++i];
        switch (e) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                // With i on 'x', two digits plus the closing quote must follow, so i+3 must still
                // be inside. The i += 2 and the loop's ++i step past both digits.
                if (i + 3 >= quoted.size()) return false;
                int hi = Hex(quoted[i + 1]), lo = Hex(quoted[i + 2]);
                if (hi < 0 || lo < 0) return false;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// Who may read and write the store: the owner, and the sharing group when
// the system has it and this process may give files to it.
struct Access {
    std::optional<gid_t> group;
};

// Sets an open file's or directory's group and mode. A file this process
// does not own keeps what it has: only its owner (or root) can change it.
void Protect(int fd, const Access& access, bool directory) {
    mode_t mode = directory ? 0700 : 0600;
    // Group access only when the group change succeeded; otherwise the file stays private to its
    // owner.
    if (access.group && ::fchown(fd, static_cast<uid_t>(-1), *access.group) == 0) mode = directory ? 0770 : 0660;
    ::fchmod(fd, mode);
}

void ProtectPath(const std::string& path, const Access& access, bool directory) {
    // O_NOFOLLOW keeps a symlink from redirecting the mode change; a path that cannot be opened is
    // left as it is.
    UniqueFd fd(::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) Protect(fd.get(), access, directory);
}

bool WriteAtomically(const std::string& path, const std::string& text, const Access& access) {
    std::string temp = path + ".tmp";
    // Created private, then given to the group: never readable by others,
    // not even for a moment.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    // Protected before any byte is written.
    Protect(fd.get(), access, false);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        // On failure the target file is untouched; only the temp file holds partial text.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    // Data reaches disk before the rename makes it visible, so a crash leaves the old file or the
    // complete new one.
    if (::fsync(fd.get()) != 0) return false;
    fd.Reset();
    return ::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

Registry Registry::System() { return Registry(RegistryRoot()); }

// "SOFTWARE\\Lumo" becomes <root>/software/lumo.
std::string Registry::KeyDir(const std::string& key) const {
    std::string k = Lower(key);
    std::replace(k.begin(), k.end(), '\\', '/');
    return JoinPath(root_, k);
}

std::string Registry::Format(const Values& values) {
    std::string text;
    // Lines come out in lower-case name order, each with the name as last written.
    for (const auto& [lower, entry] : values) {
        const auto& [name, value] = entry;
        text += name;
        if (const auto* s = std::get_if<std::string>(&value))
            text += " = sz:\"" + Escape(*s) + "\"\n";
        else
            text += " = dword:" + std::to_string(std::get<uint32_t>(value)) + "\n";
    }
    return text;
}

// Lines that are malformed or unknown are skipped. The first " = " splits a line, so a value may
// contain " = ". A repeated name, in any case, keeps its last line.
Registry::Values Registry::Parse(const std::string& text) {
    Values values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find(" = ");
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = line.substr(0, eq);
        std::string rest = line.substr(eq + 3);
        if (rest.rfind("sz:", 0) == 0) {
            std::string value;
            if (Unescape(rest.substr(3), value)) values[Lower(name)] = {name, value};
        } else if (rest.rfind("dword:", 0) == 0) {
            std::string digits = rest.substr(6);
            // At most 10 digits keeps stoull from overflowing; "4294967296" passes this test and
            // is then refused by the range check below.
            if (digits.empty() || digits.size() > 10 ||
                !std::all_of(digits.begin(), digits.end(), ::isdigit))
                continue;
            unsigned long long v = std::stoull(digits);
            if (v <= 0xFFFFFFFFull) values[Lower(name)] = {name, static_cast<uint32_t>(v)};
        }
    }
    return values;
}

Registry::Values Registry::Load(const std::string& key) const {
    std::ifstream in(JoinPath(KeyDir(key), kValuesFile), std::ios::binary);
    // A key without a values file reads as empty.
    if (!in) return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    return Parse(buffer.str());
}

template <typename Change>
bool Registry::Modify(const std::string& key, Change change) {
    std::string dir = KeyDir(key);
    if (!MakeDirs(dir)) return false;
    const Access access{GroupId(group_)};
    // The store's own directories, from its root down to the key's.
    std::string path = root_;
    ProtectPath(path, access, true);
    // The path below the root: root "/r" and dir "/r/a/b" give "/a/b", so the loop protects "/r/a"
    // and then "/r/a/b".
    const std::string below = dir.substr(std::min(dir.size(), root_.size()));
    for (size_t at = 0; at < below.size();) {
        size_t end = below.find('/', at + 1);
        if (end == std::string::npos) end = below.size();
        path = root_ + below.substr(0, end);
        ProtectPath(path, access, true);
        at = end;
    }
    UniqueFd lock(::open(JoinPath(dir, kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return false;
    Protect(lock.get(), access, false);
    // The lock is held until the lock descriptor closes on return, which happens after the rename.
    if (::flock(lock.get(), LOCK_EX) != 0) return false;
    // Loaded under the lock, so values written meanwhile by another process are kept.
    Values values = Load(key);
    change(values);
    return WriteAtomically(JoinPath(dir, kValuesFile), Format(values), access);
}

std::optional<std::string> Registry::GetString(const std::string& key, const std::string& name,
                                               size_t maxBytes) const {
    Values values = Load(key);
    auto it = values.find(Lower(name));
    if (it == values.end()) return std::nullopt;
    const auto* s = std::get_if<std::string>(&it->second.second);
    // maxBytes counts a terminating NUL: with 4, at most 3 characters are returned.
    if (!s || s->size() + 1 > maxBytes) return std::nullopt;
    return *s;
}

std::optional<uint32_t> Registry::GetDword(const std::string& key, const std::string& name) const {
    Values values = Load(key);
    auto it = values.find(Lower(name));
    if (it == values.end()) return std::nullopt;
    const auto* v = std::get_if<uint32_t>(&it->second.second);
    if (!v) return std::nullopt;
    return *v;
}

bool Registry::SetString(const std::string& key, const std::string& name, const std::string& value) {
    // Replaces any value of that name, whatever its case or type; the stored spelling becomes this
    // one.
    return Modify(key, [&](Values& v) { v[Lower(name)] = {name, value}; });
}

bool Registry::SetDword(const std::string& key, const std::string& name, uint32_t value) {
    return Modify(key, [&](Values& v) { v[Lower(name)] = {name, value}; });
}

bool Registry::DeleteValue(const std::string& key, const std::string& name) {
    // Checked first because Modify would create the key's directories.
    if (!KeyExists(key)) return false;
    bool found = false;
    bool written = Modify(key, [&](Values& v) { found = v.erase(Lower(name)) > 0; });
    return written && found;
}

bool Registry::DeleteKey(const std::string& key) {
    std::error_code ec;
    // A key that does not exist removes nothing and yields false.
    return std::filesystem::remove_all(KeyDir(key), ec) > 0 && !ec;
}

bool Registry::KeyExists(const std::string& key) const {
    struct stat st;
    return ::stat(KeyDir(key).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace lumo::platform
