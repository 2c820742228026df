#include "poll/points.h"

#include "common/numbers.h"
#include "common/station.h"
#include "link/protocol.h"

#include <algorithm>
#include <bit>
#include <set>
#include <tuple>

namespace orvane::poll {

namespace {

constexpr device::Series kLargest = device::kDefaultSeries;

std::string quoted(std::string_view s)
{
    return "'" + std::string(s) + "'";
}

std::vector<std::string_view> fields(std::string_view text)
{
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(':');
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        text.remove_prefix(at + 1);
    }
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool is32Bit(ValueType t)
{
    return wordsPerValue(t) == 2;
}

} // namespace

int Point::stationNumber() const
{
    std::string why;
    return parseStation(station, why).value_or(0);
}

int Point::span() const
{
    return address.isWide() ? 1 : wordsPerValue(type);
}

std::optional<PointRun> parsePointRun(std::string_view text, std::string_view defaultStation,
                                      std::string &why)
{
    const std::string form = "give [HH:]DEV[:COUNT[:TYPE]], e.g. 05:D100:4, M0:16, D200:2:float32";
    auto fail = [&](const std::string &reason) {
        why = "bad point " + quoted(text) + ": " + reason;
        return std::nullopt;
    };
    auto f = fields(text);
    PointRun run;
    run.station = std::string(defaultStation);
    if (!f.empty() && !f[0].empty() && isDigit(f[0][0])) {
        std::string reason;
        const auto st = parseStation(f[0], reason);
        if (!st)
            return fail("the station is two hexadecimal digits, 00 to 0F");
        // Sent upper case, as --station is.
        run.station = stationText(*st);
        f.erase(f.begin());
    }
    if (f.empty() || f.size() > 3 || f[0].empty())
        return fail(form);
    const auto address = device::parseAddress(f[0]);
    if (!address)
        return fail("no device " + quoted(f[0]) +
                    ": a letter X, Y, M, S, T, C or D and its number (X and Y in octal)");
    run.first = *address;
    if (f.size() > 1) {
        const std::string_view c = f[1];
        int n = 0;
        bool ok = !c.empty() && c.size() <= 5;
        for (char ch : c)
            ok = ok && isDigit(ch);
        if (ok)
            for (char ch : c)
                n = n * 10 + (ch - '0');
        if (!ok || n < 1 || n > kMaxRunPoints)
            return fail("the count is a whole number from 1 to " + std::to_string(kMaxRunPoints));
        run.count = n;
    }
    const bool bitDevice = run.first.isBit();
    const bool wide = run.first.isWide();
    run.type = bitDevice ? ValueType::Bit : wide ? ValueType::Int32 : ValueType::Int16;
    if (f.size() > 2) {
        const auto t = valueTypeNamed(f[2]);
        if (!t)
            return fail("no type " + quoted(f[2]) +
                        ": bit, int16, uint16, int32, uint32 or float32");
        if (bitDevice != (*t == ValueType::Bit))
            return fail(bitDevice ? run.first.name() + " is a bit: its type is bit"
                                  : run.first.name() + " is a word: bit is for X, Y, M, S and "
                                                       "the contacts TS and CS");
        if (wide && !is32Bit(*t))
            return fail(run.first.name() + " is a 32-bit counter: int32, uint32 or float32");
        if (is32Bit(*t) && !wide && run.first.type->letter != 'D')
            return fail("32-bit types are for register pairs of D and the counters from C200");
        run.type = *t;
    }
    const int step = wide ? 1 : wordsPerValue(run.type);
    const long last = run.first.number + static_cast<long>(run.count) * step - 1;
    if (last > 99999 || !device::spans(*run.first.type, run.first.number,
                                       static_cast<int>(last - run.first.number + 1), kLargest)) {
        if (!device::exists(*run.first.type, run.first.number, kLargest))
            return fail(run.first.name() + " does not exist in an FX3U");
        return fail("the run from " + run.first.name() +
                    " leaves its block of devices or the devices an FX3U has");
    }
    return run;
}

std::optional<std::vector<PointRun>> parsePointRuns(const std::vector<std::string> &texts,
                                                    std::string_view defaultStation,
                                                    std::string &why)
{
    if (texts.empty()) {
        why = "no point given";
        return std::nullopt;
    }
    std::vector<PointRun> runs;
    long total = 0;
    for (const auto &t : texts) {
        auto r = parsePointRun(t, defaultStation, why);
        if (!r)
            return std::nullopt;
        total += r->count;
        if (total > kMaxRunPoints) {
            why = "too many points (at most " + std::to_string(kMaxRunPoints) + ")";
            return std::nullopt;
        }
        runs.push_back(std::move(*r));
    }
    return runs;
}

std::vector<Point> pointsOf(const std::vector<PointRun> &runs)
{
    std::vector<Point> points;
    std::set<std::tuple<int, char, int, int, int>> seen;
    for (const auto &r : runs) {
        const int step = r.first.isWide() ? 1 : wordsPerValue(r.type);
        for (int i = 0; i < r.count; ++i) {
            Point p{r.station,
                    {r.first.type, r.first.number + i * step, r.first.part},
                    r.type,
                    r.order};
            const auto key = std::tuple(p.stationNumber(), p.address.type->letter,
                                        static_cast<int>(p.address.part), p.address.number,
                                        static_cast<int>(p.type));
            if (seen.insert(key).second)
                points.push_back(std::move(p));
        }
    }
    return points;
}

std::optional<double> decodeValue(ValueType type, const std::vector<std::uint32_t> &raw,
                                  WordOrder order)
{
    if (type == ValueType::Bit)
        return raw.size() == 1 && raw[0] <= 1 ? std::optional<double>(raw[0]) : std::nullopt;
    std::uint32_t bits = 0;
    if (raw.size() == 1 && wordsPerValue(type) == 2)
        bits = raw[0]; // a counter of the 32-bit range: one point of eight digits
    else if (raw.size() == 1 && raw[0] <= 0xFFFF)
        bits = raw[0];
    else if (raw.size() == 2 && wordsPerValue(type) == 2 && raw[0] <= 0xFFFF && raw[1] <= 0xFFFF)
        bits = joinWords(static_cast<std::uint16_t>(raw[0]), static_cast<std::uint16_t>(raw[1]),
                         order);
    else
        return std::nullopt;
    return numberOf(valueOfBits(type, bits));
}

} // namespace orvane::poll
