// orvane-link against the simulated station program: how fast `watch` samples against what the
// line allows, how much CPU it takes doing so, and how long `probe` takes for the default
// setting's sweep and for the whole sweep.
//
// The real orvane-link program runs on the real serial backend over a pseudo-terminal to
// `orvane-plcsim --baud 9600 --turnaround 0`. Every figure is measured here and printed.

#include "benchutil.h"
#include "procstat.h"

#include "cli/probe.h"
#include "link/exchange.h"
#include "link/qtcommport.h"
#include "simprocess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#ifndef ORVANE_LINK
#error "ORVANE_LINK must name the orvane-link program"
#endif

using namespace orvane;
using bench::format;

namespace {

// The simulator paces each reply at one character every 10 bits.
constexpr double kCharSeconds = 10.0 / 9600.0;

struct Watched {
    bool ok = false;
    std::vector<double> rowTimes; // seconds, from the rows' own time stamps
    double cpuShare = 0;          // of one core, between the two CPU readings
    double cpuPerSample = 0;      // seconds
    long samplesBetween = 0;
};

double rowSeconds(const QString &row)
{
    const QDateTime t = QDateTime::fromString(row.section(' ', 0, 0).section(',', 0, 0),
                                              QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    return t.isValid() ? double(t.toMSecsSinceEpoch()) / 1e3 : -1;
}

// Runs `orvane-link watch ARGS` for the given seconds; reads its CPU time from /proc once it is
// under way and again before it ends.
Watched watch(const QString &link, const QStringList &args, int seconds)
{
    Watched w;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVANE_COM1", link);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORVANE_LINK),
            QStringList{"watch"} + args + QStringList{"--for", QString::number(seconds)});
    if (!p.waitForStarted())
        return w;
    const auto pid = static_cast<pid_t>(p.processId());
    auto rows = [&] { return p.peek(1 << 24).count('\n'); };
    // Past the start-up: the first second is not measured.
    bench::sleepUntil(bench::monoNanos() + 1'000'000'000);
    p.waitForReadyRead(0);
    const auto cpu0 = bench::procCpu(pid);
    const double t0 = bench::monoSeconds();
    const auto rows0 = rows();
    bench::sleepUntil(bench::monoNanos() + std::int64_t(seconds - 2) * 1'000'000'000);
    p.waitForReadyRead(0);
    const auto cpu1 = bench::procCpu(pid);
    const double t1 = bench::monoSeconds();
    const auto rows1 = rows();
    if (!p.waitForFinished(seconds * 1000 + 10000) || p.exitCode() != 0) {
        std::printf("watch %s: %s\n", args.join(' ').toUtf8().constData(),
                    p.readAllStandardError().constData());
        return w;
    }
    const QStringList lines =
        QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    for (const QString &l : lines)
        if (const double t = rowSeconds(l); t > 0)
            w.rowTimes.push_back(t);
    w.samplesBetween = long(rows1 - rows0);
    if (cpu0.ok && cpu1.ok && w.samplesBetween > 0) {
        const double cpu = double(cpu1.runNs - cpu0.runNs) / 1e9;
        w.cpuShare = cpu / (t1 - t0);
        w.cpuPerSample = cpu / double(w.samplesBetween);
    }
    std::printf("  stderr: %s", p.readAllStandardError().constData());
    w.ok = w.rowTimes.size() > 2;
    return w;
}

Watched watchCase(const char *name, const QString &link, const QStringList &args, int seconds,
                  std::size_t requestChars, std::size_t replyChars)
{
    std::printf("\nwatch %s for %d s\n", args.join(' ').toUtf8().constData(), seconds);
    const Watched w = watch(link, args, seconds);
    if (!w.ok) {
        std::printf("  failed\n");
        bench::row(format("watch %s: samples per second", name), "failed", "≥ 0.98", false);
        return w;
    }
    // From the first row to the last, by the rows' own stamps (milliseconds).
    const double span = w.rowTimes.back() - w.rowTimes.front();
    const double rate = double(w.rowTimes.size() - 1) / span;
    const double lineBoth = double(requestChars + replyChars) * kCharSeconds;
    const double lineReply = double(replyChars) * kCharSeconds;
    std::printf("  %zu samples over %.3f s = %.3f samples/s\n", w.rowTimes.size(), span, rate);
    std::printf("  a sample: request %zu + reply %zu characters; line time request+reply %.3f ms "
                "(%.3f/s), reply alone %.3f ms (%.3f/s)\n",
                requestChars, replyChars, lineBoth * 1e3, 1 / lineBoth, lineReply * 1e3,
                1 / lineReply);
    std::printf("  rate / limit: %.3f against request+reply (the simulator takes both), %.3f "
                "against the reply alone\n",
                rate * lineBoth, rate * lineReply);
    std::printf("  CPU: %.1f us a sample, %.3f %% of one core (%ld samples between the readings)\n",
                w.cpuPerSample * 1e6, w.cpuShare * 100, w.samplesBetween);
    const double ratio = rate * lineBoth;
    bench::row(
        format("watch %s: samples per second", name),
        format("%.3f/s = %.3f × request+reply line time (%.3f/s)", rate, ratio, 1 / lineBoth),
        "≥ 0.98", ratio >= 0.98);
    // The CPU a sample costs, also at the full rate of a real 9600 line.
    const double atLine = w.cpuPerSample / lineBoth;
    bench::row(format("CPU while watching %s", name),
               format("%.3f %% of one core (%.0f µs a sample); %.3f %% at a real line's %.2f/s",
                      w.cpuShare * 100, w.cpuPerSample * 1e6, atLine * 100, 1 / lineBoth),
               "≤ 2 %", std::min(w.cpuShare, atLine) * 100 <= 2.0);
    return w;
}

// The least a client written straight on the terminal can spend: the read of D10 written, the
// first character of the reply awaited, the rest of it slept through as the exchange does, then
// read; nothing else. Returns the CPU seconds an exchange, or a negative number on failure.
double posixClientCpu(const QString &link, int seconds)
{
    const int fd = ::open(link.toUtf8().constData(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    // ENQ, the body and its sum: the low byte of the body's character total, two hex digits.
    const std::string body = "00FFWR0D001001";
    unsigned total = 0;
    for (char c : body)
        total += static_cast<unsigned char>(c);
    char sum[3];
    std::snprintf(sum, sizeof sum, "%02X", total & 0xFF);
    const std::string frame = "\x05" + body + sum;
    constexpr std::size_t kReply = 12; // STX, 00FF, four digits, ETX, sum
    const long charNs = static_cast<long>(kCharSeconds * 1e9);
    auto cpu = [] {
        timespec c{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c);
        return double(c.tv_sec) + double(c.tv_nsec) / 1e9;
    };
    const double start = bench::monoSeconds();
    const double cpu0 = cpu();
    long exchanges = 0, whole = 0;
    char buf[64];
    while (bench::monoSeconds() - start < seconds) {
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            break;
        std::size_t got = 0;
        bool slept = false;
        while (got < kReply) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (!slept && got < kReply) {
                const long ns = charNs * static_cast<long>(kReply - got - 1);
                const timespec nap{ns / 1000000000L, ns % 1000000000L};
                nanosleep(&nap, nullptr);
                slept = true;
            }
        }
        ++exchanges;
        whole += got == kReply;
    }
    const double used = cpu() - cpu0;
    ::close(fd);
    std::printf("\nminimal POSIX client, D10 for %d s: %ld exchanges (%ld whole), CPU %.1f us an "
                "exchange\n",
                seconds, exchanges, whole, used / double(std::max(1L, exchanges)) * 1e6);
    return exchanges > 0 && whole == exchanges ? used / double(exchanges) : -1;
}

// For comparison: the least a client can do, the link's exchange alone in a tight loop on the
// same backend and station, without the program, its planning or its output.
void minimalCase(const QString &link, int seconds, std::size_t requestChars, std::size_t replyChars)
{
    QtCommPort port;
    port.setDevicePath(link.toStdString());
    SteadyLinkClock clock;
    try {
        port.setPortOpen(true);
    } catch (const PortError &e) {
        std::printf("\nminimal client: %s\n", e.what());
        return;
    }
    Link l(port, clock);
    auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    const double start = bench::monoSeconds();
    const double cpu0 = cpu();
    long samples = 0, good = 0;
    while (bench::monoSeconds() - start < seconds) {
        good += l.exchange("00", "00FFWR0D001001", 4).kind == Reply::Kind::Data;
        ++samples;
    }
    const double took = bench::monoSeconds() - start;
    const double used = cpu() - cpu0;
    const double lineBoth = double(requestChars + replyChars) * kCharSeconds;
    const double rate = double(samples) / took;
    std::printf(
        "\nminimal client, the exchange alone, D10 for %d s: %ld exchanges (%ld with data) = "
        "%.3f/s; CPU %.1f us an exchange, %.3f %% of one core\n",
        seconds, samples, good, rate, used / double(samples) * 1e6, used / took * 100);
    bench::row("minimal client (exchange loop) D10: exchanges per second",
               format("%.3f/s = %.3f × request+reply line time", rate, rate * lineBoth),
               "for comparison", good == samples);
    bench::row("CPU of the minimal client D10",
               format("%.3f %% of one core (%.0f µs an exchange)", used / took * 100,
                      used / double(samples) * 1e6),
               "for comparison", true);
}

struct Probed {
    int status = -1;
    double seconds = 0;
    QString out, err;
};

Probed probe(const QString &link, int timeoutS)
{
    Probed r;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVANE_COM1", link);
    p.setProcessEnvironment(env);
    const double t0 = bench::monoSeconds();
    p.start(QStringLiteral(ORVANE_LINK), {"probe"});
    if (!p.waitForFinished(timeoutS * 1000)) {
        p.kill();
        p.waitForFinished();
    }
    r.seconds = bench::monoSeconds() - t0;
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    r.err = QString::fromUtf8(p.readAllStandardError()).trimmed();
    return r;
}

// What a sweep's tries wait at the least when nothing answers, over the first `settings` of the
// order and the line settings the port takes (taken empty: every one): with the waits for late
// answers at each change of line, or only each try's first-character limit.
double silentSweepSeconds(std::size_t settings, const std::vector<wire::LineSettings> &taken = {},
                          bool lateWaits = true)
{
    const auto order = cli::probeOrder(wire::LineSettings{}, wire::Protocol{});
    const std::vector<cli::ProbeSetting> first(
        order.begin(), order.begin() + long(std::min(settings, order.size())));
    std::function<bool(const wire::LineSettings &)> takes;
    if (!taken.empty())
        takes = [&](const wire::LineSettings &l) {
            return std::find(taken.begin(), taken.end(), l) != taken.end();
        };
    if (lateWaits)
        return std::chrono::duration<double>(cli::silentSweepTime(first, takes)).count();
    double total = 0;
    for (const auto &s : first)
        if (!takes || takes(s.line))
            total += cli::kProbeStations * std::chrono::duration<double>(
                                               cli::sweepLimits(s, cli::ProbeAsk::Type).firstChar)
                                               .count();
    return total;
}

// The line settings the device takes, found the way the probe finds them: by opening it.
std::vector<wire::LineSettings> takenSettings(const QString &device)
{
    std::vector<wire::LineSettings> taken;
    QtCommPort port;
    port.setDevicePath(device.toStdString());
    for (const auto &l : wire::fxLineSettings()) {
        try {
            port.setSettings(l.text());
            port.setPortOpen(true);
            taken.push_back(l);
        } catch (const PortError &) {
        }
        port.setPortOpen(false);
    }
    return taken;
}

} // namespace

int main(int argc, char *argv[])
{
    int seconds = 20;
    bool whole = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(4, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-whole-sweep"))
            whole = false;
    }
    QCoreApplication app(argc, argv);

    // The whole sweep meets silence everywhere and takes many minutes; it runs beside the rest,
    // on a station of its own, and is collected last. Its process sleeps in its waits.
    test::SimProcess silent({"--baud", "9600", "--fault", "silent"});
    QProcess wholeSweep;
    double wholeStart = 0;
    const auto taken =
        silent.isReady() ? takenSettings(silent.link()) : std::vector<wire::LineSettings>{};
    if (whole && silent.isReady()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORVANE_COM1", silent.link());
        wholeSweep.setProcessEnvironment(env);
        wholeStart = bench::monoSeconds();
        wholeSweep.start(QStringLiteral(ORVANE_LINK), {"probe"});
    }

    test::SimProcess sim({"--baud", "9600", "--turnaround", "0", "--set", "D0=1234", "--set",
                          "D63=-1", "--set", "D10=5"});
    if (!sim.isReady()) {
        std::printf("the simulated station did not start\n");
        return 1;
    }
    // watch D0 64: WR of 64 words, ENQ 00FFWR0D000040 sum = 17 characters, the reply STX 00FF,
    // 256 digits, ETX, sum = 264. watch D10: 17 and 12.
    watchCase("D0 64", sim.link(), {"D0", "64"}, seconds, 17, 264);
    const Watched d10 = watchCase("D10", sim.link(), {"D10"}, seconds, 17, 12);
    const double least = posixClientCpu(sim.link(), seconds);
    bench::row(
        "watch D10: CPU a sample against a minimal POSIX client that sleeps through the reply",
        d10.ok && least > 0 ? format("%.0f µs against %.0f µs (%.2f ×)", d10.cpuPerSample * 1e6,
                                     least * 1e6, d10.cpuPerSample / least)
                            : std::string("failed"),
        "(figure)", d10.ok && least > 0);
    // The same station behind a serial device server on the loopback: a TCP round trip in place
    // of the pseudo-terminal, the replies paced alike.
    test::SimProcess tcp(test::SimProcess::Tcp{}, {"--baud", "9600", "--turnaround", "0", "--set",
                                                   "D0=1234", "--set", "D10=5"});
    if (tcp.isReady()) {
        watchCase("D0 64 through TCP", tcp.link(), {"D0", "64"}, seconds, 17, 264);
        watchCase("D10 through TCP", tcp.link(), {"D10"}, seconds, 17, 12);
    } else {
        bench::row("watch D10 through TCP: samples per second", "failed", "≥ 0.98", false);
    }
    minimalCase(sim.link(), seconds, 17, 12);

    // The default setting's sweep: a station at 05 answers, the other fifteen are silent; then
    // the same with a station that answers after 100 ms (an ordinary scan time).
    const double firstChars16 = silentSweepSeconds(1, {}, false);
    const double lateWait = silentSweepSeconds(1) - firstChars16;
    for (const int delay : {0, 100}) {
        QStringList args{"--baud", "9600", "--station", "05"};
        if (delay > 0)
            args << "--fault" << QString("delay=%1").arg(delay);
        test::SimProcess five(args);
        const Probed d = five.isReady() ? probe(five.link(), 60) : Probed{};
        std::printf(
            "\nprobe, a station at 05 answering after %d ms on the default setting: %.3f s, "
            "status %d\n  %s\n  %s\n",
            delay, d.seconds, d.status, d.out.toUtf8().constData(), d.err.toUtf8().constData());
        std::printf("  the fifteen silent tries wait at least %.3f s (first-character limits), "
                    "the wait for late answers after the last try %.3f s\n",
                    firstChars16 * 15 / 16, lateWait);
        bench::row(delay ? format("probe: default setting's sweep, the station answering after "
                                  "%d ms",
                                  delay)
                         : std::string("probe: default setting's sweep (16 stations, one found)"),
                   format("%.2f s (silent tries' limits %.2f s, late-answer wait %.2f s)",
                          d.seconds, firstChars16 * 15 / 16, lateWait),
                   "< 4 s",
                   d.status == 0 && d.seconds < 4.0 &&
                       d.out.startsWith("station 05 at "
                                        "9600,N,8,1 "));
    }

    if (whole && wholeSweep.state() != QProcess::NotRunning) {
        const auto order = cli::probeOrder(wire::LineSettings{}, wire::Protocol{});
        const double everything = silentSweepSeconds(order.size());
        const double bound = silentSweepSeconds(order.size(), taken);
        const double firstChars = silentSweepSeconds(order.size(), taken, false);
        std::printf("\nwhole sweep against a silent station: the pseudo-terminal takes %zu of the "
                    "%zu line settings; the limits of those add up to %.1f s (%.1f s on a port "
                    "that takes every setting)\n",
                    taken.size(), wire::fxLineSettings().size(), bound, everything);
        std::fflush(stdout);
        wholeSweep.waitForFinished(int(everything * 1000 * 2) + 60000);
        const double took = bench::monoSeconds() - wholeStart;
        const QString err = QString::fromUtf8(wholeSweep.readAllStandardError()).trimmed();
        const std::size_t tries = taken.size() * 4 * 16;
        std::printf("  %.1f s, status %d: %s\n", took, wholeSweep.exitCode(),
                    err.toUtf8().constData());
        std::printf("  %.3f × the limits (first-character limits and late-answer waits); "
                    "%.2f ms a try over them; %.3f × the first-character limits alone (%.1f s)\n",
                    took / bound, (took - bound) / double(tries) * 1e3, took / firstChars,
                    firstChars);
        const double projected =
            everything + (took - bound) / double(tries) * double(order.size() * 16);
        bench::row("probe: whole sweep, nothing answering",
                   format("%.1f s for the %zu tries the pseudo-terminal takes = %.3f × their "
                          "limits (%.1f s; %.3f × the first-character limits alone); every "
                          "setting: limits %.1f s, projected %.1f s = %.1f min",
                          took, tries, took / bound, bound, took / firstChars, everything,
                          projected, projected / 60),
                   "≤ 1.05 × its limits", wholeSweep.exitCode() == 3 && took <= 1.05 * bound);
    }
    return 0;
}
