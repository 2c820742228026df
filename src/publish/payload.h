#pragma once

#include "common/station.h"
#include "common/timetext.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The topics and payloads the publisher sends, in one place:
//   PREFIX/<station>/<device>       {"value": 123, "time": "...Z", "status": "ok"}, retained
//                                   (with "unit" after the value where a point has one)
//   PREFIX/<station>/<device>/set   a value to write (only points named writable)
//   PREFIX/<station>/<device>/set/result   {"result": "ok"|"refused", ...}
//   PREFIX/status                   "online" retained, "offline" as the will and at the end
//   PREFIX/status/dropped           how many messages the memory queue had to drop, retained
namespace orvane::publish {

inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

std::string pointTopic(std::string_view prefix, int station, std::string_view device);
// Why a topic prefix cannot be published under, or nothing when it can: it must be a topic MQTT
// carries (valid UTF-8 without control characters, no wildcard), with no empty level, and not
// begin with '$', which brokers keep for their own topics and drop from clients.
std::optional<std::string> topicPrefixProblem(std::string_view prefix);
std::string statusTopic(std::string_view prefix);
std::string droppedTopic(std::string_view prefix);
// The subscription that takes every point's set topic.
std::string setPattern(std::string_view prefix);

// A value as JSON: the value's one text (integers exactly, a float32 as its shortest text), null
// for no value and for what JSON cannot carry (NaN, the infinities).
std::string jsonNumber(std::optional<double> value);
// A JSON string with its quotes, every character that needs it escaped.
std::string jsonString(std::string_view text);

std::string samplePayload(std::optional<double> value, std::string_view time,
                          std::string_view status,
                          std::optional<std::string_view> unit = std::nullopt);
// The outcome of a set message: ok with the value as written, or refused and why with the value
// as sent; null for a value when there was none.
std::string resultPayload(bool ok, std::optional<std::string_view> value, std::string_view why,
                          std::string_view time);

} // namespace orvane::publish
