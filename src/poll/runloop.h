#pragma once

#include "poll/consumer.h"
#include "poll/errand.h"
#include "poll/poller.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// One line's loop: polls the plan on the link clock, hands each request's samples to the
// consumers as soon as its reply is read, serves the errands of a queue between two of the
// poll's requests and while the line is idle between cycles, and keeps going while the port is
// gone: the points time out, and the port is opened again every second until it comes back.
namespace orvane::poll {

struct Schedule {
    LinkTime interval{};              // start to start; zero: back to back
    std::optional<LinkTime> duration; // from the start of the run; the run ends then
    std::function<bool()> stopRequested;
};

class RunLoop {
public:
    // Without a wall clock the system's is used. The plan may hold no points: a line that only
    // serves errands.
    RunLoop(Link &link, PollPlan plan, WallClock wallClock = {});

    // Consumers are driven in the order added; each outlives the run.
    void add(Consumer &consumer) { m_consumers.push_back(&consumer); }
    void serve(ErrandQueue &queue) { m_errands = &queue; }

    // Cycles until the duration has passed or a stop is requested (a stop is seen between two
    // requests, and at once while waiting between cycles). Returns the number of cycles. A port
    // that fails is counted and opened again, never thrown.
    long run(const Schedule &schedule);

    const PollPlan &plan() const { return m_poller.plan(); }
    // Why the port is down now; empty while it works.
    const std::string &portFailure() const { return m_failure; }
    // Times the port failed while in use, and times it came back.
    long portFailures() const { return m_failures; }
    long reopens() const { return m_reopens; }

    // The least time between two tries to open a port that has gone.
    static constexpr LinkTime kReopenEvery = std::chrono::seconds(1);

private:
    bool stopping(const Schedule &s) const { return s.stopRequested && s.stopRequested(); }
    void portFailed(const PortError &e);
    // True when the port works, after a try to open it again if one is due.
    bool portUp();
    void serveWaiting();
    // Until the time, serving errands as they come; false when a stop was requested.
    bool waitUntil(LinkTime until, const Schedule &s);

    Link &m_link;
    Poller m_poller;
    std::vector<Consumer *> m_consumers;
    ErrandQueue *m_errands = nullptr;
    std::vector<Sample> m_taken; // scratch: one request's samples
    std::string m_failure;
    bool m_down = false;
    LinkTime m_nextReopen{};
    long m_failures = 0;
    long m_reopens = 0;
};

} // namespace orvane::poll
