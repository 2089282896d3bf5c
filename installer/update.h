// lumoInstall /update: puts the programs that the client service downloaded
// ("newlumo", "newlumoSh") in place of "lumo" and "lumoSh" when they are
// newer, and keeps the old ones until the new service has shown that it
// works.
//
// Every step is written to "lumoUpd.log" in the installation folder. The
// files are changed in an order that a kill or a reboot at any point leaves
// complete programs under both names:
//   1. "lumoUpd.pending" is written: "replacing".
//   2. Each program to replace is kept as "<name>.prev" (a hard link, or a
//      copy), then "new<name>" is renamed over "<name>" in one step.
//   3. The new service is started and asked over its control channel until
//      it runs and reports a virtual IP (it is registered with the server).
//   4. It did: "lumoUpd.pending" becomes "committed", the ".prev" files and
//      then "lumoUpd.pending" go. It did not within the time: the service
//      is stopped, each "<name>.prev" renamed back, and the old service
//      started again.
// The next run finds a "lumoUpd.pending" left by a run that was cut short:
// "committed" is finished, anything else undone. Runs take turns on
// "lumoUpd.lock", so that one never takes another's update for one cut short.
#pragma once

#include <cstdint>

#include "installer/install_modes.h"
#include "protocol/packets.h"
#include "protocol/update_files.h"

namespace lumo::installer {

constexpr const char* kUpdateJournal = "lumoUpd.pending";
constexpr const char* kUpdateLock = "lumoUpd.lock";
constexpr const char* kKeptSuffix = ".prev";
constexpr int kDefaultUpdateTimeoutSeconds = 60;

struct UpdateOptions {
    // How long the new service has to run and register.
    int timeoutMs = kDefaultUpdateTimeoutSeconds * 1000;
    // The client service's control port.
    uint16_t servicePort = proto::kServicePort;
};

// LUMO_UPDATE_TIMEOUT (seconds, 1 to 3600) and LUMO_SERVICE_PORT, where set
// and valid; the defaults otherwise.
UpdateOptions UpdateOptionsFromEnvironment();

// Exits with kExitOk (replaced, or nothing newer) or kExitRolledBack.
int UpdatePrograms(const Installation& in, const UpdateOptions& options);

// Finishes or undoes what a run cut short left; true when there was any.
bool RecoverUpdate(const Installation& in);

}  // namespace lumo::installer
