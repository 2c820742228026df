#include "cli/plan.h"

#include "actions/requests.h"
#include "link/protocol.h"

namespace orvane::cli {

namespace {

using device::Address;

constexpr device::Series kLargest = device::kDefaultSeries;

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

int capacity(Shape shape, bool write)
{
    switch (shape) {
    case Shape::Bit:
        return write ? wire::kMaxBitWritePoints : wire::kMaxBitReadPoints;
    case Shape::Word:
    case Shape::Pair:
        return write ? wire::kMaxWordWriteWords : wire::kMaxWordReadWords;
    case Shape::Wide:
        break;
    }
    return write ? wire::kMaxWideWritePoints : wire::kMaxWideReadPoints;
}

std::string rangesText(const device::DeviceType &type)
{
    std::string s;
    for (const auto &r : device::ranges(type, kLargest)) {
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

// The points from first on, each checked to exist; a pair must lie in one block.
std::optional<std::vector<Point>> pointsFrom(const Address &first, std::size_t count, bool dword,
                                             std::string &why)
{
    if (!first.type) {
        why = "no device";
        return std::nullopt;
    }
    if (dword && (first.type->letter != 'D' || first.part != device::Part::Value)) {
        why = "--dword reads and writes register pairs of D only (counters from C200 on are "
              "32-bit by themselves)";
        return std::nullopt;
    }
    std::vector<Point> points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Point p;
        p.address = advanced(first, static_cast<int>(i) * (dword ? 2 : 1));
        p.shape = dword                ? Shape::Pair
                  : p.address.isBit()  ? Shape::Bit
                  : p.address.isWide() ? Shape::Wide
                                       : Shape::Word;
        if (!device::exists(*p.address.type, p.address.number, kLargest)) {
            why =
                p.address.name() + " does not exist (an FX3U has " + rangesText(*first.type) + ")";
            return std::nullopt;
        }
        if (!device::spans(*p.address.type, p.address.number, span(p.shape), kLargest)) {
            why = p.address.name() + " and " + advanced(p.address, 1).name() +
                  " are no register pair: they lie in different blocks of D";
            return std::nullopt;
        }
        points.push_back(p);
    }
    return points;
}

// Cuts the points into runs that one request each can carry: the same shape, consecutive, in one
// block, and no more than the command takes.
std::vector<Request> runsOf(const std::vector<Point> &points, bool write)
{
    std::vector<Request> runs;
    for (std::size_t i = 0; i < points.size();) {
        const Point &head = points[i];
        const int cap = capacity(head.shape, write);
        std::size_t n = 1;
        while (i + n < points.size()) {
            const Point &next = points[i + n];
            const int covered = countOf(head.shape, n + 1);
            if (next.shape != head.shape || covered > cap ||
                !device::spans(*head.address.type, head.address.number, covered, kLargest))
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

std::optional<std::uint32_t> hexValue(std::string_view digits)
{
    std::uint32_t v = 0;
    for (char c : digits) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

} // namespace

Width widthOf(Shape shape)
{
    switch (shape) {
    case Shape::Bit:
        return Width::Bit;
    case Shape::Word:
        return Width::Word;
    case Shape::Pair:
    case Shape::Wide:
        break;
    }
    return Width::Dword;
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

std::optional<Plan> planRead(std::string_view station, const device::Address &first, int count,
                             bool dword, std::string &why, const wire::Protocol &protocol)
{
    if (count < 1) {
        why = "nothing to read";
        return std::nullopt;
    }
    auto points = pointsFrom(first, static_cast<std::size_t>(count), dword, why);
    if (!points)
        return std::nullopt;
    Plan plan;
    plan.points = std::move(*points);
    plan.requests = runsOf(plan.points, false);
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
                              const std::vector<std::string> &values, bool dword, std::string &why,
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
    auto points = pointsFrom(first, values.size(), dword, why);
    if (!points)
        return std::nullopt;
    Plan plan;
    plan.points = std::move(*points);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Point &p = plan.points[i];
        std::string reason;
        const auto v = parseValue(values[i], widthOf(p.shape), reason);
        if (!v) {
            why = p.address.name() + ": " + reason;
            return std::nullopt;
        }
        plan.values.push_back(*v);
    }
    plan.requests = runsOf(plan.points, true);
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
                    // The first register of the pair receives the low word.
                    words.push_back(v & 0xFFFF);
                    words.push_back(v >> 16);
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
                            std::string &why, const wire::Protocol &protocol)
{
    if (!bit.type || !bit.isBit()) {
        why = "set and reset take one bit: X, Y, M, S, or the contact of a timer or counter (TS5, "
              "CS5)";
        if (bit.type && bit.type->hasContact)
            why += "; for the contact of " + bit.name() + " give " +
                   Address{bit.type, bit.number, device::Part::Contact}.name();
        return std::nullopt;
    }
    return planWrite(station, bit, {on ? "1" : "0"}, false, why, protocol);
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
            const auto low = hexValue(d.substr(0, wire::kWordDigits));
            const auto high = hexValue(d.substr(wire::kWordDigits));
            if (low && high)
                v = *high << 16 | *low;
        } else {
            v = hexValue(d);
        }
        if (!v)
            return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

} // namespace orvane::cli
