#include "cli/output.h"

#include <cstdio>
#include <ctime>

namespace orvane::cli {

std::string valueText(Shape shape, std::uint32_t raw, bool hex)
{
    char text[24];
    switch (shape) {
    case Shape::Bit:
        return raw ? "1" : "0";
    case Shape::Word:
        if (hex)
            std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(raw & 0xFFFF));
        else
            std::snprintf(text, sizeof text, "%d", static_cast<std::int16_t>(raw & 0xFFFF));
        return text;
    case Shape::Pair:
    case Shape::Wide:
        break;
    }
    if (hex)
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(raw));
    else
        std::snprintf(text, sizeof text, "%ld", static_cast<long>(static_cast<std::int32_t>(raw)));
    return text;
}

std::string valueText(const Point &point, std::uint32_t raw, bool hex)
{
    if (point.shape == Shape::Bit)
        return raw ? "1" : "0";
    const Value v = valueOfBits(point.type, raw);
    return hex ? bitsText(v) : orvane::valueText(v);
}

std::vector<std::string> pointNames(const Plan &plan)
{
    std::vector<std::string> names;
    for (const Point &p : plan.points)
        names.push_back(p.address.name());
    return names;
}

std::string readLines(const Plan &plan, const std::vector<std::uint32_t> &values, bool hex)
{
    std::string out;
    for (std::size_t i = 0; i < plan.points.size() && i < values.size(); ++i)
        out +=
            plan.points[i].address.name() + "=" + valueText(plan.points[i], values[i], hex) + "\n";
    return out;
}

std::string csvHeader(const std::vector<std::string> &names)
{
    std::string out = "time";
    for (const auto &n : names)
        out += "," + n;
    return out + "\n";
}

std::string watchRow(std::string_view time, const Plan &plan,
                     const std::vector<std::optional<std::uint32_t>> &values, bool hex, bool csv)
{
    std::string out(time);
    for (std::size_t i = 0; i < plan.points.size(); ++i) {
        const Point &p = plan.points[i];
        const bool have = i < values.size() && values[i];
        out += csv ? "," : " " + p.address.name() + "=";
        if (have)
            out += valueText(p, *values[i], hex);
    }
    return out + "\n";
}

std::string isoLocalTime(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t.time_since_epoch());
    const std::time_t secs = static_cast<std::time_t>(floor<seconds>(ms).count());
    const int milli = static_cast<int>((ms - floor<seconds>(ms)).count());
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &secs);
#else
    localtime_r(&secs, &local);
#endif
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  milli);
    return text;
}

} // namespace orvane::cli
