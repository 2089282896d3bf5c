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
// "committed" is finished, anything else undone. So does "/recover", which
// the adapter's unit runs at boot before the service starts, so that a new
// service that was never seen to work does not run after a reboot cut its
// update short. Runs take turns on "lumoUpd.lock", so that one never takes
// another's update for one cut short.
//
// A new copy goes in only when the update key of the installed "lumo"
// verifies its signature, as the service checked it after fetching it.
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

// Exits with kExitOk (replaced, or nothing newer) or kExitRolledBack (a new
// copy refused, or the new service failed and the old programs are back).
int UpdatePrograms(const Installation& in, const UpdateOptions& options);

// Finishes or undoes what a run cut short left; true when there was any.
bool RecoverUpdate(const Installation& in);

// lumoInstall /recover: RecoverUpdate after any run still going, without
// starting or waiting for the service (it runs before the service at boot)
// and without noting a failed version (the update was interrupted, not
// refused: the service may fetch it again). Without a journal nothing in the
// folder is touched, not even the log. Exits with kExitOk.
int RecoverPrograms(const Installation& in);

}  // namespace lumo::installer
