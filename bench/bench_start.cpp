// Start to window shown, and the peak resident memory once the window has polled a while.
//
// The bench starts itself again as a child that does what the program's main() does (the
// application object, the serial port on Com1, the window, Form_Load, showCentred, then turns
// of the monitor loop) and prints the monotonic clock as soon as the window's first paint is
// done. The parent read the same clock just before it spawned the child, so the figure covers
// exec, loading the libraries, Qt's start-up, the fonts and the first paint. The child also
// reports its own age from /proc/self/stat (10 ms ticks) as a cross-check, then polls a few
// addresses and reports its peak resident set.

#include "benchutil.h"
#include "windowdriver.h"
#include "procstat.h"
#include "simprocess.h"

#include "link/qtcommport.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvane;
using bench::format;

namespace {

// Seconds since this process started, from /proc/self/stat field 22 against CLOCK_BOOTTIME.
double ownAgeSeconds()
{
    FILE *f = std::fopen("/proc/self/stat", "r");
    if (!f)
        return -1;
    char buf[2048] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const double boot = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    return boot - std::atof(field.c_str()) / static_cast<double>(bench::clockTicksPerSecond());
}

class PaintWatch : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

int child(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane"));
    QtCommPort port;
    SteadyLinkClock clock;
    frmfx window(port, clock);
    PaintWatch watch;
    window.installEventFilter(&watch);
    test::startWindow(window);
    // A turn ends once the events it waited for are processed; the first paint is among the
    // first of them. The timer only makes sure a lost paint cannot hang the bench.
    bool gaveUp = false;
    QTimer::singleShot(10000, [&] { gaveUp = true; });
    while (!watch.painted && !gaveUp)
        window.monitorTurn(true);
    const std::int64_t shown = bench::monoNanos();
    std::printf("shown %lld %.3f %d\n", static_cast<long long>(shown), ownAgeSeconds() * 1e3,
                watch.painted && port.portOpen() ? 1 : 0);
    std::fflush(stdout);

    // Poll a while, through the kinds of address: a word, a timer, a bit, a 32-bit pair.
    int turns = 0;
    const std::pair<const char *, bool> addresses[] = {
        {"D10", false}, {"T10", false}, {"Y7", false}, {"D10", true}, {"C200", false}};
    for (auto [address, wide] : addresses) {
        test::setWide(window, wide);
        test::enterAddress(window, QString::fromLatin1(address));
        for (int i = 0; i < 40; ++i, ++turns)
            window.monitorTurn(true);
    }
    std::printf("rss %ld %ld %d %s\n", bench::peakRssKiB(), bench::rssKiB(), turns,
                window.Text2->text().toUtf8().constData());
    return 0;
}

std::string selfPath()
{
    char buf[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && !std::strcmp(argv[1], "--child"))
        return child(argc, argv);
    int runs = 5;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::atoi(argv[++i]);

    QCoreApplication app(argc, argv);
    test::SimProcess sim(
        {"--set", "D10=1234", "--set", "T10=5", "--set", "Y7=1", "--set", "C200=123456"});
    if (!sim.isReady()) {
        std::printf("the simulated station did not start\n");
        return 1;
    }
    const std::string env = "QT_QPA_PLATFORM=offscreen\nORVANE_COM1=" + sim.link().toStdString();
    const std::string self = selfPath();

    std::vector<double> startMs, ownMs, peakMiB;
    for (int r = 0; r < runs; ++r) {
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        const std::int64_t spawned = bench::monoNanos();
        const pid_t pid = bench::spawn(self, "--child", env, fds[1]);
        close(fds[1]);
        if (pid < 0)
            return 1;
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);

        long long shownNs = 0;
        double own = 0;
        int ok = 0;
        long peak = 0, rss = 0;
        int turns = 0;
        char last[64] = {};
        const char *s = std::strstr(out.c_str(), "shown ");
        const char *m = std::strstr(out.c_str(), "rss ");
        if (!s || std::sscanf(s, "shown %lld %lf %d", &shownNs, &own, &ok) != 3 || !ok || !m ||
            std::sscanf(m, "rss %ld %ld %d %63s", &peak, &rss, &turns, last) < 3 ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("run %d failed: %s\n", r + 1, out.c_str());
            return 1;
        }
        const double ms = static_cast<double>(shownNs - spawned) / 1e6;
        std::printf("run %d: spawn -> window painted %.1f ms (own age %.0f ms by /proc/self/stat); "
                    "peak RSS %.1f MiB after %d poll turns (resident at the end %.1f MiB, "
                    "last shown %s)\n",
                    r + 1, ms, own, peak / 1024.0, turns, rss / 1024.0, last);
        startMs.push_back(ms);
        ownMs.push_back(own);
        peakMiB.push_back(peak / 1024.0);
    }
    const auto st = bench::summarise(startMs);
    const auto own = bench::summarise(ownMs);
    const auto pk = bench::summarise(peakMiB);
    std::printf("Start to window shown over %d runs: median %.1f ms, min %.1f ms, max %.1f ms "
                "(own age median %.0f ms)\n",
                runs, st.median, st.min, st.max, own.median);
    std::printf("Peak RSS: median %.1f MiB, max %.1f MiB\n", pk.median, pk.max);
    bench::row(
        "Start to window shown (offscreen)",
        format("median %.1f ms (min %.1f, max %.1f; %d runs)", st.median, st.min, st.max, runs),
        "≤ 300 ms", st.median <= 300);
    bench::row("Peak RSS after polling",
               format("median %.1f MiB = %.1f MB (max %.1f MB)", pk.median, pk.median * 1.048576,
                      pk.max * 1.048576),
               "≤ 60 MB", pk.max * 1.048576 <= 60);
    return 0;
}
