#include "monitor/monitorcycle.h"

#include "device/address.h"
#include "device/catalogue.h"
#include "monitor/replydecode.h"

#include <algorithm>
#include <utility>

namespace orvane::monitor {

namespace {

using namespace std::chrono_literals;

// A step of waiting for a late answer lets the window handle its events at least this often.
constexpr LinkTime kLongestStep = 20ms;
// After a wait that got nothing at all, the answer may just be late (a station slowed by a long
// scan): it is awaited this long before the next request goes out.
constexpr LinkTime kLateGrace = 150ms;

bool startsAReply(std::string_view bytes)
{
    return bytes.find_first_of(std::string{wire::STX, wire::ACK, wire::NAK}) != bytes.npos;
}

// Whether the characters the count rule took make one reply exactly, its trailer in place. A
// stray character inside a reply meets the count one character early: the reply's last character
// is then still on the line, and a request sent now would collide with it on a 2-wire line. The
// window shows what it took all the same (its reading is lenient), but lets the line settle first.
bool holdsTogether(const wire::Protocol &protocol, std::string_view reply, std::size_t dataChars)
{
    const wire::Protocol::ReplyParts p = protocol.parse(reply, dataChars);
    return p.lead != 0 && reply.size() == p.length && p.endInPlace && p.trailerRight;
}

// Timers and counters: their value, then their contact.
bool hasContact(const PollSet &set)
{
    return set.type && set.type->hasContact;
}

} // namespace

Shown MonitorCycle::step(const PollSet &set, bool decimal, std::string_view station)
{
    Shown shown;
    if (m_state == State::Settling && !settleStep(set))
        return shown;
    poll(set, decimal, station, shown);
    return shown;
}

bool MonitorCycle::exchange(const PollSet &set, const std::string &body, WaitRule rule,
                            std::size_t dataChars)
{
    const std::optional<LinkTime> silentSentAt = std::exchange(m_silentSentAt, std::nullopt);
    const Waited w = m_link.exchangeQuietly(body, rule);
    m_sngSentAt = w.sentAt;
    m_dataChars = dataChars;
    const LinkTime now = m_link.clock().now();
    m_owed.forgetOverdue(now, m_link.replyLimit());
    if (!w.complete) {
        m_failedSet = set;
        m_owed.owe(w.sentAt);
        settleAfter(true);
        return false;
    }
    const LinkTime took = now - w.sentAt;
    if (m_owed.owes() ||
        (silentSentAt && (m_owed.lateStation({}, now) || !m_owed.asQuickAsItsAnswers({}, took)))) {
        // An earlier request is still owed its answer, or the request before this one got
        // nothing and this answer took longer than the station's answers do (or the station has
        // lately been seen answering after the limit): this may be an earlier request's late
        // answer. It is not shown, the station counts as one that answers late, and this request
        // is owed its own answer, which the settle waits for.
        m_owed.seenLate({}, now);
        m_failedSet = set;
        m_owed.paid({}, 1);
        m_owed.owe(w.sentAt);
        settleAfter(true);
        // Its own answer may come as late as any working station's. If none comes by then, this
        // answer was the station's own after all: the earlier requests went unanswered, and it
        // gives the measure of the station's answers.
        m_settleDeadline = w.sentAt + OwedAnswers::longestLateness(m_link.replyLimit());
        m_suspectTook = took;
        return false;
    }
    // The station answers in turn: requests before this one that it did not answer never will.
    m_owed.answered({}, took);
    m_strReply = w.reply;
    m_replyWhole = holdsTogether(m_link.protocol(), w.reply, dataChars);
    return true;
}

void MonitorCycle::settleUnlessWhole()
{
    if (!m_replyWhole && m_state != State::Settling)
        settleAfter(false);
}

void MonitorCycle::poll(const PollSet &set, bool decimal, std::string_view station, Shown &shown)
{
    const wire::Protocol &protocol = m_link.protocol();
    using device::PollWidth;
    const bool bit = set.width == PollWidth::Bit;
    const bool dword = set.width == PollWidth::Dword;
    if (bit) {
        if (!exchange(set, set.strPollCmd, protocol.bitReadWait(), 1))
            return;
        bitRule(station, shown);
        settleUnlessWhole();
    } else if (set.width == PollWidth::Word || dword) {
        const std::size_t digits = dword ? wire::kWideDigits : wire::kWordDigits;
        if (!exchange(set, set.strPollCmd, protocol.wordReadWait(digits), digits))
            return;
        if (!isFramedWordReply(m_strReply, digits)) {
            settleAfter(false);
            return;
        }
        if (dword) {
            // A register pair sends its low word first; a 32-bit counter is one point.
            m_strDword = dwordDigits(m_strReply, hasContact(set));
            shown.value = dwordText(m_strDword, decimal);
        } else {
            shown.value = wordText(m_strReply, decimal);
        }
        settleUnlessWhole();
    } else {
        // No address has set a reply kind yet: the request goes out, nothing is awaited.
        m_sngSentAt = m_link
                          .exchangeQuietly(set.strPollCmd, WaitRule::moreThan(-1),
                                           Link::Clearing::First, Link::Taking::Nothing)
                          .sentAt;
    }
    if (!hasContact(set) || m_state == State::Settling)
        return;
    if (!exchange(set, set.strStateCmd, protocol.bitReadWait(), 1))
        return;
    bitRule(station, shown);
    settleUnlessWhole();
}

void MonitorCycle::bitRule(std::string_view station, Shown &shown)
{
    switch (monitor::bitRule(m_strReply, station)) {
    case BitState::Off:
        shown.caption = "SET";
        break;
    case BitState::On:
        shown.caption = "RESET";
        break;
    case BitState::Mismatch:
        shown.value = "ONLINE ERROR";
        settleAfter(false);
        break;
    }
}

void MonitorCycle::settleAfter(bool timedOut)
{
    m_state = State::Settling;
    m_settleStart = m_link.clock().now();
    m_settleDeadline = m_settleStart + m_link.replyLimit();
    m_suspectTook.reset();
    m_lastArrival = m_settleStart;
    // A wait that ran out may still get its answer, whatever did arrive (noise, the tail of an
    // earlier reply, the head of its own).
    m_afterSilence = timedOut;
    m_sawArrival = false;
    m_onLine = {};
    if (timedOut && m_link.port().inBufferCount() > 0) {
        // What came within the wait is read as begun with the request: a reply begun then that
        // has not ended within a limit of it is no reply, and is not waited for again. Nor does
        // it tell that the station answers late. Characters that begin no reply (noise) are not
        // the answer, which may still come.
        const std::string dropped = m_link.drop(Dropped::Settling);
        m_onLine.see(dropped, m_sngSentAt, m_link.protocol(), m_dataChars);
        m_sawArrival = startsAReply(dropped);
        // A reply begun within the wait answers the oldest request owed: the station's own,
        // when nothing earlier is owed.
        m_owed.paid({}, m_onLine.begun);
    }
}

bool MonitorCycle::settleStep(const PollSet &set)
{
    CommPort &port = m_link.port();
    const LinkTime now = m_link.clock().now();
    m_owed.forgetOverdue(now, m_link.replyLimit());
    if (port.inBufferCount() > 0) {
        // Whatever comes now belongs to no request of ours.
        const std::string dropped = m_link.drop(Dropped::Settling);
        if (startsAReply(dropped))
            m_owed.seenLate({}, now);
        const int begun = m_onLine.begun;
        m_onLine.see(dropped, now, m_link.protocol(), m_dataChars);
        m_owed.paid({}, m_onLine.begun - begun);
        m_lastArrival = now;
        m_sawArrival = true;
    }
    m_onLine.expire(now, m_link.replyLimit());
    // A reply begun is read out by its length, up to one limit from its first character, and
    // not ended by a quiet gap: its rest would be taken by the next request.
    const bool replyOnLine = m_onLine.left > 0;
    if (replyOnLine)
        m_settleDeadline = std::max(m_settleDeadline, m_onLine.began + m_link.replyLimit());
    const LinkTime deadline = m_settleDeadline;
    // After an answer that was not shown the answers owed are awaited, so that the next
    // request's own can be told; so are they after a time-out at a station seen answering late.
    // After a time-out at another, the answer is awaited a moment, until something comes, and up
    // to the limit when the poll set has changed since. Then the next request goes out, and
    // whatever answers the owed requests still get is not shown for it.
    const bool awaitLate =
        m_afterSilence && m_owed.owes() &&
        (m_suspectTook || m_owed.lateStation({}, now) ||
         (!m_sawArrival && (!(set == m_failedSet) || now - m_settleStart < kLateGrace)));
    const LinkTime quietUntil = m_lastArrival + m_link.quietGap();
    if (deadline < now || (!replyOnLine && !awaitLate && !(now < quietUntil))) {
        m_state = State::Polling;
        if (m_afterSilence && m_onLine.begun == 0) {
            if (m_suspectTook) {
                // No other answer came: the one not shown was this request's own, and every
                // earlier request owed went unanswered.
                m_owed.answered({}, *m_suspectTook);
            } else if (OwedAnswers::Owed *last = m_owed.newest();
                       last && !last->silent && last->sentAt == m_sngSentAt &&
                       m_owed.silentRatherThanLate({}, now)) {
                // Nothing on the line since the request went out, from a station whose answers
                // come quickly: it went silent, and owes nothing.
                last->silent = true;
                m_silentSentAt = m_sngSentAt;
            }
        }
        return true;
    }
    const LinkTime until = std::min(deadline + LinkTime(1),
                                    awaitLate || replyOnLine ? now + kLongestStep : quietUntil);
    port.waitForInput(std::max(until - now, LinkTime(1)));
    return false;
}

} // namespace orvane::monitor
