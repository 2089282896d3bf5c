// Self-update: the client service keeps both client programs, itself
// (`lumo`, file id 1) and the shell (`lumoSh`, file id 2), as current as the
// server's copies. Every 20 s it reports the versions it holds; when the
// server answers with a newer one it fetches that file in 1024-byte blocks,
// and once the file is whole and proven it has the host write it beside the
// programs as "new" + name and, when nothing more is being fetched, start
// the installer in update mode, which swaps the programs.
//
// A fetched file is proven before anything is written: it must carry a valid
// signature by the update key built into this program (update_signature.h),
// its embedded build version must be the one the server announced, and that
// version must be newer than the installed one. Without a key nothing is
// ever fetched. Answers count only from the server's endpoint (the engine
// checks that), and no answer writes outside the file buffer or its block
// flags: a file of more than 2 MiB is refused before it is fetched, and a
// block that is out of range, of the wrong length or of another version is
// dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/engine_state.h"
#include "protocol/build_version.h"
#include "protocol/update_files.h"

namespace lumo::client {

constexpr uint32_t kVersionReportIntervalMs = 20000;
// A fetch asks again for its lowest missing block after this long without
// an answer from the server.
constexpr uint32_t kBlockRetryMs = 1000;
// A fetch that has stored no block for this long is given up: the server's
// file changed or went away under it. The next VersionReport starts anew.
constexpr uint32_t kFetchGiveUpMs = 60000;

// What the updater starts from: the build versions of the installed
// programs (0 when unreadable) and the public key that signs updates.
struct UpdateSettings {
    uint32_t lumoVersion = 0;
    uint32_t shellVersion = 0;
    UpdateKey key{};
    // Versions the installer put back because their service did not come
    // up: only newer ones are fetched.
    proto::update::FailedVersions failed{};
};

class Updater {
public:
    explicit Updater(EngineState& s) : s_(s) {}

    // At construction of the host, `now` its time.
    void Configure(const UpdateSettings& settings, uint32_t now);
    // The check round's part: VersionReports while nothing is fetched, the
    // lowest missing block again while the server is silent.
    void Tick(uint32_t now);
    // The server's answers (the engine passes only those from the server).
    void OnVersionReply(std::span<const uint8_t> packet, uint32_t now);
    void OnUpdateBlock(std::span<const uint8_t> packet, uint32_t now);

private:
    struct Record {
        uint16_t id = 0;
        std::string name;
        uint32_t installed = 0;  // the build version of the program on disk
        // The version held: the installed one, then the server's once its
        // fetch starts, so that one version is fetched once per run.
        uint32_t version = 0;
        bool fetching = false;
        std::vector<uint8_t> data;   // the file being assembled
        std::vector<bool> arrived;   // one flag per block
        uint32_t blockCount = 0;
        uint32_t received = 0;
        uint32_t lastProgress = 0;   // when a block was last stored
    };

    Record* Find(uint16_t id);
    // Bit value = file id, for the log lines.
    int State() const;
    void SendVersionReport();
    void RequestBlock(const Record& r, uint32_t block);
    uint32_t LowestMissing(const Record& r) const;
    void Abandon(Record& r);
    // The whole file arrived: proven, handed to the host, installer started.
    void Finish(Record& r);
    // Nothing is being fetched any more and a file was written: the
    // installer is started.
    void InstallIfDone();
    // True when the file may be installed; otherwise logs why not.
    bool Proven(const Record& r);

    EngineState& s_;
    UpdateKey key_{};
    bool enabled_ = false;
    Record records_[2];
    uint32_t lastReportTime_ = 0;
    uint32_t lastAnswerTime_ = 0;
    // A proven file was handed to the host since the installer last started.
    bool written_ = false;
};

}  // namespace lumo::client
