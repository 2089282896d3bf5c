// Compiled into the client service only (not into a library, where the
// linker could leave it out): the public half of the update signing key in
// its own section, so that a release build can be given its key by the
// build and a copy of the program by objcopy, and the key read from the file.
#include <cstdint>

#ifndef LUMO_UPDATE_KEY_BYTES
#error "LUMO_UPDATE_KEY_BYTES must be defined by the build"
#endif

extern "C" {
// Read back from the program file (ReadUpdateKey), never through this name.
__attribute__((section(".lumo_update_key"), used, retain)) const uint8_t lumo_update_key[32] = {
    LUMO_UPDATE_KEY_BYTES};
}
