#pragma once

#include "publish/brokerconnection.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

// The broker connection over libmosquitto, on a thread of its own that owns the socket: each
// attempt makes a fresh client (so that no message waits inside the library across a loss: the
// publisher's queue is the only one), connects, and runs the library's loop until the
// connection ends. Its events are posted to an EventQueue that the publisher's thread drains.
namespace orvane::publish {

// --broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT], IPv6 in brackets.
struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string text() const;
};
inline constexpr int kMqttPort = 1883;
// How long one attempt may take to get the broker's answer.
inline constexpr std::chrono::seconds kConnectLimit{30};
inline constexpr int kMqttsPort = 8883;
std::optional<BrokerAddress> parseBrokerUrl(std::string_view text, std::string &why);

struct ConnectionSettings {
    BrokerAddress broker;
    std::string clientId;
    std::string username;
    std::optional<std::string> password;
    std::string cafile, capath, cert, key;
    std::string willTopic; // "offline" goes there, retained, if the publisher dies
    // When given, the will of each attempt instead (asked on the connection's thread, before
    // the attempt connects): a client whose will changes from one session to the next.
    std::function<Message()> will;
    int keepAliveSeconds = 30;
    // Each packet on the wire at once (TCP_NODELAY): for a client that sends bursts of messages
    // a host reads together, where the kernel would otherwise hold the tail of a burst back.
    bool noDelay = false;
};

class EventQueue {
public:
    void post(BrokerEvent event);
    // Waits until an event is there or the deadline has passed; true when there are events.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    std::vector<BrokerEvent> take();
    // Makes a waiter return at once (a signal came).
    void wake();

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<BrokerEvent> m_events;
    bool m_woken = false;
};

class MosquittoConnection : public BrokerConnection {
public:
    MosquittoConnection(ConnectionSettings settings, EventQueue &events);
    // Closes what is open (cleanly when it can) and ends the thread.
    ~MosquittoConnection() override;

    void connect() override;
    int publish(const Message &message) override;
    void subscribe(const std::string &pattern, int qos) override;
    void disconnect() override;

private:
    void run();
    mosquitto *makeClient(std::string &why, bool &fatal);
    static void onConnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid, int reasonCode,
                          const mqtt5__property *properties);
    static void onMessage(mosquitto *, void *self, const struct mosquitto_message *message);
    static void onLog(mosquitto *, void *self, int level, const char *text);

    ConnectionSettings m_s;
    EventQueue &m_events;
    std::mutex m_lock; // m_client's lifetime and the requests below
    std::condition_variable m_wake;
    mosquitto *m_client = nullptr;
    bool m_wantConnect = false;
    bool m_wantClose = false;
    bool m_quit = false;
    // Set from the library's callbacks, which may run inside a call made under m_lock.
    std::mutex m_infoLock;
    bool m_refused = false;  // the current attempt was refused: no Lost after it
    bool m_answered = false; // the broker answered the current attempt's CONNECT
    std::string m_lastError; // the library's last error line, for the reason of a failure
    std::thread m_thread;
};

} // namespace orvane::publish
