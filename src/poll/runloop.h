#pragma once

#include "poll/consumer.h"
#include "poll/errand.h"
#include "poll/poller.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// One line's loop: polls its groups of points on the link clock, hands each request's samples
// to the consumers as soon as its reply is read, and keeps going while the port is gone: the
// points time out, and the port is opened (at the start too) every second until it is there.
//
// The groups share the line. The next request is the next one of the group due first (earliest
// deadline first: a group's deadline is the end of its current interval), and a request is
// never cut in two, so a group waits at most for one request of another. A group that cannot
// keep its interval is late, not skipped: its next cycle starts at once, on the grid of its
// interval, and the time it started behind is counted. A group without an interval polls in
// whatever line time the others leave.
//
// Errands: exactly one in each gap between two of the poll's requests (the queue takes the
// askers in turn), and as many as come while the line is idle until the next cycle is due. While
// the port is down every errand is answered at once with no answer.
namespace orvane::poll {

struct Schedule {
    LinkTime interval{};              // start to start of a group without one of its own
    std::optional<LinkTime> duration; // from the start of the run; the run ends then
    std::function<bool()> stopRequested;
};

struct PollGroup {
    std::string name;                 // empty: the line's own group
    PollPlan plan;                    // may hold no points: the group is then never polled
    std::optional<LinkTime> interval; // start to start; nothing: the schedule's; zero: none
};

// What a group has done so far in the run.
struct GroupFigures {
    std::string name;
    LinkTime interval{}; // zero: polled in what the others leave
    long cycles = 0;
    LinkTime lastCycle{}; // from its first request out to its last reply in
    LinkTime lateness{};  // its cycles' starts behind their due times, summed
};

class RunLoop {
public:
    // Without a wall clock the system's is used. The plan may hold no points: a line that only
    // serves errands.
    RunLoop(Link &link, PollPlan plan, WallClock wallClock = {});
    RunLoop(Link &link, std::vector<PollGroup> groups, WallClock wallClock = {});

    // Consumers are driven in the order added; each outlives the run. A cycle's group is its
    // index in the loop's groups.
    void add(Consumer &consumer) { m_consumers.push_back(&consumer); }
    void serve(ErrandQueue &queue) { m_errands = &queue; }

    // Polls until the duration has passed (cycles under way are finished) or a stop is
    // requested (seen between two requests, and at once while idle). Returns the number of
    // cycles of all groups. A port that fails, or that is not open at the start, is counted and
    // opened again, never thrown.
    long run(const Schedule &schedule);

    // The first group's plan.
    const PollPlan &plan() const { return m_groups.front().poller.plan(); }
    // Figures of each group, in the loop's order; read on the loop's thread or after the run.
    std::vector<GroupFigures> groupFigures() const;
    // Why the port is down now; empty while it works.
    const std::string &portFailure() const { return m_failure; }
    // Times the port failed (in use, or when the loop opened it), and times the loop opened it.
    long portFailures() const { return m_failures; }
    long reopens() const { return m_reopens; }

    // The least time between two tries to open a port that has gone.
    static constexpr LinkTime kReopenEvery = std::chrono::seconds(1);

private:
    struct Group {
        Group(Link &link, PollGroup g, const WallClock &wall);
        std::string name;
        std::optional<LinkTime> interval;
        Poller poller;
        LinkTime every{};     // the interval in force for this run
        LinkTime due{};       // when the next cycle is to start
        LinkTime started{};   // when the cycle under way started
        bool inCycle = false; // a cycle has begun and not all its requests are done
        std::size_t next = 0; // its next request
        Cycle cycle;
        GroupFigures figures;
        bool polled() const { return !poller.plan().requests.empty(); }
        LinkTime deadline() const;
    };

    bool stopping(const Schedule &s) const { return s.stopRequested && s.stopRequested(); }
    void portFailed(const PortError &e);
    // True when the port works, after a try to open it again if one is due.
    bool portUp();
    // The errand in a gap: one, or while the port is down, every one waiting (no line time).
    void serveOne();
    void answerWaiting();
    // The group whose request goes next, or none yet; while ending, only a group under way.
    Group *nextGroup(LinkTime now, bool ending);
    // When the first group not under way may start.
    std::optional<LinkTime> nextStart() const;
    void sendNext(Group &g, std::size_t index, long &cycles);
    // Until the time, serving errands as they come; false when a stop was requested.
    bool waitUntil(LinkTime until, const Schedule &s);

    Link &m_link;
    std::vector<Group> m_groups;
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
