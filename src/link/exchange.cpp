#include "link/exchange.h"

#include "link/protocol.h"

#include <cstdio>

namespace orvane {

void Link::ClearBuffers()
{
    m_port.setInBufferCount(0);
    m_port.setOutBufferCount(0);
}

LinkTime Link::SendRequest(std::string_view body)
{
    const std::string frame = m_protocol.request(body);
    m_port.output(frame);
    const LinkTime sent = m_clock.now();
    if (trace)
        trace('>', frame, sent);
    return sent;
}

LinkTime Link::sendQuietly(std::string_view body)
{
    try {
        return SendRequest(body);
    } catch (const PortError &) {
        return m_clock.now();
    }
}

bool Link::WaitReply(LinkTime sentAt, WaitRule rule)
{
    const LinkTime limit = sentAt + m_replyLimit;
    bool napped = false;
    for (;;) {
        const LinkTime now = m_clock.now();
        if (limit < now)
            return false;
        const int count = m_port.inBufferCount();
        if (rule.metBy(count))
            return true;
        const LinkTime remaining = limit - now + LinkTime(1);
        // The characters still missing cannot cross the line faster than its speed allows, so
        // there is no need to wake for each one: sleep through all but the last of them, then
        // block for the rest. No check is skipped that could have found the rule met.
        const int missing = (rule.kind == WaitRule::Exactly ? rule.n : rule.n + 1) - count;
        if (!napped && missing > 1) {
            m_port.pause(std::min(remaining, m_port.characterTime() * (missing - 1)));
            napped = true;
            continue;
        }
        napped = false;
        // Block until something arrives or until just past the limit; the next check decides.
        m_port.waitForInput(remaining);
    }
}

} // namespace orvane

namespace orvane {

std::string traceLine(char direction, std::string_view bytes, LinkTime at, LinkTime origin)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", std::chrono::duration<double>(at - origin).count());
    return std::string(time) + ' ' + direction + ' ' + wire::namedControls(bytes);
}

std::string Link::takeReply()
{
    std::string reply = m_port.input();
    if (trace && !reply.empty())
        trace('<', reply, m_clock.now());
    return reply;
}

} // namespace orvane
