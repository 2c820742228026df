/*
 * Computes the cheapest ways to read a list of points, as a yardstick for the planner. Points are
 * first split into groups that may share a request, and each group becomes a sorted list of wanted
 * numbers with the places where it may be cut. pieceChars() prices one request, and two searches
 * build on it: one tries each set of cuts, the other works back from the end and remembers the
 * best rest. Groups share no request, so their costs are simply added.
 */
#include "exhaustiveplan.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace orvane::test {

using poll::ReadKind;

std::size_t handCountedChars(const wire::Protocol &p, ReadKind kind, int count)
{
    // ENQ, station (2), PC number (2), command (2), wait (1), device (5), count (2), sum (2);
    // STX, station (2), PC number (2), data, ETX, sum (2). Format 4 adds CR LF to each, no sum
    // takes the two sum characters off each.
    const std::size_t perUnit = kind == ReadKind::Bits ? 1 : kind == ReadKind::Wide ? 8 : 4;
    // For example, ten words with a sum, not in format 4: the request is 15 + 2 = 17, the reply
    // frame 6 + 2 = 8 and the data 4 * 10 = 40, 65 characters in all.
    std::size_t request = 1 + 2 + 2 + 2 + 1 + 5 + 2, reply = 1 + 2 + 2 + 1;
    if (p.sum) {
        request += 2;
        reply += 2;
    }
    if (p.format == wire::ControlFormat::Format4) {
        request += 2;
        reply += 2;
    }
    return request + reply + perUnit * static_cast<std::size_t>(count);
}

namespace {

// Line characters of one request reading the wanted numbers lo..hi of a group; nothing when no
// request can.
std::optional<std::size_t> pieceChars(const wire::Protocol &protocol, ReadKind kind,
                                      const device::DeviceType &type, int lo, int hi, bool bitWords)
{
    const int cap = kind == ReadKind::Bits ? 256 : kind == ReadKind::Words ? 64 : 32;
    const int count = hi - lo + 1;
    std::optional<std::size_t> chars;
    if (count <= cap && device::spans(type, lo, count))
        chars = handCountedChars(protocol, kind, count);
    // Bits may go as the words of 16 that hold them, from a multiple of 16, up to 32.
    if (kind == ReadKind::Bits && bitWords) {
        // Numbers 20 to 40 start from 16 and take 40/16 - 20/16 + 1 = 2 words, covering 16 to 47.
        // That is 8 data characters, against 21 when the same run is read as bits.
        const int from = lo / 16 * 16;
        const int words = hi / 16 - lo / 16 + 1;
        if (words <= 32 && device::spans(type, from, 16 * words)) {
            const std::size_t w = handCountedChars(protocol, ReadKind::BitWords, words);
            chars = chars ? std::min(*chars, w) : w;
        }
    }
    return chars;
}

struct Group {
    ReadKind kind;
    const device::DeviceType *type;
    std::vector<int> units;     // the wanted numbers, in order
    std::vector<bool> cuttable; // a cut before units[k]
};

// The first point speaks for the kind and type of all, so the group must not be empty or mixed.
// The set merges duplicates and overlaps. A point of span 2 at number 10 wants 10 and 11 and bars
// the cut before 11, so that no point is split between two requests.
Group groupOf(const std::vector<poll::Point> &group)
{
    Group g{poll::kindOf(group.front()), group.front().address.type, {}, {}};
    std::set<int> wanted;
    for (const auto &p : group)
        for (int i = 0; i < p.span(); ++i)
            wanted.insert(p.address.number + i);
    g.units.assign(wanted.begin(), wanted.end());
    g.cuttable.assign(g.units.size(), true);
    for (const auto &p : group)
        for (std::size_t k = 1; k < g.units.size(); ++k)
            if (g.units[k] > p.address.number && g.units[k] <= p.address.number + p.span() - 1)
                g.cuttable[k] = false;
    return g;
}

std::map<std::tuple<std::string, int, char, int>, std::vector<poll::Point>>
groupsOf(const std::vector<poll::Point> &points)
{
    std::map<std::tuple<std::string, int, char, int>, std::vector<poll::Point>> groups;
    for (const auto &p : points)
        groups[{p.station, static_cast<int>(poll::kindOf(p)), p.address.type->letter,
                static_cast<int>(p.address.part)}]
            .push_back(p);
    return groups;
}

Optimum exhaustiveGroup(const std::vector<poll::Point> &group, const wire::Protocol &protocol)
{
    const Group g = groupOf(group);
    const std::vector<int> &units = g.units;
    const std::size_t m = units.size();
    std::optional<PlanCost> time, fewest;
    // Bit k - 1 of cuts means a cut before units[k]. With three units, binary 10 gives one request
    // for the first two and one for the third. The shift needs m between 1 and 32, and the work
    // doubles with each further unit.
    for (std::uint32_t cuts = 0; cuts < (1u << (m - 1)); ++cuts) {
        PlanCost b;
        bool valid = true;
        std::size_t start = 0;
        for (std::size_t k = 1; k <= m && valid; ++k) {
            const bool cut = k == m || (cuts >> (k - 1) & 1);
            if (!cut)
                continue;
            if (k < m && !g.cuttable[k]) {
                valid = false;
                break;
            }
            // A request also pays for unwanted numbers inside its range. Words 10 and 14 in one
            // request, with a sum and not in format 4, cost 25 + 5 * 4 = 45 characters; two
            // requests cost 2 * 29 = 58.
            const auto chars =
                pieceChars(protocol, g.kind, *g.type, units[start], units[k - 1], true);
            valid = chars.has_value();
            b.chars += chars.value_or(0);
            ++b.requests;
            start = k;
        }
        if (!valid)
            continue;
        // The tuples compare their first member first, so the second one only settles ties.
        if (!time || std::tie(b.chars, b.requests) < std::tie(time->chars, time->requests))
            time = b;
        if (!fewest || std::tie(b.requests, b.chars) < std::tie(fewest->requests, fewest->chars))
            fewest = b;
    }
    return {time.value_or(PlanCost{}), fewest.value_or(PlanCost{})};
}

} // namespace

std::size_t leastLineChars(const std::vector<poll::Point> &points, const wire::Protocol &protocol,
                           bool bitWords)
{
    std::size_t all = 0;
    for (const auto &[key, members] : groupsOf(points)) {
        const Group g = groupOf(members);
        const std::size_t m = g.units.size();
        // rest[k]: the least characters for units k.. on, a request beginning at units[k].
        constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
        std::vector<std::size_t> rest(m + 1, kNone);
        rest[m] = 0;
        // Runs from the last unit to the first, so each rest[e] needed is already final. A
        // position that may not be cut keeps kNone, as no request can begin there. Twenty units
        // take at most 210 pieces here, against 524288 plans in the full search.
        for (std::size_t k = m; k-- > 0;) {
            if (k > 0 && !g.cuttable[k])
                continue;
            for (std::size_t e = k + 1; e <= m; ++e) {
                // Skipping kNone also keeps the sum below from wrapping round to a small number
                // that would win the minimum.
                if ((e < m && !g.cuttable[e]) || rest[e] == kNone)
                    continue;
                if (const auto c =
                        pieceChars(protocol, g.kind, *g.type, g.units[k], g.units[e - 1], bitWords))
                    rest[k] = std::min(rest[k], *c + rest[e]);
            }
        }
        all += rest[0];
    }
    return all;
}

Optimum exhaustiveOptimum(const std::vector<poll::Point> &points, const wire::Protocol &protocol)
{
    Optimum all;
    for (const auto &[key, g] : groupsOf(points)) {
        const Optimum o = exhaustiveGroup(g, protocol);
        all.leastTime.chars += o.leastTime.chars;
        all.leastTime.requests += o.leastTime.requests;
        all.fewestRequests.chars += o.fewestRequests.chars;
        all.fewestRequests.requests += o.fewestRequests.requests;
    }
    return all;
}

// Both ends of pick() are included, so most must be at least 1. About one text in four names
// station 01; the others leave the station to the default in pointsOfTexts().
QStringList randomPointRuns(std::mt19937 &rng, int most)
{
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    QStringList texts;
    const int n = pick(1, most);
    for (int i = 0; i < n; ++i) {
        const QString st = pick(0, 3) == 0 ? "01:" : "";
        switch (pick(0, 6)) {
        case 0:
            texts << st + QString("D%1").arg(pick(0, 1) ? pick(0, 160) : pick(7960, 8030));
            break;
        case 1:
            texts << st + QString("D%1:1:int32").arg(pick(0, 150));
            break;
        case 2:
            texts << st + QString("M%1").arg(pick(0, 1)   ? pick(0, 700)
                                             : pick(0, 1) ? pick(7600, 7679)
                                                          : pick(8000, 8050));
            break;
        case 3:
            texts << st + QString("X%1").arg(pick(0, 255), 0, 8);
            // X numbers are written in octal: 255 becomes X377.
            break;
        case 4:
            texts << st + QString("C%1").arg(pick(185, 215));
            break;
        case 5:
            texts << st + QString("D%1:%2").arg(pick(0, 100)).arg(pick(1, 4));
            break;
        default:
            texts << st + QString("TS%1").arg(pick(0, 300));
            break;
        }
    }
    return texts;
}

// Texts without a station get "00". If parsing fails the whole list comes back empty and the
// reason is dropped.
std::vector<poll::Point> pointsOfTexts(const QStringList &texts)
{
    std::string why;
    std::vector<std::string> args;
    for (const auto &t : texts)
        args.push_back(t.toStdString());
    const auto runs = poll::parsePointRuns(args, "00", why);
    return runs ? poll::pointsOf(*runs) : std::vector<poll::Point>{};
}

} // namespace orvane::test
