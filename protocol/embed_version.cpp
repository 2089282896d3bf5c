// Compiled into every program (not into a library, where the linker could
// leave it out): the build version in its own section, readable from the file.
#include <cstdint>

#include "protocol/build_version.h"

#ifndef LUMO_BUILD_VERSION
#error "LUMO_BUILD_VERSION must be defined by the build"
#endif

extern "C" {
__attribute__((section(".lumo_version"), used, retain)) const uint32_t lumo_build_version =
    LUMO_BUILD_VERSION;
}

uint32_t lumo::OwnBuildVersion() { return lumo_build_version; }
