/*
 * Turns a list of points into the requests that read them with the fewest characters on the line.
 * plan groups the points, merges overlapping ones into segments, then finds by dynamic programming
 * where to cut the row of segments into requests. candidate tells whether one request can carry a
 * stretch, requestLineChars prices it and bodyOf builds the chosen one. One group that cannot be
 * read fails the whole plan, with the reason in why.
 */
#include "poll/planner.h"

#include "actions/requests.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace orvane::poll {

namespace {

std::size_t charsPerUnit(ReadKind kind)
{
    switch (kind) {
    case ReadKind::Bits:
        return wire::kBitChars;
    case ReadKind::Words:
    case ReadKind::BitWords:
        return wire::kWordDigits;
    case ReadKind::Wide:
        break;
    }
    return wire::kWideDigits;
}

int wordStart(int number)
{
    // With 16 bits to a word, number 37 gives 37 - 5 = 32.
    return number - number % wire::kBitsPerWord;
}

// Words of bits from the word holding lo to the one holding hi.
int wordsCovering(int lo, int hi)
{
    // The starts are compared, not the numbers: bits 14 to 33 touch the words at 0, 16 and 32, and
    // (32 - 0) / 16 + 1 = 3.
    return (wordStart(hi) - wordStart(lo)) / wire::kBitsPerWord + 1;
}

// Device numbers covered by points that overlap one another, which only one request can read.
struct Segment {
    // Both ends are included, so a point on one number has lo equal to hi.
    int lo, hi;
    std::vector<std::size_t> points;
};

struct Cost {
    std::size_t chars = 0;
    std::size_t requests = 0;
    bool operator<(const Cost &o) const
    {
        // Characters decide first; the number of requests only breaks a tie.
        return std::tie(chars, requests) < std::tie(o.chars, o.requests);
    }
};

std::optional<std::string> bodyOf(const std::string &station, ReadKind kind,
                                  const device::Address &first, int count,
                                  const wire::Protocol &protocol)
{
    switch (kind) {
    case ReadKind::Bits:
        return actions::readBitsBody(station, first, count, protocol);
    case ReadKind::BitWords:
        return actions::readBitWordsBody(station, first, count, protocol);
    case ReadKind::Words:
    case ReadKind::Wide:
        break;
    }
    return actions::readWordsBody(station, first, count, protocol);
}

// One request that could read the wanted numbers lo..hi of the group: its kind, first number and
// count; nothing when the kind cannot.
struct Candidate {
    ReadKind kind;
    int first;
    int count;
};
std::optional<Candidate> candidate(ReadKind kind, const device::DeviceType &type, int lo, int hi,
                                   device::Series series)
{
    Candidate c{kind, lo, hi - lo + 1};
    if (kind == ReadKind::BitWords) {
        c.first = wordStart(lo);
        c.count = wordsCovering(lo, hi);
    }
    // The limit is in the kind's own unit, words for BitWords, while the range check below needs
    // device numbers, hence the conversion in between. That check sees the rounded range, so a
    // stretch may be readable as bits and yet not as words.
    if (c.count > capacityOf(kind, series))
        return std::nullopt;
    const int covered = kind == ReadKind::BitWords ? c.count * wire::kBitsPerWord : c.count;
    if (!device::spans(type, c.first, covered, series))
        return std::nullopt;
    return c;
}

} // namespace

int PlannedRequest::covered() const
{
    return kind == ReadKind::BitWords ? count * wire::kBitsPerWord : count;
}

std::size_t PollPlan::lineChars() const
{
    std::size_t n = 0;
    for (const auto &r : requests)
        n += r.lineChars;
    return n;
}

// BitWords is not returned here: plan alone weighs it, as a second way to read a group of bits.
ReadKind kindOf(const Point &point)
{
    return point.address.isBit()    ? ReadKind::Bits
           : point.address.isWide() ? ReadKind::Wide
                                    : ReadKind::Words;
}

int capacityOf(ReadKind kind, device::Series series)
{
    const device::RequestLimits &limits = device::requestLimits(series);
    switch (kind) {
    case ReadKind::Bits:
        return limits.bitRead;
    case ReadKind::Words:
        return limits.wordRead;
    case ReadKind::BitWords:
        return limits.bitWordRead;
    case ReadKind::Wide:
        break;
    }
    return limits.wideRead;
}

std::size_t requestLineChars(const wire::Protocol &protocol, ReadKind kind, int count)
{
    // Every read's frame has the same length whatever its station, device and count.
    static const std::string body =
        actions::readWordsBody("00", {device::deviceType("D"), 0, device::Part::Value}, 1)
            .value_or(std::string());
    // Request and reply both count, so each further request costs its frames again. This is what
    // makes reading across a gap worthwhile at times.
    return protocol.request(body).size() +
           protocol.dataReplyLength(static_cast<std::size_t>(count) * charsPerUnit(kind));
}

std::optional<PollPlan> plan(const std::vector<Point> &points, const wire::Protocol &protocol,
                             std::string &why, device::Series series, std::size_t maxLineChars)
{
    PollPlan out;
    out.points = points;
    // Groups of points one request could share: station, kind, device letter and part; the groups
    // of a station in the order they are first named, as the stations are.
    using Key = std::tuple<std::string, int, char, int>;
    std::vector<std::string> stations;
    std::vector<std::pair<Key, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point &p = points[i];
        if (std::find(stations.begin(), stations.end(), p.station) == stations.end())
            stations.push_back(p.station);
        // The device type is dereferenced here, so each point must come with one.
        const Key key{p.station, static_cast<int>(kindOf(p)), p.address.type->letter,
                      static_cast<int>(p.address.part)};
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const auto &entry) { return entry.first == key; });
        if (g == groups.end())
            g = groups.insert(groups.end(), {key, {}});
        g->second.push_back(i);
    }
    for (const auto &station : stations) {
        for (auto &[key, members] : groups) {
            if (std::get<0>(key) != station)
                continue;
            const ReadKind kind = static_cast<ReadKind>(std::get<1>(key));
            const device::DeviceType &type = *points[members.front()].address.type;
            const device::Part part = points[members.front()].address.part;
            // The merge below looks at the last segment alone, which is enough only when the
            // points come by rising number.
            std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
                return points[a].address.number < points[b].address.number;
            });
            std::vector<Segment> segs;
            for (std::size_t i : members) {
                const int lo = points[i].address.number;
                const int hi = lo + points[i].span() - 1;
                if (!segs.empty() && lo <= segs.back().hi) {
                    // The larger end is kept because an earlier point may reach further: 10 to 17
                    // followed by 12 to 13 stays 10 to 17. A point starting at 18 only touches it
                    // and opens a segment of its own.
                    segs.back().hi = std::max(segs.back().hi, hi);
                    segs.back().points.push_back(i);
                } else {
                    segs.push_back({lo, hi, {i}});
                }
            }
            // Bits may also go as words of 16.
            std::vector<ReadKind> kinds{kind};
            if (kind == ReadKind::Bits)
                kinds.push_back(ReadKind::BitWords);
            // best[i]: the cheapest plan for the first i segments; from[i]: where its last
            // request begins, and how it reads.
            const std::size_t n = segs.size();
            std::vector<Cost> best(n + 1);
            std::vector<std::size_t> from(n + 1, 0);
            std::vector<Candidate> how(n + 1, Candidate{kind, 0, 0});
            // best[0] costs nothing, and each best[i] builds on the finished ones before it. If
            // frames took 20 characters and a word 4, words 0 and 3 would go together, 20 + 16 =
            // 36 against 48 apart, but words 0 and 9 apart, 48 against 60.
            for (std::size_t i = 1; i <= n; ++i) {
                best[i] = {std::numeric_limits<std::size_t>::max(), 0};
                bool any = false;
                for (std::size_t j = i; j-- > 0;) {
                    bool fits = false;
                    for (const ReadKind k : kinds) {
                        // The stretch runs from the first segment's start to the last one's end,
                        // so unwanted numbers in the gaps are read, and paid for, too.
                        const auto c = candidate(k, type, segs[j].lo, segs[i - 1].hi, series);
                        if (!c)
                            continue;
                        // The line limit holds only for requests joining two or more segments. A
                        // single segment cannot be split, so it goes out even when it is longer.
                        if (maxLineChars > 0 && j + 1 < i &&
                            requestLineChars(protocol, k, c->count) > maxLineChars)
                            continue;
                        fits = true;
                        const Cost cost{best[j].chars + requestLineChars(protocol, k, c->count),
                                        best[j].requests + 1};
                        // Of equal plans the first found stands: the shortest last request, so
                        // that the earlier requests are as long as they can be, and bits read as
                        // bits.
                        if (!any || cost < best[i]) {
                            best[i] = cost;
                            from[i] = j;
                            how[i] = *c;
                            any = true;
                        }
                    }
                    // A longer request is no more possible once none of the kinds can carry this.
                    if (!fits)
                        break;
                }
                // This happens only when segment i - 1 by itself fits none of the kinds: the first
                // round, with j = i - 1, then ends the search. Returning here also keeps the
                // maximum set above from being added to in a later round.
                if (!any) {
                    why = "points from " + device::Address{&type, segs[i - 1].lo, part}.name() +
                          " overlap over more devices than one request reads";
                    return std::nullopt;
                }
            }
            std::vector<PlannedRequest> reqs;
            // The cuts are followed from the end: with 5 segments, from[5] = 3 and from[3] = 0
            // give segments 3 to 4, then 0 to 2. The reverse iterators below put the requests back
            // in rising order.
            for (std::size_t i = n; i > 0; i = from[i]) {
                const std::size_t j = from[i];
                PlannedRequest r;
                r.station = station;
                r.kind = how[i].kind;
                // For BitWords this may lie below the first wanted point, as candidate rounded it
                // down to a word's start.
                r.first = {&type, how[i].first, part};
                r.count = how[i].count;
                const auto body = bodyOf(station, r.kind, r.first, r.count, protocol);
                if (!body) {
                    why = "no request can read " + r.first.name();
                    return std::nullopt;
                }
                r.body = *body;
                r.dataChars = static_cast<std::size_t>(r.count) * charsPerUnit(r.kind);
                r.lineChars = requestLineChars(protocol, r.kind, r.count);
                // These are indexes into the caller's list, which out.points copies in the same
                // order, so they hold for the plan as well. Points sharing a segment land in the
                // same request.
                for (std::size_t s = j; s < i; ++s)
                    r.points.insert(r.points.end(), segs[s].points.begin(), segs[s].points.end());
                reqs.push_back(std::move(r));
            }
            out.requests.insert(out.requests.end(), reqs.rbegin(), reqs.rend());
        }
    }
    return out;
}

} // namespace orvane::poll
