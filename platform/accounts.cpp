/*
 * Answers and changes the system groups, either on the running system or, when LumoRoot() names a
 * staged tree, through that tree's group file and groupadd's --prefix option.
 */
#include "platform/accounts.h"

#include <grp.h>

#include <cstdio>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/socket_owner.h"

namespace lumo::platform {

bool GroupExists(const std::string& name) {
    const std::string root = LumoRoot();
    if (root.empty()) return GroupId(name).has_value();
    std::FILE* file = std::fopen((root + "/etc/group").c_str(), "re");
    if (!file) return false;
    bool found = false;
    // fgetgrent parses the chosen file one entry at a time; a match only sets the flag, and the
    // loop reads on to the file's end.
    while (group* entry = ::fgetgrent(file))
        if (entry->gr_name && name == entry->gr_name) found = true;
    std::fclose(file);
    return found;
}

bool AddSystemGroup(const std::string& name) {
    std::vector<std::string> argv{"groupadd", "--system"};
    if (!LumoRoot().empty()) argv.insert(argv.end(), {"--prefix", LumoRoot()});
    argv.push_back(name);
    // The exit status of groupadd is not looked at. Success is judged by whether the group is
    // there afterwards, so a name that already existed also yields true.
    RunProgram(argv);
    return GroupExists(name);
}

}  // namespace lumo::platform
