// The cost of a sample: orvane-gateway against minimal_gateway (bench/minimal_gateway.c, the
// least a program doing the same job must do), run side by side, each on its own simulated
// lines of 16 stations × (64 words + 64 bits) at 9600 baud, every sample recorded into SQLite
// (WAL, one transaction a cycle) and published at QoS 1 to one local mosquitto. Printed for 1,
// 2, 4 and 8 lines: each program's CPU a sample, their ratio, and their memory; then, on one
// line alone, the gateway's CPU a sample recording only and recording and publishing: where its
// time goes.
//   bench_cost [SECONDS]   (the window measured in each run, default 20)

#include "benchutil.h"
#include "procstat.h"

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
#include <memory>
#include <sqlite3.h>
#include <thread>

using namespace orvane;
using bench::format;

namespace {

constexpr int kStations = 16;

bool writeFile(const QString &path, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

std::vector<std::string> pointTexts()
{
    std::vector<std::string> out;
    for (int s = 0; s < kStations; ++s)
        for (const char *dev : {"D0:64", "M0:64"})
            out.push_back(format("%02X:%s", s, dev));
    return out;
}

// The minimal program's requests for a line: the gateway's own plan, its frames and lengths.
QString planFileFor(const QString &name, const QString &port)
{
    std::vector<poll::PointRun> runs;
    std::string why;
    for (const std::string &t : pointTexts())
        runs.push_back(*poll::parsePointRun(t, "00", why));
    const wire::Protocol protocol;
    const auto plan = poll::plan(poll::pointsOf(runs), protocol, why);
    QString text = QString("line %1 %2\n").arg(name, port);
    for (const poll::PlannedRequest &r : plan->requests) {
        const char kind = r.kind == poll::ReadKind::Bits       ? 'B'
                          : r.kind == poll::ReadKind::BitWords ? 'P'
                                                               : 'W';
        const std::string frame = protocol.request(r.body).substr(1);
        text += QString("req %1 %2 %3 %4 %5 %6\n")
                    .arg(std::stoi(r.station, nullptr, 16))
                    .arg(kind)
                    .arg(r.first.number)
                    .arg(r.points.size())
                    .arg(protocol.dataReplyLength(r.dataChars))
                    .arg(QString::fromStdString(frame));
    }
    return text;
}

// Rows of a file's table where the condition holds, read as any SQLite client would.
long rowsOf(const QString &path, const char *where)
{
    sqlite3 *db = nullptr;
    long n = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *q = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM sample WHERE ") + where;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW)
            n = sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return n;
}

struct Run {
    bool ok = false;
    double cpuSeconds = 0, samples = 0, seconds = 0;
    long rssKiB = 0, peakKiB = 0;
    // The resident memory at the end in its two parts: anonymous (the heap, the stacks, and the
    // pages of the libraries' data that loading them wrote) and the pages of its files as they
    // are (its code and its libraries', shared with every program using them).
    long anonKiB = 0, fileKiB = 0;
    double perSample() const { return samples > 0 ? cpuSeconds / samples : 0; }
};

struct Program {
    QProcess p;
    QString db;
    const char *rows = "1";
    bench::ProcCpu cpu0;
    long rows0 = 0;
    double t0 = 0;
};

void begin(Program &g)
{
    g.cpu0 = bench::procCpu(static_cast<pid_t>(g.p.processId()));
    g.rows0 = rowsOf(g.db, g.rows);
    g.t0 = bench::monoSeconds();
}

Run end(Program &g)
{
    Run r;
    const auto pid = static_cast<pid_t>(g.p.processId());
    const auto cpu1 = bench::procCpu(pid);
    const long rows1 = rowsOf(g.db, g.rows);
    r.seconds = bench::monoSeconds() - g.t0;
    r.rssKiB = bench::procStatusKiB(pid, "VmRSS");
    r.peakKiB = bench::procStatusKiB(pid, "VmHWM");
    r.anonKiB = bench::procStatusKiB(pid, "RssAnon");
    r.fileKiB = bench::procStatusKiB(pid, "RssFile");
    r.cpuSeconds = static_cast<double>(cpu1.runNs - g.cpu0.runNs) / 1e9;
    r.samples = static_cast<double>(rows1 - g.rows0);
    r.ok = g.cpu0.ok && cpu1.ok && g.rows0 >= 0 && rows1 > g.rows0;
    ::kill(pid, SIGTERM);
    g.p.waitForFinished(20000);
    return r;
}

// The gateway's samples are counted in its recording, which every run therefore has.
struct Setup {
    bool publish = true, minimal = true;
};

// One run of lines lines; the gateway's figures, and the minimal program's when asked for.
std::pair<Run, Run> runLines(int lines, int seconds, Setup setup)
{
    test::BrokerProcess broker;
    std::vector<std::unique_ptr<test::SimProcess>> sims;
    QStringList stations;
    for (int s = 0; s < kStations; ++s)
        stations << QString("%1").arg(s, 2, 16, QChar('0')).toUpper();
    const QStringList simArgs{"--station", stations.join(','), "--baud",
                              "9600",      "--turnaround",     "0"};
    for (int i = 0; i < lines * (setup.minimal ? 2 : 1); ++i) {
        sims.push_back(std::make_unique<test::SimProcess>(simArgs));
        if (!sims.back()->isReady())
            return {};
    }
    if (!broker.isReady())
        return {};
    QTemporaryDir dir;
    QString config, planText;
    QString points;
    for (const std::string &t : pointTexts())
        points += QString(points.isEmpty() ? "\"%1\"" : ", \"%1\"").arg(QString::fromStdString(t));
    for (int i = 0; i < lines; ++i) {
        config += QString("[[line]]\nname = \"line%1\"\nport = \"%2\"\npoints = [%3]\n\n")
                      .arg(i + 1)
                      .arg(sims[i]->link(), points);
        if (setup.minimal)
            planText += planFileFor(QString("line%1").arg(i + 1), sims[lines + i]->link());
    }
    Program gw, min;
    gw.db = dir.filePath("plant.db");
    gw.rows = "source = 'record'";
    config += QString("[record]\nfile = \"%1\"\non_change = false\n\n").arg(gw.db);
    if (setup.publish)
        config += QString("[publish]\nbroker = \"%1\"\ntopic = \"plant\"\nevery_sample = true\n"
                          "qos = 1\n")
                      .arg(broker.url());
    if (!writeFile(dir.filePath("plant.toml"), config) ||
        (setup.minimal && !writeFile(dir.filePath("plan"), planText)))
        return {};
    gw.p.setStandardInputFile(QProcess::nullDevice());
    gw.p.start(QStringLiteral(ORVANE_GATEWAY), {dir.filePath("plant.toml")});
    min.db = dir.filePath("minimal.db");
    if (setup.minimal) {
        min.p.setStandardInputFile(QProcess::nullDevice());
        min.p.start(QStringLiteral(ORVANE_MINIMAL),
                    {dir.filePath("plan"), min.db, QString::number(broker.port())});
    }
    if (!gw.p.waitForStarted() || (setup.minimal && !min.p.waitForStarted()))
        return {};
    // Past the start and the first cycles.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    begin(gw);
    if (setup.minimal)
        begin(min);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Run a = end(gw);
    Run b = setup.minimal ? end(min) : Run{};
    return {a, b};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    std::printf("  each run: %d s measured after 8 s, %d stations × (64 words + 64 bits) a line\n",
                seconds, kStations);
    for (int lines : {1, 2, 4, 8}) {
        const auto [gw, min] = runLines(lines, seconds, {});
        const std::string what = format("cost of a sample, %d line%s", lines, lines > 1 ? "s" : "");
        if (!gw.ok || !min.ok) {
            bench::row(what, "a run failed", "≤ 1.2 × minimal", false);
            continue;
        }
        std::printf("  %d lines: gateway %.0f samples in %.1f s, CPU %.3f s, RSS %ld KiB (peak "
                    "%ld; anonymous %ld, files %ld); minimal %.0f samples, CPU %.3f s, RSS %ld "
                    "KiB (peak %ld; anonymous %ld, files %ld)\n",
                    lines, gw.samples, gw.seconds, gw.cpuSeconds, gw.rssKiB, gw.peakKiB, gw.anonKiB,
                    gw.fileKiB, min.samples, min.cpuSeconds, min.rssKiB, min.peakKiB, min.anonKiB,
                    min.fileKiB);
        const double ratio = gw.perSample() / min.perSample();
        bench::row(what + ": the gateway's CPU a sample against the minimal program's",
                   format("%.2f µs against %.2f µs = %.2f ×", gw.perSample() * 1e6,
                          min.perSample() * 1e6, ratio),
                   "≤ 1.2 ×", ratio <= 1.2);
        const double memory = static_cast<double>(gw.peakKiB) / static_cast<double>(min.peakKiB);
        bench::row(what + ": memory (peak RSS) against the minimal program's",
                   format("%ld KiB against %ld KiB = %.2f ×", gw.peakKiB, min.peakKiB, memory),
                   "≤ 2 ×", memory <= 2);
        bench::row(
            what +
                ": the anonymous part of RSS (heap, stacks, the libraries' written data) against "
                "the minimal program's",
            format("%ld KiB against %ld KiB = %.2f ×", gw.anonKiB, min.anonKiB,
                   static_cast<double>(gw.anonKiB) / static_cast<double>(min.anonKiB)),
            "(figure)", true);
    }
    // Where the gateway's time goes, on one line.
    struct Part {
        const char *name;
        Setup setup;
    };
    for (const Part &p :
         {Part{"recording only", {false, false}}, Part{"recording and broker", {true, false}}}) {
        const auto [gw, unused] = runLines(1, seconds, p.setup);
        (void)unused;
        bench::row(format("cost of a sample, 1 line, the gateway %s", p.name),
                   gw.ok
                       ? format("%.2f µs a sample (%.0f samples)", gw.perSample() * 1e6, gw.samples)
                       : std::string("a run failed"),
                   "(figure)", gw.ok);
    }
    return 0;
}
