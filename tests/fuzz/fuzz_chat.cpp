// Every datagram another shell could send to the chat port, through the
// chat engine's handler: conversations, members, offers, answers and
// progress, for files this engine receives and for one it sends. The engine
// is bound to a loopback address, so whatever it sends in answer stays on
// this machine; every event it reports is checked against the limits it
// promises.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "shell/core/chat_codec.h"
#include "shell/core/chat_engine.h"

using namespace lumo;
using namespace lumo::shell::chat;

namespace {

const Ipv4 kOwn = MakeIpv4(127, 77, static_cast<uint8_t>(::getpid() % 256), 2);
const Ipv4 kPeer = kOwn + 1;
// Offers taken into files; the rest are refused.
constexpr int kAccepts = 20;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void CheckEvent(const Event& e, const std::string& dir) {
    Check(e.members.size() <= ChatEngine::kMaxMembers);
    for (Ipv4 m : e.members) Check(m != 0 && (m >> 24) == (kOwn >> 24));
    Check(e.conversationKind <= kGroup);
    if (e.kind == EventKind::kFileOffered && !e.own) {
        Check(!e.name.empty() && e.name != "." && e.name != "..");
        Check(e.name.find('/') == std::string::npos && e.name.find('\\') == std::string::npos);
        for (char c : e.name) Check(static_cast<uint8_t>(c) >= 0x20 && c != 0x7F);
        Check(e.path == dir + "/" + e.name);
    }
    if (e.kind == EventKind::kFileProgress || e.kind == EventKind::kFileComplete) Check(e.done <= e.size);
}

struct Fixture {
    Fixture() : dir(std::filesystem::temp_directory_path().string() + "/fuzz-chat-" + std::to_string(::getpid())) {
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(dir + "/out");
        file = dir + "/out/sent.bin";
        std::ofstream(file) << std::string(100, 'x');
        EngineConfig config;
        config.receiveDir = dir + "/in";
        config.timeouts = {200, 200, 200};
        config.onEvent = [this](const Event& e) {
            CheckEvent(e, dir + "/in");
            if (e.kind != EventKind::kFileOffered || e.own) return;
            if (accepts++ < kAccepts) engine->AcceptFile(e.conversation, e.file);
            else engine->RefuseFile(e.conversation, e.file);
        };
        engine = new ChatEngine(config);
        engine->SetOwnIp(kOwn);
        conversation = engine->OpenConversation(kOneToOne, kOwn, kPeer);
    }
    ~Fixture() {
        delete engine;
        std::filesystem::remove_all(dir);
    }
    // An offer of this engine's own, so that answers from the peer reach
    // the owner's side; made again once it ended.
    void Offer(uint32_t* fileId) {
        const ChatEngine::SendResult r = engine->SendFile(conversation, file);
        if (r.error == 0) *fileId = r.file.fileId;
    }

    std::string dir;
    std::string file;
    int accepts = 0;
    ChatEngine* engine = nullptr;
    ConversationId conversation = 0;
};

Fixture& TheFixture() {
    static Fixture f;
    return f;
}

}  // namespace

std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    const Header pair{kChat, kOneToOne, kPeer, kOwn, kPeer, {kPeer, kOwn}};
    Header group = pair;
    group.kind = kGroup;
    group.members.push_back(kPeer + 1);
    Header fileHeader = pair;
    std::vector<std::vector<uint8_t>> seeds = {
        BuildMessage(pair, "hello\r\n", SenderFontText()),
        BuildInvitation(group),
        BuildQuit(group),
    };
    for (uint8_t type : {kFileOffer, kFileAccept, kFileStop, kFileProgress}) {
        fileHeader.type = type;
        const Ipv4 owner = type == kFileOffer ? kPeer : kOwn;
        seeds.push_back(BuildFileMessage(fileHeader, {owner, 5, 100, type == kFileProgress ? 40u : 0u, 6, "C:\\a\\b.txt"}));
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& f = TheFixture();
    static uint32_t ownFileId = 0;
    static uint64_t runs = 0;
    if (runs++ % 64 == 0) f.Offer(&ownFileId);
    std::vector<uint8_t> d(data, data + size);
    wire::Reader r(d);
    // Answers about this engine's own file name the file it offered last.
    const uint8_t type = r.U8(chathdr::kType);
    const size_t body = chathdr::BodyAt(r.U16(chathdr::kMemberCount));
    if (type >= kFileAccept && type <= kFileProgress && r.U32(body + filemsg::kOwner) == kOwn)
        wire::Writer(d).U32(body + filemsg::kFileId, ownFileId);
    // Mostly from the address the datagram names as its sender, so that it
    // passes that check and reaches the handlers.
    const Ipv4 sender = r.U32(chathdr::kSender);
    f.engine->Dispatch(d, (sender >> 24) == 127 && size % 8 != 0 ? sender : kPeer);
    return 0;
}
