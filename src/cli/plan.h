#pragma once

#include "cli/values.h"
#include "common/valuetype.h"
#include "device/catalogue.h"
#include "link/protocol.h"
#include "poll/points.h"
#include "poll/writeplanner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What orvane-link sends to write a run of points: the one write planner's plan (poll's), under
// the names the commands use.
namespace orvane::cli {

using Shape = poll::WriteShape;
using Point = poll::WritePoint;
using Typing = poll::Typing;
using Request = poll::WriteRequest;
using Plan = poll::WritePlan;

// write DEV VALUE...: one value a point from first, read as the point's type.
using poll::planWrite;
inline std::optional<Plan> planWrite(std::string_view station, const device::Address &first,
                                     const std::vector<std::string> &values, bool dword,
                                     std::string &why, const wire::Protocol &protocol = {})
{
    Typing typing;
    typing.dword = dword;
    return poll::planWrite(station, first, values, typing, why, device::kDefaultSeries, protocol);
}
// set DEV / reset DEV: one bit (X, Y, M, S, or the contact of a timer or counter).
std::optional<Plan> planBit(std::string_view station, const device::Address &bit, bool on,
                            std::string &why, device::Series series = device::kDefaultSeries,
                            const wire::Protocol &protocol = {});

using poll::parseDevice;

} // namespace orvane::cli
