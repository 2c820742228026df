/*
 * Samples enter a stage by take(), are scaled or thinned into a buffer of its own and leave by
 * pass(), while cycleEnd() runs straight on to the next consumers, even after requests of which
 * nothing was kept.
 */
#include "gateway/pipeline.h"

namespace orvane::gateway {

void Stage::cycleEnd(const poll::Cycle &cycle)
{
    for (poll::Consumer *next : m_next)
        next->cycleEnd(cycle);
}

void Stage::pass(std::span<const poll::Sample> samples)
{
    for (poll::Consumer *next : m_next)
        next->take(samples);
}

void ScaleStage::scale(poll::Sample &s) const
{
    if (!s.value)
        return;
    if (const Scaling *scaling = m_scalingOf(s.station, s.device); scaling && !scaling->identity())
        s.value = shownOf(*s.value, *scaling);
}

void ScaleStage::take(std::span<const poll::Sample> samples)
{
    // The consumers get a view of m_out, which the next take() overwrites: what they need longer
    // they must copy.
    m_out.assign(samples.begin(), samples.end());
    for (poll::Sample &s : m_out)
        scale(s);
    pass(m_out);
}

ChangeStage::ChangeStage(std::optional<std::chrono::milliseconds> heartbeat, DeadbandOf deadbandOf)
    : m_deadbandOf(std::move(deadbandOf))
{
    m_rule.heartbeat = heartbeat;
}

void ChangeStage::take(std::span<const poll::Sample> samples)
{
    m_kept.clear();
    for (const poll::Sample &s : samples) {
        auto [it, fresh] = m_points.try_emplace(std::pair(s.station, s.device));
        // Asked once, at the point's first sample; a deadband changed later is not seen here.
        if (fresh && m_deadbandOf)
            it->second.deadband = m_deadbandOf(s.station, s.device);
        m_rule.deadband = it->second.deadband;
        if (it->second.state.keep(s.value, s.status, s.nakCode, s.time, m_rule))
            m_kept.push_back(s);
    }
    if (!m_kept.empty())
        pass(m_kept);
}

} // namespace orvane::gateway
