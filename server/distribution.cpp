/*
 * Reads the distributed client files from disk and feeds them to the dispatcher, which serves
 * their versions and blocks. ClientFileWatch runs on the main thread and reads each file whole
 * without holding any lock, then hands the finished buffer to SetClientFile, which locks only for
 * the swap. loaded_ records what was handed over, so a file whose version is unchanged is not
 * loaded again. VersionReportLocked and UpdateBlockLocked run under the lock ProcessReceived
 * already holds, and answer only a registered sender at its own endpoint.
 */
#include "server/distribution.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "platform/whole_file.h"
#include "protocol/build_version.h"
#include "protocol/packets.h"
#include "protocol/update_signature.h"
#include "server/dispatcher.h"

namespace lumo::server {

using namespace lumo::proto;

namespace {

// At start-up the last look is set this far back, so that the first
// main-loop round looks at once.
constexpr int64_t kFirstWatchBackSeconds = 80;

// Parallel arrays: index i here matches index i in loaded_ and tooLargeLogged_.
constexpr uint16_t kFileIds[2] = {update::kLumoFileId, update::kShellFileId};
constexpr const char* kFileNames[2] = {update::kLumoFileName, update::kShellFileName};

// Rounds up: 2049 bytes gives 3 blocks, 0 bytes gives 0.
uint32_t BlockCount(size_t size) {
    return static_cast<uint32_t>((size + update::kBlockBytes - 1) / update::kBlockBytes);
}

}  // namespace

ClientFileRead ReadClientFile(const std::string& path) {
    ClientFileRead read;
    int error = 0;
    if (!platform::ReadWholeFile(path, update::kMaxFileSize, &read.contents, &error)) {
        // An EFBIG error is taken to mean the size cap was exceeded; any other error counts as
        // unreadable.
        read.result = error == EFBIG ? ClientFileRead::Result::kTooLarge : ClientFileRead::Result::kUnreadable;
        read.error = error;
        return read;
    }
    read.version = ReadBuildVersionFromImage(read.contents);
    // A zero version means none was found, and the contents are dropped so kNoVersion never
    // carries a buffer.
    if (read.version == 0) {
        read.contents.clear();
        read.result = ClientFileRead::Result::kNoVersion;
        return read;
    }
    read.result = ClientFileRead::Result::kOk;
    return read;
}

void ClientFileWatch::Start(int64_t now) {
    for (size_t i = 0; i < 2; ++i) Look(i);
    // With a 60-second interval, the first Watch sees now - lastWatch_ = 80 and looks at once.
    lastWatch_ = now - kFirstWatchBackSeconds;
}

void ClientFileWatch::Watch(int64_t now) {
    if (now - lastWatch_ < kVersionWatchSeconds) return;
    lastWatch_ = now;
    for (size_t i = 0; i < 2; ++i) Look(i);
}

void ClientFileWatch::Look(size_t i) {
    const char* name = kFileNames[i];
    ClientFileRead read = ReadClientFile(platform::JoinPath(dir_, name));
    // Any other outcome clears the flag, so a file that becomes too large again is logged again.
    if (read.result != ClientFileRead::Result::kTooLarge) tooLargeLogged_[i] = false;
    switch (read.result) {
        case ClientFileRead::Result::kOk: {
            // A file changed without a new version number is not reloaded.
            if (read.version == loaded_[i]) return;
            // Checked before the move, which empties read.contents.
            const bool isSigned = HasSignatureTrailer(read.contents);
            const size_t size = read.contents.size();
            // SetClientFile takes the dispatcher lock itself, so Look must not be called with that
            // lock held.
            dispatcher_.SetClientFile(kFileIds[i], read.version, std::move(read.contents));
            loaded_[i] = read.version;
            log_.Printf("%s ver: %d\r\n", name, static_cast<int>(read.version));
            if (!isSigned)
                log_.Printf("%s (%zu bytes) carries no signature: clients will not install it\r\n", name, size);
            return;
        }
        case ClientFileRead::Result::kTooLarge:
            // The record keeps its previous contents and version.
            if (!tooLargeLogged_[i])
                log_.Printf("%s is larger than %zu bytes and is not loaded; clients are offered version %d\r\n", name,
                            update::kMaxFileSize, static_cast<int>(loaded_[i]));
            tooLargeLogged_[i] = true;
            return;
        case ClientFileRead::Result::kUnreadable:
        case ClientFileRead::Result::kNoVersion:
            // Reported as version 0 from now on; blocks are still served from
            // the contents last loaded.
            if (loaded_[i] == 0) return;
            dispatcher_.ClearClientFileVersion(kFileIds[i]);
            loaded_[i] = 0;
            if (read.result == ClientFileRead::Result::kUnreadable)
                log_.Printf("%s cannot be read (%s): offered as version 0\r\n", name, std::strerror(read.error));
            else
                log_.Printf("%s has no build version: offered as version 0\r\n", name);
            return;
    }
}

// ---- the dispatcher's side --------------------------------------------------

ClientFileRecord* Dispatcher::FileLocked(uint16_t id) {
    for (ClientFileRecord& f : files_)
        if (f.id == id) return &f;
    return nullptr;
}

void Dispatcher::SetClientFile(uint16_t id, uint32_t version, std::vector<uint8_t> contents) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ClientFileRecord* f = FileLocked(id);
        if (!f) return;
        f->version = version;
        // After the swap, `contents` holds the old buffer.
        f->contents.swap(contents);
        // Recomputed together with the contents, so UpdateBlockLocked's bound always matches the
        // buffer it reads.
        f->blockCount = BlockCount(f->contents.size());
    }
    // `contents` now holds the old buffer, freed here without the lock.
}

void Dispatcher::ClearClientFileVersion(uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the version changes; contents and blockCount stay, so blocks are still served.
    if (ClientFileRecord* f = FileLocked(id)) f->version = 0;
}

void Dispatcher::VersionReportLocked(const Request& req) {
    VersionReport report;
    if (!ParseVersionReport(req.packet, report)) return;
    const PeerRecord* peer = SenderLocked(req, update::kVirtualIp);
    if (!peer) return;
    // Another file id gets its question back as it came.
    if (const ClientFileRecord* f = FileLocked(report.fileId)) {
        // While the version is 0, the size still reports the contents last loaded.
        report.version = f->version;
        report.size = static_cast<uint32_t>(f->contents.size());
    }
    SendToPeerLocked(*peer, BuildVersionReport(report));
}

void Dispatcher::UpdateBlockLocked(const Request& req) {
    UpdateBlock request;
    if (!ParseUpdateBlock(req.packet, request)) return;
    const PeerRecord* peer = SenderLocked(req, update::kVirtualIp);
    if (!peer) return;
    const ClientFileRecord* f = FileLocked(request.fileId);
    // For a 2049-byte file, blockCount is 3, so block 3 or higher is ignored.
    if (!f || request.block >= f->blockCount) return;
    const size_t offset = static_cast<size_t>(request.block) * update::kBlockBytes;
    // Since block < blockCount, offset never exceeds the size; block 2 of 2049 bytes has offset
    // 2048 and n = 1.
    const size_t n = std::min(update::kBlockBytes, f->contents.size() - offset);
    SendToPeerLocked(*peer, BuildBlockReply(request, std::span(f->contents).subspan(offset, n)));
}

}  // namespace lumo::server
