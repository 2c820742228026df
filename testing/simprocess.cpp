#include "simprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>

#ifndef ORVANE_PLCSIM
#error "ORVANE_PLCSIM must name the simulator program"
#endif

namespace orvane::test {

QString SimProcess::program()
{
    return QStringLiteral(ORVANE_PLCSIM);
}

SimProcess::SimProcess(const QStringList &args, const QString &linkPath)
{
    // Qt Serial Port locks a port by its name; a name of its own per run keeps parallel tests
    // apart however the lock is named.
    static int serial = 0;
    m_link = linkPath.isEmpty()
                 ? m_dir.filePath(
                       QString("com-%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial))
                 : linkPath;
    // m_link must be set before this call, because start() compares the ready line with it.
    start(QStringList{"--link", m_link} + args);
}

SimProcess::SimProcess(const Device &device, const QStringList &args)
{
    m_link = device.path;
    start(QStringList{"--device", m_link} + args);
}

SimProcess::SimProcess(Tcp tcp, const QStringList &args)
{
    // m_link stays empty here, which tells start() to take the address from the ready line.
    start(QStringList{"--tcp", QString("127.0.0.1:%1").arg(tcp.port)} + args);
}

void SimProcess::start(const QStringList &args)
{
    m_process.setProgram(program());
    m_process.setArguments(QStringList{"--log", logPath()} + args);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return;
    QDeadlineTimer deadline(10000);
    // Waits for a whole line, since output may come in pieces, and gives up early if the child
    // exits.
    while (!deadline.hasExpired() && !m_process.canReadLine() &&
           m_process.state() != QProcess::NotRunning)
        m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    const QByteArray ready = m_process.readLine().trimmed();
    // A station on TCP names the port it was given on its ready line.
    if (m_link.isEmpty() && ready.startsWith("ready tcp://"))
        m_link = QString::fromUtf8(ready.mid(6));
    m_ready = !m_link.isEmpty() && ready == ("ready " + m_link).toUtf8();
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
    // A pulled adapter takes its device with it. Killed, the program would leave its link
    // pointing at a pseudo-terminal number that the next simulator to start may take, and a
    // program reopening the link would find another station there.
    if (QFileInfo(m_link).isSymLink())
        QFile::remove(m_link);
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
