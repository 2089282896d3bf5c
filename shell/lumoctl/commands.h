// lumoctl's command line: global options, the commands and their results.
#pragma once

#include <cstdio>

namespace lumo::ctl {

// Runs one command line; returns the exit code (see ExitCode in output.h).
int RunLumoctl(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace lumo::ctl
