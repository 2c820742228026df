#include "link/exchange.h"

#include "link/protocol.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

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
    case Dropped::Owed:
        return "the answer owed to an earlier request";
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

std::string Link::receive(Fate fate, Dropped why)
{
    std::string got;
    switch (fate) {
    case Fate::Kept:
        got = m_port.peekInput();
        break;
    case Fate::Cleared:
        got = m_port.clearInput();
        break;
    case Fate::Taken:
    case Fate::Dropped:
    case Fate::Read:
        got = m_port.input();
        break;
    }
    const std::size_t seen = alreadyTraced(got);
    m_receivedTotal += static_cast<long>(got.size() - seen);
    if (fate == Fate::Kept)
        m_peeked = got;
    else
        m_peeked.clear();
    // What the trace has shown already as received is not shown again.
    const std::string_view fresh = std::string_view(got).substr(seen);
    if (fresh.empty())
        return got;
    if ((fate == Fate::Taken || fate == Fate::Kept) && trace)
        trace('<', fresh, m_clock.now());
    else if ((fate == Fate::Dropped || fate == Fate::Cleared) && traceDropped)
        traceDropped(fresh, why, m_clock.now());
    return got;
}

std::string Link::drop(Dropped why)
{
    return receive(Fate::Dropped, why);
}

void Link::ClearBuffers()
{
    // One read of the port: what was still received goes, and the trace sees it go.
    (void)receive(Fate::Cleared, Dropped::BeforeRequest);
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
    return receive(Fate::Taken);
}

void Link::finishWait(Waited &w, Taking taking)
{
    if (taking == Taking::Anything || (w.complete && taking == Taking::Whole)) {
        w.reply = takeReply();
        return;
    }
    // The reply stays where it is, for the next clearing to discard; the trace sees it now.
    if (w.complete && taking == Taking::Nothing)
        (void)receive(Fate::Kept);
}

Waited Link::exchangeByRule(std::string_view body, WaitRule rule, Clearing clearing, Taking taking)
{
    if (clearing == Clearing::First)
        ClearBuffers();
    Waited w;
    w.sentAt = SendRequest(body);
    w.complete = WaitReply(w.sentAt, rule);
    finishWait(w, taking);
    return w;
}

Waited Link::exchangeQuietly(std::string_view body, WaitRule rule, Clearing clearing, Taking taking)
{
    if (clearing == Clearing::First)
        ClearBuffers();
    Waited w;
    w.sentAt = sendQuietly(body);
    w.complete = WaitReply(w.sentAt, rule);
    finishWait(w, taking);
    return w;
}

void Link::settleNow()
{
    if (m_pending == Pending::Nothing)
        m_pending = Pending::AfterBad;
    settle();
}

void ReplyOnLine::see(std::string_view bytes, LinkTime at, const wire::Protocol &protocol,
                      std::size_t dataChars,
                      const std::function<void(std::string_view station)> &endedFrom)
{
    const auto gone = [&] {
        if (ended && endedFrom)
            endedFrom(std::string_view(head).substr(1));
    };
    for (char c : bytes) {
        if (left > 0) {
            if (head.size() < 1 + wire::kStationField)
                head += c;
            ended = --left == 0;
            gone();
            continue;
        }
        if (!beginsAReply(c))
            continue;
        began = at;
        ++begun;
        head.assign(1, c);
        left = protocol.replyLength(std::string_view(&c, 1), dataChars).value_or(1) - 1;
        ended = left == 0;
        gone();
    }
}

void Link::settle(std::optional<std::string_view> station)
{
    const LinkTime start = m_clock.now();
    m_owed.forgetOverdue(start, replyLimit());
    // An answer owed is awaited up to one more limit after the wait that gave up; after a wait
    // that took an earlier request's answer, up to the longest lateness, since that answer may
    // have been the request's own.
    const auto awaitedUntil = [this](const OwedAnswers::Owed &o) {
        return o.sentAt +
               (o.paidAnother ? OwedAnswers::longestLateness(replyLimit()) : 2 * replyLimit());
    };
    // With a station, only its answers are awaited: another station's reply names that station,
    // so its late answer cannot be taken for this one's.
    const auto lateUntil = [&]() -> std::optional<LinkTime> {
        std::optional<LinkTime> until;
        for (const OwedAnswers::Owed &o : m_owed.all())
            if (!o.silent && (!station || o.station == *station))
                until = std::max(until.value_or(o.sentAt), awaitedUntil(o));
        return until;
    };
    const std::optional<LinkTime> awaitFirst = lateUntil();
    LinkTime bound = awaitFirst && start < *awaitFirst ? *awaitFirst : start + replyLimit();
    LinkTime last = start;
    ReplyOnLine onLine = std::exchange(m_onLine, {});
    // Each reply that goes by whole answers the oldest request its station owes, which makes
    // the station one that answers late.
    const auto paid = [this](std::string_view from) {
        if (m_owed.paid(from) > 0)
            m_owed.seenLate(from, m_clock.now());
    };
    for (;;) {
        const LinkTime now = m_clock.now();
        if (m_port.inBufferCount() > 0) {
            onLine.see(drop(Dropped::Settling), now, m_protocol, m_lastDataChars, paid);
            last = now;
        }
        const std::optional<LinkTime> until = lateUntil();
        const bool awaitLate = until && !(*until < now);
        onLine.expire(now, replyLimit());
        if (onLine.left > 0)
            bound = std::max(bound, onLine.began + replyLimit());
        if (bound < now)
            break;
        const LinkTime quietUntil = last + quietGap();
        if (onLine.left == 0 && !awaitLate && !(now < quietUntil))
            break;
        const LinkTime wake = onLine.left > 0 || awaitLate ? bound : std::min(quietUntil, bound);
        m_port.waitForInput(wake - now + LinkTime(1));
    }
    const LinkTime end = m_clock.now();
    // A request whose wait took an earlier one's answer, and whose own has not come since: that
    // answer was its own, and the earlier requests to the station went unanswered.
    std::vector<std::string> answered;
    for (const OwedAnswers::Owed &o : m_owed.all())
        if (o.paidAnother && awaitedUntil(o) < end)
            answered.push_back(o.station);
    for (const std::string &s : answered)
        m_owed.clear(s);
    // Nothing on the line since the request to the station went out, from a station whose
    // answers come quickly: it went silent, and owes nothing.
    if (OwedAnswers::Owed *last = station ? m_owed.newest(*station) : nullptr;
        last && !last->silent && onLine.begun == 0 && awaitedUntil(*last) < end &&
        m_owed.silentRatherThanLate(*station, end))
        last->silent = true;
    // While another station's answer may still come, the next request settles too.
    m_pending = std::any_of(m_owed.all().begin(), m_owed.all().end(),
                            [&](const OwedAnswers::Owed &o) {
                                return !o.silent && !(awaitedUntil(o) < end);
                            })
                    ? Pending::AfterSilence
                    : Pending::Nothing;
}

Reply Link::exchange(std::string_view station, std::string_view body, std::size_t dataChars,
                     std::optional<LinkTime> firstCharLimit)
{
    if (m_pending != Pending::Nothing || m_port.inBufferCount() > 0)
        settle(station);
    ClearBuffers();
    m_lastDataChars = dataChars;
    const LinkTime sentAt = SendRequest(body);
    const LinkTime whole = sentAt + replyLimit();
    // Until something comes, the first-character limit holds; then the whole limit.
    LinkTime first = firstCharLimit ? sentAt + std::min(*firstCharLimit, replyLimit()) : whole;
    Reading r;
    r.sentAt = sentAt;
    for (;;) {
        if (!readLead(r, dataChars, first, whole))
            break;
        // The first character tells the reply's kind and so its length.
        r.length = m_protocol.replyLength(r.got, dataChars);
        if (!readRest(r, whole) || !tookOwed(r, station, dataChars))
            break;
        // A reply has begun since the request went out.
        first = whole;
    }
    // Unless a search gave the first character a limit of its own, an answer that did not come
    // may still come.
    return judgement(r, station, dataChars, !firstCharLimit);
}

bool Link::awaitMore(Reading &r, LinkTime deadline, std::size_t missing)
{
    const LinkTime now = m_clock.now();
    if (deadline < now) {
        r.timedOut = true;
        // A device that has gone waits out the limit all the same (a port that has failed only
        // idles), so that a device server that takes each connection and closes it is not
        // connected to again at once, request after request.
        r.gone = m_port.deviceLost();
        return false;
    }
    const LinkTime remaining = deadline - now + LinkTime(1);
    // As in WaitReply: sleep through all but the last of the characters still missing, then
    // block for the rest.
    const bool nap = !r.napped && missing > 1;
    if (nap)
        m_port.pause(std::min(remaining, m_port.characterTime() * static_cast<int>(missing - 1)));
    else
        m_port.waitForInput(remaining);
    r.napped = nap;
    r.got += receive(Fate::Read);
    return true;
}

bool Link::readLead(Reading &r, std::size_t dataChars, LinkTime firstDeadline,
                    LinkTime wholeDeadline)
{
    const std::size_t noise = m_protocol.dataReplyLength(dataChars);
    for (;;) {
        const auto start = std::find_if(r.got.begin(), r.got.end(), beginsAReply);
        r.ahead.append(r.got.begin(), start);
        r.got.erase(r.got.begin(), start);
        if (!r.got.empty())
            return true;
        // As many characters as a whole reply without one that begins a reply: something talks
        // on this line that is not a station in this framing.
        if (r.ahead.size() >= noise)
            return false;
        if (!awaitMore(r, r.ahead.empty() ? firstDeadline : wholeDeadline, 1))
            return false;
    }
}

bool Link::readRest(Reading &r, LinkTime wholeDeadline)
{
    while (r.got.size() < *r.length)
        if (!awaitMore(r, wholeDeadline, *r.length - r.got.size()))
            return false;
    return true;
}

bool Link::tookOwed(Reading &r, std::string_view station, std::size_t dataChars)
{
    const LinkTime now = m_clock.now();
    m_owed.forgetOverdue(now, replyLimit());
    const std::string_view reply = std::string_view(r.got).substr(0, *r.length);
    // What is not a whole reply from the station is judged as for any request.
    if (m_protocol.judge(reply, station, dataChars).kind == Reply::Kind::Bad)
        return false;
    // Right after a request taken for unanswered, an answer that takes longer than the
    // station's answers do, or from a station lately seen answering after the limit, may be
    // that request's late answer.
    const OwedAnswers::Owed *last = m_owed.newest(station);
    const bool afterSilence = last && last->silent;
    if (!m_owed.owes(station) &&
        !(afterSilence && (m_owed.lateStation(station, now) ||
                           !m_owed.asQuickAsItsAnswers(station, now - r.sentAt)))) {
        m_owed.answered(station, now - r.sentAt);
        return false;
    }
    if (traceDropped) {
        if (!r.ahead.empty())
            traceDropped(r.ahead, Dropped::BeforeReply, now);
        traceDropped(reply, Dropped::Owed, now);
    }
    m_owed.paid(station);
    m_owed.seenLate(station, now);
    ++m_owedDropped;
    r.ahead.clear();
    r.got.erase(0, *r.length);
    r.length.reset();
    r.paidOwed = true;
    return true;
}

Reply Link::judgement(Reading &r, std::string_view station, std::size_t dataChars, bool awaitLate)
{
    const LinkTime now = m_clock.now();
    if (traceDropped && !r.ahead.empty())
        traceDropped(r.ahead, Dropped::BeforeReply, now);
    const std::size_t replyEnd = r.length ? std::min(*r.length, r.got.size()) : r.got.size();
    if (trace && replyEnd > 0)
        trace('<', std::string_view(r.got).substr(0, replyEnd), now);
    if (traceDropped && r.got.size() > replyEnd)
        traceDropped(std::string_view(r.got).substr(replyEnd), Dropped::AfterReply, now);

    Reply out;
    out.received = r.ahead + r.got;
    if (r.gone) {
        // The rest of the reply went with the connection: the line is the reason, not the
        // station, and nothing sent before it came back can arrive any more.
        m_pending = Pending::Nothing;
        m_owed.clearAll();
        return out;
    }
    if (r.timedOut) {
        // A reply the wait ran out in is read out before the next request goes.
        m_onLine.see(r.got, now, m_protocol, dataChars);
        // Whatever came (noise, the tail of an earlier reply, the head of its own), the answer
        // may still come: the next exchange waits for it before it sends.
        if (awaitLate) {
            m_pending = Pending::AfterSilence;
            m_owed.owe(r.sentAt, station, r.paidOwed);
        }
    }
    if (out.received.empty())
        return out;
    out.kind = Reply::Kind::Bad;
    if (r.timedOut || !r.length || r.got.size() > *r.length) {
        // What is still on its way belongs to no request.
        if (m_pending == Pending::Nothing)
            m_pending = Pending::AfterBad;
        if (r.timedOut || !r.length)
            return out;
        // What came after the reply may have begun another.
        m_onLine.see(std::string_view(r.got).substr(*r.length), now, m_protocol, dataChars);
    }
    Reply judged =
        m_protocol.judge(std::string_view(r.got).substr(0, *r.length), station, dataChars);
    if (judged.kind == Reply::Kind::Bad)
        m_pending = Pending::AfterBad;
    judged.received = std::move(out.received);
    return judged;
}

void openLine(Link &link, const LineChoice &choice, const std::function<void()> &beforeOpen)
{
    CommPort &port = link.port();
    if (port.portOpen())
        port.setPortOpen(false);
    port.setCommPort(choice.comPort);
    port.setSettings(choice.line.text());
    port.setHandshaking(0);
    port.setInputLen(0);
    port.setOutBufferCount(0);
    port.setInBufferCount(0);
    link.setProtocol(choice.protocol);
    if (choice.replyLimit)
        link.setReplyLimit(*choice.replyLimit);
    if (beforeOpen)
        beforeOpen();
    port.setPortOpen(true);
}

void traceLines(Link &link, std::function<void(const std::string &line)> write, LinkTime origin)
{
    link.trace = [write, origin](char direction, std::string_view bytes, LinkTime at) {
        write(traceLine(direction, bytes, at, origin));
    };
    link.traceDropped = [write, origin](std::string_view bytes, Dropped why, LinkTime at) {
        write(droppedLine(bytes, why, at, origin));
    };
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
