// The widgets of lumoSh under the offscreen platform, against a fake service
// on a real loopback socket: the main window's states, each dialog's checks,
// refusals and commands, the tray menu's and the context menu's actions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "fake_service.h"
#include "fixtures.h"
#include "widget_helpers.h"
#include "platform/service_managers.h"
#include "shell/core/texts.h"
#include "shell/gui/shell_app.h"

namespace lumo::gui {
namespace {

using testing::Bytes;
using testing::FakeService;
using testing::HexOf;
using testing::kBobIp;
using testing::kCarolIp;
using testing::kDanIp;
using testing::kSelfIp;
using testing::Part;
using testing::Until;
using testing::Window;
using M = shell::MenuId;




// The text of the visible message box `name`, empty when there is none.
std::string MessageText(const QString& name = "message") {
    // qobject_cast gives null for a window of that name that is not a QMessageBox, so such a
    // window also reads as empty text.
    auto* box = qobject_cast<QMessageBox*>(Window(name));
    return box ? box->text().toStdString() : std::string();
}

void Click(const QString& window, const QString& button) {
    // A missing button records a fatal failure but returns only from this helper, so the calling
    // test goes on to its next line.
    auto* b = Part<QAbstractButton>(window, button);
    ASSERT_NE(b, nullptr) << window.toStdString() << "/" << button.toStdString();
    b->click();
}

// Presses OK in `window` and returns the refusal it shows (empty when
// none), which is then dismissed.
std::string Refusal(const QString& window) {
    // The message is read straight after the click with no waiting, so this depends on the dialog
    // showing its refusal during the click itself.
    Click(window, "ok");
    const std::string text = MessageText();
    // Dismissing the box matters: otherwise the next case's MessageText would read this stale
    // refusal.
    if (!text.empty()) Click("message", "ok");
    return text;
}

void Type(const QString& window, const QString& field, const QString& text) {
    auto* e = Part<QLineEdit>(window, field);
    ASSERT_NE(e, nullptr) << window.toStdString() << "/" << field.toStdString();
    // setText replaces the whole content and still passes through the field's own length limit,
    // which the 15-byte checks in the create test rely on.
    e->setText(text);
}

// Each test gets its own root as HOME, a nickname of alice in the settings, a fake service holding
// LabState, and a ShellApp that has already connected and seen networks.
class WidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", root_.path().c_str(), 1);
        platform::Registry::System().SetString(shell::kSettingsKey, "nickname", "alice");
        fake_.SetState(testing::LabState());
        // Start must succeed before the first report is awaited; a failed start ends the test
        // here.
        app_ = std::make_unique<ShellApp>(AppOptions{fake_.endpoint(), true, false});
        ASSERT_TRUE(app_->Start());
        // Tests start only after the first report has filled the core, so the tree already holds
        // LabState's networks.
        ASSERT_TRUE(Until([&] { return app_->core().connected() && !app_->core().networks().empty(); }));
    }
    void TearDown() override {
        // Every visible window except the main window is closed, so a dialog a test leaves open
        // does not outlive the app that owns it.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->objectName() != "mainWindow") w->close();
        app_.reset();
        // One last pass runs the events the teardown posted.
        QApplication::processEvents();
    }

    // Waits for the next report, in which `state` shows.
    void Report(const proto::StateReport& state) {
        // The state is set before the hello count is taken, so the extra hello can only belong to
        // a poll that sees the new state; Tick starts that poll.
        fake_.SetState(state);
        const size_t hellos = fake_.Hellos();
        app_->Tick();
        ASSERT_TRUE(fake_.WaitHellos(hellos + 1, 3000));
        // The hello wait covers states with the same address and network count as the old one,
        // where this check alone would pass at once; for NoNetworkState it waits for zero
        // networks.
        ASSERT_TRUE(Until([&] { return app_->core().ownIp() == state.virtualIp &&
                                       app_->core().networks().size() == state.networks.size(); }));
    }

    // The commands other than ShellHello received so far, after waiting for `count`.
    std::vector<std::vector<uint8_t>> Commands(size_t count) {
        // Until's result is ignored: the caller checks the size, so a timeout shows up as a size
        // mismatch. The list holds every command since the test began.
        Until([&] { return fake_.Commands().size() >= count; });
        return fake_.Commands();
    }

    testing::TestRoot root_{"widgets"};
    FakeService fake_;
    std::unique_ptr<ShellApp> app_;
};

TEST_F(WidgetTest, MainWindowInItsThreeStates) {
    MainWindow& main = app_->mainWindow();
    EXPECT_TRUE(main.isVisible());  // no tray: it opens at start
    EXPECT_EQ(main.windowTitle().toStdString(), "Rezazid ODO");
    EXPECT_EQ(main.layout(), MainWindow::Layout::kTree);
    EXPECT_EQ(main.findChild<QLabel*>("address")->text().toStdString(), "10.0.0.2");
    EXPECT_EQ(main.findChild<QLabel*>("nickname")->text().toStdString(), "alice");
    EXPECT_TRUE(main.findChild<QTreeWidget*>("tree")->isVisible());
    // Each entry pairs a network's name with one line per member; the tree is kept for the
    // comparison after the round trip through the other layouts.
    const auto tree = main.TreeText();
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].first, "lab");
    EXPECT_EQ(tree[0].second, (std::vector<std::string>{"10.0.0.2 - alice|0", "10.0.0.3 - bob|0",
                                                        "10.0.0.4 - carol|1", "10.0.0.5 - dan|2"}));
    EXPECT_EQ(tree[1].second, (std::vector<std::string>{"10.0.0.2 - alice|0", "10.0.0.4 - carol|1"}));

    // Connected in no network: the three buttons.
    Report(testing::NoNetworkState());
    EXPECT_EQ(main.layout(), MainWindow::Layout::kButtons);
    EXPECT_FALSE(main.findChild<QTreeWidget*>("tree")->isVisible());
    EXPECT_TRUE(main.TreeText().empty());
    for (const char* b : {"createButton", "joinButton", "configButton"})
        EXPECT_TRUE(main.findChild<QPushButton*>(b)->isVisible()) << b;
    // The join dialog opened here stays open through the later steps; TearDown closes it.
    main.findChild<QPushButton*>("joinButton")->click();
    EXPECT_NE(Window("joinDialog"), nullptr);

    // The service stops answering (not running): the shell stays as it was
    // until a report says otherwise; a report without an address: logging in.
    Report(testing::NotConnectedState());
    EXPECT_EQ(main.layout(), MainWindow::Layout::kLogging);
    EXPECT_TRUE(main.findChild<QLabel*>("logging")->isVisible());
    EXPECT_FALSE(main.findChild<QLabel*>("address")->isVisible());
    EXPECT_EQ(app_->core().TrayTip(), "Rezazid ODO\nBeing connected to the server....");

    // Back with networks: the tree again, the same items.
    Report(testing::LabState());
    EXPECT_EQ(main.layout(), MainWindow::Layout::kTree);
    EXPECT_EQ(main.TreeText(), tree);

    // A new size is kept for the next start.
    main.resize(300, 600);
    QApplication::processEvents();
    // The new size is stored as two dwords under the shell's settings key.
    EXPECT_EQ(platform::Registry::System().GetDword(shell::kSettingsKey, "wndWidth"), 300u);
    EXPECT_EQ(platform::Registry::System().GetDword(shell::kSettingsKey, "wndHeight"), 600u);
    // A fresh MainWindow on the same core takes its size from those stored values.
    EXPECT_EQ(MainWindow(app_->core()).size(), QSize(300, 600));

    // Without a tray the close box only minimises.
    main.close();
    EXPECT_TRUE(main.isVisible());
    app_->Command("show");
    // Without a tray, close leaves the window visible and minimised; the show command brings it
    // back to normal.
    EXPECT_FALSE(main.isMinimized());
}

TEST_F(WidgetTest, CreateDialogRefusesWhatItCannotSendAndSendsTheRest) {
    app_->Run(M::kCreate);
    ASSERT_NE(Window("createDialog"), nullptr);
    struct Case {
        QString name, password;
        std::string message;
    };
    // Each case breaks exactly one rule and keeps the other field valid, so each refusal names
    // just that rule.
    const Case cases[] = {
        {"ab", "secret42", shell::text::kNameLength},
        {"lab2", "short", shell::text::kPasswordLength},
        {"my net", "secret42", "The network name \"my net\" contains a space."},
        {"colon:net", "secret42", "The network name \"colon:net\" contains a colon."},
        {"pwnet", "pass:word", "The password \"pass:word\" contains a colon."},
    };
    for (const auto& c : cases) {
        Type("createDialog", "networkName", c.name);
        Type("createDialog", "password", c.password);
        EXPECT_EQ(Refusal("createDialog"), c.message);
        EXPECT_NE(Window("createDialog"), nullptr);  // stays open with the input
        EXPECT_EQ(Part<QLineEdit>("createDialog", "networkName")->text(), c.name);
    }
    // None of the refusals reached the service.
    EXPECT_TRUE(fake_.Commands().empty());
    // The field keeps 15 bytes, never half a character.
    Type("createDialog", "networkName", "twenty-characters-xx");
    // The twenty-byte name is cut to its first 15 bytes.
    EXPECT_EQ(Part<QLineEdit>("createDialog", "networkName")->text().toStdString(), "twenty-characte");
    // Eighteen bytes of UTF-8 made of three-byte sequences are cut to 15, a whole number of
    // sequences, rather than 16 or 17.
    Type("createDialog", "networkName", QString::fromUtf8("\xe7\xbd\x91\xe7\xbb\x9c\xe7\xbd\x91\xe7\xbb\x9c"
                                                         "\xe7\xbd\x91\xe7\xbb\x9c"));
    EXPECT_EQ(Part<QLineEdit>("createDialog", "networkName")->text().toUtf8().size(), 15);
    EXPECT_EQ(Part<QLineEdit>("createDialog", "password")->echoMode(), QLineEdit::Password);

    Type("createDialog", "networkName", "new");
    Type("createDialog", "password", "secret42");
    Click("createDialog", "ok");
    EXPECT_EQ(Window("createDialog"), nullptr);
    const auto sent = Commands(1);
    ASSERT_EQ(sent.size(), 1u);
    // Compared through HexOf so a mismatch prints both packets as text.
    EXPECT_EQ(HexOf(sent[0]), HexOf(Bytes().Hex("5e00 66 00 021122334455 0200000a").Zeros(10).Text("new", 16)
                                        .Text("secret42", 16).Zeros(38).get()));
    // Single instance: asking twice shows one dialog.
    app_->Run(M::kCreate);
    app_->Run(M::kCreate);
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) open += w->isVisible() && w->objectName() == "createDialog";
    EXPECT_EQ(open, 1);
}

TEST_F(WidgetTest, JoinDialogTakesAnEmptyPassword) {
    app_->Run(M::kJoin);
    Type("joinDialog", "networkName", "ab");
    EXPECT_EQ(Refusal("joinDialog"), shell::text::kNameLength);
    Type("joinDialog", "networkName", "open");
    Click("joinDialog", "ok");
    EXPECT_EQ(Window("joinDialog"), nullptr);
    const auto sent = Commands(1);
    ASSERT_EQ(sent.size(), 1u);
    // The 16 zero bytes after the name stand where the create packet carries its password.
    EXPECT_EQ(HexOf(sent[0]), HexOf(Bytes().Hex("3800 69 00 021122334455 0200000a").Zeros(10).Text("open", 16)
                                        .Zeros(16).get()));
}

TEST_F(WidgetTest, NetworkSettingAddsAndRemovesAddressesAndSendsOnlyAChange) {
    ASSERT_TRUE(app_->mainWindow().SelectTreeItem("lab", 0));
    app_->Run(M::kSetting);
    ASSERT_NE(Window("settingDialog"), nullptr);
    EXPECT_EQ(Part<QLineEdit>("settingDialog", "networkName")->text().toStdString(), "lab");
    EXPECT_FALSE(Part<QCheckBox>("settingDialog", "needApproval")->isChecked());
    // OK without a change sends nothing.
    Click("settingDialog", "ok");
    EXPECT_EQ(Window("settingDialog"), nullptr);

    app_->Run(M::kSetting);
    // Ticking the box and adding an address are two changes, yet they go out together in the one
    // packet checked below.
    Part<QCheckBox>("settingDialog", "needApproval")->setChecked(true);
    Click("settingDialog", "blackAdd");
    ASSERT_NE(Window("addIpDialog"), nullptr);
    // Three octets are refused before a full address is accepted.
    Type("addIpDialog", "address", "10.0.0");
    EXPECT_EQ(Refusal("addIpDialog"), "\"10.0.0\" is not an IPv4 address such as 10.0.0.7.");
    Type("addIpDialog", "address", "10.0.0.9");
    Click("addIpDialog", "ok");
    EXPECT_EQ(Window("addIpDialog"), nullptr);
    auto* blacklist = Part<QListWidget>("settingDialog", "blacklist");
    ASSERT_EQ(blacklist->count(), 1);
    EXPECT_EQ(blacklist->item(0)->text().toStdString(), "10.0.0.9");
    // "-" without a selected line does nothing; with one it asks first.
    Click("settingDialog", "adminRemove");
    EXPECT_EQ(Window("confirm"), nullptr);
    Part<QListWidget>("settingDialog", "admins")->setCurrentRow(0);
    Click("settingDialog", "adminRemove");
    EXPECT_EQ(MessageText("confirm"), "Sure to delete IP:\" 10.0.0.2 \"from the list?");
    // Cancelling the confirmation leaves the admin list as it was.
    Click("confirm", "cancel");
    EXPECT_EQ(Part<QListWidget>("settingDialog", "admins")->count(), 1);
    Click("settingDialog", "ok");
    const auto sent = Commands(1);
    // Commands returns everything since the test began, so a size of one also proves the first OK
    // sent nothing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(HexOf(sent[0]), HexOf(Bytes().Hex("6600 67 00 021122334455 0200000a").Zeros(10).Text("lab", 16)
                                        .Text("secret42", 16).Hex("01 00 0100 0200000a 0100 0900000a")
                                        .Zeros(32).get()));
}

TEST_F(WidgetTest, JoinRequestDialogAllowsAndRefuses) {
    const auto request = [](Ipv4 ip, const std::string& network) {
        std::vector<uint8_t> p = Bytes().Hex("3800 6c 00 02aabbccdd00").Zeros(4).Zeros(10).Text(network, 16).Zeros(16);
        p[9] = static_cast<uint8_t>(ip & 0xFF);
        for (int i = 0; i < 4; ++i) p[10 + i] = static_cast<uint8_t>(ip >> (8 * i));
        return p;
    };
    ASSERT_TRUE(fake_.SendToShell(request(MakeIpv4(10, 0, 0, 7), "lab")));
    ASSERT_TRUE(Until([] { return Window("requestDialog") != nullptr; }));
    ASSERT_TRUE(fake_.SendToShell(request(MakeIpv4(10, 0, 0, 7), "lab")));  // the same again
    ASSERT_TRUE(fake_.SendToShell(request(MakeIpv4(10, 0, 0, 8), "lab")));
    auto* list = Part<QListWidget>("requestDialog", "requests");
    ASSERT_TRUE(Until([&] { return list->count() == 2; }));
    EXPECT_EQ(list->item(0)->text().toStdString(), "10.0.0.7 Request to join in lab");
    // Without a selected line Allow does nothing.
    Click("requestDialog", "allow");
    list->setCurrentRow(1);
    Click("requestDialog", "refuse");  // sends nothing
    EXPECT_EQ(list->count(), 1);
    list->setCurrentRow(0);
    Click("requestDialog", "allow");
    EXPECT_EQ(Window("requestDialog"), nullptr);  // the last line went
    // One command in total shows that neither the empty Allow nor Refuse sent anything.
    const auto sent = Commands(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(HexOf(sent[0]), HexOf(Bytes().Hex("3800 6c 00 021122334455 0200000a 02aabbccdd07 0700000a")
                                        .Text("lab", 16).Zeros(16).get()));
}

TEST_F(WidgetTest, AMustLeaveNoticeOpensNetworkInformationAndLeaves) {
    ASSERT_TRUE(fake_.SendToShell(proto::BuildPasswordNotice(kBobIp, kSelfIp, 1, "lab")));
    ASSERT_TRUE(Until([] { return Window("infoDialog") != nullptr; }));
    auto* list = Part<QListWidget>("infoDialog", "notices");
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text().toStdString(),
              "Incongruous with the password lab : 10.0.0.3 and will exit from the network. ");
    // The second notice, with 0 and another network, only adds a line to the open dialog.
    ASSERT_TRUE(fake_.SendToShell(proto::BuildPasswordNotice(kCarolIp, kSelfIp, 0, "zoo")));
    ASSERT_TRUE(Until([&] { return list->count() == 2; }));
    const auto sent = Commands(1);
    // Across both notices exactly one command goes out, a leave, after the first notice, whose
    // text says it will exit.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(proto::CommandOf(sent[0]), proto::kLeaveNetwork);
}

TEST_F(WidgetTest, AddNicknameAndNodeTipForTheSelectedNode) {
    ASSERT_TRUE(app_->mainWindow().SelectTreeItem("lab", kBobIp));
    app_->Run(M::kNodeTip);
    ASSERT_NE(Window("nodeTipDialog"), nullptr);
    EXPECT_EQ(Part<QLineEdit>("nodeTipDialog", "realAddress")->text().toStdString(), "198.18.0.3 : 10101");
    EXPECT_EQ(Part<QLineEdit>("nodeTipDialog", "tunnel")->text().toStdString(), "Directly connected");
    Click("nodeTipDialog", "ok");

    app_->Run(M::kAddNickname);
    ASSERT_NE(Window("nicknameDialog"), nullptr);
    // The title is built from the selected node's current name and address.
    EXPECT_EQ(Window("nicknameDialog")->windowTitle().toStdString(), "Add nickname for bob(10.0.0.3):");
    Type("nicknameDialog", "name", "bo:b");
    // The colon is refused and the dialog stays open for the next try.
    EXPECT_EQ(Refusal("nicknameDialog"), "The name \"bo:b\" contains a colon.");
    Type("nicknameDialog", "name", "Bobby");
    Click("nicknameDialog", "ok");
    EXPECT_EQ(Window("nicknameDialog"), nullptr);
    const auto sent = Commands(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(proto::CommandOf(sent[0]), proto::kNickname);
    // The new nickname shows at once on bob's line, the second of lab.
    EXPECT_EQ(app_->mainWindow().TreeText()[0].second[1], "10.0.0.3 - Bobby|0");

    app_->Run(M::kCopyIp);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "10.0.0.3");
}

TEST_F(WidgetTest, SystemConfigurationChecksAndSavesWithoutARestartForTheDirectory) {
    app_->Run(M::kSystemConfiguration);
    ASSERT_NE(Window("configDialog"), nullptr);
    EXPECT_EQ(Part<QLineEdit>("configDialog", "serverPort")->text().toStdString(), "11118");
    Type("configDialog", "serverPort", "70000");
    // 70000 is outside the 1 to 65535 range and is refused before anything is saved.
    EXPECT_EQ(Refusal("configDialog"), "The server port \"70000\" must be a number from 1 to 65535.");
    Type("configDialog", "serverPort", "11118");
    Type("configDialog", "fileDir", QString::fromStdString(root_.path() + "/incoming"));
    Click("configDialog", "ok");
    EXPECT_EQ(Window("configDialog"), nullptr);
    // OK creates the chosen directory and stores its path in the settings.
    EXPECT_TRUE(std::filesystem::is_directory(root_.path() + "/incoming"));
    EXPECT_EQ(platform::Registry::System().GetString(shell::kSettingsKey, "fileDir", 260), root_.path() + "/incoming");
    // Changing only the port and the directory sends nothing to the service.
    EXPECT_TRUE(fake_.Commands().empty());

    app_->Run(M::kSystemConfiguration);
    Type("configDialog", "nickname", "alicia");
    Click("configDialog", "ok");
    const auto sent = Commands(1);
    ASSERT_EQ(sent.size(), 1u);
    // A changed nickname is the one setting here that goes to the service, and the main window's
    // label follows it.
    EXPECT_EQ(proto::CommandOf(sent[0]), proto::kNickname);
    EXPECT_EQ(app_->mainWindow().findChild<QLabel*>("nickname")->text().toStdString(), "alicia");
}

TEST_F(WidgetTest, TrayMenuEntriesAndTheirActions) {
    QMenu menu;
    app_->FillTrayMenu(&menu);
    QStringList texts;
    // Separators are written as "-" so that the whole layout fits into one string.
    for (QAction* a : menu.actions()) texts << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(texts.join("|").toStdString(),
              "Restore (&R)|-|Create a New Network(&C)|Join Existing Network(&E)|-|System Configuration(&F)|-|"
              "About(&A)...|-|Exit(&X)");
    const auto trigger = [&](const char* name) {
        auto* action = menu.findChild<QAction*>(name);
        ASSERT_NE(action, nullptr) << name;
        action->trigger();
    };
    // The dialogs opened here are not closed between steps; each one is looked up by its own name,
    // and TearDown closes them all.
    trigger("menu-create");
    EXPECT_NE(Window("createDialog"), nullptr);
    trigger("menu-join");
    EXPECT_NE(Window("joinDialog"), nullptr);
    trigger("menu-configuration");
    EXPECT_NE(Window("configDialog"), nullptr);
    trigger("menu-about");
    EXPECT_NE(Window("about"), nullptr);
    app_->mainWindow().hide();
    trigger("menu-restore");
    EXPECT_TRUE(app_->mainWindow().isVisible());

    // Not connected: no Create and Join.
    Report(testing::NotConnectedState());
    // Refilling the same menu gives 7 actions rather than the earlier 10 plus more, so the fill
    // replaces the old entries: Create, Join and one separator are gone.
    app_->FillTrayMenu(&menu);
    EXPECT_EQ(menu.findChild<QAction*>("menu-create"), nullptr);
    EXPECT_EQ(menu.actions().size(), 7);

    // Exit asks the service to stop.
    trigger("menu-exit");
    EXPECT_TRUE(app_->exiting());
    const auto sent = Commands(1);
    ASSERT_FALSE(sent.empty());
    // The exit packet is taken from the back of the list, so any commands sent earlier do not
    // matter.
    EXPECT_EQ(HexOf(sent.back()), HexOf(Bytes().Hex("3800 6f").Zeros(53).get()));
}

TEST_F(WidgetTest, ContextMenuLeaveAndDeleteAskFirst) {
    ASSERT_TRUE(app_->mainWindow().SelectTreeItem("zoo", 0));
    app_->Run(M::kLeave);
    EXPECT_EQ(MessageText("confirm"), "Sure to exit from the network: \"zoo\"?");
    // The cancelled leave sends nothing, so the first command is the confirmed leave of zoo and
    // the second the delete of lab.
    Click("confirm", "cancel");
    app_->Run(M::kLeave);
    Click("confirm", "ok");
    ASSERT_TRUE(app_->mainWindow().SelectTreeItem("lab", 0));
    app_->Run(M::kDelete);
    EXPECT_EQ(MessageText("confirm"), "Sure to delete the network: \"lab\"?");
    Click("confirm", "ok");
    const auto sent = Commands(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(HexOf(sent[0]), HexOf(Bytes().Hex("3800 6a 00 021122334455 0200000a").Zeros(10).Text("zoo", 16)
                                        .Zeros(16).get()));
    EXPECT_EQ(proto::CommandOf(sent[1]), proto::kDeleteNetwork);
}

TEST_F(WidgetTest, RefusalsFromTheServerShowTheErrorDialog) {
    // The window is hidden first so the check below can show the error brings it back.
    app_->mainWindow().hide();
    ASSERT_TRUE(fake_.SendToShell(proto::BuildNetworkExists("lab")));
    ASSERT_TRUE(Until([] { return Window("errorDialog") != nullptr; }));
    EXPECT_EQ(Window("errorDialog")->windowTitle().toStdString(), "Tips of error:");
    EXPECT_EQ(MessageText("errorDialog"), "Failed to create the network: \n  \u201clab\u201d has  already existed");
    EXPECT_TRUE(app_->mainWindow().isVisible());  // shown first
    Click("errorDialog", "ok");
    std::vector<uint8_t> version = Bytes().Hex("2500 63 00 01").Zeros(8).Hex("15").Zeros(23);
    ASSERT_TRUE(fake_.SendToShell(version));
    ASSERT_TRUE(Until([] { return Window("versionDialog") != nullptr; }));
    EXPECT_NE(MessageText("versionDialog").find("Version of the server: 2.1"), std::string::npos);
    Click("versionDialog", "ok");
    // The repeated version packet must not open a second dialog; Report makes the shell go through
    // another exchange with the service before the check.
    ASSERT_TRUE(fake_.SendToShell(version));
    Report(testing::LabState());
    EXPECT_EQ(Window("versionDialog"), nullptr);  // once per run
}

// A user the service does not answer reads why, wrapped to the window's
// width, where others read "Logging...".
TEST(MainWindowAloneTest, AUserWhoMayNotControlTheServiceReadsWhy) {
    // The core is built from its parts and the window is shown without a ShellApp, with a manual
    // clock and a registry under its own root.
    testing::TestRoot root{"denied"};
    FakeService fake;
    shell::ServiceLink link{fake.endpoint()};
    platform::ManualClock clock;
    std::unique_ptr<platform::ServiceManager> manager = platform::ServiceManager::Supervisor();
    shell::ServiceControl service{*manager, shell::kServiceName, clock};
    platform::Registry registry{root.path() + "/etc/lumo"};
    shell::ShellView view;
    shell::ShellCore core{{link, registry, service, clock, view, false}};
    MainWindow main(core);
    // 220 pixels is narrow enough that the message has to wrap.
    main.resize(220, 400);
    main.show();
    auto* label = main.findChild<QLabel*>("logging");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(main.layout(), MainWindow::Layout::kLogging);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text().toStdString(), shell::text::kNotPermitted);
    // A height of at least heightForWidth means the wrapped text fits, and a height above one line
    // of the font means it really wrapped.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_GT(label->height(), QFontMetrics(label->font()).height());
    main.close();
}

}  // namespace
}  // namespace lumo::gui

int main(int argc, char** argv) {
    // The widgets draw offscreen unless the environment names a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Without this, closing the last visible window during a test could end the application's
    // event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
