#pragma once

#include <chrono>

namespace orvane {

// A reading of the link clock. Held as integer nanoseconds of a monotonic clock, so that the
// one-second reply limit keeps its resolution however long the program has been running.
using LinkTime = std::chrono::nanoseconds;

class LinkClock {
public:
    virtual ~LinkClock() = default;
    virtual LinkTime now() = 0;
};

class SteadyLinkClock final : public LinkClock {
public:
    LinkTime now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
};

} // namespace orvane
