// The gateway's page: the time from the station's reply to the value in a browser's DOM, and
// the server's CPU and memory with many pages open at once.
//
// The page is served by the web server from the simulated station on a pseudo-terminal, polled
// back to back by the poller (D10 counts 100 ms ticks by itself). Headless Chromium records
// when D10's cell changed; the source records when each reply was read. With many pages, as
// many event streams as pages are read by a child process, so that their CPU is not counted.

#include "benchutil.h"
#include "heapfigures.h"
#include "webfixture.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

using namespace orvane;
using bench::format;
using namespace std::chrono_literals;

namespace {

// The child: N streams for the time given; prints the events they took.
int readStreams(int port, int n, int seconds)
{
    std::atomic<long> events{0};
    std::atomic<long> bytes{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(seconds + 5, 0);
            // What a browser asks for: a stream it may have compressed.
            client.set_decompress(false);
            client.Get("/events", {{"Accept-Encoding", "gzip, deflate, br"}},
                       [&](const char *data, std::size_t len) {
                           bytes += static_cast<long>(len);
                           for (std::size_t i = 0; i + 1 < len; ++i)
                               if (data[i] == '\n' && data[i + 1] == '\n')
                                   ++events;
                           return std::chrono::steady_clock::now() < until;
                       });
        });
    for (auto &t : threads)
        t.join();
    std::printf("%ld %ld\n", events.load(), bytes.load());
    return 0;
}

// From the DOM's changes of tank/level ([ms, text] a change) to the latencies from the first
// read of each value, in ms; the changes that match no read are counted.
std::vector<double> latenciesOf(test::WebFixture &f, const QJsonArray &changes, int &unmatched)
{
    // The first read of each value: when the station's reply carrying it was in.
    std::map<long, double> firstRead;
    for (const auto &r : f.source().reads()) {
        if (r.point != "tank/level" || !r.value)
            continue;
        const double ms =
            std::chrono::duration<double, std::milli>(r.at.time_since_epoch()).count();
        firstRead.try_emplace(static_cast<long>(*r.value), ms);
    }
    std::vector<double> latencies;
    unmatched = 0;
    QString shown;
    for (const auto &c : changes) {
        const QJsonArray change = c.toArray();
        // The page sets the cell at every sample; only a new value is a change.
        if (change[1].toString() == shown)
            continue;
        shown = change[1].toString();
        const long value = change[1].toString().section(' ', 0, 0).toLong();
        const auto read = firstRead.find(value);
        if (read == firstRead.end()) {
            ++unmatched;
            continue;
        }
        latencies.push_back(change[0].toDouble() - read->second);
    }
    return latencies;
}

QString runNode(const QStringList &args, int seconds)
{
    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start("node", args);
    if (!node.waitForFinished((seconds + 120) * 1000))
        return {};
    const QString out = QString::fromUtf8(node.readAllStandardOutput());
    const qsizetype at = out.indexOf("RESULT ");
    return at < 0 ? QString() : out.mid(at + 7);
}

void sampleToPage(test::WebFixture &f, int seconds)
{
    f.source().keepReads(true);
    const QString out = runNode(
        {ORVANE_BENCH_WEB_SCRIPT, QString::fromStdString(f.url()), QString::number(seconds)},
        seconds);
    if (out.isEmpty()) {
        std::printf("the browser did not finish\n");
        return;
    }
    int unmatched = 0;
    const auto latencies = latenciesOf(f, QJsonDocument::fromJson(out.toUtf8()).array(), unmatched);
    const auto s = bench::summarise(latencies);
    std::printf("sample to page: %zu changes of D10 in the DOM (%d unmatched), median %.2f ms, "
                "p99 %.2f ms, min %.2f, max %.2f\n",
                s.n, unmatched, s.median, s.p99, s.min, s.max);
    bench::row("Station's reply → value in the page's DOM (D10, Chromium)",
               format("median %.2f ms, p99 %.2f ms, max %.2f ms (%zu changes)", s.median, s.p99,
                      s.max, s.n),
               "within 1 s", s.n > 0 && s.p99 < 1000);
}

// A plant's page: as many points as asked, in Chromium: how soon the table shows them all and
// answers the filter, a change's way to the table, and the whole browser's memory and the page's
// heap over the time given.
void plantPage(int points, int seconds)
{
    test::WebFixture::Options o;
    o.plantPoints = points - 3;
    test::WebFixture f(o);
    if (!f.failure().empty()) {
        std::printf("bench_web: %s\n", f.failure().c_str());
        return;
    }
    f.source().keepReads(true);
    const QString out = runNode({ORVANE_BENCH_WEB_PLANT_SCRIPT, QString::fromStdString(f.url()),
                                 QString::number(seconds), QString::number(points)},
                                seconds);
    if (out.isEmpty()) {
        std::printf("the browser did not finish\n");
        return;
    }
    const QJsonObject r = QJsonDocument::fromJson(out.toUtf8()).object();
    int unmatched = 0;
    const auto s = bench::summarise(latenciesOf(f, r["changes"].toArray(), unmatched));
    // Of a series sampled through the run: the first, the largest and the last.
    struct Span {
        double first = 0, max = 0, last = 0;
    };
    auto spanOf = [](const QJsonArray &series, auto value) {
        Span s;
        for (const auto &v : series)
            s.max = std::max(s.max, value(v));
        if (!series.isEmpty()) {
            s.first = value(series.first());
            s.last = value(series.last());
        }
        return s;
    };
    const QJsonArray memory = r["memory"].toArray();
    const Span heap = spanOf(r["heap"].toArray(), [](const QJsonValue &v) { return v.toDouble(); });
    const Span pss = spanOf(memory, [](const QJsonValue &v) { return v["pss"].toDouble(); });
    const Span anon = spanOf(memory, [](const QJsonValue &v) { return v["anon"].toDouble(); });
    const Span rss = spanOf(memory, [](const QJsonValue &v) { return v["rss"].toDouble(); });
    const QJsonObject blank = r["blank"].toObject();
    const int processes = memory.isEmpty() ? 0 : memory.last()["processes"].toInt();
    constexpr double MiB = 1048576;
    std::printf("%d points: all shown %.0f ms after the navigation began, the filter answered in "
                "%.1f ms (%s), interactive at %.0f ms; %zu changes of D10 (%d unmatched), median "
                "%.2f ms, p99 %.2f ms; JS heap %.1f MiB at first, %.1f at most, %.1f at the end "
                "of %d s\n",
                points, r["shownMs"].toDouble(), r["filterMs"].toDouble(),
                r["filtered"].toString().toUtf8().constData(), r["interactiveMs"].toDouble(), s.n,
                unmatched, s.median, s.p99, heap.first / MiB, heap.max / MiB, heap.last / MiB,
                seconds);
    std::printf("the whole browser (%d processes, %lld samples): PSS %.1f MiB at first, %.1f at "
                "most, %.1f at the end (of it anonymous %.1f, %.1f, %.1f); RSS summed %.1f, %.1f, "
                "%.1f MiB; with the tab still blank: PSS %.1f MiB (anonymous %.1f), %d processes\n",
                processes, static_cast<long long>(memory.size()), pss.first / MiB, pss.max / MiB,
                pss.last / MiB, anon.first / MiB, anon.max / MiB, anon.last / MiB, rss.first / MiB,
                rss.max / MiB, rss.last / MiB, blank["pss"].toDouble() / MiB,
                blank["anon"].toDouble() / MiB, blank["processes"].toInt());
    // Where it is: each kind of process's PSS with the tab blank, at the first sample and at the
    // last.
    if (!memory.isEmpty()) {
        const QJsonObject first = memory.first()["kinds"].toObject();
        const QJsonObject last = memory.last()["kinds"].toObject();
        const QJsonObject empty = blank["kinds"].toObject();
        for (const QString &kind : last.keys())
            std::printf("  %-12s PSS %.1f MiB blank, %.1f at first, %.1f at the end\n",
                        kind.toUtf8().constData(), empty[kind].toDouble() / MiB,
                        first[kind].toDouble() / MiB, last[kind].toDouble() / MiB);
    }
    bench::row(format("A page of %d points: interactive (Chromium)", points),
               format("%.0f ms (the filter answered in %.1f ms)", r["interactiveMs"].toDouble(),
                      r["filterMs"].toDouble()),
               "under 1 s", r["interactiveMs"].toDouble() < 1000);
    bench::row(format("A page of %d points: a value change to the table", points),
               format("median %.2f ms, p99 %.2f ms (%zu changes)", s.median, s.p99, s.n),
               "median under 100 ms", s.n > 0 && s.median < 100);
    bench::row(format("A page of %d points: the browser's memory over %d s (every Chromium "
                      "process, PSS summed)",
                      points, seconds),
               format("%.1f MiB at most (%.1f at first, %.1f at the end; %.1f with the tab blank; "
                      "anonymous %.1f at most; %d processes)",
                      pss.max / MiB, pss.first / MiB, pss.last / MiB, blank["pss"].toDouble() / MiB,
                      anon.max / MiB, processes),
               "under 150 MB", pss.max > 0 && pss.max < 150e6);
    bench::row(format("A page of %d points: the page's JavaScript heap over %d s", points, seconds),
               format("%.1f MiB at most (%.1f at first, %.1f at the end)", heap.max / MiB,
                      heap.first / MiB, heap.last / MiB),
               "reported", heap.max > 0);
}

void manyPages(test::WebFixture &f, int pages, int seconds)
{
    auto window = [&](int streams) {
        const double cpu0 = bench::selfCpuSeconds();
        const double t0 = bench::monoSeconds();
        const long cycles0 = f.source().cycles();
        QProcess child;
        if (streams > 0)
            child.start(QCoreApplication::applicationFilePath(),
                        {"--streams", QString::number(f.port()), QString::number(streams),
                         QString::number(seconds)});
        long peak = bench::rssKiB();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (streams > 0)
                child.waitForFinished(200);
            else
                std::this_thread::sleep_for(200ms);
            peak = std::max(peak, bench::rssKiB());
        }
        if (streams > 0)
            child.waitForFinished(30000);
        const double wall = bench::monoSeconds() - t0;
        const double cpu = bench::selfCpuSeconds() - cpu0;
        const QStringList got = streams > 0
                                    ? QString::fromUtf8(child.readAllStandardOutput()).split(' ')
                                    : QStringList{};
        struct Figures {
            double cpuPercent, cyclesPerSecond, eventsPerSecond;
            long peakKiB;
        };
        return Figures{100 * cpu / wall, (f.source().cycles() - cycles0) / wall,
                       streams > 0 ? got.value(0).toDouble() / wall : 0, peak};
    };
    const long before = bench::rssKiB();
    const auto idle = window(0);
    const auto busy = window(pages);
    std::printf("no page open: CPU %.2f %% of one core (poll and server), %.1f cycles/s, RSS %ld "
                "KiB\n",
                idle.cpuPercent, idle.cyclesPerSecond, before);
    std::printf("%d pages open: CPU %.2f %% of one core, %.1f cycles/s, %.0f events/s delivered "
                "(%.1f a page), peak RSS %ld KiB (+%ld KiB)\n",
                pages, busy.cpuPercent, busy.cyclesPerSecond, busy.eventsPerSecond,
                busy.eventsPerSecond / pages, busy.peakKiB, busy.peakKiB - before);
    bench::row(format("%d event streams on one server: CPU", pages),
               format("%.2f %% of one core (%.2f %% with none), %.0f events/s delivered",
                      busy.cpuPercent, idle.cpuPercent, busy.eventsPerSecond),
               "reported", true);
    bench::row(format("%d event streams on one server: memory", pages),
               format("peak RSS %.1f MiB (+%.1f MiB over none open)", busy.peakKiB / 1024.0,
                      (busy.peakKiB - before) / 1024.0),
               "reported", true);
}

// Memory over phases of streams opened and closed: each phase opens that many streams for the
// time given and closes them; the RSS after each close shows whether a stream gives back all it
// took, and the heap in use beside it whether what stays is the program's or the allocator's.
void streamPhases(test::WebFixture &f, const std::vector<int> &phases, int seconds)
{
    const double t0 = bench::monoSeconds();
    const long start = bench::rssKiB();
    const test::HeapFigures startHeap = test::heapFigures();
    // The RSS and the heap in use after each phase with no stream open.
    std::vector<long> settledRss, settledHeap;
    long peak = start;
    for (int streams : phases) {
        QProcess child;
        if (streams > 0)
            child.start(QCoreApplication::applicationFilePath(),
                        {"--streams", QString::number(f.port()), QString::number(streams),
                         QString::number(seconds)});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        long phasePeak = bench::rssKiB();
        while (std::chrono::steady_clock::now() < until) {
            if (streams > 0)
                child.waitForFinished(200);
            else
                std::this_thread::sleep_for(200ms);
            phasePeak = std::max(phasePeak, bench::rssKiB());
        }
        QString got;
        if (streams > 0) {
            child.waitForFinished(30000);
            got = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        }
        // The server ends a stream when it next writes to it: give it a keep-alive's time.
        std::this_thread::sleep_for(200ms);
        const long settled = bench::rssKiB();
        peak = std::max(peak, phasePeak);
        const test::HeapFigures heap = test::heapFigures();
        if (streams == 0) {
            settledRss.push_back(settled);
            settledHeap.push_back(heap.inUseKiB);
        }
        std::printf("%6.0f s: phase of %d streams for %d s: peak RSS %.1f MiB, after close %.1f "
                    "MiB; heap in use %.1f MiB of %.1f MiB from the system, %d arenas (events and "
                    "bytes taken: %s)\n",
                    bench::monoSeconds() - t0, streams, seconds, phasePeak / 1024.0,
                    settled / 1024.0, heap.inUseKiB / 1024.0, heap.fromSystemKiB / 1024.0,
                    heap.arenas, got.isEmpty() ? "none" : got.toUtf8().constData());
        std::fflush(stdout);
    }
    if (settledRss.empty())
        return;
    const double minutes = (bench::monoSeconds() - t0) / 60;
    // The first round or two take what the server's threads keep for good once they have
    // served (their stacks, their caches); from then on a round must give back what it took.
    const std::size_t from = std::min<std::size_t>(1, settledRss.size() - 1);
    const auto [low, high] = std::minmax_element(settledRss.begin() + from, settledRss.end());
    bench::row(
        format("Event streams opened and closed, %zu rounds of 10, 50 and 0 (%.0f min): RSS",
               settledRss.size(), minutes),
        format("%.1f MiB at the start; after round 1 %.1f, round 2 %.1f, the last %.1f MiB (%.1f "
               "to %.1f from round 2 on; peak %.1f); heap in use %.1f, %.1f, %.1f MiB",
               start / 1024.0, settledRss.front() / 1024.0, settledRss[from] / 1024.0,
               settledRss.back() / 1024.0, *low / 1024.0, *high / 1024.0, peak / 1024.0,
               startHeap.inUseKiB / 1024.0, settledHeap[from] / 1024.0,
               settledHeap.back() / 1024.0),
        "flat (under +1 MiB from round 2 on)", settledRss.back() - settledRss[from] < 1024);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == "--streams")
        return readStreams(args[2].toInt(), args[3].toInt(), args[4].toInt());
    if (args.contains("--plant")) {
        // Only the plant's page: --plant SECONDS [POINTS].
        const int at = static_cast<int>(args.indexOf("--plant"));
        const int seconds = args.value(at + 1).toInt();
        const int points = args.value(at + 2).toInt();
        plantPage(points > 3 ? points : 1000, seconds > 0 ? seconds : 60);
        return 0;
    }
    test::WebFixture f;
    if (!f.failure().empty()) {
        std::printf("bench_web: %s\n", f.failure().c_str());
        return 1;
    }
    if (args.contains("--phases")) {
        // Only the memory over phases, as long as asked: --phases SECONDS_A_PHASE [ROUNDS],
        // rounds of 10, 50 and 0 streams.
        const int at = static_cast<int>(args.indexOf("--phases"));
        const int seconds = args.value(at + 1).toInt();
        const int rounds = std::max(1, args.value(at + 2).toInt());
        std::vector<int> phases;
        for (int i = 0; i < rounds; ++i)
            phases.insert(phases.end(), {10, 50, 0});
        // The fixture's own hour of trends would grow for an hour whatever the streams do.
        f.source().keepHistory(std::chrono::seconds(0));
        streamPhases(f, phases, seconds > 0 ? seconds : 10);
        return 0;
    }
    sampleToPage(f, 20);
    manyPages(f, 50, 15);
    f.source().keepHistory(std::chrono::seconds(0));
    streamPhases(f, {10, 50, 0, 10, 50, 0}, 10);
    plantPage(1000, 60);
    return 0;
}
