#include "publish/payload.h"

#include "common/numbers.h"
#include "common/valuetype.h"
#include "link/protocol.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace orvane::publish {

std::string pointTopic(std::string_view prefix, int station, std::string_view device)
{
    std::string t(prefix);
    t += '/';
    t += stationText(station);
    t += '/';
    t += device;
    return t;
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
                          std::string_view status)
{
    std::string s = "{\"value\": ";
    s += jsonNumber(value);
    s += ", \"time\": ";
    s += jsonString(time);
    s += ", \"status\": ";
    s += jsonString(status);
    s += '}';
    return s;
}

std::string resultPayload(bool ok, std::string_view value, std::string_view why,
                          std::string_view time)
{
    std::string s = "{\"result\": ";
    s += ok ? "\"ok\"" : "\"refused\"";
    s += ", \"value\": " + jsonString(value);
    if (!ok)
        s += ", \"reason\": " + jsonString(why);
    s += ", \"time\": " + jsonString(time) + "}";
    return s;
}

} // namespace orvane::publish
