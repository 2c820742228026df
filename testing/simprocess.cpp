#include "simprocess.h"

#include <QDeadlineTimer>
#include <QFile>

#ifndef ORVANE_PLCSIM
#error "ORVANE_PLCSIM must name the simulator program"
#endif

namespace orvane::test {

SimProcess::SimProcess(const QStringList &args, const QString &linkPath)
{
    m_link = linkPath.isEmpty() ? m_dir.filePath("com") : linkPath;
    m_process.setProgram(QStringLiteral(ORVANE_PLCSIM));
    m_process.setArguments(QStringList{"--link", m_link, "--log", logPath()} + args);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && !m_process.canReadLine())
        m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    m_ready = m_process.readLine().trimmed() == ("ready " + m_link).toUtf8();
}

SimProcess::~SimProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void SimProcess::kill()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

QString SimProcess::command(const QString &line)
{
    m_process.write((line + "\n").toUtf8());
    m_process.waitForBytesWritten(2000);
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && !m_process.canReadLine())
        m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    return QString::fromUtf8(m_process.readLine()).trimmed();
}

int SimProcess::framesReceived() const
{
    QFile log(logPath());
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    int n = 0;
    while (!log.atEnd())
        if (log.readLine().contains("\"dir\":\"rx\""))
            ++n;
    return n;
}

} // namespace orvane::test
