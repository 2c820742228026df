#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Clocks, process figures and result lines shared by the benchmark programs.
namespace orvane::bench {

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process of the machine, so a parent
// and its child can compare readings.
std::int64_t monoNanos();
double monoSeconds();
// Sleeps until an absolute CLOCK_MONOTONIC reading.
void sleepUntil(std::int64_t monoNs);

// User + system CPU time of this process so far (all its threads), in seconds.
double selfCpuSeconds();
// Resident set now, and its peak so far, in KiB.
long rssKiB();
long peakRssKiB();

struct Summary {
    std::size_t n = 0;
    double mean = 0, min = 0, max = 0, median = 0, p99 = 0;
};
// Nearest-rank percentiles over a copy of the samples.
Summary summarise(std::vector<double> samples);

// One line of the results table, for scripts/bench.sh to collect:
//   ROW|measure|figure|target|met
void row(const std::string &measure, const std::string &figure, const std::string &target,
         bool met);

// printf into a std::string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The window needs no screen: unless the caller chose a platform, draw offscreen.
void useOffscreenByDefault();

} // namespace orvane::bench
