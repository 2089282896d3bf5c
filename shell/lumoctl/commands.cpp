/*
 * Builds lumoctl's command line with CLI11 and runs the chosen command. The table from Commands()
 * gives each command its name, help text, a function that declares its arguments into one shared
 * Args, and its runner; ChatCommands adds chat, send and receive to the same parser. RunLumoctl
 * declares the global options, parses, and turns help, extras and parse errors into a problem
 * text. It then finds the chosen subcommand in the table or among the chat commands, builds the
 * Report and Context, and returns the exit code of a usage error, the chat command, watch, or the
 * table's runner.
 */
#include "shell/lumoctl/commands.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "protocol/build_version.h"
#include "shell/lumoctl/chat_commands.h"
#include "shell/lumoctl/command_context.h"

namespace lumo::ctl {
namespace {

// Printed for "lumoctl --help" and for any help request on the top-level parser, through HelpText;
// each command's own help comes from its table entry instead.
constexpr const char* kGeneralHelp = R"(Usage: lumoctl [options] <command> [arguments]

Controls the local Lumo client service over its control channel (UDP).

Commands:
  status                          this PC's addresses, its networks, their members and peers
  create <network> <password>     create a network (name 3-15 bytes, password 6-15)
  join <network> <password>       join a network
  leave <network>                 leave a network
  delete <network>                delete a network that you own
  approve <network> <virtual-ip>  let a node that asked to join in
  kick <network> <virtual-ip>     remove a member
  set <network> [settings]        change approval, lock, administrators and blacklist
  off [<network>]                 switch a network (no name: all) off for this PC
  on [<network>]                  switch a network (no name: all) on again
  nickname <name>                 set this PC's nickname
  name <virtual-ip> <given-name>  give a node a name that only you see ("" removes it)
  config [--server ADDR] [--port N] [--nickname NAME]
                                  show or change the settings the service starts with
  stop                            stop the service
  watch [--for SECONDS]           print the service's answers and join requests as they come
  chat <virtual-ip> <text>        send a chat message to a node
  send <virtual-ip> <file>        offer a file to a node and send it once accepted
                                  (--wait: for the answer, default 120000 ms)
  receive [--dir DIR] [--accept] [--for SECONDS]
                                  print chat messages and file offers as they come;
                                  with --accept take the files into DIR

Names, passwords and nicknames hold at most 15 bytes of UTF-8, without control
characters or ':'; network names also without spaces.

Options (anywhere on the line):
  --json               print one JSON object (watch: one object per line)
  --service HOST:PORT  the service's control address (default 127.0.0.1:10101)
  --timeout MS         how long to wait for the service to answer (default 2000)
  --wait MS            how long a command that changes something watches for the
                       change to show (default 10000; the server passes changes on
                       at the service's next registration, every 2-3 seconds)
  -h, --help           this text; "lumoctl <command> --help" explains one command
  --version            the build version

Exit codes:
  0  done; a change was seen in the service's state
  1  wrong command line
  2  no answer from the service within the timeout
  3  refused: the service or the server answered with an error
  4  sent, but the change did not show within the wait time (send: no answer)
  5  not possible now (not connected, no such network, not an administrator,
     port 10108 held by the desktop shell, ...)
  6  local failure (socket, settings store, service control)
)";

// ---- value checks of the parser -------------------------------------------------

// A CLI11 check from a test and the complaint about a value that fails it.
CLI::Validator Check(std::function<bool(const std::string&)> valid, std::string complaint) {
    // CLI11 treats an empty returned string as a pass and any other string as the error message,
    // so a failing value yields the complaint followed by the value as Printable shows it, e.g.
    // --timeout abc gives "takes milliseconds, not" and then the quoted "abc".
    return CLI::Validator(
        [valid = std::move(valid), complaint = std::move(complaint)](std::string& value) {
            return valid(value) ? std::string() : complaint + ", not " + Quoted(Printable(value));
        },
        "");
}

// Built once, on the first call, and shared by every option and argument that takes a virtual IP.
const CLI::Validator& VirtualIpCheck() {
    // A text ParseIpv4 refuses fails, and so does one it reads as address 0, because value_or maps
    // a refusal to 0 as well.
    static const CLI::Validator check = Check(
        [](const std::string& v) { return ParseIpv4(v).value_or(0) != 0; }, "takes a virtual IP address");
    return check;
}

// ---- the command line -----------------------------------------------------------

using Runner = int (*)(Context&);

// One row per command in the table; the help text is both the CLI11 description and what HelpText
// prints for that command.
struct CommandSpec {
    const char* name;
    const char* help;
    // Declares the command's arguments and options on its parser.
    void (*declare)(CLI::App& command, Args& args);
    Runner run;  // nullptr: watch, which writes its events itself
};

// A positional argument, so the network name is the first word after the command.
void Network(CLI::App& a, Args& args) { a.add_option("network", args.network)->required(); }
void NetworkAndPassword(CLI::App& a, Args& args) {
    Network(a, args);
    a.add_option("password", args.password)->required();
}
void NetworkAndNode(CLI::App& a, Args& args) {
    Network(a, args);
    // The address is checked during parsing, which is why Target can read it back later without a
    // failure path.
    a.add_option("virtual-ip", args.target)->required()->check(VirtualIpCheck());
}
// An option that takes one value; given twice, the last one counts. With
// `valid`, a value that fails it is refused with `complaint`.
void Value(CLI::App& a, const std::string& name, std::optional<std::string>& target,
           std::function<bool(const std::string&)> valid = {}, std::string complaint = {}) {
    // The lambda keeps a reference to the field in Args, which lives in RunLumoctl for the whole
    // run; the optional stays empty unless the option appears.
    CLI::Option* o = a.add_option_function<std::string>(name, [&target](const std::string& v) { target = v; });
    // Repeating the option is accepted rather than refused, and the later value overwrites the
    // earlier one in the callback.
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    if (valid) o->check(Check(std::move(valid), std::move(complaint)));
}
// An option that may repeat, one address each time.
void Addresses(CLI::App& a, const std::string& name, std::vector<std::string>& target) {
    a.add_option(name, target)->allow_extra_args(false)->check(VirtualIpCheck());
}

const std::vector<CommandSpec>& Commands() {
    // A function-local static, so CommandSpec pointers taken by RunLumoctl stay valid and the
    // table is built only once.
    static const std::vector<CommandSpec> commands = {
        {"status",
         "Usage: lumoctl status\n\nShows this PC's virtual IP (or \"not connected\"), its public and LAN\n"
         "addresses, and each network with its owner, settings, administrators,\n"
         "blacklist, members (nicknames and the names you gave them) and peers with\n"
         "the channel this PC sends on (relayed, direct public, direct LAN) and the\n"
         "best channel the peer's probes came in on.\n",
         [](CLI::App&, Args&) {}, Status},
        {"create",
         "Usage: lumoctl create <network> <password>\n\nCreates a network with you as owner and administrator. The name has 3 to 15\n"
         "bytes and no spaces, the password 6 to 15 bytes; neither may hold ':' or\n"
         "control characters. Members need the same password to talk.\n",
         NetworkAndPassword, Create},
        {"join",
         "Usage: lumoctl join <network> <password>\n\nJoins a network. A network that needs approval shows only after an\n"
         "administrator approved; a wrong password shows as password notices.\n",
         NetworkAndPassword, Join},
        {"leave", "Usage: lumoctl leave <network>\n\nLeaves a network.\n", Network, Leave},
        {"delete", "Usage: lumoctl delete <network>\n\nDeletes a network; only its owner can, while an administrator.\n",
         Network, Delete},
        {"approve",
         "Usage: lumoctl approve <network> <virtual-ip> [--mac MAC]\n\nLets a node that asked to join in (you must be an administrator).\n"
         "lumoctl watch prints each join request with the joiner's MAC; without\n"
         "--mac the MAC is taken from the node's peer entry, when there is one.\n",
         [](CLI::App& a, Args& args) {
             // The MAC is optional; when it is missing, Approve has to find it elsewhere.
             NetworkAndNode(a, args);
             Value(a, "--mac", args.mac, [](const std::string& v) { return ParseMac(v).has_value(); },
                   "takes a MAC address like 02-00-00-00-00-07");
         },
         Approve},
        {"kick", "Usage: lumoctl kick <network> <virtual-ip>\n\nRemoves a member (you must be an administrator;\nthe owner cannot be removed).\n",
         NetworkAndNode, Kick},
        {"set",
         "Usage: lumoctl set <network> [--approval on|off] [--lock on|off]\n"
         "                  [--admin-add IP] [--admin-del IP] [--black-add IP] [--black-del IP]\n\n"
         "Changes a network's settings (you must be an administrator):\n"
         "  --approval on|off  new members need an administrator's approval\n"
         "  --lock on|off      nobody can join\n"
         "  --admin-add/--admin-del IP, --black-add/--black-del IP  (each may repeat)\n"
         "                     administrators, and addresses that may not join\n",
         [](CLI::App& a, Args& args) {
             Network(a, args);
             // Only the exact lowercase words pass, so "On" or "1" is refused with "takes on or
             // off".
             const auto onOff = [](const std::string& v) { return v == "on" || v == "off"; };
             Value(a, "--approval", args.approval, onOff, "takes on or off");
             Value(a, "--lock", args.lock, onOff, "takes on or off");
             Addresses(a, "--admin-add", args.adminAdd);
             Addresses(a, "--admin-del", args.adminDel);
             Addresses(a, "--black-add", args.blackAdd);
             Addresses(a, "--black-del", args.blackDel);
         },
         Set},
        {"off",
         "Usage: lumoctl off [<network>]\n\nSwitches a network (without a name: every network) off for this PC:\n"
         "the other members no longer see it there, until lumoctl on.\n",
         [](CLI::App& a, Args& args) { a.add_option("network", args.network); }, Off},
        {"on", "Usage: lumoctl on [<network>]\n\nSwitches a network (without a name: every network) on again.\n",
         [](CLI::App& a, Args& args) { a.add_option("network", args.network); }, On},
        {"nickname",
         "Usage: lumoctl nickname <name>\n\nSets this PC's nickname (1 to 15 bytes, no ':'): saved in the settings and\n"
         "sent to the server, which shows it to the members of your networks.\n",
         [](CLI::App& a, Args& args) { a.add_option("name", args.text)->required(); }, Nickname},
        {"name",
         "Usage: lumoctl name <virtual-ip> <given-name>\n\nGives a node a name that only you see (at most 15 bytes); \"\" removes\n"
         "it, and so does the node's own nickname.\n",
         [](CLI::App& a, Args& args) {
             // Both arguments are positional and required, but an empty given name is still a
             // value, which is how "" reaches the command to remove a name.
             a.add_option("virtual-ip", args.target)->required()->check(VirtualIpCheck());
             a.add_option("given-name", args.text)->required();
         },
         Name},
        {"config",
         "Usage: lumoctl config [--server ADDR] [--port N] [--nickname NAME]\n\nShows the server address, server port (11118 unless set) and nickname the\n"
         "service starts with, and changes them. A new server address or port\n"
         "restarts the service \"Lumo\", which reads them only when it starts; before\n"
         "the service is installed the settings are saved for its first start.\n",
         [](CLI::App& a, Args& args) {
             // The server address is stored as typed; only the port and the nickname are checked,
             // the nickname by the command itself.
             Value(a, "--server", args.server);
             Value(a, "--port", args.port, [](const std::string& v) { return ParseNumber(v, 1, 65535).has_value(); },
                   "takes a port number from 1 to 65535");
             Value(a, "--nickname", args.nickname);
         },
         Config},
        {"stop", "Usage: lumoctl stop\n\nStops the service.\n", [](CLI::App&, Args&) {}, Stop},
        {"watch",
         "Usage: lumoctl watch [--for SECONDS]\n\nKeeps the service reporting to this tool and prints its answers (refusals,\n"
         "password notices) and join requests as they arrive, one line each (with\n"
         "--json one JSON object per line), until Ctrl-C or SIGTERM, or for SECONDS.\n"
         "While it runs, the desktop shell may miss these messages.\n",
         [](CLI::App& a, Args& args) {
             // ParseSeconds accepts a plain number from 0 to 1e6, so "2.5" passes while "5s" or
             // "-1" fail.
             Value(a, "--for", args.forSeconds, [](const std::string& v) { return ParseSeconds(v).has_value(); },
                   "takes a number of seconds");
         },
         nullptr},
    };
    return commands;
}

// Help is this tool's own text: the general one, or the command's.
class HelpText : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        // A parser with a parent is a subcommand, and its description is the usage text given when
        // it was added.
        return app->get_parent() ? app->get_description() : kGeneralHelp;
    }
};

}  // namespace

// Each exit path returns a code from output.h; normal output and help go to `out`, and the report
// decides what goes to `err`.
int RunLumoctl(int argc, char** argv, std::FILE* out, std::FILE* err) {
    Options options;
    Args args;
    bool version = false;
    // Errors of the command line itself come out as JSON too.
    options.json = std::any_of(argv + 1, argv + argc, [](const char* w) { return std::string(w) == "--json"; });

    // The empty description leaves all top-level help to HelpText.
    CLI::App app("", "lumoctl");
    app.formatter(std::make_shared<HelpText>());
    // --help and -h win over every other rule, wherever they stand.
    app.set_help_flag();
    // set_help_flag() removes CLI11's own help flag so -h and --help can be declared again;
    // trigger_on_parse throws the moment the flag is read, before required arguments are checked,
    // so "lumoctl join --help" prints help instead of complaining.
    app.add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); })->trigger_on_parse();
    // Declared so the parser accepts the word; its value has already been set by the scan above.
    app.add_flag("--json", options.json);
    app.add_flag("--version", version);
    // The check runs before the callback, so the callback dereferences ParseEndpoint only for a
    // text that has already parsed.
    app.add_option_function<std::string>("--service", [&](const std::string& v) { options.service = *ParseEndpoint(v); })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(Check([](const std::string& v) { return ParseEndpoint(v).has_value(); },
                      "takes HOST:PORT such as 127.0.0.1:10101"));
    // Given twice, the last value counts.
    app.add_option("--timeout", options.timeoutMs)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(Check([](const std::string& v) { return ParseNumber(v, 1, 3600000).has_value(); }, "takes milliseconds"));
    // Unlike --timeout, 0 is allowed here, for a command that should not watch for its change at
    // all.
    app.add_option("--wait", options.waitMs)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(Check([](const std::string& v) { return ParseNumber(v, 0, 3600000).has_value(); }, "takes milliseconds"));
    // Every command's arguments bind into the same Args; only the chosen command's fields get
    // values, and the command reads only those.
    for (const auto& spec : Commands()) {
        CLI::App* command = app.add_subcommand(spec.name, spec.help);
        // Global options may follow the command.
        command->fallthrough();
        spec.declare(*command, args);
    }
    ChatCommands chat;
    // Declared after the table, on the same top-level parser, so all commands share the global
    // options and the parse.
    chat.Declare(app);

    std::string problem;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), out);
        return kExitOk;
    } catch (const CLI::ExtrasError& e) {
        problem = e.what();
        // CLI11 leaves an unknown first word as an extra; with no command chosen, the message
        // names it, so "lumoctl stat" reports the unknown command "stat".
        if (app.get_subcommands().empty() && !app.remaining().empty())
            problem = "unknown command " + Quoted(Printable(app.remaining().front()));
    } catch (const CLI::ParseError& e) {
        problem = e.what();
    }
    // --version counts only on a clean parse, and then wins over any command given with it.
    if (problem.empty() && version) {
        std::fprintf(out, "lumoctl build %u\n", OwnBuildVersion());
        return kExitOk;
    }
    // Only the first chosen subcommand matters; it is matched against the table by name, then
    // offered to ChatCommands.
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    const CommandSpec* spec = nullptr;
    for (const auto& s : Commands())
        if (!chosen.empty() && chosen.front()->get_name() == s.name) spec = &s;
    const char* chatCommand = chosen.empty() ? nullptr : chat.Chosen(*chosen.front());
    // The report is made before the usage check, so command line errors also come out in the JSON
    // form and under the command's name, or an empty name when none was chosen.
    Report report(options.json, out, err, spec ? spec->name : chatCommand ? chatCommand : "");
    // Options and Args are copied into the context; the report is shared by reference.
    Context context{options, args, report, platform::Registry::System()};
    // A parse problem stops here, before any command contacts the service.
    if (!problem.empty()) return Usage(context, problem);
    if (chatCommand)
        return chat.Run(chatCommand, options, app.get_option("--wait")->count() > 0, report, context.registry, out, err);
    // Reached with a clean parse but no subcommand, e.g. "lumoctl --json".
    if (!spec) return Usage(context, "no command given");
    // The table entry for watch has no runner, since Watch also needs `out` to write its events as
    // they arrive.
    if (!spec->run) return Watch(context, out);
    return spec->run(context);
}

}  // namespace lumo::ctl
