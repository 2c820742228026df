#pragma once

#include "cli/plan.h"
#include "cli/session.h"
#include "poll/sample.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A stand-in for the poller that the publish command reads its samples from until the poller
// takes its place: each point run read through the client's own session, one plan a run, one
// sample a point. Point runs are [HH:]DEV[:COUNT[:TYPE]] with the types int16 (the default for
// words) and bit (for bit devices) only.
namespace orvane::cli {

struct PointRun {
    std::string station; // two hexadecimal digits, as in a request
    device::Address first;
    int count = 1;
};

std::optional<PointRun> parsePointRun(std::string_view text, const std::string &defaultStation,
                                      std::string &why);

class SampleSource {
public:
    // Plans every run; nothing, with the reason, when one cannot be read.
    static std::optional<SampleSource> make(Link &link, const std::vector<PointRun> &runs,
                                            std::string &why);
    // One poll cycle: every point once, time-stamped by the wall clock when its request went.
    // Throws PortError when the port cannot send.
    std::vector<poll::Sample>
    cycle(const std::function<std::chrono::system_clock::time_point()> &wallClock);

private:
    struct Run {
        int station;
        std::string stationText;
        Plan plan;
    };
    explicit SampleSource(Link &link) : m_link(&link) {}
    Link *m_link;
    std::vector<Run> m_runs;
};

} // namespace orvane::cli
