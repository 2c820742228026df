/*
 * Turns a list of typed value texts into the finished request bodies that write them. planWrite is
 * the one path: pointsFrom gives each point the shape it travels in, the texts are parsed into bit
 * patterns, runsOf cuts the points into runs, and a body is built from the values of each run.
 * planBit checks its device and then goes through planWrite with one value. Any step that fails
 * gives no plan at all and leaves the reason in why.
 */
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

// The request count of a run of points: words for a pair, points otherwise.
int countOf(Shape shape, std::size_t points)
{
    // Three pairs give 6, three words or bits give 3.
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
        // A counter of the 32-bit range leaves the switch for its own pair of limits below.
        break;
    }
    return write ? l.wideWrite : l.wideRead;
}

// The points from first on, made and checked as every command's are, in the shape they travel.
std::optional<std::vector<Point>> pointsFrom(std::string_view station, const Address &first,
                                             std::size_t count, const Typing &typing,
                                             device::Series series, std::string &why)
{
    const auto typed =
        poll::typedPoints(station, first, static_cast<int>(count), typing, series, why);
    if (!typed)
        return std::nullopt;
    std::vector<Point> points;
    points.reserve(typed->size());
    for (const poll::Point &t : *typed) {
        // The type matters only for a word, pair or wide point, so a bit carries Int16 here and is
        // known by its shape alone. planWrite goes back to ValueType::Bit for it.
        Point p{t.address, Shape::Word, t.type == ValueType::Bit ? ValueType::Int16 : t.type};
        // Bit and wide are asked first: a span of two makes a pair only when neither applies.
        p.shape = t.address.isBit()    ? Shape::Bit
                  : t.address.isWide() ? Shape::Wide
                  : t.span() == 2      ? Shape::Pair
                                       : Shape::Word;
        points.push_back(p);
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
        // The head is taken untested, so a run has at least one point and i moves on every round.
        std::size_t n = 1;
        while (i + n < points.size()) {
            const Point &next = points[i + n];
            // What the run would cover with the next point added. For pairs under a cap of 5
            // words, the second gives 4 and is taken, the third gives 6 and starts a new run.
            const int covered = countOf(head.shape, n + 1);
            // That the points follow each other is a precondition: only shape, size and block are
            // tested, the block from the head's number over all that the run covers.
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

std::optional<Plan> planWrite(std::string_view station, const device::Address &first,
                              const std::vector<std::string> &values, const Typing &typing,
                              std::string &why, device::Series series,
                              const wire::Protocol &protocol)
{
    if (values.empty()) {
        why = "no value to write";
        return std::nullopt;
    }
    // Tested before pointsFrom narrows the count to int.
    if (values.size() > static_cast<std::size_t>(poll::kMaxRunPoints)) {
        why = "too many values (at most " + std::to_string(poll::kMaxRunPoints) + ")";
        return std::nullopt;
    }
    auto points = pointsFrom(station, first, values.size(), typing, series, why);
    if (!points)
        return std::nullopt;
    Plan plan;
    plan.order = typing.order.value_or(kPlcWordOrder);
    plan.points = std::move(*points);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Point &p = plan.points[i];
        std::string reason;
        std::optional<std::uint32_t> bits;
        // A bit point's own type field says Int16, so its shape has to decide how the text is
        // read.
        const ValueType type = p.shape == Shape::Bit ? ValueType::Bit : p.type;
        if (const auto v = parseTypedValue(type, values[i], reason))
            bits = bitsOf(*v);
        if (!bits) {
            // The message names the device of the value that failed, not its place in the list.
            why = p.address.name() + ": " + reason;
            return std::nullopt;
        }
        plan.values.push_back(*bits);
    }
    plan.requests = runsOf(plan.points, true, series);
    for (Request &r : plan.requests) {
        // The head speaks for its whole run, since runsOf never mixes shapes.
        const Point &head = plan.points[r.firstPoint];
        std::optional<std::string> body;
        if (head.shape == Shape::Bit) {
            // One character a point, in point order: the values 1, 0, 1 become "101".
            std::string bits;
            for (std::size_t i = 0; i < r.points; ++i)
                bits.push_back(plan.values[r.firstPoint + i] ? '1' : '0');
            body = actions::writeBitsBody(station, head.address, bits, protocol);
        } else {
            std::vector<std::uint32_t> words;
            for (std::size_t i = 0; i < r.points; ++i) {
                const std::uint32_t v = plan.values[r.firstPoint + i];
                if (head.shape == Shape::Pair) {
                    // Each pair adds two words, so a run of three pairs sends six from the head's
                    // address on.
                    const auto pair = splitWords(v, plan.order);
                    words.push_back(pair[0]);
                    words.push_back(pair[1]);
                } else {
                    // A word or a wide counter stays one element, and the 32-bit element holds a
                    // wide value whole.
                    words.push_back(v);
                }
            }
            body = actions::writeWordsBody(station, head.address, words, protocol);
        }
        // One run without a body refuses the whole plan, so a caller never gets part of a write.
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
        // A timer or counter given by another part gets a hint that names the contact of the same
        // number.
        if (bit.type && bit.type->hasContact)
            why += "; for the contact of " + bit.name() + " give " +
                   Address{bit.type, bit.number, device::Part::Contact}.name();
        return std::nullopt;
    }
    // An empty Typing is enough: the bit shape makes planWrite read "1" or "0" as a bit.
    return planWrite(station, bit, {on ? "1" : "0"}, Typing{}, why, series, protocol);
}

} // namespace orvane::cli
