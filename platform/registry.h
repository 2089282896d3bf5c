// A small typed key/value store on disk, in place of the system registry.
//
// A key is a path such as "software/Lumo" (backslashes are taken as slashes
// and case is ignored, so "software\\Lumo" and "SOFTWARE/lumo" are one key);
// it is the directory <root>/<key in lower case>, whose file "values" holds
// one value a line:
//     name = sz:"text with \n escapes"
//     name = dword:11118
// Every write replaces the file atomically (temp file, fsync, rename) under a
// lock on the key, so a crash never leaves a torn file and two processes
// (service and shell) never lose each other's values. Deleting a key deletes
// its subkeys.
//
// The values include the network passwords, so nothing of the store is left
// readable by other users: files 0600 and directories 0700, or 0660 and 0770
// with the group named at construction ("lumo") when the system has it, since
// the desktop user's shell writes settings too. A write also sets the modes
// of the key's directories, the lock file and the values file it replaces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/socket_owner.h"

namespace lumo::platform {

// The key that the client service and the shell share.
constexpr const char* kSettingsKey = "software/Lumo";

class Registry {
public:
    explicit Registry(std::string root, std::string group = kLumoGroup)
        : root_(std::move(root)), group_(std::move(group)) {}
    // The store under RegistryRoot().
    static Registry System();

    const std::string& root() const { return root_; }

    // A string value whose size with its NUL is at most `maxBytes`; nullopt
    // when missing, of another type, or too long (the caller's default applies).
    std::optional<std::string> GetString(const std::string& key, const std::string& name,
                                         size_t maxBytes) const;
    std::optional<uint32_t> GetDword(const std::string& key, const std::string& name) const;

    bool SetString(const std::string& key, const std::string& name, const std::string& value);
    bool SetDword(const std::string& key, const std::string& name, uint32_t value);
    bool DeleteValue(const std::string& key, const std::string& name);
    bool DeleteKey(const std::string& key);
    bool KeyExists(const std::string& key) const;

    using Value = std::variant<std::string, uint32_t>;
    // Names in lower case -> (name as written, value).
    using Values = std::map<std::string, std::pair<std::string, Value>>;

    // The text form of one key's file, and its reader; exposed for the fuzzer.
    static std::string Format(const Values& values);
    static Values Parse(const std::string& text);

private:
    std::string KeyDir(const std::string& key) const;
    Values Load(const std::string& key) const;
    template <typename Change>
    bool Modify(const std::string& key, Change change);

    std::string root_;
    std::string group_;
};

}  // namespace lumo::platform
