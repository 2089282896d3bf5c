// The chat windows of lumoSh under the offscreen platform (in the widget
// test's program, whose main makes the QApplication): the shell runs
// against the fake service, which gives it a loopback address as its
// virtual IP, and chat engines in the test play the other PCs' shells.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTreeWidget>
#include <filesystem>

#include "chat_nodes.h"
#include "fake_service.h"
#include "platform/registry.h"
#include "shell/core/settings.h"
#include "shell/gui/shell_app.h"
#include "widget_helpers.h"

namespace lumo::gui {
namespace {

using shell::chat::EventKind;
using testing::Address;
using testing::Is;
using testing::Node;
using testing::Part;
using testing::Until;
using testing::Window;
namespace fs = std::filesystem;

// Address numbers match the Node numbers used by the tests: Node bob(3, ...) binds to kBob, and so
// on.
const Ipv4 kSelf = Address(2);
const Ipv4 kBob = Address(3);
const Ipv4 kCarol = Address(4);
const Ipv4 kDan = Address(5);

proto::StatePeer Peer(Ipv4 ip) {
    proto::StatePeer p;
    p.entry.virtualIp = ip;
    // The low byte of ip, which for Address(n) is n, gives each peer its own public address; e.g.
    // kBob maps to 198.18.0.3.
    p.entry.publicIp = MakeIpv4(198, 18, 0, static_cast<uint8_t>(ip));
    p.entry.publicPort = 10101;
    p.sendChannel = proto::kChannelPublic;
    p.bestReceived = proto::kChannelPublic;
    return p;
}

// alice at Address(2); "lab" with bob and carol, "zoo" with dan.
proto::StateReport ChatState() {
    // Starts from a connected report and replaces its virtual IP with kSelf, the address the test
    // engines send to.
    proto::StateReport s = testing::ConnectedState();
    s.virtualIp = kSelf;
    proto::StateNetwork lab;
    lab.name = "lab";
    lab.owner = kSelf;
    lab.admins = {kSelf};
    // alice is a member here, but the invite tree is expected to list only bob and carol under
    // lab.
    lab.members = {{kSelf, "alice", ""}, {kBob, "bob", ""}, {kCarol, "carol", ""}};
    lab.peers = {Peer(kBob), Peer(kCarol)};
    proto::StateNetwork zoo;
    zoo.name = "zoo";
    // dan owns zoo, so alice is only a member there.
    zoo.owner = kDan;
    zoo.admins = {kDan};
    zoo.members = {{kSelf, "alice", ""}, {kDan, "dan", ""}};
    zoo.peers = {Peer(kDan)};
    s.networks = {lab, zoo};
    return s;
}

void Press(QWidget* w, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Only a press is delivered, and sendEvent handles it before returning, so its effect is
    // visible on the next line.
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(w, &press);
}

QString HistoryText(QWidget* window) { return window->findChild<QTextBrowser*>("history")->toPlainText(); }

// Clicks the last link of the history that reads `word`; false when there is none.
bool ClickLink(QWidget* window, const QString& word) {
    auto* history = window->findChild<QTextBrowser*>("history");
    QString href;
    // Every anchor fragment is scanned and href is overwritten on each match, so the last link
    // with that text wins, e.g. the [Receive] of the newest transfer block.
    for (QTextBlock b = history->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor() && it.fragment().text() == word)
                href = it.fragment().charFormat().anchorHref();
    if (href.isEmpty()) return false;
    // Emitting anchorClicked runs the same handlers a click would, without needing the link's
    // position on screen.
    emit history->anchorClicked(QUrl(href));
    return true;
}

class ChatWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and test name keep the folder apart from other test processes and from other
        // tests in this one; remove_all clears anything an earlier run left there.
        root_ = ::testing::TempDir() + "/chat-widgets-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("LUMO_ROOT", root_.c_str(), 1);
        ::setenv("HOME", root_.c_str(), 1);
        // The nickname is what the history shows as "alice Said", and fileDir is the folder
        // [Receive] writes into, which the transfer test reads back through inbox().
        platform::Registry::System().SetString(shell::kSettingsKey, "nickname", "alice");
        platform::Registry::System().SetString(shell::kSettingsKey, "fileDir", inbox());
        // Set before Start so the state report answering the shell's first hello already carries
        // ChatState.
        fake_.SetState(ChatState());
        app_ = std::make_unique<ShellApp>(AppOptions{fake_.endpoint(), true, false});
        ASSERT_TRUE(app_->Start());
        // Both conditions hold only once the state report has been applied; before that the tree
        // would have no items to select.
        ASSERT_TRUE(Until([&] { return app_->core().ownIp() == kSelf && !app_->core().networks().empty(); }));
    }
    void TearDown() override {
        // Chat windows and dialogs are closed while the app still exists; processEvents then runs
        // what the closing and the app's destruction queued.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->objectName() != "mainWindow") w->close();
        app_.reset();
        QApplication::processEvents();
        ::unsetenv("LUMO_ROOT");
        fs::remove_all(root_);
    }
    std::string inbox() const { return root_ + "/inbox"; }

    // Send Instant Message on bob in the tree.
    QWidget* OpenWithBob() {
        // Selecting bob under lab makes him the target of kSendMessage. Returns null if no chat
        // window shows up in time, which callers assert on.
        EXPECT_TRUE(app_->mainWindow().SelectTreeItem("lab", kBob));
        app_->Run(shell::MenuId::kSendMessage);
        Until([] { return Window("chatWindow") != nullptr; });
        return Window("chatWindow");
    }

    std::string root_;
    testing::FakeService fake_;
    std::unique_ptr<ShellApp> app_;
};

TEST_F(ChatWidgetTest, EnterSendsCtrlEnterBreaksTheLineAndAnEmptyInputSendsNothing) {
    Node bob(3, root_);
    QWidget* window = OpenWithBob();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "bob");
    auto* input = window->findChild<QTextEdit*>("input");

    input->setPlainText("hello");
    // Return on a non-empty input sends it and clears it; bob sees the message as coming from
    // kSelf.
    Press(input, Qt::Key_Return);
    auto hello = bob.events.Wait(Is(EventKind::kMessage, kSelf));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->text, "hello");
    EXPECT_TRUE(input->toPlainText().isEmpty());
    // Matches the header with a two-digit hour and minute, e.g. "alice Said (09:41):", followed by
    // the text on the next line.
    EXPECT_TRUE(Until([&] { return HistoryText(window).contains(QRegularExpression("alice Said \\(\\d\\d:\\d\\d\\):\nhello")); }))
        << HistoryText(window).toStdString();

    // An empty input sends nothing; Ctrl+Enter breaks the line.
    Press(input, Qt::Key_Return);
    // The Return pressed on the empty input above is checked by the count of 2 below: only hello
    // and the two-line message reach bob.
    input->setPlainText("two");
    // Moving to the end makes the Ctrl+Return break fall after "two".
    input->moveCursor(QTextCursor::End);
    Press(input, Qt::Key_Return, Qt::ControlModifier);
    input->insertPlainText("lines");
    EXPECT_EQ(input->toPlainText(), "two\nlines");
    // Key_Enter is the keypad key; it sends just like Return.
    Press(input, Qt::Key_Enter);
    ASSERT_TRUE(bob.events.Wait([](const shell::chat::Event& e) { return e.text == "two\nlines"; }));
    EXPECT_EQ(bob.events.Count(Is(EventKind::kMessage, kSelf)), 2u);

    // Bob's answer lands in the same window.
    bob.engine->SendMessage(hello->conversation, "hi alice");
    EXPECT_TRUE(Until([&] { return HistoryText(window).contains("bob Said (") && HistoryText(window).contains("hi alice"); }));
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) windows += w->isVisible() && w->objectName() == "chatWindow";
    EXPECT_EQ(windows, 1);
}

TEST_F(ChatWidgetTest, InviteRefusesNodesOfTwoNetworksAndMakesAGroup) {
    Node bob(3, root_), carol(4, root_), dan(5, root_);
    QWidget* window = OpenWithBob();
    ASSERT_NE(window, nullptr);
    // The dialog lists each network from the state with its other members as children, in the
    // state's network order.
    window->findChild<QPushButton*>("invite")->click();
    ASSERT_TRUE(Until([] { return Window("inviteDialog") != nullptr; }));
    auto* tree = Part<QTreeWidget>("inviteDialog", "nodes");
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    QTreeWidgetItem* lab = tree->topLevelItem(0);
    QTreeWidgetItem* zoo = tree->topLevelItem(1);
    ASSERT_EQ(lab->text(0), "lab");
    ASSERT_EQ(lab->childCount(), 2);
    EXPECT_EQ(lab->child(0)->text(0).toStdString(), IpText(kBob) + " - bob");
    EXPECT_EQ(lab->child(1)->text(0).toStdString(), IpText(kCarol) + " - carol");
    // Ticking a network ticks its nodes.
    zoo->setCheckState(0, Qt::Checked);
    EXPECT_EQ(zoo->child(0)->checkState(0), Qt::Checked);
    lab->child(1)->setCheckState(0, Qt::Checked);

    Part<QPushButton>("inviteDialog", "ok")->click();
    ASSERT_TRUE(Until([] { return Window("message") != nullptr; }));
    EXPECT_EQ(qobject_cast<QMessageBox*>(Window("message"))->text(),
              "Cannot group chat with nodes belonged to another network");
    Part<QPushButton>("message", "ok")->click();
    EXPECT_NE(Window("inviteDialog"), nullptr);

    // With zoo unticked only carol is chosen, so a group of self, bob and carol is opened and
    // reported to each member in that order.
    zoo->setCheckState(0, Qt::Unchecked);
    Part<QPushButton>("inviteDialog", "ok")->click();
    EXPECT_TRUE(Until([] { return Window("inviteDialog") == nullptr; }));
    auto atCarol = carol.events.Wait(Is(EventKind::kConversationOpened));
    ASSERT_TRUE(atCarol);
    EXPECT_EQ(atCarol->conversationKind, shell::chat::kGroup);
    EXPECT_EQ(atCarol->members, (std::vector<Ipv4>{kSelf, kBob, kCarol}));
    EXPECT_TRUE(bob.events.Wait([](const shell::chat::Event& e) {
        return e.kind == EventKind::kConversationOpened && e.conversationKind == shell::chat::kGroup;
    }));
    // The group title is the other members' names, each after a space, so it starts with a space.
    EXPECT_TRUE(Until([&] { return window->windowTitle() == " bob carol"; })) << window->windowTitle().toStdString();
    // dan was ticked only during the refused attempt, so he never hears of the group.
    EXPECT_EQ(dan.events.Count(Is(EventKind::kConversationOpened)), 0u);
}

TEST_F(ChatWidgetTest, TheLinksOfATransferBlockActOnTheTransfer) {
    Node bob(3, root_);
    // Bob opens the conversation toward kSelf, so alice's window here is opened by bob's offer,
    // not by the menu.
    const shell::chat::ConversationId id = bob.engine->OpenConversation(shell::chat::kOneToOne, kBob, kSelf);
    // An offer opens the window with [Receive] [Save as] [Refuse]; [Refuse] tells bob.
    const std::string first = root_ + "/first.txt";
    testing::WriteRandomFile(first, 1000, 1);
    // An error of 0 means the offer went out; alice's window then shows the offer block with its
    // three links.
    ASSERT_EQ(bob.engine->SendFile(id, first).error, 0);
    ASSERT_TRUE(Until([] { return Window("chatWindow") != nullptr; }));
    QWidget* window = Window("chatWindow");
    EXPECT_EQ(window->windowTitle(), "bob");
    ASSERT_TRUE(Until([&] { return HistoryText(window).contains("Send File: first.txt (1000 bytes)...."); }));
    EXPECT_TRUE(HistoryText(window).contains("[Receive] [Save as] [Refuse]"));
    ASSERT_TRUE(ClickLink(window, "[Refuse]"));
    EXPECT_TRUE(bob.events.Wait(Is(EventKind::kFileRefused, kSelf)));
    EXPECT_TRUE(Until([&] { return HistoryText(window).contains("Refused to receive"); }));
    EXPECT_FALSE(ClickLink(window, "[Receive]")) << "a refused offer has no links";

    // [Receive] takes the next one into the receive folder; once whole, the
    // block offers [Open] [Open folder] [Cancel].
    const std::string second = root_ + "/second.bin";
    // Kept so the copy that lands in the inbox can be compared byte for byte.
    const std::string data = testing::WriteRandomFile(second, 300000, 2);
    ASSERT_EQ(bob.engine->SendFile(id, second).error, 0);
    ASSERT_TRUE(Until([&] { return HistoryText(window).contains("second.bin (300000 bytes)"); }));
    // ClickLink picks the last [Receive], which is this second offer's, since the refused offer
    // has lost its links.
    ASSERT_TRUE(ClickLink(window, "[Receive]"));
    EXPECT_TRUE(bob.events.Wait(Is(EventKind::kFileComplete, kSelf)));
    EXPECT_TRUE(Until([&] { return HistoryText(window).contains("Received: 100% [Open] [Open folder] [Cancel]"); }))
        << HistoryText(window).toStdString();
    EXPECT_EQ(testing::Contents(inbox() + "/second.bin"), data);

    // This shell's own file: [Cancel] withdraws it from bob.
    const std::string mine = root_ + "/mine.txt";
    testing::WriteRandomFile(mine, 5000, 3);
    // A one-to-one conversation from kSelf to bob is expected to reach the window already shown,
    // whose history is checked next; Offer sends mine.txt through it.
    app_->chat().Window(app_->chat().engine().OpenConversation(shell::chat::kOneToOne, kSelf, kBob))
        ->Offer({QString::fromStdString(mine)});
    ASSERT_TRUE(bob.events.Wait([](const shell::chat::Event& e) { return e.kind == EventKind::kFileOffered && e.name == "mine.txt"; }));
    ASSERT_TRUE(Until([&] { return HistoryText(window).contains("bob: Waiting to receive..."); }))
        << HistoryText(window).toStdString();
    // The last [Cancel] is the one on alice's own pending offer. Clicking it withdraws the offer,
    // and bob sees kFileCancelled.
    ASSERT_TRUE(ClickLink(window, "[Cancel]"));
    auto cancelled = bob.events.Wait(Is(EventKind::kFileCancelled, kSelf));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->text, shell::chat::text::kCanceledSending);
    EXPECT_TRUE(Until([&] { return HistoryText(window).contains("Canceled file sending mine.txt"); }));
}

}  // namespace
}  // namespace lumo::gui
