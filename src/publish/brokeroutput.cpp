/*
 * Runs the publisher on a thread of its own, so the caller that hands over samples doesn't wait
 * for the broker. Samples go into an inbox under a lock, and a wake on the event queue brings the
 * thread round. Each turn consumes the samples, handles the broker's events, then lets the
 * publisher act on its deadlines, until the publisher is done.
 */
#include "publish/brokeroutput.h"

#include <algorithm>

namespace orvane::publish {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest sleep without an event: how stale the backlog's mark may get while nothing
// happens.
constexpr auto kIdleStep = 500ms;

} // namespace

BrokerOutput::BrokerOutput(Publisher &publisher, EventQueue &events,
                           std::function<void(Publisher::State)> onState,
                           std::function<void(const Publisher &)> afterTurn)
    : m_pub(publisher), m_events(events), m_onState(std::move(onState)),
      m_afterTurn(std::move(afterTurn))
{
    m_thread = std::thread([this] { run(); });
}

BrokerOutput::~BrokerOutput()
{
    finish();
}

void BrokerOutput::take(std::span<const poll::Sample> samples)
{
    {
        std::lock_guard lk(m_lock);
        m_inbox.insert(m_inbox.end(), samples.begin(), samples.end());
    }
    m_events.wake();
}

void BrokerOutput::finish()
{
    {
        std::lock_guard lk(m_lock);
        m_finish = true;
    }
    m_events.wake();
    // The destructor calls this again after an explicit finish; the thread is no longer joinable
    // then.
    if (m_thread.joinable())
        m_thread.join();
}

void BrokerOutput::run()
{
    Publisher::State shown = m_pub.state();
    auto report = [&] {
        if (m_pub.state() != shown && m_onState)
            m_onState(m_pub.state());
        shown = m_pub.state();
    };
    m_pub.start(Clock::now());
    report();
    std::vector<poll::Sample> batch;
    bool finishing = false;
    while (!m_pub.done()) {
        const auto now = Clock::now();
        auto until = now + kIdleStep;
        // A deadline 200 ms away shortens the 500 ms sleep to 200 ms; one already past gives no
        // sleep.
        if (const auto d = m_pub.nextDeadline())
            until = std::max(now, std::min(until, *d));
        m_events.waitUntil(until);
        bool finish;
        {
            std::lock_guard lk(m_lock);
            // Inbox and end request are read under one lock, so samples taken before finish() are
            // in this batch.
            batch.swap(m_inbox);
            finish = m_finish;
        }
        // The samples first: those taken before the end was asked for still go out.
        if (!batch.empty())
            m_pub.consume(batch, Clock::now());
        // Must be empty before the next swap, or old samples would return to the inbox.
        batch.clear();
        for (const BrokerEvent &e : m_events.take()) {
            m_pub.handle(e, Clock::now());
            report();
        }
        m_pub.tick(Clock::now());
        if (finish && !finishing) {
            finishing = true;
            m_pub.finish(Clock::now());
        }
        report();
        if (m_afterTurn)
            m_afterTurn(m_pub);
    }
    m_done = true;
}

} // namespace orvane::publish
