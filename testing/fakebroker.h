#pragma once

#include "publish/brokerconnection.h"
#include "publish/mosquittoconnection.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::test {

// A broker connection that only records what the publisher asks of it; the test plays the
// broker by handing the publisher the events it chooses.
class FakeBroker : public publish::BrokerConnection {
public:
    struct Sent {
        publish::Message message;
        int mid;
    };
    void connect() override { ++connects; }
    int publish(const publish::Message &message) override
    {
        if (refusePublish)
            return 0;
        sent.push_back({message, ++m_lastMid});
        return m_lastMid;
    }
    void subscribe(const std::string &pattern, int qos) override
    {
        subscriptions.push_back(pattern + " qos " + std::to_string(qos));
    }
    void disconnect() override { ++disconnects; }

    // Ids of the messages sent since the given index, for acknowledging them.
    std::vector<int> midsFrom(std::size_t first) const
    {
        std::vector<int> out;
        for (std::size_t i = first; i < sent.size(); ++i)
            out.push_back(sent[i].mid);
        return out;
    }

    int connects = 0;
    int disconnects = 0;
    bool refusePublish = false;
    std::vector<Sent> sent;
    std::vector<std::string> subscriptions;

private:
    int m_lastMid = 0;
};

// A broker that is there at once and acknowledges every message as soon as it is handed over,
// through the event queue as the real connection does; safe to ask from any thread.
class AckingBroker : public publish::BrokerConnection {
public:
    explicit AckingBroker(publish::EventQueue &events) : m_events(events) {}
    void connect() override { post(publish::BrokerEvent::Kind::Connected, 0); }
    int publish(const publish::Message &message) override
    {
        int mid;
        {
            std::lock_guard lk(m_lock);
            mid = ++m_lastMid;
            m_topics.push_back(message.topic);
            m_bytes += message.payload.size();
        }
        m_changed.notify_all();
        post(publish::BrokerEvent::Kind::Acked, mid);
        return mid;
    }
    void subscribe(const std::string &, int) override {}
    void disconnect() override { post(publish::BrokerEvent::Kind::Closed, 0); }

    // Waits until n messages have been handed over; false when the time passed first.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock lk(m_lock);
        return m_changed.wait_for(lk, limit, [&] { return m_topics.size() >= n; });
    }
    std::vector<std::string> topics()
    {
        std::lock_guard lk(m_lock);
        return m_topics;
    }
    // Payload bytes of every message handed over.
    std::uint64_t bytes()
    {
        std::lock_guard lk(m_lock);
        return m_bytes;
    }

private:
    void post(publish::BrokerEvent::Kind kind, int mid)
    {
        publish::BrokerEvent e;
        e.kind = kind;
        e.mid = mid;
        m_events.post(std::move(e));
    }
    publish::EventQueue &m_events;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_topics;
    std::uint64_t m_bytes = 0;
    int m_lastMid = 0;
};

} // namespace orvane::test
