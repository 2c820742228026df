#pragma once

#include "link/exchange.h"
#include "poll/planner.h"
#include "poll/sample.h"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// Polls a plan through the one exchange, cycle after cycle, and hands out samples. A station
// that does not answer a request is not asked again in the same cycle: its other points carry
// the time-out too, so one silent station costs one reply limit a cycle and the other stations
// keep their samples.
namespace orvane::poll {

class Consumer;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Outcome {
    std::size_t request = 0; // index into the plan's requests
    bool garbled = false;    // a data reply whose characters are not what its points hold
    Reply reply;
};

struct Cycle {
    std::chrono::system_clock::time_point start; // wall clock when the first request went out
    std::vector<Sample> samples;                 // one a point, in the plan's order of points
    std::vector<Outcome> outcomes;               // one a request, in the plan's order
    bool anyTimedOut() const;
    bool anyBad() const; // a reply that was not the answer, or a refusal for a sum error
    bool allTimedOut() const;
};

class Poller {
public:
    // Without a wall clock the system's is used.
    Poller(Link &link, PollPlan plan, WallClock wallClock = {});

    const PollPlan &plan() const { return m_plan; }
    // Every request once; the consumer, if any, takes each request's samples as soon as its reply
    // has been read, and the whole cycle at its end. Throws PortError when the port cannot send.
    Cycle cycle(Consumer *consumer = nullptr);

    struct Schedule {
        LinkTime interval{};              // start to start; zero: back to back
        std::optional<LinkTime> duration; // from the first cycle's start
        std::function<bool()> stopRequested;
    };
    // Cycles until the duration has passed, a stop is requested or the consumer returns false;
    // between cycles it waits on the port in short steps, so that a stop is seen soon. Returns
    // the number of cycles. Throws PortError when the port cannot send.
    long run(const Schedule &schedule, const std::function<bool(const Cycle &)> &consumer,
             Consumer *perRequest = nullptr);

private:
    Link &m_link;
    PollPlan m_plan;
    WallClock m_wallClock;
    std::vector<std::uint32_t> m_raw; // scratch for one point's registers
    std::vector<Sample> m_taken;      // scratch for one request's samples
};

} // namespace orvane::poll
