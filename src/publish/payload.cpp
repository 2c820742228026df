#include "publish/payload.h"

#include "common/numbers.h"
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

std::string stationText(int station)
{
    return hexDigits(static_cast<std::uint32_t>(station), wire::kStationField);
}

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
    if (t.size() > kMaxTopicPrefix ||
        mosquitto_validate_utf8(t.c_str(), int(t.size())) != MOSQ_ERR_SUCCESS)
        return "the topic prefix is not a topic MQTT can carry (control characters or not UTF-8)";
    if (mosquitto_pub_topic_check2(t.c_str(), t.size()) != MOSQ_ERR_SUCCESS)
        return "the topic prefix holds a wildcard (+ or #)";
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
    return std::string(prefix) + "/+/+/set";
}

std::string isoUtc(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int frac = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char s[64];
    std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return s;
}

std::optional<std::chrono::system_clock::time_point> parseIsoUtc(std::string_view text)
{
    // Exactly the form isoUtc writes, digit by digit.
    constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != kForm.size())
        return std::nullopt;
    for (std::size_t i = 0; i < kForm.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kForm[i] == 'd' ? !digit : text[i] != kForm[i])
            return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return std::nullopt;
    const std::time_t secs = timegm(&tm);
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
           std::chrono::milliseconds(num(20, 3));
}

std::string jsonNumber(std::optional<double> value)
{
    if (!value || !std::isfinite(*value))
        return "null";
    const double v = *value;
    char s[40];
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0)
        std::snprintf(s, sizeof s, "%.0f", v);
    else
        std::snprintf(s, sizeof s, "%.9g", v);
    return s;
}

std::string jsonString(std::string_view text)
{
    std::string s = "\"";
    for (const char c : text) {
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
    s += ", \"value\": " + (value ? jsonString(*value) : std::string("null"));
    if (!ok)
        s += ", \"reason\": " + jsonString(why);
    s += ", \"time\": " + jsonString(time) + "}";
    return s;
}

} // namespace orvane::publish
