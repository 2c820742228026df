#include "poll/runloop.h"

#include <algorithm>

namespace orvane::poll {

namespace {

using namespace std::chrono_literals;

// The longest single wait between cycles: a stop asked for from a signal handler, which cannot
// wake the wait, is seen within it.
constexpr LinkTime kWaitStep = 100ms;

} // namespace

RunLoop::RunLoop(Link &link, PollPlan plan, WallClock wallClock)
    : m_link(link), m_poller(link, std::move(plan), std::move(wallClock))
{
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

void RunLoop::serveWaiting()
{
    if (!m_errands)
        return;
    while (auto errand = m_errands->take()) {
        if (!portUp()) {
            if (errand->done)
                errand->done(Reply{});
            continue;
        }
        try {
            poll::serve(m_link, *errand);
        } catch (const PortError &e) {
            portFailed(e);
        }
    }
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
            serveWaiting();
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
    const std::optional<LinkTime> end =
        s.duration ? std::optional(begin + *s.duration) : std::nullopt;
    auto over = [&] { return end && clock.now() >= *end; };
    const std::size_t requests = plan().requests.size();
    long cycles = 0;
    while (!stopping(s) && !over()) {
        const LinkTime start = clock.now();
        serveWaiting();
        Cycle c = m_poller.begin();
        bool stopped = false;
        for (std::size_t ri = 0; ri < requests; ++ri) {
            if (ri > 0) {
                serveWaiting();
                if (stopping(s)) {
                    stopped = true;
                    break;
                }
            }
            if (!portUp()) {
                m_poller.passOver(ri, c);
            } else {
                try {
                    m_poller.send(ri, c);
                } catch (const PortError &e) {
                    portFailed(e);
                }
            }
            m_taken.clear();
            for (std::size_t pi : plan().requests[ri].points)
                m_taken.push_back(c.samples[pi]);
            for (Consumer *consumer : m_consumers)
                consumer->take(m_taken);
        }
        if (stopped)
            break;
        if (requests > 0) {
            ++cycles;
            for (Consumer *consumer : m_consumers)
                consumer->cycleEnd(c);
        }
        // A line without points only serves errands: it waits for them from one check of the
        // stop to the next. A port that is down is tried again no sooner than its time.
        LinkTime next = requests > 0 ? start + s.interval : start + kWaitStep;
        if (m_down)
            next = std::max(next, m_nextReopen);
        if (end)
            next = std::min(next, *end);
        if (!waitUntil(next, s))
            break;
    }
    serveWaiting();
    return cycles;
}

} // namespace orvane::poll
