#include "poll/poller.h"

#include "common/numbers.h"

#include <algorithm>

namespace orvane::poll {

namespace {

using namespace std::chrono_literals;

// The raw contents of each device the reply covers: a bit, a word or a 32-bit point; a word of
// bits gives its 16 bits, the first point in bit 0.
std::optional<std::vector<std::uint32_t>> unitsOf(const PlannedRequest &r, std::string_view data)
{
    const std::size_t width = r.kind == ReadKind::Bits   ? wire::kBitChars
                              : r.kind == ReadKind::Wide ? wire::kWideDigits
                                                         : wire::kWordDigits;
    if (data.size() != width * static_cast<std::size_t>(r.count))
        return std::nullopt;
    std::vector<std::uint32_t> out;
    out.reserve(static_cast<std::size_t>(r.covered()));
    for (int i = 0; i < r.count; ++i) {
        const std::string_view d = data.substr(static_cast<std::size_t>(i) * width, width);
        if (r.kind == ReadKind::Bits) {
            if (d != "0" && d != "1")
                return std::nullopt;
            out.push_back(static_cast<std::uint32_t>(d[0] - '0'));
            continue;
        }
        const auto v = hexValue(d, HexLetters::Upper); // upper-case digits only, as stations send
        if (!v)
            return std::nullopt;
        if (r.kind != ReadKind::BitWords) {
            out.push_back(*v);
            continue;
        }
        for (int b = 0; b < wire::kBitsPerWord; ++b)
            out.push_back(*v >> b & 1u);
    }
    return out;
}

} // namespace

std::optional<std::vector<std::optional<double>>>
decodeReply(const PollPlan &plan, std::size_t request, std::string_view data)
{
    const PlannedRequest &r = plan.requests[request];
    const auto units = unitsOf(r, data);
    if (!units)
        return std::nullopt;
    std::vector<std::optional<double>> values;
    values.reserve(r.points.size());
    std::vector<std::uint32_t> raw;
    for (std::size_t pi : r.points) {
        const Point &p = plan.points[pi];
        const auto at = static_cast<std::ptrdiff_t>(p.address.number - r.first.number);
        raw.assign(units->begin() + at, units->begin() + at + p.span());
        values.push_back(decodeValue(p.type, raw, p.order));
    }
    return values;
}

bool Cycle::anyTimedOut() const
{
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [](const Outcome &o) { return o.reply.kind == Reply::Kind::NoAnswer; });
}

bool Cycle::anyBad() const
{
    return std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) {
        return o.garbled || o.reply.kind == Reply::Kind::Bad || o.reply.kind == Reply::Kind::Ack ||
               (o.reply.kind == Reply::Kind::Nak && o.reply.nakCode == wire::kNakSumError);
    });
}

bool Cycle::allTimedOut() const
{
    return !outcomes.empty() && std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) {
        return o.reply.kind == Reply::Kind::NoAnswer;
    });
}

Poller::Poller(Link &link, PollPlan plan, WallClock wallClock)
    : m_link(link), m_plan(std::move(plan)), m_wallClock(std::move(wallClock))
{
    if (!m_wallClock)
        m_wallClock = [] { return std::chrono::system_clock::now(); };
}

Cycle Poller::begin()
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
    m_silent = nullptr;
    return c;
}

Outcome &Poller::outcomeOf(std::size_t request, Cycle &c)
{
    const auto sentAt = m_wallClock();
    if (c.outcomes.empty())
        c.start = sentAt;
    Outcome &o = c.outcomes.emplace_back();
    o.request = request;
    for (std::size_t pi : m_plan.requests[request].points) {
        c.samples[pi].time = sentAt;
        c.samples[pi].status = SampleStatus::TimedOut;
    }
    return o;
}

void Poller::passOver(std::size_t request, Cycle &c)
{
    outcomeOf(request, c);
}

void Poller::send(std::size_t ri, Cycle &c)
{
    const PlannedRequest &r = m_plan.requests[ri];
    Outcome &o = outcomeOf(ri, c);
    if (m_silent && *m_silent == r.station)
        return;
    o.reply = m_link.exchange(r.station, r.body, r.dataChars);
    std::optional<std::vector<std::optional<double>>> values;
    if (o.reply.kind == Reply::Kind::Data) {
        values = decodeReply(m_plan, ri, o.reply.data);
        o.garbled = !values;
    }
    if (o.reply.kind == Reply::Kind::NoAnswer)
        m_silent = &r.station;
    for (std::size_t k = 0; k < r.points.size(); ++k) {
        Sample &s = c.samples[r.points[k]];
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
        s.status = SampleStatus::Bad;
        if (values && (*values)[k]) {
            s.value = *(*values)[k];
            s.status = SampleStatus::Ok;
        }
    }
}

Cycle Poller::cycle()
{
    Cycle c = begin();
    for (std::size_t ri = 0; ri < m_plan.requests.size(); ++ri)
        send(ri, c);
    return c;
}

} // namespace orvane::poll
