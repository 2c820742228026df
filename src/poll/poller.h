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

// The one read decoder: the values of a request's points (in the order of its points) from the
// data of its reply; nothing when a character is not what the request reads. A point whose
// registers make no value of its type has none.
std::optional<std::vector<std::optional<double>>>
decodeReply(const PollPlan &plan, std::size_t request, std::string_view data);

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
    std::size_t group = 0;                       // which of the run loop's groups polled it
    bool anyTimedOut() const;
    bool anyBad() const; // a reply that was not the answer, or a refusal for a sum error
    bool allTimedOut() const;
};

class Poller {
public:
    // Without a wall clock the system's is used.
    Poller(Link &link, PollPlan plan, WallClock wallClock = {});

    const PollPlan &plan() const { return m_plan; }
    Link &link() { return m_link; }
    // Every request once. Throws PortError when the port cannot send.
    Cycle cycle();

    // The cycle in steps, as the run loop takes it: begin names every sample (timed out until
    // its request is answered), then each request in the plan's order is sent or passed over.
    Cycle begin();
    // Sends the request (unless its station was silent earlier in this cycle) and fills its
    // points' samples from the reply. Throws PortError when the port cannot send; the
    // request's points then keep their time-out.
    void send(std::size_t request, Cycle &cycle);
    // The request's points time out now without a request: the line is down.
    void passOver(std::size_t request, Cycle &cycle);

private:
    Outcome &outcomeOf(std::size_t request, Cycle &cycle);

    Link &m_link;
    PollPlan m_plan;
    WallClock m_wallClock;
    const std::string *m_silent = nullptr; // the station that did not answer in this cycle
};

} // namespace orvane::poll
