#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// What /proc tells about another process: its CPU time, its wake-ups and its memory.
namespace orvane::bench {

struct ProcCpu {
    bool ok = false;
    long ticks = 0;             // utime + stime from /proc/PID/stat, all threads, clock ticks
    std::int64_t runNs = 0;     // time on a CPU, summed over /proc/PID/task/*/schedstat
    long voluntarySwitches = 0; // summed over the threads: how often they went to sleep
    int threads = 0;
};

ProcCpu procCpu(pid_t pid);
// A "Vm...:" line of /proc/PID/status in KiB, or -1.
long procStatusKiB(pid_t pid, const char *key);
long clockTicksPerSecond();

// Starts a program with extra environment entries ("NAME=value", separated by '\n'), standard
// input from /dev/null. Returns the pid, or -1.
pid_t spawn(const std::string &program, const std::string &args, const std::string &extraEnv,
            int stdoutFd = -1);

} // namespace orvane::bench
