#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <functional>

namespace orvane::test {

// A Sparkplug B host on a broker: testing/sparkplughost.mjs under Node.js, which decodes every
// message under spBv1.0/ with npm's sparkplug-payload and hands it over as a JSON object
// (topic, kind, device, seq, metrics with name, alias, type, value, unit, historical), and sends
// the commands it is given (see the script).
class SparkplugHost {
public:
    SparkplugHost(const QString &script, const QString &brokerUrl, const QString &group,
                  const QString &node);
    ~SparkplugHost();
    // Node.js is installed and the script runs.
    static bool available();
    // Waits until the host has subscribed.
    bool isReady();
    // Waits until the messages so far satisfy the test, up to the limit.
    bool waitFor(const std::function<bool(const QList<QJsonObject> &)> &done, int limitMs = 15000);
    QList<QJsonObject> messages();
    // Sends a command line and waits until it has been published.
    bool send(const QString &line);
    // Everything the host printed on its standard error, for a failure's message.
    QString errors();

private:
    void read();
    QProcess m_process;
    QByteArray m_partial;
    QList<QJsonObject> m_messages;
    QStringList m_sent;
    bool m_ready = false;
};

// The messages of one kind ("DBIRTH"), of one device when given.
QList<QJsonObject> ofKind(const QList<QJsonObject> &messages, const QString &kind,
                          const QString &device = {});
// The metric of a message with the name, or with the alias.
QJsonObject metricNamed(const QJsonObject &message, const QString &name);
QJsonObject metricAliased(const QJsonObject &message, qint64 alias);

} // namespace orvane::test
