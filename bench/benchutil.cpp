/*
 * Reads the clock, the CPU time and the resident memory of the calling process, and turns samples
 * into printed result lines. Clock and CPU readings count from an arbitrary or early start, so a
 * caller takes one before and one after the work and subtracts. No state is kept between calls.
 */
#include "benchutil.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <sys/resource.h>
#include <unistd.h>

namespace orvane::bench {

std::int64_t monoNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double monoSeconds()
{
    return static_cast<double>(monoNanos()) / 1e9;
}

void sleepUntil(std::int64_t monoNs)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(monoNs / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(monoNs % 1'000'000'000);
    // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double selfCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval &tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

long rssKiB()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    // statm counts pages: 250 pages of 4096 bytes give 1000 KiB. A file that cannot be read gives
    // 0.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peakRssKiB()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss; // KiB on Linux
}

Summary summarise(std::vector<double> v)
{
    Summary s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    // Rank k counts from 1. Four samples give k = 2 for the median, the lower of the middle two;
    // ten give k = 10 for p99, the largest.
    auto rank = [&](double p) {
        auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(k, 1, v.size()) - 1];
    };
    s.min = v.front();
    s.max = v.back();
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    s.median = rank(0.5);
    s.p99 = rank(0.99);
    return s;
}

void row(const std::string &measure, const std::string &figure, const std::string &target, bool met)
{
    std::printf("ROW|%s|%s|%s|%s\n", measure.c_str(), figure.c_str(), target.c_str(),
                met ? "yes" : "**no**");
    std::fflush(stdout);
}

std::string format(const char *fmt, ...)
{
    // Longer text is cut to 511 characters.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

void useOffscreenByDefault()
{
    // This has to run before QApplication is constructed, which reads the variable.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

} // namespace orvane::bench
