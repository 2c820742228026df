#include "common/timetext.h"

#include <cstdio>

namespace orvane {

// The calendar of <chrono> alone: no C library time functions, which differ between the
// platforms (gmtime_r and timegm are not on Windows).
std::string isoUtc(TimePoint t)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t.time_since_epoch());
    const auto day = floor<days>(ms);
    const year_month_day date{sys_days(day)};
    const hh_mm_ss clock{ms - day};
    char text[64];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::optional<TimePoint> parseIsoUtc(std::string_view text)
{
    using namespace std::chrono;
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
    const year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                              day(static_cast<unsigned>(num(8, 2)))};
    const int h = num(11, 2), m = num(14, 2), s = num(17, 2);
    // A day the month does not have, or an hour past the day's, is no time.
    if (!date.ok() || h > 23 || m > 59 || s > 59)
        return std::nullopt;
    return TimePoint(sys_days(date).time_since_epoch() + hours(h) + minutes(m) + seconds(s) +
                     milliseconds(num(20, 3)));
}

} // namespace orvane
