#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <sys/types.h>

namespace orvane::test {

// orvane-gateway running in the background on a file, its log (standard error) collected.
class GatewayProcess {
public:
    // setUp, when given, runs in the child before the program starts (a limit on it, say).
    GatewayProcess(const QString &program, const QString &config, const QStringList &env = {},
                   std::function<void()> setUp = {});
    ~GatewayProcess(); // kills what still runs
    void signal(int sig);
    pid_t pid() const { return static_cast<pid_t>(m_p.processId()); }
    // Waits until the log holds the text count times.
    bool waitLog(const QString &text, int count = 1, int limitMs = 20000);
    // Waits for the end; the exit status (-1 when it did not end in time or crashed).
    int finished(int limitMs);
    QString log;

private:
    QProcess m_p;
};

// The port a log line tells after its lead ("web: serving http on 127.0.0.1:"); 0 for none.
int portIn(const QString &log, const QString &lead);

} // namespace orvane::test
