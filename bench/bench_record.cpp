// The recorder: orvane-link record of 64 words and 64 bits on each of two stations against the
// simulated station program at 9600 baud, its samples a second against what the line allows and
// its CPU a sample; the bytes of file a million samples and the memory over a long run of the
// poller and the recorder in-process; the planner against the best plans found by trying every
// one on random point lists.

#include "benchutil.h"
#include "exhaustiveplan.h"
#include "procstat.h"

#include "poll/poller.h"
#include "record/recorder.h"
#include "simport.h"
#include "simprocess.h"
#include "store/samplestore.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sqlite3.h>

using namespace orvane;
using bench::format;

namespace {

// That makes 960 characters a second, or about 1.04 ms each. The line-time figures of
// recordAtLineRate() are character counts multiplied by this, so it has to match the baud rate the
// simulator is started with there.
constexpr double kCharSeconds = 10.0 / 9600.0; // start bit, 8 data bits, stop bit
// Four runs of 64 give 256 points a cycle. Station 00 must keep D0 in this list, because
// cycleStarts() finds the cycles by that one point.
const QStringList kPoints{"00:D0:64", "00:M0:64", "01:D0:64", "01:M0:64"};

// When no plan can be made, the reason is printed and an empty plan comes back. Callers use the
// result without a check, so the texts passed in have to be ones the planner accepts.
poll::PollPlan planOf(const QStringList &texts)
{
    std::string why;
    auto plan = poll::plan(test::pointsOfTexts(texts), {}, why);
    if (!plan)
        std::printf("no plan: %s\n", why.c_str());
    return plan.value_or(poll::PollPlan{});
}

// Takes the highest row id as the count, and the caller uses the difference of two readings.
// Returns -1 when the file cannot be opened or queried. An empty table gives 0, since max() then
// yields one NULL row, which SQLite reads as the integer 0. The read-only open never creates a
// missing file.
long long rowsIn(const QString &file)
{
    sqlite3 *db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        // The recorder is writing this file from another process at the same time, so a locked
        // database is retried for up to 2 s instead of failing at once.
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT max(id) FROM sample", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    // Needed after a failed open too, because SQLite usually hands out a connection handle even
    // then.
    sqlite3_close(db);
    return n;
}

// Returns one stamp for each cycle in order of insertion, as seconds since 1970: Julian day
// 2440587.5 is the Unix epoch, so a stamp one day later, 2440588.5, becomes 86400.0. An open or
// query that fails gives an empty vector, which the caller's minimum count turns into a failed
// row.
std::vector<double> cycleStarts(const QString &file)
{
    std::vector<double> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT (julianday(time) - 2440587.5) * 86400.0 FROM sample "
                               "WHERE station = 0 AND device = 'D0' ORDER BY id",
                               -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out.push_back(sqlite3_column_double(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Runs the real program as a child process and measures it in two ways. CPU, memory and row count
// come from two readings taken while it polls; the sample rate comes from the time stamps left in
// the file once it has ended. Both are set against line times worked out from a plan made here.
void recordAtLineRate(int seconds)
{
    test::SimProcess sim({"--station", "00,01", "--baud", "9600", "--turnaround", "0", "--set",
                          "00:D0=1234", "--set", "01:M3=1"});
    if (!sim.isReady()) {
        bench::row("record 64 words + 64 bits on two stations", "the station did not start",
                   "≥ 0.98", false);
        return;
    }
    // This plan serves the arithmetic alone. The child gets the same point texts and makes its own
    // plan, so the expected line time holds as long as both come to the same requests.
    const poll::PollPlan plan = planOf(kPoints);
    std::size_t requestChars = 0, replyChars = 0;
    for (const auto &r : plan.requests) {
        requestChars += wire::requestFrame(r.body).size();
        replyChars += wire::Protocol{}.dataReplyLength(r.dataChars);
    }
    const double perCycle = static_cast<double>(plan.points.size());
    // The replies alone set the upper bound shown as "allowed"; the line time with the requests
    // included is what the verdict below uses.
    const double lineReply = static_cast<double>(replyChars) * kCharSeconds;
    const double lineBoth = static_cast<double>(requestChars + replyChars) * kCharSeconds;

    QTemporaryDir dir;
    const QString file = dir.filePath("bench.db");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set in a copy of the environment that goes to the child, so this process keeps its own.
    env.insert("ORVANE_COM1", sim.link());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORVANE_LINK),
            QStringList{"record", file} + kPoints + QStringList{"--for", QString::number(seconds)});
    if (!p.waitForStarted())
        return;
    const auto pid = static_cast<pid_t>(p.processId());
    // The first 2 s, with program start, file creation and the first cycles, stay out of the CPU
    // and row figures.
    bench::sleepUntil(bench::monoNanos() + 2'000'000'000);
    const auto cpu0 = bench::procCpu(pid);
    const long rss0 = bench::procStatusKiB(pid, "VmRSS");
    const double t0 = bench::monoSeconds();
    const long long rows0 = rowsIn(file);
    // The second reading comes about 2 s before the child is due to end, while its process figures
    // can still be read. For a 20 s run the readings fall at about 2 s and 18 s, a window of 16 s.
    // The time has to be more than 4 s, which the minimum of 6 in main() ensures.
    bench::sleepUntil(bench::monoNanos() + std::int64_t(seconds - 4) * 1'000'000'000);
    const auto cpu1 = bench::procCpu(pid);
    const long rss1 = bench::procStatusKiB(pid, "VmRSS");
    const double t1 = bench::monoSeconds();
    const long long rows1 = rowsIn(file);
    p.waitForFinished(seconds * 1000 + 20000);
    std::printf("  stderr: %s", p.readAllStandardError().constData());
    // Requiring more rows at the second reading than at the first also keeps the division for the
    // CPU a sample away from zero.
    if (p.exitCode() != 0 || rows0 < 0 || rows1 <= rows0) {
        bench::row("record 64 words + 64 bits on two stations: samples a second", "failed",
                   "≥ 0.98", false);
        return;
    }
    // The rate by the cycles' own stamps, from the first cycle to the last: the file's time of
    // the first point of each cycle.
    const auto starts = cycleStarts(file);
    if (starts.size() < 3) {
        bench::row("record 64 words + 64 bits on two stations: samples a second", "failed",
                   "≥ 0.98", false);
        return;
    }
    // The last stamp marks the start of a cycle whose end is unknown, so n stamps count as n - 1
    // cycles. Eleven stamps spanning 8 s give 10 × 256 / 8 = 320 samples a second.
    const double rate =
        static_cast<double>(starts.size() - 1) * perCycle / (starts.back() - starts.front());
    const double allowed = perCycle / lineReply;
    const double cpu = static_cast<double>(cpu1.runNs - cpu0.runNs) / 1e9;
    const double perSample = cpu / static_cast<double>(rows1 - rows0);
    std::printf("  a cycle: %zu requests, %.0f samples, request %zu + reply %zu characters: reply "
                "line time %.1f ms (%.1f samples/s), request+reply %.1f ms (%.1f samples/s)\n",
                plan.requests.size(), perCycle, requestChars, replyChars, lineReply * 1e3, allowed,
                lineBoth * 1e3, perCycle / lineBoth);
    std::printf("  %zu cycles from %.3f s to %.3f s = %.1f samples/s; between the readings %lld "
                "samples, CPU %.3f s; RSS %ld -> %ld KiB\n",
                starts.size(), 0.0, starts.back() - starts.front(), rate, rows1 - rows0, cpu, rss0,
                rss1);
    // The simulator takes the requests' line time as well as the replies'.
    const double ratio = rate * lineBoth / perCycle;
    // The ratio is the measured rate over the rate at which requests and replies fill the line
    // without a gap. If a cycle needed 0.75 s of line time, 320 samples a second would give 320 ×
    // 0.75 / 256 = 0.9375 and miss the target.
    bench::row("record 64 words + 64 bits on two stations: samples a second",
               format("%.1f/s = %.3f × request+reply line time (%.1f/s)", rate, ratio,
                      perCycle / lineBoth),
               "≥ 0.98", ratio >= 0.98);
    // The share of a core divides by the measured time between the two readings, not by the
    // nominal run time.
    bench::row(
        "record: CPU a sample (the program, polling and writing)",
        format("%.2f µs a sample, %.3f %% of one core", perSample * 1e6, cpu / (t1 - t0) * 100),
        "(figure)", true);
}

// The poller and the recorder in this process, on the fake port and the in-process stations:
// no real time passes, so a long run is quick.
void longRun(long cycles)
{
    plcsim::Config config;
    config.stations = {0x00, 0x01};
    config.baud = 0;
    test::FakeClock clock;
    test::FakePort port(clock);
    // The port, the stations and the recorder all live in this process, so whatever the fake port
    // kept of its traffic would count as memory growth here.
    port.keepRecord = false;
    test::SimLine sim(port, clock, config);
    port.setPortOpen(true);
    Link link(port, clock);
    const auto start = std::chrono::system_clock::now();
    // Stamps are the real start time shifted by the fake clock, so they follow the simulated line
    // and not the speed at which this loop happens to run.
    poll::Poller poller(link, planOf(kPoints), [&] {
        return start + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.now());
    });
    QTemporaryDir dir;
    const QString file = dir.filePath("long.db");
    std::string why;
    auto recorder = record::Recorder::open(file.toStdString(), why);
    if (!recorder) {
        std::printf("cannot record: %s\n", why.c_str());
        return;
    }
    long samples = 0, rssEarly = 0;
    const double cpu0 = bench::selfCpuSeconds();
    for (long i = 0; i < cycles; ++i) {
        const auto c = poller.cycle();
        if (!recorder->append(c.samples)) {
            std::printf("append failed: %s\n", recorder->error().c_str());
            return;
        }
        samples += static_cast<long>(c.samples.size());
        // Memory is compared from half way on, so that buffers and caches filled early in the run
        // do not count as growth. With 8000 cycles the first reading comes in the cycle with index
        // 4000.
        if (i == cycles / 2)
            rssEarly = bench::rssKiB();
    }
    const double cpu = bench::selfCpuSeconds() - cpu0;
    const long rssEnd = bench::rssKiB();
    // The recorder is destroyed before the file size is read, so that it is done with the file by
    // then. The memory reading above comes first and so still includes what the recorder holds.
    recorder.reset();
    const double bytes = static_cast<double>(QFile(file).size());
    std::printf("  %ld cycles, %ld samples, file %.1f MB, CPU %.2f s (station included), RSS "
                "%ld KiB after %ld cycles, %ld KiB at the end\n",
                cycles, samples, bytes / 1e6, cpu, rssEarly, cycles / 2, rssEnd);
    // The same quotient is printed twice on purpose: bytes a sample and megabytes a million
    // samples are the same number, 60 bytes a sample being 60 MB a million.
    bench::row("record: bytes of file a million samples",
               format("%.1f MB (%.1f bytes a sample, %ld samples)",
                      bytes / static_cast<double>(samples), bytes / static_cast<double>(samples),
                      samples),
               "(figure)", true);
    bench::row("record: memory over a long run (RSS end − half way)",
               format("%+ld KiB over %ld cycles, %ld samples", rssEnd - rssEarly, cycles, samples),
               "< 1 MB", rssEnd - rssEarly < 1024);
}

// Counts the CPU time of the calling thread alone, so work done by the recorder's writer thread
// does not appear in it. A value has meaning as the difference of two readings on the same thread.
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 16 stations of 64 words and 64 bits, polled on the fake clock at 9600 baud and handed to the
// recorder in real time at `speedUp` times the line's pace (a cycle's line time divided by it
// passes on the wall clock between two cycles): how long the poll waits for the recorder at each
// cycle (the hand-over to the writer thread), how long one cycle's transaction takes when
// committed in place, and the memory over the run.
void sixteenStations(long cycles, double speedUp)
{
    plcsim::Config config;
    // Sixteen stations of 128 points each make 2048 samples a cycle.
    for (int st = 0; st < 16; ++st)
        config.stations.push_back(st);
    config.baud = 9600;
    test::FakeClock clock;
    test::FakePort port(clock);
    port.keepRecord = false;
    test::SimLine sim(port, clock, config);
    port.setPortOpen(true);
    Link link(port, clock);
    QStringList texts;
    // The station number is written as two hexadecimal digits, so station 10 becomes "0A:D0:64".
    // Upper-casing the whole text changes nothing but those digits.
    for (int st = 0; st < 16; ++st)
        texts << QString("%1:D0:64").arg(st, 2, 16, QChar('0')).toUpper()
              << QString("%1:M0:64").arg(st, 2, 16, QChar('0')).toUpper();
    const auto start = std::chrono::system_clock::now();
    poll::Poller poller(link, planOf(texts), [&] {
        return start + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.now());
    });
    QTemporaryDir dir;
    std::string why;
    auto recorder = record::Recorder::open(dir.filePath("sixteen.db").toStdString(), why);
    // The comparison store has a file of its own, so its commits and the recorder's never wait for
    // each other's database lock.
    auto direct = store::SampleStore::openForWriting(dir.filePath("direct.db").toStdString(), why);
    if (!recorder || !direct) {
        std::printf("cannot record: %s\n", why.c_str());
        return;
    }
    std::vector<double> handOver, handOverCpu, commit;
    long samples = 0, rssEarly = 0;
    const auto lineStart = clock.now();
    const std::int64_t wallStart = bench::monoNanos();
    for (long i = 0; i < cycles; ++i) {
        const auto c = poller.cycle();
        const double line = std::chrono::duration<double>(clock.now() - lineStart).count();
        // The target is reckoned from the start of the run and not from the previous cycle, so a
        // late cycle does not push back the ones after it. At a speed-up of 30, a cycle that ends
        // at 6 s of line time is handed over 0.2 s after the start.
        bench::sleepUntil(wallStart + static_cast<std::int64_t>(line / speedUp * 1e9));
        const double t0 = bench::monoSeconds(), cpu0 = threadCpuSeconds();
        if (!recorder->append(c.samples)) {
            std::printf("append failed: %s\n", recorder->error().c_str());
            return;
        }
        // This one reading ends the hand-over's time and begins the commit's. The bookkeeping in
        // between falls to the commit, which is reported in milliseconds and hardly shows it.
        const double t1 = bench::monoSeconds();
        handOver.push_back(t1 - t0);
        handOverCpu.push_back(threadCpuSeconds() - cpu0);
        // The same cycle committed where the poll would wait for it, for the comparison.
        if (!direct->append(c.samples, store::kRecorderSource, why)) {
            std::printf("append failed: %s\n", why.c_str());
            return;
        }
        commit.push_back(bench::monoSeconds() - t1);
        samples += static_cast<long>(c.samples.size());
        if (i == cycles / 2)
            rssEarly = bench::rssKiB();
    }
    const double lineSeconds = std::chrono::duration<double>(clock.now() - lineStart).count();
    const long rssEnd = bench::rssKiB();
    // The flush has to come before the row count, so that samples still on their way to the writer
    // are included. The result is part of the verdict on the wait: a fast hand-over that lost
    // samples does not pass.
    const bool whole = recorder->flush() && recorder->rows() == samples;
    // Takes its vector by value, so sorting leaves the caller's order alone. The index is cut down
    // to a whole number: of 300 values, q = 0.99 gives 0.99 × 299 = 296.01, so element 296, with
    // three above it; q = 1 gives the maximum. The vector must not be empty, which the minimum of
    // 20 cycles in main() ensures.
    auto at = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    // A wait far above its own CPU time is the thread waiting for a core, not for the recorder.
    std::printf("  the hand-over's own CPU time: median %.1f µs, p99 %.1f µs, max %.1f µs\n",
                at(handOverCpu, 0.5) * 1e6, at(handOverCpu, 0.99) * 1e6,
                at(handOverCpu, 1.0) * 1e6);
    std::printf("  %ld cycles, %ld samples, %.1f s of line time (%.2f s a cycle) in %.1f s, all "
                "in the file: %s; RSS %ld KiB after %ld cycles, %ld KiB at the end\n",
                cycles, samples, lineSeconds, lineSeconds / static_cast<double>(cycles),
                static_cast<double>(bench::monoNanos() - wallStart) / 1e9, whole ? "yes" : "NO",
                rssEarly, cycles / 2, rssEnd);
    // The 99th percentile decides; the maximum is shown but not judged, since a single wait for a
    // core can stretch it.
    bench::row(format("record 16 stations × (64 words + 64 bits) at %.0f × line rate: the poll's "
                      "wait for the recorder a cycle",
                      speedUp),
               format("median %.1f µs, p99 %.1f µs, max %.1f µs (the commit of a cycle in place: "
                      "median %.2f ms, p99 %.2f ms, max %.2f ms)",
                      at(handOver, 0.5) * 1e6, at(handOver, 0.99) * 1e6, at(handOver, 1.0) * 1e6,
                      at(commit, 0.5) * 1e3, at(commit, 0.99) * 1e3, at(commit, 1.0) * 1e3),
               "p99 < 1 ms", whole && at(handOver, 0.99) < 1e-3);
    bench::row(format("record 16 stations × (64 words + 64 bits) at %.0f × line rate: memory over "
                      "the run (RSS end − half way)",
                      speedUp),
               format("%+ld KiB over %ld cycles (%.0f min of line time), %ld samples",
                      rssEnd - rssEarly, cycles, lineSeconds / 60, samples),
               "< 1 MB", rssEnd - rssEarly < 1024);
}

// Compares the planner with two optima for each random set: the plan with the least line time,
// which both verdicts use, and the plan with the fewest requests, which is shown to tell what
// fewer requests would cost in line time. The same seed gives the same sets again.
void plannerAgainstOptimum(int sets, unsigned seed)
{
    std::mt19937 rng(seed);
    std::size_t chars = 0, requests = 0, bestChars = 0, bestRequests = 0, fewest = 0,
                fewestChars = 0, given = 0;
    double worst = 1;
    for (int i = 0; i < sets; ++i) {
        const auto texts = test::randomPointRuns(rng, 10);
        const auto points = test::pointsOfTexts(texts);
        std::string why;
        const auto plan = poll::plan(points, {}, why);
        // A set without a plan is left out before any total changes, so the planner's sums and the
        // optimum's cover the same sets.
        if (!plan)
            continue;
        const auto best = test::exhaustiveOptimum(points, {});
        chars += plan->lineChars();
        requests += plan->requests.size();
        bestChars += best.leastTime.chars;
        bestRequests += best.leastTime.requests;
        fewest += best.fewestRequests.requests;
        fewestChars += best.fewestRequests.chars;
        given += static_cast<std::size_t>(texts.size());
        // Keeps the largest ratio of a single set: 105 characters against a best of 100 gives
        // 1.05. It is reported beside the overall ratio, but the limit of 1.02 applies to the
        // totals.
        worst = std::max(worst, static_cast<double>(plan->lineChars()) /
                                    static_cast<double>(best.leastTime.chars));
    }
    std::printf("  %d sets (seed %u), %zu runs: planner %zu requests, %zu characters; least "
                "line time %zu requests, %zu characters; fewest requests %zu, %zu characters\n",
                sets, seed, given, requests, chars, bestRequests, bestChars, fewest, fewestChars);
    bench::row("planner: requests against the best plan",
               format("%.3f (%zu against %zu; the fewest possible at any line time %zu, at "
                      "%.3f × the line time)",
                      static_cast<double>(requests) / static_cast<double>(bestRequests), requests,
                      bestRequests, fewest,
                      static_cast<double>(fewestChars) / static_cast<double>(bestChars)),
               "1.00", requests == bestRequests);
    bench::row("planner: line time against the best plan",
               format("%.3f in all, %.3f at worst (%d random sets)",
                      static_cast<double>(chars) / static_cast<double>(bestChars), worst, sets),
               "≤ 1.02", static_cast<double>(chars) <= 1.02 * static_cast<double>(bestChars));
}

// A plant's poll: 16 stations of 64 words and 64 bits each, whose bits may go as 4 words.
void plantPlan()
{
    QStringList texts;
    for (int st = 0; st < 16; ++st)
        texts << QString("%1:D0:64").arg(st, 2, 16, QChar('0')).toUpper()
              << QString("%1:M0:64").arg(st, 2, 16, QChar('0')).toUpper();
    const auto points = test::pointsOfTexts(texts);
    std::string why;
    const auto plan = poll::plan(points, {}, why);
    if (!plan) {
        bench::row("planner: 16 stations × (64 words + 64 bits), line time", "failed", "1.000",
                   false);
        return;
    }
    const std::size_t least = test::leastLineChars(points, {});
    // The same search with bits barred from being read as words. It shows what that choice is
    // worth and has no part in the verdict, which asks for exactly the least line time.
    const std::size_t bitsAsBits = test::leastLineChars(points, {}, false);
    std::printf("  16 stations x (64 words + 64 bits): planner %zu characters in %zu requests; "
                "least %zu; least with bits read only as bits %zu\n",
                plan->lineChars(), plan->requests.size(), least, bitsAsBits);
    bench::row("planner: 16 stations × (64 words + 64 bits), line time against the best plan",
               format("%zu against %zu characters a cycle (%.3f ×); bits read only as bits: %zu "
                      "(%.3f ×)",
                      plan->lineChars(), least,
                      static_cast<double>(plan->lineChars()) / static_cast<double>(least),
                      bitsAsBits, static_cast<double>(bitsAsBits) / static_cast<double>(least)),
               "1.000", plan->lineChars() == least);
}

} // namespace

int main(int argc, char *argv[])
{
    int seconds = 20, sets = 2000;
    long cycles = 8000, sixteenCycles = 300;
    double speedUp = 30;
    // A fixed default makes runs without --seed try the same sets, so their figures can be
    // compared.
    unsigned seed = 20261224;
    // Stopping one short of the end guarantees that each option has a value to read; an option
    // given last without one is ignored, as are unknown words. The minimums also catch text that
    // is not a number: "--seconds x" reads as 0 and becomes 6.
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::max(6, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--cycles"))
            cycles = std::max(100L, std::atol(argv[++i]));
        else if (!std::strcmp(argv[i], "--sixteen-cycles"))
            sixteenCycles = std::max(20L, std::atol(argv[++i]));
        else if (!std::strcmp(argv[i], "--speed-up"))
            speedUp = std::max(1.0, std::atof(argv[++i]));
        else if (!std::strcmp(argv[i], "--sets"))
            sets = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--seed"))
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    }
    QCoreApplication app(argc, argv);
    std::printf("planner against every plan\n");
    plannerAgainstOptimum(sets, seed);
    plantPlan();
    std::printf("\nlong run in-process\n");
    longRun(cycles);
    std::printf("\n16 stations at the line's pace in-process\n");
    sixteenStations(sixteenCycles, speedUp);
    std::printf("\nrecord %s for %d s\n", kPoints.join(' ').toUtf8().constData(), seconds);
    // The one part that starts other programs and runs in real time, so it takes at least the
    // given number of seconds.
    recordAtLineRate(seconds);
    return 0;
}
