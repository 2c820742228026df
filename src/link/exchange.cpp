#include "link/exchange.h"

#include "link/protocol.h"

#include <algorithm>
#include <cstdio>

namespace orvane {

namespace {

using namespace std::chrono_literals;

constexpr int kQuietCharacters = 5;
// Below this a quiet gap is shorter than the scheduling of the system the program runs on.
constexpr LinkTime kShortestGap = 3ms;

bool beginsAReply(char c)
{
    return c == wire::STX || c == wire::ACK || c == wire::NAK;
}

} // namespace

std::string_view droppedWhy(Dropped why)
{
    switch (why) {
    case Dropped::BeforeRequest:
        return "left over before the request";
    case Dropped::BeforeReply:
        return "not the start of a reply";
    case Dropped::AfterReply:
        return "after the reply";
    case Dropped::Settling:
        break;
    }
    return "answers no request: the line settles";
}

LinkTime Link::quietGap() const
{
    return std::max(kShortestGap, m_port.characterTime() * kQuietCharacters);
}

std::size_t Link::alreadyTraced(std::string_view got) const
{
    // The port may have been reopened since: only the very characters seen count.
    return got.substr(0, m_peeked.size()) == m_peeked ? m_peeked.size() : 0;
}

std::string Link::takeInput()
{
    std::string got = m_port.input();
    m_receivedTotal += static_cast<long>(got.size() - alreadyTraced(got));
    m_peeked.clear();
    return got;
}

std::string Link::drop(Dropped why)
{
    std::string got = m_port.input();
    const std::size_t seen = alreadyTraced(got);
    m_receivedTotal += static_cast<long>(got.size() - seen);
    m_peeked.clear();
    // What the trace has shown already as received is not shown again.
    if (traceDropped && got.size() > seen)
        traceDropped(std::string_view(got).substr(seen), why, m_clock.now());
    return got;
}

void Link::ClearBuffers()
{
    (void)drop(Dropped::BeforeRequest);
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
    const LinkTime limit = sentAt + replyLimit();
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

std::string Link::takeReply()
{
    std::string reply = m_port.input();
    const std::size_t seen = alreadyTraced(reply);
    m_receivedTotal += static_cast<long>(reply.size() - seen);
    m_peeked.clear();
    if (trace && reply.size() > seen)
        trace('<', std::string_view(reply).substr(seen), m_clock.now());
    return reply;
}

void Link::finishWait(Waited &w, bool take)
{
    if (!w.complete)
        return;
    if (take) {
        w.reply = takeReply();
        return;
    }
    // The reply stays where it is, for the next clearing to discard; the trace sees it now.
    const std::string &waiting = m_port.peekInput();
    const std::size_t seen = alreadyTraced(waiting);
    if (trace && waiting.size() > seen)
        trace('<', std::string_view(waiting).substr(seen), m_clock.now());
    m_receivedTotal += static_cast<long>(waiting.size() - seen);
    m_peeked = waiting;
}

Waited Link::exchangeByRule(std::string_view body, WaitRule rule, Clearing clearing, bool take)
{
    if (clearing == Clearing::First)
        ClearBuffers();
    Waited w;
    w.sentAt = SendRequest(body);
    w.complete = WaitReply(w.sentAt, rule);
    finishWait(w, take);
    return w;
}

Waited Link::exchangeQuietly(std::string_view body, WaitRule rule, Clearing clearing, bool take)
{
    if (clearing == Clearing::First)
        ClearBuffers();
    Waited w;
    w.sentAt = sendQuietly(body);
    w.complete = WaitReply(w.sentAt, rule);
    finishWait(w, take);
    return w;
}

void Link::settleNow()
{
    if (m_pending == Pending::Nothing)
        m_pending = Pending::AfterBad;
    settle();
}

void Link::settle(std::optional<std::string_view> station)
{
    const LinkTime start = m_clock.now();
    // After a time-out the answer may still be on its way: it is awaited up to one more limit.
    const bool lateMayCome = !m_silentStation.empty() && start < m_failedAt + replyLimit();
    bool awaitLate = lateMayCome && (!station || *station == m_silentStation);
    const LinkTime deadline = (awaitLate ? m_failedAt : start) + replyLimit();
    LinkTime last = start;
    m_pending = lateMayCome && !awaitLate ? Pending::AfterSilence : Pending::Nothing;
    if (!lateMayCome || awaitLate)
        m_silentStation.clear();
    for (;;) {
        const LinkTime now = m_clock.now();
        if (m_port.inBufferCount() > 0) {
            (void)drop(Dropped::Settling);
            last = now;
            awaitLate = false;
        }
        if (deadline < now)
            return;
        const LinkTime quietUntil = last + quietGap();
        if (!awaitLate && !(now < quietUntil))
            return;
        const LinkTime until = awaitLate ? deadline : std::min(quietUntil, deadline);
        m_port.waitForInput(until - now + LinkTime(1));
    }
}

Reply Link::exchange(std::string_view station, std::string_view body, std::size_t dataChars,
                     std::optional<LinkTime> firstCharLimit)
{
    if (m_pending != Pending::Nothing || m_port.inBufferCount() > 0)
        settle(station);
    ClearBuffers();
    const LinkTime sentAt = SendRequest(body);
    const LinkTime whole = replyLimit();
    LinkTime limit = firstCharLimit ? std::min(*firstCharLimit, whole) : whole;

    // Read by the reply's shape: its first character tells its kind and so its length.
    std::string ahead; // characters before the first one that begins a reply
    std::string got;   // the reply from its first character on
    std::optional<std::size_t> length;
    const std::size_t dataLength = m_protocol.dataReplyLength(dataChars);
    bool timedOut = false;
    bool napped = false;
    for (;;) {
        if (!length && !got.empty()) {
            const auto start = std::find_if(got.begin(), got.end(), beginsAReply);
            ahead.append(got.begin(), start);
            got.erase(got.begin(), start);
            length = m_protocol.replyLength(got, dataChars);
        }
        if (length && got.size() >= *length)
            break;
        // As many characters as a whole reply without one that begins a reply: something talks
        // on this line that is not a station in this framing.
        if (ahead.size() >= dataLength)
            break;
        const std::size_t want = length ? *length - got.size() : 1;
        // Until something comes, the first-character limit holds; then the whole limit.
        const LinkTime deadline = sentAt + ((got.empty() && ahead.empty()) ? limit : whole);
        const LinkTime now = m_clock.now();
        if (deadline < now) {
            timedOut = true;
            break;
        }
        // As in WaitReply: sleep through all but the last of the characters still missing, then
        // block for the rest.
        if (!napped && want > 1)
            m_port.pause(std::min(deadline - now + LinkTime(1),
                                  m_port.characterTime() * static_cast<int>(want - 1)));
        else
            m_port.waitForInput(deadline - now + LinkTime(1));
        napped = !napped && want > 1;
        got += takeInput();
    }

    const LinkTime now = m_clock.now();
    Reply r;
    r.received = ahead + got;
    if (traceDropped && !ahead.empty())
        traceDropped(ahead, Dropped::BeforeReply, now);
    if (r.received.empty()) {
        // Unless a search gave the first character a limit of its own, the answer may still
        // come: the next exchange waits for it before it sends.
        if (!firstCharLimit) {
            m_pending = Pending::AfterSilence;
            m_failedAt = now;
            m_silentStation = std::string(station);
        }
        return r;
    }
    r.kind = Reply::Kind::Bad;
    const std::size_t replyEnd = length ? std::min(*length, got.size()) : got.size();
    if (trace && replyEnd > 0)
        trace('<', std::string_view(got).substr(0, replyEnd), now);
    if (traceDropped && got.size() > replyEnd)
        traceDropped(std::string_view(got).substr(replyEnd), Dropped::AfterReply, now);
    if (timedOut || !length || got.size() > *length) {
        // What is still on its way belongs to no request.
        m_pending = Pending::AfterBad;
        if (timedOut || !length)
            return r;
    }
    const std::string_view reply = std::string_view(got).substr(0, *length);
    if (const auto data = m_protocol.dataOf(reply, station, dataChars)) {
        r.kind = Reply::Kind::Data;
        r.data = std::string(*data);
    } else if (reply == m_protocol.ackReply(station)) {
        r.kind = Reply::Kind::Ack;
    } else if (const auto code = m_protocol.nakCodeOf(reply, station)) {
        r.kind = Reply::Kind::Nak;
        r.nakCode = *code;
    } else {
        m_pending = Pending::AfterBad;
    }
    return r;
}

std::string traceLine(char direction, std::string_view bytes, LinkTime at, LinkTime origin)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", std::chrono::duration<double>(at - origin).count());
    return std::string(time) + ' ' + direction + ' ' + wire::namedControls(bytes);
}

std::string droppedLine(std::string_view bytes, Dropped why, LinkTime at, LinkTime origin)
{
    return traceLine('x', bytes, at, origin) + " (dropped: " + std::string(droppedWhy(why)) + ")";
}

} // namespace orvane
