// kenvar: the adapter "driver installer". On Linux the adapter is a
// persistent TAP interface whose interface alias is the component id.
//   kenvar install <inf> <id>   create one (the <inf> file is not needed here)
//   kenvar remove <id>          remove every TAP interface with that alias
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/tap_linux.h"

namespace {

enum ExitCode {
    kOk = 0,
    kUsage = 1,
    kCreateFailed = 2,
    kRemoveFailed = 3,
};

void Usage(FILE* out) {
    std::fputs(
        "Usage: kenvar install <inf> <id>\n"
        "       kenvar remove <id>\n"
        "Creates a persistent TAP interface (lumoN) whose interface alias is <id>,\n"
        "or removes every TAP interface whose alias equals <id> ignoring case.\n"
        "<inf> is accepted for compatibility and not used.\n"
        "Exit codes: 0 success (also when there is nothing to create or remove),\n"
        "1 bad command line, 2 the interface could not be created,\n"
        "3 an interface could not be removed (for example while a program uses it).\n",
        out);
}

int Install(const std::string& id) {
    // One adapter per id: a second one would make the service's discovery
    // find too many and refuse to start.
    auto present = lumo::platform::FindTapInterfaces(id);
    if (!present.empty()) {
        std::printf("kenvar: adapter %s already present: %s\n", id.c_str(), present[0].c_str());
        return kOk;
    }
    int error = 0;
    std::string name = lumo::platform::CreatePersistentTap(lumo::platform::kTapNamePattern, id, &error);
    if (name.empty()) {
        std::fprintf(stderr, "kenvar: cannot create a TAP interface with alias \"%s\": %s\n",
                     id.c_str(), std::strerror(error));
        return kCreateFailed;
    }
    std::printf("kenvar: created %s with alias %s\n", name.c_str(), id.c_str());
    return kOk;
}

int Remove(const std::string& id) {
    auto names = lumo::platform::FindTapInterfaces(id);
    if (names.empty()) std::printf("kenvar: no adapter with id %s\n", id.c_str());
    int result = kOk;
    for (const std::string& name : names) {
        int error = 0;
        if (lumo::platform::DeletePersistentTap(name, &error)) {
            std::printf("kenvar: removed %s\n", name.c_str());
        } else {
            std::fprintf(stderr, "kenvar: cannot remove %s: %s\n", name.c_str(),
                         std::strerror(error));
            result = kRemoveFailed;
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return kOk;
        }
    }
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "install" && argc == 4 && argv[3][0] != '\0') return Install(argv[3]);
    if (command == "remove" && argc == 3 && argv[2][0] != '\0') return Remove(argv[2]);
    Usage(stderr);
    return kUsage;
}
