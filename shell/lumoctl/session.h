// One conversation of lumoctl with the local client service: the link, the
// ShellHellos that keep the service reporting to this tool, and the waits for
// the service's answers, each bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/event.h"
#include "shell/core/service_link.h"

namespace lumo::ctl {

struct Options {
    bool json = false;
    platform::Endpoint service{platform::kLoopback, shell::kServicePort};
    int timeoutMs = 2000;  // for the service to answer a ShellHello
    int waitMs = 10000;    // for a change to show in the service's reports
};

std::string EndpointText(platform::Endpoint e);

class Session : private shell::ServiceEvents {
public:
    // `nickname` goes into every ShellHello, as the shell sends it: the
    // service takes it as its own nickname.
    Session(const Options& options, std::string nickname);

    // False with *error = errno when no socket could be made.
    bool Open(int* error);
    // Sends one ShellHello and waits for the StateReport, at most the timeout.
    bool FetchState();
    const proto::StateReport& state() const { return state_; }
    shell::ServiceLink& link() { return link_; }
    void SetNickname(std::string nickname) { nickname_ = std::move(nickname); }
    std::string NoAnswerText() const;

    enum class Outcome { kSeen, kRefused, kNotSeen };
    // Keeps the service reporting and checks every later StateReport with
    // `seen`, and every control reply with `refusal`, for at most the wait
    // time. The reply that matched is in refusal().
    Outcome WatchFor(const std::function<bool(const proto::StateReport&)>& seen,
                     const std::function<bool(const shell::ControlReply&)>& refusal = {});
    const shell::ControlReply& refusal() const { return refusal_; }
    // True once ShellHellos went unanswered for the timeout, within the wait time.
    bool WatchSilence();

    // Control replies and join requests that arrived and answered nothing the
    // tool asked: taken once.
    std::vector<shell::ControlReply> TakeReplies();
    std::vector<shell::JoinRequest> TakeJoinRequests();

    // watch: a ShellHello every second until `stop` is set or `forMs`
    // (negative: no limit) has passed; `sink` gets each arrival, and each
    // change between answering and silent (no report for the timeout).
    struct WatchSink {
        std::function<void(const shell::ControlReply&)> reply;
        std::function<void(const shell::JoinRequest&)> request;
        std::function<void(bool answering)> service;
    };
    void Watch(const platform::Event& stop, int64_t forMs, const WatchSink& sink);

private:
    void OnStateReport(const proto::StateReport& report, Ipv4 previousIp) override;
    void OnControlReply(const shell::ControlReply& reply) override;
    void OnJoinRequest(const shell::JoinRequest& request) override;
    uint32_t Now() const;

    Options options_;
    std::string nickname_;
    shell::ServiceLink link_;
    proto::StateReport state_;
    uint64_t reports_ = 0;       // StateReports received so far
    std::vector<shell::ControlReply> replies_;
    std::vector<shell::JoinRequest> requests_;
    shell::ControlReply refusal_;
    const WatchSink* sink_ = nullptr;  // set while Watch runs
};

}  // namespace lumo::ctl
