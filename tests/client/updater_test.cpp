// Self-update, with the engine driven directly: it is fed the server's
// answers and the time, and a host in the test records what it sends, the
// programs it has written and the installer starts. The programs are small
// ELF images signed with keys made for the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "client/engine.h"
#include "platform/clock.h"
#include "protocol/packets.h"
#include "protocol/update_signature.h"
#include "tests/client/idle_host.h"
#include "tests/elf_image.h"

namespace lumo::client {
namespace {

using namespace lumo::proto;
using lumo::testing::MakeElfImage;
using platform::Endpoint;

// kStranger shares the server's port and differs only in address.
constexpr Endpoint kServer{platform::kLoopback, 11118};
constexpr Endpoint kStranger{MakeIpv4(127, 0, 0, 99), 11118};
constexpr Ipv4 kSelf = MakeIpv4(10, 0, 0, 2);
constexpr Mac kSelfMac{0x02, 0xAA, 0, 0, 0, 2};
constexpr uint32_t kInstalled = 0x00010002;  // 1.0.1.2

// The recorder keeps each packet with its destination and each written program under its name.
// writtenAtInstall records how many programs existed when the installer was started. With
// writeFails set, writes fail and nothing is recorded.
class RecordingHost final : public IdleHost {
public:
    void Send(std::span<const uint8_t> packet, Endpoint to) override {
        sent.push_back({{packet.begin(), packet.end()}, to});
    }
    bool WriteProgram(const std::string& name, std::span<const uint8_t> bytes) override {
        if (writeFails) return false;
        written[name].assign(bytes.begin(), bytes.end());
        return true;
    }
    bool StartInstaller() override {
        ++installerStarts;
        // What the installer finds when it starts.
        writtenAtInstall = written.size();
        return true;
    }

    std::vector<std::pair<std::vector<uint8_t>, Endpoint>> sent;
    std::map<std::string, std::vector<uint8_t>> written;
    int installerStarts = 0;
    size_t writtenAtInstall = 0;
    bool writeFails = false;
};

class UpdaterTest : public ::testing::Test {
protected:
    // Every log line the engine writes is also kept in lines_ for Logged.
    void SetUp() override {
        ASSERT_TRUE(GenerateSigningKey(secret_, key_));
        log_.SetObserver([this](std::string_view line) { lines_.emplace_back(line); });
    }
    // root_ holds the registry directory.
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The engine as its host starts it, connected to the server.
    void Boot(const UpdateKey& key, uint32_t lumoVersion = kInstalled, uint32_t shellVersion = kInstalled,
              update::FailedVersions failed = {}) {
        // The traffic of starting and registering is cleared, so Take sees only what follows Boot.
        Config c;
        engine_.Configure(c, kServer);
        Identity id;
        id.virtualMac = kSelfMac;
        id.servicePort = 10101;
        engine_.SetIdentity(id);
        engine_.ConfigureUpdates({lumoVersion, shellVersion, key, failed}, now_);
        engine_.Start(now_);
        Connect();
        host_.sent.clear();
    }
    // Answers as the server would, from kServer, so the engine counts as registered.
    void Connect() {
        RegisterResp r;
        r.virtualMac = kSelfMac;
        r.virtualIp = kSelf;
        engine_.Receive(BuildRegisterResp(r), kServer, now_);
    }
    // Time passes in check rounds of a second; the server keeps answering
    // the Registers.
    void Advance(uint32_t ms) {
        // Time moves in steps of at most 1000 ms: Advance(2500) ticks at +1000, +2000 and +2500.
        // Before each tick a RegisterResp arrives, so the engine never loses its server.
        for (uint32_t step = 0; step < ms;) {
            const uint32_t d = std::min<uint32_t>(1000, ms - step);
            now_ += d;
            step += d;
            Connect();
            engine_.Tick(now_);
        }
    }
    // The match is exact and whole, "\r\n" included.
    bool Logged(const std::string& text) const {
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l == text; });
    }
    // The image is made smaller by the trailer size, so the signed result is exactly `size` bytes.
    std::vector<uint8_t> Signed(uint32_t version, size_t size, unsigned seed = 1) {
        return SignImage(MakeElfImage(version, size - kSignatureTrailerBytes, seed), secret_);
    }

    // What went to the server since the last look, of one kind; the rest is
    // dropped with it.
    template <typename T>
    std::vector<T> Take(uint8_t command, bool (*parse)(std::span<const uint8_t>, T&)) {
        std::vector<T> out;
        for (const auto& [p, to] : host_.sent) {
            T value;
            if (CommandOf(p) == command && parse(p, value)) {
                EXPECT_EQ(to, kServer);
                out.push_back(value);
            }
        }
        host_.sent.clear();
        return out;
    }
    std::vector<VersionReport> TakeReports() { return Take<VersionReport>(kVersionReport, ParseVersionReport); }
    std::vector<UpdateBlock> TakeRequests() { return Take<UpdateBlock>(kUpdateBlock, ParseUpdateBlock); }

    // File id 1 is named lumo and any other id lumoSh.
    void Announce(uint16_t id, uint32_t version, size_t size, Endpoint from = kServer) {
        engine_.Receive(BuildVersionReport({kSelf, id, version, static_cast<uint32_t>(size), id == 1 ? "lumo" : "lumoSh"}),
                        from, now_);
    }
    // Blocks are 1024 bytes and the last is shorter: in a 2500-byte file block 2 starts at 2048
    // and carries 452 bytes. The offset must lie inside the file; Serve checks that.
    std::vector<uint8_t> Block(const UpdateBlock& request, const std::vector<uint8_t>& file) {
        const size_t offset = static_cast<size_t>(request.block) * 1024;
        const size_t n = std::min<size_t>(1024, file.size() - offset);
        return BuildBlockReply(request, std::span(file).subspan(offset, n));
    }
    // Answers block requests from `files` (by file id) as the server does,
    // until none is left; the number of blocks sent.
    size_t Serve(const std::map<uint16_t, std::vector<uint8_t>>& files, Endpoint from = kServer) {
        size_t served = 0;
        for (int round = 0; round < 5000; ++round) {
            auto requests = TakeRequests();
            if (requests.empty()) break;
            for (const auto& r : requests) {
                auto it = files.find(r.fileId);
                if (it == files.end() || static_cast<size_t>(r.block) * 1024 >= it->second.size()) continue;
                engine_.Receive(Block(r, it->second), from, now_);
                ++served;
            }
        }
        return served;
    }

    std::string root_ = ::testing::TempDir() + "/updater-" + std::to_string(::getpid());
    // clock_ only timestamps the log; the engine is given time through now_, which Advance moves.
    platform::ManualClock clock_{100000};
    platform::Log log_{platform::Log::Console::kNone, false, clock_};
    std::vector<std::string> lines_;
    platform::Registry registry_{root_};
    platform::FixedSocketOwners owners_{std::nullopt};
    PeerTable table_;
    RecordingHost host_;
    // engine_ is declared after the members it is given, so they are constructed before it.
    Engine engine_{host_, log_, registry_, owners_, table_};
    uint32_t now_ = 100000;
    SigningSecret secret_{};
    UpdateKey key_{};
};

// With a default-constructed key nothing is reported and an announcement brings no request.
TEST_F(UpdaterTest, WithoutAKeyNothingIsAskedNorFetched) {
    Boot(UpdateKey{});
    EXPECT_TRUE(Logged("Update: this build has no update key; updates are refused\r\n"));
    Advance(45000);
    EXPECT_TRUE(TakeReports().empty());
    Announce(1, kInstalled + 1, 5000);
    EXPECT_TRUE(TakeRequests().empty());
}

// The first reports come 21 s after Boot, one per file; the next come 22 s later. While file 2 (7
// → 8) is fetched, 42 s pass with no reports.
TEST_F(UpdaterTest, VersionReportsEveryTwentySecondsWhileNothingIsFetched) {
    Boot(key_, kInstalled, 7);
    EXPECT_TRUE(Logged("Update key: " + KeyHex(key_) + "\r\n"));
    Advance(20000);
    EXPECT_TRUE(TakeReports().empty());
    Advance(1000);
    EXPECT_EQ(TakeReports(), (std::vector<VersionReport>{{kSelf, 1, kInstalled, 0, "lumo"}, {kSelf, 2, 7, 0, "lumoSh"}}));
    Advance(20000);
    EXPECT_TRUE(TakeReports().empty());
    Advance(1000);
    EXPECT_EQ(TakeReports().size(), 2u);
    // Not while a fetch runs.
    Announce(2, 8, 3000);
    Advance(42000);
    EXPECT_TRUE(TakeReports().empty());
}

// 5000 bytes make 5 blocks: four of 1024 and one of 904. Once installed, kInstalled + 1 counts as
// held, so it is neither fetched again nor reported as older.
TEST_F(UpdaterTest, OneNewerFileIsFetchedProvenWrittenAndInstalled) {
    Boot(key_);
    const auto file = Signed(kInstalled + 1, 5000);
    Announce(1, kInstalled + 1, file.size());
    EXPECT_TRUE(Logged("Updating file(1): lumo\r\n"));
    EXPECT_EQ(Serve({{1, file}}), 5u);
    EXPECT_TRUE(Logged("Update file OK(1/1): lumo\r\n"));
    EXPECT_TRUE(Logged("Update files....(0)\r\n"));
    ASSERT_EQ(host_.written.size(), 1u);
    EXPECT_EQ(host_.written["newlumo"], file);
    EXPECT_EQ(host_.installerStarts, 1);
    // The same version again starts nothing; reports go on with it.
    Announce(1, kInstalled + 1, file.size());
    EXPECT_TRUE(TakeRequests().empty());
    Advance(21000);
    EXPECT_EQ(TakeReports()[0].version, kInstalled + 1);
}

// The installer put kInstalled + 1 back (its service did not come up): it
// is not fetched again, by this run or the next, but kInstalled + 2 is.
TEST_F(UpdaterTest, AVersionTheInstallerPutBackIsNotFetchedAgainButANewerOneIs) {
    // The failed versions say kInstalled + 1 came back from the installer; it is reported as held
    // and refused, while kInstalled + 2 is fetched.
    Boot(key_, kInstalled, kInstalled, {kInstalled + 1, 0});
    EXPECT_TRUE(Logged("Update file(1): version " + std::to_string(kInstalled + 1) +
                       " was put back by the installer; only a newer one is fetched\r\n"));
    Advance(21000);
    // It reports the version put back as the one it holds, as after a fetch.
    EXPECT_EQ(TakeReports()[0].version, kInstalled + 1);
    Announce(1, kInstalled + 1, 5000);
    EXPECT_TRUE(TakeRequests().empty());
    const auto file = Signed(kInstalled + 2, 5000);
    Announce(1, kInstalled + 2, file.size());
    EXPECT_EQ(Serve({{1, file}}), 5u);
    EXPECT_EQ(host_.installerStarts, 1);
}

// The installer starts once; writtenAtInstall of 2 shows both programs were written before it
// started.
TEST_F(UpdaterTest, BothFilesAreFetchedTogetherAndTheInstallerStartsOnceAfterTheSecond) {
    Boot(key_);
    const auto lumoFile = Signed(kInstalled + 1, 3000, 1), shellFile = Signed(kInstalled + 2, 7000, 2);
    Announce(1, kInstalled + 1, lumoFile.size());
    Announce(2, kInstalled + 2, shellFile.size());
    EXPECT_TRUE(Logged("Updating file(3): lumoSh\r\n"));
    Serve({{1, lumoFile}, {2, shellFile}});
    EXPECT_TRUE(Logged("Update file OK(3/1): lumo\r\n"));
    EXPECT_TRUE(Logged("Update file OK(2/2): lumoSh\r\n"));
    EXPECT_EQ(host_.written["newlumo"], lumoFile);
    EXPECT_EQ(host_.written["newlumoSh"], shellFile);
    EXPECT_EQ(host_.installerStarts, 1);
    EXPECT_EQ(host_.writtenAtInstall, 2u);
}

// The same engine is booted again for each size with installed version `size`, so `size` + 1 is
// newer. 1024 bytes need one block and no second request. 1025 need block 1 with one byte: 18
// bytes of reply, so 17 are framing.
TEST_F(UpdaterTest, FilesOfOneBlockAndOfOneByteMore) {
    for (size_t size : {1024u, 1025u}) {
        SCOPED_TRACE(size);
        // A fresh recorder forgets the previous round's writes and installer starts.
        host_ = {};
        Boot(key_, static_cast<uint32_t>(size));
        const auto file = Signed(static_cast<uint32_t>(size) + 1, size);
        ASSERT_EQ(file.size(), size);
        Announce(1, static_cast<uint32_t>(size) + 1, size);
        auto first = TakeRequests();
        ASSERT_EQ(first, (std::vector<UpdateBlock>{{kSelf, 1, static_cast<uint32_t>(size) + 1, 0}}));
        engine_.Receive(Block(first[0], file), kServer, now_);
        auto second = TakeRequests();
        if (size == 1024) {
            EXPECT_TRUE(second.empty());
        } else {
            ASSERT_EQ(second.size(), 1u);
            EXPECT_EQ(second[0].block, 1u);
            const auto last = Block(second[0], file);
            EXPECT_EQ(last.size(), 18u);  // one byte
            engine_.Receive(last, kServer, now_);
        }
        EXPECT_EQ(host_.written["newlumo"], file);
        EXPECT_EQ(host_.installerStarts, 1);
    }
}

// 10 KiB make 10 blocks. Block 5 arriving first prompts a request for block 0, the lowest one
// missing. A repeat of block 5, even with other bytes, is ignored and prompts nothing. After block
// 0, Serve supplies blocks 1–4 and 6–9: 8 blocks.
TEST_F(UpdaterTest, ADuplicateBlockIsStoredOnce) {
    Boot(key_);
    const auto file = Signed(kInstalled + 1, 10 * 1024);
    Announce(1, kInstalled + 1, file.size());
    TakeRequests();
    const UpdateBlock five{kSelf, 1, kInstalled + 1, 5};
    engine_.Receive(Block(five, file), kServer, now_);
    EXPECT_EQ(TakeRequests(), (std::vector<UpdateBlock>{{kSelf, 1, kInstalled + 1, 0}}));
    // Again, and with other bytes: ignored, nothing asked.
    engine_.Receive(Block(five, file), kServer, now_);
    auto other = file;
    other[5 * 1024] ^= 0xFF;
    engine_.Receive(Block(five, other), kServer, now_);
    EXPECT_TRUE(TakeRequests().empty());
    engine_.Receive(Block({kSelf, 1, kInstalled + 1, 0}, file), kServer, now_);
    EXPECT_EQ(Serve({{1, file}}), 8u);
    EXPECT_EQ(host_.written["newlumo"], file);
}

// Every case gets all its blocks ("OK(1/1)" is logged) and is refused only when the file is
// proven; the refused version is remembered for the run.
TEST_F(UpdaterTest, EachRefusalIsLoggedAndNothingIsWrittenOrStarted) {
    SigningSecret otherSecret{};
    UpdateKey otherKey{};
    ASSERT_TRUE(GenerateSigningKey(otherSecret, otherKey));
    const uint32_t v = kInstalled + 1;
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint32_t announced;
        std::string line;
    } cases[] = {
        {"bad signature", SignImage(MakeElfImage(v, 4000), otherSecret), v, "Update file(1) refused: bad signature\r\n"},
        {"unsigned", MakeElfImage(v, 4000), v, "Update file(1) refused: not signed\r\n"},
        {"altered after signing", [&] { auto f = Signed(v, 4000); f[1000] ^= 1; return f; }(), v,
         "Update file(1) refused: bad signature\r\n"},
        {"not the announced version", Signed(v + 1, 4000), v,
         "Update file(1) refused: its build version " + std::to_string(v + 1) + " is not the announced " +
             std::to_string(v) + "\r\n"},
        {"no version at all", SignImage(std::vector<uint8_t>(4000, 0x90), secret_), v,
         "Update file(1) refused: its build version 0 is not the announced " + std::to_string(v) + "\r\n"},
    };
    // The recorder and the log lines are reset, and the same engine is booted again for each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host_ = {};
        lines_.clear();
        Boot(key_);
        Announce(1, c.announced, c.file.size());
        Serve({{1, c.file}});
        EXPECT_TRUE(Logged("Update file OK(1/1): lumo\r\n"));
        EXPECT_TRUE(Logged(c.line)) << ::testing::PrintToString(lines_);
        EXPECT_TRUE(host_.written.empty());
        EXPECT_EQ(host_.installerStarts, 0);
        // The refused version is not fetched again in this run.
        Announce(1, c.announced, c.file.size());
        EXPECT_TRUE(TakeRequests().empty());
    }
}

// Equal, older and 0 bring no request. 2097153 is one byte over 2 MiB and is refused at the
// announcement. A file no larger than the signature trailer is skipped. Exactly 2 MiB is asked
// from block 0.
TEST_F(UpdaterTest, WhatIsNotFetchedAtAll) {
    Boot(key_);
    // Not newer, and version 0 (the server lacks the file).
    for (uint32_t version : {kInstalled, kInstalled - 1, 0u}) {
        Announce(1, version, 5000);
        EXPECT_TRUE(TakeRequests().empty()) << version;
    }
    // More than 2 MiB: refused before a block is asked, and said once.
    Announce(2, kInstalled + 1, 2 * 1024 * 1024 + 1);
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_TRUE(Logged("Update file(2) refused: version " + std::to_string(kInstalled + 1) +
                       " is 2097153 bytes, more than 2097152\r\n"));
    // Too small to carry a signature.
    Announce(1, kInstalled + 1, kSignatureTrailerBytes);
    EXPECT_TRUE(TakeRequests().empty());
    // Exactly 2 MiB is fetched.
    Announce(2, kInstalled + 2, 2 * 1024 * 1024);
    EXPECT_EQ(TakeRequests(), (std::vector<UpdateBlock>{{kSelf, 2, kInstalled + 2, 0}}));
}

TEST_F(UpdaterTest, AnswersFromAnyoneButTheServerAreDropped) {
    Boot(key_);
    const auto file = Signed(kInstalled + 1, 3000);
    Announce(1, kInstalled + 1, file.size(), kStranger);
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_TRUE(Logged("Update answer cmd=180 from 127.0.0.99:11118, not the server, dropped\r\n"));
    Announce(1, kInstalled + 1, file.size());
    // A stranger's blocks, even the right ones, are not taken.
    EXPECT_EQ(Serve({{1, file}}, kStranger), 1u);
    Advance(1000);
    // A second later the engine asks for block 0 again.
    EXPECT_EQ(TakeRequests(), (std::vector<UpdateBlock>{{kSelf, 1, kInstalled + 1, 0}}));
    EXPECT_TRUE(host_.written.empty());
}

// 2500 bytes make blocks 0, 1 and 2. Each bad reply has a block past the end, a wrong length for
// its block, a wrong version, or a file not being fetched. None is stored or prompts a request.
TEST_F(UpdaterTest, BlocksOutOfRangeOfTheWrongLengthOrVersionAreDropped) {
    Boot(key_);
    const auto file = Signed(kInstalled + 1, 2500);  // three blocks, the last of 452 bytes
    Announce(1, kInstalled + 1, file.size());
    TakeRequests();
    const uint32_t v = kInstalled + 1;
    const std::vector<uint8_t> full(1024, 0xEE);
    const std::vector<std::vector<uint8_t>> bad = {
        BuildBlockReply({kSelf, 1, v, 3}, full),
        BuildBlockReply({kSelf, 1, v, 2048}, full),
        BuildBlockReply({kSelf, 1, v, 0xFFFFFFFF}, full),
        BuildBlockReply({kSelf, 1, v, 2}, full),                                   // 1024 bytes for the last block
        BuildBlockReply({kSelf, 1, v, 0}, std::span(full).first(1023)),            // one byte short
        BuildBlockReply({kSelf, 1, v, 0}, {}),
        BuildBlockReply({kSelf, 1, v - 1, 0}, std::span(file).first(1024)),        // another version
        BuildBlockReply({kSelf, 2, v, 0}, std::span(file).first(1024)),            // a file not being fetched
        BuildBlockReply({kSelf, 3, v, 0}, std::span(file).first(1024)),
    };
    for (const auto& p : bad) engine_.Receive(p, kServer, now_);
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_TRUE(host_.written.empty());
    // The fetch goes on as if they had not come.
    Advance(1000);
    // Advance's tick sends block 0 again; Serve answers it and the two that follow: 3.
    EXPECT_EQ(Serve({{1, file}}), 3u);
    EXPECT_EQ(host_.written["newlumo"], file);
}

// A request is sent again exactly 1000 ms later, not at 999.
TEST_F(UpdaterTest, ALostAnswerIsAskedAgainAfterASecond) {
    Boot(key_);
    const auto file = Signed(kInstalled + 1, 3000);
    Announce(1, kInstalled + 1, file.size());
    ASSERT_EQ(TakeRequests().size(), 1u);
    now_ += 999;
    engine_.Tick(now_);
    EXPECT_TRUE(TakeRequests().empty());
    now_ += 1;
    engine_.Tick(now_);
    EXPECT_EQ(TakeRequests(), (std::vector<UpdateBlock>{{kSelf, 1, kInstalled + 1, 0}}));
}

// An equal version during the fetch is ignored; a higher one restarts from block 0 with the new
// version.
TEST_F(UpdaterTest, AHigherVersionDuringAFetchStartsItAgainAndAnEqualOneDoesNot) {
    Boot(key_);
    const auto first = Signed(kInstalled + 1, 3000, 1), second = Signed(kInstalled + 2, 4000, 2);
    Announce(1, kInstalled + 1, first.size());
    const auto r0 = TakeRequests();
    engine_.Receive(Block(r0[0], first), kServer, now_);
    TakeRequests();
    Announce(1, kInstalled + 1, first.size());
    EXPECT_TRUE(TakeRequests().empty());
    Announce(1, kInstalled + 2, second.size());
    const auto again = TakeRequests();
    ASSERT_EQ(again, (std::vector<UpdateBlock>{{kSelf, 1, kInstalled + 2, 0}}));
    engine_.Receive(Block(again[0], second), kServer, now_);
    Serve({{1, second}});
    EXPECT_EQ(host_.written["newlumo"], second);
}

// For 59 s the lowest block is asked once a second: 59 requests. At 60 s the fetch is given up,
// reports resume with the installed version, and a later announcement fetches anew.
TEST_F(UpdaterTest, AFetchWithoutProgressForAMinuteIsGivenUpAndStartsAnewLater) {
    Boot(key_);
    const auto file = Signed(kInstalled + 1, 3000);
    Announce(1, kInstalled + 1, file.size());
    TakeRequests();
    Advance(59000);
    EXPECT_FALSE(Logged("Update file(1) given up: no block for 60 s\r\n"));
    EXPECT_EQ(TakeRequests().size(), 59u);  // the lowest block, once a second
    Advance(1000);
    EXPECT_TRUE(Logged("Update file(1) given up: no block for 60 s\r\n"));
    TakeRequests();
    Advance(21000);
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].version, kInstalled);
    Announce(1, kInstalled + 1, file.size());
    Serve({{1, file}});
    EXPECT_EQ(host_.written["newlumo"], file);
}

// The write failure is logged and the installer is still started.
TEST_F(UpdaterTest, AFileThatCannotBeWrittenStillStartsTheInstaller) {
    Boot(key_);
    host_.writeFails = true;
    const auto file = Signed(kInstalled + 1, 3000);
    Announce(1, kInstalled + 1, file.size());
    Serve({{1, file}});
    EXPECT_TRUE(Logged("Update: newlumo not written\r\n"));
    EXPECT_EQ(host_.installerStarts, 1);
}

}  // namespace
}  // namespace lumo::client
