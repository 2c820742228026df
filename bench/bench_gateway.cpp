// orvane-gateway: two lines of 64 words and 64 bits, each against its own simulated station
// program at 9600 baud, recorded and published to a real mosquitto at once with every sample
// sent. Printed: each line's samples a second against what its line allows, the messages the
// broker delivered a sample, the gateway's CPU a sample and its memory over the run.
//   bench_gateway [SECONDS]   (default 40)

#include "benchutil.h"
#include "procstat.h"
#include "store/samplestore.h"

#include "brokerprocess.h"
#include "link/protocol.h"
#include "poll/planner.h"
#include "simprocess.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>

using namespace orvane;
using bench::format;

namespace {

constexpr double kCharSeconds = 10.0 / 9600.0;

// The first sample time of every cycle of the station, in seconds: the times of its D0 rows
// as the recorder wrote them (the publishers' store and forward keeps rows of its own there).
std::vector<double> cycleTimes(const QString &file, int station)
{
    std::vector<double> out;
    std::string why;
    const auto store = orvane::store::SampleStore::openForReading(file.toStdString(), why);
    if (!store)
        return out;
    orvane::store::Query q;
    q.points = {{station, "D0"}};
    q.source = std::string(orvane::store::kRecorderSource);
    store->read(
        q,
        [&](const orvane::store::StoredSample &r) {
            out.push_back(std::chrono::duration<double>(r.sample.time.time_since_epoch()).count());
            return true;
        },
        why);
    return out;
}

// What one line allows: its points over the line time of a cycle's replies.
struct LineBudget {
    double points = 0, replySeconds = 0, bothSeconds = 0;
};
LineBudget budgetOf(const std::string &station)
{
    std::vector<poll::PointRun> runs;
    std::string why;
    for (const char *t : {"D0:64", "M0:64"})
        runs.push_back(*poll::parsePointRun(t, station, why));
    const auto plan = poll::plan(poll::pointsOf(runs), {}, why);
    LineBudget b;
    if (!plan)
        return b;
    std::size_t request = 0, reply = 0;
    for (const auto &r : plan->requests) {
        request += wire::requestFrame(r.body).size();
        reply += wire::Protocol{}.dataReplyLength(r.dataChars);
    }
    b.points = static_cast<double>(plan->points.size());
    b.replySeconds = static_cast<double>(reply) * kCharSeconds;
    b.bothSeconds = static_cast<double>(request + reply) * kCharSeconds;
    return b;
}

void twoLinesAtLineRate(int seconds)
{
    const char *what = "gateway, 2 lines × (64 words + 64 bits), recorded and published";
    test::SimProcess sim1({"--station", "00", "--baud", "9600", "--turnaround", "0", "--live"});
    test::SimProcess sim2({"--station", "01", "--baud", "9600", "--turnaround", "0", "--live"});
    test::BrokerProcess broker;
    if (!sim1.isReady() || !sim2.isReady() || !broker.isReady()) {
        bench::row(what, "a station or the broker did not start", "≥ 0.98", false);
        return;
    }
    QTemporaryDir dir;
    const QString db = dir.filePath("plant.db");
    const QString config = dir.filePath("plant.toml");
    {
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly))
            return;
        f.write(QString("[[line]]\nname = \"line1\"\nport = \"%1\"\nstation = \"00\"\n"
                        "points = [\"D0:64\", \"M0:64\"]\n"
                        "[[line]]\nname = \"line2\"\nport = \"%2\"\nstation = \"01\"\n"
                        "points = [\"D0:64\", \"M0:64\"]\n"
                        "[record]\nfile = \"%3\"\non_change = false\n"
                        "[publish]\nbroker = \"%4\"\ntopic = \"plant\"\nevery_sample = true\n"
                        "qos = 1\n")
                    .arg(sim1.link(), sim2.link(), db, broker.url())
                    .toUtf8());
    }
    test::Subscriber sub1(broker, QStringLiteral("plant/line1/00/+"));
    test::Subscriber sub2(broker, QStringLiteral("plant/line2/01/+"));
    if (!sub1.isSubscribed() || !sub2.isSubscribed()) {
        bench::row(what, "the subscribers did not start", "≥ 0.98", false);
        return;
    }
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral(ORVANE_GATEWAY), {config});
    if (!p.waitForStarted())
        return;
    const auto pid = static_cast<pid_t>(p.processId());
    // The subscribers are read all along, so that their pipes never fill and hold the broker up.
    auto drain = [&](double forSeconds) {
        const double until = bench::monoSeconds() + forSeconds;
        while (bench::monoSeconds() < until) {
            sub1.waitFor([](const QStringList &) { return false; }, 20);
            sub2.waitFor([](const QStringList &) { return false; }, 20);
        }
    };
    drain(3);
    const auto cpu0 = bench::procCpu(pid);
    const long rss0 = bench::procStatusKiB(pid, "VmRSS");
    const double t0 = bench::monoSeconds();
    const qsizetype msgs0 = sub1.lines().size() + sub2.lines().size();
    drain(seconds / 2.0);
    const long rssHalf = bench::procStatusKiB(pid, "VmRSS");
    drain(seconds / 2.0);
    const auto cpu1 = bench::procCpu(pid);
    const long rss1 = bench::procStatusKiB(pid, "VmRSS");
    const double t1 = bench::monoSeconds();
    const qsizetype msgs1 = sub1.lines().size() + sub2.lines().size();
    const long peak = bench::procStatusKiB(pid, "VmHWM");
    ::kill(pid, SIGTERM);
    p.waitForFinished(20000);
    std::printf("  gateway's log:\n%s", p.readAllStandardError().constData());

    double samplesInWindow = 0;
    for (int station : {0, 1}) {
        const LineBudget b = budgetOf(station == 0 ? "00" : "01");
        const std::vector<double> starts = cycleTimes(db, station);
        if (starts.size() < 3 || b.points == 0) {
            bench::row(format("%s: line %d samples a second", what, station + 1), "failed",
                       "≥ 0.98", false);
            continue;
        }
        const double span = starts.back() - starts.front();
        const double rate = static_cast<double>(starts.size() - 1) * b.points / span;
        const double allowed = b.points / b.replySeconds;
        samplesInWindow += rate * (t1 - t0);
        std::printf("  line %d: %zu cycles in %.1f s; a cycle's reply line time %.1f ms "
                    "(%.1f samples/s), request+reply %.1f ms (%.1f samples/s)\n",
                    station + 1, starts.size(), span, b.replySeconds * 1e3, allowed,
                    b.bothSeconds * 1e3, b.points / b.bothSeconds);
        bench::row(format("%s: line %d samples a second", what, station + 1),
                   format("%.1f/s = %.3f × reply line time (%.1f/s), %.3f × request+reply", rate,
                          rate / allowed, allowed, rate * b.bothSeconds / b.points),
                   "≥ 0.98", rate / allowed >= 0.98);
    }
    const double cpu = static_cast<double>(cpu1.runNs - cpu0.runNs) / 1e9;
    const double messages = static_cast<double>(msgs1 - msgs0);
    std::printf("  window %.1f s: CPU %.3f s, %.0f messages delivered, RSS %ld -> %ld -> %ld KiB "
                "(peak %ld)\n",
                t1 - t0, cpu, messages, rss0, rssHalf, rss1, peak);
    if (samplesInWindow > 0) {
        bench::row("gateway: messages delivered a sample (every_sample)",
                   format("%.3f", messages / samplesInWindow), "≥ 0.98",
                   messages / samplesInWindow >= 0.98);
        bench::row("gateway: CPU a sample (2 lines, recording and publishing)",
                   format("%.2f µs a sample, %.2f %% of one core", cpu / samplesInWindow * 1e6,
                          cpu / (t1 - t0) * 100),
                   "(figure)", true);
    }
    bench::row("gateway: memory over the run (RSS at 3 s, half way, end)",
               format("%ld, %ld, %ld KiB", rss0, rssHalf, rss1), "flat", rss1 - rssHalf < 1024);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 40;
    twoLinesAtLineRate(seconds);
    return 0;
}
