#pragma once

#include "poll/sample.h"

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The one change rule of every output that keeps only changes (orvane-link's --on-change, the
// broker's on-change publishing, the gateway's recording and broker): a point's sample is kept
// when it is the point's first, when its status (or refusal code) differs from the last one kept,
// when its value changed (by the point's deadband or more, when it has one), or when the
// heartbeat has passed since the last one kept, so that a quiet point still shows that it is
// read. Values are compared as shown: a deadband is in the shown value's units.
namespace orvane::poll {

struct ChangeRule {
    // An unchanged point is kept again once this long has passed since it was last kept.
    std::optional<std::chrono::milliseconds> heartbeat;
    // A value moved by less than this is no change; 0: every change of the value counts.
    double deadband = 0;
};

// What the rule remembers of one point: the last sample kept.
class ChangeState {
public:
    // Whether this reading is kept; a kept reading becomes the last. A value to or from no value,
    // or to or from NaN, is always a change; NaN to NaN none.
    bool keep(std::optional<double> value, SampleStatus status, int nakCode,
              std::chrono::system_clock::time_point time, const ChangeRule &rule);

private:
    bool m_seen = false;
    std::optional<double> m_value;
    SampleStatus m_status = SampleStatus::Ok;
    int m_nakCode = 0;
    std::chrono::system_clock::time_point m_time;
};

// The rule over the points of a stream of samples, each point by its station and device.
class ChangeFilter {
public:
    explicit ChangeFilter(std::optional<std::chrono::milliseconds> heartbeat = std::nullopt)
    {
        m_rule.heartbeat = heartbeat;
    }
    // Whether the sample is kept, under the heartbeat and the given deadband.
    bool keep(const Sample &sample, double deadband = 0);
    // The samples that are kept, in their order.
    std::vector<Sample> filter(std::span<const Sample> samples);

private:
    ChangeRule m_rule;
    std::map<std::pair<int, std::string>, ChangeState> m_points;
};

} // namespace orvane::poll
