#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Times as the recorder's file holds them and as a user gives them.
namespace orvane::record {

using TimePoint = std::chrono::system_clock::time_point;

// ISO 8601 in UTC to the millisecond, "2026-12-24T08:00:00.123Z": the form of the file's time
// column, which sorts as the times do.
std::string isoUtc(TimePoint t);
// The file's own form back; nothing for any other text.
std::optional<TimePoint> parseIsoUtc(std::string_view text);

// --since and --until: ISO 8601 ("2026-12-24T08:00", "2026-12-24T08:00:00.5Z",
// "2026-12-24T09:00:00+01:00", "2026-12-24"; without a zone the local time), "now", or a time
// relative to now: "-1h", "-30m", "-90s", "-2d", "-1.5h". Nothing, with the reason, otherwise.
std::optional<TimePoint> parseUserTime(std::string_view text, TimePoint now, std::string &why);

} // namespace orvane::record
