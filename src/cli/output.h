#pragma once

#include "cli/plan.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What orvane-link prints: values, watch rows, times.
namespace orvane::cli {

// A point's value as the user reads it: bits 0 or 1; words as signed 16-bit decimal, pairs and
// 32-bit counters as signed 32-bit decimal; with hex, words as 0x and four digits, 32-bit values
// as 0x and eight (bits stay 0 or 1).
std::string valueText(Shape shape, std::uint32_t raw, bool hex);
// A point's value by its type: whole numbers in decimal, float32 as the shortest text that reads
// back as the same float; with hex, the bits (a float32's too) as 0x and four or eight digits.
std::string valueText(const Point &point, std::uint32_t raw, bool hex);

// read: one "DEV=VALUE" a line, each ending in '\n'.
std::string readLines(const Plan &plan, const std::vector<std::uint32_t> &values, bool hex);

// watch: the points' names ("D10", "X17"), the CSV header "time,D10,D11", and one row a sample,
// "2026-12-22T10:15:30.123 D10=5 D11=7" or "2026-12-22T10:15:30.123,5,7", with empty fields
// for points that did not come back. Each ends in '\n'.
std::vector<std::string> pointNames(const Plan &plan);
std::string csvHeader(const std::vector<std::string> &names);
std::string watchRow(std::string_view time, const Plan &plan,
                     const std::vector<std::optional<std::uint32_t>> &values, bool hex, bool csv);

// A local time as ISO 8601 to the millisecond: "2026-12-22T10:15:30.123".
std::string isoLocalTime(std::chrono::system_clock::time_point t);

} // namespace orvane::cli
