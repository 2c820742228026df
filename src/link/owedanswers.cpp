/*
 * Keeps the timed-out requests of a line, oldest first, and beside them how quickly stations
 * answered. Replies strike a station's entries from the front; the recorded times decide whether
 * an unanswered request may count as silent. Clearing a station's debts leaves its times in place.
 */
#include "link/owedanswers.h"

#include <algorithm>

namespace orvane {

void OwedAnswers::forgetOverdue(LinkTime now, LinkTime replyLimit)
{
    const LinkTime longest = longestLateness(replyLimit);
    // Strictly less: with a 1 s limit, a request sent at 10 s is still owed at 14 s.
    std::erase_if(m_owed, [&](const Owed &o) { return o.sentAt + longest < now; });
}

bool OwedAnswers::owes(std::string_view station) const
{
    return std::any_of(m_owed.begin(), m_owed.end(),
                       [&](const Owed &o) { return o.station == station && !o.silent; });
}

int OwedAnswers::paid(std::string_view station, int replies)
{
    int paid = 0;
    if (replies <= 0)
        return paid;
    // Lifted before anything is erased, so entries these replies don't pay count in owes() again.
    for (Owed &o : m_owed)
        if (o.station == station)
            o.silent = false;
    for (auto it = m_owed.begin(); replies > 0 && it != m_owed.end();) {
        if (it->station == station) {
            it = m_owed.erase(it);
            --replies;
            ++paid;
        } else {
            ++it;
        }
    }
    return paid;
}

void OwedAnswers::clear(std::string_view station)
{
    std::erase_if(m_owed, [&](const Owed &o) { return o.station == station; });
}

OwedAnswers::Owed *OwedAnswers::newest(std::string_view station)
{
    // The pointer returned goes into m_owed, so erasing entries can invalidate it.
    for (auto it = m_owed.rbegin(); it != m_owed.rend(); ++it)
        if (it->station == station)
            return &*it;
    return nullptr;
}

OwedAnswers::Pace &OwedAnswers::pace(std::string_view station)
{
    auto it = m_pace.find(station);
    if (it == m_pace.end())
        it = m_pace.emplace(std::string(station), Pace{}).first;
    return it->second;
}

const OwedAnswers::Pace *OwedAnswers::paceOf(std::string_view station) const
{
    const auto it = m_pace.find(station);
    return it == m_pace.end() ? nullptr : &it->second;
}

void OwedAnswers::answered(std::string_view station, LinkTime took)
{
    clear(station);
    pace(station).lastTook = took;
}

bool OwedAnswers::lateStation(std::string_view station, LinkTime now) const
{
    const Pace *p = paceOf(station);
    return p && p->lateSeenAt && now - *p->lateSeenAt < kLateMemory;
}

bool OwedAnswers::asQuickAsItsAnswers(std::string_view station, LinkTime took) const
{
    const Pace *p = paceOf(station);
    // After a 30 ms answer, up to 80 ms passes; with none recorded, nothing does.
    return p && p->lastTook && took <= 2 * *p->lastTook + kAnswerJitter;
}

bool OwedAnswers::silentRatherThanLate(std::string_view station, LinkTime now) const
{
    const Pace *p = paceOf(station);
    // The last answer may have taken 65 ms at most (2 * 65 + 20 = 150); having none recorded
    // passes too.
    return !lateStation(station, now) &&
           (!p || !p->lastTook || 2 * *p->lastTook + kAnswerJitter <= kQuickAnswers);
}

} // namespace orvane
