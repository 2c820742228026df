/*
 * Turns a time typed by a user into a TimePoint. The forms are tried in turn: now, an offset
 * before now, then ISO 8601 text with or without a time of day. Failing paths return nothing and
 * rely on the reason set at the start.
 */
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

std::optional<TimePoint> parseUserTime(std::string_view text, TimePoint now, std::string &why)
{
    // Filled in even when parsing succeeds, so it means something only when nothing is returned.
    why = "bad time '" + std::string(text) +
          "': give ISO 8601 (2026-12-24T08:00, 2026-12-24T08:00:00Z, 2026-12-24), now, or a time "
          "before now such as -90s, -30m, -1h, -2d";
    if (text == "now")
        return now;
    // For "-1.5h" the number is 1.5 and the unit 3600, so the result lies 5400 seconds before now.
    if (text.size() >= 3 && text[0] == '-') {
        const char unit = text.back();
        const double perUnit = unit == 's'   ? 1
                               : unit == 'm' ? 60
                               : unit == 'h' ? 3600
                               : unit == 'd' ? 86400
                                             : 0;
        const std::string number(text.substr(1, text.size() - 2));
        // Stricter than from_chars, which would also take "1e3" or "inf".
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
    // A local time the clocks skip is a valid date and a valid time of day that name no moment:
    // Qt either refuses it or moves it out of the gap.
    const qsizetype tAt = s.indexOf(QLatin1Char('T'));
    // Only a time without a zone can fall into the gap. The search for a minus starts at the T,
    // past the date's own hyphens.
    if (tAt == 10 && !s.endsWith(QLatin1Char('Z')) && s.indexOf(QLatin1Char('+'), tAt) < 0 &&
        s.indexOf(QLatin1Char('-'), tAt) < 0) {
        const QDate day = QDate::fromString(s.left(10), Qt::ISODate);
        const QTime clock = QTime::fromString(s.mid(11), Qt::ISODateWithMs);
        // If the clocks go from 02:00 to 03:00, 02:30 comes back invalid or as another time of
        // day.
        if (day.isValid() && clock.isValid() && (!t.isValid() || t.time() != clock)) {
            why = "no such time '" + std::string(text) +
                  "': the clocks skip it here (the change to daylight saving time); give a time "
                  "outside the gap or one with its zone, such as Z or +01:00";
            return std::nullopt;
        }
    }
    if (!t.isValid()) {
        const QDate d = QDate::fromString(s, Qt::ISODate);
        if (!d.isValid() || s.size() != 10)
            return std::nullopt;
        // The first moment of the local day, which is not 00:00 where the clocks skip midnight.
        t = d.startOfDay();
    }
    return fromMillis(t.toMSecsSinceEpoch());
}

} // namespace orvane::record
