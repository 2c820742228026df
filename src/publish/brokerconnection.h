#pragma once

#include <string>

// The publisher's view of its broker: a connection it asks to connect, publish, subscribe and
// close, and the events that come back. The real one is libmosquitto on a thread of its own; the
// tests give a scripted one. Events are handed to the publisher on the thread that owns it.
namespace orvane::publish {

struct Message {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
    bool operator==(const Message &) const = default;
};

// MQTT 5 reason codes below this report success, from it on a failure.
inline constexpr int kFirstRefusalCode = 0x80;

struct BrokerEvent {
    enum class Kind {
        Connected, // the broker accepted the connection
        Lost,      // no connection (it broke, or an attempt failed): worth trying again
        Refused,   // the broker or its certificate said no: trying again changes nothing
        Acked,     // a message was delivered to the broker (QoS 1) or sent (QoS 0)
        Incoming,  // a message on a subscribed topic
        Closed,    // the connection was closed as asked
    };
    Kind kind = Kind::Lost;
    int mid = 0;        // Acked
    int reasonCode = 0; // Acked: MQTT 5's reason code; kFirstRefusalCode and above refuse
    // Lost, Refused: the reason; Incoming: the topic; Acked with a refusal: the reason's name
    std::string text;
    std::string payload;   // Incoming
    bool retained = false; // Incoming: the broker kept it from before
};

class BrokerConnection {
public:
    virtual ~BrokerConnection() = default;
    // Starts one attempt to connect; the outcome comes back as an event.
    virtual void connect() = 0;
    // Hands the message over; returns its id for the Acked event, or 0 when it could not be
    // handed over (the connection is going away: a Lost event follows).
    virtual int publish(const Message &message) = 0;
    virtual void subscribe(const std::string &pattern, int qos) = 0;
    // Closes the connection cleanly (no will); Closed follows.
    virtual void disconnect() = 0;
};

} // namespace orvane::publish
