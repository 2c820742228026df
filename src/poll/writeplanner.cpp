/*
 * Turns points and their values into the request bodies that write them. Both planWrite forms
 * reduce their input to points with raw 32-bit values and end in planWriteBits, which cuts the
 * points into runs and has one body built for each run. Points stay in the order given: nothing is
 * sorted, so a run forms only where neighbours in the list are also neighbours on the device. A
 * failure at any step gives no plan, with the reason in why, rather than a plan of the points that
 * did work.
 */
#include "poll/writeplanner.h"

#include "actions/requests.h"

namespace orvane::poll {

namespace {

// Device numbers a point covers: a register pair takes two.
int span(WriteShape shape)
{
    return shape == WriteShape::Pair ? 2 : 1;
}

// Points of this shape one request may carry, in the request's own count (words for a pair).
int capacity(WriteShape shape, device::Series series)
{
    const device::RequestLimits &l = device::requestLimits(series);
    switch (shape) {
    case WriteShape::Bit:
        return l.bitWrite;
    case WriteShape::Word:
    case WriteShape::Pair:
        return l.wordWrite;
    case WriteShape::Wide:
        break;
    }
    return l.wideWrite;
}

// Data characters one point takes in its request.
std::size_t dataChars(WriteShape shape)
{
    switch (shape) {
    case WriteShape::Bit:
        return wire::kBitChars;
    case WriteShape::Word:
        return wire::kWordDigits;
    case WriteShape::Pair:
        return 2 * wire::kWordDigits;
    case WriteShape::Wide:
        break;
    }
    return wire::kWideDigits;
}

// Whether next is the point right after the n points of the run from head.
bool follows(const WritePoint &head, int covered, const WritePoint &next)
{
    // covered counts device numbers, not points: after one pair at D100 it is 2, so only a pair at
    // D102 follows. A repeated or lower number fails the test and starts a new run.
    return next.shape == head.shape && next.address.type == head.address.type &&
           next.address.part == head.address.part &&
           next.address.number == head.address.number + covered;
}

// Cuts the points into runs that one request each can carry.
std::vector<WriteRequest> runsOf(const std::vector<WritePoint> &points, device::Series series)
{
    std::vector<WriteRequest> runs;
    for (std::size_t i = 0; i < points.size();) {
        const WritePoint &head = points[i];
        // One limit serves the whole run, since follows() admits only points of the head's shape.
        const int cap = capacity(head.shape, series);
        // The head is taken without a check, so i moves on by at least one; whether a request can
        // carry it at all is settled when planWriteBits has the body built.
        std::size_t n = 1;
        while (i + n < points.size()) {
            // What the run would cover with the next point added, in the same unit as cap. With a
            // limit of 5 words, two pairs cover 4 and fit; a third would make 6 and starts the
            // next request.
            const int covered = static_cast<int>(n + 1) * span(head.shape);
            if (!follows(head, static_cast<int>(n) * span(head.shape), points[i + n]) ||
                covered > cap ||
                !device::spans(*head.address.type, head.address.number, covered, series))
                break;
            ++n;
        }
        WriteRequest r;
        r.firstPoint = i;
        r.points = n;
        runs.push_back(r);
        i += n;
    }
    return runs;
}

} // namespace

WriteShape writeShapeOf(const Point &point)
{
    // Bit and wide devices are settled by their address before span() is asked, so a wide device
    // never comes out as a register pair.
    return point.address.isBit()    ? WriteShape::Bit
           : point.address.isWide() ? WriteShape::Wide
           : point.span() == 2      ? WriteShape::Pair
                                    : WriteShape::Word;
}

std::optional<WritePlan> planWriteBits(std::string_view station, std::vector<WritePoint> points,
                                       std::vector<std::uint32_t> values, WordOrder order,
                                       std::string &why, device::Series series,
                                       const wire::Protocol &protocol)
{
    if (points.empty() || points.size() != values.size()) {
        why = "no value to write";
        return std::nullopt;
    }
    // runsOf may dereference the type of a run's head, so a missing one has to be refused first.
    for (const WritePoint &p : points)
        if (!p.address.type) {
            why = "no device to write";
            return std::nullopt;
        }
    WritePlan plan;
    plan.station = std::string(station);
    // firstPoint is an index into plan.points, so the vector is moved in before the runs are cut.
    // The parameters points and values must not be read after this.
    plan.points = std::move(points);
    plan.values = std::move(values);
    plan.order = order;
    plan.requests = runsOf(plan.points, series);
    for (WriteRequest &r : plan.requests) {
        const WritePoint &head = plan.points[r.firstPoint];
        std::optional<std::string> body;
        if (head.shape == WriteShape::Bit) {
            // Only the lowest bit of a value counts: 3 is written as '1', 2 as '0'.
            std::string bits;
            for (std::size_t i = 0; i < r.points; ++i)
                bits.push_back(plan.values[r.firstPoint + i] & 1u ? '1' : '0');
            body = actions::writeBitsBody(station, head.address, bits, protocol);
        } else {
            std::vector<std::uint32_t> words;
            for (std::size_t i = 0; i < r.points; ++i) {
                const std::uint32_t v = plan.values[r.firstPoint + i];
                if (head.shape == WriteShape::Pair) {
                    const auto pair = splitWords(v, plan.order);
                    words.push_back(pair[0]);
                    words.push_back(pair[1]);
                } else {
                    // The mask drops what lies above 16 bits, such as the sign extension of a
                    // negative number: 0xFFFFFFFE goes out as 0xFFFE. A wide counter keeps all 32
                    // bits.
                    words.push_back(head.shape == WriteShape::Word ? v & 0xFFFFu : v);
                }
            }
            body = actions::writeWordsBody(station, head.address, words, protocol);
        }
        if (!body) {
            // The message names the head of the run, whichever of its points is the obstacle.
            why = "no request can write " + head.address.name();
            return std::nullopt;
        }
        // The data is the tail of the body: three pairs take 3 * 2 * kWordDigits characters. The
        // min below keeps the start of the substring from wrapping below zero if a body is shorter
        // than that.
        const std::size_t n = dataChars(head.shape) * r.points;
        r.body = std::move(*body);
        r.data = r.body.substr(r.body.size() - std::min(n, r.body.size()));
    }
    return plan;
}

std::optional<WritePlan> planWrite(std::string_view station, const device::Address &first,
                                   const std::vector<std::string> &values, const Typing &typing,
                                   std::string &why, device::Series series,
                                   const wire::Protocol &protocol)
{
    if (values.empty()) {
        why = "no value to write";
        return std::nullopt;
    }
    // Checked before the size is narrowed to int for typedPoints.
    if (values.size() > static_cast<std::size_t>(kMaxRunPoints)) {
        why = "too many values (at most " + std::to_string(kMaxRunPoints) + ")";
        return std::nullopt;
    }
    const auto typed =
        typedPoints(station, first, static_cast<int>(values.size()), typing, series, why);
    if (!typed)
        return std::nullopt;
    std::vector<WritePoint> points;
    std::vector<std::uint32_t> bits;
    points.reserve(typed->size());
    bits.reserve(typed->size());
    // Index i ties each typed point to its text, so typedPoints must not return more points than
    // there are values.
    for (std::size_t i = 0; i < typed->size(); ++i) {
        const Point &t = (*typed)[i];
        const WriteShape shape = writeShapeOf(t);
        std::string reason;
        // A bit device is read as a bit whatever type the typing gave it.
        const auto v =
            parseTypedValue(shape == WriteShape::Bit ? ValueType::Bit : t.type, values[i], reason);
        if (!v) {
            why = t.address.name() + ": " + reason;
            return std::nullopt;
        }
        // WritePoint::type has a meaning only for words, pairs and counters, so a bit just gets
        // the default Int16.
        points.push_back({t.address, shape, shape == WriteShape::Bit ? ValueType::Int16 : t.type});
        bits.push_back(bitsOf(*v));
    }
    return planWriteBits(station, std::move(points), std::move(bits),
                         typing.order.value_or(kPlcWordOrder), why, series, protocol);
}

std::optional<WritePlan> planWrite(const Point &point, const Value &value, std::string &why,
                                   device::Series series, const wire::Protocol &protocol)
{
    const WriteShape shape = writeShapeOf(point);
    // Both sides must agree on being a bit or not: an Int16 value of 1 is refused for a bit point,
    // as a bit value is for a word.
    if ((shape == WriteShape::Bit) != (value.type == ValueType::Bit)) {
        why = shape == WriteShape::Bit ? "a bit takes 0 or 1" : "a word takes no bit";
        return std::nullopt;
    }
    return planWriteBits(point.station, {{point.address, shape, point.type}}, {bitsOf(value)},
                         point.order, why, series, protocol);
}

} // namespace orvane::poll
