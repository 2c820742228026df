// orvane-gateway: two lines of 64 words and 64 bits, each against its own simulated station
// program at 9600 baud, recorded and published to a real mosquitto at once with every sample
// sent. Printed: each line's samples a second against what its line allows, the messages the
// broker delivered a sample, the gateway's CPU a sample and its memory over the run.
// Then one such line with its share and a Modbus server: the gateway's cycle rate alone, while
// orvane-link watches D10 through the share, and while a libmodbus client reads 10 holding
// registers flat out, with each client's reads a second against the line time the poll leaves;
// then eight such clients at once, and the cycle rate the poll keeps meanwhile.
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
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <modbus/modbus.h>
#include <thread>

using namespace orvane;
using bench::format;

namespace {

// Ten bit times a character at 9600 baud, about 1.04 ms. The stations below are started with
// --baud 9600, so the two have to change together.
constexpr double kCharSeconds = 10.0 / 9600.0;

// The first sample time of every cycle of the station, in seconds: the times of its D0 rows
// as the recorder wrote them (the publishers' store and forward keeps rows of its own there).
std::vector<double> cycleTimes(const QString &file, int station)
{
    // Stays empty when the store cannot be opened, so callers test the number of starts before
    // they divide by a span. Counting D0 rows counts cycles because both configurations record
    // with on_change = false, which keeps a row even when the value stands still.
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
            // Seconds since the epoch, the scale wallSeconds uses, so that cycleRate can cut these
            // times by moments taken in this program.
            out.push_back(std::chrono::duration<double>(r.sample.time.time_since_epoch()).count());
            return true;
        },
        why);
    return out;
}

// What one line allows: its points over the line time of a cycle's replies.
// The gateway's file for a run; false when it cannot be written.
bool writeConfig(const QString &path, const QString &text)
{
    // The size compared is that of the UTF-8 bytes, not of the QString, so a path with other than
    // ASCII characters does not look like a short write.
    const QByteArray bytes = text.toUtf8();
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Line time of one poll cycle: the replies alone, and requests with replies. All zeros mean that
// no plan could be made, which the two-line figure tests through points.
struct LineBudget {
    double points = 0, replySeconds = 0, bothSeconds = 0;
};
// Plans the points with the planner and adds up the frames of the plan, without asking the running
// gateway. The default points must therefore stay the same as those in the configurations written
// below, or the rates are held against the wrong limit.
LineBudget budgetOf(const std::string &station,
                    std::initializer_list<const char *> points = {"D0:64", "M0:64"})
{
    std::vector<poll::PointRun> runs;
    std::string why;
    for (const char *t : points)
        runs.push_back(*poll::parsePointRun(t, station, why));
    const auto plan = poll::plan(poll::pointsOf(runs), {}, why);
    LineBudget b;
    if (!plan)
        return b;
    std::size_t request = 0, reply = 0;
    // Adds up characters, turned into time afterwards. If the plan held 128 points and its replies
    // came to 300 characters, replySeconds would be 300 × 10 / 9600 = 0.3125 s, which allows 128 /
    // 0.3125 = 409.6 samples a second.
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
    if (!writeConfig(config,
                     QString("[[line]]\nname = \"line1\"\nport = \"%1\"\nstation = \"00\"\n"
                             "points = [\"D0:64\", \"M0:64\"]\n"
                             "[[line]]\nname = \"line2\"\nport = \"%2\"\nstation = \"01\"\n"
                             "points = [\"D0:64\", \"M0:64\"]\n"
                             "[record]\nfile = \"%3\"\non_change = false\n"
                             "[publish]\nbroker = \"%4\"\ntopic = \"plant\"\nevery_sample = true\n"
                             "qos = 1\n")
                         .arg(sim1.link(), sim2.link(), db, broker.url())))
        return;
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
        // The simulator takes the requests' line time as well as the replies'.
        const double ratio = rate * b.bothSeconds / b.points;
        bench::row(format("%s: line %d samples a second", what, station + 1),
                   format("%.1f/s = %.3f × request+reply line time (%.1f/s)", rate, ratio,
                          b.points / b.bothSeconds),
                   "≥ 0.98", ratio >= 0.98);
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

// The system clock, because these moments are compared with recorded sample times;
// bench::monoSeconds counts from another origin and serves only for durations and deadlines.
double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The cycles a second among the cycle start times inside [from, to].
double cycleRate(const std::vector<double> &starts, double from, double to)
{
    std::vector<double> in;
    for (double t : starts)
        if (t >= from && t <= to)
            in.push_back(t);
    if (in.size() < 3)
        return 0;
    // Divides by the time between the first and last start inside, not by to - from, so that cut
    // cycles at the edges do not distort the rate. Starts at 0.1, 0.5, 0.9 and 1.3 in [0, 1.5]
    // give 3 / 1.2 = 2.5, where 4 / 1.5 would give 2.67.
    return static_cast<double>(in.size() - 1) / (in.back() - in.front());
}

// A libmodbus client reading D0..D9 of station 00 as fast as the gateway answers.
struct ModbusCount {
    // Stays all zero when the client never connects; the caller tests reads before it divides by
    // seconds.
    long reads = 0, failed = 0;
    double seconds = 0;
};
ModbusCount modbusFlatOut(int port, double seconds)
{
    ModbusCount out;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx)
        return out;
    modbus_set_slave(ctx, 1);
    // Five seconds and no microseconds. A read left unanswered near the end can hold the loop that
    // much past its time.
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return out;
    }
    std::uint16_t v[10];
    // Taken after the connection is made, so that connecting does not lower the rate.
    const double start = bench::monoSeconds();
    while (bench::monoSeconds() - start < seconds) {
        if (modbus_read_registers(ctx, 0, 10, v) == 10)
            ++out.reads;
        else
            ++out.failed;
    }
    // The time really spent, including the last read, which may end after the deadline.
    out.seconds = bench::monoSeconds() - start;
    modbus_close(ctx);
    modbus_free(ctx);
    return out;
}

void clientsOnOneLine(int seconds)
{
    const char *what = "gateway, 1 line × (64 words + 64 bits), recorded";
    test::SimProcess sim({"--station", "00", "--baud", "9600", "--turnaround", "0", "--live"});
    if (!sim.isReady()) {
        bench::row(what, "the station did not start", "(figure)", false);
        return;
    }
    QTemporaryDir dir;
    const QString db = dir.filePath("plant.db");
    const QString config = dir.filePath("plant.toml");
    if (!writeConfig(config, QString("[[line]]\nname = \"line1\"\nport = \"%1\"\nstation = \"00\"\n"
                                     "points = [\"D0:64\", \"M0:64\"]\nshare = \"127.0.0.1:0\"\n"
                                     "[[modbus]]\nlisten = \"127.0.0.1:0\"\nline = \"line1\"\n"
                                     "[record]\nfile = \"%2\"\non_change = false\n")
                                 .arg(sim.link(), db)))
        return;
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral(ORVANE_GATEWAY), {config});
    if (!p.waitForStarted())
        return;
    QByteArray log;
    // The gateway's log is read all along, so that its pipe never fills.
    auto readLog = [&](double forSeconds) {
        const double until = bench::monoSeconds() + forSeconds;
        do {
            p.waitForReadyRead(20);
            log += p.readAllStandardError();
        } while (bench::monoSeconds() < until);
    };
    auto portOf = [&](const char *door) {
        const QRegularExpression re(QString("line1 %1: listening on [^ ]*:(\\d+)").arg(door));
        const auto m = re.match(QString::fromUtf8(log));
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    };
    const double ready = bench::monoSeconds() + 10;
    while ((portOf("share") == 0 || portOf("modbus") == 0) && bench::monoSeconds() < ready)
        readLog(0.05);
    const int sharePort = portOf("share");
    const int modbusPort = portOf("modbus");
    if (sharePort == 0 || modbusPort == 0) {
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        p.waitForFinished(5000);
        bench::row(what, "the share or the Modbus server did not listen", "(figure)", false);
        return;
    }
    readLog(2);

    // Alone.
    const double a0 = wallSeconds();
    readLog(seconds);
    const double a1 = wallSeconds();

    // orvane-link watching D10 through the share for the same time.
    QProcess link;
    link.setStandardInputFile(QProcess::nullDevice());
    link.setProcessChannelMode(QProcess::MergedChannels);
    const double b0 = wallSeconds();
    link.start(QStringLiteral(ORVANE_LINK),
               {"--port", QString("tcp://127.0.0.1:%1").arg(sharePort), "--station", "00", "watch",
                "D10", "--for", QString::number(seconds)});
    link.waitForStarted();
    const double linkEnd = bench::monoSeconds() + seconds + 30;
    while (link.state() != QProcess::NotRunning && bench::monoSeconds() < linkEnd) {
        link.waitForFinished(50);
        readLog(0);
    }
    if (link.state() != QProcess::NotRunning) {
        link.kill();
        link.waitForFinished(5000);
    }
    const double b1 = wallSeconds();
    const QString linkOut = QString::fromUtf8(link.readAll());
    const auto watched = QRegularExpression("watch: (\\d+) samples").match(linkOut);
    const long shareReads = watched.hasMatch() ? watched.captured(1).toLong() : -1;

    // A Modbus client reading flat out, on a thread while the log is read here.
    readLog(1);
    ModbusCount mb;
    const double c0 = wallSeconds();
    std::thread client([&] { mb = modbusFlatOut(modbusPort, seconds); });
    readLog(seconds);
    client.join();
    const double c1 = wallSeconds();

    // Eight clients reading flat out at once: each waits its turn for one gap in the poll.
    readLog(1);
    constexpr int kGreedy = 8;
    std::vector<ModbusCount> greedy(kGreedy);
    const double d0 = wallSeconds();
    {
        std::vector<std::thread> clients;
        for (int i = 0; i < kGreedy; ++i)
            clients.emplace_back([&, i] { greedy[i] = modbusFlatOut(modbusPort, seconds); });
        readLog(seconds);
        for (auto &c : clients)
            c.join();
    }
    const double d1 = wallSeconds();

    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    p.waitForFinished(20000);
    log += p.readAllStandardError();
    std::printf("  gateway's log:\n%s", log.constData());
    const auto summary = QRegularExpression("watch: [^\n]*").match(linkOut);
    std::printf("  orvane-link: %s\n",
                summary.hasMatch() ? summary.captured(0).toUtf8().constData() : "no summary");

    const LineBudget b = budgetOf("00");
    const LineBudget d10 = budgetOf("00", {"D10:1"});
    const LineBudget ten = budgetOf("00", {"D0:10"});
    const std::vector<double> starts = cycleTimes(db, 0);
    // The client's first and last moments are its start and end, not the steady state.
    const double alone = cycleRate(starts, a0, a1);
    const double withShare = cycleRate(starts, b0 + 0.5, b1 - 0.5);
    const double withModbus = cycleRate(starts, c0 + 0.5, c1 - 0.5);
    std::printf("  cycles a second: alone %.2f, with the share's client %.2f, with the Modbus "
                "client %.2f; a cycle's reply line time %.1f ms\n",
                alone, withShare, withModbus, b.replySeconds * 1e3);
    std::printf("  reply line time of a D10 read %.1f ms, of a 10-word read %.1f ms\n",
                d10.replySeconds * 1e3, ten.replySeconds * 1e3);
    if (alone <= 0) {
        bench::row(what, "no cycles recorded", "(figure)", false);
        return;
    }
    // What the poll leaves: the line time of a second its cycles do not take (requests and
    // replies, both of which the simulator takes, as in the figure of the two lines), in
    // exchanges of the client's.
    auto leftFor = [&](double cycles, const LineBudget &read) {
        return std::max(0.0, 1.0 - cycles * b.bothSeconds) / read.bothSeconds;
    };
    if (shareReads >= 0 && withShare > 0) {
        const double rate = static_cast<double>(shareReads) / seconds;
        const double left = leftFor(withShare, d10);
        bench::row("share: orvane-link watch D10 reads a second, against the line the poll leaves",
                   format("%.1f/s of %.1f/s left (%.3f), %.2f a cycle", rate, left,
                          left > 0 ? rate / left : 0, rate / withShare),
                   "(figure)", rate > 0);
        bench::row("share: the gateway's cycles a second while the window polls, against alone",
                   format("%.2f/s against %.2f/s (%.3f)", withShare, alone, withShare / alone),
                   "(figure)", true);
    } else {
        bench::row("share: orvane-link watch D10 through the share", "failed", "(figure)", false);
    }
    if (mb.reads > 0 && withModbus > 0) {
        const double rate = static_cast<double>(mb.reads) / mb.seconds;
        const double left = leftFor(withModbus, ten);
        bench::row("modbus: reads a second of 10 holding registers, one client flat out",
                   format("%.1f/s of %.1f/s left by the poll (%.3f), %.2f a cycle, %ld failed",
                          rate, left, left > 0 ? rate / left : 0, rate / withModbus, mb.failed),
                   "(figure)", mb.failed == 0);
        bench::row("modbus: the gateway's cycles a second meanwhile, against alone",
                   format("%.2f/s against %.2f/s (%.3f)", withModbus, alone, withModbus / alone),
                   "(figure)", true);
    } else {
        bench::row("modbus: a client reading 10 registers", "failed", "(figure)", false);
    }
    const double withGreedy = cycleRate(starts, d0 + 0.5, d1 - 0.5);
    long greedyReads = 0, greedyFailed = 0, fewest = -1;
    for (const ModbusCount &g : greedy) {
        greedyReads += g.reads;
        greedyFailed += g.failed;
        fewest = fewest < 0 ? g.reads : std::min(fewest, g.reads);
    }
    bench::row("modbus: the gateway's cycles a second with 8 clients reading flat out, against "
               "alone",
               format("%.2f/s against %.2f/s (%.3f); the clients %.1f reads/s in all, the "
                      "fewest %.1f/s, %ld failed",
                      withGreedy, alone, withGreedy / alone, greedyReads / double(seconds),
                      fewest / double(seconds), greedyFailed),
               "at least 0.45", withGreedy / alone >= 0.45 && fewest > 0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // At least ten seconds, also for an argument that is not a number, which atoi turns into 0.
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 40;
    twoLinesAtLineRate(seconds);
    // Uses the given time three times over, so the default of 40 makes the whole program run for
    // somewhat more than 160 s.
    clientsOnOneLine(seconds);
    return 0;
}
