// What every lumoctl command works with: the parsed command line, the
// report, the link to the service, and the steps the commands share. The
// commands themselves live by group: status_commands.cpp (status, watch),
// network_commands.cpp (create ... on), settings_commands.cpp (nickname,
// name, config, stop), chat_commands.cpp (chat, send, receive); the command
// line that chooses among them in commands.cpp.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/udp.h"
#include "protocol/packets.h"
#include "shell/core/answers.h"
#include "shell/core/text_checks.h"
#include "shell/lumoctl/output.h"
#include "shell/lumoctl/session.h"

namespace lumo::ctl {

// What the command line gave, by role; each command reads the fields its
// parser declared.
struct Args {
    std::string network;  // a network name
    std::string password;
    std::string target;   // a virtual IP, checked by the parser
    std::string text;     // a nickname or a given name
    std::optional<std::string> mac, approval, lock, server, port, nickname, forSeconds;
    std::vector<std::string> adminAdd, adminDel, blackAdd, blackDel;
};

struct Context {
    Options options;
    Args args;
    Report& report;
    platform::Registry registry;
};

std::string Quoted(const std::string& s);
// "a.b.c.d:port", or "unknown" for address 0.
std::string AddressText(Ipv4 ip, uint16_t port);
// "a, b, c", or "none".
std::string IpListText(const std::vector<Ipv4>& list);
// A decimal number from `min` to `max`, digits only.
std::optional<int> ParseNumber(const std::string& text, long min, long max);
// "a.b.c.d:port" or "localhost:port".
std::optional<platform::Endpoint> ParseEndpoint(const std::string& text);
std::optional<double> ParseSeconds(const std::string& text);

// A fault of the command line: exit code kExitUsage.
int Usage(Context& c, const std::string& problem);
std::optional<std::string> TextProblem(const std::string& what, const std::string& value,
                                       const shell::TextCheck& check, const std::string& lengths);
std::optional<std::string> NetworkNameProblem(const std::string& name);
std::optional<std::string> NicknameProblem(const std::string& name);
std::optional<int> Begin(Context& c, Session& s, bool needConnected);
// The command that approves a join request.
std::string ApproveHint(const shell::JoinRequest& j);
void AddNotes(Context& c, Session& s);
const proto::StateNetwork* NeedNetwork(Context& c, Session& s, const std::string& name, int& code);
// "within N ms" of the --wait option.
std::string WaitText(const Options& o);
int Finish(Context& c, Session& s, Session::Outcome outcome, const std::string& seenText,
           const std::string& notSeenText);
// The virtual IP the parser checked.
Ipv4 Target(const Context& c);

// ---- the commands, each returning its exit code
// status_commands.cpp
int Status(Context& c);
// Writes its events to `out` itself, until its time or a signal.
int Watch(Context& c, std::FILE* out);
// network_commands.cpp
int Create(Context& c);
int Join(Context& c);
int Leave(Context& c);
int Delete(Context& c);
int Approve(Context& c);
int Kick(Context& c);
int Set(Context& c);
int Off(Context& c);
int On(Context& c);
// settings_commands.cpp
int Nickname(Context& c);
int Name(Context& c);
int Config(Context& c);
int Stop(Context& c);

}  // namespace lumo::ctl
