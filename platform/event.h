// Manual-reset events on eventfd, so that one poll() waits on sockets, the
// adapter descriptor and stop events together.
#pragma once

#include <initializer_list>

#include "platform/fd.h"

namespace lumo::platform {

class Event {
public:
    Event();
    Event(Event&&) = default;
    Event& operator=(Event&&) = default;

    // Stays set until Reset, waking every waiter meanwhile.
    void Set();
    void Reset();
    bool IsSet() const;
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;
constexpr int kWaitForever = -1;

// Waits until one of `events` is set or one of `fds` is readable, at most
// `timeoutMs` (kWaitForever: no limit). Returns the index of the first ready
// one, events first and then descriptors (events.size() + j for fds[j]);
// kWaitTimeout on time-out; kWaitFailed on error.
int WaitAny(std::initializer_list<const Event*> events, std::initializer_list<int> fds,
            int timeoutMs);

// Waits until `fd` can be written to (true), or until `stop` is set or the
// wait fails (false); so a sender waiting for room in a full socket buffer
// can be ended.
bool WaitWritable(int fd, const Event& stop);

}  // namespace lumo::platform
