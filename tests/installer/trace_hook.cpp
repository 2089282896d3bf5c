// A hook library for the installer's tests: each export appends its name to
// $LUMO_TEST_TRACE, so that a test sees which ran, with what, and in what
// order beside the driver installer's own lines. Built with
// TRACE_HOOK_INSTALL_ONLY it has no UninstallHook.
#include <cstdio>
#include <cstdlib>

namespace {

void Trace(const char* line) {
    const char* path = std::getenv("LUMO_TEST_TRACE");
    if (std::FILE* f = path ? std::fopen(path, "a") : nullptr) {
        std::fputs(line, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void InstallHook(void* module) {
    Trace(module ? "InstallHook module\n" : "InstallHook null\n");
}

#ifndef TRACE_HOOK_INSTALL_ONLY
__attribute__((visibility("default"))) void UninstallHook() { Trace("UninstallHook\n"); }
#endif
}
