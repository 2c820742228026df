#pragma once

#include "link/commport.h"
#include "link/linkclock.h"

#include "link/protocol.h"

#include <functional>
#include <string>
#include <string_view>

namespace orvane {

using wire::WaitRule;

inline constexpr LinkTime kReplyLimit = std::chrono::seconds(1);

// One exchange with the station: ClearBuffers, SendRequest, WaitReply, then one read.
class Link {
public:
    Link(CommPort &port, LinkClock &clock, wire::Protocol protocol = {})
        : m_port(port), m_clock(clock), m_protocol(protocol)
    {
    }

    CommPort &port() { return m_port; }
    LinkClock &clock() { return m_clock; }
    const wire::Protocol &protocol() const { return m_protocol; }
    void setProtocol(const wire::Protocol &protocol) { m_protocol = protocol; }
    // The reply limit; one second unless a caller asks for another.
    LinkTime replyLimit() const { return m_replyLimit; }
    void setReplyLimit(LinkTime limit) { m_replyLimit = limit; }

    // Sees every frame written ('>') and every reply taken ('<'), with the clock reading.
    std::function<void(char direction, std::string_view bytes, LinkTime at)> trace;

    // Empties the receive and the transmit buffer.
    void ClearBuffers();
    // Writes the request frame of the body in one write and returns the clock reading right after.
    // Throws PortError when the port cannot send.
    LinkTime SendRequest(std::string_view body);
    // The same for a caller that reports no failure: a port that cannot send gives the clock
    // reading now, and the wait that follows runs out as for a station that does not answer.
    LinkTime sendQuietly(std::string_view body);
    // Waits until the received count meets the rule (complete: true) or the clock passes one
    // reply limit after sentAt (timed out: false). The clock is read before the count on every
    // check, and a reading equal to the limit still waits. Between checks it blocks on the port
    // until more characters arrive or the limit passes; no window event is processed.
    bool WaitReply(LinkTime sentAt, WaitRule rule);
    // Everything received so far.
    std::string takeReply();

private:
    CommPort &m_port;
    LinkClock &m_clock;
    wire::Protocol m_protocol;
    LinkTime m_replyLimit = kReplyLimit;
};

// One line of a trace of the link: the clock reading in seconds from origin, ">" for a frame sent
// or "<" for a reply taken, and the bytes with their control characters named:
// "12.345678 > <ENQ>00FFWR0D0010012B".
std::string traceLine(char direction, std::string_view bytes, LinkTime at, LinkTime origin);

} // namespace orvane
