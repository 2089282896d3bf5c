/*
 * Keeps the two client programs in step with the server's copies. Tick sends version reports while
 * nothing is fetched, gives up stalled fetches and asks again for the lowest missing block after a
 * second of silence. OnVersionReply starts a fetch for a newer version of an acceptable size.
 * OnUpdateBlock stores each block in its slot and asks for the next missing one. Finish proves the
 * whole file and hands it to the host, and the installer is started only once no record is
 * fetching and a proven file was written. Configure must run first: until it enables the updater,
 * Tick and OnVersionReply do nothing.
 */
#include "client/updater.h"

#include <algorithm>

#include "protocol/packets.h"
#include "protocol/update_signature.h"

namespace lumo::client {

using namespace lumo::proto;

void Updater::Configure(const UpdateSettings& settings, uint32_t now) {
    records_[0].id = update::kLumoFileId;
    records_[0].name = update::kLumoFileName;
    records_[0].installed = settings.lumoVersion;
    // A version the installer put back counts as already held, so only a later one is fetched:
    // installed 5 and failed 7 give version 7, and the server must offer 8 or more.
    records_[0].version = std::max(settings.lumoVersion, settings.failed.lumo);
    records_[1].id = update::kShellFileId;
    records_[1].name = update::kShellFileName;
    records_[1].installed = settings.shellVersion;
    records_[1].version = std::max(settings.shellVersion, settings.failed.shell);
    for (const Record& r : records_)
        if (r.version > r.installed)
            s_.log.Printf("Update file(%d): version %u was put back by the installer; only a newer one is fetched\r\n",
                          r.id, r.version);
    key_ = settings.key;
    enabled_ = !IsNoKey(key_);
    lastReportTime_ = lastAnswerTime_ = now;
    if (enabled_)
        s_.log.Printf("Update key: %s\r\n", KeyHex(key_).c_str());
    else
        s_.log.Printf("Update: this build has no update key; updates are refused\r\n");
}

Updater::Record* Updater::Find(uint16_t id) {
    for (Record& r : records_)
        if (r.id == id) return &r;
    return nullptr;
}

int Updater::State() const {
    int state = 0;
    // The result is zero only when no record is fetching, provided both file ids are nonzero.
    for (const Record& r : records_)
        if (r.fetching) state |= r.id;
    return state;
}

void Updater::Tick(uint32_t now) {
    if (!enabled_) return;
    if (State() == 0) {
        // Without an address the server would not know who asks.
        if (s_.connected && Elapsed(now, lastReportTime_) > static_cast<int32_t>(kVersionReportIntervalMs)) {
            SendVersionReport();
            lastReportTime_ = now;
        }
        return;
    }
    for (Record& r : records_)
        if (r.fetching && Elapsed(now, r.lastProgress) >= static_cast<int32_t>(kFetchGiveUpMs)) Abandon(r);
    if (State() == 0) {
        InstallIfDone();
        return;
    }
    // Any parsed answer refreshes lastAnswerTime_, so a block is asked for again only after
    // kBlockRetryMs without one.
    if (Elapsed(now, lastAnswerTime_) < static_cast<int32_t>(kBlockRetryMs)) return;
    // One request a round: file 1 first.
    for (const Record& r : records_)
        if (r.fetching) {
            RequestBlock(r, LowestMissing(r));
            return;
        }
}

void Updater::SendVersionReport() {
    for (const Record& r : records_) s_.SendToServer(BuildVersionReport({s_.virtualIp, r.id, r.version, 0, r.name}));
}

void Updater::RequestBlock(const Record& r, uint32_t block) {
    s_.SendToServer(BuildUpdateBlock({s_.virtualIp, r.id, r.version, block}));
}

uint32_t Updater::LowestMissing(const Record& r) const {
    // Returns the index of the first block not yet stored, or blockCount when every block has
    // arrived.
    auto it = std::find(r.arrived.begin(), r.arrived.end(), false);
    return static_cast<uint32_t>(it - r.arrived.begin());
}

void Updater::Abandon(Record& r) {
    s_.log.Printf("Update file(%d) given up: no block for %u s\r\n", r.id, kFetchGiveUpMs / 1000);
    r.fetching = false;
    // Going back to the installed version lets the next VersionReply offer the same version again.
    r.version = r.installed;
    r.data = {};
    r.arrived = {};
}

void Updater::OnVersionReply(std::span<const uint8_t> packet, uint32_t now) {
    VersionReport answer;
    if (!enabled_ || !ParseVersionReport(packet, answer)) return;
    lastAnswerTime_ = now;
    Record* r = Find(answer.fileId);
    // Not newer (version 0 included: the server lacks the file), or a
    // version already dealt with in this run.
    if (!r || r->version >= answer.version) return;
    r->version = answer.version;
    r->fetching = false;
    r->data = {};
    r->arrived = {};
    // Refused before a byte is fetched; the version counts as dealt with,
    // so that the refusal is said once.
    if (answer.size > update::kMaxFileSize) {
        s_.log.Printf("Update file(%d) refused: version %u is %u bytes, more than %zu\r\n", r->id, answer.version,
                      answer.size, update::kMaxFileSize);
        return;
    }
    if (answer.size <= kSignatureTrailerBytes) {
        s_.log.Printf("Update file(%d) refused: version %u is %u bytes, too small to be signed\r\n", r->id,
                      answer.version, answer.size);
        return;
    }
    r->fetching = true;
    s_.log.Printf("Updating file(%d): %s\r\n", State(), r->name.c_str());
    r->data.assign(answer.size, 0);
    // The count rounds up: 2500 bytes in 1024-byte blocks make 3 blocks, the last holding 452
    // bytes.
    r->blockCount = static_cast<uint32_t>((answer.size + update::kBlockBytes - 1) / update::kBlockBytes);
    r->arrived.assign(r->blockCount, false);
    r->received = 0;
    r->lastProgress = now;
    RequestBlock(*r, 0);
}

void Updater::OnUpdateBlock(std::span<const uint8_t> packet, uint32_t now) {
    UpdateBlock head;
    std::span<const uint8_t> bytes;
    if (!ParseBlockReply(packet, head, bytes)) return;
    lastAnswerTime_ = now;
    Record* r = Find(head.fileId);
    // An answer for no running fetch, or for an earlier one.
    if (!r || !r->fetching || head.version != r->version) return;
    if (head.block >= r->blockCount) {
        s_.log.PrintfLimited("Update file(%d): block %u out of range, dropped\r\n", r->id, head.block);
        return;
    }
    const size_t offset = static_cast<size_t>(head.block) * update::kBlockBytes;
    // The last block holds only the remainder. In the 2500-byte example, block 2 starts at 2048
    // and must carry 452 bytes. The range check above keeps offset below the file size, so the
    // subtraction cannot wrap.
    const size_t expected = std::min(update::kBlockBytes, r->data.size() - offset);
    if (bytes.size() != expected) {
        s_.log.PrintfLimited("Update file(%d): block %u of %zu bytes instead of %zu, dropped\r\n", r->id, head.block,
                             bytes.size(), expected);
        return;
    }
    // A duplicate still refreshed lastAnswerTime_, but it leaves lastProgress alone, so it cannot
    // hold off the give-up timer.
    if (r->arrived[head.block]) return;  // a duplicate
    r->arrived[head.block] = true;
    ++r->received;
    r->lastProgress = now;
    std::copy(bytes.begin(), bytes.end(), r->data.begin() + static_cast<ptrdiff_t>(offset));
    if (r->received < r->blockCount) {
        // Each stored block brings one new request, so a fetch normally has a single block request
        // outstanding.
        RequestBlock(*r, LowestMissing(*r));
        return;
    }
    Finish(*r);
}

bool Updater::Proven(const Record& r) {
    const SignatureCheck check = CheckSignature(r.data, key_);
    if (check != SignatureCheck::kValid) {
        s_.log.Printf("Update file(%d) refused: %s\r\n", r.id, SignatureCheckText(check));
        return false;
    }
    // The build version is read only after the signature over the data has been checked.
    const uint32_t built = ReadBuildVersionFromImage(r.data);
    if (built != r.version) {
        s_.log.Printf("Update file(%d) refused: its build version %u is not the announced %u\r\n", r.id, built,
                      r.version);
        return false;
    }
    if (built <= r.installed) {
        s_.log.Printf("Update file(%d) refused: version %u is not newer than the installed %u\r\n", r.id, built,
                      r.installed);
        return false;
    }
    return true;
}

void Updater::Finish(Record& r) {
    s_.log.Printf("Update file OK(%d/%d): %s\r\n", State(), r.id, r.name.c_str());
    r.fetching = false;
    r.arrived = {};
    // A refused file is dropped, but version stays at the announced one, so that file is not
    // fetched again in this run.
    if (Proven(r)) {
        s_.out.programs.push_back({"new" + r.name, std::move(r.data)});
        written_ = true;
    }
    r.data = {};
    InstallIfDone();
}

void Updater::InstallIfDone() {
    if (State() != 0 || !written_) return;
    // Clearing the flag first means each batch of written files starts the installer once.
    written_ = false;
    s_.out.startInstaller = true;
    s_.log.Printf("Update files....(%d)\r\n", State());
}

}  // namespace lumo::client
