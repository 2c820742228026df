#include "link/exchange.h"

#include "link/frame.h"

namespace orvane {

void Link::ClearBuffers()
{
    m_port.setInBufferCount(0);
    m_port.setOutBufferCount(0);
}

LinkTime Link::SendRequest(std::string_view body)
{
    m_port.output(wire::requestFrame(body));
    return m_clock.now();
}

bool Link::WaitReply(LinkTime sentAt, WaitRule rule)
{
    const LinkTime limit = sentAt + kReplyLimit;
    for (;;) {
        const LinkTime now = m_clock.now();
        if (limit < now)
            return false;
        if (rule.metBy(m_port.inBufferCount()))
            return true;
        // Sleep until something arrives or until just past the limit; the next check decides.
        m_port.waitForInput(limit - now + LinkTime(1));
    }
}

void Link::WaitOut(LinkTime sentAt)
{
    const LinkTime limit = sentAt + kReplyLimit;
    for (LinkTime now = m_clock.now(); !(limit < now); now = m_clock.now())
        m_port.waitForInput(limit - now + LinkTime(1));
}

} // namespace orvane
