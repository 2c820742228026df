#pragma once

#include "poll/consumer.h"
#include "publish/mosquittoconnection.h"
#include "publish/publisher.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

// The publisher as a consumer of the run loop. The loop hands over each request's samples as
// soon as they are taken and goes on at once; a thread of this output owns the publisher and
// wakes for those samples and for every event of the broker's connection as it comes, so an
// acknowledgement frees room for the next message without waiting for the poll, and the poll
// never waits for the broker.
namespace orvane::publish {

class BrokerOutput : public poll::Consumer {
public:
    // The publisher's connection posts its events to events. onState, if given, is called on the
    // output's thread whenever the publisher's state changes; afterTurn after every turn of that
    // thread, for a caller that shows the publisher's counts while it runs.
    BrokerOutput(Publisher &publisher, EventQueue &events,
                 std::function<void(Publisher::State)> onState = {},
                 std::function<void(const Publisher &)> afterTurn = {});
    // Finishes, if finish() was not called.
    ~BrokerOutput() override;
    BrokerOutput(const BrokerOutput &) = delete;
    BrokerOutput &operator=(const BrokerOutput &) = delete;

    void take(std::span<const poll::Sample> samples) override;
    // The publisher has closed or failed (the broker refused it): the
    // run loop has nobody to poll for.
    bool done() const { return m_done; }
    // Ends the publisher (the queue flushed while the broker is there, "offline", the close) and
    // returns when it has: every sample taken before this call was consumed. The publisher may
    // then be read from the caller's thread.
    void finish();

private:
    void run();

    Publisher &m_pub;
    EventQueue &m_events;
    std::function<void(Publisher::State)> m_onState;
    std::function<void(const Publisher &)> m_afterTurn;
    std::mutex m_lock; // m_inbox, m_finish
    std::vector<poll::Sample> m_inbox;
    bool m_finish = false;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

} // namespace orvane::publish
