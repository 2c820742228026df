/*
 * Queues requests by origin under one mutex and hands them out in rotation. push adds to the
 * origin's lane and wakes the waiter, take serves the front lane, and serve sends an errand and
 * passes its reply to done.
 */
#include "poll/errand.h"

#include <algorithm>

namespace orvane::poll {

bool ErrandQueue::push(Errand errand)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_size >= m_capacity)
            return false;
        auto lane = std::find_if(m_lanes.begin(), m_lanes.end(),
                                 [&](const Lane &l) { return l.origin == errand.origin; });
        if (lane == m_lanes.end())
            lane = m_lanes.insert(m_lanes.end(), Lane{errand.origin, {}});
        lane->errands.push_back(std::move(errand));
        ++m_size;
    }
    m_wake.notify_all();
    return true;
}

std::optional<Errand> ErrandQueue::take()
{
    std::lock_guard lock(m_mutex);
    if (m_lanes.empty())
        return std::nullopt;
    // A lane in the deque holds at least one errand, as push fills a new lane under the same lock
    // and an emptied one is not put back; front() relies on it. With a1, a2 from one origin and b1
    // from another, the order is a1, b1, a2.
    Lane lane = std::move(m_lanes.front());
    m_lanes.pop_front();
    Errand e = std::move(lane.errands.front());
    lane.errands.pop_front();
    --m_size;
    if (!lane.errands.empty())
        m_lanes.push_back(std::move(lane));
    return e;
}

bool ErrandQueue::waitFor(std::chrono::steady_clock::duration time)
{
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, time, [&] { return m_closed || m_size > 0; });
    // Closing ends the wait too, but leaves m_size at 0, so the answer is then false.
    return m_size > 0;
}

void ErrandQueue::close()
{
    std::deque<Lane> left;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        left.swap(m_lanes);
        m_size = 0;
    }
    m_wake.notify_all();
    // Answered outside the lock: a callback may queue elsewhere.
    for (Lane &lane : left)
        for (Errand &e : lane.errands)
            if (e.done)
                e.done(Reply{});
}

void serve(Link &link, Errand &errand)
{
    Reply reply;
    try {
        reply = link.exchange(errand.station, errand.body, errand.dataChars);
    } catch (const PortError &) {
        if (errand.done)
            errand.done(Reply{});
        throw;
    }
    if (errand.done)
        errand.done(reply);
}

std::size_t ErrandQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_size;
}

} // namespace orvane::poll
