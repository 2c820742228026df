#pragma once

#include "common/timetext.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Times as a user gives them to history and plot.
namespace orvane::record {

using orvane::TimePoint;

// --since and --until: ISO 8601 ("2026-12-24T08:00", "2026-12-24T08:00:00.5Z",
// "2026-12-24T09:00:00+01:00", "2026-12-24"; without a zone the local time), "now", or a time
// relative to now: "-1h", "-30m", "-90s", "-2d", "-1.5h". Nothing, with the reason, otherwise; a
// local time that the clocks skip (the hour put forward for daylight saving) is named as such.
std::optional<TimePoint> parseUserTime(std::string_view text, TimePoint now, std::string &why);

} // namespace orvane::record
