// orvane-gateway as a Sparkplug B edge node end to end: the real program polling two simulator
// programs on pseudo-terminals, a real mosquitto started by the test on 127.0.0.1, and a host
// that decodes every message with npm's sparkplug-payload and sends the commands.
#include "brokerprocess.h"
#include "gatewayprocess.h"
#include "simprocess.h"
#include "sparkplughost.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <httplib.h>
#include <memory>
#include <optional>

#ifndef ORVANE_GATEWAY
#error "ORVANE_GATEWAY must name the orvane-gateway program"
#endif

using namespace orvane::test;

namespace {

const QString kGroup = QStringLiteral("plant");
const QString kNode = QStringLiteral("hall");

// Every message of the node since its last NBIRTH up to the end, in order: its seq counts on by
// one (modulo 256) from the birth's 0.
bool seqWithoutGap(const QList<QJsonObject> &messages, QString &why)
{
    qint64 expected = -1;
    for (const QJsonObject &m : messages) {
        const QString kind = m.value("kind").toString();
        if (kind == "NDEATH" || kind == "NCMD" || kind == "DCMD" || kind.isEmpty())
            continue;
        const qint64 seq = m.value("seq").toInteger(-1);
        if (kind == "NBIRTH") {
            if (seq != 0) {
                why = "NBIRTH with seq " + QString::number(seq);
                return false;
            }
        } else if (expected < 0 || seq != expected) {
            why = kind + " " + m.value("device").toString() + " has seq " + QString::number(seq) +
                  ", expected " + QString::number(expected);
            return false;
        }
        expected = (seq + 1) % 256;
    }
    return true;
}

// A metric's value as the host knows it: from the device's birth and the data after it, where a
// read that failed (is_null) leaves the value before.
QJsonValue shown(const QList<QJsonObject> &messages, const QString &device, qint64 alias)
{
    QJsonValue v;
    for (const QJsonObject &d : messages) {
        if (d.value("device").toString() != device)
            continue;
        if (d.value("kind") == "DBIRTH")
            v = QJsonValue();
        if (d.value("kind") == "DBIRTH" || d.value("kind") == "DDATA") {
            const QJsonValue x = metricAliased(d, alias).value("value");
            if (!x.isUndefined() && !x.isNull())
                v = x;
        }
    }
    return v;
}

qint64 bdSeqOf(const QJsonObject &message)
{
    return metricNamed(message, "bdSeq").value("value").toInteger(-1);
}

} // namespace

class TestSparkplugE2e : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void birthsDataAndRebirth();
    void silentStationDiesAndIsBornAgain();
    void commandsWriteThroughTheGuardedPath();
    void deathOnKillAndTheNextBdSeq();
    void primaryHostOfflineHoldsTheData();
    void userAndPasswordFromTheirFile();

private:
    QString writeConfig(const QString &extra = {});
    std::unique_ptr<SparkplugHost> startHost();
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SimProcess> m_sim1, m_sim2;
    std::unique_ptr<BrokerProcess> m_broker;
};

void TestSparkplugE2e::initTestCase()
{
    if (!BrokerProcess::available())
        QSKIP("mosquitto and its clients are not installed");
    if (!SparkplugHost::available())
        QSKIP("Node.js is not installed");
}

void TestSparkplugE2e::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_sim1 =
        std::make_unique<SimProcess>(QStringList{"--station", "05", "--live", "--set", "D200=-4464",
                                                 "--set", "D201=-2", "--set", "D300=65000"},
                                     m_dir->filePath("line1"));
    m_sim2 = std::make_unique<SimProcess>(QStringList{"--station", "01", "--set", "D0=7"},
                                          m_dir->filePath("line2"));
    m_broker = std::make_unique<BrokerProcess>();
    QVERIFY(m_sim1->isReady() && m_sim2->isReady() && m_broker->isReady());
}

void TestSparkplugE2e::cleanup()
{
    m_sim1.reset();
    m_sim2.reset();
    m_broker.reset();
    m_dir.reset();
}

QString TestSparkplugE2e::writeConfig(const QString &extra)
{
    const QString text = QString(R"([[line]]
name = "line1"
port = "%1"
station = "05"
timeout_ms = 200
points = ["M0:2", "D200:1:int32", "D300:1:uint16"]

[[line.point]]
name = "count"
device = "D10"
unit = "pcs"

[[line.point]]
name = "tank/setpoint"
device = "D100"
scale = 0.1
unit = "l/min"
writable = true

[[line]]
name = "line2"
port = "%2"
station = "01"
timeout_ms = 200
points = ["D0"]

[record]
file = "%3"

[sparkplug]
broker = "%4"
group_id = "plant"
%5
)")
                             .arg(m_dir->filePath("line1"), m_dir->filePath("line2"),
                                  m_dir->filePath("plant.db"), m_broker->url(), extra);
    // The edge node is named after the file.
    const QString path = m_dir->filePath(kNode + ".toml");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write(text.toUtf8());
    return path;
}

std::unique_ptr<SparkplugHost> TestSparkplugE2e::startHost()
{
    auto host =
        std::make_unique<SparkplugHost>(ORVANE_SPARKPLUG_HOST, m_broker->url(), kGroup, kNode);
    if (!host->isReady())
        qWarning("%s", qPrintable(host->errors()));
    return host;
}

void TestSparkplugE2e::birthsDataAndRebirth()
{
    auto host = startHost();
    GatewayProcess gw(ORVANE_GATEWAY, writeConfig());
    auto births = [](const QList<QJsonObject> &m) {
        return !ofKind(m, "DBIRTH", "line1_05").isEmpty() &&
               !ofKind(m, "DBIRTH", "line2_01").isEmpty();
    };
    QVERIFY2(host->waitFor(births), qPrintable(gw.log + host->errors()));

    const QList<QJsonObject> first = host->messages();
    const QJsonObject nbirth = ofKind(first, "NBIRTH").first();
    QCOMPARE(nbirth.value("topic").toString(), QString("spBv1.0/plant/NBIRTH/hall"));
    QCOMPARE(bdSeqOf(nbirth), 0);
    QCOMPARE(metricNamed(nbirth, "Node Control/Rebirth").value("type").toString(),
             QString("Boolean"));

    // Every point with its type, unit and an alias of its own.
    const QJsonObject birth = ofKind(first, "DBIRTH", "line1_05").first();
    struct Row {
        const char *name, *type, *unit;
        std::optional<double> value; // the live count has none known
    };
    const Row rows[] = {
        {"M0", "Boolean", nullptr, 0},           {"M1", "Boolean", nullptr, 0},
        {"D200", "Int32", nullptr, -70000},      {"D300", "UInt16", nullptr, 65000},
        {"count", "Int16", "pcs", std::nullopt}, {"tank/setpoint", "Float", "l/min", 0}};
    QSet<qint64> aliases;
    for (const Row &r : rows) {
        const QJsonObject m = metricNamed(birth, r.name);
        QVERIFY2(!m.isEmpty(), r.name);
        QCOMPARE(m.value("type").toString(), QString(r.type));
        QCOMPARE(m.value("unit").toString(), r.unit ? QString(r.unit) : QString());
        aliases.insert(m.value("alias").toInteger(-1));
    }
    QCOMPARE(birth.value("metrics").toArray().size(), int(std::size(rows)));
    const QJsonObject other = ofKind(first, "DBIRTH", "line2_01").first();
    aliases.insert(metricNamed(other, "D0").value("alias").toInteger(-1));
    QCOMPARE(aliases.size(), int(std::size(rows)) + 1);
    QVERIFY(!aliases.contains(-1));

    // The values as shown, from the birth or, where a first read failed (is_null), the data
    // after it.
    for (const Row &r : rows) {
        const qint64 alias = metricNamed(birth, r.name).value("alias").toInteger();
        QVERIFY2(host->waitFor([&](const QList<QJsonObject> &m) {
            const QJsonValue v = shown(m, "line1_05", alias);
            return r.value ? (v.isBool() ? double(v.toBool()) : v.toDouble(-1e300)) == *r.value
                           : v.isDouble();
        }),
                 r.name);
    }
    const qint64 d0 = metricNamed(other, "D0").value("alias").toInteger();
    QVERIFY(host->waitFor(
        [&](const QList<QJsonObject> &m) { return shown(m, "line2_01", d0).toDouble() == 7; }));

    // The simulator's count comes as DDATA by alias only, each newer than the last.
    const qint64 count = metricNamed(birth, "count").value("alias").toInteger();
    auto counted = [count](const QList<QJsonObject> &m) {
        QList<double> values;
        for (const QJsonObject &d : ofKind(m, "DDATA", "line1_05")) {
            const QJsonObject metric = metricAliased(d, count);
            if (!metric.isEmpty() && metric.value("name").isNull())
                values << metric.value("value").toDouble();
        }
        return values.size() >= 3 && values[2] > values[0];
    };
    QVERIFY(host->waitFor(counted));
    // Only what changed: the quiet bit M0 is in no DDATA (once at most, where its first read
    // failed and the birth had it null).
    const qint64 m0 = metricNamed(birth, "M0").value("alias").toInteger();
    int quiet = 0;
    for (const QJsonObject &d : ofKind(host->messages(), "DDATA", "line1_05"))
        quiet += !metricAliased(d, m0).isEmpty();
    QVERIFY2(quiet <= 1, qPrintable(QString::number(quiet)));

    // A rebirth: NBIRTH again (the same session's bdSeq) and every DBIRTH after it.
    // A node command it does not know is refused and said.
    QVERIFY(host->send("ncmd Node_Control/Reboot Boolean true"));
    QVERIFY2(gw.waitLog("NCMD Node_Control/Reboot: not a command of this node; refused"),
             qPrintable(gw.log));
    QVERIFY(host->send("rebirth"));
    QVERIFY2(host->waitFor([](const QList<QJsonObject> &m) {
        return ofKind(m, "NBIRTH").size() == 2 && ofKind(m, "DBIRTH", "line1_05").size() == 2 &&
               ofKind(m, "DBIRTH", "line2_01").size() == 2;
    }),
             qPrintable(gw.log));
    QCOMPARE(bdSeqOf(ofKind(host->messages(), "NBIRTH").last()), 0);
    // Data goes on after the rebirth.
    const auto before = ofKind(host->messages(), "DDATA").size();
    QVERIFY(host->waitFor(
        [before](const QList<QJsonObject> &m) { return ofKind(m, "DDATA").size() > before + 2; }));
    QString why;
    QVERIFY2(seqWithoutGap(host->messages(), why), qPrintable(why));
}

void TestSparkplugE2e::silentStationDiesAndIsBornAgain()
{
    auto host = startHost();
    GatewayProcess gw(ORVANE_GATEWAY, writeConfig());
    QVERIFY2(host->waitFor([](const QList<QJsonObject> &m) {
        return !ofKind(m, "DBIRTH", "line2_01").isEmpty();
    }),
             qPrintable(gw.log));
    QCOMPARE(m_sim2->command("fault silent").left(2), QString("ok"));
    QVERIFY2(host->waitFor([](const QList<QJsonObject> &m) {
        return !ofKind(m, "DDEATH", "line2_01").isEmpty();
    }),
             qPrintable(gw.log));
    // The other line's device lives on.
    QVERIFY(ofKind(host->messages(), "DDEATH", "line1_05").isEmpty());
    m_sim2->command("set 01:D0=8");
    QCOMPARE(m_sim2->command("fault none").left(2), QString("ok"));
    QVERIFY(host->waitFor([](const QList<QJsonObject> &m) {
        const auto b = ofKind(m, "DBIRTH", "line2_01");
        return b.size() == 2 &&
               shown(m, "line2_01", metricNamed(b.last(), "D0").value("alias").toInteger()) == 8;
    }));
    QString why;
    QVERIFY2(seqWithoutGap(host->messages(), why), qPrintable(why));
}

void TestSparkplugE2e::commandsWriteThroughTheGuardedPath()
{
    auto host = startHost();
    GatewayProcess gw(ORVANE_GATEWAY, writeConfig("\n[web]\nlisten = \"127.0.0.1:0\"\n"));
    QVERIFY(host->waitFor(
        [](const QList<QJsonObject> &m) { return !ofKind(m, "DBIRTH", "line1_05").isEmpty(); }));
    const qint64 setpoint =
        metricNamed(ofKind(host->messages(), "DBIRTH", "line1_05").first(), "tank/setpoint")
            .value("alias")
            .toInteger();

    // A write by name lands as the raw value, and its result comes back in DDATA by alias.
    QVERIFY(host->send("dcmd line1_05 tank/setpoint Float 12.5"));
    QVERIFY2(gw.waitLog("wrote 12.5 to 05:D100 from sparkplug"), qPrintable(gw.log));
    QCOMPARE(m_sim1->command("get 05:D100"), QString("ok 05:D100=125"));
    QVERIFY(host->waitFor([setpoint](const QList<QJsonObject> &m) {
        for (const QJsonObject &d : ofKind(m, "DDATA", "line1_05"))
            if (metricAliased(d, setpoint).value("value").toDouble() == 12.5)
                return true;
        return false;
    }));
    // By alias as well.
    QVERIFY(host->send(QString("dcmdalias line1_05 %1 Float 3").arg(setpoint)));
    QVERIFY2(gw.waitLog("wrote 3 to 05:D100 from sparkplug"), qPrintable(gw.log));

    // Refused, each said, and nothing reaches the station: a point that is not writable, a
    // value between two of the scale's steps, one out of range, a metric the device lacks.
    const char *refused[][2] = {
        {"dcmd line1_05 count Int16 5", "05:D10 is not writable"},
        {"dcmd line1_05 tank/setpoint Float 1.25", "DCMD line1_05 'tank/setpoint'"},
        {"dcmd line1_05 tank/setpoint Float 99999", "DCMD line1_05 'tank/setpoint'"},
        {"dcmd line1_05 nothing Int16 5", "no such metric"},
        {"dcmd line9_05 count Int16 5", "no such device"},
    };
    int said = 0;
    for (const auto &r : refused) {
        QVERIFY(host->send(r[0]));
        QVERIFY2(gw.waitLog(r[1]), r[0]);
        QVERIFY2(gw.waitLog("refused", ++said), qPrintable(gw.log));
    }
    QCOMPARE(m_sim1->command("get 05:D100"), QString("ok 05:D100=30"));
    QVERIFY(gw.log.count("from sparkplug") == 2);

    // The node's messages on the page's metrics.
    const QRegularExpression lead("web: serving http on 127.0.0.1:(\\d+)");
    QVERIFY2(gw.waitLog("web: serving http"), qPrintable(gw.log));
    httplib::Client page("127.0.0.1", lead.match(gw.log).captured(1).toInt());
    const auto metrics = page.Get("/metrics");
    QVERIFY(metrics && metrics->status == 200);
    const QRegularExpression sent("orvane_output_sent_total\\{output=\"sparkplug\"\\} (\\d+)");
    const auto m = sent.match(QString::fromStdString(metrics->body));
    QVERIFY2(m.hasMatch(), metrics->body.c_str());
    QVERIFY(m.captured(1).toInt() >= ofKind(host->messages(), "DBIRTH").size() + 1);
}

void TestSparkplugE2e::deathOnKillAndTheNextBdSeq()
{
    auto host = startHost();
    const QString config = writeConfig();
    qint64 bdSeq = -1;
    {
        GatewayProcess gw(ORVANE_GATEWAY, config);
        QVERIFY(host->waitFor(
            [](const QList<QJsonObject> &m) { return !ofKind(m, "NBIRTH").isEmpty(); }));
        bdSeq = bdSeqOf(ofKind(host->messages(), "NBIRTH").first());
        gw.signal(SIGKILL);
        QCOMPARE(gw.finished(10000), -1);
    }
    // The broker's will: NDEATH with the birth's bdSeq.
    QVERIFY(
        host->waitFor([](const QList<QJsonObject> &m) { return !ofKind(m, "NDEATH").isEmpty(); }));
    QCOMPARE(bdSeqOf(ofKind(host->messages(), "NDEATH").first()), bdSeq);

    // The next run's session is one higher; a clean end sends its death itself.
    GatewayProcess gw(ORVANE_GATEWAY, config);
    QVERIFY(
        host->waitFor([](const QList<QJsonObject> &m) { return ofKind(m, "NBIRTH").size() == 2; }));
    QCOMPARE(bdSeqOf(ofKind(host->messages(), "NBIRTH").last()), bdSeq + 1);
    // A reload ends the session (its death) and begins the next, with the next bdSeq.
    gw.signal(SIGHUP);
    QVERIFY(
        host->waitFor([](const QList<QJsonObject> &m) { return ofKind(m, "NBIRTH").size() == 3; }));
    QCOMPARE(ofKind(host->messages(), "NDEATH").size(), 2);
    QCOMPARE(bdSeqOf(ofKind(host->messages(), "NDEATH").last()), bdSeq + 1);
    QCOMPARE(bdSeqOf(ofKind(host->messages(), "NBIRTH").last()), bdSeq + 2);
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(20000), 0);
    QVERIFY(
        host->waitFor([](const QList<QJsonObject> &m) { return ofKind(m, "NDEATH").size() == 3; }));
    QCOMPARE(bdSeqOf(ofKind(host->messages(), "NDEATH").last()), bdSeq + 2);
}

void TestSparkplugE2e::primaryHostOfflineHoldsTheData()
{
    auto host = startHost();
    QVERIFY(host->send("state scada offline"));
    const QString config = writeConfig("primary_host = \"scada\"");
    // The count moves on while the host is away, over a restart: nothing is born meanwhile.
    qint64 restartedAt = 0;
    for (int run = 0; run < 2; ++run) {
        auto gw = std::make_unique<GatewayProcess>(ORVANE_GATEWAY, config);
        QVERIFY2(gw->waitLog("sparkplug: connected"), qPrintable(gw->log));
        const int frames = m_sim1->framesReceived();
        QVERIFY(QTest::qWaitFor([&] { return m_sim1->framesReceived() > frames + 30; }, 15000));
        QVERIFY(ofKind(host->messages(), "NBIRTH").isEmpty());
        QVERIFY(ofKind(host->messages(), "DDATA").isEmpty());
        if (run == 1) {
            QVERIFY(host->send("state scada online"));
            QVERIFY2(host->waitFor([](const QList<QJsonObject> &m) {
                return !ofKind(m, "NBIRTH").isEmpty() && !ofKind(m, "DBIRTH", "line1_05").isEmpty();
            }),
                     qPrintable(gw->log));
            break;
        }
        gw->signal(SIGTERM);
        QCOMPARE(gw->finished(20000), 0);
        restartedAt = QDateTime::currentMSecsSinceEpoch();
    }
    // What was read meanwhile, in the first run too, follows the births marked historical,
    // oldest first.
    const qint64 count =
        metricNamed(ofKind(host->messages(), "DBIRTH", "line1_05").first(), "count")
            .value("alias")
            .toInteger();
    QVERIFY(host->waitFor([&](const QList<QJsonObject> &m) {
        QList<qint64> held;
        for (const QJsonObject &d : ofKind(m, "DDATA", "line1_05"))
            for (const QJsonValue &v : d.value("metrics").toArray())
                if (v.toObject().value("historical").toBool() &&
                    v.toObject().value("alias").toInteger() == count)
                    held << v.toObject().value("timestamp").toInteger();
        return held.size() >= 4 && std::is_sorted(held.begin(), held.end()) &&
               held.first() < restartedAt && held.last() > restartedAt;
    }));
    QString why;
    QVERIFY2(seqWithoutGap(host->messages(), why), qPrintable(why));
}

void TestSparkplugE2e::userAndPasswordFromTheirFile()
{
    // A broker that lets in one user: the node's password comes from its file and is never
    // shown; a wrong one is a refusal that is not tried again.
    BrokerProcess::Config bc;
    bc.passwordFile = m_dir->filePath("passwd");
    QVERIFY(BrokerProcess::makePasswordFile(bc.passwordFile, "gw", "s3cret-Right"));
    m_broker = std::make_unique<BrokerProcess>(bc);
    QVERIFY(m_broker->isReady());
    struct Row {
        const char *password, *said;
    };
    for (const Row r : {Row{"s3cret-Right", "sparkplug: connected as plant/hall"},
                        Row{"s3cret-Wrong", "; not trying again"}}) {
        const QString pw = m_dir->filePath("gw.pw");
        QFile f(pw);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(r.password) + "\n");
        f.close();
        GatewayProcess gw(ORVANE_GATEWAY,
                          writeConfig("username = \"gw\"\npassword_file = \"" + pw + "\""));
        QVERIFY2(gw.waitLog(r.said), qPrintable(gw.log));
        gw.signal(SIGTERM);
        QCOMPARE(gw.finished(20000), 0);
        QVERIFY2(!gw.log.contains("s3cret"), qPrintable(gw.log));
    }
}

QTEST_GUILESS_MAIN(TestSparkplugE2e)
#include "tst_sparkplug_e2e.moc"
