// From the arrival of a reply's last character to the new value in the value box.
//
// The bench is the station itself, on the master side of a pseudo-terminal whose serial end is
// the window's Com1. A second thread answers every poll with the station core's reply, written
// one character at a time at 9600 baud spacing, and reads the monotonic clock just before it
// writes the last character. The value changes on every reply, so every reply changes the text
// of the value box; the window's textChanged (emitted inside setText, in the poll cycle) reads
// the clock again.

#include "benchutil.h"
#include "windowdriver.h"

#include "link/qtcommport.h"
#include "plcsim/station.h"

#include <QApplication>
#include <QLineEdit>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orvane;
using bench::format;

namespace {

constexpr std::int64_t kCharNs = 10'000'000'000 / 9600; // 1.0417 ms

// Plays the station: answers every request on the master side, value n for the n-th reply.
class Responder {
public:
    Responder(int master, int replies)
        : m_master(master), m_replies(replies), m_lastWritten(static_cast<std::size_t>(replies) + 1)
    {
    }

    void run()
    {
        plcsim::Config config;
        config.baud = 0; // the whole reply at once; the pacing is done here
        plcsim::Station station(config);
        int n = 1;
        station.set("D10=1");
        char buf[256];
        while (n <= m_replies && !m_stop.load()) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            const ssize_t got = read(m_master, buf, sizeof buf);
            if (got <= 0)
                continue;
            const auto now = std::chrono::duration_cast<plcsim::Micros>(
                std::chrono::nanoseconds(bench::monoNanos()));
            for (const auto &e : station.receive(std::string_view(buf, std::size_t(got)), now)) {
                send(e.bytes, static_cast<std::size_t>(n));
                ++n;
                station.set("D10=" + std::to_string(n));
            }
        }
    }

    void stop() { m_stop = true; }
    std::int64_t lastWritten(std::size_t n) const { return m_lastWritten[n]; }

private:
    void send(const std::string &reply, std::size_t n)
    {
        const std::int64_t start = bench::monoNanos();
        for (std::size_t i = 0; i < reply.size(); ++i) {
            bench::sleepUntil(start + static_cast<std::int64_t>(i) * kCharNs);
            if (i + 1 == reply.size())
                m_lastWritten[n] = bench::monoNanos();
            if (write(m_master, &reply[i], 1) != 1)
                std::perror("write to the pseudo-terminal");
        }
    }

    int m_master;
    int m_replies;
    std::vector<std::int64_t> m_lastWritten;
    std::atomic<bool> m_stop{false};
};

} // namespace

int main(int argc, char *argv[])
{
    int replies = 500;
    int warmUp = 10;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--replies") && i + 1 < argc)
            replies = std::atoi(argv[++i]);
    bench::useOffscreenByDefault();

    int master = -1, slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    // Raw from the start, so nothing is echoed or translated before the port is set up. The
    // bench keeps this end open too: the master then never sees a hang-up between opens.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    setenv("ORVANE_COM1", name, 1);

    QApplication app(argc, argv);
    QtCommPort port;
    SteadyLinkClock clock;
    frmfx w(port, clock);
    test::startWindow(w);
    if (!port.portOpen()) {
        std::printf("Com1 did not open on %s\n", name);
        return 1;
    }

    std::vector<std::int64_t> shownAt(static_cast<std::size_t>(replies) + 1, 0);
    int shown = 0;
    QObject::connect(w.Text2, &QLineEdit::textChanged, [&](const QString &text) {
        const std::int64_t now = bench::monoNanos();
        bool ok = false;
        const int n = text.toInt(&ok);
        if (ok && n >= 1 && n <= replies && shownAt[static_cast<std::size_t>(n)] == 0) {
            shownAt[static_cast<std::size_t>(n)] = now;
            ++shown;
        }
    });

    Responder responder(master, replies);
    std::thread station([&] { responder.run(); });
    test::enterAddress(w, QStringLiteral("D10"));
    const double t0 = bench::monoSeconds();
    while (shownAt[static_cast<std::size_t>(replies)] == 0 && bench::monoSeconds() - t0 < 60)
        w.monitorTurn(true);
    responder.stop();
    station.join();

    std::vector<double> us;
    int missing = 0;
    for (int n = warmUp + 1; n <= replies; ++n) {
        const auto shownNs = shownAt[static_cast<std::size_t>(n)];
        const auto writtenNs = responder.lastWritten(static_cast<std::size_t>(n));
        if (shownNs == 0 || writtenNs == 0) {
            ++missing;
            continue;
        }
        us.push_back(static_cast<double>(shownNs - writtenNs) / 1e3);
    }
    const auto s = bench::summarise(us);
    std::printf("Reply complete -> value shown, D10 on %s, %zu replies (first %d not counted), "
                "%d values never shown\n",
                name, s.n, warmUp, missing);
    std::printf("  median %.1f us, p99 %.1f us, max %.1f us, min %.1f us, mean %.1f us\n", s.median,
                s.p99, s.max, s.min, s.mean);
    bench::row("Reply complete → value shown (D10)",
               format("median %.3f ms, p99 %.3f ms, max %.3f ms (%zu replies)", s.median / 1e3,
                      s.p99 / 1e3, s.max / 1e3, s.n),
               "median ≤ 1 ms", s.n > 0 && missing == 0 && s.median <= 1000);
    close(slave);
    close(master);
    return missing == 0 ? 0 : 1;
}
