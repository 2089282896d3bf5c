// The desktop shells of the users on this machine, as a program running as
// root sees them. Each shell listens on a local stream socket named after
// its instance name in its user's runtime directory, which is
// $XDG_RUNTIME_DIR (/run/user/<uid>) or, without one, Qt's fallback
// /tmp/runtime-<user>; both are looked for under LUMO_ROOT. A shell takes one
// line per connection and answers one line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace lumo::platform {

struct DesktopShell {
    std::string socketPath;
    pid_t pid = 0;
    // The shell's user, group and environment, from which a successor is
    // started in the same session.
    SpawnIdentity identity;
};

// The shells that accept a connection on a socket `instanceName` now; a
// socket file left by a shell that ended is not one. The peer credentials
// of the connection name the process.
std::vector<DesktopShell> FindDesktopShells(const std::string& instanceName);
// Sends `command` and a line end, and reads the answer line (without its
// end) into *answer; false when the shell did not answer within `timeoutMs`.
bool SendShellCommand(const std::string& socketPath, const std::string& command,
                      std::string* answer, int timeoutMs);

}  // namespace lumo::platform
