#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The one form a time is written in wherever a program stores or sends one (the sample store's
// time column, a message's "time"): ISO 8601 in UTC to the millisecond,
// "2026-12-24T08:00:00.123Z", which sorts as the times do.
namespace orvane {

using TimePoint = std::chrono::system_clock::time_point;

std::string isoUtc(TimePoint t);
// Exactly that form back; nothing for any other text or a date that does not exist.
std::optional<TimePoint> parseIsoUtc(std::string_view text);

} // namespace orvane
