/*
 * Turns command-line texts into a checked list of points to read, and raw reply words back into
 * numbers. pointList chooses the path: a device with an optional count goes through typedPoints,
 * anything else is parsed as colon-separated runs. Both paths expand their runs with pointsOf,
 * which drops repeats, and end in inSeries, which holds the points against the caller's series. A
 * parser that fails returns nothing and leaves a message for the user in why.
 */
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

// parsePointRun is given no series, so it checks runs against this one; pointList checks the
// points again later against the series the caller named.
constexpr device::Series kLargest = device::kDefaultSeries;

std::string quoted(std::string_view s)
{
    return "'" + std::string(s) + "'";
}

std::vector<std::string_view> fields(std::string_view text)
{
    // Empty fields are kept, so the result holds at least one: "D0:" gives "D0" and an empty
    // field, and an empty text gives one empty field. The views point into the caller's text and
    // must not outlive it.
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

// A point count: decimal digits only, 1 to the most a run may name.
std::optional<int> countNamed(std::string_view c)
{
    int n = 0;
    // Five characters at most keep the sum below within 99999, so it cannot overflow an int.
    // Leading zeros use up that length: "00012" is 12, but "000012" is refused.
    bool ok = !c.empty() && c.size() <= 5;
    for (char ch : c)
        ok = ok && isDigit(ch);
    if (ok)
        for (char ch : c)
            n = n * 10 + (ch - '0');
    if (!ok || n < 1 || n > kMaxRunPoints)
        return std::nullopt;
    return n;
}

bool is32Bit(ValueType t)
{
    return wordsPerValue(t) == 2;
}

std::string rangesText(const device::DeviceType &type, device::Series series)
{
    std::string s;
    for (const auto &r : device::ranges(type, series)) {
        if (!s.empty())
            s += ", ";
        s += device::Address{&type, r.first, device::Part::Value}.name() + "-" +
             device::Address{&type, r.last, device::Part::Value}.name();
    }
    return s;
}

// Why the type does not fit the device, named as the user gave it ("--type float32", "int32");
// empty when it fits.
std::string misfit(const device::Address &a, ValueType t, const std::string &given)
{
    if (a.isBit() && t != ValueType::Bit)
        return given + " applies to words and register pairs, not to the bit " + a.name();
    if (!a.isBit() && t == ValueType::Bit)
        return a.name() + " is a word: bit is for X, Y, M, S and the contacts TS and CS";
    // One counter point of this range already carries all 32 bits, so both 32-bit integer types
    // fit, while float32 and the 16-bit types do not.
    if (a.isWide() && t != ValueType::Int32 && t != ValueType::UInt32)
        return a.name() + " is a 32-bit counter: it reads as int32 or uint32, not " +
               std::string(valueTypeName(t));
    // Elsewhere a 32-bit value is made of two neighbouring registers, which is accepted for D
    // values alone: T5 as int32 is refused here, D20 as int32 passes.
    if (!a.isWide() && is32Bit(t) && (a.type->letter != 'D' || a.part != device::Part::Value))
        return given + " reads and writes register pairs of D only (counters from C200 on are "
                       "32-bit by themselves)";
    return {};
}

// Every point exists in the series, and a register pair lies in one block.
bool inSeries(const std::vector<Point> &points, device::Series series, std::string &why)
{
    for (const Point &p : points) {
        const device::DeviceType &type = *p.address.type;
        if (!device::exists(type, p.address.number, series)) {
            why = p.address.name() + " does not exist (an " +
                  std::string(device::seriesName(series)) + " has " + rangesText(type, series) +
                  ")";
            return false;
        }
        // The first number is known to exist by now; this looks at all the numbers the point takes
        // up, so a pair that starts on the last register of a block is caught.
        if (!device::spans(type, p.address.number, p.span(), series)) {
            if (device::exists(type, p.address.number + 1, series))
                why = p.address.name() + " and " +
                      device::Address{&type, p.address.number + 1, p.address.part}.name() +
                      " are no register pair: they lie in different blocks of D";
            else
                why = device::Address{&type, p.address.number + 1, p.address.part}.name() +
                      " does not exist (an " + std::string(device::seriesName(series)) + " has " +
                      rangesText(type, series) + ")";
            return false;
        }
    }
    return true;
}

bool holdsPairs(const std::vector<Point> &points)
{
    return std::any_of(points.begin(), points.end(), [](const Point &p) { return p.span() == 2; });
}

} // namespace

int Point::stationNumber() const
{
    std::string why;
    // A station text that does not parse gives 0, the same number as station 00.
    return parseStation(station, why).value_or(0);
}

int Point::span() const
{
    // Counted in device numbers, not in bits: a 32-bit counter takes one number although its value
    // is wide, while D200 as float32 takes two, D200 and D201.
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
    // A device begins with a letter, so a leading digit marks a station: "05:D100:4" gives up its
    // first field here and leaves "D100" and "4". Without a station the default one stays.
    if (!f.empty() && !f[0].empty() && isDigit(f[0][0])) {
        std::string reason;
        const auto st = parseStation(f[0], reason);
        if (!st)
            return fail("the station is two hexadecimal digits, 00 to 0F");
        // Sent upper case, as --station is.
        run.station = stationText(*st);
        f.erase(f.begin());
    }
    // With the station gone, only device, count and type may remain. "05" alone leaves no field at
    // all, which is why emptiness is tested again before f[0] is read.
    if (f.empty() || f.size() > 3 || f[0].empty())
        return fail(form);
    const auto address = device::parseAddress(f[0]);
    if (!address)
        return fail("no device " + quoted(f[0]) +
                    ": a letter X, Y, M, S, T, C or D and its number (X and Y in octal)");
    run.first = *address;
    if (f.size() > 1) {
        const auto n = countNamed(f[1]);
        if (!n)
            return fail("the count is a whole number from 1 to " + std::to_string(kMaxRunPoints));
        run.count = *n;
    }
    const bool bitDevice = run.first.isBit();
    const bool wide = run.first.isWide();
    run.type = bitDevice ? ValueType::Bit : wide ? ValueType::Int32 : ValueType::Int16;
    if (f.size() > 2) {
        const auto t = valueTypeNamed(f[2]);
        if (!t)
            return fail("no type " + quoted(f[2]) +
                        ": bit, int16, uint16, int32, uint32 or float32");
        if (bitDevice && *t != ValueType::Bit)
            return fail(run.first.name() + " is a bit: its type is bit");
        // This why is local and hides the parameter; fail still writes to the caller's string,
        // because it captured that one above.
        if (const std::string why = misfit(run.first, *t, std::string(f[2])); !why.empty())
            return fail(why);
        run.type = *t;
    }
    const int step = wide ? 1 : wordsPerValue(run.type);
    // Last device number the run touches: D200:2:float32 has a step of 2, so 200 + 2 * 2 - 1 =
    // 203. The bound of 99999 is tested before the cast back to int.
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
        // The limit applies to all runs together and before repeats are dropped: D0:4 given twice
        // counts as 8 points, though pointsOf would keep 4.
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
    // Station number, device letter, part, device number and type make a point unique. D0 as int16
    // and D0 as int32 are therefore both kept. Word order is not in the key: of two points that
    // differ in nothing else, the first stands.
    std::set<std::tuple<int, char, int, int, int>> seen;
    for (const auto &r : runs) {
        const int step = r.first.isWide() ? 1 : wordsPerValue(r.type);
        for (int i = 0; i < r.count; ++i) {
            // The count is in values, not registers: D200:2:float32 becomes D200 and D202.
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

bool isDeviceAndCount(const std::vector<std::string> &args)
{
    // "D10" with "4" is a device and its count; "D10" with "M0" is not, since M is no digit, and
    // is read as two runs. A count of 0 passes here and is refused by countNamed with a message
    // about the count.
    if (args.empty() || args.size() > 2 || args[0].find(':') != std::string::npos)
        return false;
    return args.size() == 1 ||
           (!args[1].empty() && std::all_of(args[1].begin(), args[1].end(), isDigit));
}

std::optional<device::Address> parseDevice(std::string_view text, std::string &why)
{
    if (auto a = device::parseAddress(text))
        return a;
    why = "bad device '" + std::string(text) +
          "': give a letter X, Y, M, S, T, C or D and its number (X and Y in octal), e.g. D10, "
          "Y17, M8002, T5 (value), TS5 (contact), C200";
    return std::nullopt;
}

std::optional<std::vector<Point>> typedPoints(std::string_view station,
                                              const device::Address &first, int count,
                                              const Typing &typing, device::Series series,
                                              std::string &why)
{
    // Has to come first, since the device letter is read through this pointer further down.
    if (!first.type) {
        why = "no device";
        return std::nullopt;
    }
    if (count < 1) {
        why = "nothing to read";
        return std::nullopt;
    }
    // --dword together with --type int32 says the same thing twice and is let through; any other
    // type contradicts it.
    if (typing.dword && typing.type && *typing.type != orvane::ValueType::Int32) {
        why = "--dword is --type int32: give one of them";
        return std::nullopt;
    }
    const std::optional<orvane::ValueType> asked =
        typing.dword ? std::optional(orvane::ValueType::Int32) : typing.type;
    const std::string given = typing.dword ? "--dword"
                              : asked      ? "--type " + std::string(valueTypeName(*asked))
                                           : std::string();
    // Stricter than misfit, which would accept int32 for a 32-bit counter: C200 can be read with
    // --type int32 but not with --dword.
    if (typing.dword && (first.type->letter != 'D' || first.part != device::Part::Value)) {
        why = "--dword reads and writes register pairs of D only (counters from C200 on are "
              "32-bit by themselves)";
        return std::nullopt;
    }
    PointRun run{std::string(station), first, count, ValueType::Int16,
                 typing.order.value_or(kPlcWordOrder)};
    // The type sets the step in pointsOf, so D0 with count 3 as int32 gives D0, D2 and D4. A bit
    // device stays Bit even when another type was asked for; the loop below then refuses that
    // type.
    run.type = first.isBit()    ? ValueType::Bit
               : asked          ? *asked
               : first.isWide() ? ValueType::Int32
                                : ValueType::Int16;
    auto list = pointsOf({run});
    for (Point &p : list) {
        // Decided point by point because a run may cross into the 32-bit counters: C198 with count
        // 4 gives int16 for C198 and C199, and int32 for C200 and C201.
        if (!asked) {
            // Untyped, each word is what it is: a counter from C200 on holds 32 bits.
            if (!p.address.isBit())
                p.type = p.address.isWide() ? ValueType::Int32 : ValueType::Int16;
            continue;
        }
        // Tested on each point, not just the first: C198 with count 4 as int16 is refused when the
        // loop reaches C200.
        if (const std::string w = misfit(p.address, *asked, given); !w.empty()) {
            why = w;
            return std::nullopt;
        }
    }
    // A word order with no pair to act on is an error rather than silently ignored. Counters of 32
    // bits do not count as pairs, as their span is 1.
    if (typing.order && !holdsPairs(list)) {
        why = "--word-order applies to register pairs of D read as a 32-bit type (--type int32, "
              "uint32 or float32)";
        return std::nullopt;
    }
    // Runs once the types are settled, because the type decides whether a second register must
    // exist too.
    if (!inSeries(list, series, why))
        return std::nullopt;
    return list;
}

std::optional<std::vector<Point>> pointList(const std::vector<std::string> &args,
                                            std::string_view station, const Typing &typing,
                                            device::Series series, bool deviceAndCount,
                                            std::string &why)
{
    if (deviceAndCount && isDeviceAndCount(args)) {
        const auto dev = parseDevice(args[0], why);
        if (!dev)
            return std::nullopt;
        int count = 1;
        if (args.size() > 1) {
            const auto c = countNamed(args[1]);
            if (!c) {
                why = "bad count " + quoted(args[1]) +
                      ": give a whole number of points from 1 to " + std::to_string(kMaxRunPoints);
                return std::nullopt;
            }
            count = *c;
        }
        return typedPoints(station, *dev, count, typing, series, why);
    }
    // From here on each run names its own type after the second colon, so one type for the whole
    // list is refused.
    if (typing.dword || typing.type) {
        why = std::string(typing.dword ? "--dword" : "--type") +
              " applies to DEV [COUNT]; give a point run a type instead (D20:2:int32)";
        return std::nullopt;
    }
    auto runs = parsePointRuns(args, station, why);
    if (!runs)
        return std::nullopt;
    // The text of a run has no field for the word order. It is set before pointsOf, which copies
    // it into every point.
    for (auto &r : *runs)
        r.order = typing.order.value_or(kPlcWordOrder);
    auto list = pointsOf(*runs);
    if (typing.order && !holdsPairs(list)) {
        why = "--word-order applies to register pairs of D read as a 32-bit type (D20:2:int32, "
              "uint32 or float32)";
        return std::nullopt;
    }
    if (!inSeries(list, series, why))
        return std::nullopt;
    return list;
}

std::optional<double> decodeValue(ValueType type, const std::vector<std::uint32_t> &raw,
                                  WordOrder order)
{
    // A bit reply must be exactly one element holding 0 or 1; anything else gives nothing.
    if (type == ValueType::Bit)
        return raw.size() == 1 && raw[0] <= 1 ? std::optional<double>(raw[0]) : std::nullopt;
    std::uint32_t bits = 0;
    // The number of elements tells the cases apart: one for a 32-bit counter or a single word, two
    // for a register pair. Words above 0xFFFF are refused, since the casts would cut them. An
    // empty list, or two words for a 16-bit type, gives nothing.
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
