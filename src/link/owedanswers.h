#pragma once

#include "link/linkclock.h"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The requests on a line that timed out while their answers may still come. A station answers in
// the order it was asked, so each reply from it pays the oldest request it owes; a request is owed
// its answer for kLongestLatenessLimits reply limits from when it went out, since an answer later
// than that is beyond any working station. A reply carries nothing that would tell one answer
// from another: one that comes while an earlier request to its station is owed an answer cannot
// be proven to be the later request's own, and is taken as the earlier one's.
//
// A request that got nothing at all, from a station whose answers come quickly, may be taken for
// one the station did not answer (it went silent) once the line has stayed quiet after it: it
// owes nothing, and the next answer is taken if it comes as quickly as the station's answers
// do. The slower a station's answers, the likelier a late answer to the one request comes as
// quickly after the next; so only a station whose answers come within a small part of the limit,
// and that has not lately been seen answering after the limit.
class OwedAnswers {
public:
    static constexpr int kLongestLatenessLimits = 4;
    static LinkTime longestLateness(LinkTime replyLimit)
    {
        return kLongestLatenessLimits * replyLimit;
    }

    struct Owed {
        LinkTime sentAt;
        std::string station;
        // Taken for one the station did not answer: it went silent, and owes nothing.
        bool silent = false;
        // A reply came in its wait that paid an earlier request: that reply may have been its
        // own, the earlier one unanswered.
        bool paidAnother = false;
    };

    // A station seen answering after the limit counts as late for this long after that.
    static constexpr LinkTime kLateMemory = std::chrono::seconds(30);
    // How much longer than twice the last answer's time an answer may take and still be taken,
    // right after a request taken for unanswered.
    static constexpr LinkTime kAnswerJitter = std::chrono::milliseconds(20);
    // A station whose answers take at most about half of this may go silent rather than late.
    static constexpr LinkTime kQuickAnswers = std::chrono::milliseconds(150);

    void owe(LinkTime sentAt, std::string_view station = {}, bool paidAnother = false)
    {
        m_owed.push_back({sentAt, std::string(station), false, paidAnother});
    }
    // Forgets the requests whose answers would by now be later than any working station's.
    void forgetOverdue(LinkTime now, LinkTime replyLimit);
    // Whether the station owes an answer to a request not taken for unanswered.
    bool owes(std::string_view station = {}) const;
    // A reply from the station pays the oldest request it owes. One after a request taken for
    // unanswered may be that request's answer: the station was late, not silent, and its
    // requests are owed their answers again, in their turn.
    // Returns how many requests the replies paid.
    int paid(std::string_view station = {}, int replies = 1);
    // The station answered in turn, or its requests went unanswered: it owes nothing.
    void clear(std::string_view station = {});
    void clearAll() { m_owed.clear(); }
    // The station answered in turn, its answer taking took: it owes nothing.
    void answered(std::string_view station, LinkTime took);
    // An answer from the station came after its wait had given up.
    void seenLate(std::string_view station, LinkTime now) { pace(station).lateSeenAt = now; }
    bool lateStation(std::string_view station, LinkTime now) const;
    // Whether an answer that took this long came as quickly as the station's answers do.
    bool asQuickAsItsAnswers(std::string_view station, LinkTime took) const;
    // Whether a request that got nothing by now, from the station, went unanswered rather than
    // late.
    bool silentRatherThanLate(std::string_view station, LinkTime now) const;
    // The station's latest request owed, if any.
    Owed *newest(std::string_view station = {});
    // Oldest first.
    const std::deque<Owed> &all() const { return m_owed; }

private:
    struct Pace {
        std::optional<LinkTime> lastTook;   // how long the last answer taken took
        std::optional<LinkTime> lateSeenAt; // when an answer last came after its wait gave up
    };
    Pace &pace(std::string_view station);
    const Pace *paceOf(std::string_view station) const;

    std::deque<Owed> m_owed;
    std::map<std::string, Pace, std::less<>> m_pace;
};

} // namespace orvane
