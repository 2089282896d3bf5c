// lumoctl's chat and file transfer with other PCs' shells, through the same
// engine as the desktop shell: chat, send and receive. Only one program can
// hold port 10108 of the virtual IP, so these stop with a plain word while
// the desktop shell runs.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/registry.h"
#include "shell/lumoctl/output.h"
#include "shell/lumoctl/session.h"

namespace lumo::ctl {

class ChatCommands {
public:
    // How long send waits for the answer unless --wait says otherwise: a
    // person has to accept.
    static constexpr int kDefaultSendWaitMs = 120000;

    // Adds the three commands to the parser.
    void Declare(CLI::App& app);
    // The name of the command chosen when it is one of these, else nullptr.
    const char* Chosen(const CLI::App& command) const;
    // Runs it; `waitGiven` says --wait was on the command line. Returns the
    // exit code.
    int Run(const std::string& name, const Options& options, bool waitGiven, Report& report,
            const platform::Registry& registry, std::FILE* out, std::FILE* err);

private:
    int Chat(const Options& options, Report& report, const platform::Registry& registry);
    int Send(const Options& options, int waitMs, Report& report, const platform::Registry& registry,
             std::FILE* err);
    int Receive(const Options& options, Report& report, const platform::Registry& registry, std::FILE* out,
                std::FILE* err);

    std::string target_;
    std::vector<std::string> words_;
    std::string file_;
    std::optional<std::string> dir_;
    bool accept_ = false;
    std::optional<double> forSeconds_;
};

}  // namespace lumo::ctl
