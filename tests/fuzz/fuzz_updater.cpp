// The client engine's self-update over sequences of the server's answers:
// announcements of the signed file, of other versions and sizes, its blocks
// whole, cut, altered or out of order, arbitrary datagrams, and the clock
// moving on. Whatever arrives, the only program ever handed to the host is
// the signed file itself, the installer starts only after one was written,
// and nothing is read or written outside the received bytes and the file
// buffer (the sanitizers watch that).
//
// Input: operations, each a kind byte (modulo 4) and its arguments; missing
// bytes read as 0.
//   0 announce  byte v: version 4 + v % 3 (5 is the file's), size by v >> 2 (28: the file)
//   1 block     bytes b, m: block b % 8 of the file; m shapes it (cut, altered,
//               another version or file id, from a stranger)
//   2 clock     byte s: s * 250 ms pass, then the check round
//   3 datagram  byte n, then n bytes, from the server
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "client/engine.h"
#include "protocol/packets.h"
#include "protocol/update_signature.h"
#include "tests/client/idle_host.h"
#include "tests/elf_image.h"

using namespace lumo;
using namespace lumo::client;
using platform::Endpoint;

namespace {

constexpr Ipv4 kSelf = MakeIpv4(10, 0, 0, 2);
const Mac kSelfMac{0x02, 0xAA, 0, 0, 0, 2};
const Endpoint kServer{MakeIpv4(198, 19, 0, 1), 11118};
const Endpoint kStranger{MakeIpv4(198, 19, 9, 9), 11118};
constexpr uint32_t kInstalled = 4;
constexpr uint32_t kVersion = 5;

const SigningSecret kSecret{9, 8, 7};

struct Rig final : IdleHost {
    std::string root = std::filesystem::temp_directory_path().string() + "/fuzz-updater-" + std::to_string(::getpid());
    platform::Log log{platform::Log::Console::kNone, false};
    platform::Registry registry{root};
    platform::FixedSocketOwners owners{std::nullopt};
    PeerTable table;
    Engine engine{*this, log, registry, owners, table};
    const std::vector<uint8_t> file = SignImage(lumo::testing::MakeElfImage(kVersion, 7000), kSecret);
    uint32_t now = 1000;
    size_t written = 0;

    void Send(std::span<const uint8_t> packet, Endpoint) override {
        if (packet.empty()) std::abort();
    }
    bool WriteProgram(const std::string& name, std::span<const uint8_t> bytes) override {
        if (name != "newlumo" || !std::equal(bytes.begin(), bytes.end(), file.begin(), file.end())) std::abort();
        ++written;
        return true;
    }
    bool StartInstaller() override {
        if (written == 0) std::abort();
        written = 0;
        return true;
    }

    Rig() {
        engine.Configure(Config{}, kServer);
        Identity id;
        id.virtualMac = kSelfMac;
        engine.SetIdentity(id);
        engine.Start(now);
    }
    ~Rig() { std::filesystem::remove_all(root); }

    // Each input starts with nothing fetched and the server answering.
    void Reset() {
        engine.ConfigureUpdates({kInstalled, kInstalled, PublicKeyOf(kSecret)}, now);
        written = 0;
        Connect();
    }
    void Connect() {
        proto::RegisterResp r;
        r.virtualMac = kSelfMac;
        r.virtualIp = kSelf;
        engine.Receive(proto::BuildRegisterResp(r), kServer, now);
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::span<const uint8_t> Bytes(size_t n) {
        n = std::min(n, size_ - at_);
        std::span<const uint8_t> s(data_ + at_, n);
        at_ += n;
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& rig = TheRig();
    rig.Reset();
    Input in(data, size);
    for (int op = 0; op < 256 && in.more(); ++op) {
        switch (in.Byte() % 4) {
            case 0: {
                const uint8_t v = in.Byte();
                static const uint32_t kSizes[] = {0, 72, 1024, 7072, 2097152, 2097153, 0xFFFFFFFF};
                const uint32_t fileSize = (v >> 2) % 8 == 7 ? static_cast<uint32_t>(rig.file.size())
                                                            : kSizes[(v >> 2) % 8 % 7];
                const uint32_t version = kInstalled + v % 3;
                rig.engine.Receive(proto::BuildVersionReport({kSelf, 1, version, fileSize, "lumo"}), kServer, rig.now);
                break;
            }
            case 1: {
                const uint32_t block = in.Byte() % 8;
                const uint8_t m = in.Byte();
                proto::UpdateBlock head{kSelf, static_cast<uint16_t>(m & 0x40 ? 2 : 1), kVersion + (m & 0x20 ? 1u : 0u),
                                        block};
                const size_t offset = std::min<size_t>(block * 1024, rig.file.size());
                std::vector<uint8_t> bytes(rig.file.begin() + static_cast<ptrdiff_t>(offset),
                                           rig.file.begin() + static_cast<ptrdiff_t>(std::min(offset + 1024, rig.file.size())));
                if (m & 0x01 && !bytes.empty()) bytes.pop_back();
                if (m & 0x02 && !bytes.empty()) bytes[m % bytes.size()] ^= 0x10;
                rig.engine.Receive(proto::BuildBlockReply(head, bytes), m & 0x80 ? kStranger : kServer, rig.now);
                break;
            }
            case 2:
                rig.now += 250u * in.Byte();
                rig.Connect();
                rig.engine.Tick(rig.now);
                break;
            case 3: {
                const auto bytes = in.Bytes(in.Byte());
                rig.engine.Receive(bytes, kServer, rig.now);
                break;
            }
        }
    }
    return 0;
}

std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    // The whole fetch in order: the announcement, then blocks 0 to 6.
    std::vector<uint8_t> fetch = {0, 28};
    for (uint8_t b = 0; b < 7; ++b) fetch.insert(fetch.end(), {1, b, 0});
    std::vector<uint8_t> outOfOrder = {0, 28, 1, 5, 0, 1, 5, 0, 2, 4};
    for (uint8_t b = 0; b < 7; ++b) outOfOrder.insert(outOfOrder.end(), {1, static_cast<uint8_t>(6 - b), 0});
    return {fetch, outOfOrder, {0, 2, 0, 0xFE, 2, 255, 2, 255}};
}
