/*
 * Works through a plan's requests in order, checks each data reply and splits it into units, then
 * decodes those into one sample a point. A cycle starts with every sample timed out, overwrites
 * them request by request and hands each group on before the next request goes out. The run
 * repeats cycles, pacing them on the link clock while samples carry wall-clock times. The scratch
 * vectors are members that every cycle reuses, so calls on one Poller must not overlap.
 */
#include "poll/poller.h"

#include "common/numbers.h"
#include "poll/consumer.h"

#include <algorithm>

namespace orvane::poll {

namespace {

using namespace std::chrono_literals;

// The raw contents of each unit of a data reply: a bit, a word or a 32-bit point.
std::optional<std::vector<std::uint32_t>> unitsOf(const PlannedRequest &r, std::string_view data)
{
    const std::size_t width = r.kind == ReadKind::Bits    ? wire::kBitChars
                              : r.kind == ReadKind::Words ? wire::kWordDigits
                                                          : wire::kWideDigits;
    // The exact length is settled first, so the slices below stay in range and a short or overlong
    // reply gives nothing rather than part of a list.
    if (data.size() != width * static_cast<std::size_t>(r.count))
        return std::nullopt;
    std::vector<std::uint32_t> out;
    out.reserve(static_cast<std::size_t>(r.count));
    for (int i = 0; i < r.count; ++i) {
        const std::string_view d = data.substr(static_cast<std::size_t>(i) * width, width);
        if (r.kind == ReadKind::Bits) {
            // For three bits "101" gives 1, 0, 1, while "121" rejects the whole reply.
            if (d != "0" && d != "1")
                return std::nullopt;
            out.push_back(static_cast<std::uint32_t>(d[0] - '0'));
            continue;
        }
        const auto v = hexValue(d, HexLetters::Upper); // upper-case digits only, as stations send
        if (!v)
            return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

} // namespace

bool Cycle::anyTimedOut() const
{
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [](const Outcome &o) { return o.reply.kind == Reply::Kind::NoAnswer; });
}

bool Cycle::anyBad() const
{
    // A read expects data, so a bare Ack counts as bad. A Nak counts only for a sum error; other
    // refusals are the station's proper answer.
    return std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) {
        return o.garbled || o.reply.kind == Reply::Kind::Bad || o.reply.kind == Reply::Kind::Ack ||
               (o.reply.kind == Reply::Kind::Nak && o.reply.nakCode == wire::kNakSumError);
    });
}

bool Cycle::allTimedOut() const
{
    // all_of is true of an empty list, so a cycle without requests is kept from counting as
    // silent.
    return !outcomes.empty() && std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) {
        return o.reply.kind == Reply::Kind::NoAnswer;
    });
}

Poller::Poller(Link &link, PollPlan plan, WallClock wallClock)
    : m_link(link), m_plan(std::move(plan)), m_wallClock(std::move(wallClock))
{
    // Calling an empty std::function throws, so the default has to be in place before the first
    // cycle.
    if (!m_wallClock)
        m_wallClock = [] { return std::chrono::system_clock::now(); };
}

Cycle Poller::cycle(Consumer *consumer)
{
    Cycle c;
    c.samples.resize(m_plan.points.size());
    for (std::size_t i = 0; i < m_plan.points.size(); ++i) {
        Sample &s = c.samples[i];
        const Point &p = m_plan.points[i];
        s.station = p.stationNumber();
        s.device = p.address.name();
        s.status = SampleStatus::TimedOut;
    }
    c.outcomes.reserve(m_plan.requests.size());
    const std::string *silent = nullptr;
    bool first = true;
    auto hand = [&](const PlannedRequest &r) {
        if (!consumer)
            return;
        m_taken.clear();
        for (std::size_t pi : r.points)
            m_taken.push_back(c.samples[pi]);
        consumer->take(m_taken);
    };
    for (std::size_t ri = 0; ri < m_plan.requests.size(); ++ri) {
        const PlannedRequest &r = m_plan.requests[ri];
        Outcome o;
        o.request = ri;
        const auto sentAt = m_wallClock();
        if (first)
            c.start = sentAt;
        first = false;
        // The silent station's later requests are not sent. Their samples keep the time-out set at
        // the start and take only a time, yet they still get an outcome and reach the consumer,
        // which keeps outcomes in step with the plan's requests.
        if (silent && *silent == r.station) {
            for (std::size_t pi : r.points)
                c.samples[pi].time = sentAt;
            c.outcomes.push_back(std::move(o));
            hand(r);
            continue;
        }
        // A PortError from here leaves the cycle at once, so the consumer gets no cycleEnd for it.
        o.reply = m_link.exchange(r.station, r.body, r.dataChars);
        std::optional<std::vector<std::uint32_t>> units;
        if (o.reply.kind == Reply::Kind::Data) {
            units = unitsOf(r, o.reply.data);
            o.garbled = !units;
        }
        for (std::size_t pi : r.points) {
            Sample &s = c.samples[pi];
            s.time = sentAt;
            s.value.reset();
            s.nakCode = 0;
            switch (o.reply.kind) {
            case Reply::Kind::NoAnswer:
                s.status = SampleStatus::TimedOut;
                continue;
            case Reply::Kind::Nak:
                s.status = SampleStatus::Refused;
                s.nakCode = o.reply.nakCode;
                continue;
            case Reply::Kind::Ack:
            case Reply::Kind::Bad:
                s.status = SampleStatus::Bad;
                continue;
            case Reply::Kind::Data:
                break;
            }
            // Bad stands until decoding succeeds, so a garbled reply or a value that does not
            // decode leaves the point without a value.
            s.status = SampleStatus::Bad;
            if (!units)
                continue;
            const Point &p = m_plan.points[pi];
            // Units are counted from the request's first device. With a request from D100, a
            // float32 at D102 has offset 2 and span 2, so it takes units 2 and 3. The plan must
            // keep each point inside its request, as nothing here checks the range.
            const std::size_t at = static_cast<std::size_t>(p.address.number - r.first.number);
            m_raw.assign(units->begin() + static_cast<std::ptrdiff_t>(at),
                         units->begin() + static_cast<std::ptrdiff_t>(at) + p.span());
            if (const auto v = decodeValue(p.type, m_raw, p.order)) {
                s.value = *v;
                s.status = SampleStatus::Ok;
            }
        }
        // This reads the reply kind before the outcome is moved away below. The pointer stays
        // valid because the plan's requests do not change during a cycle.
        if (o.reply.kind == Reply::Kind::NoAnswer)
            silent = &r.station;
        c.outcomes.push_back(std::move(o));
        hand(r);
    }
    if (consumer)
        consumer->cycleEnd(c);
    return c;
}

long Poller::run(const Schedule &schedule, const std::function<bool(const Cycle &)> &consumer,
                 Consumer *perRequest)
{
    LinkClock &clock = m_link.clock();
    const LinkTime begin = clock.now();
    auto stop = [&] { return schedule.stopRequested && schedule.stopRequested(); };
    // Tested only between cycles, so a cycle under way is finished even when the duration passes.
    // A duration of zero runs no cycle.
    auto over = [&] { return schedule.duration && clock.now() - begin >= *schedule.duration; };
    long cycles = 0;
    while (!stop() && !over()) {
        const LinkTime start = clock.now();
        const Cycle c = cycle(perRequest);
        ++cycles;
        if (!consumer(c))
            break;
        // Counted from the cycle's start: with a 1 s interval, a cycle of 300 ms leaves 700 ms to
        // wait. A cycle longer than the interval is followed at once by the next, and the lateness
        // is not made up.
        LinkTime next = start + schedule.interval;
        if (schedule.duration)
            next = std::min(next, begin + *schedule.duration);
        for (LinkTime now = clock.now(); now < next && !stop(); now = clock.now())
            m_link.port().pause(std::min<LinkTime>(next - now, 100ms));
    }
    return cycles;
}

} // namespace orvane::poll
