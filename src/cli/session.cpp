#include "cli/session.h"

#include "link/protocol.h"

#include <algorithm>
#include <cstdio>

namespace orvane::cli {

Reply Session::exchange(std::string_view body, std::size_t dataChars,
                        std::optional<LinkTime> firstCharLimit)
{
    const wire::Protocol &protocol = m_link.protocol();
    // The link keeps its own limit whatever happens here.
    struct Limit {
        Link &link;
        LinkTime whole;
        ~Limit() { link.setReplyLimit(whole); }
    } limit{m_link, m_link.replyLimit()};
    if (firstCharLimit)
        m_link.setReplyLimit(std::min(*firstCharLimit, limit.whole));
    m_link.ClearBuffers();
    const LinkTime sentAt = m_link.SendRequest(body);
    std::string got;
    bool whole = false;
    std::size_t length = 0;
    for (;;) {
        // Until the first character tells the kind of reply, any character is progress. A first
        // character that begins no reply is given the length of the data reply, so that the wait
        // ends once as much as was asked for has come.
        const auto told = protocol.replyLength(got, dataChars);
        length = told ? *told : got.empty() ? 1 : protocol.dataReplyLength(dataChars);
        if (got.size() >= length) {
            whole = told.has_value();
            break;
        }
        const int missing = static_cast<int>(length - got.size());
        const bool complete = m_link.WaitReply(sentAt, WaitRule::moreThan(missing - 1));
        got += m_link.port().input();
        if (!got.empty())
            m_link.setReplyLimit(limit.whole);
        if (!complete)
            break;
    }
    if (m_link.trace && !got.empty())
        m_link.trace('<', got, m_link.clock().now());

    Reply r;
    r.received = got;
    if (got.empty())
        return r;
    r.kind = Reply::Kind::Bad;
    if (!whole)
        return r;
    const std::string_view reply = std::string_view(got).substr(0, length);
    if (const auto data = protocol.dataOf(reply, m_station, dataChars)) {
        r.kind = Reply::Kind::Data;
        r.data = std::string(*data);
    } else if (reply == protocol.ackReply(m_station)) {
        r.kind = Reply::Kind::Ack;
    } else if (const auto code = protocol.nakCodeOf(reply, m_station)) {
        r.kind = Reply::Kind::Nak;
        r.nakCode = *code;
    }
    return r;
}

std::string describe(const Reply &reply, LinkTime limit)
{
    char code[8];
    switch (reply.kind) {
    case Reply::Kind::Data:
        return "a data reply";
    case Reply::Kind::Ack:
        return "an acknowledgement";
    case Reply::Kind::Nak:
        std::snprintf(code, sizeof code, "%02Xh", reply.nakCode & 0xFF);
        return "the PLC refused: " + wire::nakCodeName(reply.nakCode) + " (" + code + ")";
    case Reply::Kind::NoAnswer:
        return "no answer within " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
               " ms";
    case Reply::Kind::Bad:
        break;
    }
    return "a reply that is not the station's or does not hold together: " +
           wire::namedControls(reply.received);
}

} // namespace orvane::cli
