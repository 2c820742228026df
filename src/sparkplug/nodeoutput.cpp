/*
 * Runs the edge node on one thread and lets other threads reach it only through a queue of jobs.
 * Each round of run() waits for a wake, an event or a deadline, then runs the queued jobs, hands
 * over the broker's events, ticks the node and copies its figures out for figures(). m_lock guards
 * the queue, the flags and the figures, and is not held while the node works.
 */
#include "sparkplug/nodeoutput.h"

namespace orvane::sparkplug {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest sleep without an event or a deadline.
constexpr auto kIdleStep = 500ms;

} // namespace

NodeOutput::NodeOutput(NodeSettings settings, std::vector<NodeDevice> devices,
                       publish::ConnectionSettings connection, Writer writer, publish::Log log)
    : m_writer(std::move(writer))
{
    // A cycle's data leaves as a burst of messages, one a request: none waits for the next.
    connection.noDelay = true;
    // Both lambdas share ownership of the will, and its lock keeps a reader from seeing a
    // half-written message when they run on different threads.
    connection.will = [will = m_will] {
        std::lock_guard lk(will->lock);
        return will->message;
    };
    m_conn = std::make_unique<publish::MosquittoConnection>(std::move(connection), m_events);
    auto setWill = [will = m_will](const publish::Message &m) {
        std::lock_guard lk(will->lock);
        will->message = m;
    };
    // Called on the node's thread; the outcome comes back to it as a job.
    auto write = [this](std::size_t d, std::size_t m,
                        const std::string &value) -> std::optional<std::string> {
        const NodeDevice &device = m_node->devices()[d];
        return m_writer(device, device.metrics[m], value,
                        [this, d, m](const publish::WriteOutcome &o) {
                            // The outcome may arrive on any thread, so it is queued rather than
                            // given to the node directly.
                            post([d, m, o](EdgeNode &n, SteadyTime) { n.written(d, m, o); });
                        });
    };
    m_node = std::make_unique<EdgeNode>(std::move(settings), std::move(devices), *m_conn,
                                        std::move(setWill), std::move(write), std::move(log));
    // Started last, since run() uses the connection and the node at once.
    m_thread = std::thread([this] { run(); });
}

NodeOutput::~NodeOutput()
{
    finish();
    // The connection ends before the node it reports to.
    m_conn.reset();
}

void NodeOutput::post(std::function<void(EdgeNode &, SteadyTime)> job)
{
    {
        std::lock_guard lk(m_lock);
        // A node that has ended (refused by the broker) takes nothing more: nothing piles up.
        if (m_ended)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_events.wake();
}

void NodeOutput::samples(const std::string &line, std::vector<poll::Sample> samples)
{
    post([line, samples = std::move(samples)](EdgeNode &n, SteadyTime now) {
        n.samples(line, samples, now);
    });
}

void NodeOutput::availability(const std::string &line, int station, bool online)
{
    post([line, station, online](EdgeNode &n, SteadyTime now) {
        n.availability(line, station, online, now);
    });
}

// May be called again: the second call finds nothing to join. It must not come from the node's own
// thread, which would be joining itself.
void NodeOutput::finish()
{
    {
        std::lock_guard lk(m_lock);
        m_finish = true;
    }
    m_events.wake();
    if (m_thread.joinable())
        m_thread.join();
}

NodeOutput::Figures NodeOutput::figures() const
{
    std::lock_guard lk(m_lock);
    return m_figures;
}

void NodeOutput::run()
{
    EdgeNode &node = *m_node;
    node.start(Clock::now());
    std::vector<std::function<void(EdgeNode &, SteadyTime)>> jobs;
    bool finishing = false;
    while (!node.done()) {
        const auto now = Clock::now();
        auto until = now + kIdleStep;
        // A deadline 120 ms away gives a wait of 120 ms, one 2 s away the idle step of 500 ms, and
        // one already past no wait.
        if (const auto d = node.nextDeadline())
            until = std::max(now, std::min(until, *d));
        m_events.waitUntil(until);
        bool finish;
        {
            std::lock_guard lk(m_lock);
            // The jobs run after the lock is released, because a job may itself call post(), which
            // takes it.
            jobs.swap(m_jobs);
            finish = m_finish;
        }
        for (auto &job : jobs)
            job(node, Clock::now());
        // Emptied before the next swap, which would otherwise put the finished jobs back in the
        // queue.
        jobs.clear();
        for (const publish::BrokerEvent &e : m_events.take())
            node.handle(e, Clock::now());
        node.tick(Clock::now());
        // The node is told once, after the jobs taken along with the flag; the loop then goes on
        // until the close is done.
        if (finish && !finishing) {
            finishing = true;
            node.finish(Clock::now());
        }
        std::lock_guard lk(m_lock);
        m_figures.counts = node.counts();
        m_figures.connected = node.state() == EdgeNode::State::Connected;
        m_figures.born = node.born();
        m_figures.bdSeq = node.bdSeq();
    }
    std::lock_guard lk(m_lock);
    m_figures.connected = false;
    m_figures.born = false;
    // Set under the same lock as the clearing, so no job can slip in after it.
    m_ended = true;
    m_jobs.clear();
}

} // namespace orvane::sparkplug
