/*
 * Hands requests from other threads to the line's run loop and brings the replies back. An errand
 * enters through push, leaves through take in the same order, and serve exchanges it on the link
 * and calls its callback. All queue state sits behind one mutex, and callbacks run with that mutex
 * free.
 */
#include "poll/errand.h"

namespace orvane::poll {

bool ErrandQueue::push(Errand errand)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_errands.size() >= m_capacity)
            return false;
        m_errands.push_back(std::move(errand));
    }
    m_wake.notify_all();
    return true;
}

std::optional<Errand> ErrandQueue::take()
{
    std::lock_guard lock(m_mutex);
    if (m_errands.empty())
        return std::nullopt;
    Errand e = std::move(m_errands.front());
    m_errands.pop_front();
    return e;
}

bool ErrandQueue::waitFor(std::chrono::steady_clock::duration time)
{
    std::unique_lock lock(m_mutex);
    // The predicate also covers an errand pushed before the wait began and wake-ups without cause.
    m_wake.wait_for(lock, time, [&] { return m_closed || !m_errands.empty(); });
    return !m_errands.empty();
}

void ErrandQueue::close()
{
    std::deque<Errand> left;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        // Emptied under the same lock that sets m_closed, so no push can add an errand afterwards.
        left.swap(m_errands);
    }
    m_wake.notify_all();
    // Answered outside the lock: a callback may queue elsewhere.
    for (Errand &e : left)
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
    return m_errands.size();
}

} // namespace orvane::poll
