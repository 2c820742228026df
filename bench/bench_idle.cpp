// CPU of the real program while it sits idle: monitoring off, its loop blocked waiting for
// window events. It runs offscreen with Com1 on the simulated station, as an operator would
// start it, and is watched from outside through /proc.

#include "benchutil.h"
#include "procstat.h"
#include "simprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ORVANE_PROGRAM
#error "ORVANE_PROGRAM must name the orvane program"
#endif

using namespace orvane;
using bench::format;

namespace {

// Whether the process has the device open: a program whose port failed to open sits in a
// message box, as idle as the real thing but not the state to measure.
bool hasOpen(pid_t pid, const QString &device)
{
    const QString target = QFileInfo(device).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            return true;
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    double settle = 2.0;
    double seconds = 5.0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--settle") && i + 1 < argc)
            settle = std::atof(argv[++i]);
    }
    QCoreApplication app(argc, argv);
    test::SimProcess sim({"--set", "D10=1"});
    if (!sim.isReady()) {
        std::printf("the simulated station did not start\n");
        return 1;
    }

    const std::string env = "QT_QPA_PLATFORM=offscreen\nORVANE_COM1=" + sim.link().toStdString();
    const pid_t pid = bench::spawn(ORVANE_PROGRAM, "", env);
    if (pid < 0) {
        std::printf("could not start %s\n", ORVANE_PROGRAM);
        return 1;
    }
    // Let it start up and draw its window; only the time after that counts.
    bench::sleepUntil(bench::monoNanos() + static_cast<std::int64_t>(settle * 1e9));
    const bool comOpen = hasOpen(pid, sim.link());
    const auto a = bench::procCpu(pid);
    const double t0 = bench::monoSeconds();
    bench::sleepUntil(bench::monoNanos() + static_cast<std::int64_t>(seconds * 1e9));
    const auto b = bench::procCpu(pid);
    const double wall = bench::monoSeconds() - t0;
    const long hwm = bench::procStatusKiB(pid, "VmHWM");
    const long rss = bench::procStatusKiB(pid, "VmRSS");
    const int frames = sim.framesReceived();

    int status = 0;
    const bool alive = waitpid(pid, &status, WNOHANG) == 0;
    if (alive) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    if (!a.ok || !b.ok || !alive) {
        std::printf("orvane was not running through the measurement\n");
        return 1;
    }

    const double tick = 1.0 / static_cast<double>(bench::clockTicksPerSecond());
    const double statPct = static_cast<double>(b.ticks - a.ticks) * tick / wall * 100;
    const double runPct = static_cast<double>(b.runNs - a.runNs) / 1e9 / wall * 100;
    std::printf("Idle orvane (pid %d, %d threads), monitoring off, over %.3f s after %.1f s to "
                "settle:\n",
                static_cast<int>(pid), b.threads, wall, settle);
    std::printf("  /proc/PID/stat utime+stime: %ld ticks of %.0f ms = %.3f %% of one core "
                "(resolution %.2f %%)\n",
                b.ticks - a.ticks, tick * 1e3, statPct, tick / wall * 100);
    std::printf("  /proc/PID/task/*/schedstat run time: %.3f ms = %.4f %% of one core\n",
                static_cast<double>(b.runNs - a.runNs) / 1e6, runPct);
    std::printf("  wake-ups (voluntary context switches, all threads): %ld = %.1f/s\n",
                b.voluntarySwitches - a.voluntarySwitches,
                static_cast<double>(b.voluntarySwitches - a.voluntarySwitches) / wall);
    std::printf("  Com1 (%s) open in orvane: %s; frames the station received: %d; resident %ld "
                "KiB, peak %ld KiB\n",
                sim.link().toUtf8().constData(), comOpen ? "yes" : "no", frames, rss, hwm);
    bench::row("CPU idle, real orvane, monitoring off",
               format("%.3f %% (stat ticks), %.4f %% (schedstat), %.1f wake-ups/s", statPct, runPct,
                      static_cast<double>(b.voluntarySwitches - a.voluntarySwitches) / wall),
               "≤ 0.5 %", statPct <= 0.5 && runPct <= 0.5 && frames == 0 && comOpen);
    return 0;
}
