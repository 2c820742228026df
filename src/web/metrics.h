#pragma once

#include "web/source.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The lines, the outputs and the named points in the Prometheus text exposition format. Each
// named point is a gauge of its own, so that its help text can carry its unit.
namespace orvane::web {

std::string metricsText(const std::vector<LineState> &lines,
                        const std::vector<OutputState> &outputs,
                        const std::vector<PointInfo> &points,
                        const std::vector<PointSample> &latest);

// The OPC UA door's sessions, subscriptions, writes by outcome, logins refused, and its server
// process's restarts and memory.
std::string opcuaMetricsText(const OpcuaState &state);

// The page's event streams: how many are open, and how many were ended for falling behind.
std::string streamMetricsText(int open, std::uint64_t dropped);

// The page's asks for a point's writes, and for its history, that found the recording unreadable.
std::string unreadMetricsText(std::uint64_t writes, std::uint64_t history);

// "orvane_point_" and the name with every character a metric name cannot hold turned into '_'.
std::string pointMetricName(const std::string &pointName);

// Why the gateway is not healthy: a line's port is not open or not polling, or an output fails
// (its own fault). Nothing while all is well.
std::optional<std::string> unhealthy(const std::vector<LineState> &lines,
                                     const std::vector<OutputState> &outputs);

} // namespace orvane::web
