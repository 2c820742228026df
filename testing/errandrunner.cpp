/*
 * Serves queued errands over a link on a thread of its own until stopped. The constructor starts
 * the thread, which first builds its line with the given maker and then loops: it waits briefly
 * for an errand, runs the optional own request, and passes the errand to poll::serve. The trace is
 * shared with callers under a mutex, while the stop flag and the served count are atomic.
 */
#include "errandrunner.h"

#include "link/qtcommport.h"

#include <QThread>

namespace orvane::test {

namespace {

struct BorrowedLine final : ErrandRunner::Line {
    BorrowedLine(CommPort &port, LinkClock &clock, wire::Protocol protocol, LinkTime limit)
        : m_link(port, clock, protocol)
    {
        m_link.setReplyLimit(limit);
        if (!port.portOpen())
            port.setPortOpen(true);
    }
    Link &link() override { return m_link; }
    Link m_link;
};

struct SerialLine final : ErrandRunner::Line {
    SerialLine(const std::string &path, wire::Protocol protocol, LinkTime limit)
        : m_link(m_port, m_clock, protocol)
    {
        m_link.setReplyLimit(limit);
        m_port.setDevicePath(path);
        m_port.setPortOpen(true);
    }
    Link &link() override { return m_link; }
    // Members are made in this order and destroyed in reverse, so the port and clock exist for as
    // long as the link that was given them.
    QtCommPort m_port;
    SteadyLinkClock m_clock;
    Link m_link;
};

} // namespace

ErrandRunner::ErrandRunner(poll::ErrandQueue &queue, MakeLine make, std::function<void(Link &)> own)
    : m_queue(queue), m_own(std::move(own))
{
    m_thread.reset(QThread::create([this, make = std::move(make)] { run(make); }));
    m_thread->start();
}

ErrandRunner::~ErrandRunner()
{
    stop();
}

void ErrandRunner::stop()
{
    m_stop = true;
    if (m_thread)
        m_thread->wait();
}

std::vector<std::string> ErrandRunner::trace() const
{
    std::lock_guard lock(m_traceMutex);
    return m_trace;
}

void ErrandRunner::run(MakeLine make)
{
    std::unique_ptr<Line> line = make();
    Link &link = line->link();
    link.trace = [this](char direction, std::string_view bytes, LinkTime) {
        std::lock_guard lock(m_traceMutex);
        m_trace.push_back(std::string(1, direction) + std::string(bytes));
    };
    while (!m_stop) {
        // The short wait bounds stop(): an idle loop looks at the flag again after about 20 ms.
        if (!m_queue.waitFor(std::chrono::milliseconds(20)))
            continue;
        try {
            if (m_own)
                m_own(link);
            if (auto errand = m_queue.take()) {
                poll::serve(link, *errand);
                // Reached only when serve() returns; an errand that ends in a PortError is not
                // counted.
                ++m_served;
            }
        } catch (const PortError &) {
            // The errand was answered with no answer; the line goes on, as the gateway's does.
        }
    }
}

ErrandRunner::MakeLine ErrandRunner::over(CommPort &port, LinkClock &clock, wire::Protocol protocol,
                                          LinkTime replyLimit)
{
    // The port and clock are captured by reference and must outlive the runner.
    return [&port, &clock, protocol, replyLimit]() -> std::unique_ptr<Line> {
        return std::make_unique<BorrowedLine>(port, clock, protocol, replyLimit);
    };
}

ErrandRunner::MakeLine ErrandRunner::serial(const std::string &path, wire::Protocol protocol,
                                            LinkTime replyLimit)
{
    return [path, protocol, replyLimit]() -> std::unique_ptr<Line> {
        return std::make_unique<SerialLine>(path, protocol, replyLimit);
    };
}

} // namespace orvane::test
