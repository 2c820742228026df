#pragma once

#include "poll/sample.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// --on-change: a point's sample is kept when its value or status differs from the last one kept
// for the point, or when the heartbeat has passed since then, so that a quiet point still shows
// that it was read.
namespace orvane::record {

class OnChange {
public:
    // Without a heartbeat, only changes are kept.
    explicit OnChange(std::optional<std::chrono::milliseconds> heartbeat = std::nullopt)
        : m_heartbeat(heartbeat)
    {
    }
    // The samples of one cycle that are to be kept, in their order.
    std::vector<poll::Sample> filter(const std::vector<poll::Sample> &cycle);

private:
    std::optional<std::chrono::milliseconds> m_heartbeat;
    std::map<std::pair<int, std::string>, poll::Sample> m_last;
};

} // namespace orvane::record
