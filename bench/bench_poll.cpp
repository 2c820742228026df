// Poll rate against the line, the CPU the window uses while polling and while waiting on a
// silent station, and the accuracy of the one-second reply limit.
//
// The real window, on the real serial backend, polls the simulated station program over a
// pseudo-terminal at 9600 baud with no scan time. Every figure is measured here and printed.

#include "benchutil.h"
#include "windowdriver.h"

#include "link/netcommport.h"
#include "link/protocol.h"
#include "plcsim/station.h"
#include "simprocess.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace orvane;
using bench::format;

namespace {

constexpr double kCharSeconds = 10.0 / 9600.0; // start bit, 8 data bits, stop bit

struct Exchange {
    std::size_t request = 0;
    std::size_t reply = 0;
};

// The frames of one poll cycle of the address the window has applied: the value exchange and,
// for timers and counters, the contact exchange. The replies are the station's own answers.
std::vector<Exchange> cycleFrames(const device::AddressState &a)
{
    std::vector<std::string> bodies{a.strPollCmd};
    if (a.strDevice == "T" || a.strDevice == "C")
        bodies.push_back(a.strStateCmd);
    plcsim::Config config;
    config.baud = 0;
    plcsim::Station station(config);
    std::vector<Exchange> out;
    plcsim::Micros t{0};
    for (const auto &body : bodies) {
        const std::string frame = wire::requestFrame(body);
        Exchange e;
        e.request = frame.size();
        for (const auto &emission : station.receive(frame, t))
            e.reply += emission.bytes.size();
        t += std::chrono::seconds(1);
        out.push_back(e);
    }
    return out;
}

// The simulator's record of the frames: when each request was in, when each reply's first
// character went out and how long it was.
struct Frame {
    bool rx = false;
    double t = 0;
    std::size_t chars = 0;
};

// Characters of a JSON string value starting at s[i] (after its opening quote); \u00XX is one.
std::size_t jsonStringLength(const QByteArray &s, qsizetype i)
{
    std::size_t n = 0;
    while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\')
            i += (i + 1 < s.size() && s[i + 1] == 'u') ? 6 : 2;
        else
            ++i;
        ++n;
    }
    return n;
}

std::vector<Frame> simFrames(const QString &logPath, std::size_t fromLine)
{
    std::vector<Frame> out;
    QFile f(logPath);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (std::size_t line = 0; !f.atEnd(); ++line) {
        const QByteArray l = f.readLine();
        if (line < fromLine)
            continue;
        Frame fr;
        fr.rx = l.contains("\"dir\":\"rx\"");
        const auto t = l.indexOf("\"t\":");
        const auto b = l.indexOf("\"bytes\":\"");
        if (t < 0 || b < 0)
            continue;
        fr.t = std::atof(l.constData() + t + 4);
        fr.chars = jsonStringLength(l, b + 9);
        out.push_back(fr);
    }
    return out;
}

std::size_t lineCount(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    std::size_t n = 0;
    while (!f.atEnd()) {
        f.readLine();
        ++n;
    }
    return n;
}

// The window's turnaround: from the time the last character of a reply had crossed the line to
// the arrival of the next request, for every reply followed by a request.
std::vector<double> turnaroundsMs(const std::vector<Frame> &frames)
{
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        if (frames[i].rx || !frames[i + 1].rx || frames[i].chars == 0)
            continue;
        const double lastChar = frames[i].t + static_cast<double>(frames[i].chars) * kCharSeconds;
        out.push_back((frames[i + 1].t - lastChar) * 1e3);
    }
    return out;
}

struct PollCase {
    const char *name;
    const char *address;
    bool wide;
    const char *shows; // what the window shows once polling works
};

bool pollCase(frmfx &w, test::SimProcess &sim, const PollCase &c, int cycles)
{
    test::setWide(w, c.wide);
    test::enterAddress(w, QString::fromLatin1(c.address));
    const QString expected = QString::fromLatin1(c.shows);
    if (!test::turnUntil(
            w, [&] { return w.Text2->text() == expected; }, 50)) {
        std::printf("%s: the window never showed %s (shows \"%s\")\n", c.name, c.shows,
                    w.Text2->text().toUtf8().constData());
        return false;
    }
    for (int i = 0; i < 5; ++i)
        w.monitorTurn(true);

    std::size_t reqChars = 0, replyChars = 0;
    const auto frames = cycleFrames(w.address());
    for (const auto &e : frames) {
        reqChars += e.request;
        replyChars += e.reply;
    }

    std::vector<double> cycleMs;
    cycleMs.reserve(static_cast<std::size_t>(cycles));
    const std::size_t logFrom = lineCount(sim.logPath());
    const double cpu0 = bench::selfCpuSeconds();
    const double t0 = bench::monoSeconds();
    for (int i = 0; i < cycles; ++i) {
        const double a = bench::monoSeconds();
        w.monitorTurn(true);
        cycleMs.push_back((bench::monoSeconds() - a) * 1e3);
    }
    const double wall = bench::monoSeconds() - t0;
    const double cpu = bench::selfCpuSeconds() - cpu0;
    const bool stillShown = w.Text2->text() == expected;
    const auto turn = bench::summarise(turnaroundsMs(simFrames(sim.logPath(), logFrom)));

    const double rate = cycles / wall;
    const double lineBoth = static_cast<double>(reqChars + replyChars) * kCharSeconds;
    const double lineReply = static_cast<double>(replyChars) * kCharSeconds;
    const auto s = bench::summarise(cycleMs);
    int slow = 0;
    for (double ms : cycleMs)
        slow += ms > 500.0;

    std::printf("\n%s (%s): %d cycles in %.3f s = %.2f cycles/s\n", c.name, c.address, cycles, wall,
                rate);
    std::printf("  cycle time: median %.3f ms, mean %.3f ms, min %.3f ms, max %.3f ms; "
                "cycles that timed out: %d\n",
                s.median, s.mean, s.min, s.max, slow);
    std::printf("  characters a cycle: %zu exchange(s), requests %zu, replies %zu\n", frames.size(),
                reqChars, replyChars);
    std::printf("  line time a cycle: request+reply %.3f ms (limit %.2f/s); reply only %.3f ms "
                "(limit %.2f/s)\n",
                lineBoth * 1e3, 1 / lineBoth, lineReply * 1e3, 1 / lineReply);
    std::printf("  rate / limit: %.3f against request+reply (the simulator takes both), %.3f "
                "against reply only\n",
                rate * lineBoth, rate * lineReply);
    std::printf("  window turnaround (last reply character due -> next request in), %zu "
                "replies: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                turn.n, turn.median, turn.p99, turn.max);
    std::printf("  CPU: %.1f us a cycle, %.2f %% of one core (user+sys %.3f s over %.3f s)\n",
                cpu / cycles * 1e6, cpu / wall * 100, cpu, wall);
    if (!stillShown)
        std::printf("  the value shown changed during the run: \"%s\"\n",
                    w.Text2->text().toUtf8().constData());

    // The simulator keeps the line busy for every character of a request and of its reply, as
    // a real line does: both are the line time this set-up can reach.
    const double ratio = rate * lineBoth;
    bench::row(format("Poll rate, %s", c.name),
               format("%.2f/s = %.3f × request+reply line time (%.2f/s); turnaround %.2f ms", rate,
                      ratio, 1 / lineBoth, turn.median),
               "≥ 0.98", ratio >= 0.98 && slow == 0 && stillShown);
    bench::row(format("CPU while polling, %s", c.name),
               format("%.2f %% (%.0f µs a cycle)", cpu / wall * 100, cpu / cycles * 1e6), "≤ 2 %",
               cpu / wall * 100 <= 2.0);
    return true;
}

bool silentStation(frmfx &w, test::SimProcess &sim, int waits)
{
    test::setWide(w, false);
    test::enterAddress(w, QStringLiteral("D10"));
    if (!test::turnUntil(
            w, [&] { return w.Text2->text() == QLatin1String("1234"); }, 50)) {
        std::printf("silent station: D10 never shown\n");
        return false;
    }
    if (sim.command(QStringLiteral("fault silent")) != QLatin1String("ok")) {
        std::printf("silent station: the simulator refused the fault\n");
        return false;
    }
    w.monitorTurn(true); // the first wait, not measured

    std::vector<double> errorMs, periodMs;
    const double cpu0 = bench::selfCpuSeconds();
    const double t0 = bench::monoSeconds();
    int settling = 0;
    for (int i = 0; i < waits;) {
        const double start = bench::monoSeconds();
        const LinkTime sentBefore = w.sngSentAt();
        w.monitorTurn(true);
        const auto end = std::chrono::steady_clock::now().time_since_epoch();
        // After a time-out the window lets the line settle for a turn, sending nothing.
        if (w.sngSentAt() == sentBefore) {
            ++settling;
            continue;
        }
        ++i;
        // From the moment the request had been written, as the window reads it, to the moment
        // the window gave up.
        const auto waited = std::chrono::duration<double>(end - w.sngSentAt()).count();
        errorMs.push_back((waited - 1.0) * 1e3);
        periodMs.push_back((bench::monoSeconds() - start) * 1e3);
    }
    const double wall = bench::monoSeconds() - t0;
    const double cpu = bench::selfCpuSeconds() - cpu0;
    sim.command(QStringLiteral("fault none"));
    const bool unchanged = w.Text2->text() == QLatin1String("1234");

    const auto e = bench::summarise(errorMs);
    const auto p = bench::summarise(periodMs);
    std::printf("\nSilent station, D10: %d waits\n", waits);
    std::printf("  wait after the request minus 1 s: mean %+.3f ms, min %+.3f ms, max %+.3f ms\n",
                e.mean, e.min, e.max);
    std::printf(
        "  whole cycle: mean %.3f ms, min %.3f ms, max %.3f ms; %d settling turns between\n",
        p.mean, p.min, p.max, settling);
    std::printf("  CPU while waiting: %.3f s over %.3f s = %.3f %% of one core\n", cpu, wall,
                cpu / wall * 100);
    std::printf("  value shown kept: %s\n", unchanged ? "yes" : "no");

    const double worst = std::max(std::abs(e.min), std::abs(e.max));
    bench::row(
        "Reply limit against a silent station (wait − 1 s)",
        format("mean %+.3f ms, min %+.3f, max %+.3f (%d waits)", e.mean, e.min, e.max, waits),
        "1.000 s ± 2 ms", worst <= 2.0);
    bench::row("CPU while waiting on a silent station", format("%.3f %%", cpu / wall * 100),
               "≤ 1 %", cpu / wall * 100 <= 1.0 && unchanged);
    return true;
}

// The same poll with the reply arriving in one piece: how much of the CPU a cycle goes to
// waking up for each character of a paced reply.
void unpacedReplies(int cycles)
{
    test::SimProcess sim({"--baud", "0", "--set", "D10=1234"});
    if (!sim.isReady())
        return;
    qputenv("ORVANE_COM1", sim.link().toUtf8());
    NetCommPort port;
    SteadyLinkClock clock;
    frmfx w(port, clock);
    test::startWindow(w);
    test::enterAddress(w, QStringLiteral("D10"));
    if (!test::turnUntil(
            w, [&] { return w.Text2->text() == QLatin1String("1234"); }, 50))
        return;
    const double cpu0 = bench::selfCpuSeconds();
    const double t0 = bench::monoSeconds();
    for (int i = 0; i < cycles; ++i)
        w.monitorTurn(true);
    const double wall = bench::monoSeconds() - t0;
    const double cpu = bench::selfCpuSeconds() - cpu0;
    std::printf("\nFor comparison, D10 16-bit with each reply written in one piece (--baud 0): "
                "%.1f cycles/s, CPU %.1f us a cycle\n",
                cycles / wall, cpu / cycles * 1e6);
}

} // namespace

int main(int argc, char *argv[])
{
    int cycles = 300;
    int waits = 10;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--cycles") && i + 1 < argc)
            cycles = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--waits") && i + 1 < argc)
            waits = std::atoi(argv[++i]);
    }
    bench::useOffscreenByDefault();
    QApplication app(argc, argv);

    const QStringList station{"--baud", "9600",  "--turnaround", "0",      "--set", "D10=1234",
                              "--set",  "D11=5", "--set",        "T10=77", "--set", "TS10=1"};
    test::SimProcess sim(station);
    if (!sim.isReady()) {
        std::printf("the simulated station did not start\n");
        return 1;
    }
    qputenv("ORVANE_COM1", sim.link().toUtf8());
    NetCommPort port;
    SteadyLinkClock clock;
    frmfx w(port, clock);
    test::startWindow(w);
    if (!port.portOpen()) {
        std::printf("Com1 did not open on %s\n", sim.link().toUtf8().constData());
        return 1;
    }

    // D10 and D11 together are 5 × 65536 + 1234.
    const PollCase cases[] = {{"D10 16-bit", "D10", false, "1234"},
                              {"D10 32-bit", "D10", true, "328914"},
                              {"T10, two exchanges", "T10", false, "77"}};
    bool ok = true;
    for (const auto &c : cases)
        ok = pollCase(w, sim, c, cycles) && ok;

    // The same station behind a serial device server on the loopback: Com1 is tcp://.
    {
        test::SimProcess tcp(test::SimProcess::Tcp{}, station);
        qputenv("ORVANE_COM1", tcp.link().toUtf8());
        NetCommPort tcpPort;
        frmfx tw(tcpPort, clock);
        test::startWindow(tw);
        const PollCase tcpCases[] = {{"D10 16-bit through TCP", "D10", false, "1234"},
                                     {"T10, two exchanges, through TCP", "T10", false, "77"}};
        if (!tcp.isReady() || !tcpPort.portOpen()) {
            std::printf("Com1 did not open on %s\n", tcp.link().toUtf8().constData());
            bench::row("Poll rate, D10 16-bit through TCP", "failed", "≥ 0.98", false);
            ok = false;
        } else {
            for (const auto &c : tcpCases)
                ok = pollCase(tw, tcp, c, cycles) && ok;
        }
        qputenv("ORVANE_COM1", sim.link().toUtf8());
    }
    ok = silentStation(w, sim, waits) && ok;
    unpacedReplies(cycles);
    return ok ? 0 : 1;
}
