#pragma once

#include "gateway/config.h"
#include "poll/consumer.h"
#include "poll/sample.h"
#include "publish/mosquittoconnection.h"
#include "publish/publisher.h"
#include "record/recorder.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The gateway's outputs, each on a thread of its own behind a queue, so that no output waits for
// another and none holds up a line's poll: the recording (one file for every line), the broker
// (one publisher a line, under the line's prefix) and the gateway's own messages on the broker
// (its status with the will, the stations' availability, discovery and the samples of reads on
// demand). Thin adapters over src/record's recorder and src/publish's publisher.
namespace orvane::gateway {

using Log = std::function<void(const std::string &line)>;

// Cycles into the recording. push() never blocks; the thread commits one transaction a cycle.
class RecordOutput {
public:
    // Nothing, with the reason, when the file cannot be made or is not a recording.
    static std::shared_ptr<RecordOutput> open(const RecordConfig &config, Log log,
                                              std::string &why);
    ~RecordOutput();
    void push(std::vector<poll::Sample> samples);
    const RecordConfig &config() const { return m_config; }
    // Waits until everything pushed so far is in the file (or the file fails).
    void flush();
    // What came, what is in the file, what was dropped; why it fails now (empty: it does not).
    record::Recorder::Figures figures() const;
    std::string fault() const;

private:
    RecordOutput() = default;
    void run();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    RecordConfig m_config;
};

// One line's samples to the broker: the publisher as a consumer of the line's run loop, on the
// publisher's own thread (publish::BrokerOutput); set messages come back through the writer.
class PublishOutput {
public:
    // topicOf and unitOf name each point's topic and unit (named points have their own);
    // backlog, when given, is the recording the broker's messages are stored in and forwarded
    // from, and must outlive the output.
    PublishOutput(const PublishConfig &config, const std::string &line, publish::TopicOf topicOf,
                  publish::UnitOf unitOf, std::vector<poll::Point> writable, publish::Writer writer,
                  publish::Backlog *backlog, Log log);
    ~PublishOutput(); // waits for the end requestStop began, or ends now
    poll::Consumer &consumer();
    // Starts the end without waiting for it, so that several publishers end together: the
    // queue flushed briefly, offline published, the connection closed.
    void requestStop();
    // Messages waiting or in flight, and the publisher's counts, for the page and /metrics.
    struct Figures {
        std::size_t queued = 0;
        publish::Publisher::Counts counts;
        bool connected = false;
        std::string fault; // why the output fails now; empty when it does not
    };
    Figures figures() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The gateway's own messages. Retained ones are kept and sent again after every reconnect, so a
// broker that restarts holds the current availability and discovery at once.
class Announcer {
public:
    // A message on one of the subscribed topics (discovery status, get topics).
    using Incoming = std::function<void(const std::string &topic, const std::string &payload)>;
    Announcer(const PublishConfig &config, std::vector<std::string> subscriptions,
              Incoming incoming, Log log);
    ~Announcer(); // "offline" on the status, then closes
    // Kept and sent now (or on the next connection). An empty payload clears the topic.
    void retain(const std::string &topic, const std::string &payload);
    // Sent once, not kept.
    void send(const std::string &topic, const std::string &payload, bool retained);
    bool connected() const;

private:
    void run();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// How to reach the broker of a table that names one: its address, user, password (read from its
// file now), TLS files and will, under a client id of this process and role.
publish::ConnectionSettings connectionFor(const BrokerOptions &options, const std::string &role,
                                          const std::string &willTopic, const Log &log);

// The password file's first line, or nothing, with the reason.
std::optional<std::string> readPasswordFile(const std::string &path, std::string &why);

} // namespace orvane::gateway
