// lumoctl chat, send and receive as real processes: the fake service gives
// the tool its virtual IP (a loopback address), and a chat engine in the
// test plays the other PC's shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat_nodes.h"
#include "child_process.h"
#include "fake_service.h"
#include "platform/registry.h"
#include "shell/core/settings.h"

namespace lumo::testing {
namespace {

using namespace shell::chat;
namespace fs = std::filesystem;

// Each test gets its own root with a settings store whose nickname is "alice", and a fake service
// that reports this PC as Address(2), sharing "lab" with Address(3). The chat Nodes play other PCs
// inside the test process.
class LumoctlChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep roots apart between tests and between concurrent test
        // processes; removing the directory first drops any leftovers.
        root_ = ::testing::TempDir() + "/lumoctl-chat-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The tool runs with LUMO_ROOT set to root_ (see Env), so it reads this store rather than
        // a real one.
        platform::Registry(root_ + "/etc/lumo").SetString(shell::kSettingsKey, "nickname", "alice");
        // This PC is Address(2), in one network with Address(3).
        proto::StateReport s = ConnectedState();
        s.virtualIp = self_;
        proto::StateNetwork lab;
        lab.name = "lab";
        lab.owner = self_;
        lab.admins = {self_};
        lab.members = {{self_, "alice", ""}, {Address(3), "bob", ""}};
        s.networks = {lab};
        fake_.SetState(s);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::vector<std::string> Env() { return {"LUMO_ROOT=" + root_, "HOME=" + root_}; }
    std::vector<std::string> Args(std::vector<std::string> args) {
        // Placing --service ahead of the command words points every run at the fake; the send test
        // shows options may also come after the arguments.
        args.insert(args.begin(), {"--service", fake_.address()});
        return args;
    }
    ChildProcess::Result Run(std::vector<std::string> args) {
        return RunProcess(LUMOCTL_PATH, Args(std::move(args)), Env(), 60000);
    }

    const Ipv4 self_ = Address(2);
    std::string root_;
    FakeService fake_;
};

TEST_F(LumoctlChatTest, ChatSendsOneMessageOfTheWords) {
    Node bob(3, root_);
    auto r = Run({"chat", IpText(bob.ip), "hello", "there", "--json"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
    // The message must come from self_, the virtual IP the fake reported, not from a loopback
    // address the tool happened to use.
    auto message = bob.events.Wait(Is(EventKind::kMessage, self_));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "hello there");
    EXPECT_EQ(message->conversationKind, kOneToOne);
}

TEST_F(LumoctlChatTest, ChatAndSendRefuseWhatCannotBeDone) {
    const std::string file = root_ + "/f.txt";
    WriteRandomFile(file, 10, 1);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    // Exit codes as these cases expect them: 5 when the state forbids the action, 1 for a wrong
    // command line (the octet 300 is out of range), 6 when the file cannot be read. Address(9) is
    // in no network of the report.
    const std::vector<Case> cases = {
        {{"chat", IpText(Address(9)), "hi"}, 5, "not a member of any network"},
        {{"chat", IpText(self_), "hi"}, 5, "is this PC"},
        {{"chat", "10.0.0.300", "hi"}, 1, "takes a virtual IP address"},
        {{"send", IpText(Address(3)), root_ + "/missing"}, 6, "No such file"},
        {{"send", IpText(Address(3)), root_}, 6, "Is a directory"},
    };
    for (const Case& c : cases) {
        auto r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Not connected: no virtual IP to listen on.
    fake_.EditState([](proto::StateReport& s) { s.virtualIp = 0; });
    auto r = Run({"receive", "--for", "1"});
    EXPECT_EQ(r.code, 5);
    EXPECT_NE(r.err.find("no virtual IP"), std::string::npos) << r.err;
}

TEST_F(LumoctlChatTest, APortHeldByTheDesktopShellIsSaidPlainly) {
    // The desktop shell's engine on this PC's address.
    Node shell(2, root_);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"receive", "--for", "1"}, {"chat", IpText(Address(3)), "hi"}}) {
        auto r = Run(args);
        EXPECT_EQ(r.code, 5) << args[0];
        EXPECT_NE(r.err.find("held by another program, most likely the desktop shell lumoSh"), std::string::npos)
            << r.err;
    }
}

TEST_F(LumoctlChatTest, SendEndsWhenTheReceiverHasTheWholeFile) {
    // The file is 2 * 1024 * 1024 + 3 = 2097155 bytes, and that exact size must appear in the JSON
    // output and in bob's copy.
    Node bob(3, root_, AcceptEveryOffer);
    const std::string file = root_ + "/report.pdf";
    const std::string data = WriteRandomFile(file, 2 * 1024 * 1024 + 3, 2);
    // Options before and after the arguments.
    auto r = Run({"send", "--json", IpText(bob.ip), file, "--wait", "30000"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("\"size\":" + std::to_string(data.size())), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"bytesPerSecond\":"), std::string::npos) << r.out;
    EXPECT_EQ(Contents(bob.dir + "/report.pdf"), data);
}

TEST_F(LumoctlChatTest, SendTellsRefusalAndSilence) {
    const std::string file = root_ + "/x.bin";
    WriteRandomFile(file, 100, 3);
    {
        // The inner scope destroys this bob before `quiet` is created on the same address 3, so
        // the two engines never hold it at once.
        Node bob(3, root_, [](ChatEngine& engine, const Event& e) {
            if (e.kind == EventKind::kFileOffered) engine.RefuseFile(e.conversation, e.file);
        });
        auto r = Run({"send", IpText(bob.ip), file});
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find("refused x.bin"), std::string::npos) << r.err;
    }
    // Nobody answers: the offer is withdrawn after the wait.
    Node quiet(3, root_);
    // With --wait 500 and nobody answering, the tool gives up after 500 ms with exit code 4 and
    // withdraws its offer, which quiet sees as a cancel.
    auto r = Run({"send", "--wait", "500", IpText(quiet.ip), file});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("no answer from"), std::string::npos) << r.err;
    auto withdrawn = quiet.events.Wait(Is(EventKind::kFileCancelled));
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->text, text::kCanceledSending);
}

TEST_F(LumoctlChatTest, ReceivePrintsMessagesOffersAndSavedFiles) {
    // root_ can contain a doubled slash because TempDir ends in one; normalizing makes the
    // expected "saved" path match the one the tool prints.
    const std::string dir = fs::path(root_ + "/inbox").lexically_normal().string();
    ChildProcess receiver(LUMOCTL_PATH, Args({"receive", "--accept", "--dir", dir, "--json", "--for", "60"}), Env());
    Node bob(3, root_);
    // The receiver is listening once its socket answers.
    const ConversationId id = bob.engine->OpenConversation(kOneToOne, bob.ip, self_);
    std::vector<std::string> lines;
    // Until the receiver listens, pings are lost; resending every 100 ms, at most 100 times, waits
    // about ten seconds, and is why extra pings may show later.
    for (int i = 0; i < 100 && lines.empty(); ++i) {
        bob.engine->SendMessage(id, "ping");
        lines = receiver.ReadLines(1, 100);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("{\"event\":\"message\",\"from\":\"" + IpText(bob.ip) + "\",\"conversation\":\"one-to-one\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("\"text\":\"ping\""), std::string::npos) << lines[0];

    // Pings sent before the first one was seen may follow; then the file.
    const std::string file = root_ + "/photo.jpg";
    const std::string data = WriteRandomFile(file, 100000, 4);
    ASSERT_EQ(bob.engine->SendFile(id, file).error, 0);
    ASSERT_TRUE(bob.events.Wait(Is(EventKind::kFileComplete, self_)));
    // SIGTERM ends the receiver long before its 60 seconds and must still give exit code 0 with
    // all events printed.
    receiver.Signal(SIGTERM);
    auto r = receiver.Wait(10000);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("{\"event\":\"offer\",\"from\":\"" + IpText(bob.ip) + "\",\"name\":\"photo.jpg\",\"size\":100000"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"event\":\"saved\",\"from\":\"" + IpText(bob.ip) +
                         "\",\"name\":\"photo.jpg\",\"size\":100000,\"path\":\"" + dir + "/photo.jpg\"}"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Contents(dir + "/photo.jpg"), data) << r.out;
}

TEST_F(LumoctlChatTest, ReceiveWithoutAcceptRefusesInWords) {
    ChildProcess receiver(LUMOCTL_PATH, Args({"receive", "--for", "60"}), Env());
    Node bob(3, root_);
    const ConversationId id = bob.engine->OpenConversation(kOneToOne, bob.ip, self_);
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.empty(); ++i) {
        // The newline splits the message into two printed lines, each prefixed with the sender's
        // address.
        bob.engine->SendMessage(id, "two\nlines");
        lines = receiver.ReadLines(2, 100);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], IpText(bob.ip) + ": two");
    EXPECT_EQ(lines[1], IpText(bob.ip) + ": lines");
    const std::string file = root_ + "/x.bin";
    WriteRandomFile(file, 100, 5);
    ASSERT_EQ(bob.engine->SendFile(id, file).error, 0);
    EXPECT_TRUE(bob.events.Wait(Is(EventKind::kFileRefused, self_)));
    // SIGINT ends the receiver with exit code 0, as SIGTERM does.
    receiver.Signal(SIGINT);
    auto r = receiver.Wait(10000);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("offer of x.bin (100 bytes) from " + IpText(bob.ip)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused x.bin (100 bytes) from " + IpText(bob.ip) +
                         ": not taking files (lumoctl receive --accept takes them)"),
              std::string::npos)
        << r.out;
    // The "listening on" line goes to standard error, leaving standard output to the events.
    EXPECT_NE(r.err.find("listening on " + IpText(self_)), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lumo::testing
