/*
 * Thins poll cycles by holding each sample against the last one kept for its station and device,
 * which is remembered from call to call.
 */
#include "record/onchange.h"

#include "common/valuetype.h"

namespace orvane::record {

std::vector<poll::Sample> OnChange::filter(const std::vector<poll::Sample> &cycle)
{
    std::vector<poll::Sample> kept;
    for (const auto &s : cycle) {
        auto [it, fresh] = m_last.try_emplace({s.station, s.device}, s);
        const poll::Sample &last = it->second;
        const bool changed = fresh || !sameValue(last.value, s.value) || last.status != s.status ||
                             last.nakCode != s.nakCode;
        // Time counts from the last kept sample, so a change restarts the heartbeat.
        const bool due = m_heartbeat && s.time - last.time >= *m_heartbeat;
        if (!changed && !due)
            continue;
        it->second = s;
        kept.push_back(s);
    }
    return kept;
}

} // namespace orvane::record
