#pragma once

#include "publish/brokerconnection.h"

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

} // namespace orvane::test
