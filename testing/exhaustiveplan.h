#pragma once

#include "poll/planner.h"

#include <QStringList>
#include <random>

// The best plans of a point list found by trying every one, for the planner's test and its
// benchmark: every way of cutting each group's wanted numbers into consecutive requests.
namespace orvane::test {

struct PlanCost {
    std::size_t chars = 0; // line characters of the requests and their replies
    std::size_t requests = 0;
};

struct Optimum {
    PlanCost leastTime;      // the least line time, and of those the fewest requests
    PlanCost fewestRequests; // the fewest requests, and of those the least line time
};

// Line characters of one read, counted from the frames by hand.
std::size_t handCountedChars(const wire::Protocol &protocol, poll::ReadKind kind, int count);

// Keep each group small: the search tries 2^(wanted numbers - 1) plans a group.
Optimum exhaustiveOptimum(const std::vector<poll::Point> &points, const wire::Protocol &protocol);

// The least line characters of any plan, for lists too large to enumerate: the same search over
// every cut of each group's wanted numbers, with the best rest remembered for each position.
// Without bitWords, bits are read only as bits.
std::size_t leastLineChars(const std::vector<poll::Point> &points, const wire::Protocol &protocol,
                           bool bitWords = true);

// A random point list of up to `most` runs, near the block boundaries and the request limits,
// on one or two stations.
QStringList randomPointRuns(std::mt19937 &rng, int most);
std::vector<poll::Point> pointsOfTexts(const QStringList &texts);

} // namespace orvane::test
