#include "record/timetext.h"

#include <QDateTime>
#include <QTimeZone>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace orvane::record {

namespace {

using namespace std::chrono;

TimePoint fromMillis(qint64 ms)
{
    return TimePoint(duration_cast<TimePoint::duration>(milliseconds(ms)));
}

} // namespace

std::string isoUtc(TimePoint t)
{
    const auto ms = floor<milliseconds>(t.time_since_epoch());
    const std::time_t secs = static_cast<std::time_t>(floor<seconds>(ms).count());
    const int milli = static_cast<int>((ms - floor<seconds>(ms)).count());
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milli);
    return text;
}

std::optional<TimePoint> parseIsoUtc(std::string_view text)
{
    if (text.size() != 24 || text.back() != 'Z')
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(
        QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())), Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    return fromMillis(t.toMSecsSinceEpoch());
}

std::optional<TimePoint> parseUserTime(std::string_view text, TimePoint now, std::string &why)
{
    why = "bad time '" + std::string(text) +
          "': give ISO 8601 (2026-12-24T08:00, 2026-12-24T08:00:00Z, 2026-12-24), now, or a time "
          "before now such as -90s, -30m, -1h, -2d";
    if (text == "now")
        return now;
    if (text.size() >= 3 && text[0] == '-') {
        const char unit = text.back();
        const double perUnit = unit == 's'   ? 1
                               : unit == 'm' ? 60
                               : unit == 'h' ? 3600
                               : unit == 'd' ? 86400
                                             : 0;
        const std::string number(text.substr(1, text.size() - 2));
        bool digits = !number.empty() && number.front() != '.' && number.back() != '.';
        int dots = 0;
        for (char c : number) {
            dots += c == '.';
            digits = digits && ((c >= '0' && c <= '9') || c == '.');
        }
        if (perUnit == 0 || !digits || dots > 1 || number.size() > 12)
            return std::nullopt;
        double value = 0;
        // from_chars reads the same whatever the locale.
        if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc())
            return std::nullopt;
        const double secs = value * perUnit;
        return now - duration_cast<TimePoint::duration>(duration<double>(secs));
    }
    const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QDateTime t = QDateTime::fromString(s, Qt::ISODateWithMs);
    if (!t.isValid()) {
        const QDate d = QDate::fromString(s, Qt::ISODate);
        if (!d.isValid() || s.size() != 10)
            return std::nullopt;
        t = d.startOfDay();
    }
    return fromMillis(t.toMSecsSinceEpoch());
}

} // namespace orvane::record
