#pragma once

#include "link/commport.h"
#include "link/linkclock.h"
#include "link/owedanswers.h"

#include "link/protocol.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

using wire::WaitRule;

inline constexpr LinkTime kReplyLimit = std::chrono::seconds(1);

// What a wait by a count rule (the window's exchanges) ended with.
struct Waited {
    bool complete = false;
    std::string reply; // everything received, when it was taken
    LinkTime sentAt{};
};

// Why received characters were thrown away rather than taken as an answer.
enum class Dropped {
    BeforeRequest, // still waiting when the next request was about to go out
    BeforeReply,   // ahead of the first character that begins a reply
    AfterReply,    // after a whole reply
    Settling,      // while the line settled after a time-out or a reply that was not the answer
    Owed,          // a reply while an earlier request to its station was owed an answer
};
std::string_view droppedWhy(Dropped why);

// A reply on its way over the line while it settles: begun by a character that begins a reply, it
// lasts as many characters as its first one says. A quiet gap inside it is a station that stalls
// mid-frame, not the end of the reply. Every settle reads the line by this one rule.
struct ReplyOnLine {
    std::size_t left = 0; // characters still to come; 0: no reply in progress
    LinkTime began{};
    bool ended = false; // a whole reply has gone by
    int begun = 0;      // how many replies have begun, the one in progress included
    std::string head;   // the lead and station field of the reply in progress, as far as come
    // ended, when given, hears the station field of each reply that has gone by whole.
    void see(std::string_view bytes, LinkTime at, const wire::Protocol &protocol,
             std::size_t dataChars,
             const std::function<void(std::string_view station)> &ended = {});
    // A reply that does not end within a limit of its first character is no reply: forgotten
    // once that has passed.
    void expire(LinkTime now, LinkTime limit)
    {
        if (left > 0 && began + limit < now)
            left = 0;
    }
};

// Every conversation with a station goes through here: clear, send, read the reply (by its shape,
// or by the count rule the window uses), let the line settle when what came was not the answer,
// and hand every byte both ways to the trace.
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
    // The reply limit: one second unless a caller asks for another, plus the message wait the
    // requests ask the station for.
    LinkTime replyLimit() const { return m_replyLimit + m_protocol.messageWaitTime(); }
    void setReplyLimit(LinkTime limit) { m_replyLimit = limit; }
    // How long the line must be quiet for a settle to end: a few character times.
    LinkTime quietGap() const;

    // Sees every frame written ('>') and every reply taken ('<'), with the clock reading.
    std::function<void(char direction, std::string_view bytes, LinkTime at)> trace;
    // Sees every received character that was thrown away, and why.
    std::function<void(std::string_view bytes, Dropped why, LinkTime at)> traceDropped;

    // ---- The exchange by shape -------------------------------------------------------------
    //
    // Sends the body and reads its reply: a data reply of dataChars data characters, an
    // acknowledgement or a refusal, within the reply limit. Characters ahead of the reply's first
    // character are dropped. With a first-character limit, a reply that has not begun by then is
    // no answer. Before the request goes out, the line settles if the last exchange timed out,
    // got something that was not a whole reply, or left characters behind: an answer that comes
    // after its wait gave up is dropped, never taken for the next request. After a time-out,
    // whatever did arrive (noise, the tail of an earlier reply, the head of its own), the
    // request's own answer may still come and is awaited as after silence. The request is then
    // owed its answer: a whole reply from its station that comes while an earlier request to it
    // is owed one is taken as the earlier one's (dropped and counted), and the request waits on
    // for its own. A device that goes
    // before the reply is whole (a device server closing the connection) makes it no answer,
    // with what did come in received, once the limit has run out. Throws PortError when the port
    // cannot send.
    Reply exchange(std::string_view station, std::string_view body, std::size_t dataChars,
                   std::optional<LinkTime> firstCharLimit = std::nullopt);
    // Characters received since the link was made, dropped ones included.
    long receivedTotal() const { return m_receivedTotal; }
    // Replies a request's wait dropped as the answers owed to earlier requests.
    long owedAnswersDropped() const { return m_owedDropped; }

    // ---- The exchange by count rule --------------------------------------------------------
    //
    // The window's form: clear first (unless told not to), send, wait until the received count
    // meets the rule or the limit passes, and take the reply when complete and asked to. Throws
    // PortError when the port cannot send.
    enum class Clearing { First, None };
    // What is taken into Waited::reply: the reply when the rule was met; whatever arrived, met
    // or not (for a caller that judges what came either way); or nothing, the reply left for the
    // next clearing to discard. The trace sees what arrived in every case.
    enum class Taking { Whole, Anything, Nothing };
    Waited exchangeByRule(std::string_view body, WaitRule rule, Clearing clearing = Clearing::First,
                          Taking taking = Taking::Whole);
    // The same for a caller that reports no failure: a port that cannot send waits out the limit
    // as for a station that does not answer.
    Waited exchangeQuietly(std::string_view body, WaitRule rule,
                           Clearing clearing = Clearing::First, Taking taking = Taking::Whole);
    // Throws away whatever has been received, for the trace with the reason; returns it.
    std::string drop(Dropped why);
    // Lets the line settle now, as before a request: for a program that ends, so that its trace
    // holds what was still on its way.
    void settleNow();

    // ---- The steps -------------------------------------------------------------------------
    // Empties the receive and the transmit buffer; what was still received goes to the trace as
    // dropped.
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
    // Everything received so far, for the trace as taken.
    std::string takeReply();

private:
    // What an exchange by shape has read so far.
    struct Reading {
        std::string ahead; // characters before the first one that begins a reply
        std::string got;   // the reply from its first character on
        std::optional<std::size_t> length;
        bool timedOut = false;
        bool gone = false; // the device went away before the reply was whole
        bool napped = false;
        LinkTime sentAt{};
        bool paidOwed = false; // a reply in the wait was taken as an earlier request's
    };
    // The steps of the exchange by shape, in order: the first character that begins a reply
    // (those before it set aside), the length it gives, the rest of the reply, the judgement.
    bool readLead(Reading &r, std::size_t dataChars, LinkTime firstDeadline,
                  LinkTime wholeDeadline);
    bool readRest(Reading &r, LinkTime wholeDeadline);
    // Whether the whole reply read is the answer owed to an earlier request to the station: then
    // it is dropped, and what came after it is read on as the request's own.
    bool tookOwed(Reading &r, std::string_view station, std::size_t dataChars);
    Reply judgement(Reading &r, std::string_view station, std::size_t dataChars, bool awaitLate);
    // Waits for more characters, at most until the deadline, and reads them into the reply:
    // false when the deadline has passed, with whether the device had gone in the reading.
    bool awaitMore(Reading &r, LinkTime deadline, std::size_t missing);

    // What becomes of received characters: taken as a reply, looked at and left in place,
    // dropped, cleared from the port before a request (dropped, in one read of the port), or
    // read into an exchange by shape (traced when it is judged).
    enum class Fate { Taken, Kept, Dropped, Cleared, Read };
    // The one place received characters are taken from the port, counted and traced: each
    // character once, even when it was looked at before it was taken.
    std::string receive(Fate fate, Dropped why = Dropped::Settling);

    enum class Pending { Nothing, AfterSilence, AfterBad };
    // Lets the line settle before the next request: drops what arrives until the line has been
    // quiet for the gap; after a time-out first waits for the answers owed, up to one limit after
    // the wait that gave up (up to the longest lateness for a request whose wait took an earlier
    // one's answer: when none comes, that answer was its own, and the earlier requests went
    // unanswered). Each reply that goes by pays the oldest request its station owes. A
    // reply that begins meanwhile is read out by its length, up to one limit from its first
    // character, before the gap is looked for. With a station, the wait for a late answer is
    // made only before a request to the station that timed out: another station's reply names
    // that station, so a late answer cannot be taken for it, and the other stations need not
    // wait (but a reply already on the line is read out all the same).
    void settle(std::optional<std::string_view> station = std::nullopt);
    void finishWait(Waited &w, Taking taking);
    std::size_t alreadyTraced(std::string_view got) const;

    CommPort &m_port;
    LinkClock &m_clock;
    wire::Protocol m_protocol;
    LinkTime m_replyLimit = kReplyLimit;
    Pending m_pending = Pending::Nothing;
    OwedAnswers m_owed;
    long m_owedDropped = 0;
    // The data length of the last exchange by shape, which a reply on the line is read by.
    std::size_t m_lastDataChars = 0;
    // What the last exchange left of a reply in progress when its wait ran out.
    ReplyOnLine m_onLine;
    long m_receivedTotal = 0;
    // What waits in the receive buffer that the trace has seen already.
    std::string m_peeked;
};

// What a program opens its line with: the port's number, the line's settings, the framing and
// the reply limit (the message wait is added to it; unset, the link keeps the one it has).
struct LineChoice {
    int comPort = 1;
    LineSettings line;
    wire::Protocol protocol;
    std::optional<LinkTime> replyLimit;
};

// The one way a program opens its line: the port closed if it was open, set up (port number,
// settings, no handshaking, whole input, both buffers empty) and opened, and the link given the
// framing and the reply limit. beforeOpen runs just before the open, when the set-up took (the
// window forgets its monitor state there). Throws PortError, the port then closed.
void openLine(Link &link, const LineChoice &choice, const std::function<void()> &beforeOpen = {});

// Hands the link's trace to a writer of lines, sent and taken characters as traceLine writes
// them and dropped ones as droppedLine does, the time counted from origin.
void traceLines(Link &link, std::function<void(const std::string &line)> write, LinkTime origin);

// One line of a trace of the link: the clock reading in seconds from origin, ">" for a frame sent
// or "<" for a reply taken, and the bytes with their control characters named:
// "12.345678 > <ENQ>00FFWR0D0010012B".
std::string traceLine(char direction, std::string_view bytes, LinkTime at, LinkTime origin);
// A line for characters dropped: "12.345678 x <STX>00FF0064 (dropped: after a time-out)".
std::string droppedLine(std::string_view bytes, Dropped why, LinkTime at, LinkTime origin);

} // namespace orvane
