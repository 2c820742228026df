/*
 * Decides which readings count as changes: the filter looks up a point's state by station and
 * device, making it on first sight, and the state compares the reading with the last one kept,
 * which moves on only when a reading is kept.
 */
#include "poll/changerule.h"

#include "common/valuetype.h"

#include <cmath>

namespace orvane::poll {

namespace {

bool moved(std::optional<double> last, std::optional<double> now, double deadband)
{
    if (sameValue(last, now))
        return false;
    // Comparisons with NaN are false, so without this test a value turning into NaN would pass as
    // unmoved.
    if (deadband <= 0 || !last || !now || std::isnan(*last) || std::isnan(*now))
        return true;
    return std::fabs(*now - *last) >= deadband;
}

} // namespace

bool ChangeState::keep(std::optional<double> value, SampleStatus status, int nakCode,
                       std::chrono::system_clock::time_point time, const ChangeRule &rule)
{
    // Small steps add up because a dropped reading leaves m_value alone: with a deadband of 1 and
    // 10.0 kept, 10.6 is dropped and 11.2 kept.
    const bool changed = !m_seen || status != m_status || nakCode != m_nakCode ||
                         moved(m_value, value, rule.deadband);
    const bool due = rule.heartbeat && time - m_time >= *rule.heartbeat;
    if (!changed && !due)
        return false;
    m_seen = true;
    m_value = value;
    m_status = status;
    m_nakCode = nakCode;
    m_time = time;
    return true;
}

bool ChangeFilter::keep(const Sample &s, double deadband)
{
    // Device names are short enough to be kept in the string itself: the key costs no
    // allocation.
    const auto it = m_points.try_emplace(std::pair(s.station, s.device)).first;
    ChangeRule rule = m_rule;
    rule.deadband = deadband;
    return it->second.keep(s.value, s.status, s.nakCode, s.time, rule);
}

std::vector<Sample> ChangeFilter::filter(std::span<const Sample> samples)
{
    std::vector<Sample> kept;
    for (const Sample &s : samples)
        if (keep(s))
            kept.push_back(s);
    return kept;
}

} // namespace orvane::poll
