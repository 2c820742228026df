#pragma once

#include "link/commport.h"
#include "link/linkclock.h"

#include <string>
#include <string_view>

namespace orvane {

// How many received characters end a wait: more than n, or exactly n.
struct WaitRule {
    enum Kind { MoreThan, Exactly } kind;
    int n;
    bool metBy(int count) const { return kind == MoreThan ? count > n : count == n; }
    static WaitRule moreThan(int n) { return {MoreThan, n}; }
    static WaitRule exactly(int n) { return {Exactly, n}; }
};

inline constexpr LinkTime kReplyLimit = std::chrono::seconds(1);

// One exchange with the station: ClearBuffers, SendRequest, WaitReply, then one read.
class Link {
public:
    Link(CommPort &port, LinkClock &clock) : m_port(port), m_clock(clock) {}

    CommPort &port() { return m_port; }
    LinkClock &clock() { return m_clock; }

    // Empties the receive and the transmit buffer.
    void ClearBuffers();
    // Writes ENQ + body + CheckSum(body) in one write and returns the clock reading right after.
    // Throws PortError when the port cannot send.
    LinkTime SendRequest(std::string_view body);
    // Waits until the received count meets the rule (complete: true) or the clock passes one
    // second after sentAt (timed out: false). The clock is read before the count on every check,
    // and a reading equal to the limit still waits. Between checks it blocks on the port until
    // more characters arrive or the limit passes; no window event is processed.
    bool WaitReply(LinkTime sentAt, WaitRule rule);
    // Lets the line run out until one second after sentAt, whatever arrives; the next
    // ClearBuffers then discards it.
    void WaitOut(LinkTime sentAt);
    // Everything received so far.
    std::string takeReply() { return m_port.input(); }

private:
    CommPort &m_port;
    LinkClock &m_clock;
};

} // namespace orvane
