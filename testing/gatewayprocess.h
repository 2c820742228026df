#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace orvane::test {

// orvane-gateway running in the background on a file, its log (standard error) collected.
class GatewayProcess {
public:
    GatewayProcess(const QString &program, const QString &config, const QStringList &env = {});
    ~GatewayProcess(); // kills what still runs
    void signal(int sig);
    // Waits until the log holds the text count times.
    bool waitLog(const QString &text, int count = 1, int limitMs = 20000);
    // Waits for the end; the exit status (-1 when it did not end in time or crashed).
    int finished(int limitMs);
    QString log;

private:
    QProcess m_p;
};

} // namespace orvane::test
