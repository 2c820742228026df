/*
 * Runs a Node.js script as a child process and gathers the JSON objects it prints, one to a line.
 * Nothing is read in the background: output is sorted into the ready flag, the echoes of sent
 * lines and the messages only when read() runs, which waitFor() and messages() see to. The free
 * functions pick messages and metrics out of what was gathered.
 */
#include "sparkplughost.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

namespace orvane::test {

SparkplugHost::SparkplugHost(const QString &script, const QString &brokerUrl, const QString &group,
                             const QString &node)
{
    m_process.start("node", {script, brokerUrl, group, node});
    // A failed start is not reported here; isReady() then returns false, as the process is not
    // running.
    m_process.waitForStarted(10000);
}

SparkplugHost::~SparkplugHost()
{
    if (m_process.state() != QProcess::NotRunning) {
        // The end of its input lets the script finish by itself; it is killed only after three
        // seconds.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

bool SparkplugHost::available()
{
    return !QStandardPaths::findExecutable("node").isEmpty();
}

void SparkplugHost::read()
{
    m_partial += m_process.readAllStandardOutput();
    qsizetype nl;
    // A chunk may end inside a line, and the rest waits in m_partial. After {"ready":tr nothing is
    // parsed; once ue} and a newline follow, the whole line is.
    while ((nl = m_partial.indexOf('\n')) >= 0) {
        const QByteArray line = m_partial.left(nl);
        m_partial.remove(0, nl + 1);
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("ready").toBool())
            m_ready = true;
        else if (o.contains("sent"))
            m_sent << o.value("sent").toString();
        else if (o.contains("topic"))
            m_messages << o;
    }
}

bool SparkplugHost::isReady()
{
    return waitFor([this](const QList<QJsonObject> &) { return m_ready; });
}

// The condition sees all messages gathered so far, old ones included, and is checked before the
// deadline, so output already there counts even with a limit of zero.
bool SparkplugHost::waitFor(const std::function<bool(const QList<QJsonObject> &)> &done,
                            int limitMs)
{
    QDeadlineTimer deadline(limitMs);
    read();
    while (!done(m_messages)) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 200)));
        read();
    }
    return true;
}

QList<QJsonObject> SparkplugHost::messages()
{
    read();
    return m_messages;
}

bool SparkplugHost::send(const QString &line)
{
    // Echoes are counted, so a line sent a second time waits for its second echo and is not
    // satisfied by the first.
    const auto before = m_sent.count(line);
    m_process.write((line + "\n").toUtf8());
    return waitFor([&](const QList<QJsonObject> &) { return m_sent.count(line) > before; });
}

QString SparkplugHost::errors()
{
    return QString::fromUtf8(m_process.readAllStandardError());
}

// An empty device matches messages of every device.
QList<QJsonObject> ofKind(const QList<QJsonObject> &messages, const QString &kind,
                          const QString &device)
{
    QList<QJsonObject> out;
    for (const QJsonObject &m : messages)
        if (m.value("kind").toString() == kind &&
            (device.isEmpty() || m.value("device").toString() == device))
            out << m;
    return out;
}

QJsonObject metricNamed(const QJsonObject &message, const QString &name)
{
    for (const QJsonValue &v : message.value("metrics").toArray())
        if (v.toObject().value("name").toString() == name)
            return v.toObject();
    return {};
}

QJsonObject metricAliased(const QJsonObject &message, qint64 alias)
{
    // The default of -1 keeps a metric without an alias from passing for alias 0.
    for (const QJsonValue &v : message.value("metrics").toArray())
        if (v.toObject().value("alias").toInteger(-1) == alias)
            return v.toObject();
    return {};
}

} // namespace orvane::test
