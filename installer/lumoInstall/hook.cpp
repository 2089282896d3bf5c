// The hook library loaded around the adapter's installation. The adapter
// here is a TAP interface that kenvar creates through /dev/net/tun, which
// asks nothing of the desktop and needs no preparation, so the hooks only
// tell that they ran.
#include <cstdio>

extern "C" {

__attribute__((visibility("default"))) void InstallHook(void* /*module*/) {
    std::fputs("lumoInstall.so: InstallHook\n", stderr);
}

__attribute__((visibility("default"))) void UninstallHook() {
    std::fputs("lumoInstall.so: UninstallHook\n", stderr);
}

}
