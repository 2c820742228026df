#pragma once

#include "link/exchange.h"
#include "poll/errand.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QThread;

namespace orvane::test {

// A line's run loop as small as it can be: a thread that takes errands from the queue and sends
// each through poll::serve on a link, with an optional request of the line's own before each
// errand (the poll's requests between which errands are sent). The link and its port are made
// on the runner's thread and used only there, as the line's thread does with its own.
class ErrandRunner {
public:
    struct Line {
        virtual ~Line() = default;
        virtual Link &link() = 0;
    };
    using MakeLine = std::function<std::unique_ptr<Line>()>;
    // own: called on the runner's thread before each errand, with the link, for a request of the
    // line itself.
    ErrandRunner(poll::ErrandQueue &queue, MakeLine make, std::function<void(Link &)> own = {});
    ~ErrandRunner();
    ErrandRunner(const ErrandRunner &) = delete;
    ErrandRunner &operator=(const ErrandRunner &) = delete;

    // Ends the loop and waits for it; errands still queued stay in the queue.
    void stop();
    long served() const { return m_served; }
    // Everything the runner's link traced ('>' sent, '<' taken), in order, for checks.
    std::vector<std::string> trace() const;

    // A link over a port the caller made (the fake port on its fake clock), opened if it is not:
    // the caller must not
    // touch the port while the runner runs.
    static MakeLine over(CommPort &port, LinkClock &clock, wire::Protocol protocol = {},
                         LinkTime replyLimit = kReplyLimit);
    // The real serial backend on a device path (the simulator's pseudo-terminal), real clock.
    static MakeLine serial(const std::string &path, wire::Protocol protocol = {},
                           LinkTime replyLimit = kReplyLimit);

private:
    void run(MakeLine make);

    poll::ErrandQueue &m_queue;
    std::function<void(Link &)> m_own;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_served{0};
    mutable std::mutex m_traceMutex;
    std::vector<std::string> m_trace;
    // A QThread, so that the serial backend may make its socket notifiers on it.
    std::unique_ptr<QThread> m_thread;
};

} // namespace orvane::test
