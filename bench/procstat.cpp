/*
 * Samples a process through the text files under /proc, and starts programs with posix_spawn.
 * procCpu takes the CPU ticks from the process's own stat line, then walks its task directory and
 * adds up the figures of the threads listed there. A file that cannot be opened reads as an empty
 * string, which procCpu returns as ok = false and procStatusKiB as -1. The CPU figures are running
 * totals, so usage over a period is the difference of two samples.
 */
#include "procstat.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace orvane::bench {

namespace {

// Files in /proc report a size of 0, so this reads to the end instead of asking for the length.
std::string readAll(const std::string &path)
{
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Empty pieces are dropped, so a doubled separator adds no entry.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

long statusField(const std::string &status, const char *key)
{
    const std::string k = std::string(key) + ":";
    // The key also fits the tail of "nonvoluntary_ctxt_switches:", but the kernel prints the
    // voluntary line first and find stops there.
    const auto at = status.find(k);
    if (at == std::string::npos)
        return -1;
    return std::atol(status.c_str() + at + k.size());
}

} // namespace

long clockTicksPerSecond()
{
    return sysconf(_SC_CLK_TCK);
}

ProcCpu procCpu(pid_t pid)
{
    ProcCpu c;
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string stat = readAll(dir + "/stat");
    // The command name is in parentheses and may hold blanks: count fields after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return c;
    // Skips the parenthesis and the blank, so the first field read is number 3: "7 (a b) S 1"
    // leaves "S 1".
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Field 3 is the state; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15)
            c.ticks += std::atol(field.c_str());
    }
    if (DIR *d = opendir((dir + "/task").c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string task = dir + "/task/" + e->d_name;
            const auto sched = split(readAll(task + "/schedstat"), ' ');
            // A thread may exit during the walk; its files then read as empty and add no time.
            if (!sched.empty())
                c.runNs += std::atoll(sched[0].c_str());
            const long v = statusField(readAll(task + "/status"), "voluntary_ctxt_switches");
            if (v > 0)
                c.voluntarySwitches += v;
            ++c.threads;
        }
        closedir(d);
    }
    c.ok = true;
    return c;
}

long procStatusKiB(pid_t pid, const char *key)
{
    return statusField(readAll("/proc/" + std::to_string(pid) + "/status"), key);
}

pid_t spawn(const std::string &program, const std::string &args, const std::string &extraEnv,
            int stdoutFd)
{
    std::vector<std::string> argStore{program};
    for (auto &a : split(args, ' '))
        argStore.push_back(a);
    // The pointers are taken only once argStore is full, because a later push_back could move the
    // strings.
    std::vector<char *> argv;
    for (auto &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    const auto extra = split(extraEnv, '\n');
    for (char **e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto &x : extra) {
            const auto eq = x.find('=');
            // Comparing up to and including the '=' lets "A=1" replace "A=0" but leaves "AB=0"
            // alone.
            if (std::strncmp(*e, x.c_str(), eq + 1) == 0)
                replaced = true;
        }
        if (!replaced)
            envStore.emplace_back(*e);
    }
    for (const auto &x : extra)
        envStore.push_back(x);
    std::vector<char *> envp;
    for (auto &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With a negative stdoutFd the child shares the parent's standard output.
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number, 0 for success. A started child is left for the caller
    // to wait for.
    return rc == 0 ? pid : -1;
}

} // namespace orvane::bench
