// lumoctl: controls the local client service from the command line.
#include <cstdio>

#include "shell/lumoctl/commands.h"

int main(int argc, char** argv) { return lumo::ctl::RunLumoctl(argc, argv, stdout, stderr); }
