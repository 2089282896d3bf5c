// lumoSh: the desktop shell of Lumo, a tray program, one per user desktop.
#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>

#include "protocol/build_version.h"
#include "shell/gui/instance.h"
#include "shell/gui/shell_app.h"

namespace {

// The text --help prints above the list of options; its exit codes are the constants below.
constexpr const char* kDescription =
    "The desktop shell of Lumo: a tray icon and a window with your networks and\n"
    "their nodes. It starts the service \"Lumo\" when it is not running and stops\n"
    "it on Exit. One shell runs per user desktop; starting it again brings the\n"
    "window of the running one up.\n\n"
    "Exit codes: 0 done (also when another shell was running and was told to\n"
    "show itself), 1 wrong command line, 2 --send found no running shell,\n"
    "3 the shell could not start (no socket, no local socket).";

// Exit codes.
constexpr int kExitOk = 0;
// The command line failed to parse, or --service was not a valid HOST:PORT.
constexpr int kExitUsage = 1;
// Returned only by --send, when nothing answered within kSendTimeoutMs.
constexpr int kExitNoShell = 2;
// Returned when another shell holds the lock but does not answer "show", or when ShellApp::Start
// fails.
constexpr int kExitStartFailed = 3;

// How long a second start waits for the first shell to answer.
constexpr int kSendTimeoutMs = 3000;

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("lumoSh");
    QApplication::setApplicationVersion(QString::number(lumo::OwnBuildVersion()));
    // Closing the window leaves the shell running in the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption send("send",
                                  "Pass COMMAND to the running shell and print its answer: show, 125 (stop the "
                                  "service and exit, as the installer asks), 126 (exit only).",
                                  "COMMAND");
    const QCommandLineOption service("service", "The service's control address (default 127.0.0.1:10101).",
                                     "HOST:PORT");
    const QCommandLineOption noTray("no-tray", "Run as on a desktop without a tray: the window opens at once "
                                               "and closing it minimises it.");
    const QCommandLineOption hooks("test-hooks", "Let tests drive the shell through its local socket "
                                                 "(see shell/gui/test_hooks.h).");
    parser.addOptions({send, service, noTray, hooks});
    // Uses parse rather than process, so that help and version are handled below with this
    // program's own output and exit codes.
    if (!parser.parse(QApplication::arguments())) {
        std::fprintf(stderr, "lumoSh: %s\n", qPrintable(parser.errorText()));
        return kExitUsage;
    }
    if (parser.isSet("help")) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return kExitOk;
    }
    if (parser.isSet("version")) {
        std::printf("lumoSh build %u\n", lumo::OwnBuildVersion());
        return kExitOk;
    }

    lumo::gui::AppOptions options;
    options.noTray = parser.isSet(noTray);
    options.testHooks = parser.isSet(hooks);
    if (parser.isSet(service)) {
        const QString value = parser.value(service);
        const auto ip = lumo::ParseIpv4(value.section(':', 0, 0).toStdString());
        bool ok = false;
        const uint port = value.section(':', 1).toUInt(&ok);
        // The port must be 1 to 65535, the range of the uint16_t it is cast to; port 0 is refused.
        if (!ip || !ok || port == 0 || port > 65535) {
            std::fprintf(stderr, "lumoSh: --service takes HOST:PORT such as 127.0.0.1:10101, not \"%s\"\n",
                         qPrintable(value));
            return kExitUsage;
        }
        options.service = {*ip, static_cast<uint16_t>(port)};
    }

    // --send is handled before Acquire, so it never takes the lock; it only talks to a shell that
    // is already running.
    if (parser.isSet(send)) {
        QString answer;
        if (!lumo::gui::Instance::Send(parser.value(send), &answer, kSendTimeoutMs)) {
            std::fprintf(stderr, "lumoSh: no shell is running on this desktop\n");
            return kExitNoShell;
        }
        std::printf("%s\n", qPrintable(answer));
        return kExitOk;
    }

    // The handler captures `shell` by reference. It answers "busy" until ShellApp exists and again
    // once exec has returned.
    lumo::gui::ShellApp* shell = nullptr;
    lumo::gui::Instance instance;
    if (!instance.Acquire([&shell](const QString& line) { return shell ? shell->Command(line) : QString("busy"); })) {
        // Another shell runs on this desktop: it shows its window.
        if (!lumo::gui::Instance::Send("show", nullptr, kSendTimeoutMs)) {
            std::fprintf(stderr, "lumoSh: another shell holds %s but does not answer\n",
                         qPrintable(lumo::gui::InstanceSocketPath()));
            return kExitStartFailed;
        }
        return kExitOk;
    }
    // ShellApp is built only after the lock is held, so a second start never opens its own service
    // link.
    lumo::gui::ShellApp shellApp(options);
    shell = &shellApp;
    if (!shellApp.Start()) {
        std::fprintf(stderr, "lumoSh: cannot open a UDP socket for the service link\n");
        return kExitStartFailed;
    }
    const int code = QApplication::exec();
    // Cleared before shellApp is destroyed (it was declared after `instance`), so a late command
    // cannot reach a destroyed object.
    shell = nullptr;
    return code;
}
