/*
 * Checks how ParseCommandLine turns an argument list into an action and a port. It also checks
 * that an out-of-range port is refused with the offending argument kept, and what
 * ServerServiceConfig and SystemdUnitText produce for a program path and a port. Each table is
 * walked case by case, and each failure names the arguments that caused it.
 */
#include "server/command_line.h"

#include <gtest/gtest.h>

#include "platform/service_managers.h"

namespace lumo::server {
namespace {

using Action = CommandLine::Action;

// Each case holds the arguments with the action and port expected. With no arguments the port is
// 11118. Digits after the first character are read up to the first non-digit, so "-12ab" gives 12,
// while "-x" and an empty argument give 0. Action words match regardless of letter case, and a
// help argument anywhere keeps the default port.
TEST(CommandLine, ActionsAndPort) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        uint16_t port;
    } cases[] = {
        {{}, Action::kConsole, 11118},
        {{"-5000"}, Action::kConsole, 5000},
        {{"/5000"}, Action::kConsole, 5000},
        // The first character is skipped whatever it is.
        {{"5000"}, Action::kConsole, 0},
        {{"-install", "-5000"}, Action::kInstall, 5000},
        {{"-5000", "-install"}, Action::kInstall, 5000},
        {{"-INSTALL"}, Action::kInstall, 11118},
        {{"-Remove"}, Action::kRemove, 11118},
        {{"-service", "-7000"}, Action::kService, 7000},
        // The last action wins; the last port too.
        {{"-install", "-remove", "-service"}, Action::kService, 11118},
        {{"-service", "-install"}, Action::kInstall, 11118},
        {{"-1", "-2"}, Action::kConsole, 2},
        {{"-12ab"}, Action::kConsole, 12},
        {{"-x"}, Action::kConsole, 0},
        {{""}, Action::kConsole, 0},
        {{"-65535"}, Action::kConsole, 65535},
        // Help is recognised before any other rule.
        {{"-5000", "--help"}, Action::kHelp, 11118},
        {{"-h", "-install"}, Action::kHelp, 11118},
    };
    for (const auto& c : cases) {
        CommandLine line = ParseCommandLine(c.args);
        std::string shown;
        // Each argument goes in brackets so that an empty one still shows up in the failure
        // message, as "[]".
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(line.action, c.action) << shown;
        EXPECT_EQ(line.port, c.port) << shown;
    }
}

// Each case fails a different way: a value one above 65535, a second sign after the first
// character, and a number too long for any integer type. Each turns an otherwise valid "-install"
// line into kBadArgument, with badArgument holding the argument exactly as passed.
TEST(CommandLine, PortOutOfRangeIsRefused) {
    for (std::string arg : {"-65536", "--1", "-99999999999999999999"}) {
        CommandLine line = ParseCommandLine({"-install", arg});
        EXPECT_EQ(line.action, Action::kBadArgument) << arg;
        EXPECT_EQ(line.badArgument, arg);
    }
}

TEST(CommandLine, ServiceRunsThisProgramWithItsPort) {
    // The service runs "-service" followed by the port written as "-5000". By the table above,
    // ParseCommandLine reads that back as kService on port 5000, so the service listens on the
    // port it was installed with.
    platform::ServiceConfig config = ServerServiceConfig("/opt/lumo/LumoServer", 5000);
    EXPECT_EQ(config.name, "LumoServer");
    EXPECT_EQ(config.displayName, "Rezazid ODO Server");
    EXPECT_EQ(config.program, "/opt/lumo/LumoServer");
    EXPECT_EQ(config.arguments, (std::vector<std::string>{"-service", "-5000"}));
}

TEST(CommandLine, SystemdStartsTheServiceAgainWhenItFails) {
    // The second argument of SystemdUnitText is left empty. The restart setting is searched with a
    // newline on both sides, so that only a whole line of exactly that key and value matches.
    const std::string unit =
        platform::SystemdUnitText(ServerServiceConfig("/opt/lumo/LumoServer", 5000), {});
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("Restart=no"), std::string::npos) << unit;
}

}  // namespace
}  // namespace lumo::server
