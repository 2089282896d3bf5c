// Preloaded into LumoServer by the process tests: recvmmsg fails with the
// errors that the file named by LUMO_RECV_FAULTS lists (errno numbers,
// separated by blanks), one error per call in the order listed, and works as
// usual once they are used up. A test appends to the file to add faults while
// the server runs. Errors such as ENOBUFS and ENOMEM cannot be provoked on
// demand, so the system call reports them instead.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

using RecvMmsg = int (*)(int, mmsghdr*, unsigned int, int, timespec*);

std::atomic<size_t> used{0};

std::vector<int> Listed() {
    std::vector<int> errors;
    const char* path = std::getenv("LUMO_RECV_FAULTS");
    if (!path) return errors;
    std::ifstream in(path);
    for (int e; in >> e;) errors.push_back(e);
    return errors;
}

}  // namespace

extern "C" int recvmmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags, timespec* timeout) {
    const std::vector<int> errors = Listed();
    const size_t next = used.load();
    if (next < errors.size()) {
        used = next + 1;
        errno = errors[next];
        return -1;
    }
    static const auto real = reinterpret_cast<RecvMmsg>(dlsym(RTLD_NEXT, "recvmmsg"));
    return real(fd, msgs, vlen, flags, timeout);
}
