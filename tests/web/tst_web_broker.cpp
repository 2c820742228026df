// The page of the real gateway in headless Chromium while a set message comes in through a real
// mosquitto on 127.0.0.1: the write reaches the station and the page's panel of writes shows who
// asked (the topic), the value and the outcome as it happens, without being loaded again.
#include "brokerprocess.h"
#include "gatewayprocess.h"
#include "programrun.h"
#include "simprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

using namespace orvane::test;

class TestWebBroker : public QObject {
    Q_OBJECT
private slots:
    void auditPanelShowsABrokersWriteLive();
};

void TestWebBroker::auditPanelShowsABrokersWriteLive()
{
    if (!BrokerProcess::available())
        QSKIP("mosquitto and its clients are not installed");
    QTemporaryDir dir;
    BrokerProcess broker;
    SimProcess sim({"--station", "05", "--live"}, dir.filePath("line1"));
    QVERIFY(broker.isReady() && sim.isReady());
    const QString config = dir.filePath("plant.toml");
    {
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QString(R"([[line]]
name = "line1"
port = "%1"
station = "05"
timeout_ms = 200

[[line.point]]
name = "tank/setpoint"
device = "D100"
scale = 0.1
writable = true

[record]
file = "%2"

[publish]
broker = "%3"
topic = "plant"

[web]
listen = "127.0.0.1:0"
)")
                    .arg(dir.filePath("line1"), dir.filePath("plant.db"), broker.url())
                    .toUtf8());
    }
    Subscriber published(broker, QStringLiteral("plant/#"));
    QVERIFY(published.isSubscribed());
    GatewayProcess gw(ORVANE_GATEWAY, config);
    QVERIFY2(gw.waitLog("web: serving http on 127.0.0.1:"), qPrintable(gw.log));
    QVERIFY2(gw.waitLog("line line1: polling"), qPrintable(gw.log));
    const int web = portIn(gw.log, "web: serving http on 127.0.0.1:");
    // The gateway subscribes to set messages right after it says it is online, on the same
    // connection: a sample it sends after that shows the broker has taken the subscription.
    // (A list's indexOf matches whole lines.)
    QVERIFY2(published.waitFor([](const QStringList &l) {
        const qsizetype online = l.indexOf(QRegularExpression("\\d plant/status online"));
        return online >= 0 &&
               l.indexOf(QRegularExpression("\\d plant/tank/setpoint \\{.*"), online) > online;
    }),
             qPrintable(published.lines().join('\n')));

    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start("node", {ORVANE_BROKER_AUDIT_SCRIPT, "http://127.0.0.1:" + QString::number(web)});
    QVERIFY2(node.waitForStarted(), "node is needed (and npm ci for playwright-core)");
    QString out;
    QDeadlineTimer ready(90000);
    while (!out.contains("READY\n") && !ready.hasExpired() && node.state() == QProcess::Running) {
        node.waitForReadyRead(200);
        out += QString::fromUtf8(node.readAllStandardOutput());
    }
    QVERIFY2(out.contains("READY\n"), qPrintable(out));
    QVERIFY(runProgram("mosquitto_pub", {"-p", QString::number(broker.port()), "-t",
                                         "plant/tank/setpoint/set", "-m", "4.5"})
                .status == 0);
    QVERIFY(node.waitForFinished(90000));
    out += QString::fromUtf8(node.readAllStandardOutput());
    const qsizetype at = out.indexOf("RESULT ");
    QVERIFY2(at >= 0, qPrintable(out));
    const QJsonObject r = QJsonDocument::fromJson(out.mid(at + 7).toUtf8()).object();
    QVERIFY2(!r.contains("error"), qPrintable(r["error"].toString() + "\n" + gw.log));

    QCOMPARE(r["rowsAtStart"].toInt(), 0);
    const QString row = r["row"].toString();
    QVERIFY2(row.contains("plant/tank/setpoint/set (broker) tank/setpoint ← 4.5: ok"),
             qPrintable(row));
    QCOMPARE(r["rowClass"].toString(), QString("online"));
    QVERIFY(r["unreloaded"].toBool());
    QCOMPARE(r["navigations"].toInt(), 1);
    QVERIFY2(r["errors"].toArray().isEmpty(),
             qPrintable(QJsonDocument(r["errors"].toArray()).toJson()));
    QCOMPARE(sim.command("get 05:D100"), QString("ok 05:D100=45"));
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(10000), 0);
}

QTEST_GUILESS_MAIN(TestWebBroker)
#include "tst_web_broker.moc"
