#include "exhaustiveplan.h"

#include <algorithm>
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

Optimum exhaustiveGroup(const std::vector<poll::Point> &group, const wire::Protocol &protocol)
{
    const ReadKind kind = poll::kindOf(group.front());
    const auto &type = *group.front().address.type;
    std::set<int> wanted;
    for (const auto &p : group)
        for (int i = 0; i < p.span(); ++i)
            wanted.insert(p.address.number + i);
    const std::vector<int> units(wanted.begin(), wanted.end());
    const std::size_t m = units.size();
    std::vector<bool> cuttable(m, true); // a cut before units[k]
    for (const auto &p : group)
        for (std::size_t k = 1; k < m; ++k)
            if (units[k] > p.address.number && units[k] <= p.address.number + p.span() - 1)
                cuttable[k] = false;
    const int cap = kind == ReadKind::Bits ? 256 : kind == ReadKind::Words ? 64 : 32;
    std::optional<PlanCost> time, fewest;
    for (std::uint32_t cuts = 0; cuts < (1u << (m - 1)); ++cuts) {
        PlanCost b;
        bool valid = true;
        std::size_t start = 0;
        for (std::size_t k = 1; k <= m && valid; ++k) {
            const bool cut = k == m || (cuts >> (k - 1) & 1);
            if (!cut)
                continue;
            if (k < m && !cuttable[k]) {
                valid = false;
                break;
            }
            const int count = units[k - 1] - units[start] + 1;
            std::optional<std::size_t> chars;
            if (count <= cap && device::spans(type, units[start], count))
                chars = handCountedChars(protocol, kind, count);
            // Bits may go as the words of 16 that hold them, from a multiple of 16, up to 32.
            if (kind == ReadKind::Bits) {
                const int from = units[start] / 16 * 16;
                const int words = units[k - 1] / 16 - units[start] / 16 + 1;
                if (words <= 32 && device::spans(type, from, 16 * words)) {
                    const std::size_t w = handCountedChars(protocol, ReadKind::BitWords, words);
                    chars = chars ? std::min(*chars, w) : w;
                }
            }
            valid = chars.has_value();
            b.chars += chars.value_or(0);
            ++b.requests;
            start = k;
        }
        if (!valid)
            continue;
        if (!time || std::tie(b.chars, b.requests) < std::tie(time->chars, time->requests))
            time = b;
        if (!fewest || std::tie(b.requests, b.chars) < std::tie(fewest->requests, fewest->chars))
            fewest = b;
    }
    return {time.value_or(PlanCost{}), fewest.value_or(PlanCost{})};
}

} // namespace

Optimum exhaustiveOptimum(const std::vector<poll::Point> &points, const wire::Protocol &protocol)
{
    std::map<std::tuple<std::string, int, char, int>, std::vector<poll::Point>> groups;
    for (const auto &p : points)
        groups[{p.station, static_cast<int>(poll::kindOf(p)), p.address.type->letter,
                static_cast<int>(p.address.part)}]
            .push_back(p);
    Optimum all;
    for (const auto &[key, g] : groups) {
        const Optimum o = exhaustiveGroup(g, protocol);
        all.leastTime.chars += o.leastTime.chars;
        all.leastTime.requests += o.leastTime.requests;
        all.fewestRequests.chars += o.fewestRequests.chars;
        all.fewestRequests.requests += o.fewestRequests.requests;
    }
    return all;
}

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
