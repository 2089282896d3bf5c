/*
 * Implements lumoctl's chat, send and receive commands with the chat engine that the desktop shell
 * uses. Each command opens a Session to the local service, fetches its state and binds a
 * ChatEngine to this PC's virtual IP (Connect and Bind). The engine reports from its own thread
 * through an EventQueue, which the command's thread drains while it blocks on the queue's ready
 * event, a stop event set by signals and, for receive, the service socket. chat waits until its
 * message comes back as its own; send follows one file's offer through acceptance, progress and
 * completion under a deadline; receive prints every event until a stop or a time limit, then stops
 * the engine and drains the rest. Each result and exit code goes through Report::Done.
 */
#include "shell/lumoctl/chat_commands.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "shell/core/chat_engine.h"
#include "shell/core/settings.h"
#include "shell/core/state_view.h"

namespace lumo::ctl {
namespace {

using shell::chat::ChatEngine;
using shell::chat::Event;
using shell::chat::EventKind;

// The number of columns between the progress bar's brackets.
constexpr int kBarWidth = 30;
// How long the last words (a cancel) may take to go out before the tool exits.
constexpr int kFarewellMs = 2000;
// How often receive says hello to the service.
constexpr uint32_t kHelloMs = 1000;

// The engine's events, handed from its thread to the tool's.
class EventQueue {
public:
    // Both the push and the reset in Pop happen under the mutex, so ready is set exactly while
    // events wait and a set cannot be lost between them.
    void Push(const Event& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        ready_.Set();
    }
    std::optional<Event> Pop() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reset only when the queue is found empty, so a wait on ready after draining sleeps until
        // the next Push.
        if (events_.empty()) {
            ready_.Reset();
            return std::nullopt;
        }
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    // Set while events wait.
    const platform::Event& ready() const { return ready_; }

private:
    std::mutex mutex_;  // guards events_
    std::deque<Event> events_;
    platform::Event ready_;
};

// The engine with the queue its events go to; the queue outlives it.
struct Engine {
    // queue is declared before engine, so it is built before the engine that captures it and
    // destroyed after it.
    explicit Engine(const std::string& receiveDir) : engine(Config(receiveDir, queue)) {}
    static shell::chat::EngineConfig Config(const std::string& dir, EventQueue& q) {
        shell::chat::EngineConfig config;
        config.receiveDir = dir;
        // Runs on the engine's thread; it only queues the event for the tool's thread.
        config.onEvent = [&q](const Event& e) { q.Push(e); };
        return config;
    }
    EventQueue queue;
    ChatEngine engine;
};

// Elapsed times are unsigned differences of these values, which stay right when the millisecond
// counter wraps.
uint32_t Now() { return platform::SystemClock::Instance().NowMs(); }

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// 1536 -> "1.5 KiB"; below 1 KiB the bytes.
std::string ByteText(uint64_t bytes) {
    // Units stop at TiB, so larger sizes are shown as many TiB.
    static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // 1536 gives 1.5 and no loop, "1.5 KiB"; 3145728 gives 3072, then 3.0 with unit 1, "3.0 MiB".
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

// Binds the engine to the own virtual IP; the exit code when that fails.
std::optional<int> Bind(Report& report, ChatEngine& engine, Ipv4 ip) {
    const ChatEngine::BindResult r = engine.SetOwnIp(ip);
    if (r.ok()) return std::nullopt;
    // The UDP error is reported when there is one, otherwise the TCP one.
    const int error = r.udpError ? r.udpError : r.tcpError;
    const std::string where = "port " + std::to_string(shell::chat::kChatPort) + " of " + IpText(ip);
    // A taken port gets its own text because the likely holder on this PC is the desktop shell.
    if (error == EADDRINUSE)
        return report.Done(kExitNotPossible,
                           where + " is held by another program, most likely the desktop shell lumoSh: only one "
                                   "program at a time can chat and take files on this PC; use the desktop shell, "
                                   "or exit it and try again");
    return report.Done(kExitNotPossible, "cannot use " + where + ": " + std::strerror(error));
}

// The own virtual IP from the service, and the engine bound to it.
std::optional<int> Connect(Report& report, Session& s, ChatEngine& engine) {
    int error = 0;
    if (!s.Open(&error))
        return report.Done(kExitLocalFailure, std::string("cannot open a UDP socket: ") + std::strerror(error));
    // Without a state answer the exit code is kExitNoAnswer with the session's own text.
    if (!s.FetchState()) return report.Done(kExitNoAnswer, s.NoAnswerText());
    // A service not connected to a server has no virtual IP to bind to.
    if (!s.link().connected())
        return report.Done(kExitNotPossible, "this PC has no virtual IP yet: the service is not connected to a "
                                             "server (see lumoctl status)");
    return Bind(report, engine, s.link().own().virtualIp);
}

// Chat and files go to members of this PC's networks.
std::optional<int> NeedNode(Report& report, const Session& s, Ipv4 target) {
    const Ipv4 own = s.state().virtualIp;
    // Sending to oneself is refused; any other address has to be a member of at least one of this
    // PC's networks.
    if (target == own) return report.Done(kExitNotPossible, IpText(target) + " is this PC");
    for (const auto& n : s.state().networks)
        if (shell::IsMember(n, target)) return std::nullopt;
    return report.Done(kExitNotPossible, IpText(target) + " is not a member of any network of this PC");
}

// The engine's "done" that reaches the tool once the engine handled
// everything before it: a cancel has gone out when its entry is closed.
void AwaitClosed(EventQueue& queue, shell::chat::FileRef file) {
    // Events for other files are dropped, and after kFarewellMs it returns even without the close.
    const uint32_t start = Now();
    for (;;) {
        while (auto e = queue.Pop())
            if (e->kind == EventKind::kFileClosed && e->file == file) return;
        const uint32_t spent = Now() - start;
        if (spent >= static_cast<uint32_t>(kFarewellMs)) return;
        // Waits only for the time still left, so the whole wait never passes kFarewellMs.
        platform::WaitAny({&queue.ready()}, {}, kFarewellMs - static_cast<int>(spent));
    }
}

void DrawBar(std::FILE* err, uint64_t done, uint64_t size, double seconds) {
    // A size of 0 counts as complete; 512 of 2048 gives 0.25, 7 filled columns (7.5 truncated) and
    // 25%.
    const double share = size ? static_cast<double>(done) / static_cast<double>(size) : 1.0;
    const int filled = static_cast<int>(share * kBarWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kBarWidth, ' ');
    // The rate is 0 until some time has passed since acceptance.
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    // The carriage return redraws the same line, and the trailing spaces cover a longer earlier
    // one.
    std::fprintf(err, "\r%3d%% [%s] %s of %s  %s/s   ", static_cast<int>(share * 100), bar.c_str(),
                 ByteText(done).c_str(), ByteText(size).c_str(), ByteText(static_cast<uint64_t>(rate)).c_str());
    std::fflush(err);
}

// ---- receive's lines --------------------------------------------------------------

const char* KindName(uint8_t kind) { return kind == shell::chat::kGroup ? "group" : "one-to-one"; }

void PrintLine(std::FILE* out, bool json, const Json& j, const std::string& text) {
    // In text mode the line goes through Printable first; each line is flushed so a reading pipe
    // sees it at once.
    std::fprintf(out, "%s\n", json ? JsonText(j).c_str() : Printable(text).c_str());
    std::fflush(out);
}

void PrintMessage(std::FILE* out, bool json, const Event& e) {
    const std::string from = IpText(e.peer);
    if (json) {
        Json members = Json::array();
        for (Ipv4 m : e.members) members.push_back(IpText(m));
        PrintLine(out, true,
                  {{"event", "message"}, {"from", from}, {"conversation", KindName(e.conversationKind)},
                   {"members", members}, {"text", e.text}},
                  "");
        return;
    }
    // One line per line of the message, each under its sender.
    const std::string prefix = from + (e.conversationKind == shell::chat::kGroup ? " (group): " : ": ");
    size_t at = 0;
    for (;;) {
        const size_t end = e.text.find('\n', at);
        // For the last line, npos as the length takes everything to the end.
        PrintLine(out, false, {}, prefix + e.text.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

void PrintFileEvent(std::FILE* out, bool json, const char* kind, const Event& e, const std::string& reason) {
    // Offers add the file id, saves the path, and any other kind the reason.
    Json j = {{"event", kind}, {"from", IpText(e.peer)}, {"name", e.name}, {"size", e.size}};
    std::string text;
    const std::string of = e.name + " (" + ByteText(e.size) + ") from " + IpText(e.peer);
    if (std::strcmp(kind, "offer") == 0) {
        j["id"] = e.file.fileId;
        text = "offer of " + of;
    } else if (std::strcmp(kind, "saved") == 0) {
        j["path"] = e.path;
        text = "saved " + e.path + " (" + ByteText(e.size) + ") from " + IpText(e.peer);
    } else {
        j["reason"] = reason;
        text = std::string(kind) + " " + of + ": " + reason;
    }
    PrintLine(out, json, j, text);
}

}  // namespace

// ---- the command line ------------------------------------------------------------------

void ChatCommands::Declare(CLI::App& app) {
    static const CLI::Validator virtualIp(
        [](std::string& v) {
            // An address that does not parse, or parses to 0, is rejected; the empty string tells
            // CLI11 the value passed.
            return ParseIpv4(v).value_or(0) != 0 ? std::string()
                                                 : "takes a virtual IP address, not " + Quoted(Printable(v));
        },
        "");
    CLI::App* chat = app.add_subcommand(
        "chat",
        "Usage: lumoctl chat <virtual-ip> <text>\n\nSends <text> (several words are joined by spaces) to the node as one chat\n"
        "message of your one-to-one conversation with it, as the desktop shell's chat\n"
        "window does. Nothing confirms that it arrived; the node's desktop shell or\n"
        "lumoctl receive shows it.\n");
    chat->add_option("virtual-ip", target_)->required()->check(virtualIp);
    chat->add_option("text", words_)->required();

    CLI::App* send = app.add_subcommand(
        "send",
        "Usage: lumoctl send <virtual-ip> <file> [--wait MS]\n\nOffers the file to the node, waits for its user (or lumoctl receive --accept)\n"
        "to accept it, and sends it, with a progress bar on a terminal. --wait is how\n"
        "long the answer may take (default 120000 ms); Ctrl-C cancels.\n\n"
        "Exit codes: 0 the node has the whole file; 3 it refused, or the transfer was\n"
        "cancelled or broke; 4 no answer within the wait time.\n");
    send->add_option("virtual-ip", target_)->required()->check(virtualIp);
    send->add_option("file", file_)->required();

    CLI::App* receive = app.add_subcommand(
        "receive",
        "Usage: lumoctl receive [--dir DIR] [--accept] [--for SECONDS]\n\nListens on this PC's virtual IP as the desktop shell would and prints each\n"
        "chat message with its sender and each file offer, until Ctrl-C or SIGTERM,\n"
        "or for SECONDS. With --accept every offered file is received into DIR\n"
        "(default: the receive folder of the settings) under its own name, numbered\n"
        "when the name is taken (\"name (1).ext\"); without it offers are refused.\n"
        "With --json one object per line for each event: message, offer, saved,\n"
        "refused, cancelled.\n");
    receive->add_option("--dir", dir_);
    receive->add_flag("--accept", accept_);
    receive->add_option("--for", forSeconds_)->check(CLI::Range(0.0, 1e6));
    // fallthrough lets the main command's options, such as --json or --wait, appear after the
    // subcommand too.
    for (CLI::App* command : {chat, send, receive}) command->fallthrough();
}

const char* ChatCommands::Chosen(const CLI::App& command) const {
    // Gives the name when the command is one of these three, otherwise nullptr.
    for (const char* name : {"chat", "send", "receive"})
        if (command.get_name() == name) return name;
    return nullptr;
}

int ChatCommands::Run(const std::string& name, const Options& options, bool waitGiven, Report& report,
                      const platform::Registry& registry, std::FILE* out, std::FILE* err) {
    if (name == "chat") return Chat(options, report, registry);
    // send waits kDefaultSendWaitMs unless --wait was given.
    if (name == "send") return Send(options, waitGiven ? options.waitMs : kDefaultSendWaitMs, report, registry, err);
    // Every other name is taken as receive.
    return Receive(options, report, registry, out, err);
}

// ---- chat ---------------------------------------------------------------------------------

int ChatCommands::Chat(const Options& options, Report& report, const platform::Registry& registry) {
    // The validator already rejected addresses that do not parse, so the fallback is not expected
    // here.
    const Ipv4 target = ParseIpv4(target_).value_or(0);
    std::string text;
    // Words are joined by single spaces: "hi" and "there" give "hi there".
    for (const std::string& w : words_) text += (text.empty() ? "" : " ") + w;
    // An empty message ends with a usage code before the service is contacted.
    if (text.empty()) return report.Done(kExitUsage, "the message is empty (see lumoctl chat --help)");
    report.fields()["to"] = IpText(target);
    Session s(options, shell::LoadSettings(registry).nickname);
    // No receive folder, since chat takes no files.
    Engine e("");
    if (auto code = Connect(report, s, e.engine)) return *code;
    if (auto code = NeedNode(report, s, target)) return *code;
    const auto id = e.engine.OpenConversation(shell::chat::kOneToOne, s.link().own().virtualIp, target);
    e.engine.SendMessage(id, text);
    // Sent once the engine tells the message as its own.
    const uint32_t start = Now();
    for (;;) {
        while (auto ev = e.queue.Pop())
            if (ev->kind == EventKind::kMessage && ev->own) return report.Done(kExitOk, "sent to " + IpText(target));
        const uint32_t spent = Now() - start;
        if (spent >= static_cast<uint32_t>(kFarewellMs))
            return report.Done(kExitLocalFailure, "the message could not be sent");
        platform::WaitAny({&e.queue.ready()}, {}, kFarewellMs - static_cast<int>(spent));
    }
}

// ---- send -----------------------------------------------------------------------------------

int ChatCommands::Send(const Options& options, int waitMs, Report& report, const platform::Registry& registry,
                       std::FILE* err) {
    const Ipv4 target = ParseIpv4(target_).value_or(0);
    std::error_code ec;
    // Made absolute and normalised so the report and the engine use the same full path; an error
    // leaves the path as computed.
    const std::string path = std::filesystem::absolute(file_, ec).lexically_normal().string();
    report.fields()["to"] = IpText(target);
    report.fields()["file"] = path;
    Session s(options, shell::LoadSettings(registry).nickname);
    Engine e("");
    if (auto code = Connect(report, s, e.engine)) return *code;
    if (auto code = NeedNode(report, s, target)) return *code;
    const auto id = e.engine.OpenConversation(shell::chat::kOneToOne, s.link().own().virtualIp, target);
    const ChatEngine::SendResult offered = e.engine.SendFile(id, path);
    if (offered.error)
        return report.Done(kExitLocalFailure, "cannot send " + path + ": " + std::strerror(offered.error));
    // The bar is drawn only on a terminal and never with JSON output.
    const bool bar = !report.json() && platform::IsTerminal(err);
    if (!report.json())
        std::fprintf(err, "lumoctl: offered %s to %s; waiting up to %d s for an answer\n", path.c_str(),
                     IpText(target).c_str(), (waitMs + 999) / 1000);

    // Static: the signal handlers stay in place until the process exits.
    static platform::Event stop;
    platform::StopOnSignals(stop);
    const uint32_t start = Now();
    std::optional<uint32_t> acceptedAt;
    uint64_t size = 0;
    // The newline ends the bar's line before the report prints.
    auto finish = [&](int code, const std::string& message) {
        if (bar) std::fputc('\n', err);
        return report.Done(code, message);
    };
    // Cancels the offer and waits for its close, so the node is told before the tool exits.
    auto cancel = [&](int code, const std::string& message) {
        e.engine.CancelFile(id, offered.file);
        AwaitClosed(e.queue, offered.file);
        return finish(code, message);
    };
    for (;;) {
        while (auto ev = e.queue.Pop()) {
            // Events for any other file are skipped.
            if (!(ev->file == offered.file)) continue;
            size = ev->size;
            // Seconds count from acceptance and stay 0 before it.
            const double seconds = acceptedAt ? (Now() - *acceptedAt) / 1000.0 : 0;
            switch (ev->kind) {
                case EventKind::kFileAccepted:
                    acceptedAt = Now();
                    break;
                case EventKind::kFileProgress:
                    // The larger of the engine's done and sent counts is drawn.
                    if (bar) DrawBar(err, std::max(ev->done, ev->sent), size, seconds);
                    break;
                case EventKind::kFileComplete: {
                    if (bar) DrawBar(err, size, size, seconds);
                    const double rate = seconds > 0 ? static_cast<double>(size) / seconds : 0;
                    report.fields()["size"] = size;
                    // Seconds are rounded to milliseconds: 2.34567 gives 2.346.
                    report.fields()["seconds"] = std::round(seconds * 1000) / 1000;
                    report.fields()["bytesPerSecond"] = std::llround(rate);
                    char took[64];
                    std::snprintf(took, sizeof took, "%.1f s", seconds);
                    return finish(kExitOk, "sent " + ev->name + " (" + ByteText(size) + ") to " + IpText(target) +
                                               " in " + took + " (" + ByteText(static_cast<uint64_t>(rate)) +
                                               "/s); it has the whole file");
                }
                case EventKind::kFileRefused:
                    return finish(kExitRefused, IpText(target) + " refused " + ev->name);
                case EventKind::kFileCancelled:
                    return finish(kExitRefused, "sending " + ev->name + " to " + IpText(target) +
                                                    " failed: " + (ev->text.empty() ? "cancelled" : ev->text));
                default:
                    break;
            }
        }
        const uint32_t spent = Now() - start;
        // The wait time bounds only the answer; once accepted the transfer may take as long as it
        // needs.
        if (!acceptedAt && spent >= static_cast<uint32_t>(waitMs))
            return cancel(kExitNotSeen, "no answer from " + IpText(target) + " within " + std::to_string(waitMs) +
                                            " ms; the offer was withdrawn");
        // Before acceptance the wait wakes at the answer deadline; after it only events or a stop
        // wake it.
        const int timeout = acceptedAt ? platform::kWaitForever : waitMs - static_cast<int>(spent);
        // Index 0 is the stop event, set by a signal: the offer is cancelled and the node told.
        if (platform::WaitAny({&stop, &e.queue.ready()}, {}, timeout) == 0)
            return cancel(kExitRefused, "cancelled; " + IpText(target) + " was told");
    }
}

// ---- receive --------------------------------------------------------------------------------

int ChatCommands::Receive(const Options& options, Report& report, const platform::Registry& registry,
                          std::FILE* out, std::FILE* err) {
    const shell::ShellSettings settings = shell::LoadSettings(registry);
    std::error_code ec;
    // --dir when given, otherwise the settings' folder, made absolute.
    const std::string dir = std::filesystem::absolute(dir_.value_or(settings.fileDir), ec).lexically_normal().string();
    // The folder is created only when files are taken.
    if (accept_ && !platform::MakeDirs(dir))
        return report.Done(kExitLocalFailure, "cannot create the receive folder " + dir);
    Session s(options, settings.nickname);
    Engine e(dir);
    if (auto code = Connect(report, s, e.engine)) return *code;
    const bool json = report.json();
    // The address the engine was last bound to, followed as the service reports changes.
    Ipv4 bound = s.link().own().virtualIp;
    auto note = [&](const std::string& text) {
        if (!json) std::fprintf(err, "lumoctl: %s\n", Printable(text).c_str());
    };
    note("listening on " + IpText(bound) + " port " + std::to_string(shell::chat::kChatPort) +
         (accept_ ? "; files go to " + dir : "; offered files are refused (--accept takes them)"));

    static platform::Event stop;
    platform::StopOnSignals(stop);
    shell::ServiceEvents ignore;  // only the own virtual IP is read, from the link
    auto drain = [&] {
        while (auto ev = e.queue.Pop()) {
            // Own events are not printed.
            if (ev->own) continue;
            switch (ev->kind) {
                case EventKind::kMessage:
                    PrintMessage(out, json, *ev);
                    break;
                case EventKind::kFileOffered:
                    PrintFileEvent(out, json, "offer", *ev, "");
                    // Every offer is accepted or refused at once, as --accept says.
                    if (accept_) e.engine.AcceptFile(ev->conversation, ev->file);
                    else e.engine.RefuseFile(ev->conversation, ev->file);
                    break;
                case EventKind::kFileComplete:
                    PrintFileEvent(out, json, "saved", *ev, "");
                    break;
                case EventKind::kFileRefused:
                    PrintFileEvent(out, json, "refused", *ev,
                                   ev->text.empty() ? "not taking files (lumoctl receive --accept takes them)"
                                                    : ev->text);
                    break;
                case EventKind::kFileCancelled:
                    PrintFileEvent(out, json, "cancelled", *ev, ev->text);
                    break;
                default:
                    break;
            }
        }
    };
    // -1 means no limit; --for 2.5 gives 2500 ms.
    const int64_t forMs = forSeconds_ ? std::llround(*forSeconds_ * 1000) : -1;
    const uint32_t start = Now();
    // The first hello goes out one second after the start.
    uint32_t nextHello = kHelloMs;  // times are offsets from start
    for (;;) {
        const uint32_t t = Now() - start;
        if (forMs >= 0 && t >= forMs) break;
        if (t >= nextHello) {
            // The service keeps reporting while it hears from its shell; a
            // new virtual IP moves the sockets there.
            s.link().SendHello(settings.nickname);
            nextHello = t + kHelloMs;
        }
        // Wakes for the next hello or the end of --for, whichever is sooner: at t 1200 with
        // nextHello 2000 and forMs 1500 it waits 300 ms.
        int64_t until = nextHello;
        if (forMs >= 0) until = std::min(until, forMs);
        const int ready = platform::WaitAny({&stop, &e.queue.ready()}, {s.link().fd()}, static_cast<int>(until - t));
        // 2 is taken as the service link's socket being readable, after the stop and the queue.
        if (ready == 2) {
            s.link().ReceivePending(ignore);
            const Ipv4 now = s.link().own().virtualIp;
            if (now != bound) {
                bound = now;
                // An address of 0 means the service has none for now.
                if (now == 0) note("the service has no virtual IP now; waiting for it");
                else if (!e.engine.SetOwnIp(now).ok()) note("cannot listen on " + IpText(now) + "; trying again");
                else note("listening on " + IpText(now) + " now");
            } else if (now != 0) {
                // Binds again what could not be bound before.
                e.engine.SetOwnIp(now);
            }
        }
        // Drained on every pass, whatever woke the wait.
        drain();
        // What came before the stop is told first.
        if (stop.IsSet()) break;
    }
    // Files that arrived whole before the stop are told as saved.
    e.engine.Stop();
    drain();
    // Once listening, a stop or the end of --for is a normal end.
    return kExitOk;
}

}  // namespace lumo::ctl
