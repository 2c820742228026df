#include "cli/pollcommands.h"

#include "cli/output.h"
#include "cli/parts.h"
#include "cli/plan.h"
#include "common/numbers.h"
#include "common/station.h"
#include "common/timetext.h"
#include "poll/poller.h"
#ifdef ORVANE_HAVE_RECORDER
#include "record/onchange.h"
#include "record/timetext.h"
#include "store/samplestore.h"
#endif
#ifdef ORVANE_HAVE_PLOT
#include "record/plot.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace orvane::cli {

namespace {

using poll::ValueType;

bool allDigits(std::string_view s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A value as watch and read print it: with hex, the bits its type stores (words as 0x and four
// digits, 32-bit values as 0x and eight); bits as 0 or 1.
std::string valueText(ValueType type, double v, bool hex)
{
    const Value value = valueOfNumber(type, v);
    return hex ? bitsText(value) : orvane::valueText(value);
}

// Points named as the user gave them: with the station when the list spans more than the
// default one.
std::vector<std::string> namesOf(const poll::PollPlan &plan, const std::string &defaultStation)
{
    const bool others =
        std::any_of(plan.points.begin(), plan.points.end(),
                    [&](const poll::Point &p) { return p.station != defaultStation; });
    std::vector<std::string> names;
    for (const auto &p : plan.points)
        names.push_back((others ? p.station + ":" : std::string()) + p.address.name());
    return names;
}

std::string requestName(const poll::PlannedRequest &r)
{
    const std::string first = r.first.name();
    if (r.count == 1)
        return first;
    return first + ".." +
           device::Address{r.first.type, r.first.number + r.count - 1, r.first.part}.name();
}

// A refusal that will come again every cycle (any but a sum error, which noise makes).
const poll::Outcome *lastingRefusal(const poll::Cycle &c)
{
    for (const auto &o : c.outcomes)
        if (o.reply.kind == Reply::Kind::Nak && o.reply.nakCode != wire::kNakSumError)
            return &o;
    return nullptr;
}

#ifdef ORVANE_HAVE_RECORDER
std::optional<std::vector<std::pair<int, std::string>>>
pointFilter(const Options &o, std::size_t from, std::string &why)
{
    std::vector<std::pair<int, std::string>> out;
    if (o.args.size() <= from)
        return out;
    const auto runs = poll::parsePointRuns(
        std::vector<std::string>(o.args.begin() + static_cast<std::ptrdiff_t>(from), o.args.end()),
        o.station, why);
    if (!runs)
        return std::nullopt;
    for (const auto &p : poll::pointsOf(*runs))
        out.emplace_back(p.stationNumber(), p.address.name());
    return out;
}

std::optional<store::Query> queryOf(const Options &o, Io &io, std::string &why)
{
    store::Query q;
    const auto now = io.wallClock ? io.wallClock() : std::chrono::system_clock::now();
    if (!o.since.empty()) {
        q.since = record::parseUserTime(o.since, now, why);
        if (!q.since) {
            why = "--since: " + why;
            return std::nullopt;
        }
    }
    if (!o.until.empty()) {
        q.until = record::parseUserTime(o.until, now, why);
        if (!q.until) {
            why = "--until: " + why;
            return std::nullopt;
        }
    }
    if (q.since && q.until && *q.since >= *q.until) {
        why = "--since must be before --until";
        return std::nullopt;
    }
    const auto points = pointFilter(o, 1, why);
    if (!points)
        return std::nullopt;
    q.points = *points;
    return q;
}

std::string storedValue(const std::optional<double> &v)
{
    return v ? numberText(*v) : std::string();
}
#endif // ORVANE_HAVE_RECORDER

} // namespace

bool isDeviceAndCount(const std::vector<std::string> &args)
{
    if (args.empty() || args.size() > 2 || args[0].find(':') != std::string::npos)
        return false;
    return args.size() == 1 || allDigits(args[1]);
}

std::optional<poll::PollPlan> planPoints(const Options &o, std::size_t first, std::string &why)
{
    const std::vector<std::string> args(o.args.begin() + static_cast<std::ptrdiff_t>(first),
                                        o.args.end());
    std::vector<poll::PointRun> runs;
    if (first == 0 && isDeviceAndCount(args)) {
        // The old form keeps its own checks and messages.
        const auto dev = parseDevice(args[0], why);
        if (!dev)
            return std::nullopt;
        int count = 1;
        if (args.size() > 1) {
            const auto c = parseCount(args[1], why);
            if (!c)
                return std::nullopt;
            count = *c;
        }
        if (o.dword && o.type && *o.type != orvane::ValueType::Int32) {
            why = "--dword is --type int32: give one of them";
            return std::nullopt;
        }
        Typing typing;
        typing.type = o.dword ? std::optional(orvane::ValueType::Int32) : o.type;
        typing.order = o.wordOrder.value_or(kPlcWordOrder);
        typing.orderGiven = o.wordOrder.has_value();
        typing.dword = o.dword;
        const auto checked = planRead(o.station, *dev, count, typing, why, o.series);
        if (!checked)
            return std::nullopt;
        // The read plan has typed every point as the client reads it.
        const Point &p = checked->points.front();
        const ValueType type = p.shape == Shape::Bit ? ValueType::Bit : p.type;
        runs.push_back({o.station, *dev, count, type, typing.order});
    } else {
        if (o.dword || o.type) {
            why = std::string(o.dword ? "--dword" : "--type") +
                  " applies to DEV [COUNT]; give a point run a type instead (D20:2:int32)";
            return std::nullopt;
        }
        auto parsed = poll::parsePointRuns(args, o.station, why);
        if (!parsed)
            return std::nullopt;
        runs = std::move(*parsed);
        for (auto &r : runs)
            r.order = o.wordOrder.value_or(kPlcWordOrder);
    }
    return poll::plan(poll::pointsOf(runs), o.protocol, why, o.series);
}

int readPoints(const Options &o, Link &link, Io &io, const poll::PollPlan &plan, const Failures &f)
{
    poll::Poller poller(link, plan, io.wallClock);
    const poll::Cycle c = poller.cycle();
    for (const auto &out : c.outcomes) {
        const auto &r = plan.requests[out.request];
        if (out.reply.kind != Reply::Kind::Data)
            return f.failReply(out.reply, "read of " + r.station + ":" + requestName(r));
    }
    const auto names = namesOf(plan, o.station);
    std::string text;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
        const auto &s = c.samples[i];
        if (!s.value)
            return f.fail(kExitRefused,
                          "read of " + names[i] + ": the data is not what the points hold");
        text += names[i] + "=" + valueText(plan.points[i].type, *s.value, o.hex) + "\n";
    }
    io.out(text);
    return kExitOk;
}

int watchPoints(const Options &o, Link &link, Io &io, const poll::PollPlan &plan, const Failures &f)
{
    const auto names = namesOf(plan, o.station);
    if (o.csv)
        io.out(csvHeader(names));
    long samples = 0, timeouts = 0, bad = 0, valued = 0;
    const long receivedBefore = link.receivedTotal();
    int status = kExitOk;
    poll::Poller poller(link, plan, io.wallClock);
    poll::Poller::Schedule schedule{o.interval.value_or(LinkTime::zero()), o.duration,
                                    io.stopRequested};
    std::string row;
    try {
        poller.run(schedule, [&](const poll::Cycle &c) {
            if (const auto *refusal = lastingRefusal(c)) {
                const auto &r = plan.requests[refusal->request];
                status = f.failReply(refusal->reply, "read of " + requestName(r));
                return false;
            }
            ++samples;
            timeouts += c.anyTimedOut();
            bad += c.anyBad();
            valued += std::any_of(c.samples.begin(), c.samples.end(),
                                  [](const poll::Sample &s) { return s.value.has_value(); });
            row = isoLocalTime(c.start);
            for (std::size_t i = 0; i < c.samples.size(); ++i) {
                row += o.csv ? "," : " " + names[i] + "=";
                if (c.samples[i].value)
                    row += valueText(plan.points[i].type, *c.samples[i].value, o.hex);
            }
            row += "\n";
            io.out(row);
            return true;
        });
    } catch (const PortError &e) {
        status = f.fail(kExitNoAnswer, e.what());
    }
    io.err("watch: " + std::to_string(samples) + " samples, " + std::to_string(timeouts) +
           " time-outs, " + std::to_string(bad) + " bad replies\n");
    if (status != kExitOk || samples == 0 || valued > 0)
        return status;
    // No sample gave a value: either nothing came at all, or nothing that was a usable answer
    // (late, from another station, cut short, a wrong sum).
    if (link.receivedTotal() == receivedBefore)
        return kExitNoAnswer;
    return f.fail(kExitRefused, "watch: answers came, but none that gave a value");
}

#ifdef ORVANE_HAVE_RECORDER
int recordPoints(const Options &o, Link &link, Io &io, const poll::PollPlan &plan,
                 record::Recorder &recorder, const Failures &f)
{
    long cycles = 0, written = 0, timeouts = 0, refused = 0, answered = 0;
    int status = kExitOk;
    std::optional<record::OnChange> onChange;
    if (o.onChange)
        onChange.emplace(
            o.heartbeat
                ? std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(*o.heartbeat))
                : std::nullopt);
    poll::Poller poller(link, plan, io.wallClock);
    poll::Poller::Schedule schedule{o.interval.value_or(LinkTime::zero()), o.duration,
                                    io.stopRequested};
    try {
        poller.run(schedule, [&](const poll::Cycle &c) {
            const std::vector<poll::Sample> kept =
                onChange ? onChange->filter(c.samples) : c.samples;
            if (!recorder.append(kept))
                return false;
            ++cycles;
            written += static_cast<long>(kept.size());
            timeouts += c.anyTimedOut();
            answered += !c.allTimedOut();
            refused += lastingRefusal(c) != nullptr;
            return true;
        });
    } catch (const PortError &e) {
        status = f.fail(kExitNoAnswer, e.what());
    }
    // What the writer still holds goes into the file before the count is given.
    if (status == kExitOk && !recorder.flush())
        status =
            f.fail(kExitNoAnswer, "recording into " + o.args[0] + " stopped: " + recorder.error() +
                                      "; the " + std::to_string(recorder.committed()) +
                                      " cycles before are in the file");
    io.err("record: " + std::to_string(cycles) + " cycles, " + std::to_string(written) +
           " samples written, " + std::to_string(timeouts) + " cycles with time-outs, " +
           std::to_string(refused) + " with refusals\n");
    if (status == kExitOk && cycles > 0 && answered == 0)
        return kExitNoAnswer;
    return status;
}

int history(const Options &o, Io &io, const Failures &f)
{
    std::string why;
    const auto q = queryOf(o, io, why);
    if (!q)
        return f.fail(kExitUsage, why);
    const auto h = store::SampleStore::openForReading(o.args[0], why);
    if (!h)
        return f.fail(kExitNoAnswer, why);
    std::string text = o.csv ? "time,station,device,value,status\n"
                             : "time                     st device   value        status\n";
    long rows = 0;
    const bool ok = h->read(
        *q,
        [&](const store::StoredSample &s) {
            const std::string time = isoUtc(s.sample.time);
            const std::string station = stationText(s.sample.station);
            const std::string value = storedValue(s.sample.value);
            const std::string status = poll::statusText(s.sample.status, s.sample.nakCode);
            if (o.csv) {
                text += time + "," + station + "," + s.sample.device + "," + value + "," + status +
                        "\n";
            } else {
                char line[160];
                std::snprintf(line, sizeof line, "%-24s %-2s %-8s %12s %s\n", time.c_str(),
                              station.c_str(), s.sample.device.c_str(), value.c_str(),
                              status.c_str());
                text += line;
            }
            // Rows go out in batches, so that a long history does not sit in memory.
            if (++rows % 4096 == 0) {
                io.out(text);
                text.clear();
            }
            return !(io.stopRequested && io.stopRequested());
        },
        why);
    io.out(text);
    if (!ok)
        return f.fail(kExitNoAnswer, "cannot read " + o.args[0] + ": " + why);
    return kExitOk;
}

int plot(const Options &o, Io &io, const Failures &f)
{
#ifndef ORVANE_HAVE_PLOT
    (void)io;
    return f.fail(kExitUsage, missingPart(o.command, "trend picture", "Qt GUI"));
#else
    std::string why;
    if (o.output.empty() || !record::isTrendFile(o.output))
        return f.fail(kExitUsage,
                      "plot needs -o OUT.png or -o OUT.svg" +
                          (o.output.empty() ? std::string() : " (not '" + o.output + "')"));
    const auto q = queryOf(o, io, why);
    if (!q)
        return f.fail(kExitUsage, why);
    const auto h = store::SampleStore::openForReading(o.args[0], why);
    if (!h)
        return f.fail(kExitNoAnswer, why);
    auto points = q->points;
    if (points.empty())
        points = h->points(why);
    if (points.empty())
        return f.fail(kExitRefused, "nothing to plot: " + o.args[0] + " holds no samples" +
                                        (why.empty() ? "" : " (" + why + ")"));
    const bool others = std::any_of(points.begin(), points.end(), [&](const auto &p) {
        return stationText(p.first) != o.station;
    });
    std::vector<record::Series> series;
    std::map<std::pair<int, std::string>, std::size_t> index;
    for (const auto &p : points) {
        index[p] = series.size();
        record::Series s;
        s.name = (others ? stationText(p.first) + ":" : std::string()) + p.second;
        const auto a = device::parseAddress(p.second);
        s.bit = a && a->isBit();
        series.push_back(std::move(s));
    }
    store::Query all = *q;
    all.points = points;
    if (!h->read(
            all,
            [&](const store::StoredSample &s) {
                const auto it = index.find({s.sample.station, s.sample.device});
                if (it != index.end())
                    series[it->second].samples.emplace_back(s.sample.time, s.sample.value);
                return true;
            },
            why))
        return f.fail(kExitNoAnswer, "cannot read " + o.args[0] + ": " + why);
    if (std::all_of(series.begin(), series.end(), [](const auto &s) { return s.samples.empty(); }))
        return f.fail(kExitRefused, "nothing to plot: " + o.args[0] +
                                        " holds no samples of these points in that time");
    // Ids follow the order taken; a wall clock set back would put times out of order.
    for (auto &s : series)
        std::stable_sort(s.samples.begin(), s.samples.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    record::PlotRange range{q->since, q->until};
    if (!record::writeTrend(o.output, series, QSize(1200, 600), range, why))
        return f.fail(kExitNoAnswer, why);
    return kExitOk;
#endif
}
#endif // ORVANE_HAVE_RECORDER

} // namespace orvane::cli
