/*
 * Turns point values, column names and clock times into the text that is printed; each function
 * builds its string from its arguments alone, apart from the time zone that isoLocalTime() takes
 * from the system.
 */
#include "cli/output.h"

#include <cstdio>
#include <ctime>

namespace orvane::cli {

std::string pointValueText(poll::ValueType type, double v, bool hex)
{
    const Value value = valueOfNumber(type, v);
    return hex ? bitsText(value) : orvane::valueText(value);
}

std::string csvHeader(const std::vector<std::string> &names)
{
    std::string out = "time";
    for (const auto &n : names)
        out += "," + n;
    return out + "\n";
}

std::string isoLocalTime(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    // floor rounds towards the past, where a cast would round towards zero, so milli stays within
    // 0 to 999 even before 1970: -1 ms gives second -1 and milli 999.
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
