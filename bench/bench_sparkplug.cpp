// The edge node at plant scale: 16 stations of 64 words and 64 bits, every value changing every
// cycle, through a real mosquitto to a host that decodes each message with npm's
// sparkplug-payload. Prints the sample-to-host time (median, p99) and the messages and bytes a
// second, beside what the JSON publisher makes of the same samples.
#include "benchutil.h"

#include "brokerprocess.h"
#include "fakebroker.h"
#include "publish/publisher.h"
#include "sparkplug/nodeoutput.h"
#include "sparkplughost.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

constexpr int kStations = 16;
constexpr int kWords = 64, kBits = 64;
constexpr auto kCycle = 200ms;
constexpr int kCycles = 50;

std::vector<sparkplug::NodeDevice> devices()
{
    std::vector<sparkplug::NodeDevice> out;
    std::uint64_t alias = 1;
    for (int st = 0; st < kStations; ++st) {
        sparkplug::NodeDevice d;
        d.line = "line1";
        d.station = st;
        d.id = "line1_" + bench::format("%02X", st);
        for (int i = 0; i < kWords; ++i) {
            const std::string dev = "D" + std::to_string(i);
            d.metrics.push_back({dev, dev, alias++, sparkplug::DataType::Int16, ""});
        }
        for (int i = 0; i < kBits; ++i) {
            const std::string dev = "M" + std::to_string(i);
            d.metrics.push_back({dev, dev, alias++, sparkplug::DataType::Boolean, ""});
        }
        out.push_back(std::move(d));
    }
    return out;
}

// One station's two requests of a cycle: its words, then its bits.
std::vector<std::vector<poll::Sample>> requestsOf(int station, int cycle)
{
    std::vector<poll::Sample> words, bits;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kWords; ++i)
        words.push_back({now, station, "D" + std::to_string(i), double((cycle + i) % 30000),
                         poll::SampleStatus::Ok, 0});
    for (int i = 0; i < kBits; ++i)
        bits.push_back({now, station, "M" + std::to_string(i), double((cycle + i) % 2),
                        poll::SampleStatus::Ok, 0});
    return {words, bits};
}

} // namespace

// One run against a broker of its own; brokerNoDelay sets the broker's own sends to clients
// to go out at once (its set_tcp_nodelay, off by default).
int measure(bool brokerNoDelay)
{
    test::BrokerProcess::Config bc;
    if (brokerNoDelay)
        bc.extra << "set_tcp_nodelay true";
    test::BrokerProcess broker(bc);
    const char *setup = brokerNoDelay ? "broker with set_tcp_nodelay" : "broker as installed";
    if (!broker.isReady() || !test::SparkplugHost::available()) {
        std::printf("sparkplug: no broker or no Node.js\n");
        return 1;
    }
    test::SparkplugHost host(ORVANE_SPARKPLUG_HOST, broker.url(), "bench", "node");
    if (!host.isReady()) {
        std::printf("sparkplug: the host did not start: %s\n", qPrintable(host.errors()));
        return 1;
    }

    publish::ConnectionSettings c;
    c.broker = {false, "127.0.0.1", broker.port()};
    c.clientId = "orvane-bench-sparkplug-" + std::to_string(::getpid());
    sparkplug::NodeSettings s;
    s.group = "bench";
    s.node = "node";
    sparkplug::NodeOutput node(
        s, devices(), c,
        [](const sparkplug::NodeDevice &, const sparkplug::NodeMetric &, const std::string &,
           std::function<void(const publish::WriteOutcome &)>) {
            return std::optional<std::string>("no writes here");
        },
        [](const std::string &line) { std::printf("  node: %s\n", line.c_str()); });

    // The JSON publisher on the same samples, on change as the gateway runs it, against a broker
    // that takes everything at once: its messages and bytes.
    publish::EventQueue jsonEvents;
    test::AckingBroker jsonBroker(jsonEvents);
    publish::Settings js;
    js.prefix = "plant/line1";
    js.queueLimit = 10'000'000;
    publish::Publisher json(js, jsonBroker, nullptr, {}, nullptr, [](const std::string &) {});
    json.start(std::chrono::steady_clock::now());
    auto drainJson = [&] {
        for (const auto &e : jsonEvents.take())
            json.handle(e, std::chrono::steady_clock::now());
    };
    drainJson();

    for (int st = 0; st < kStations; ++st)
        node.availability("line1", st, true);
    // The births first, out of the measurement.
    for (int st = 0; st < kStations; ++st)
        for (auto &r : requestsOf(st, 0))
            node.samples("line1", r);
    if (!host.waitFor(
            [](const QList<QJsonObject> &m) {
                return test::ofKind(m, "DBIRTH").size() >= kStations;
            },
            30000)) {
        std::printf("sparkplug: the births did not arrive\n");
        return 1;
    }
    const auto before = node.figures().counts;
    const auto hostBefore = host.messages().size();

    const std::int64_t t0 = bench::monoNanos();
    std::size_t readings = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        // Until the cycle is due the host's lines are read as they come: a host left unread
        // blocks on its pipe, and its clock would count that wait.
        const std::int64_t due =
            t0 + std::int64_t(cycle - 1) *
                     std::chrono::duration_cast<std::chrono::nanoseconds>(kCycle).count();
        while (bench::monoNanos() < due)
            host.waitFor([](const QList<QJsonObject> &) { return false; },
                         int(std::max<std::int64_t>(1, (due - bench::monoNanos()) / 1'000'000)));
        for (int st = 0; st < kStations; ++st)
            for (auto &r : requestsOf(st, cycle)) {
                readings += r.size();
                json.consume(r, std::chrono::steady_clock::now());
                node.samples("line1", std::move(r));
            }
        drainJson();
    }
    const double secs = double(bench::monoNanos() - t0) / 1e9;
    const std::size_t expected = hostBefore + std::size_t(kCycles) * kStations * 2;
    const bool all = host.waitFor(
        [&](const QList<QJsonObject> &m) { return std::size_t(m.size()) >= expected; }, 60000);
    // Every JSON message acknowledged, so that all of them are counted.
    for (int i = 0; i < 6000 && json.queued() > 0; ++i) {
        jsonEvents.waitUntil(std::chrono::steady_clock::now() + 10ms);
        drainJson();
    }

    std::vector<double> ms;
    const auto messages = host.messages();
    for (qsizetype i = qsizetype(hostBefore); i < messages.size(); ++i) {
        const QJsonObject &m = messages[i];
        if (m.value("kind").toString() != "DDATA")
            continue;
        const double received = m.value("received").toDouble();
        for (const QJsonValue &v : m.value("metrics").toArray())
            ms.push_back(received - v.toObject().value("timestamp").toDouble());
    }
    const auto sum = bench::summarise(ms);
    const auto after = node.figures().counts;
    const double spMessages = double(after.messages - before.messages) / secs;
    const double spBytes = double(after.bytes - before.bytes) / secs;
    const double jsonMessages = double(json.counts().published) / secs;
    const double jsonBytes = double(jsonBroker.bytes()) / secs;
    std::printf("sparkplug: %d stations of %d words + %d bits, every value changing, a cycle every "
                "%lld ms for %.1f s: %zu readings, %zu metrics at the host (%s)\n",
                kStations, kWords, kBits, (long long)kCycle.count(), secs, readings, ms.size(),
                all ? "all arrived" : "some missing");
    std::printf("sparkplug (%s): sample to host, median %.1f ms, p99 %.1f ms, max %.1f ms (host "
                "clock in whole ms)\n",
                setup, sum.median, sum.p99, sum.max);
    std::printf("sparkplug: %.0f messages/s, %.0f bytes/s; JSON publisher on the same samples: "
                "%.0f messages/s, %.0f bytes/s (%.1fx the messages, %.1fx the bytes)\n",
                spMessages, spBytes, jsonMessages, jsonBytes, jsonMessages / spMessages,
                jsonBytes / spBytes);
    bench::row(
        bench::format("sparkplug: sample to host (16 stations x 128 points, %s), median", setup),
        bench::format("%.1f ms", sum.median), "-", all);
    bench::row(bench::format("sparkplug: sample to host (%s), p99", setup),
               bench::format("%.1f ms", sum.p99), "-", all);
    bench::row("sparkplug: messages and bytes a second against the JSON publisher",
               bench::format("%.0f msg/s, %.0f B/s vs %.0f msg/s, %.0f B/s", spMessages, spBytes,
                             jsonMessages, jsonBytes),
               "-", all);
    node.finish();
    return all ? 0 : 1;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int a = measure(false);
    const int b = measure(true);
    return a | b;
}
