// The line's doors against the simulated station on a pseudo-terminal at 9600 baud: Modbus reads
// of 10 registers a second with one client and with eight, against what the line allows; the
// time a Modbus read adds over the computer-link exchange it becomes; and a client polling
// through the share between the line's own requests.
#include "benchutil.h"
#include "errandrunner.h"
#include "doors/share.h"
#include "doors/modbusserver.h"
#include "poll/planner.h"
#include "simprocess.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <modbus/modbus.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

constexpr double kSeconds = 4.0;
constexpr int kRegisters = 10;

// Reads a second the line allows for one read of kRegisters words: its frame and its reply.
double lineAllows()
{
    const wire::Protocol protocol;
    const double chars =
        double(poll::requestLineChars(protocol, poll::ReadKind::Words, kRegisters));
    return 1.0 / (chars * std::chrono::duration<double>(LineSettings{}.characterTime()).count());
}

// Modbus reads from `clients` clients at once for kSeconds; reads a second in all, and the mean
// round trip of one.
std::pair<double, double> modbusRate(int port, int clients)
{
    std::atomic<long> reads{0};
    std::atomic<long> failed{0};
    std::vector<double> trips;
    std::mutex tripsMutex;
    std::vector<std::thread> threads;
    const double start = bench::monoSeconds();
    for (int k = 0; k < clients; ++k)
        threads.emplace_back([&] {
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
            modbus_set_response_timeout(ctx, 10, 0);
            if (modbus_connect(ctx) != 0) {
                ++failed;
                modbus_free(ctx);
                return;
            }
            std::uint16_t v[kRegisters];
            std::vector<double> mine;
            while (bench::monoSeconds() - start < kSeconds) {
                const double t = bench::monoSeconds();
                if (modbus_read_registers(ctx, 100, kRegisters, v) == kRegisters) {
                    ++reads;
                    mine.push_back(bench::monoSeconds() - t);
                } else {
                    ++failed;
                }
            }
            modbus_close(ctx);
            modbus_free(ctx);
            std::lock_guard lock(tripsMutex);
            trips.insert(trips.end(), mine.begin(), mine.end());
        });
    for (auto &t : threads)
        t.join();
    const double wall = bench::monoSeconds() - start;
    if (failed)
        std::printf("  %ld reads failed\n", failed.load());
    return {double(reads) / wall, bench::summarise(trips).mean};
}

// A read as an errand straight into the queue, one after another: the exchange itself (on the
// pseudo-terminal only the reply is paced, so it is shorter than on a real line).
double exchangeTime(poll::ErrandQueue &queue, const std::string &field, int words,
                    double seconds = kSeconds)
{
    const std::string body =
        wire::Protocol{}.body("00", wire::Command::WordRead, field + *wire::countField(words));
    std::vector<double> times;
    const double start = bench::monoSeconds();
    while (bench::monoSeconds() - start < seconds) {
        auto promise = std::make_shared<std::promise<void>>();
        poll::Errand e{"00", body, std::size_t(words) * wire::kWordDigits, false, "bench", {}};
        e.done = [promise](const Reply &) { promise->set_value(); };
        const double t = bench::monoSeconds();
        queue.push(std::move(e));
        promise->get_future().wait();
        times.push_back(bench::monoSeconds() - t);
    }
    return bench::summarise(times).mean;
}

void modbusFigures()
{
    test::SimProcess sim({"--set", "D100=1"});
    poll::ErrandQueue queue;
    test::ErrandRunner runner(queue, test::ErrandRunner::serial(sim.link().toStdString()));
    modbus::Server server("line1", device::Series::FX3U, {}, queue, {}, [](const std::string &) {});
    std::string why;
    if (!server.start(why)) {
        std::printf("modbus: %s\n", why.c_str());
        return;
    }
    const double fx = exchangeTime(queue, "D0100", kRegisters);
    const double allows = 1.0 / fx;
    std::printf("A real 9600 baud line allows %.2f reads of %d registers a second; on the "
                "pseudo-terminal, where only replies are paced, an exchange takes %.2f ms: %.2f "
                "a second\n",
                lineAllows(), kRegisters, fx * 1000, allows);
    for (int clients : {1, 8}) {
        const auto [rate, trip] = modbusRate(server.port(), clients);
        std::printf("Modbus, %d client(s): %.2f reads/s (%.3f of the line), mean round trip "
                    "%.1f ms\n",
                    clients, rate, rate / allows, trip * 1000);
        bench::row(bench::format("Modbus reads of %d registers a second, %d client%s", kRegisters,
                                 clients, clients > 1 ? "s" : ""),
                   bench::format("%.2f /s (%.3f of the line's %.2f)", rate, rate / allows, allows),
                   "≥ 0.9 of the line", rate / allows >= 0.9);
    }
    const double trip = modbusRate(server.port(), 1).second;
    std::printf("Exchange %.2f ms, Modbus read %.2f ms: %.2f ms added\n", fx * 1000, trip * 1000,
                (trip - fx) * 1000);
    bench::row("Latency a Modbus read adds over its exchange",
               bench::format("%.2f ms (read %.2f ms, exchange %.2f ms)", (trip - fx) * 1000,
                             trip * 1000, fx * 1000),
               "< 5 ms", trip - fx < 0.005);
}

void shareFigures()
{
    test::SimProcess sim({"--set", "D10=1"});
    poll::ErrandQueue queue;
    std::atomic<long> own{0};
    const wire::Protocol protocol;
    // The line's own poll: ten words before each errand.
    test::ErrandRunner runner(
        queue, test::ErrandRunner::serial(sim.link().toStdString()), [&](Link &link) {
            link.exchange("00", protocol.body("00", wire::Command::WordRead, "D00000A"),
                          kRegisters * wire::kWordDigits);
            ++own;
        });
    doors::ShareServer share("line1", device::Series::FX3U, protocol, queue, {},
                               [](const std::string &) {});
    std::string why;
    if (!share.start(why)) {
        std::printf("share: %s\n", why.c_str());
        return;
    }
    // The line's two exchanges, measured before the client starts. The runner sends one of the
    // line's own requests before each errand, so an errand of the own request takes two of them.
    const double tOwn = exchangeTime(queue, "D0000", kRegisters, 1.0) / 2;
    const double tClient = exchangeTime(queue, "D0010", 1, 1.0) - tOwn;
    own = 0;
    QTcpSocket client;
    client.connectToHost("127.0.0.1", quint16(share.port()));
    client.waitForConnected(5000);
    const QByteArray frame = QByteArray::fromStdString(
        protocol.request(protocol.body("00", wire::Command::WordRead, "D001001")));
    const int replyLength = int(protocol.dataReplyLength(wire::kWordDigits));
    long reads = 0;
    const double start = bench::monoSeconds();
    while (bench::monoSeconds() - start < kSeconds) {
        client.write(frame);
        client.waitForBytesWritten(5000);
        QByteArray got;
        while (got.size() < replyLength && client.waitForReadyRead(5000))
            got += client.readAll();
        if (got.size() == replyLength)
            ++reads;
    }
    const double wall = bench::monoSeconds() - start;
    // The client's read alone on the line, and taking turns with the line's own ten words.
    const double alone = 1.0 / tClient;
    const double cycle = 1.0 / (tClient + tOwn);
    const double clientRate = double(reads) / wall;
    const double ownRate = double(own) / wall;
    std::printf("Share: a client %.2f reads/s (alone the line allows %.2f; taking turns with the "
                "line's own requests %.2f), the line's own %.2f requests/s (exchanges %.2f ms "
                "and %.2f ms)\n",
                clientRate, alone, cycle, ownRate, tClient * 1000, tOwn * 1000);
    bench::row("A client polling through the share",
               bench::format("%.2f /s (%.3f of the %.2f left by the line's own requests)",
                             clientRate, clientRate / cycle, cycle),
               "≥ 0.9 of what is left", clientRate / cycle >= 0.9);
    bench::row("The line's own requests meanwhile", bench::format("%.2f /s", ownRate),
               "one before each errand", ownRate >= clientRate * 0.95);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    modbusFigures();
    shareFigures();
    return 0;
}
