#pragma once

#include <optional>
#include <string>
#include <string_view>

// The gateway's topics beyond the samples, and Home Assistant's discovery messages for its
// points: pure builders, so that what a subscriber reads is decided in one place.
//   PREFIX/<name>                       a named point's samples
//   PREFIX/<line>/<HH>/<DEV>            an unnamed point's samples (under the line's prefix)
//   PREFIX/<line>/<HH>/availability     "online" / "offline", retained
//   <the point's topic>/get             any payload: the point is read at once
//   <discovery>/<component>/orvane_<line>_<HH>/<object_id>/config   retained
namespace orvane::gateway {

// What discovery and the topics need of one point.
struct TopicPoint {
    std::string line;
    int station = 0;
    std::string device; // "D100"
    std::string name;   // empty for an unnamed point
    std::string unit;
    bool bit = false;
    bool writable = false;
    double scale = 1.0;
    // The shown range, for a writable word (Home Assistant's number takes 1 to 100 otherwise).
    double min = 0, max = 0;
};

// The prefix the publisher of a line publishes under.
std::string linePrefix(std::string_view prefix, std::string_view line);
std::string stateTopic(std::string_view prefix, const TopicPoint &point);
std::string availabilityTopic(std::string_view prefix, std::string_view line, int station);
std::string getTopic(std::string_view prefix, const TopicPoint &point);
// The point a get topic names, as line, station and device; nothing for any other topic.
struct GetTarget {
    std::string line;
    int station = 0;
    std::string device;
    bool operator==(const GetTarget &) const = default;
};
std::optional<GetTarget> parseGetTopic(std::string_view prefix, std::string_view topic);

// "sensor", "binary_sensor", "number" or "switch".
std::string_view componentOf(const TopicPoint &point);
// The last part of the discovery topic and of the unique id: the name with '/' as '_', or the
// device.
std::string objectId(const TopicPoint &point);
std::string discoveryTopic(std::string_view discovery, const TopicPoint &point);
// The retained config message. model is the PLC's type code once read, empty before.
std::string discoveryPayload(std::string_view prefix, const TopicPoint &point,
                             std::string_view model);
// Where Home Assistant says it has (re)started.
std::string discoveryStatusTopic(std::string_view discovery);

} // namespace orvane::gateway
