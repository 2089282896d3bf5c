/*
 * Runs lumoctl's side of the service link. Each loop sends ShellHellos and lets WaitAndReceive
 * dispatch arrivals to the On handlers. These store the latest StateReport and count it, and they
 * queue replies and join requests or hand them to the watch sink. FetchState, WatchFor,
 * WatchSilence and Watch notice fresh reports by comparing that count with its value at their
 * start. They measure time as unsigned millisecond offsets from their own start.
 */
#include "shell/lumoctl/session.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "platform/socket_owner.h"

namespace lumo::ctl {
namespace {

// While a change is awaited the service is asked for a report this often;
// watch keeps the shell's own pace of one ShellHello a second.
constexpr uint32_t kConfirmHelloMs = 500;
constexpr uint32_t kWatchHelloMs = 1000;

}  // namespace

std::string EndpointText(platform::Endpoint e) { return IpText(e.ip) + ":" + std::to_string(e.port); }

Session::Session(const Options& options, std::string nickname)
    : options_(options), nickname_(std::move(nickname)), link_(options.service) {}

bool Session::Open(int* error) { return link_.Open(error); }

// Only differences between two readings are used; unsigned subtraction keeps them right across a
// uint32 wraparound.
uint32_t Session::Now() const { return platform::SystemClock::Instance().NowMs(); }

std::string Session::NoAnswerText() const {
    // The closing hint depends on whether this user may control the service at all.
    return "no answer from the service at " + EndpointText(options_.service) + " within " +
           std::to_string(options_.timeoutMs) + " ms " +
           (platform::ThisUserMayControlService() ? "(is it running?)"
                                                  : "(it answers only root and members of the group lumo)");
}

void Session::OnStateReport(const proto::StateReport& report, Ipv4) {
    state_ = report;
    ++reports_;
}

void Session::OnControlReply(const shell::ControlReply& reply) {
    // While Watch runs, the sink gets each arrival at once; otherwise arrivals queue for WatchFor
    // and the Take functions.
    if (sink_) sink_->reply(reply);
    else replies_.push_back(reply);
}

void Session::OnJoinRequest(const shell::JoinRequest& request) {
    if (sink_) sink_->request(request);
    else requests_.push_back(request);
}

std::vector<shell::ControlReply> Session::TakeReplies() { return std::exchange(replies_, {}); }

std::vector<shell::JoinRequest> Session::TakeJoinRequests() { return std::exchange(requests_, {}); }

bool Session::FetchState() {
    // Comparing the report count, rather than state_, tells a fresh report from one stored
    // earlier.
    const uint64_t before = reports_;
    if (!link_.SendHello(nickname_)) return false;
    const uint32_t start = Now();
    for (;;) {
        const uint32_t spent = Now() - start;
        if (reports_ > before) return true;
        if (spent >= static_cast<uint32_t>(options_.timeoutMs)) return false;
        // Each wait is bounded by the time left: with a timeout of 2000 ms and 1500 ms spent, it
        // waits at most 500 ms.
        link_.WaitAndReceive(*this, options_.timeoutMs - static_cast<int>(spent));
    }
}

Session::Outcome Session::WatchFor(const std::function<bool(const proto::StateReport&)>& seen,
                                   const std::function<bool(const shell::ControlReply&)>& refusal) {
    const uint32_t start = Now();
    const uint32_t wait = static_cast<uint32_t>(options_.waitMs);
    // Zero makes the first pass send a ShellHello at once.
    uint32_t nextHello = 0;  // offset from start
    uint64_t checked = reports_;
    for (;;) {
        // The queue is searched on every pass, including replies that arrived before the call. The
        // match moves to refusal_, and the other replies stay for TakeReplies. Because this runs
        // before the report check, a refusal and a matching report arriving together end as
        // refused.
        if (refusal) {
            auto it = std::find_if(replies_.begin(), replies_.end(), refusal);
            if (it != replies_.end()) {
                refusal_ = *it;
                replies_.erase(it);
                return Outcome::kRefused;
            }
        }
        // Only reports newer than the call are tested, so the state fetched before sending cannot
        // count as the change.
        if (reports_ > checked) {
            checked = reports_;
            if (seen(state_)) return Outcome::kSeen;
        }
        const uint32_t spent = Now() - start;
        if (spent >= wait) return Outcome::kNotSeen;
        if (spent >= nextHello) {
            link_.SendHello(nickname_);
            nextHello = spent + kConfirmHelloMs;
        }
        // Sleeps until the next hello or the end of the wait, whichever comes first; spent 1200,
        // nextHello 1500 and wait 10000 give 300 ms.
        link_.WaitAndReceive(*this, static_cast<int>(std::min(nextHello, wait) - spent));
    }
}

bool Session::WatchSilence() {
    const uint32_t start = Now();
    const uint32_t silence = static_cast<uint32_t>(options_.timeoutMs);
    // The limit adds the timeout to the wait time, so a silence that starts just before the wait
    // ends can still last its full timeout.
    const uint32_t limit = static_cast<uint32_t>(options_.waitMs) + silence;
    uint64_t checked = reports_;
    // The first ShellHello since the last report, when one went out.
    bool waiting = false;
    uint32_t unanswered = 0;
    uint32_t nextHello = 0;  // times are offsets from start
    for (;;) {
        const uint32_t t = Now() - start;
        if (reports_ > checked) {
            checked = reports_;
            waiting = false;
        }
        // Silence counts from the first unanswered hello, and later hellos do not move it. With a
        // 2000 ms timeout and no report at all, the hello at 0 makes this true at 2000.
        if (waiting && t - unanswered >= silence) return true;
        if (t >= limit) return false;
        if (t >= nextHello) {
            link_.SendHello(nickname_);
            if (!waiting) {
                waiting = true;
                unanswered = t;
            }
            nextHello = t + kConfirmHelloMs;
        }
        uint32_t until = std::min(nextHello, limit);
        // Waking at the moment the silence would be complete means it is noticed on time, not at
        // the next hello.
        if (waiting) until = std::min(until, unanswered + silence);
        link_.WaitAndReceive(*this, static_cast<int>(until - t));
    }
}

void Session::Watch(const platform::Event& stop, int64_t forMs, const WatchSink& sink) {
    const uint32_t start = Now();
    const uint32_t silence = static_cast<uint32_t>(options_.timeoutMs);
    uint32_t nextHello = 0;  // times are offsets from start
    // The first ShellHello since the last report, when one went out.
    bool waiting = false;
    uint32_t unanswered = 0;
    uint64_t checked = reports_;
    bool silent = false;  // silence was told and has not ended
    // Arrivals go to the sink as they are dispatched, in their order.
    sink_ = &sink;
    while (!stop.IsSet()) {
        uint32_t t = Now() - start;
        if (forMs >= 0 && t >= forMs) break;
        if (t >= nextHello) {
            link_.SendHello(nickname_);
            if (!waiting) {
                waiting = true;
                unanswered = t;
            }
            nextHello = t + kWatchHelloMs;
        }
        int64_t until = nextHello;
        // Once silence has been told, the wait no longer shortens for it, and the else branch
        // below cannot fire again. Each silent spell is told once, and the next report ends it
        // with service(true).
        if (waiting && !silent) until = std::min<int64_t>(until, unanswered + silence);
        if (forMs >= 0) until = std::min(until, forMs);
        link_.WaitAndReceive(*this, static_cast<int>(until - t), &stop);
        // Time is read again after the wait, so the silence test sees the time actually spent.
        t = Now() - start;
        if (reports_ > checked) {
            checked = reports_;
            waiting = false;
            if (silent) {
                silent = false;
                sink.service(true);
            }
        } else if (!silent && waiting && t - unanswered >= silence) {
            silent = true;
            sink.service(false);
        }
    }
    // Cleared on every exit from the loop, so later arrivals queue again for the Take functions.
    sink_ = nullptr;
}

}  // namespace lumo::ctl
