#pragma once

#include "poll/points.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What orvane-link prints: values, watch rows, times.
namespace orvane::cli {

// A point's value as read and watch print it, by its type: whole numbers in decimal, float32 as
// the shortest text that reads back as the same float; with hex, the bits its type stores (words
// as 0x and four digits, 32-bit values as 0x and eight); bits as 0 or 1.
std::string pointValueText(poll::ValueType type, double v, bool hex);

// watch: the CSV header "time,D10,D11", ending in '\n'.
std::string csvHeader(const std::vector<std::string> &names);

// A local time as ISO 8601 to the millisecond: "2026-12-22T10:15:30.123".
std::string isoLocalTime(std::chrono::system_clock::time_point t);

} // namespace orvane::cli
