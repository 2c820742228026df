#pragma once

#include "publish/mosquittoconnection.h"
#include "sparkplug/edgenode.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The edge node on a thread of its own with its libmosquitto connection: the lines hand it their
// samples and their stations' availability and go on at once; the thread wakes for those, for
// the broker's events and for the node's deadlines.
namespace orvane::sparkplug {

class NodeOutput {
public:
    // A command's write through the line's guarded path: the reason at once when refused;
    // otherwise done is called once, on any thread, with the outcome.
    using Writer = std::function<std::optional<std::string>(
        const NodeDevice &device, const NodeMetric &metric, const std::string &value,
        std::function<void(const publish::WriteOutcome &)> done)>;

    // The connection's will is the node's NDEATH; the rest of connection is used as given.
    NodeOutput(NodeSettings settings, std::vector<NodeDevice> devices,
               publish::ConnectionSettings connection, Writer writer, publish::Log log);
    ~NodeOutput(); // finishes, if finish() was not called
    NodeOutput(const NodeOutput &) = delete;
    NodeOutput &operator=(const NodeOutput &) = delete;

    // From a line's thread; never blocks on the broker.
    void samples(const std::string &line, std::vector<poll::Sample> samples);
    void availability(const std::string &line, int station, bool online);
    // NDEATH and the close; returns when the thread has ended.
    void finish();

    struct Figures {
        EdgeNode::Counts counts;
        bool connected = false;
        bool born = false;
        std::uint64_t bdSeq = 0;
    };
    Figures figures() const;

private:
    void post(std::function<void(EdgeNode &, SteadyTime)> job);
    void run();

    publish::EventQueue m_events;
    struct Will {
        std::mutex lock;
        publish::Message message;
    };
    std::shared_ptr<Will> m_will = std::make_shared<Will>();
    std::unique_ptr<publish::MosquittoConnection> m_conn;
    std::unique_ptr<EdgeNode> m_node;
    Writer m_writer;
    mutable std::mutex m_lock; // m_jobs, m_finish, m_figures
    std::vector<std::function<void(EdgeNode &, SteadyTime)>> m_jobs;
    bool m_finish = false;
    bool m_ended = false;
    Figures m_figures;
    std::thread m_thread;
};

} // namespace orvane::sparkplug
