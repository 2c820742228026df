#include "poll/runloop.h"

#include <algorithm>

namespace orvane::poll {

namespace {

using namespace std::chrono_literals;

// The longest single wait while idle: a stop asked for from a signal handler, which cannot
// wake the wait, is seen within it.
constexpr LinkTime kWaitStep = 100ms;
// The most a group may fall behind its grid and still catch up (beyond one of its intervals).
constexpr LinkTime kCatchUpAtMost = 1s;

} // namespace

RunLoop::Group::Group(Link &link, PollGroup g, const WallClock &wall)
    : name(std::move(g.name)), interval(g.interval), poller(link, std::move(g.plan), wall)
{
    figures.name = name;
}

LinkTime RunLoop::Group::deadline() const
{
    // Without an interval a group only takes what the others leave.
    if (every == LinkTime{})
        return LinkTime::max();
    return inCycle ? started + every : due + every;
}

RunLoop::RunLoop(Link &link, PollPlan plan, WallClock wallClock)
    : RunLoop(link, std::vector<PollGroup>{{{}, std::move(plan), std::nullopt}},
              std::move(wallClock))
{
}

RunLoop::RunLoop(Link &link, std::vector<PollGroup> groups, WallClock wallClock) : m_link(link)
{
    if (groups.empty())
        groups.emplace_back();
    m_groups.reserve(groups.size());
    for (PollGroup &g : groups)
        m_groups.emplace_back(link, std::move(g), wallClock);
}

std::vector<GroupFigures> RunLoop::groupFigures() const
{
    std::vector<GroupFigures> out;
    out.reserve(m_groups.size());
    for (const Group &g : m_groups)
        out.push_back(g.figures);
    return out;
}

void RunLoop::portFailed(const PortError &e)
{
    if (!m_down)
        ++m_failures;
    m_down = true;
    m_failure = e.what();
    m_nextReopen = m_link.clock().now() + kReopenEvery;
}

bool RunLoop::portUp()
{
    if (!m_down)
        return true;
    if (m_link.clock().now() < m_nextReopen)
        return false;
    // Closed and opened again: a device server takes a new connection, a USB adapter that came
    // back a new handle.
    CommPort &port = m_link.port();
    try {
        if (port.portOpen())
            port.setPortOpen(false);
        port.setPortOpen(true);
    } catch (const PortError &e) {
        portFailed(e);
        return false;
    }
    m_down = false;
    m_failure.clear();
    ++m_reopens;
    return true;
}

void RunLoop::answerWaiting()
{
    // Only those waiting now: a client answered at once asks again at once.
    for (std::size_t n = m_errands->size(); n > 0; --n) {
        auto errand = m_errands->take();
        if (!errand)
            return;
        if (errand->done)
            errand->done(Reply{});
    }
}

void RunLoop::serveOne()
{
    if (!m_errands || m_errands->size() == 0)
        return;
    if (!portUp()) {
        answerWaiting();
        return;
    }
    auto errand = m_errands->take();
    if (!errand)
        return;
    try {
        poll::serve(m_link, *errand);
    } catch (const PortError &e) {
        portFailed(e);
        answerWaiting();
    }
}

RunLoop::Group *RunLoop::nextGroup(LinkTime now, bool ending)
{
    Group *best = nullptr;
    for (Group &g : m_groups) {
        if (!g.polled())
            continue;
        if (!g.inCycle) {
            // A port that is down is tried again no sooner than its time.
            const LinkTime start = m_down ? std::max(g.due, m_nextReopen) : g.due;
            if (ending || now < start)
                continue;
        }
        // Ties go to the group named first.
        if (!best || g.deadline() < best->deadline())
            best = &g;
    }
    return best;
}

std::optional<LinkTime> RunLoop::nextStart() const
{
    std::optional<LinkTime> first;
    for (const Group &g : m_groups)
        if (g.polled() && !g.inCycle)
            first = first ? std::min(*first, g.due) : g.due;
    if (first && m_down)
        first = std::max(*first, m_nextReopen);
    return first;
}

void RunLoop::sendNext(Group &g, std::size_t index, long &cycles)
{
    const LinkTime now = m_link.clock().now();
    if (!g.inCycle) {
        g.inCycle = true;
        g.next = 0;
        g.started = now;
        g.cycle = g.poller.begin();
        g.cycle.group = index;
        if (g.every == LinkTime{}) {
            g.due = now;
        } else {
            if (now > g.due)
                g.figures.lateness += now - g.due;
            // On the grid of its interval, so that a cycle that waited for another group's
            // request is caught up. A group that cannot keep its interval at all would fall
            // further behind for good, and hold the line on a deadline long past: once it is
            // further behind than it could catch up, its grid starts again from now.
            const LinkTime behind = now - g.due;
            g.due = behind > std::max(g.every, kCatchUpAtMost) ? now + g.every : g.due + g.every;
        }
    }
    const std::size_t ri = g.next++;
    if (!portUp()) {
        g.poller.passOver(ri, g.cycle);
    } else {
        try {
            g.poller.send(ri, g.cycle);
        } catch (const PortError &e) {
            portFailed(e);
        }
    }
    const PollPlan &plan = g.poller.plan();
    m_taken.clear();
    for (std::size_t pi : plan.requests[ri].points)
        m_taken.push_back(g.cycle.samples[pi]);
    for (Consumer *consumer : m_consumers)
        consumer->take(m_taken);
    if (g.next < plan.requests.size())
        return;
    g.inCycle = false;
    ++g.figures.cycles;
    g.figures.lastCycle = m_link.clock().now() - g.started;
    ++cycles;
    for (Consumer *consumer : m_consumers)
        consumer->cycleEnd(g.cycle);
}

bool RunLoop::waitUntil(LinkTime until, const Schedule &s)
{
    LinkClock &clock = m_link.clock();
    for (LinkTime now = clock.now(); now < until; now = clock.now()) {
        if (stopping(s))
            return false;
        const LinkTime step = std::min(until - now, kWaitStep);
        if (!m_errands) {
            m_link.port().pause(step);
            continue;
        }
        if (m_errands->waitFor(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(step))) {
            serveOne();
            continue;
        }
        // The queue waits in real time; a link clock that did not move with it (a test's) is
        // moved on by the port.
        const LinkTime waited = clock.now() - now;
        if (waited < step)
            m_link.port().pause(step - waited);
    }
    return !stopping(s);
}

long RunLoop::run(const Schedule &s)
{
    LinkClock &clock = m_link.clock();
    const LinkTime begin = clock.now();
    const bool ends = s.duration.has_value();
    const LinkTime end = begin + s.duration.value_or(LinkTime{});
    for (Group &g : m_groups) {
        g.every = g.interval.value_or(s.interval);
        g.figures.interval = g.every;
        g.due = begin;
        g.inCycle = false;
    }
    // A port not yet open is opened here, as one that went away is: retried on the same beat,
    // with the errands answered meanwhile.
    if (!m_down && !m_link.port().portOpen()) {
        try {
            m_link.port().setPortOpen(true);
            ++m_reopens;
        } catch (const PortError &e) {
            portFailed(e);
        }
    }
    long cycles = 0;
    while (!stopping(s)) {
        serveOne();
        if (stopping(s))
            break;
        const LinkTime now = clock.now();
        const bool ending = ends && now >= end;
        if (Group *g = nextGroup(now, ending)) {
            sendNext(*g, static_cast<std::size_t>(g - m_groups.data()), cycles);
            continue;
        }
        if (ending)
            break;
        // A line without points only serves errands: it waits for them from one check of the
        // stop to the next.
        LinkTime next = nextStart().value_or(now + kWaitStep);
        if (ends)
            next = std::min(next, end);
        if (!waitUntil(next, s))
            break;
    }
    // What is waiting at the end is answered; what comes after waits for the next run.
    if (m_errands)
        for (std::size_t n = m_errands->size(); n > 0 && m_errands->size() > 0; --n)
            serveOne();
    return cycles;
}

} // namespace orvane::poll
