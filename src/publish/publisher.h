#pragma once

#include "poll/changerule.h"
#include "poll/sample.h"
#include "publish/brokerconnection.h"
#include "publish/setmessage.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Samples to the broker. Samples come in as they are taken; what is to be published
// (every sample, or changes and heartbeats) becomes a retained message on the point's topic.
// Between the samples and the broker sits the one queue: in memory and bounded (the oldest are
// dropped and counted), or with a backlog file every message that is to be sent is kept there
// (or, if so set, only those the broker has not acknowledged soon after they were sent) and read
// back in order from where the broker last acknowledged. A backlog file that cannot be
// written (a full disk) does not stop the publisher: the messages go out from memory, as without
// one, counted as not stored, and the file is tried again every second. Connecting, reconnecting
// with back-off, the status topic, the set topics and the clean end are decided here, on the one
// thread that owns the publisher (BrokerOutput's); the connection only carries it out.
namespace orvane::publish {

class Backlog;

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

inline constexpr std::size_t kDefaultQueueLimit = 100000;

// A point's topic from its station and device.
using TopicOf = std::function<std::string(int station, std::string_view device)>;
// A point's unit, for the payload; nothing for a point without one.
using UnitOf = std::function<std::optional<std::string>(int station, std::string_view device)>;

struct Settings {
    std::string prefix;
    TopicOf topicOf; // PREFIX/<station>/<device> when not given
    UnitOf unitOf;   // no unit when not given
    int qos = 1;
    bool everySample = false;
    std::optional<Millis> heartbeat;             // republish an unchanged value after this long
    std::size_t queueLimit = kDefaultQueueLimit; // messages in memory, without a backlog file
    std::size_t window = 512;                    // handed to the broker and not yet acknowledged
    Millis firstRetry{1000};                     // back-off: the first wait after a loss,
    Millis lastRetry{60000};                     // doubled after each failed attempt up to this
    Millis flushLimit{10000};                    // at the end: how long to flush the queue
    Millis closeLimit{2000};                     // and to wait for "offline" to be acknowledged
    Millis markEvery{0}; // with a backlog file: how often the mark is kept at most (0: each tick)
    // With a backlog file that removes what the broker has: a message handed to the broker
    // straight from memory is written to the file only when it is still not acknowledged
    // markEvery after it was taken (or the broker goes away, or the publisher ends), rather
    // than before it is sent. Most messages are acknowledged sooner and never touch the file;
    // a program killed loses at most the unacknowledged messages of the last markEvery.
    bool storeUnacknowledgedOnly = false;
};

struct WriteOutcome {
    bool ok = false;
    std::string why;     // when refused
    std::string written; // when ok: the value as the point holds it now
};
// Writes the value text to the point, after reading it as the point's type as the write command
// does; the outcome says whether the station acknowledged it.
using Writer = std::function<WriteOutcome(const poll::Point &point, const std::string &value)>;
using Log = std::function<void(const std::string &line)>;

class Publisher {
public:
    enum class State {
        Idle,       // not started
        Connecting, // an attempt is under way
        Connected,
        Waiting,  // away: the next attempt is due at nextDeadline()
        Flushing, // ending: the queue goes out while the broker is there
        Closing,  // ending: "offline" sent, waiting for its acknowledgement
        Closed,
        Failed, // refused by the broker: failure() says why
    };

    struct Counts {
        std::uint64_t samples = 0;   // samples consumed
        std::uint64_t published = 0; // sample messages the broker acknowledged
        std::uint64_t dropped = 0;   // sample messages dropped: the memory queue's, the backlog's
        std::uint64_t unstored = 0;  // sample messages the backlog file could not take
        std::uint64_t writes = 0;    // set messages written
        std::uint64_t refused = 0;   // set messages refused or ignored
        std::uint64_t unsent = 0;    // at the end: messages left in memory, never sent
        std::uint64_t rejected = 0;  // sample messages the broker refused in its acknowledgement
        // Sample messages this run never delivered.
        std::uint64_t undelivered() const { return dropped + unsent + rejected; }
    };

    Publisher(Settings settings, BrokerConnection &connection, Backlog *backlog,
              const std::vector<poll::Point> &writable, Writer writer, Log log);

    void start(SteadyTime now);
    // Samples in the order taken. False when the publisher has failed.
    bool consume(const std::vector<poll::Sample> &samples, SteadyTime now);
    void handle(const BrokerEvent &event, SteadyTime now);
    // Attempts and deadlines that have come due; the backlog file's mark.
    void tick(SteadyTime now);
    // Ends: flushes while the broker is there, then "offline", then closes.
    void finish(SteadyTime now);

    State state() const { return m_state; }
    bool done() const { return m_state == State::Closed || m_state == State::Failed; }
    const std::string &failure() const { return m_failure; }
    // When tick() next has something to do.
    std::optional<SteadyTime> nextDeadline() const;
    Millis retryDelay() const { return m_retry; }
    // The broker accepted a connection at least once.
    bool everConnected() const { return m_everConnected; }
    // Sample messages waiting or in flight.
    std::size_t queued() const;
    // Why the output fails at the moment (refused, the backlog file failing); empty when not.
    std::string fault() const;
    const Counts &counts() const { return m_counts; }

private:
    struct Entry {
        Message message;
        std::int64_t row = 0; // the backlog id, with a backlog file
        int mid = 0;          // handed over under this id; 0 when not (again) yet
        bool done = false;    // acknowledged, or dropped
        // Not yet in the backlog file though it is to be kept there if the broker does not
        // acknowledge it in time: the sample, and when it was taken.
        std::optional<poll::Sample> unstored;
        SteadyTime taken{};
    };
    bool wanted(const std::string &topic, std::optional<double> value, const std::string &status,
                std::chrono::system_clock::time_point time);
    // held: the sample of a message held back from the backlog file, and when it was taken.
    void enqueue(Message message, std::int64_t row, const poll::Sample *held = nullptr,
                 SteadyTime taken = {});
    // Into the backlog file; last: the id of the last row. False when the file failed.
    // The messages held back from the file go in first, in their order, under rows of their own.
    bool store(const std::vector<poll::Sample> &wanted, SteadyTime now, std::int64_t &last);
    // Whether messages sent from memory are held back from the file at the moment.
    bool holdingBack() const;
    // Writes the held-back messages not yet acknowledged to the file (the broker away, the end,
    // or their time up).
    void storeHeldBack(SteadyTime now);
    // The oldest held-back message not yet acknowledged.
    const Entry *oldestHeldBack() const;
    void acknowledged(Entry &e);
    // A write of the backlog file went in: a fault it had is over, and that is said.
    void backlogWritten();
    void trim();
    void pump(SteadyTime now);
    void refill();
    void popDone();
    void control(const Message &message);
    void lost(const std::string &why, SteadyTime now);
    void incoming(const BrokerEvent &event);
    void sendOffline(SteadyTime now);
    void close(SteadyTime now);
    std::int64_t forwardedUpTo() const;
    std::optional<std::string> unitOf(int station, std::string_view device) const
    {
        return m_s.unitOf ? m_s.unitOf(station, device) : std::nullopt;
    }

    Settings m_s;
    BrokerConnection &m_conn;
    Backlog *m_backlog;
    SetTopics m_setTopics;
    Writer m_writer;
    Log m_log;

    State m_state = State::Idle;
    std::string m_failure;
    bool m_everConnected = false;
    Millis m_retry;
    SteadyTime m_nextAttempt{};
    SteadyTime m_deadline{}; // Flushing, Closing

    std::deque<Entry> m_pending;
    std::uint64_t m_frontSeq = 0; // the sequence number of m_pending.front()
    std::uint64_t m_nextHand = 0; // the sequence number of the next entry to hand over
    std::size_t m_live = 0;       // entries neither acknowledged nor dropped
    std::size_t m_heldBack = 0;   // entries neither acknowledged nor dropped nor yet stored
    // Handed to the connection and not yet acknowledged, by message id: as many as are in flight.
    std::unordered_map<int, std::uint64_t> m_mids;
    int m_offlineMid = -1;

    std::int64_t m_readUpTo = 0;          // backlog rows read into the queue or passed over
    bool m_moreRows = false;              // the backlog file may hold rows not yet read
    std::int64_t m_marked = 0;            // the mark last written to the backlog file
    std::optional<SteadyTime> m_markedAt; // when the mark was last kept
    // The first backlog row the broker refused: the mark stays before it, so that the next run
    // sends it again.
    std::optional<std::int64_t> m_heldAt;
    bool m_rejectionSaid = false;
    // The backlog file failed its last append: what it said, and when to try it again.
    std::string m_backlogFault;
    SteadyTime m_backlogRetry{};
    bool m_trimmingSaid = false;

    std::unordered_map<std::string, poll::ChangeState> m_points; // by topic, unless every sample
    std::uint64_t m_droppedReported = 0;
    bool m_droppingSaid = false;
    Counts m_counts;
};

} // namespace orvane::publish
