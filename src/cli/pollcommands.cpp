#include "cli/pollcommands.h"

#include "cli/output.h"
#include "cli/parts.h"
#include "cli/plan.h"
#include "common/numbers.h"
#include "common/station.h"
#include "common/timetext.h"
#include "poll/runloop.h"
#ifdef ORVANE_HAVE_RECORDER
#include "poll/changerule.h"
#include "record/timetext.h"
#include "store/samplestore.h"
#include "store/writeaudit.h"
#endif
#ifdef ORVANE_HAVE_PLOT
#include "record/plot.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

namespace orvane::cli {

namespace {

using poll::ValueType;

// Points named as the user gave them: with the station when the list spans more than the
// default one.
std::vector<std::string> namesOf(const poll::PollPlan &plan, const std::string &defaultStation)
{
    // One point on another station is enough to put the station before every name: with 00 as the
    // default, D10 on 00 and D100 on 05 become 00:D10 and 05:D100.
    const bool others =
        std::any_of(plan.points.begin(), plan.points.end(),
                    [&](const poll::Point &p) { return p.station != defaultStation; });
    std::vector<std::string> names;
    for (const auto &p : plan.points)
        names.push_back((others ? p.station + ":" : std::string()) + p.address.name());
    return names;
}

// The points a request carries, first to last, with the station when the list spans more than
// the default one.
std::string requestName(const poll::PollPlan &plan, const poll::PlannedRequest &r,
                        const std::string &defaultStation)
{
    const bool others =
        std::any_of(plan.points.begin(), plan.points.end(),
                    [&](const poll::Point &p) { return p.station != defaultStation; });
    // The indices in a request need not be in address order, so the ends are found by device
    // number. The request must hold at least one point, as both results are dereferenced.
    const auto [lo, hi] =
        std::minmax_element(r.points.begin(), r.points.end(), [&](std::size_t a, std::size_t b) {
            return plan.points[a].address.number < plan.points[b].address.number;
        });
    const auto &last = plan.points[*hi];
    std::string name = (others ? r.station + ":" : std::string()) + plan.points[*lo].address.name();
    // The last name is the last device covered, not the last point's first device: pairs at D10
    // and D12 give D10..D13. A single point is named by its first device alone, even when it is a
    // pair.
    if (*lo != *hi)
        name += ".." + device::Address{last.address.type, last.address.number + last.span() - 1,
                                       last.address.part}
                           .name();
    return name;
}

// Shared by read and watch, so both report a failed trace in the same words.
constexpr std::string_view kTraceUnwritable = "the trace cannot be written to standard error";

// A refusal that will come again every cycle (any but a sum error, which noise makes).
const poll::Outcome *lastingRefusal(const poll::Cycle &c)
{
    // The first such refusal wins. The pointer leads into the cycle's own outcomes and must not be
    // kept longer than the cycle.
    for (const auto &o : c.outcomes)
        if (o.reply.kind == Reply::Kind::Nak && o.reply.nakCode != wire::kNakSumError)
            return &o;
    return nullptr;
}

#ifdef ORVANE_HAVE_RECORDER
// Points named after the file argument, as station number and device name. An empty list is a
// success and means that none were named, which plot takes as all points in the file; only a point
// that cannot be read gives nullopt.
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
    // Runs are opened into single points, and the pair has the same form as the key that plot
    // looks stored samples up by.
    for (const auto &p : poll::pointsOf(*runs))
        out.emplace_back(p.stationNumber(), p.address.name());
    return out;
}

// Makes the store query that history and plot share, from the time bounds and the named points.
// The source is not filled in here, because it comes from the opened file.
std::optional<store::Query> queryOf(const Options &o, Io &io, std::string &why)
{
    store::Query q;
    // One clock reading serves both bounds, so --since and --until are measured from the same
    // instant. A clock given in io replaces the system's.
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
    // Equal bounds are refused too. A bound that was not given is left open and takes no part in
    // the test.
    if (q.since && q.until && *q.since >= *q.until) {
        why = "--since must be before --until";
        return std::nullopt;
    }
    // Argument 0 is the recording file, so the points start at 1.
    const auto points = pointFilter(o, 1, why);
    if (!points)
        return std::nullopt;
    q.points = *points;
    return q;
}

// A sample without a value gives an empty text, which keeps its column in place.
std::string storedValue(const std::optional<double> &v)
{
    return v ? numberText(*v) : std::string();
}
#endif // ORVANE_HAVE_RECORDER

} // namespace

// The three are set by position, so their order here must match the fields of poll::Typing.
poll::Typing typingOf(const Options &o)
{
    return {o.type, o.dword, o.wordOrder};
}

// Builds the point list and then the requests for it; either step can refuse and say why. The
// index first must not exceed the number of arguments, since the copy starts at that offset.
std::optional<poll::PollPlan> planPoints(const Options &o, std::size_t first, std::string &why)
{
    const std::vector<std::string> args(o.args.begin() + static_cast<std::ptrdiff_t>(first),
                                        o.args.end());
    const auto points = poll::pointList(args, o.station, typingOf(o), o.series, first == 0, why);
    if (!points)
        return std::nullopt;
    return poll::plan(*points, o.protocol, why, o.series);
}

// Sends the planned requests one after the other and stops at the first that fails. The text is
// gathered and written only after every sample has passed, so a failed read prints no values.
int readPoints(const Options &o, Link &link, Io &io, const poll::PollPlan &plan, const Failures &f)
{
    poll::Poller poller(link, plan, io.wallClock);
    poll::Cycle c = poller.begin();
    for (std::size_t ri = 0; ri < plan.requests.size(); ++ri) {
        poller.send(ri, c);
        // Looked at before the reply, so a trace that cannot be written ends the command even when
        // the answer was good.
        if (f.traceFailed && f.traceFailed())
            return f.fail(kExitUsage, std::string(kTraceUnwritable));
        // The outcome of the request just sent is the last one in the cycle.
        const auto &out = c.outcomes.back();
        const auto &r = plan.requests[ri];
        if (out.reply.kind != Reply::Kind::Data)
            return f.failReply(out.reply, "read of " + requestName(plan, r, o.station));
        if (out.garbled)
            return f.fail(kExitRefused, "read of " + requestName(plan, r, o.station) +
                                            ": the data is not what the points hold: " +
                                            wire::namedControls(out.reply.data));
    }
    const auto names = namesOf(plan, o.station);
    std::string text;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
        const auto &s = c.samples[i];
        // A request can pass the checks above and a point in it still lack a value; that fails the
        // whole read, under the point's own name.
        if (!s.value)
            return f.fail(kExitRefused,
                          "read of " + names[i] + ": the data is not what the points hold");
        text += names[i] + "=" + pointValueText(plan.points[i].type, *s.value, o.hex) + "\n";
    }
    io.out(text);
    return kExitOk;
}

namespace {

// watch's output: one row a cycle; a refusal that would come again every cycle ends the run.
class WatchOutput final : public poll::Consumer {
public:
    // Keeps references to the options, io, plan and failures, which must outlive the run. The
    // names are made once, as the plan does not change between cycles.
    WatchOutput(const Options &o, Io &io, const poll::PollPlan &plan, const Failures &f)
        : m_o(o), m_io(io), m_plan(plan), m_f(f), m_names(namesOf(plan, o.station))
    {
        // The heading goes out at construction, so it stands before the first row and appears even
        // when no cycle ends.
        if (o.csv)
            io.out(csvHeader(m_names));
    }
    // The row is built from the finished cycle, which holds all the samples.
    void take(std::span<const poll::Sample>) override {}
    void cycleEnd(const poll::Cycle &c) override
    {
        // Both early returns come before the counting, so the cycle that ends the run gets no row
        // and is not in the summary.
        if (m_f.traceFailed && m_f.traceFailed()) {
            status = m_f.fail(kExitUsage, std::string(kTraceUnwritable));
            return;
        }
        if (const auto *refusal = lastingRefusal(c)) {
            const auto &r = m_plan.requests[refusal->request];
            status =
                m_f.failReply(refusal->reply, "read of " + requestName(m_plan, r, m_o.station));
            return;
        }
        ++samples;
        // Each adds 0 or 1, so these count cycles and not requests: two time-outs in one cycle add
        // 1.
        timeouts += c.anyTimedOut();
        bad += c.anyBad();
        // Cycles with at least one value. watchPoints reads it at the end to tell a run that never
        // gave one.
        valued += std::any_of(c.samples.begin(), c.samples.end(),
                              [](const poll::Sample &s) { return s.value.has_value(); });
        m_row = isoLocalTime(c.start);
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            // The separator or name is written even when the value is missing, so CSV columns stay
            // aligned and a text row shows "D10=" with nothing after it.
            m_row += m_o.csv ? "," : " " + m_names[i] + "=";
            if (c.samples[i].value)
                m_row += pointValueText(m_plan.points[i].type, *c.samples[i].value, m_o.hex);
        }
        m_row += "\n";
        m_io.out(m_row);
    }
    // The loop asks this through its schedule, so setting status is all it takes to stop the run.
    bool ended() const { return status != kExitOk; }

    long samples = 0, timeouts = 0, bad = 0, valued = 0;
    int status = kExitOk;

private:
    const Options &m_o;
    Io &m_io;
    const poll::PollPlan &m_plan;
    const Failures &m_f;
    std::vector<std::string> m_names;
    std::string m_row;
};

// Joins the ways a run can end: the duration, the consumer's own end and a stop request. Without
// --interval the cycle interval is zero. The stop test holds io by reference, so io must outlive
// the schedule, while ended is copied into it.
poll::Schedule scheduleOf(const Options &o, Io &io, const std::function<bool()> &ended)
{
    return {o.interval.value_or(LinkTime::zero()), o.duration,
            [&io, ended] { return ended() || (io.stopRequested && io.stopRequested()); }};
}

} // namespace

int watchPoints(const Options &o, Link &link, Io &io, const poll::PollPlan &plan, const Failures &f)
{
    WatchOutput out(o, io, plan, f);
    // Taken before the loop, so the comparison afterwards tells a silent line from one that
    // brought only unusable answers.
    const long receivedBefore = link.receivedTotal();
    poll::RunLoop loop(link, plan, io.wallClock);
    loop.add(out);
    loop.run(scheduleOf(o, io, [&out] { return out.ended(); }));
    const int status = out.status;
    // The summary is printed however the run ended, before the status is looked at.
    io.err("watch: " + std::to_string(out.samples) + " samples, " + std::to_string(out.timeouts) +
           " time-outs, " + std::to_string(out.bad) + " bad replies\n");
    // A run stopped before its first full cycle has no samples and is no failure in itself.
    if (status != kExitOk || out.samples == 0 || out.valued > 0)
        return status;
    // No sample gave a value: either nothing came at all, or nothing that was a usable answer
    // (late, from another station, cut short, a wrong sum).
    if (link.receivedTotal() == receivedBefore) {
        // A port that failed is reported with its own reason. A line that merely stayed silent
        // gets the status alone, as the summary has already counted the time-outs.
        if (!loop.portFailure().empty())
            return f.fail(kExitNoAnswer, loop.portFailure());
        return kExitNoAnswer;
    }
    return f.fail(kExitRefused, "watch: answers came, but none that gave a value");
}

#ifdef ORVANE_HAVE_RECORDER
namespace {

// record's file: every cycle appended at its end, one transaction each.
class RecordOutput final : public poll::Consumer {
public:
    RecordOutput(const Options &o, record::Recorder &recorder, const Failures &f)
        : m_o(o), m_recorder(recorder), m_f(f)
    {
        if (o.onChange)
            m_onChange = std::make_unique<poll::ChangeFilter>(
                o.heartbeat ? std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  *o.heartbeat))
                            : std::nullopt);
    }
    void take(std::span<const poll::Sample>) override {}
    void cycleEnd(const poll::Cycle &c) override
    {
        if (ended())
            return;
        const std::vector<poll::Sample> kept =
            m_onChange ? m_onChange->filter(c.samples) : c.samples;
        // A writer that failed says why when the run ends and the recorder is flushed.
        if (!m_recorder.append(kept)) {
            m_stopped = true;
            return;
        }
        ++cycles;
        written += static_cast<long>(kept.size());
        timeouts += c.anyTimedOut();
        answered += !c.allTimedOut();
        refused += lastingRefusal(c) != nullptr;
    }
    bool ended() const { return m_stopped || status != kExitOk; }

    long cycles = 0, written = 0, timeouts = 0, refused = 0, answered = 0;
    int status = kExitOk;

private:
    const Options &m_o;
    record::Recorder &m_recorder;
    const Failures &m_f;
    std::unique_ptr<poll::ChangeFilter> m_onChange; // with --on-change
    bool m_stopped = false;
};

} // namespace

int recordPoints(const Options &o, Link &link, Io &io, const poll::PollPlan &plan,
                 record::Recorder &recorder, const Failures &f)
{
    RecordOutput out(o, recorder, f);
    poll::RunLoop loop(link, plan, io.wallClock);
    loop.add(out);
    loop.run(scheduleOf(o, io, [&out] { return out.ended(); }));
    // What the writer still holds goes into the file before the count is given.
    if (out.status == kExitOk && !recorder.flush())
        out.status =
            f.fail(kExitNoAnswer, "recording into " + o.args[0] + " stopped: " + recorder.error() +
                                      "; the " + std::to_string(recorder.committed()) +
                                      " cycles before are in the file");
    // Printed after the flush and also when it failed, so the counts are those of cycles handed to
    // the recorder, not of those committed.
    io.err("record: " + std::to_string(out.cycles) + " cycles, " + std::to_string(out.written) +
           " samples written, " + std::to_string(out.timeouts) + " cycles with time-outs, " +
           std::to_string(out.refused) + " with refusals\n");
    // Only a recording that otherwise went well gets this status: cycles ran, but each one timed
    // out as a whole.
    if (out.status == kExitOk && out.cycles > 0 && out.answered == 0)
        return kExitNoAnswer;
    return out.status;
}

namespace {

// A CSV field, quoted when it holds a separator, a quote or a line end: who asked is a user, an
// address or a topic, and the file does not choose its characters.
std::string csvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// A field of an aligned row: no line end or control character of the file reaches the terminal.
std::string shownField(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out.empty() ? "-" : out;
}

// After a row of history: rows go out in batches, so that a long history does not sit in
// memory. False when the user asked to stop.
bool nextRow(Io &io, std::string &text, long &rows)
{
    if (++rows % 4096 == 0) {
        io.out(text);
        text.clear();
    }
    return !(io.stopRequested && io.stopRequested());
}

int historyOfWrites(const Options &o, Io &io, const Failures &f, const store::Query &times)
{
    std::string why;
    const auto audit = store::WriteAudit::openForReading(o.args[0], why);
    if (!audit)
        return f.fail(kExitNoAnswer, why);
    store::WriteAudit::Query q;
    q.since = times.since;
    q.until = times.until;
    std::string text =
        o.csv ? "asked,answered,door,who,line,station,device,value,words,before,outcome\n"
              : "asked                    door    who                  line     st device   "
                "value        words    before       outcome\n";
    long rows = 0;
    const bool ok = audit->read(
        q,
        [&](const store::WriteRow &r) {
            const std::string asked = isoUtc(r.asked);
            const std::string answered = r.answered ? isoUtc(*r.answered) : "";
            const std::string station = stationText(r.station);
            const std::string before = r.before ? NumText(*r.before) : "";
            if (o.csv) {
                text += asked + "," + answered + "," + csvField(r.door) + "," + csvField(r.who) +
                        "," + csvField(r.line) + "," + station + "," + csvField(r.device) + "," +
                        csvField(r.value) + "," + csvField(r.words) + "," + before + "," +
                        csvField(r.outcome) + "\n";
            } else {
                char line[512];
                std::snprintf(
                    line, sizeof line, "%-24s %-7s %-20s %-8s %-2s %-8s %-12s %-8s %-12s %s\n",
                    asked.c_str(), shownField(r.door).c_str(), shownField(r.who).c_str(),
                    shownField(r.line).c_str(), station.c_str(), shownField(r.device).c_str(),
                    shownField(r.value).c_str(), shownField(r.words).c_str(),
                    shownField(before).c_str(), shownField(r.outcome).c_str());
                text += line;
            }
            return nextRow(io, text, rows);
        },
        why);
    io.out(text);
    if (!ok)
        return f.fail(kExitNoAnswer, "cannot read " + o.args[0] + ": " + why);
    return kExitOk;
}

} // namespace

int history(const Options &o, Io &io, const Failures &f)
{
    std::string why;
    auto q = queryOf(o, io, why);
    if (!q)
        return f.fail(kExitUsage, why);
    if (o.writes)
        return historyOfWrites(o, io, f, *q);
    const auto h = store::SampleStore::openForReading(o.args[0], why);
    if (!h)
        return f.fail(kExitNoAnswer, why);
    q->source = h->readerSource(why);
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
            return nextRow(io, text, rows);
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
    // The output name is checked first, before any query is made or file opened.
    if (o.output.empty() || !record::isTrendFile(o.output))
        return f.fail(kExitUsage,
                      "plot needs -o OUT.png or -o OUT.svg" +
                          (o.output.empty() ? std::string() : " (not '" + o.output + "')"));
    auto q = queryOf(o, io, why);
    if (!q)
        return f.fail(kExitUsage, why);
    const auto h = store::SampleStore::openForReading(o.args[0], why);
    if (!h)
        return f.fail(kExitNoAnswer, why);
    q->source = h->readerSource(why);
    // Points named by the user are taken as they are; without any, the file itself is asked which
    // points it holds.
    auto points = q->points;
    if (points.empty())
        points = h->points(why);
    if (points.empty())
        return f.fail(kExitRefused, "nothing to plot: " + o.args[0] + " holds no samples" +
                                        (why.empty() ? "" : " (" + why + ")"));
    // One station other than the default puts the station before every name in the picture.
    const bool others = std::any_of(points.begin(), points.end(), [&](const auto &p) {
        return stationText(p.first) != o.station;
    });
    std::vector<record::Series> series;
    std::map<std::pair<int, std::string>, std::size_t> index;
    for (const auto &p : points) {
        // The index is taken before the push, so it is the place the new series will have. Samples
        // find their series by the same pair of station and device.
        index[p] = series.size();
        record::Series s;
        s.name = (others ? stationText(p.first) + ":" : std::string()) + p.second;
        const auto a = device::parseAddress(p.second);
        // A stored name that cannot be parsed is drawn as a value, not as a bit.
        s.bit = a && a->isBit();
        series.push_back(std::move(s));
    }
    // The query gets the full point list, so the read asks for exactly the points that have a
    // series, even when the user named none.
    store::Query all = *q;
    all.points = points;
    if (!h->read(
            all,
            [&](const store::StoredSample &s) {
                // A sample whose point has no series is passed over. One without a value is added
                // with its value empty.
                const auto it = index.find({s.sample.station, s.sample.device});
                if (it != index.end())
                    series[it->second].samples.emplace_back(s.sample.time, s.sample.value);
                return true;
            },
            why))
        return f.fail(kExitNoAnswer, "cannot read " + o.args[0] + ": " + why);
    // Only a picture with nothing in it is refused; a single empty series among filled ones is let
    // through.
    if (std::all_of(series.begin(), series.end(), [](const auto &s) { return s.samples.empty(); }))
        return f.fail(kExitRefused, "nothing to plot: " + o.args[0] +
                                        " holds no samples of these points in that time");
    // Ids follow the order taken; a wall clock set back would put times out of order.
    for (auto &s : series)
        std::stable_sort(s.samples.begin(), s.samples.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    // A bound the user did not give is passed on empty.
    record::PlotRange range{q->since, q->until};
    if (!record::writeTrend(o.output, series, QSize(1200, 600), range, why))
        return f.fail(kExitNoAnswer, why);
    return kExitOk;
#endif
}
#endif // ORVANE_HAVE_RECORDER

} // namespace orvane::cli
