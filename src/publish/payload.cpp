/*
 * Builds the topic names and JSON texts that go to the broker, and checks a topic prefix before it
 * is used. The functions keep no state: topics are the prefix with levels appended, and payloads
 * are put together by hand from the two JSON helpers. Separators and quoting are therefore decided
 * here alone.
 */
#include "publish/payload.h"

#include "common/numbers.h"
#include "common/valuetype.h"
#include "link/protocol.h"

#include <mosquitto.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace orvane::publish {

namespace {

// Room below MQTT's limit on a topic's length for the levels that follow the prefix.
constexpr std::size_t kMaxTopicPrefix = 60000;

} // namespace

std::string pointTopic(std::string_view prefix, int station, std::string_view device)
{
    std::string t(prefix);
    t += '/';
    t += stationText(station);
    t += '/';
    t += device;
    return t;
}

std::optional<std::string> topicPrefixProblem(std::string_view prefix)
{
    const std::string t(prefix);
    if (t.empty())
        return "the topic prefix is empty";
    // The length is tested first, which also keeps the cast to int in range.
    if (t.size() > kMaxTopicPrefix ||
        mosquitto_validate_utf8(t.c_str(), int(t.size())) != MOSQ_ERR_SUCCESS)
        return "the topic prefix is not a topic MQTT can carry (control characters or not UTF-8)";
    if (mosquitto_pub_topic_check2(t.c_str(), t.size()) != MOSQ_ERR_SUCCESS)
        return "the topic prefix holds a wildcard (+ or #)";
    // An appended level would follow the slash at the end of "plant/" and make "plant//status".
    if (t.front() == '/' || t.back() == '/' || t.find("//") != std::string::npos)
        return "the topic prefix has an empty level (a '/' at either end, or '//')";
    if (t.front() == '$')
        return "topics beginning with '$' are the broker's own: it drops what clients publish "
               "there";
    return std::nullopt;
}

std::string statusTopic(std::string_view prefix)
{
    return std::string(prefix) + "/status";
}

std::string droppedTopic(std::string_view prefix)
{
    return std::string(prefix) + "/status/dropped";
}

std::string setPattern(std::string_view prefix)
{
    // The two wildcards stand for station and device, so this must keep the shape of pointTopic()
    // with "/set" after it.
    return std::string(prefix) + "/+/+/set";
}

std::string jsonNumber(std::optional<double> value)
{
    if (!value || !std::isfinite(*value))
        return "null";
    return numberText(*value);
}

std::string jsonString(std::string_view text)
{
    std::string s = "\"";
    for (const char c : text) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass for a control
        // character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if (u < 0x20) {
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04x", u);
            s += e;
        } else {
            s += c;
        }
    }
    s += '"';
    return s;
}

std::string samplePayload(std::optional<double> value, std::string_view time,
                          std::string_view status, std::optional<std::string_view> unit)
{
    std::string s = "{\"value\": ";
    s += jsonNumber(value);
    // Without a unit the key is left out, not sent as null.
    if (unit) {
        s += ", \"unit\": ";
        s += jsonString(*unit);
    }
    s += ", \"time\": ";
    s += jsonString(time);
    s += ", \"status\": ";
    s += jsonString(status);
    s += '}';
    return s;
}

std::string resultPayload(bool ok, std::optional<std::string_view> value, std::string_view why,
                          std::string_view time)
{
    std::string s = "{\"result\": ";
    s += ok ? "\"ok\"" : "\"refused\"";
    // The value is quoted text even when it is a number, as in "value": "5".
    s += ", \"value\": " + (value ? jsonString(*value) : std::string("null"));
    if (!ok)
        s += ", \"reason\": " + jsonString(why);
    s += ", \"time\": " + jsonString(time) + "}";
    return s;
}

} // namespace orvane::publish
