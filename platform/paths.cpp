/*
 * Derives the installation's directories from LUMO_ROOT and LUMO_DATA_DIR, and the running
 * program's path and directory from /proc/self/exe.
 */
#include "platform/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace lumo::platform {

// An unset variable and an empty one read alike.
static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string LumoRoot() { return Env("LUMO_ROOT"); }
// With LUMO_ROOT empty this is "/etc/lumo"; with "/tmp/t" it is "/tmp/t/etc/lumo".
std::string RegistryRoot() { return LumoRoot() + "/etc/lumo"; }
std::string RunDir() { return LumoRoot() + "/run/lumo"; }
std::string ServicesDir() { return RegistryRoot() + "/services"; }

std::string ProgramPath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so n is used as the length; a failure gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramDir() {
    std::string path = ProgramPath();
    size_t slash = path.rfind('/');
    // An empty or slash-less path gives "."; "/usr/bin/x" gives "/usr/bin", and "/x" gives "/".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string DataDir() {
    std::string dir = Env("LUMO_DATA_DIR");
    return dir.empty() ? ProgramDir() : dir;
}

std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

bool MakeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts one past the previous slash, so a leading slash never yields an empty
        // prefix: "/a/b" creates "/a" and then "/a/b".
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        // EEXIST is tolerated, so the final stat is what proves the path is a directory rather
        // than a file.
        if (::mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ComputerName(size_t maxChars) {
    char buf[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and one byte is kept back, so the name stays terminated even when it is
    // cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    std::string name(buf);
    if (name.size() > maxChars) name.resize(maxChars);
    return name;
}

}  // namespace lumo::platform
