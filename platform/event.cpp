/*
 * Events are eventfd counters. Set adds one, Reset drains the counter to zero, and a nonzero
 * counter makes the descriptor readable. So IsSet, WaitAny and WaitWritable test an event by
 * polling its descriptor for POLLIN, alongside any other descriptors.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "platform/clock.h"

namespace lumo::platform {

Event::Event() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!fd_.valid()) {
        // Without descriptors no thread could ever be woken; nothing sensible remains.
        std::perror("eventfd");
        std::abort();
    }
}

void Event::Set() {
    uint64_t one = 1;
    // The counter only grows; a full counter is already set.
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Event::Reset() {
    uint64_t value;
    // Reading a nonzero eventfd counter returns its value and sets it to zero. On an unset event
    // the non-blocking read fails with EAGAIN, which is ignored.
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &value, sizeof value);
}

bool Event::IsSet() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

int WaitAny(std::initializer_list<const Event*> events, std::initializer_list<int> fds,
            int timeoutMs) {
    // Events and descriptors together are limited to 16; more than that gives kWaitFailed without
    // waiting.
    pollfd set[16];
    size_t n = 0;
    for (const Event* e : events) {
        if (n == 16) return kWaitFailed;
        set[n++] = {e->fd(), POLLIN, 0};
    }
    for (int fd : fds) {
        if (n == 16) return kWaitFailed;
        set[n++] = {fd, POLLIN, 0};
    }
    const uint32_t start = SystemClock::Instance().NowMs();
    int remaining = timeoutMs;
    for (;;) {
        int r = ::poll(set, n, remaining);
        if (r > 0) {
            for (size_t i = 0; i < n; ++i)
                if (set[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))
                    return static_cast<int>(i);
            return kWaitFailed;
        }
        if (r == 0) return kWaitTimeout;
        if (errno != EINTR) return kWaitFailed;
        // After a signal, the time already spent is taken off: timeoutMs 500 with 200 spent polls
        // again for 300. A negative timeoutMs keeps polling without a limit.
        if (timeoutMs >= 0) {
            uint32_t spent = SystemClock::Instance().NowMs() - start;
            if (spent >= static_cast<uint32_t>(timeoutMs)) return kWaitTimeout;
            remaining = timeoutMs - static_cast<int>(spent);
        }
    }
}

bool WaitWritable(int fd, const Event& stop) {
    for (;;) {
        pollfd set[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLOUT, 0}};
        int r = ::poll(set, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // A set stop wins over writability, even when both are ready in the same poll.
        if (r <= 0 || set[0].revents != 0) return false;
        // Room, or an error the next send will report.
        return set[1].revents != 0;
    }
}

}  // namespace lumo::platform
