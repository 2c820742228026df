/*
 * Builds the MQTT topics under which a point is published, asked for and announced, and the JSON
 * that announces it. The state topic is the base: the get topic and the payload's command topic
 * append a suffix to it. parseGetTopic goes the other way, from a get topic to line, station and
 * device. The discovery topic and payload share the same device and object ids, so a change to
 * either id shows in both. Everything here is a plain function of its arguments, with no state
 * kept between calls.
 */
#include "gateway/discovery.h"

#include "common/numbers.h"
#include "publish/payload.h"

namespace orvane::gateway {

using publish::jsonNumber;
using publish::jsonString;

std::string linePrefix(std::string_view prefix, std::string_view line)
{
    return std::string(prefix) + "/" + std::string(line);
}

std::string stateTopic(std::string_view prefix, const TopicPoint &p)
{
    // A named point is known by its name alone: moving it to another line or station keeps its
    // topic.
    if (!p.name.empty())
        return std::string(prefix) + "/" + p.name;
    return publish::pointTopic(linePrefix(prefix, p.line), p.station, p.device);
}

std::string availabilityTopic(std::string_view prefix, std::string_view line, int station)
{
    return linePrefix(prefix, line) + "/" + stationText(station) + "/availability";
}

std::string getTopic(std::string_view prefix, const TopicPoint &p)
{
    return stateTopic(prefix, p) + "/get";
}

// Matches the form that getTopic gives an unnamed point. PREFIX/tank/get has too few parts and
// gives nullopt. Whether the line or the device exists is not checked here.
std::optional<GetTarget> parseGetTopic(std::string_view prefix, std::string_view topic)
{
    // PREFIX / line / HH / DEV / get, each part without '/'.
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix ||
        topic[prefix.size()] != '/')
        return std::nullopt;
    std::string_view rest = topic.substr(prefix.size() + 1);
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        const auto slash = rest.find('/');
        // The first three parts must be followed by a slash and the fourth must not, so both a
        // missing and an extra level are refused.
        if ((i < 3) != (slash != rest.npos))
            return std::nullopt;
        parts[i] = rest.substr(0, slash);
        if (parts[i].empty())
            return std::nullopt;
        rest = i < 3 ? rest.substr(slash + 1) : std::string_view();
    }
    if (parts[3] != "get" || parts[1].size() != 2)
        return std::nullopt;
    const auto st = hexValue(parts[1], HexLetters::Upper);
    // Only the station as the topics print it: no alias reaches the same point.
    if (!st || *st > 0x0F || stationText(static_cast<int>(*st)) != parts[1])
        return std::nullopt;
    return GetTarget{std::string(parts[0]), static_cast<int>(*st), std::string(parts[2])};
}

// The result is a level of the discovery topic, so making a numeric point writable moves its
// announcement from sensor to number.
std::string_view componentOf(const TopicPoint &p)
{
    if (p.bit)
        return p.writable ? "switch" : "binary_sensor";
    return p.writable ? "number" : "sensor";
}

std::string objectId(const TopicPoint &p)
{
    // A slash in the id would add a level to the discovery topic: tank/level becomes tank_level.
    std::string id = p.name.empty() ? p.device : p.name;
    for (char &c : id)
        if (c == '/')
            c = '_';
    return id;
}

namespace {

// Points of one line and station share this id and so are grouped as one device. It is also part
// of unique_id, so a named point moved to another station keeps its state topic but not its
// unique_id.
std::string deviceId(const TopicPoint &p)
{
    return "orvane_" + p.line + "_" + stationText(p.station);
}

} // namespace

std::string discoveryTopic(std::string_view discovery, const TopicPoint &p)
{
    return std::string(discovery) + "/" + std::string(componentOf(p)) + "/" + deviceId(p) + "/" +
           objectId(p) + "/config";
}

std::string discoveryStatusTopic(std::string_view discovery)
{
    return std::string(discovery) + "/status";
}

std::string discoveryPayload(std::string_view prefix, const TopicPoint &p, std::string_view model)
{
    const std::string state = stateTopic(prefix, p);
    const std::string station = stationText(p.station);
    std::string s = "{";
    // The value must already be JSON, since only the key is quoted here. A size above 1 means that
    // a field follows the opening brace, so a comma is due.
    auto field = [&](std::string_view key, const std::string &json) {
        if (s.size() > 1)
            s += ", ";
        s += jsonString(key) + ": " + json;
    };
    field("unique_id", jsonString(deviceId(p) + "_" + objectId(p)));
    field("name", jsonString(p.name.empty() ? station + ":" + p.device : p.name));
    field("state_topic", jsonString(state));
    field("value_template", jsonString("{{ value_json.value }}"));
    if (!p.unit.empty())
        field("unit_of_measurement", jsonString(p.unit));
    // A read-only bit compares its state with payload_on and payload_off. In a writable one those
    // keys hold the commands, set further down, so the state values go under state_on and
    // state_off.
    if (p.bit) {
        // The template renders the JSON number as text.
        field(p.writable ? "state_on" : "payload_on", jsonString("1"));
        field(p.writable ? "state_off" : "payload_off", jsonString("0"));
    }
    if (p.writable) {
        field("command_topic", jsonString(state + "/set"));
        if (p.bit) {
            field("payload_on", jsonString("1"));
            field("payload_off", jsonString("0"));
        } else {
            field("min", jsonNumber(p.min));
            field("max", jsonNumber(p.max));
            // The step is the size of the scale without its sign: a scale of -0.1 gives 0.1.
            field("step", jsonNumber(p.scale < 0 ? -p.scale : p.scale));
            field("mode", jsonString("box"));
        }
    }
    field("availability",
          "[{\"topic\": " + jsonString(std::string(prefix) + "/status") +
              "}, {\"topic\": " + jsonString(availabilityTopic(prefix, p.line, p.station)) + "}]");
    // With "all", the point counts as available while both the gateway's status topic and the
    // station's own topic say online.
    field("availability_mode", jsonString("all"));
    field("payload_available", jsonString("online"));
    field("payload_not_available", jsonString("offline"));
    std::string device = "{\"identifiers\": [" + jsonString(deviceId(p)) +
                         "], \"name\": " + jsonString(p.line + " station " + station) +
                         ", \"manufacturer\": \"Mitsubishi\"";
    if (!model.empty())
        device += ", \"model\": " + jsonString(model);
    device += "}";
    field("device", device);
    s += "}";
    return s;
}

} // namespace orvane::gateway
