// Draws the pictures of the docs from the real widgets: lumoSh against a
// fake service that answers with StateReports recorded from a real service
// (fixtures/*.hex), each window grabbed offscreen into a PNG with its title
// drawn above it (offscreen windows have no frame of their own).
//
//   render_docs <output directory>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "fake_service.h"
#include "fixtures.h"
#include "widget_helpers.h"
#include "shell/gui/icons.h"
#include "shell/gui/shell_app.h"

namespace {

using namespace lumo;
using M = shell::MenuId;
using testing::Part;
using testing::Until;
using testing::Window;

// Renders documentation pictures by driving the real shell GUI against a fake service. Recorded
// reports put the main window into each layout, menus and dialogs are opened and filled as a user
// would, injected datagrams raise the notice and error dialogs, and a chat window is fed events
// directly. SaveWindow and SaveMenu frame each grab and pass it to Write under g_out. Failures are
// counted in g_failures rather than stopping the run, and main's exit code reports them. The order
// matters: windows are found by object name, and CloseAll clears the previous one first.
QString g_out;
// Counts failed writes, missing windows and failed Checks; main returns 1 when this is not zero.
int g_failures = 0;




// Saves to g_out/file and prints the path. A failed save is reported on stderr and counted, so the
// remaining pictures still render.
void Write(const QPixmap& picture, const QString& file) {
    const QString path = g_out + "/" + file;
    if (!picture.save(path)) {
        std::fprintf(stderr, "render_docs: cannot write %s\n", qPrintable(path));
        ++g_failures;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// The window as a desktop would frame it: a title bar with the icon and the
// title above its contents.
void SaveWindow(QWidget* window, const QString& file) {
    if (!window) {
        std::fprintf(stderr, "render_docs: no window for %s\n", qPrintable(file));
        ++g_failures;
        return;
    }
    // grab() gives device pixels, and dividing by the ratio gives the logical size. The frame adds
    // one pixel on each side and 26 plus one in height: with ratio 2, an 800x600 grab gives a
    // 402x327 logical picture, which is 804x654 device pixels.
    const QPixmap content = window->grab();
    const qreal ratio = content.devicePixelRatio();
    const int titleHeight = 26;
    const QSize size(content.width() / static_cast<int>(ratio) + 2,
                     content.height() / static_cast<int>(ratio) + titleHeight + 1);
    // The picture is allocated in device pixels and tagged with the same ratio, so the painting
    // coordinates below are logical.
    QPixmap picture(size * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(QColor(0x3c, 0x3f, 0x44));
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    gui::AppIcon().paint(&p, QRect(6, 5, 16, 16));
    QFont font = p.font();
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    // The title starts right of the 16x16 icon at x 28 and ends 6 pixels before the right edge.
    p.drawText(QRect(28, 0, size.width() - 34, titleHeight), Qt::AlignVCenter | Qt::AlignLeft,
               window->windowTitle().isEmpty() ? QString(" ") : window->windowTitle());
    // The content sits one pixel in from the left, directly under the title bar.
    p.drawPixmap(1, titleHeight, content);
    p.end();
    Write(picture, file);
}

// A menu as it pops up, with a thin frame.
void SaveMenu(QMenu* menu, const QString& file) {
    // A menu that was never shown lays out its items here, so the grab has the size it would pop
    // up with.
    menu->ensurePolished();
    menu->adjustSize();
    const QPixmap content = menu->grab();
    const qreal ratio = content.devicePixelRatio();
    // content.size() is already in device pixels, so here the one-pixel border on each side is
    // scaled by the ratio, unlike in SaveWindow.
    QPixmap picture(content.size() + QSize(2, 2) * static_cast<int>(ratio));
    picture.setDevicePixelRatio(ratio);
    picture.fill(QColor(0x9a, 0xa0, 0xa6));
    QPainter p(&picture);
    p.drawPixmap(1, 1, content);
    p.end();
    Write(picture, file);
}

// Records a failed expectation without leaving, so later pictures still render.
void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "render_docs: %s\n", what);
    ++g_failures;
}

// Closes every visible top-level window except the main window, then processes events so the
// closes take effect before the next window is looked up by name.
void CloseAll() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() != "mainWindow") w->close();
    QApplication::processEvents();
}

// A recording that does not parse ends the program with 1, since the pictures depend on the report
// it holds.
proto::StateReport Recorded(const char* name) {
    proto::StateReport report;
    if (!proto::ParseStateReport(testing::LoadRecorded(name), report)) {
        std::fprintf(stderr, "render_docs: the recording %s does not parse\n", name);
        std::exit(1);
    }
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_docs <output directory>\n");
        return 1;
    }
    // Uses Qt's offscreen platform unless the caller chose one, so no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A settings store of its own: the service "Lumo" is not installed there.
    const std::string root = std::filesystem::temp_directory_path().string() + "/lumo-render-" + std::to_string(::getpid());
    // The directory name carries the process id, so concurrent runs do not share it. remove_all
    // deletes it at the end.
    std::filesystem::create_directories(root);
    ::setenv("LUMO_ROOT", root.c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    // The settings are written before the QApplication and ShellApp exist, so the shell can read
    // them when it starts.
    platform::Registry::System().SetString(shell::kSettingsKey, "nickname", "pc1");
    platform::Registry::System().SetString(shell::kSettingsKey, "serverAddr", "198.18.0.1");
    platform::Registry::System().SetString(shell::kSettingsKey, "fileDir", "/home/pc1/QuelmoraDUVU");

    QApplication app(argc, argv);
    // Closing a dialog must not quit the application while later pictures are still to be drawn.
    QApplication::setQuitOnLastWindowClosed(false);
    g_out = QDir(argv[1]).absolutePath();
    QDir().mkpath(g_out);

    testing::FakeService fake;
    fake.SetState(Recorded("not_connected"));
    gui::ShellApp shell(gui::AppOptions{fake.endpoint(), true, false});
    if (!shell.Start()) return 1;
    gui::MainWindow& main = shell.mainWindow();
    // Sets the state in the fake and ticks the shell. Until then waits for both the expected
    // layout and the report's network count, so no picture shows the previous state.
    const auto report = [&](const proto::StateReport& state, gui::MainWindow::Layout layout) {
        fake.SetState(state);
        shell.Tick();
        Check(Until([&] { return main.layout() == layout && shell.core().networks().size() == state.networks.size(); }),
              "the report did not show");
    };

    // The main window in its three states.
    report(Recorded("not_connected"), gui::MainWindow::Layout::kLogging);
    SaveWindow(&main, "main-logging.png");
    report(Recorded("no_network"), gui::MainWindow::Layout::kButtons);
    SaveWindow(&main, "main-buttons.png");
    report(Recorded("two_pcs"), gui::MainWindow::Layout::kTree);
    SaveWindow(&main, "main-tree.png");

    // Menus.
    QMenu tray;
    shell.FillTrayMenu(&tray);
    SaveMenu(&tray, "tray-menu.png");
    // Selecting pc2 in the tree decides which context menu entries the core gives.
    const Ipv4 pc2 = MakeIpv4(10, 0, 0, 216);
    Check(main.SelectTreeItem("lumonet", pc2), "no item for pc2");
    QMenu context;
    // The callback does nothing, since only the picture is wanted.
    gui::FillMenu(&context, shell.core().ContextMenuEntries(false), [](M) {});
    SaveMenu(&context, "context-menu.png");
    // The network submenu is looked up by object name and is saved only when it exists.
    if (auto* sub = context.findChild<QMenu*>("menu-network")) SaveMenu(sub, "context-network-menu.png");

    // The dialogs, filled as a user would.
    shell.Run(M::kCreate);
    Part<QLineEdit>("createDialog", "networkName")->setText("lumonet");
    Part<QLineEdit>("createDialog", "password")->setText("secret42");
    SaveWindow(Window("createDialog"), "dialog-create.png");
    // With a two-character name, OK raises a message window, which is pictured once it appears.
    Part<QLineEdit>("createDialog", "networkName")->setText("ab");
    Part<QPushButton>("createDialog", "ok")->click();
    Until([] { return Window("message") != nullptr; });
    SaveWindow(Window("message"), "dialog-refusal.png");
    CloseAll();

    shell.Run(M::kJoin);
    Part<QLineEdit>("joinDialog", "networkName")->setText("lumonet");
    Part<QLineEdit>("joinDialog", "password")->setText("secret42");
    SaveWindow(Window("joinDialog"), "dialog-join.png");
    CloseAll();

    main.SelectTreeItem("lumonet", 0);
    shell.Run(M::kSetting);
    Part<QCheckBox>("settingDialog", "needApproval")->setChecked(true);
    Part<QListWidget>("settingDialog", "blacklist")->addItem("10.0.0.9");
    SaveWindow(Window("settingDialog"), "dialog-setting.png");
    Part<QPushButton>("settingDialog", "adminAdd")->click();
    Until([] { return Window("addIpDialog") != nullptr; });
    Part<QLineEdit>("addIpDialog", "address")->setText("10.0.0.216");
    SaveWindow(Window("addIpDialog"), "dialog-add-ip.png");
    CloseAll();

    main.SelectTreeItem("gated", 0);
    shell.Run(M::kDelete);
    Until([] { return Window("confirm") != nullptr; });
    SaveWindow(Window("confirm"), "dialog-confirm.png");
    CloseAll();

    main.SelectTreeItem("lumonet", pc2);
    shell.Run(M::kAddNickname);
    SaveWindow(Window("nicknameDialog"), "dialog-nickname.png");
    CloseAll();
    main.SelectTreeItem("lumonet", pc2);
    shell.Run(M::kNodeTip);
    SaveWindow(Window("nodeTipDialog"), "dialog-node-tip.png");
    CloseAll();

    shell.Run(M::kSystemConfiguration);
    SaveWindow(Window("configDialog"), "dialog-configuration.png");
    CloseAll();

    shell.Run(M::kAbout);
    SaveWindow(Window("about"), "dialog-about.png");
    CloseAll();

    // What the service passes on: a join request, password notices, the
    // server's refusals.
    proto::NetCommand request;
    // A kApproveJoin command from the service brings up the join request dialog; the MAC and
    // address are those of the PC asking to join.
    request.command = proto::kApproveJoin;
    request.mac = {0x02, 0x6c, 0x35, 0x1a, 0x09, 0x11};
    request.virtualIp = MakeIpv4(10, 0, 0, 17);
    request.name = "gated";
    fake.SendToShell(proto::BuildNetCommand(request));
    Check(Until([] { return Window("requestDialog") != nullptr; }), "no join request dialog");
    SaveWindow(Window("requestDialog"), "dialog-requests.png");
    CloseAll();

    // Two notices for different networks; the wait below needs both in the list before the picture
    // is taken.
    fake.SendToShell(proto::BuildPasswordNotice(pc2, MakeIpv4(10, 0, 0, 69), 0, "lumonet"));
    fake.SendToShell(proto::BuildPasswordNotice(MakeIpv4(10, 0, 0, 17), MakeIpv4(10, 0, 0, 69), 1, "gated"));
    Check(Until([] { return Window("infoDialog") != nullptr && Part<QListWidget>("infoDialog", "notices")->count() == 2; }),
          "no notices");
    SaveWindow(Window("infoDialog"), "dialog-notices.png");
    CloseAll();

    fake.SendToShell(proto::BuildNetworkExists("lumonet"));
    Check(Until([] { return Window("errorDialog") != nullptr; }), "no error dialog");
    SaveWindow(Window("errorDialog"), "dialog-error.png");
    CloseAll();
    // A 37-byte control reply built by hand: the length in byte 0, kControlReply at byte 2, the
    // refusal kind at byte 4 and server version 21 at the kServerVersion offset.
    std::vector<uint8_t> version(37, 0);
    version[0] = 37;
    version[2] = proto::kControlReply;
    version[4] = proto::ctl::kKindRegisterRefused;
    version[proto::ctl::kServerVersion] = 21;
    fake.SendToShell(version);
    Check(Until([] { return Window("versionDialog") != nullptr; }), "no version dialog");
    SaveWindow(Window("versionDialog"), "dialog-version.png");
    CloseAll();

    // A chat window with messages both ways and two transfer blocks, drawn
    // from the events the chat engine tells (no other PC is needed).
    {
        using shell::chat::EventKind;
        // The first member of any network that is not the own address becomes the chat partner;
        // peer stays 0 if there is none.
        const Ipv4 own = shell.core().ownIp();
        Ipv4 peer = 0;
        for (const auto& [name, network] : shell.core().networks())
            for (const auto& m : network.members)
                if (!peer && m.virtualIp != own) peer = m.virtualIp;
        shell::chat::Event opened;
        opened.kind = EventKind::kConversationOpened;
        opened.conversation = 1;
        opened.a = own;
        opened.b = peer;
        opened.members = {own, peer};
        // The window is built from a kConversationOpened event, and later events are fed through
        // Apply, so no chat traffic is needed.
        auto* chat = new gui::ChatWindow(shell.chat(), opened);
        chat->show();
        const auto tell = [&](EventKind kind, const std::function<void(shell::chat::Event&)>& fill) {
            // Each event starts as a copy of the opening one, keeping the conversation and member
            // fields, and the lambda sets only what differs.
            shell::chat::Event e = opened;
            e.kind = kind;
            fill(e);
            chat->Apply(e);
        };
        tell(EventKind::kMessage, [&](auto& e) { e.peer = own, e.own = true, e.text = "Hi, the photos of Sunday are ready."; });
        tell(EventKind::kMessage, [&](auto& e) { e.peer = peer, e.text = "Great, send them over!\nThe slides too, please."; });
        // A file id pairs the sending side's address with a number, so ids 7 and 8 are separate
        // transfers in opposite directions.
        const auto file = [&](shell::chat::Event& e, bool mine, uint32_t id, const char* name, uint64_t size) {
            e.own = mine;
            e.peer = mine ? own : peer;
            e.file = {mine ? own : peer, id};
            e.name = name;
            e.path = std::string("/home/pc1/QuelmoraDUVU/") + name;
            e.size = size;
        };
        tell(EventKind::kFileOffered, [&](auto& e) { file(e, false, 7, "slides.pdf", 2415919); });
        tell(EventKind::kFileAccepted, [&](auto& e) { file(e, false, 7, "slides.pdf", 2415919); });
        // done equal to size marks the incoming slides as fully received.
        tell(EventKind::kFileComplete, [&](auto& e) { file(e, false, 7, "slides.pdf", 2415919), e.done = e.size; });
        tell(EventKind::kFileOffered, [&](auto& e) { file(e, true, 8, "sunday-photos.zip", 734003200); });
        // An outgoing transfer in progress: 330301440 of 734003200 bytes sent, which is 45
        // percent, with the peer as receiver.
        tell(EventKind::kFileProgress,
             [&](auto& e) { file(e, true, 8, "sunday-photos.zip", 734003200), e.peer = peer, e.sent = 330301440; });
        QApplication::processEvents();
        SaveWindow(chat, "chat-window.png");
        CloseAll();
    }

    // The temporary root is removed before exit, and main returns 1 if any picture or check
    // failed.
    std::filesystem::remove_all(root);
    return g_failures == 0 ? 0 : 1;
}
