// Distribution of the client programs: the server hands out its copies of
// the client service `lumo` (file id 1) and the shell `lumoSh` (file id 2),
// which an operator places in the server's data directory (the program's
// directory, or $LUMO_DATA_DIR). Clients ask for a file's version and size
// (VersionReport) and fetch it in 1024-byte blocks (UpdateBlock); the
// dispatcher answers both from the records below.
//
// The files are read on the main thread, never under the dispatcher lock:
// a load reads the whole file first and then takes the lock only to swap the
// finished buffer into the record, so no block is ever served from a buffer
// that is being replaced. The server does not check the files' signatures
// (clients do); it only says in its log when a file carries none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/log.h"

namespace lumo::server {

class Dispatcher;

// A distributed file as the dispatcher serves it: the contents of its last
// successful load.
struct ClientFileRecord {
    uint16_t id = 0;
    std::string name;
    uint32_t version = 0;  // 0 while the file's version cannot be read
    std::vector<uint8_t> contents;
    uint32_t blockCount = 0;  // (size + 1023) / 1024
};

// What reading a distributed file found.
struct ClientFileRead {
    enum class Result { kOk, kUnreadable, kNoVersion, kTooLarge };
    Result result = Result::kUnreadable;
    uint32_t version = 0;
    std::vector<uint8_t> contents;  // with kOk
    int error = 0;                  // with kUnreadable
};
// Reads the whole file, at most 2 MiB (proto::update::kMaxFileSize): a
// client fetches no more, so a larger file is not loaded at all.
ClientFileRead ReadClientFile(const std::string& path);

// Seconds between two looks at the files.
constexpr int64_t kVersionWatchSeconds = 60;

// Loads the two files at start-up and reloads one whenever its version
// changes. Main thread only.
class ClientFileWatch {
public:
    ClientFileWatch(Dispatcher& dispatcher, std::string dir, platform::Log& log)
        : dispatcher_(dispatcher), dir_(std::move(dir)), log_(log) {}

    // Loads both files; the first Watch after it looks at them at once.
    void Start(int64_t now);
    // Called from every main-loop round; looks at the files when
    // kVersionWatchSeconds have passed since the last look. `now` in seconds.
    void Watch(int64_t now);

private:
    void Look(size_t index);

    Dispatcher& dispatcher_;
    const std::string dir_;
    platform::Log& log_;
    int64_t lastWatch_ = 0;
    // The version each record holds, as this thread last set it.
    uint32_t loaded_[2] = {0, 0};
    // A file refused as too large is logged once, until it changes.
    bool tooLargeLogged_[2] = {false, false};
};

}  // namespace lumo::server
