#pragma once

#include "poll/sample.h"
#include "publish/brokerconnection.h"
#include "publish/publisher.h"
#include "sparkplug/codec.h"
#include "sparkplug/history.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The gateway as a Sparkplug B edge node: its session on the broker (the NDEATH will with the
// session's bdSeq, NBIRTH, reconnecting with back-off), each station as a device born when it
// answers and dead when it goes offline, the changed values as DDATA by alias, rebirths and
// commands. Plain logic on one thread: the connection carries out what it decides and hands
// back events; the tests drive it with a scripted connection.
namespace orvane::sparkplug {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millisecs = std::chrono::milliseconds;

struct NodeMetric {
    std::string name;   // the point's name, or its device ("D100")
    std::string device; // the point's device, as the samples name it
    std::uint64_t alias = 0;
    DataType type = DataType::Float;
    std::string unit;
};

struct NodeDevice {
    std::string id; // <line>_<HH>
    std::string line;
    int station = 0;
    std::vector<NodeMetric> metrics;
};

struct NodeSettings {
    std::string group;
    std::string node;
    std::string primaryHost;    // empty: none; births and data go out whenever connected
    std::string statePath;      // where bdSeq is kept across runs; empty: not kept
    Millisecs firstRetry{1000}; // back-off: the first wait after a loss,
    Millisecs lastRetry{60000}; // doubled after each failed attempt up to this
    Millisecs closeLimit{2000}; // at the end: how long to wait for the NDEATH to go out
    // How long a device that came online may wait for a sample of each of its metrics before
    // its DBIRTH goes out with what it has.
    Millisecs birthWait{1000};
    // With a primary host: the recording that holds what the host missed; empty: memory.
    std::string historyPath;
    std::size_t historyLimit = 100000; // in memory: readings held, the oldest dropped
};

// Writes the command's value (as text) to the device's metric through the line's guarded path,
// which alone decides whether the point may take it: the reason at once when refused (nothing
// sent); otherwise the outcome comes back through EdgeNode::written.
using CommandWrite = std::function<std::optional<std::string>(
    std::size_t device, std::size_t metric, const std::string &value)>;

class EdgeNode {
public:
    enum class State {
        Idle,       // not started
        Connecting, // an attempt is under way
        Connected,  // the session is up (born, or waiting for the primary host)
        Waiting,    // away: the next attempt is due at nextDeadline()
        Closing,    // ending: NDEATH sent, the connection closing
        Closed,
        Failed, // the broker refused the node: trying again changes nothing
    };
    struct Counts {
        std::uint64_t messages = 0;   // messages handed to the broker
        std::uint64_t bytes = 0;      // their payload bytes
        std::uint64_t births = 0;     // NBIRTH and DBIRTH
        std::uint64_t deaths = 0;     // DDEATH (NDEATH is the broker's)
        std::uint64_t data = 0;       // DDATA
        std::uint64_t commands = 0;   // NCMD and DCMD metrics taken
        std::uint64_t refused = 0;    // command metrics refused
        std::uint64_t writes = 0;     // writes the station acknowledged
        std::uint64_t unsent = 0;     // readings that found no session to go out in
        std::uint64_t historical = 0; // readings held for the primary host and sent after
        std::uint64_t dropped = 0;    // readings held that the limit dropped
    };

    // setWill is called before each attempt, with the NDEATH the broker is to publish for the
    // attempt's session; it must be in place before connection.connect() returns.
    EdgeNode(NodeSettings settings, std::vector<NodeDevice> devices,
             publish::BrokerConnection &connection,
             std::function<void(const publish::Message &)> setWill, CommandWrite write,
             publish::Log log, std::function<Millis()> wallClock = {});

    void start(SteadyTime now);
    // One request's samples of a line, as shown (scaled), already through the change rule.
    void samples(const std::string &line, const std::vector<poll::Sample> &samples, SteadyTime now);
    void availability(const std::string &line, int station, bool online, SteadyTime now);
    // The outcome of a write a command asked for.
    void written(std::size_t device, std::size_t metric, const publish::WriteOutcome &outcome);
    void handle(const publish::BrokerEvent &event, SteadyTime now);
    // Attempts, births and the close that have come due.
    void tick(SteadyTime now);
    // NDEATH, then the close.
    void finish(SteadyTime now);

    State state() const { return m_state; }
    bool done() const { return m_state == State::Closed || m_state == State::Failed; }
    std::optional<SteadyTime> nextDeadline() const;
    Counts counts() const;
    std::uint64_t bdSeq() const { return m_bdSeq; }
    // The node and its devices are born: births and data go out.
    bool born() const { return m_born; }
    const std::vector<NodeDevice> &devices() const { return m_devices; }

private:
    struct DeviceState {
        bool online = false;
        bool born = false;
        std::optional<SteadyTime> birthDue; // online, waiting for its metrics
        std::vector<Reading> latest;        // by metric
        std::vector<bool> fresh;            // a sample since it came online
    };

    // Each metric has been read since the device came online.
    static bool allRead(const DeviceState &d);
    void attempt(SteadyTime now);
    int send(Kind kind, const std::string &device, std::string payload, int qos = 0);
    std::uint64_t nextSeq();
    void birthAll();
    void birthDevice(std::size_t d);
    void deathDevice(std::size_t d);
    void lost(const std::string &why, SteadyTime now);
    void incoming(const publish::BrokerEvent &event);
    void nodeCommand(const std::vector<CommandMetric> &metrics);
    void deviceCommand(std::size_t d, const std::vector<CommandMetric> &metrics);
    void hold(const std::vector<HeldReading> &readings);
    void sendHistory();
    Millis wallNow() const;

    NodeSettings m_s;
    std::vector<NodeDevice> m_devices;
    publish::BrokerConnection &m_conn;
    std::function<void(const publish::Message &)> m_setWill;
    CommandWrite m_write;
    publish::Log m_log;
    std::function<Millis()> m_wallClock;

    State m_state = State::Idle;
    std::uint64_t m_bdSeq = 0;
    bool m_bdSeqRead = false;
    std::uint64_t m_seq = 0;
    bool m_born = false;
    bool m_hostOnline = false;
    Millisecs m_retry;
    SteadyTime m_nextAttempt{};
    SteadyTime m_closeBy{};
    int m_deathMid = 0; // the closing NDEATH, until the broker has it
    std::vector<DeviceState> m_dev;
    std::map<std::pair<std::string, int>, std::size_t> m_byStation;
    std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> m_byAlias;
    std::map<std::pair<std::size_t, std::string>, std::size_t, std::less<>> m_byDevice; // metric
    // Readings that found no session, for the primary host.
    std::unique_ptr<History> m_history;
    Counts m_counts;
};

} // namespace orvane::sparkplug
