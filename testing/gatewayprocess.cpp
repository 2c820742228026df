/*
 * Runs a program as a child process and follows it by its standard error, which waitLog() and
 * finished() gather in one growing log. The destructor kills a child that still runs.
 */
#include "gatewayprocess.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <csignal>

namespace orvane::test {

GatewayProcess::GatewayProcess(const QString &program, const QString &config,
                               const QStringList &env, std::function<void()> setUp)
{
    if (setUp)
        m_p.setChildProcessModifier(std::move(setUp));
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Only the first '=' splits: "A=b=c" sets A to "b=c".
    for (const QString &v : env)
        e.insert(v.section('=', 0, 0), v.section('=', 1));
    m_p.setProcessEnvironment(e);
    m_p.setStandardInputFile(QProcess::nullDevice());
    m_p.setProgram(program);
    m_p.setArguments({config});
    m_p.start();
    m_p.waitForStarted(5000);
}

GatewayProcess::~GatewayProcess()
{
    if (m_p.state() != QProcess::NotRunning) {
        m_p.kill();
        m_p.waitForFinished(5000);
    }
}

void GatewayProcess::signal(int sig)
{
    ::kill(static_cast<pid_t>(m_p.processId()), sig);
}

// Counts over the whole log, not from this call on: to see a second "ready" after a first, ask for
// count 2.
bool GatewayProcess::waitLog(const QString &text, int count, int limitMs)
{
    QDeadlineTimer deadline(limitMs);
    while (log.count(text) < count && !deadline.hasExpired() &&
           m_p.state() != QProcess::NotRunning) {
        m_p.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 200)));
        log += QString::fromUtf8(m_p.readAllStandardError());
    }
    // Takes what came in after the loop's last read, such as a program's last words.
    log += QString::fromUtf8(m_p.readAllStandardError());
    return log.count(text) >= count;
}

int GatewayProcess::finished(int limitMs)
{
    if (!m_p.waitForFinished(limitMs))
        return -1;
    log += QString::fromUtf8(m_p.readAllStandardError());
    // A crash gives -1, just as running past the limit does.
    return m_p.exitStatus() == QProcess::NormalExit ? m_p.exitCode() : -1;
}

int portIn(const QString &log, const QString &lead)
{
    // The lead is matched literally, and its first match with digits right after it counts.
    const QRegularExpression re(QRegularExpression::escape(lead) + "(\\d+)");
    const auto m = re.match(log);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

} // namespace orvane::test
