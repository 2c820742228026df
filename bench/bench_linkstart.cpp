// orvane-link's start: how long `--version` and `read D10` take from exec to exit, and the most
// memory they hold, against a build of an earlier commit when one is named (--before PROGRAM).
//
// Each run is a fork and exec of the real program; the wall time is read from the monotonic clock
// around it, the peak resident set from the child's rusage. `read D10` reads from the simulated
// station on a pseudo-terminal, so its figure includes opening the port and one exchange.

#include "benchutil.h"
#include "simprocess.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef ORVANE_LINK
#error "ORVANE_LINK must name the orvane-link program"
#endif

using namespace orvane;
using bench::format;

namespace {

struct Started {
    bool ok = false;
    double medianMs = 0, minMs = 0, maxMs = 0;
    double peakMb = 0; // the median of the runs' peak resident sets
};

Started measure(const std::string &program, const std::vector<std::string> &args,
                const std::string &com1, int runs)
{
    std::vector<double> ms, mb;
    for (int i = 0; i < runs; ++i) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // What is buffered here must not go out again from the child.
        std::fflush(stdout);
        const double t0 = bench::monoSeconds();
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("ORVANE_COM1", com1.c_str(), 1);
            if (!freopen("/dev/null", "w", stdout))
                _exit(126);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        rusage use{};
        if (pid < 0 || wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return {};
        ms.push_back((bench::monoSeconds() - t0) * 1e3);
        mb.push_back(double(use.ru_maxrss) * 1024 / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(mb.begin(), mb.end());
    return {true, ms[ms.size() / 2], ms.front(), ms.back(), mb[mb.size() / 2]};
}

void startCase(const char *name, const std::vector<std::string> &args, const std::string &com1,
               const std::string &before, int runs)
{
    // The same command with every part loaded, as orvane-link was built before its lean start.
    const Started full = measure(std::string(ORVANE_LINK) + "-full", args, com1, runs);
    if (full.ok)
        bench::row(format("orvane-link-full %s (every part loaded): start to exit, peak memory",
                          name),
                   format("%.2f ms, %.1f MB (%d runs)", full.medianMs, full.peakMb, runs),
                   "(figure)", true);
    const Started now = measure(ORVANE_LINK, args, com1, runs);
    if (!now.ok) {
        bench::row(format("orvane-link %s: start to exit, peak memory", name), "failed", "(figure)",
                   false);
        return;
    }
    std::printf("orvane-link %s: median %.2f ms (min %.2f, max %.2f; %d runs), peak RSS %.1f MB\n",
                name, now.medianMs, now.minMs, now.maxMs, runs, now.peakMb);
    if (before.empty()) {
        bench::row(format("orvane-link %s: start to exit, peak memory", name),
                   format("%.2f ms, %.1f MB (%d runs)", now.medianMs, now.peakMb, runs), "(figure)",
                   true);
        return;
    }
    const Started then = measure(before, args, com1, runs);
    if (!then.ok) {
        bench::row(format("orvane-link %s: against the earlier build", name),
                   "the earlier build failed", "≤ 1.5 ×", false);
        return;
    }
    std::printf("  earlier build: median %.2f ms (min %.2f, max %.2f), peak RSS %.1f MB\n",
                then.medianMs, then.minMs, then.maxMs, then.peakMb);
    const double time = now.medianMs / then.medianMs, memory = now.peakMb / then.peakMb;
    bench::row(
        format("orvane-link %s: start to exit, peak memory, against the earlier build", name),
        format("%.2f ms, %.1f MB against %.2f ms, %.1f MB (%.2f ×, %.2f ×; %d runs)", now.medianMs,
               now.peakMb, then.medianMs, then.peakMb, time, memory, runs),
        "≤ 1.5 ×", time <= 1.5 && memory <= 1.5);
}

} // namespace

int main(int argc, char *argv[])
{
    std::string before;
    int runs = 30;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--before"))
            before = argv[++i];
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(3, std::atoi(argv[++i]));
    }
    QCoreApplication app(argc, argv);
    orvane::test::SimProcess sim({"--set", "D10=5"});
    if (!sim.isReady()) {
        std::printf("the simulated station did not start\n");
        return 1;
    }
    const std::string com1 = sim.link().toStdString();
    startCase("--version", {"--version"}, com1, before, runs);
    startCase("read D10", {"read", "D10"}, com1, before, runs);
    return 0;
}
