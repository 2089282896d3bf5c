/*
 * Hands the command line to LumoMain and returns its exit code.
 */
#include "client/service_main.h"

int main(int argc, char** argv) { return lumo::client::LumoMain(argc, argv); }
