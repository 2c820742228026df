#pragma once

#include "link/exchange.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// Requests from outside a line's own poll: a client of the shared line, a Modbus client, a set
// or get message, a write from the page. Each is queued from whatever thread it arrives on and
// sent by the line's run loop between two of the poll's requests through the same exchange as
// the poll; the answer goes back to the one who asked and to no one else. Askers take turns:
// each origin's errands go in the order it queued them, and the queue hands out one errand of
// each waiting origin in turn, so that a client that keeps asking cannot hold the others back.
namespace orvane::poll {

struct Errand {
    std::string station;       // the station field of the body
    std::string body;          // as Protocol::body builds it: station to the last data character
    std::size_t dataChars = 0; // data characters of the data reply; 0 when an ACK answers
    bool changesPlc = false;   // a write, a bit set or reset, RUN or STOP
    std::string origin;        // who asked, for the log ("share 127.0.0.1:50312", "modbus", ...)
    // Called once on the run loop's thread with what came back; it must not block. A line that
    // is not open, or is stopping, answers with Reply::Kind::NoAnswer.
    std::function<void(const Reply &)> done;
};

// Safe to use from any thread. The run loop takes errands between requests and waits on the
// queue (never spinning) while its line is idle between cycles.
class ErrandQueue {
public:
    // Most errands that may wait at once; a full queue refuses the newcomer at once.
    explicit ErrandQueue(std::size_t capacity = 256) : m_capacity(capacity) {}

    // False when the queue is full or closed: the errand was not queued and done is not called.
    bool push(Errand errand);
    // The next errand, if any, without waiting: the oldest of the origin whose turn it is.
    std::optional<Errand> take();
    // Waits until an errand is queued, the queue is closed or the time has passed (real time:
    // the run loop's idle wait between cycles). True when an errand is waiting.
    bool waitFor(std::chrono::steady_clock::duration time);
    // Refuses new errands and answers every waiting one with no answer.
    void close();
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // One lane an origin with errands waiting, in the order of their turns; a lane that has been
    // served goes to the back, an empty one goes.
    struct Lane {
        std::string origin;
        std::deque<Errand> errands;
    };
    std::deque<Lane> m_lanes;
    std::size_t m_size = 0;
    std::size_t m_capacity;
    bool m_closed = false;
};

// Sends the errand through the link and answers it: the one way an errand reaches a station.
// A port that cannot send answers it with no answer, then throws PortError on to the caller.
void serve(Link &link, Errand &errand);

} // namespace orvane::poll
