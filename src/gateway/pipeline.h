#pragma once

#include "gateway/scaling.h"
#include "poll/changerule.h"
#include "poll/consumer.h"

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// A line's samples on their way from the run loop to the outputs, as a chain of consumers: the
// scaling (once, for every output), then for each output that keeps only changes its change rule
// (once), then the output. Each stage hands what it passes to the stages after it.
namespace orvane::gateway {

class Stage : public poll::Consumer {
public:
    // Appends a consumer after this stage; it must outlive the stage's use.
    void to(poll::Consumer &next) { m_next.push_back(&next); }
    void cycleEnd(const poll::Cycle &cycle) override;

protected:
    void pass(std::span<const poll::Sample> samples);

private:
    std::vector<poll::Consumer *> m_next;
};

// Raw values to shown ones. A point without scaling, or not known, passes unchanged.
class ScaleStage : public Stage {
public:
    using ScalingOf = std::function<const Scaling *(int station, const std::string &device)>;
    explicit ScaleStage(ScalingOf scalingOf) : m_scalingOf(std::move(scalingOf)) {}
    void take(std::span<const poll::Sample> samples) override;
    // One sample scaled as take() scales it (a read on demand, outside the chain).
    void scale(poll::Sample &sample) const;

private:
    ScalingOf m_scalingOf;
    std::vector<poll::Sample> m_out;
};

// The change rule of one output: each point under the output's heartbeat and its own deadband.
class ChangeStage : public Stage {
public:
    using DeadbandOf = std::function<double(int station, const std::string &device)>;
    ChangeStage(std::optional<std::chrono::milliseconds> heartbeat, DeadbandOf deadbandOf);
    void take(std::span<const poll::Sample> samples) override;

private:
    struct Point {
        poll::ChangeState state;
        double deadband = 0;
    };
    poll::ChangeRule m_rule;
    DeadbandOf m_deadbandOf;
    std::map<std::pair<int, std::string>, Point> m_points;
    std::vector<poll::Sample> m_kept;
};

// The end of a chain: a function given each request's samples.
class SinkStage : public poll::Consumer {
public:
    using Take = std::function<void(std::span<const poll::Sample>)>;
    explicit SinkStage(Take take) : m_take(std::move(take)) {}
    void take(std::span<const poll::Sample> samples) override
    {
        if (!samples.empty())
            m_take(samples);
    }

private:
    Take m_take;
};

} // namespace orvane::gateway
