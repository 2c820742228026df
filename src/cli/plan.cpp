#include "cli/plan.h"

#include "actions/requests.h"
#include "common/numbers.h"
#include "link/protocol.h"

namespace orvane::cli {

namespace {

using device::Address;

// Device numbers a point covers: a register pair takes two.
int span(Shape shape)
{
    return shape == Shape::Pair ? 2 : 1;
}

std::size_t charsOf(Shape shape)
{
    switch (shape) {
    case Shape::Bit:
        return wire::kBitChars;
    case Shape::Word:
        return wire::kWordDigits;
    case Shape::Pair:
        return 2 * wire::kWordDigits;
    case Shape::Wide:
        break;
    }
    return wire::kWideDigits;
}

// The request count of a run of points: words for a pair, points otherwise.
int countOf(Shape shape, std::size_t points)
{
    return static_cast<int>(points) * span(shape);
}

// Points of this shape one request may carry: words for a pair, points otherwise.
int capacity(Shape shape, bool write, device::Series series)
{
    const device::RequestLimits &l = device::requestLimits(series);
    switch (shape) {
    case Shape::Bit:
        return write ? l.bitWrite : l.bitRead;
    case Shape::Word:
    case Shape::Pair:
        return write ? l.wordWrite : l.wordRead;
    case Shape::Wide:
        break;
    }
    return write ? l.wideWrite : l.wideRead;
}

std::string rangesText(const device::DeviceType &type, device::Series series)
{
    std::string s;
    for (const auto &r : device::ranges(type, series)) {
        if (!s.empty())
            s += ", ";
        s += Address{&type, r.first, device::Part::Value}.name() + "-" +
             Address{&type, r.last, device::Part::Value}.name();
    }
    return s;
}

Address advanced(const Address &a, int by)
{
    return Address{a.type, a.number + by, a.part};
}

// What one point of this device is under the typing; nothing, with the reason, when the type
// does not apply to it.
std::optional<Point> pointOf(const Address &a, const Typing &typing, std::string &why)
{
    Point p;
    p.address = a;
    const std::string option = typing.dword  ? "--dword"
                               : typing.type ? "--type " + std::string(valueTypeName(*typing.type))
                                             : "";
    const bool pairOfD = a.type->letter == 'D' && a.part == device::Part::Value;
    if (typing.dword && !pairOfD) {
        why = "--dword reads and writes register pairs of D only (counters from C200 on are "
              "32-bit by themselves)";
        return std::nullopt;
    }
    if (a.isBit()) {
        if (typing.type) {
            why = option + " applies to words and register pairs, not to the bit " + a.name();
            return std::nullopt;
        }
        p.shape = Shape::Bit;
        return p;
    }
    if (a.isWide()) {
        // A counter from C200 on is one 32-bit point whatever is asked, so only its sign can be.
        p.shape = Shape::Wide;
        p.type = typing.type.value_or(ValueType::Int32);
        if (p.type != ValueType::Int32 && p.type != ValueType::UInt32) {
            why = a.name() + " is a 32-bit counter: it reads as int32 or uint32, not " +
                  std::string(valueTypeName(p.type));
            return std::nullopt;
        }
        return p;
    }
    p.type = typing.type.value_or(ValueType::Int16);
    if (wordsPerValue(p.type) == 1) {
        p.shape = Shape::Word;
        return p;
    }
    if (!pairOfD) {
        why = option +
              " reads and writes register pairs of D only (counters from C200 on are 32-bit by "
              "themselves)";
        return std::nullopt;
    }
    p.shape = Shape::Pair;
    return p;
}

// The points from first on, each checked to exist; a pair must lie in one block.
std::optional<std::vector<Point>> pointsFrom(const Address &first, std::size_t count,
                                             const Typing &typing, device::Series series,
                                             std::string &why)
{
    if (!first.type) {
        why = "no device";
        return std::nullopt;
    }
    const bool pairs = typing.type && wordsPerValue(*typing.type) == 2 && first.type->letter == 'D';
    if (typing.orderGiven && !pairs) {
        why = "--word-order applies to register pairs of D read as a 32-bit type (--type int32, "
              "uint32 or float32)";
        return std::nullopt;
    }
    std::vector<Point> points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Address a = advanced(first, static_cast<int>(i) * (pairs ? 2 : 1));
        auto p = pointOf(a, typing, why);
        if (!p)
            return std::nullopt;
        if (!device::exists(*p->address.type, p->address.number, series)) {
            why = p->address.name() + " does not exist (an " +
                  std::string(device::seriesName(series)) + " has " +
                  rangesText(*first.type, series) + ")";
            return std::nullopt;
        }
        if (!device::spans(*p->address.type, p->address.number, span(p->shape), series)) {
            why = p->address.name() + " and " + advanced(p->address, 1).name() +
                  " are no register pair: they lie in different blocks of D";
            return std::nullopt;
        }
        points.push_back(*p);
    }
    return points;
}

// Cuts the points into runs that one request each can carry: the same shape, consecutive, in one
// block, and no more than the command takes.
std::vector<Request> runsOf(const std::vector<Point> &points, bool write, device::Series series)
{
    std::vector<Request> runs;
    for (std::size_t i = 0; i < points.size();) {
        const Point &head = points[i];
        const int cap = capacity(head.shape, write, series);
        std::size_t n = 1;
        while (i + n < points.size()) {
            const Point &next = points[i + n];
            const int covered = countOf(head.shape, n + 1);
            if (next.shape != head.shape || covered > cap ||
                !device::spans(*head.address.type, head.address.number, covered, series))
                break;
            ++n;
        }
        Request r;
        r.firstPoint = i;
        r.points = n;
        runs.push_back(r);
        i += n;
    }
    return runs;
}

} // namespace

std::optional<device::Address> parseDevice(std::string_view text, std::string &why)
{
    if (auto a = device::parseAddress(text))
        return a;
    why = "bad device '" + std::string(text) +
          "': give a letter X, Y, M, S, T, C or D and its number (X and Y in octal), e.g. D10, "
          "Y17, M8002, T5 (value), TS5 (contact), C200";
    return std::nullopt;
}

std::optional<Plan> planRead(std::string_view station, const device::Address &first, int count,
                             const Typing &typing, std::string &why, device::Series series,
                             const wire::Protocol &protocol)
{
    if (count < 1) {
        why = "nothing to read";
        return std::nullopt;
    }
    auto points = pointsFrom(first, static_cast<std::size_t>(count), typing, series, why);
    if (!points)
        return std::nullopt;
    Plan plan;
    plan.order = typing.order;
    plan.points = std::move(*points);
    plan.requests = runsOf(plan.points, false, series);
    for (Request &r : plan.requests) {
        const Point &head = plan.points[r.firstPoint];
        const int n = countOf(head.shape, r.points);
        const auto body = head.shape == Shape::Bit
                              ? actions::readBitsBody(station, head.address, n, protocol)
                              : actions::readWordsBody(station, head.address, n, protocol);
        if (!body) {
            why = "no request can read " + head.address.name();
            return std::nullopt;
        }
        r.body = *body;
        r.dataChars = r.points * charsOf(head.shape);
    }
    return plan;
}

std::optional<Plan> planWrite(std::string_view station, const device::Address &first,
                              const std::vector<std::string> &values, const Typing &typing,
                              std::string &why, device::Series series,
                              const wire::Protocol &protocol)
{
    if (values.empty()) {
        why = "no value to write";
        return std::nullopt;
    }
    if (values.size() > static_cast<std::size_t>(kMaxCount)) {
        why = "too many values (at most " + std::to_string(kMaxCount) + ")";
        return std::nullopt;
    }
    auto points = pointsFrom(first, values.size(), typing, series, why);
    if (!points)
        return std::nullopt;
    Plan plan;
    plan.order = typing.order;
    plan.points = std::move(*points);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Point &p = plan.points[i];
        std::string reason;
        std::optional<std::uint32_t> bits;
        const ValueType type = p.shape == Shape::Bit ? ValueType::Bit : p.type;
        if (const auto v = parseTypedValue(type, values[i], reason))
            bits = bitsOf(*v);
        if (!bits) {
            why = p.address.name() + ": " + reason;
            return std::nullopt;
        }
        plan.values.push_back(*bits);
    }
    plan.requests = runsOf(plan.points, true, series);
    for (Request &r : plan.requests) {
        const Point &head = plan.points[r.firstPoint];
        std::optional<std::string> body;
        if (head.shape == Shape::Bit) {
            std::string bits;
            for (std::size_t i = 0; i < r.points; ++i)
                bits.push_back(plan.values[r.firstPoint + i] ? '1' : '0');
            body = actions::writeBitsBody(station, head.address, bits, protocol);
        } else {
            std::vector<std::uint32_t> words;
            for (std::size_t i = 0; i < r.points; ++i) {
                const std::uint32_t v = plan.values[r.firstPoint + i];
                if (head.shape == Shape::Pair) {
                    const auto pair = splitWords(v, plan.order);
                    words.push_back(pair[0]);
                    words.push_back(pair[1]);
                } else {
                    words.push_back(v);
                }
            }
            body = actions::writeWordsBody(station, head.address, words, protocol);
        }
        if (!body) {
            why = "no request can write " + head.address.name();
            return std::nullopt;
        }
        r.body = *body;
    }
    return plan;
}

std::optional<Plan> planBit(std::string_view station, const device::Address &bit, bool on,
                            std::string &why, device::Series series, const wire::Protocol &protocol)
{
    if (!bit.type || !bit.isBit()) {
        why = "set and reset take one bit: X, Y, M, S, or the contact of a timer or counter (TS5, "
              "CS5)";
        if (bit.type && bit.type->hasContact)
            why += "; for the contact of " + bit.name() + " give " +
                   Address{bit.type, bit.number, device::Part::Contact}.name();
        return std::nullopt;
    }
    return planWrite(station, bit, {on ? "1" : "0"}, Typing{}, why, series, protocol);
}

std::optional<std::vector<std::uint32_t>> decodeRead(const Plan &plan, const Request &request,
                                                     std::string_view data)
{
    if (request.points == 0 || request.firstPoint + request.points > plan.points.size())
        return std::nullopt;
    const Shape shape = plan.points[request.firstPoint].shape;
    const std::size_t chars = charsOf(shape);
    if (data.size() != chars * request.points)
        return std::nullopt;
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < request.points; ++i) {
        const std::string_view d = data.substr(i * chars, chars);
        std::optional<std::uint32_t> v;
        if (shape == Shape::Bit) {
            if (d == "0" || d == "1")
                v = static_cast<std::uint32_t>(d[0] - '0');
        } else if (shape == Shape::Pair) {
            const auto first = hexValue(d.substr(0, wire::kWordDigits), HexLetters::Upper);
            const auto second = hexValue(d.substr(wire::kWordDigits), HexLetters::Upper);
            if (first && second)
                v = joinWords(static_cast<std::uint16_t>(*first),
                              static_cast<std::uint16_t>(*second), plan.order);
        } else {
            v = hexValue(d, HexLetters::Upper);
        }
        if (!v)
            return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

} // namespace orvane::cli
