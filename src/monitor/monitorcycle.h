#pragma once

#include "device/address.h"
#include "device/catalogue.h"
#include "link/exchange.h"
#include "link/owedanswers.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::monitor {

// What the monitor polls: the requests that the last accepted address built, the width of its
// value and the type of its device. Decoding and the contact exchange follow this device, never
// the letter of a text typed since.
struct PollSet {
    std::string strPollCmd;
    std::string strStateCmd;
    device::PollWidth width = device::PollWidth::None;
    const device::DeviceType *type = nullptr;
    bool operator==(const PollSet &) const = default;
};

// What a step leaves for the window to show; nothing where the display stays as it was.
struct Shown {
    std::optional<std::string> value;   // the value box
    std::optional<std::string> caption; // the SET/RESET button
    bool operator==(const Shown &) const = default;
};

// One poll cycle after another: the value exchange and, for timers and counters, the contact
// exchange, decoded into what the window shows.
//
// A reply that comes after its wait has given up, or characters that trail a reply, arrive
// after the next exchange has cleared the buffers and would be counted as its own reply: a value
// could be shown for another device, or a station that answered one poll late once would be
// read one poll behind from then on. So after a time-out, a reply that does not hold together
// (its framing, or its trailer: a stray character inside a reply meets the count while the
// reply's last character is still on the line), or a bit reply that matches neither state, the
// cycle first lets the line settle before it sends again: it discards
// whatever arrives until the line has been quiet for a few character times, and never longer
// than one reply limit. A reply begun meanwhile is read out by its length.
//
// Every request that timed out is owed its answer until a reply has come for it (a station
// answers in the order it was asked), or until the longest lateness allowed has passed: format 1
// carries nothing that would tell one answer from another, so an answer that comes while an
// earlier request is still owed one cannot be proven to be the current request's and is not
// shown; the cycle then waits until the owed answers have come. A request that got nothing at
// all, from a station whose answers come quickly, owes nothing once its settle has passed with
// nothing on the line: the station went silent, and the next answer is shown if it comes as
// quickly as the station's answers do. After an exchange that got no answer at all, the settle
// waits a moment for it before it looks for the quiet gap, and up to the limit while something
// is owed when the poll set has changed since (a late answer would be shown for another device)
// or the station has lately been seen answering after the limit; it waits no longer than that
// however late the station has been, since what comes later is owed and not shown. A silent
// station is thus still polled about once a second. The settle is made of short steps, so that
// the window handles its events between them.
class MonitorCycle {
public:
    enum class State { Polling, Settling };

    explicit MonitorCycle(Link &link) : m_link(link) {}

    // One step: a poll cycle, or one short step of settling (which goes on to poll once the line
    // is quiet). decimal: the decimal display is chosen; station: the station text now.
    Shown step(const PollSet &set, bool decimal, std::string_view station);

    State state() const { return m_state; }
    // Forgets a settle in progress (the port was set up again).
    void reset() { m_state = State::Polling; }

    // The window's state variables that a cycle writes.
    const std::string &strReply() const { return m_strReply; }
    const std::string &strDword() const { return m_strDword; }
    LinkTime sngSentAt() const { return m_sngSentAt; }

private:
    void poll(const PollSet &set, bool decimal, std::string_view station, Shown &shown);
    // One exchange of a reply with dataChars data characters; a time-out starts a settle and
    // remembers the poll set it failed for.
    bool exchange(const PollSet &set, const std::string &body, WaitRule rule,
                  std::size_t dataChars);
    // A reply taken that is not one whole reply may still be arriving: the line settles before
    // the next request.
    void settleUnlessWhole();
    void bitRule(std::string_view station, Shown &shown);
    void settleAfter(bool timedOut);
    // Returns true when the settle is over and polling may go on.
    bool settleStep(const PollSet &set);

    Link &m_link;
    State m_state = State::Polling;
    std::string m_strReply;
    bool m_replyWhole = true; // m_strReply is one whole reply, its trailer in place
    std::string m_strDword;
    LinkTime m_sngSentAt{};

    // Every request that timed out, while its answer may still come.
    OwedAnswers m_owed;

    // The settle in progress.
    LinkTime m_settleStart{};
    LinkTime m_lastArrival{};
    bool m_afterSilence = false; // the exchange timed out: its answer may still come
    bool m_sawArrival = false;
    ReplyOnLine m_onLine;
    // The data length of the last exchange, which a reply on the line is read by.
    std::size_t m_dataChars = 0;
    PollSet m_failedSet;
    // The send time of the last request, when it got nothing at all from a station gone silent.
    std::optional<LinkTime> m_silentSentAt;
    // The settle in progress ends by then at the latest.
    LinkTime m_settleDeadline{};
    // How long an answer not shown took, while the settle waits for the answers owed.
    std::optional<LinkTime> m_suspectTook;
};

} // namespace orvane::monitor
