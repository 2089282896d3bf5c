// System groups. Under LUMO_ROOT the group file is $LUMO_ROOT/etc/group and
// groupadd works on that tree, so that a staged installation never changes
// the system's own accounts.
#pragma once

#include <string>

namespace lumo::platform {

// True when the group file names the group.
bool GroupExists(const std::string& name);
// Runs "groupadd --system <name>" (with --prefix LUMO_ROOT under a root);
// true when the group exists afterwards.
bool AddSystemGroup(const std::string& name);

}  // namespace lumo::platform
