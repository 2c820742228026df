// The publisher against a real mosquitto broker on 127.0.0.1 (started here, as the tests start
// it): how long a sample takes to reach a subscriber, how many messages a second it sustains
// (at the full rate of a 9600-baud line, and as fast as the broker takes them), its CPU and
// memory over a run with broker restarts, and how fast a backlog of an hour drains.
//
// The in-process figures drive the publisher and its libmosquitto connection directly and read
// the messages back with a libmosquitto subscriber; the run figures start the real orvane-link
// against orvane-plcsim on a pseudo-terminal. Every figure is measured here and printed.

#include "benchutil.h"
#include "procstat.h"

#include "brokerprocess.h"
#include "link/qtcommport.h"
#include "poll/planner.h"
#include "poll/points.h"
#include "poll/runloop.h"
#include "publish/backlog.h"
#include "publish/brokeroutput.h"
#include "publish/mosquittoconnection.h"
#include "publish/payload.h"
#include "publish/publisher.h"
#include "simprocess.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <mosquitto.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#ifndef ORVANE_LINK
#error "ORVANE_LINK must name the orvane-link program"
#endif

using namespace orvane;
using namespace std::chrono_literals;
using bench::format;
using test::BrokerProcess;

namespace {

// A libmosquitto subscriber on a loop thread of its own, each message to take(). The class that
// takes them starts it last in its constructor and stops it first in its destructor, so that no
// message comes to a part not yet made or already gone.
class Subscriber {
public:
    virtual ~Subscriber() = default;
    std::atomic<bool> subscribed{false};

protected:
    virtual void take(const mosquitto_message *msg) = 0;
    void start(int port, std::string pattern)
    {
        m_pattern = std::move(pattern);
        m_m = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_m,
                                       [](mosquitto *, void *self, const mosquitto_message *msg) {
                                           static_cast<Subscriber *>(self)->take(msg);
                                       });
        mosquitto_connect_callback_set(m_m, [](mosquitto *m, void *self, int) {
            mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->m_pattern.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(m_m, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Subscriber *>(self)->subscribed = true;
        });
        mosquitto_connect(m_m, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_m);
    }
    void stop()
    {
        mosquitto_disconnect(m_m);
        mosquitto_loop_stop(m_m, false);
        mosquitto_destroy(m_m);
    }

private:
    std::string m_pattern;
    mosquitto *m_m = nullptr;
};

// A subscriber that notes when each value arrives: the values are sequence numbers.
class Sink : public Subscriber {
public:
    Sink(int port, const char *topic, std::size_t expect) : m_times(expect, 0)
    {
        start(port, topic);
    }
    ~Sink() override { stop(); }
    void take(const mosquitto_message *msg) override
    {
        const std::string p(static_cast<const char *>(msg->payload), msg->payloadlen);
        if (p.rfind("{\"value\": ", 0) != 0)
            return;
        const long v = std::atol(p.c_str() + 10);
        if (v >= 0 && std::size_t(v) < m_times.size() && m_times[v] == 0) {
            m_times[v] = bench::monoNanos();
            ++count;
        }
    }
    std::int64_t at(std::size_t i) const { return m_times[i]; }
    std::atomic<std::size_t> count{0};

private:
    std::vector<std::int64_t> m_times; // written by the loop thread only, read after count
};

// The publisher with its real connection, and the loop the publish command runs.
struct Rig {
    Rig(int port, publish::Settings s, publish::Backlog *backlog = nullptr)
        : connection(settingsFor(port, s.prefix), events),
          pub(s, connection, backlog, {}, nullptr, [](const std::string &) {})
    {
        pub.start(std::chrono::steady_clock::now());
    }
    static publish::ConnectionSettings settingsFor(int port, const std::string &prefix)
    {
        publish::ConnectionSettings c;
        c.broker = {false, "127.0.0.1", port};
        c.clientId = "orvane-bench-" + std::to_string(::getpid());
        c.willTopic = publish::statusTopic(prefix);
        return c;
    }
    void drain()
    {
        for (const auto &e : events.take())
            pub.handle(e, std::chrono::steady_clock::now());
        pub.tick(std::chrono::steady_clock::now());
    }
    bool waitConnected()
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (pub.state() != publish::Publisher::State::Connected &&
               std::chrono::steady_clock::now() < until) {
            events.waitUntil(std::chrono::steady_clock::now() + 50ms);
            drain();
        }
        return pub.state() == publish::Publisher::State::Connected;
    }
    publish::EventQueue events;
    publish::MosquittoConnection connection;
    publish::Publisher pub;
};

poll::Sample sampleOf(long value, int point = 0)
{
    poll::Sample s;
    s.time = std::chrono::system_clock::now();
    s.station = 5;
    s.device = "D" + std::to_string(point);
    s.value = double(value);
    return s;
}

bool waitCount(Rig &rig, Sink &sink, std::size_t n, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (sink.count < n && std::chrono::steady_clock::now() < until) {
        rig.events.waitUntil(std::chrono::steady_clock::now() + 5ms);
        rig.drain();
    }
    return sink.count >= n;
}

void latency(int port)
{
    constexpr std::size_t n = 2000;
    Sink sink(port, "bench/lat/#", n);
    publish::Settings s;
    s.prefix = "bench/lat";
    s.everySample = true;
    Rig rig(port, s);
    if (!rig.waitConnected()) {
        bench::row("sample to subscriber: median", "failed (no broker)", "≤ 5 ms", false);
        return;
    }
    while (!sink.subscribed)
        std::this_thread::sleep_for(1ms);
    std::vector<std::int64_t> sent(n);
    const std::int64_t start = bench::monoNanos();
    for (std::size_t i = 0; i < n; ++i) {
        // A sample every 2 ms: a load well inside what the broker takes, so that the figure is
        // the path's own time, not a queue's.
        bench::sleepUntil(start + std::int64_t(i) * 2'000'000);
        sent[i] = bench::monoNanos();
        rig.pub.consume({sampleOf(long(i))}, std::chrono::steady_clock::now());
        rig.drain();
    }
    const bool all = waitCount(rig, sink, n, 20s);
    std::vector<double> ms;
    for (std::size_t i = 0; i < n; ++i)
        if (sink.at(i))
            ms.push_back(double(sink.at(i) - sent[i]) / 1e6);
    const auto sum = bench::summarise(ms);
    std::printf("latency over %zu samples (%s): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                ms.size(), all ? "all received" : "some lost", sum.median, sum.p99, sum.max);
    bench::row("publish: sample to subscriber through the local broker, median (QoS 1)",
               format("%.2f ms", sum.median), "≤ 5 ms", all && sum.median <= 5);
    bench::row("publish: sample to subscriber, p99", format("%.2f ms", sum.p99), "≤ 20 ms",
               all && sum.p99 <= 20);
}

void throughput(int port)
{
    constexpr std::size_t n = 200000;
    Sink sink(port, "bench/rate/#", n);
    publish::Settings s;
    s.prefix = "bench/rate";
    s.everySample = true;
    s.queueLimit = n;
    Rig rig(port, s);
    if (!rig.waitConnected())
        return;
    while (!sink.subscribed)
        std::this_thread::sleep_for(1ms);
    const double cpu0 = bench::selfCpuSeconds();
    const std::int64_t t0 = bench::monoNanos();
    // Poll cycles of 64 points, as fast as the publisher takes them.
    for (std::size_t i = 0; i < n; i += 64) {
        std::vector<poll::Sample> cycle;
        for (std::size_t k = i; k < std::min(n, i + 64); ++k)
            cycle.push_back(sampleOf(long(k), int(k % 64)));
        rig.pub.consume(cycle, std::chrono::steady_clock::now());
        rig.drain();
    }
    const bool all = waitCount(rig, sink, n, 60s);
    const double secs = double(bench::monoNanos() - t0) / 1e9;
    const double cpu = bench::selfCpuSeconds() - cpu0;
    std::printf("throughput: %zu of %zu messages received in %.2f s, %.0f a second; %llu "
                "acknowledged to the publisher; CPU of publisher and subscriber %.2f s\n",
                std::size_t(sink.count), n, secs, double(sink.count) / secs,
                (unsigned long long)rig.pub.counts().published, cpu);
    bench::row("publish: messages a second the publisher sustains (QoS 1, local broker, to a "
               "subscriber)",
               format("%.0f /s", double(sink.count) / secs), "≥ 10× a 9600-baud line (2330 /s)",
               all && double(sink.count) / secs >= 2330);
}

void drainOfAnHour(int port)
{
    // A 9600-baud line gives 64 words about every 275 ms: some 233 samples a second.
    constexpr std::size_t perSecond = 233, seconds = 3600, n = perSecond * seconds;
    QTemporaryDir dir;
    std::string why;
    const std::string path = dir.filePath("hour.db").toStdString();
    auto backlog = publish::Backlog::open(path, "bench", why);
    if (!backlog)
        return;
    const std::int64_t a0 = bench::monoNanos();
    for (std::size_t i = 0; i < n; i += 64) {
        std::vector<poll::Sample> cycle;
        for (std::size_t k = i; k < std::min(n, i + 64); ++k)
            cycle.push_back(sampleOf(long(k), int(k % 64)));
        backlog->append(cycle, why);
    }
    const double appendSecs = double(bench::monoNanos() - a0) / 1e9;
    std::printf("backlog: an hour of samples (%zu rows) written in %.2f s; file %lld KiB\n", n,
                appendSecs, (long long)(QFileInfo(QString::fromStdString(path)).size() / 1024));

    Sink sink(port, "bench/hour/#", n);
    publish::Settings s;
    s.prefix = "bench/hour";
    s.everySample = true;
    while (!sink.subscribed)
        std::this_thread::sleep_for(1ms);
    const std::int64_t t0 = bench::monoNanos();
    Rig rig(port, s, backlog.get());
    rig.waitConnected();
    const bool all = waitCount(rig, sink, n, 300s);
    const double secs = double(bench::monoNanos() - t0) / 1e9;
    std::printf("backlog: %zu of %zu drained in %.1f s, %.0f a second; mark at %lld\n",
                std::size_t(sink.count), n, secs, double(sink.count) / secs,
                (long long)backlog->forwarded());
    bench::row("publish: a backlog of an hour at line rate drains in",
               format("%.1f s (%.0f samples/s)", secs, double(sink.count) / secs), "≤ 120 s",
               all && secs <= 120);
}

// A subscriber that notes when each sample's message arrives, by its topic and the sample's
// time in the payload (unique for a point), and how long after the sample's request went out.
class StampSink : public Subscriber {
public:
    StampSink(int port, std::string pattern) { start(port, std::move(pattern)); }
    ~StampSink() override { stop(); }
    void take(const mosquitto_message *msg) override
    {
        const std::int64_t now = bench::monoNanos();
        const std::string p(static_cast<const char *>(msg->payload), msg->payloadlen);
        const auto at = p.find("\"time\": \"");
        if (at == std::string::npos)
            return;
        const std::string time = p.substr(at + 9, 24);
        const auto sent = parseIsoUtc(time);
        std::lock_guard lk(lock);
        arrivals.push_back({std::string(msg->topic) + "|" + time, now});
        if (sent) {
            const auto wall = std::chrono::system_clock::now();
            fromRequest.push_back(std::chrono::duration<double, std::milli>(wall - *sent).count());
            times.push_back({*sent, wall});
        }
    }
    std::mutex lock;
    std::vector<std::pair<std::string, std::int64_t>> arrivals;
    // Milliseconds from the request of each sample going out (its payload's time) to here.
    std::vector<double> fromRequest;
    // Each message's sample request time and arrival, wall clock.
    std::vector<
        std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
        times;
};

struct Run {
    bool ok = false;
    double samplesPerSecond = 0, messagesPerSecond = 0, cpuShare = 0;
    long rssStart = 0, rssEnd = 0, hwm = 0;
    QString err;
    bench::Summary fromRequest; // the sample's request going out to the subscriber, ms
    double samples = 0;
    // Samples requested a second or more before a moment 5 s before the poll's end, and of
    // those the messages that had reached the subscriber at that moment.
    std::size_t requestedBefore = 0, deliveredInRun = 0;
};

// The real program: `orvane-link publish D0:64 --every-sample` at line rate, with the broker
// stopped and started again every `restartEvery` seconds (0: never).
Run realRun(BrokerProcess &broker, const QString &link, int seconds, int restartEvery,
            const QString &db, const QStringList &points = {"05:D0:64"})
{
    Run r;
    StampSink sink(broker.port(), "bench/run/+/+");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVANE_COM1", link);
    p.setProcessEnvironment(env);
    QStringList args = QStringList{"publish"} + points;
    args << "--every-sample"
         << "--broker" << broker.url() << "--topic"
         << "bench/run"
         << "--for" << QString::number(seconds);
    if (!db.isEmpty())
        args << "--db" << db;
    // ORVANE_BENCH_LINK names another build of the program, to measure it the same way.
    const QString program = qEnvironmentVariable("ORVANE_BENCH_LINK", QStringLiteral(ORVANE_LINK));
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return r;
    const double started = bench::monoSeconds();
    const pid_t pid = pid_t(p.processId());
    std::this_thread::sleep_for(2s);
    const auto c0 = bench::procCpu(pid);
    const double w0 = bench::monoSeconds();
    r.rssStart = bench::procStatusKiB(pid, "VmRSS");
    for (int t = 2; t < seconds - 1; ++t) {
        std::this_thread::sleep_for(1s);
        if (restartEvery && t % restartEvery == 0) {
            broker.stop();
            std::this_thread::sleep_for(1s);
            ++t;
            broker.start();
        }
    }
    const auto c1 = bench::procCpu(pid);
    const double w1 = bench::monoSeconds();
    // A moment well inside the poll: of the samples whose request went out a second or more
    // before it, the share whose message had reached the subscriber by then. Every sample is
    // published in the end (the summary says), so the file of arrivals names them all.
    const auto cutoff = std::chrono::system_clock::now() -
                        std::chrono::milliseconds(std::int64_t(
                            (bench::monoSeconds() - started - double(seconds) + 5) * 1000));
    r.rssEnd = bench::procStatusKiB(pid, "VmRSS");
    r.hwm = bench::procStatusKiB(pid, "VmHWM");
    p.waitForFinished(seconds * 1000 + 30000);
    r.err = QString::fromUtf8(p.readAllStandardError());
    const auto m = QRegularExpression("(\\d+) samples, (\\d+) messages published").match(r.err);
    if (!m.hasMatch() || !c0.ok || !c1.ok)
        return r;
    r.ok = true;
    {
        std::lock_guard lk(sink.lock);
        r.fromRequest = bench::summarise(sink.fromRequest);
    }
    r.samples = m.captured(1).toDouble();
    {
        std::lock_guard lk(sink.lock);
        for (const auto &[sent, arrived] : sink.times) {
            if (sent > cutoff - 1s)
                continue;
            ++r.requestedBefore;
            r.deliveredInRun += arrived <= cutoff;
        }
    }
    r.samplesPerSecond = m.captured(1).toDouble() / seconds;
    r.messagesPerSecond = m.captured(2).toDouble() / seconds;
    r.cpuShare = double(c1.runNs - c0.runNs) / 1e9 / (w1 - w0);
    return r;
}

// The point runs of a plant: sixteen stations of 64 words and 64 bits each.
QStringList plantPoints()
{
    QStringList points;
    for (int st = 0; st < 16; ++st) {
        const QString hh = QString("%1").arg(st, 2, 16, QChar('0')).toUpper();
        points << hh + ":D0:64" << hh + ":M0:64";
    }
    return points;
}

// Notes when each sample is taken, then hands it to the output as the run loop does.
class StampTaker : public poll::Consumer {
public:
    explicit StampTaker(publish::BrokerOutput &output) : m_output(output) {}
    void take(std::span<const poll::Sample> samples) override
    {
        const std::int64_t now = bench::monoNanos();
        {
            std::lock_guard lk(lock);
            for (const poll::Sample &s : samples)
                taken.emplace(publish::pointTopic("bench/plant", s.station, s.device) + "|" +
                                  isoUtc(s.time),
                              now);
        }
        m_output.take(samples);
    }
    std::mutex lock;
    std::unordered_map<std::string, std::int64_t> taken;

private:
    publish::BrokerOutput &m_output;
};

// The publish command's pieces in this process, on the real serial layer against the simulated
// stations at line rate: the poll hands each request's samples to the publisher's thread; the
// time from a sample being taken to its message reaching a subscriber, and what the subscriber
// got while the poll ran.
void plantScale(BrokerProcess &broker, const QString &linkPath, int seconds)
{
    StampSink sink(broker.port(), "bench/plant/+/+");
    while (!sink.subscribed)
        std::this_thread::sleep_for(1ms);
    QtCommPort port;
    port.setDevicePath(linkPath.toStdString());
    try {
        port.setPortOpen(true);
    } catch (const PortError &e) {
        std::printf("plant scale: the port does not open: %s\n", e.what());
        return;
    }
    SteadyLinkClock clock;
    Link link(port, clock);
    std::string why;
    std::vector<std::string> texts;
    for (const QString &p : plantPoints())
        texts.push_back(p.toStdString());
    const auto runs = poll::parsePointRuns(texts, "00", why);
    const auto plan = runs ? poll::plan(poll::pointsOf(*runs), {}, why) : std::nullopt;
    if (!plan) {
        std::printf("plant scale: no plan: %s\n", why.c_str());
        return;
    }
    poll::RunLoop loop(link, *plan);
    publish::Settings s;
    s.prefix = "bench/plant";
    s.everySample = true;
    publish::EventQueue events;
    publish::MosquittoConnection connection(Rig::settingsFor(broker.port(), s.prefix), events);
    publish::Publisher pub(s, connection, nullptr, {}, nullptr, [](const std::string &line) {
        std::printf("  publisher: %s\n", line.c_str());
    });
    publish::BrokerOutput output(pub, events);
    StampTaker taker(output);
    struct Counter : poll::Consumer {
        long samples = 0;
        void take(std::span<const poll::Sample> s) override { samples += long(s.size()); }
    } counter;
    loop.add(taker);
    loop.add(counter);
    poll::Schedule schedule;
    schedule.duration = std::chrono::seconds(seconds);
    const double cpu0 = bench::selfCpuSeconds();
    const std::int64_t t0 = bench::monoNanos();
    loop.run(schedule);
    const long samples = counter.samples;
    const double secs = double(bench::monoNanos() - t0) / 1e9;
    std::size_t duringRun;
    {
        std::lock_guard lk(sink.lock);
        duringRun = sink.arrivals.size();
    }
    const double cpu = bench::selfCpuSeconds() - cpu0;
    output.finish();
    std::this_thread::sleep_for(500ms);
    std::vector<double> ms;
    {
        std::lock_guard lk(sink.lock), lk2(taker.lock);
        for (const auto &[key, at] : sink.arrivals)
            if (const auto it = taker.taken.find(key); it != taker.taken.end())
                ms.push_back(double(at - it->second) / 1e6);
    }
    const auto sum = bench::summarise(ms);
    const double perSample = samples ? double(duringRun) / double(samples) : 0;
    std::printf("plant scale in process: %ld samples in %.1f s (%.1f/s), %zu messages at the "
                "subscriber while polling (%.3f a sample), %llu acknowledged in all, %llu "
                "dropped; sample taken to subscriber median %.2f ms, p99 %.2f ms, max %.2f ms "
                "(%zu matched); CPU %.2f s\n",
                samples, secs, double(samples) / secs, duringRun, perSample,
                (unsigned long long)pub.counts().published,
                (unsigned long long)pub.counts().dropped, sum.median, sum.p99, sum.max, sum.n, cpu);
    bench::row("publish 16 stations × (64 words + 64 bits) --every-sample at line rate: "
               "messages a sample during the run",
               format("%.3f (%.0f samples/s)", perSample, double(samples) / secs), "≥ 0.98",
               perSample >= 0.98);
    bench::row("publish at that scale: sample taken to subscriber, median and p99",
               format("%.2f ms, p99 %.2f ms", sum.median, sum.p99), "median < 50 ms",
               sum.n > 0 && sum.median < 50);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    mosquitto_lib_init();
    // The subscriber here reads as fast as it can; the broker's default limits on what it keeps
    // for a slow subscriber would drop messages and time the subscriber, not the publisher.
    BrokerProcess::Config config;
    config.extra = {"max_queued_messages 0", "max_inflight_messages 0"};
    BrokerProcess broker(config);
    if (!broker.isReady()) {
        std::printf("no broker: %s\n", qPrintable(broker.log()));
        bench::row("publish: benchmarks", "failed (mosquitto did not start)", "-", false);
        return 1;
    }
    // "plant" as the argument: the plant-scale figures alone.
    const bool plantOnly = argc > 1 && std::string(argv[1]) == "plant";
    if (!plantOnly) {
        latency(broker.port());
        throughput(broker.port());
    }

    test::SimProcess sim({"--station", "05", "--live", "--baud", "9600", "--turnaround", "0"});
    if (sim.isReady() && !plantOnly) {
        const Run steady = realRun(broker, sim.link(), 10, 0, {});
        std::printf("line rate: %.1f samples/s, %.1f messages/s; CPU %.2f %% of a core\n",
                    steady.samplesPerSecond, steady.messagesPerSecond, steady.cpuShare * 100);
        bench::row("publish --every-sample at full line rate (64 words, 9600 baud): messages "
                   "per sample",
                   steady.ok ? format("%.3f (%.0f messages/s)",
                                      steady.messagesPerSecond / steady.samplesPerSecond,
                                      steady.messagesPerSecond)
                             : "failed",
                   "≥ 0.98",
                   steady.ok && steady.messagesPerSecond >= 0.98 * steady.samplesPerSecond);
        QTemporaryDir dir;
        const Run restarts = realRun(broker, sim.link(), 40, 8, dir.filePath("run.db"));
        std::printf("40 s with the broker restarted every 8 s and --db: CPU %.2f %% of a core, "
                    "RSS %ld KiB after 2 s, %ld KiB at the end, peak %ld KiB\n%s",
                    restarts.cpuShare * 100, restarts.rssStart, restarts.rssEnd, restarts.hwm,
                    qPrintable(restarts.err.right(400)));
        bench::row("publish: CPU over 40 s at line rate with broker restarts (--db)",
                   restarts.ok ? format("%.2f %% of a core", restarts.cpuShare * 100) : "failed",
                   "≤ 2 %", restarts.ok && restarts.cpuShare <= 0.02);
        bench::row(
            "publish: memory over that run (RSS after 2 s → end, peak)",
            format("%ld → %ld KiB, peak %ld KiB", restarts.rssStart, restarts.rssEnd, restarts.hwm),
            "flat (≤ +1 MiB)", restarts.ok && restarts.rssEnd - restarts.rssStart <= 1024);
    }
    // Plant scale: the pieces in this process for the time from a sample to the subscriber, and
    // the real program for messages a sample and memory.
    test::SimProcess plant({"--station", "00,01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F",
                            "--live", "--baud", "9600", "--turnaround", "0"});
    if (plant.isReady()) {
        if (!qEnvironmentVariableIsSet("ORVANE_BENCH_LINK"))
            plantScale(broker, plant.link(), 60);
        const Run run = realRun(broker, plant.link(), 120, 0, {}, plantPoints());
        std::printf("orvane-link publish at plant scale, 120 s: %.1f samples/s, %.1f messages/s; "
                    "CPU %.2f %% of a core; RSS %ld KiB after 2 s, %ld KiB at the end, peak %ld "
                    "KiB\n%s",
                    run.samplesPerSecond, run.messagesPerSecond, run.cpuShare * 100, run.rssStart,
                    run.rssEnd, run.hwm, qPrintable(run.err.right(300)));
        const double inRun =
            run.requestedBefore ? double(run.deliveredInRun) / double(run.requestedBefore) : 0;
        bench::row("orvane-link publish at plant scale: messages a sample at the subscriber "
                   "while polling (120 s)",
                   run.ok
                       ? format("%.3f (%.0f samples/s; %.3f with the flush at the end)", inRun,
                                run.samplesPerSecond, run.messagesPerSecond / run.samplesPerSecond)
                       : "failed",
                   "≥ 0.98", run.ok && inRun >= 0.98);
        bench::row("orvane-link publish at plant scale: request of a sample to subscriber (the "
                   "reply's line time included), median and p99",
                   run.ok
                       ? format("%.0f ms, p99 %.0f ms", run.fromRequest.median, run.fromRequest.p99)
                       : "failed",
                   "(figure)", run.ok);
        bench::row("orvane-link publish at plant scale: memory (RSS after 2 s → end, peak)",
                   format("%ld → %ld KiB, peak %ld KiB", run.rssStart, run.rssEnd, run.hwm),
                   "flat (≤ +1 MiB)", run.ok && run.rssEnd - run.rssStart <= 1024);
    }
    if (!plantOnly)
        drainOfAnHour(broker.port());
    return 0;
}
