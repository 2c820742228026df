// Poll groups on a slow line. Against the simulator at 9600 baud, 16 stations of 64 words in the
// line's own group (as fast as the line allows) and a group "alarms" of 16 bits of station 00
// every 200 ms, recorded: the alarm bits' sample intervals (mean and longest, against 200 ms and
// 200 ms plus the longest request of the other group), the share of the line the own group gets
// of what the alarms leave it, and the gateway's CPU a sample, each against a run of the same
// points in one group. Then the planner's time for 2,000 points in 20 groups against one plan of
// them all.
//   bench_groups [SECONDS]   (default 30)

#include "benchutil.h"
#include "procstat.h"
#include "store/samplestore.h"

#include "link/protocol.h"
#include "poll/planner.h"
#include "simprocess.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <cstdio>

using namespace orvane;
using bench::format;

namespace {

constexpr double kCharSeconds = 10.0 / 9600.0;
constexpr double kAlarmInterval = 0.2;

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The recorded sample times of a station's device inside [from, to], in seconds.
std::vector<double> timesOf(const QString &file, int station, const char *device, double from,
                            double to)
{
    std::vector<double> out;
    std::string why;
    const auto store = store::SampleStore::openForReading(file.toStdString(), why);
    if (!store)
        return out;
    store::Query q;
    q.points = {{station, device}};
    q.source = std::string(store::kRecorderSource);
    store->read(
        q,
        [&](const store::StoredSample &r) {
            const double t =
                std::chrono::duration<double>(r.sample.time.time_since_epoch()).count();
            if (t >= from && t <= to)
                out.push_back(t);
            return true;
        },
        why);
    return out;
}

double rateOf(const std::vector<double> &t)
{
    return t.size() < 3 ? 0 : double(t.size() - 1) / (t.back() - t.front());
}

poll::PollPlan planOf(const std::vector<std::string> &texts)
{
    std::vector<poll::PointRun> runs;
    std::string why;
    for (const auto &t : texts)
        runs.push_back(*poll::parsePointRun(t, "00", why));
    return *poll::plan(poll::pointsOf(runs), {}, why);
}

std::vector<std::string> wordsOfEveryStation()
{
    std::vector<std::string> out;
    for (int s = 0; s < 16; ++s)
        out.push_back(format("%02X:D0:64", s));
    return out;
}

struct Run {
    bool ok = false;
    std::vector<double> alarms, words; // station 00's M0 and D0 sample times
    double cpuSeconds = 0;
};

enum class Layout {
    OneGroup,   // the words and the alarm bits in the line's own group
    Grouped,    // the alarm bits in a group of their own every 200 ms
    AlarmsOnly, // the alarm bits alone, as fast as the line allows: what a cycle of them takes
};

// The gateway on the line for `seconds` after a warm-up.
Run runGateway(const QString &link, Layout layout, int seconds)
{
    Run out;
    QTemporaryDir dir;
    const QString db = dir.filePath("plant.db");
    const QString config = dir.filePath("plant.toml");
    QString points;
    for (const auto &w : wordsOfEveryStation())
        points += QString("\"%1\", ").arg(QString::fromStdString(w));
    QString text =
        QString("[[line]]\nname = \"line1\"\nport = \"%1\"\ntimeout_ms = 200\n").arg(link);
    switch (layout) {
    case Layout::OneGroup:
        text += "points = [" + points + "\"00:M0:16\"]\n";
        break;
    case Layout::Grouped:
        text += "points = [" + points +
                "]\n[[line.group]]\nname = \"alarms\"\n"
                "interval_ms = 200\npoints = [\"00:M0:16\"]\n";
        break;
    case Layout::AlarmsOnly:
        text += "points = [\"00:M0:16\"]\n";
        break;
    }
    text += QString("[record]\nfile = \"%1\"\non_change = false\n").arg(db);
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0)
        return out;
    f.close();
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    p.start(QStringLiteral(ORVANE_GATEWAY), {config});
    if (!p.waitForStarted())
        return out;
    const auto pid = static_cast<pid_t>(p.processId());
    auto readLog = [&](double forSeconds) {
        const double until = bench::monoSeconds() + forSeconds;
        do {
            p.waitForReadyRead(50);
            p.readAllStandardError();
        } while (bench::monoSeconds() < until);
    };
    readLog(6); // a whole cycle of the words and more
    const auto cpu0 = bench::procCpu(pid);
    const double w0 = wallSeconds();
    readLog(seconds);
    const auto cpu1 = bench::procCpu(pid);
    const double w1 = wallSeconds();
    ::kill(pid, SIGTERM);
    p.waitForFinished(20000);
    out.alarms = timesOf(db, 0, "M0", w0, w1);
    out.words = timesOf(db, 0, "D0", w0, w1);
    out.cpuSeconds = double(cpu1.runNs - cpu0.runNs) / 1e9;
    out.ok = cpu0.ok && cpu1.ok && out.alarms.size() > 2 &&
             (layout == Layout::AlarmsOnly || out.words.size() > 2);
    return out;
}

void alarmsBesideSixteenStations(int seconds)
{
    const char *what = "groups, 16 stations × 64 words as fast as the line allows + 16 alarm "
                       "bits every 200 ms, 9600 baud";
    std::string stations;
    for (int s = 0; s < 16; ++s)
        stations += format("%s%02X", s ? "," : "", s);
    test::SimProcess sim(
        {"--station", QString::fromStdString(stations), "--baud", "9600", "--turnaround", "0"});
    if (!sim.isReady()) {
        bench::row(what, "the stations did not start", "(figure)", false);
        return;
    }
    const Run one = runGateway(sim.link(), Layout::OneGroup, seconds);
    const Run grouped = runGateway(sim.link(), Layout::Grouped, seconds);
    const Run alone = runGateway(sim.link(), Layout::AlarmsOnly, std::max(5, seconds / 4));
    if (!one.ok || !grouped.ok || !alone.ok) {
        bench::row(what, "a run recorded too few cycles", "(figure)", false);
        return;
    }
    const poll::PollPlan words = planOf(wordsOfEveryStation());
    std::size_t longestWords = 0;
    for (const auto &r : words.requests)
        longestWords = std::max(longestWords, r.lineChars);
    const double longestOther = double(longestWords) * kCharSeconds;

    std::vector<double> gaps;
    for (std::size_t i = 1; i < grouped.alarms.size(); ++i)
        gaps.push_back(grouped.alarms[i] - grouped.alarms[i - 1]);
    const bench::Summary g = bench::summarise(gaps);
    std::printf("  alarm bits: %zu intervals, mean %.1f ms, median %.1f, p99 %.1f, longest %.1f; "
                "the longest request of the words %.1f ms on the line\n",
                g.n, g.mean * 1e3, g.median * 1e3, g.p99 * 1e3, g.max * 1e3, longestOther * 1e3);
    bench::row("groups: the alarm bits' mean sample interval, against 200 ms",
               format("%.1f ms (%.3f)", g.mean * 1e3, g.mean / kAlarmInterval), "within 5 %",
               std::abs(g.mean / kAlarmInterval - 1) <= 0.05);
    bench::row(
        "groups: the alarm bits' longest sample interval, against 200 ms + the longest "
        "request of the words",
        format("%.1f ms against %.1f ms", g.max * 1e3, (kAlarmInterval + longestOther) * 1e3),
        "at most", g.max <= kAlarmInterval + longestOther);

    // What a cycle of each takes on the line as the simulator paces it, measured: the alarm bits
    // back to back alone, and the words as the rest of a cycle of both in one group.
    const double alarmCycle = 1 / rateOf(alone.alarms);
    const double oneRate = rateOf(one.words);
    const double wordsCycle = 1 / oneRate - alarmCycle;
    const double alarmShare = rateOf(grouped.alarms) * alarmCycle;
    const double ownShare = rateOf(grouped.words) * wordsCycle;
    const double ofLeft = ownShare / (1 - alarmShare);
    std::printf("  words: a cycle every %.2f s in one group, every %.2f s beside the alarms; the "
                "alarms take %.1f %% of the line, the words %.1f %%\n",
                1 / oneRate, 1 / rateOf(grouped.words), alarmShare * 100, ownShare * 100);
    std::printf("  a cycle of the alarm bits alone %.1f ms, of the words %.1f ms\n",
                alarmCycle * 1e3, wordsCycle * 1e3);
    bench::row("groups: the line's own group's share of the line time the alarm group leaves",
               format("%.3f", ofLeft), "at least 0.9", ofLeft >= 0.9);

    // Samples in the window: a cycle of the words is 1,024 of them, of the alarms 16.
    auto perSample = [](const Run &r, bool apart) {
        const double samples = double(r.words.size()) * (apart ? 1024 : 1040) +
                               (apart ? double(r.alarms.size()) * 16 : 0);
        return r.cpuSeconds / samples;
    };
    const double cpuOne = perSample(one, false), cpuGrouped = perSample(grouped, true);
    bench::row("groups: the gateway's CPU a sample with the alarms in a group, against one group "
               "of the same points",
               format("%.2f µs against %.2f µs (%.2f ×)", cpuGrouped * 1e6, cpuOne * 1e6,
                      cpuGrouped / cpuOne),
               "(figure)", true);
}

// The planner's time for 2,000 points in 20 groups of 100 (50 words and 50 bits, spread over
// the stations), against one plan of the same points.
void plannerTime()
{
    std::vector<std::vector<std::string>> groups(20);
    std::vector<std::string> all;
    for (int g = 0; g < 20; ++g) {
        const int station = g % 16;
        groups[g] = {format("%02X:D%d:50", station, 1000 + g * 100),
                     format("%02X:M%d:50", station, g * 100)};
        all.insert(all.end(), groups[g].begin(), groups[g].end());
    }
    auto time = [](auto &&f) {
        std::vector<double> runs;
        for (int i = 0; i < 21; ++i) {
            const double t0 = bench::monoSeconds();
            f();
            runs.push_back(bench::monoSeconds() - t0);
        }
        return bench::summarise(runs).median;
    };
    std::size_t requests = 0;
    const double grouped = time([&] {
        requests = 0;
        for (const auto &g : groups)
            requests += planOf(g).requests.size();
    });
    std::size_t oneRequests = 0;
    const double one = time([&] { oneRequests = planOf(all).requests.size(); });
    bench::row("groups: the planner's time for 2,000 points in 20 groups, against one plan",
               format("%.2f ms (%zu requests) against %.2f ms (%zu requests)", grouped * 1e3,
                      requests, one * 1e3, oneRequests),
               "(figure)", true);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 30;
    plannerTime();
    alarmsBesideSixteenStations(seconds);
    return 0;
}
