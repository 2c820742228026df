// orvane-link publish end to end: the real program on the real serial backend against the
// simulator program on a pseudo-terminal, publishing to a real mosquitto broker that the test
// starts on 127.0.0.1, read back with mosquitto_sub.
#include "brokerprocess.h"
#include "simprocess.h"
#include "tinyserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <sqlite3.h>

#ifndef ORVANE_LINK
#error "ORVANE_LINK must name the orvane-link program"
#endif

using namespace orvane::test;

namespace {

// orvane-link publish running in the background, its standard error collected.
class Publish {
public:
    Publish(const QString &com1, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORVANE_COM1", com1);
        m_p.setProcessEnvironment(env);
        m_p.setStandardInputFile(QProcess::nullDevice());
        m_p.setReadChannel(QProcess::StandardError);
        m_p.start(QStringLiteral(ORVANE_LINK), QStringList{"publish"} + args);
        m_p.waitForStarted(5000);
    }
    ~Publish()
    {
        if (m_p.state() != QProcess::NotRunning) {
            m_p.kill();
            m_p.waitForFinished(5000);
        }
    }
    // Ends it as SIGTERM does, or as SIGKILL does; its exit status (-1 when it did not end).
    int end(bool kill = false)
    {
        if (m_p.state() != QProcess::NotRunning)
            kill ? m_p.kill() : m_p.terminate();
        return finished();
    }
    int finished(int limitMs = 30000)
    {
        // One that has ended already (seen while its standard error was read) is not waited for:
        // a wait would find nothing to wait for and say it did not end.
        if (m_p.error() == QProcess::FailedToStart ||
            (m_p.state() != QProcess::NotRunning && !m_p.waitForFinished(limitMs)))
            return -1;
        err += QString::fromUtf8(m_p.readAllStandardError());
        out += QString::fromUtf8(m_p.readAllStandardOutput());
        return m_p.exitStatus() == QProcess::NormalExit ? m_p.exitCode() : -1;
    }
    // Waits until standard error holds the text.
    bool waitErr(const QString &text, int limitMs = 20000)
    {
        QDeadlineTimer deadline(limitMs);
        while (!err.contains(text) && !deadline.hasExpired() &&
               m_p.state() != QProcess::NotRunning) {
            m_p.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 500)));
            err += QString::fromUtf8(m_p.readAllStandardError());
        }
        return err.contains(text);
    }
    QString err, out;

private:
    QProcess m_p;
};

// One message of a subscriber's lines: "RETAIN TOPIC PAYLOAD".
struct Line {
    bool retained;
    QString topic;
    QString payload;
};
Line parse(const QString &line)
{
    const QStringList f = line.split(' ');
    return {f.value(0) == "1", f.value(1), f.mid(2).join(' ')};
}
QJsonObject json(const QString &payload)
{
    return QJsonDocument::fromJson(payload.toUtf8()).object();
}
// The payloads on one topic, in the order they came.
QStringList payloadsOn(const QStringList &lines, const QString &topic)
{
    QStringList out;
    for (const QString &l : lines) {
        const Line m = parse(l);
        if (m.topic == topic)
            out << m.payload;
    }
    return out;
}
auto hasOn(const QString &topic, const QString &payload)
{
    return [=](const QStringList &lines) { return payloadsOn(lines, topic).contains(payload); };
}
auto hasValueOn(const QString &topic, double value)
{
    return [=](const QStringList &lines) {
        for (const QString &p : payloadsOn(lines, topic))
            if (json(p).value("value").toDouble() == value)
                return true;
        return false;
    };
}

// Rows of the recorder's file: (time, value) in id order.
QStringList rowsOf(const QString &path)
{
    QStringList out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(db, "SELECT time, value FROM sample ORDER BY id", -1, &q, nullptr);
    while (q && sqlite3_step(q) == SQLITE_ROW)
        out << QString("%1 %2")
                   .arg(reinterpret_cast<const char *>(sqlite3_column_text(q, 0)))
                   .arg(sqlite3_column_int(q, 1));
    sqlite3_finalize(q);
    sqlite3_close(db);
    return out;
}

int writesReceived(const SimProcess &sim)
{
    QFile log(sim.logPath());
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    int n = 0;
    while (!log.atEnd()) {
        const QByteArray l = log.readLine();
        n += l.contains("\"dir\":\"rx\"") &&
             (l.contains("\"command\":\"WW\"") || l.contains("\"command\":\"BW\""));
    }
    return n;
}

#define REQUIRE_BROKER()                                                                           \
    do {                                                                                           \
        if (!BrokerProcess::available())                                                           \
            QSKIP("mosquitto and its clients are not installed (scripts/setup-debian.sh)");        \
    } while (0)

#define CHECK_END(pub, expected)                                                                   \
    do {                                                                                           \
        const int status_ = (pub).end();                                                           \
        QVERIFY2(status_ == (expected),                                                            \
                 qPrintable(QString("status %1, stderr: %2").arg(status_).arg((pub).err)));        \
    } while (0)

} // namespace

class TestPublishProgram : public QObject {
    Q_OBJECT
private slots:
    void valuesTopicsAndStatus();
    void willWhenKilled();
    void nothingLostAcrossABrokerRestart();
    void memoryQueueAcrossARestart();
    void guardedWrites();
    void typedWrites();
    void brokerRefusesAMessage();
    void passwords_data();
    void passwords();
    void tls_data();
    void tls();
    void usageErrors_data();
    void usageErrors();
    void brokerNeverReached();
};

void TestPublishProgram::valuesTopicsAndStatus()
{
    REQUIRE_BROKER();
    BrokerProcess broker;
    QVERIFY2(broker.isReady(), qPrintable(broker.log()));
    SimProcess sim(
        {"--station", "05,01", "--set", "05:D100=123", "--set", "05:D101=-5", "--set", "01:M1=1"});
    QVERIFY(sim.isReady());
    Subscriber sub(broker, "plant/l1/#");
    QVERIFY(sub.isSubscribed());
    Publish pub(sim.link(),
                {"05:D100:2", "01:M0:2", "--broker", broker.url(), "--topic", "plant/l1"});
    const QDateTime started = QDateTime::currentDateTimeUtc();
    QVERIFY2(sub.waitFor([](const QStringList &l) {
        return !payloadsOn(l, "plant/l1/01/M1").isEmpty() &&
               !payloadsOn(l, "plant/l1/05/D101").isEmpty();
    }),
             qPrintable(sub.lines().join('\n')));
    const QStringList lines = sub.lines();
    QCOMPARE(payloadsOn(lines, "plant/l1/status"), QStringList{"online"});
    const struct {
        const char *topic;
        double value;
    } expected[] = {{"plant/l1/05/D100", 123},
                    {"plant/l1/05/D101", -5},
                    {"plant/l1/01/M0", 0},
                    {"plant/l1/01/M1", 1}};
    for (const auto &e : expected) {
        const QStringList p = payloadsOn(lines, e.topic);
        QCOMPARE(p.size(), 1);
        const QJsonObject o = json(p[0]);
        QCOMPARE(o.keys(), (QStringList{"status", "time", "value"}));
        QCOMPARE(o.value("value").toDouble(), e.value);
        QCOMPARE(o.value("status").toString(), "ok");
        const QDateTime t = QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs);
        QVERIFY(o.value("time").toString().endsWith('Z'));
        QVERIFY2(qAbs(t.msecsTo(started)) < 10000, qPrintable(o.value("time").toString()));
    }
    // A change goes out; unchanged values do not.
    QCOMPARE(sim.command("set 05:D100=124"), "ok");
    QVERIFY(sub.waitFor(hasValueOn("plant/l1/05/D100", 124)));
    QCOMPARE(payloadsOn(sub.lines(), "plant/l1/05/D101").size(), 1);

    CHECK_END(pub, 0);
    QVERIFY(sub.waitFor(hasOn("plant/l1/status", "offline")));
    QVERIFY2(pub.err.contains("publish: connected to " + broker.url()), qPrintable(pub.err));
    QVERIFY2(pub.err.contains(" dropped"), qPrintable(pub.err));

    // What a newcomer is given: the last values and the status, retained.
    Subscriber late(broker, "plant/l1/#");
    QVERIFY(late.waitFor([](const QStringList &l) {
        return !payloadsOn(l, "plant/l1/05/D100").isEmpty() &&
               !payloadsOn(l, "plant/l1/status").isEmpty();
    }));
    for (const QString &l : late.lines())
        QVERIFY2(parse(l).retained, qPrintable(l));
    QCOMPARE(json(payloadsOn(late.lines(), "plant/l1/05/D100").value(0)).value("value").toDouble(),
             124.0);
    QCOMPARE(payloadsOn(late.lines(), "plant/l1/status"), QStringList{"offline"});
}

void TestPublishProgram::willWhenKilled()
{
    REQUIRE_BROKER();
    BrokerProcess broker;
    QVERIFY(broker.isReady());
    SimProcess sim({"--station", "05"});
    QVERIFY(sim.isReady());
    Subscriber sub(broker, "plant/l1/status");
    QVERIFY(sub.isSubscribed());
    Publish pub(sim.link(), {"05:D100", "--broker", broker.url(), "--topic", "plant/l1"});
    QVERIFY(sub.waitFor(hasOn("plant/l1/status", "online")));
    pub.end(true);
    // The broker sends the will: the publisher itself had no chance to.
    QVERIFY2(sub.waitFor(hasOn("plant/l1/status", "offline")), qPrintable(sub.lines().join('\n')));
    QVERIFY(!pub.err.contains(" samples, "));
}

void TestPublishProgram::nothingLostAcrossABrokerRestart()
{
    REQUIRE_BROKER();
    BrokerProcess::Config config;
    config.persistence = true;
    BrokerProcess broker(config);
    QVERIFY(broker.isReady());
    SimProcess sim({"--station", "05", "--live"});
    QVERIFY(sim.isReady());
    QTemporaryDir dir;
    const QString db = dir.filePath("plant.db");
    Subscriber::Options durable;
    durable.topic = "plant/l1/05/D10";
    durable.clientId = QString("orvane-test-durable-%1").arg(QCoreApplication::applicationPid());
    durable.durable = true;
    auto sub = std::make_unique<Subscriber>(broker, durable);
    QVERIFY(sub->isSubscribed());
    Publish pub(sim.link(), {"05:D10", "--every-sample", "--interval", "50", "--db", db, "--broker",
                             broker.url(), "--topic", "plant/l1"});
    QVERIFY(sub->waitFor([](const QStringList &l) { return l.size() >= 5; }));

    broker.stop();
    const int atStop = rowsOf(db).size();
    // Samples go on into the file while the broker is away.
    QDeadlineTimer deadline(20000);
    while (rowsOf(db).size() < atStop + 20 && !deadline.hasExpired())
        QTest::qWait(20);
    QVERIFY(rowsOf(db).size() >= atStop + 20);
    QVERIFY2(broker.start(), qPrintable(broker.log()));

    // Every sample of the outage comes through, with its own time, in order.
    const QStringList outage = rowsOf(db);
    auto received = [](const QStringList &lines) {
        QStringList got;
        for (const QString &l : lines) {
            const QJsonObject o = json(parse(l).payload);
            got << QString("%1 %2").arg(o.value("time").toString()).arg(o.value("value").toInt());
        }
        return got;
    };
    QVERIFY2(sub->waitFor(
                 [&](const QStringList &lines) {
                     const QStringList list = received(lines);
                     const QSet<QString> got(list.begin(), list.end());
                     for (const QString &r : outage)
                         if (!got.contains(r))
                             return false;
                     return true;
                 },
                 30000),
             qPrintable(pub.err));
    CHECK_END(pub, 0);
    QVERIFY(pub.err.contains("broker away"));

    // After the end, everything the file holds has been published, in id order (a sample may
    // come twice across the restart: at least once, never out of order after its first time).
    sub->waitFor(
        [&](const QStringList &lines) { return received(lines).contains(rowsOf(db).last()); });
    const QStringList all = rowsOf(db), got = received(sub->lines());
    int at = 0;
    for (const QString &r : all) {
        const int i = got.indexOf(r, at);
        QVERIFY2(i >= 0, qPrintable("not received: " + r));
        at = i;
    }
}

void TestPublishProgram::memoryQueueAcrossARestart()
{
    REQUIRE_BROKER();
    BrokerProcess broker;
    QVERIFY(broker.isReady());
    SimProcess sim({"--station", "05", "--live"});
    QVERIFY(sim.isReady());
    Publish pub(sim.link(), {"05:D10", "--every-sample", "--interval", "20", "--queue", "5",
                             "--broker", broker.url(), "--topic", "plant/l1"});
    QVERIFY(pub.waitErr("connected to"));
    broker.stop();
    QVERIFY2(pub.waitErr("the queue is full (5 messages): dropping the oldest"),
             qPrintable(pub.err));
    QVERIFY(broker.start());
    QVERIFY2(pub.waitErr("messages were dropped while the broker was away"), qPrintable(pub.err));
    // What was dropped was never delivered: the run did not do what was asked.
    // The count is on the status topic for whoever looks, retained.
    Subscriber sub(broker, "plant/l1/status/#");
    QVERIFY(sub.waitFor([](const QStringList &l) {
        const QStringList p = payloadsOn(l, "plant/l1/status/dropped");
        return !p.isEmpty() && p[0].toInt() > 0;
    }));
    QVERIFY(parse(sub.lines().value(0)).retained);
    CHECK_END(pub, 1);
    QVERIFY2(pub.err.contains("messages were never delivered"), qPrintable(pub.err));
    const int dropped = payloadsOn(sub.lines(), "plant/l1/status/dropped").last().toInt();
    const auto summary = QRegularExpression(", (\\d+) dropped").match(pub.err);
    QVERIFY2(summary.hasMatch() && summary.captured(1).toInt() >= dropped, qPrintable(pub.err));
}

void TestPublishProgram::guardedWrites()
{
    REQUIRE_BROKER();
    BrokerProcess broker;
    QVERIFY(broker.isReady());
    SimProcess sim({"--station", "05", "--set", "05:D100=1", "--set", "05:D101=2"});
    QVERIFY(sim.isReady());
    Subscriber sub(broker, "plant/l1/#");
    QVERIFY(sub.isSubscribed());
    auto publishOn = [&] {
        return std::make_unique<Publish>(
            sim.link(), QStringList{"05:D100:2", "--writable", "05:D101", "--writable", "05:M0:8",
                                    "--broker", broker.url(), "--topic", "plant/l1"});
    };
    auto pub = publishOn();
    QVERIFY(sub.waitFor(hasOn("plant/l1/status", "online")));
    QVERIFY(sub.waitFor(hasValueOn("plant/l1/05/D101", 2)));
    auto send = [&](const QString &topic, const QString &payload, bool retain = false) {
        QStringList args{"-h", "127.0.0.1", "-p", QString::number(broker.port()),
                         "-q", "1",         "-t", topic,
                         "-m", payload};
        if (retain)
            args << "-r";
        QProcess p;
        p.start("mosquitto_pub", args);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 0);
    };
    // Sends a set message and waits for the result it brings.
    auto setAndResult = [&](const QString &topic, const QString &payload) {
        const QString on = topic + "/result";
        const qsizetype before = payloadsOn(sub.lines(), on).size();
        send(topic, payload);
        sub.waitFor([&](const QStringList &l) { return payloadsOn(l, on).size() > before; });
        return json(payloadsOn(sub.lines(), on).value(before));
    };

    QCOMPARE(setAndResult("plant/l1/05/D101/set", "77").value("result").toString(), "ok");
    QCOMPARE(sim.command("get 05:D101"), "ok 05:D101=77");
    QVERIFY(sub.waitFor(hasValueOn("plant/l1/05/D101", 77)));
    QCOMPARE(setAndResult("plant/l1/05/M7/set", "{\"value\": 1}").value("result").toString(), "ok");
    QCOMPARE(sim.command("get 05:M7"), "ok 05:M7=1");
    QCOMPARE(writesReceived(sim), 2);

    // Refused, with nothing sent to the station.
    const struct {
        const char *topic, *payload, *reason;
    } refused[] = {
        {"plant/l1/05/D100/set", "5", "no point writable from the broker"},
        {"plant/l1/05/M8/set", "1", "no point writable from the broker"},
        {"plant/l1/01/D101/set", "5", "no point writable from the broker"},
        // Other spellings of a writable point's topic.
        {"plant/l1/05/d101/set", "5", "no point writable from the broker"},
        {"plant/l1/05/D0101/set", "5", "no point writable from the broker"},
        {"plant/l1/5/D101/set", "5", "no point writable from the broker"},
        {"plant/l1/05/D101/set", "70000", "bad value '70000'"},
        {"plant/l1/05/D101/set", "1.5", "bad value '1.5'"},
        {"plant/l1/05/M7/set", "2", "bad value '2'"},
    };
    for (const auto &c : refused) {
        const QJsonObject r = setAndResult(c.topic, c.payload);
        QCOMPARE(r.value("result").toString(), "refused");
        QVERIFY2(r.value("reason").toString().contains(c.reason),
                 qPrintable(r.value("reason").toString()));
    }
    QCOMPARE(writesReceived(sim), 2);
    QCOMPARE(sim.command("get 05:D100"), "ok 05:D100=1");

    // A retained set message writes nothing, now or when the publisher comes again.
    send("plant/l1/05/D101/set", "55", true);
    QVERIFY(sub.waitFor([&](const QStringList &l) {
        for (const QString &p : payloadsOn(l, "plant/l1/05/D101/set/result"))
            if (json(p).value("reason").toString().contains("retained"))
                return true;
        return false;
    }));
    CHECK_END(*pub, 0);
    pub = publishOn();
    QVERIFY(sub.waitFor([&](const QStringList &l) {
        int n = 0;
        for (const QString &p : payloadsOn(l, "plant/l1/05/D101/set/result"))
            n += json(p).value("reason").toString().contains("retained");
        return n >= 2;
    }));
    CHECK_END(*pub, 0);
    QCOMPARE(writesReceived(sim), 2);
    QCOMPARE(sim.command("get 05:D101"), "ok 05:D101=77");
    // Every write asked for is on standard error with its outcome.
    QVERIFY(pub->err.contains("ignored: a retained set message is never written"));
}

void TestPublishProgram::typedWrites()
{
    REQUIRE_BROKER();
    BrokerProcess broker;
    QVERIFY(broker.isReady());
    SimProcess sim({"--station", "05", "--set", "05:D300=0", "--set", "05:D301=7"});
    QVERIFY(sim.isReady());
    Subscriber sub(broker, "plant/l1/#");
    QVERIFY(sub.isSubscribed());
    const QStringList points{"05:D300:1:int32", "05:D310:1:float32", "05:D320:1:uint16"};
    QStringList args = points;
    for (const QString &p : points)
        args << "--writable" << p;
    Publish pub(sim.link(), args + QStringList{"--broker", broker.url(), "--topic", "plant/l1"});
    QVERIFY(sub.waitFor(hasOn("plant/l1/status", "online")));
    QVERIFY(sub.waitFor(hasValueOn("plant/l1/05/D300", 7 * 65536)));
    const struct {
        const char *device, *payload;
        double published;
        const char *words; // the registers after the write
    } cases[] = {
        // Both words of the pair, the low word in the first register.
        {"D300", "5", 5, "ok 05:D300=5 ok 05:D301=0"},
        {"D310", "21.5", 21.5, "ok 05:D310=0 ok 05:D311=16812"},
        {"D320", "40000", 40000, "ok 05:D320=40000"},
    };
    for (const auto &c : cases) {
        const QString topic = QString("plant/l1/05/%1/set").arg(c.device);
        QProcess p;
        p.start("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-q",
                                  "1", "-t", topic, "-m", c.payload});
        QVERIFY(p.waitForFinished(10000));
        QVERIFY2(sub.waitFor([&](const QStringList &l) {
            return !payloadsOn(l, topic + "/result").isEmpty();
        }),
                 qPrintable(pub.err));
        const QJsonObject r = json(payloadsOn(sub.lines(), topic + "/result").value(0));
        QCOMPARE(r.value("result").toString(), "ok");
        QCOMPARE(r.value("value").toString(), QString(c.payload));
        QVERIFY(sub.waitFor(hasValueOn(QString("plant/l1/05/%1").arg(c.device), c.published)));
        QStringList words;
        words << sim.command(QString("get 05:%1").arg(c.device));
        if (QString(c.device) != "D320")
            words << sim.command(QString("get 05:D%1").arg(QString(c.device).mid(1).toInt() + 1));
        QCOMPARE(words.join(' '), QString(c.words));
    }
    CHECK_END(pub, 0);
}

void TestPublishProgram::brokerRefusesAMessage()
{
    // The broker's access rules refuse one point's topic: its PUBACK carries "not authorized",
    // which is no delivery.
    REQUIRE_BROKER();
    QTemporaryDir dir;
    QFile acl(dir.filePath("acl"));
    QVERIFY(acl.open(QIODevice::WriteOnly));
    acl.write("topic readwrite plant/l1/status\ntopic readwrite plant/l1/05/D100\n"
              "topic read plant/l1/+/+/set\n");
    acl.close();
    BrokerProcess::Config config;
    config.extra = {"acl_file " + acl.fileName()};
    BrokerProcess broker(config);
    QVERIFY2(broker.isReady(), qPrintable(broker.log()));
    SimProcess sim({"--station", "05"});
    QVERIFY(sim.isReady());
    // Ended once the refusal is in, not after a time: a run that ended before the broker had
    // answered would have reached no broker at all.
    Publish pub(sim.link(), {"05:D100:2", "--broker", broker.url(), "--topic", "plant/l1"});
    QVERIFY2(pub.waitErr("the broker refused a message on plant/l1/05/D101: Not authorized"),
             qPrintable(pub.err));
    CHECK_END(pub, 1);
    QVERIFY2(pub.err.contains("1 messages published, 0 dropped, 1 refused by the broker"),
             qPrintable(pub.err));
    QVERIFY2(pub.err.contains("1 messages were never delivered"), qPrintable(pub.err));
}

void TestPublishProgram::passwords_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");
    QTest::newRow("right password") << "s3cret-Right" << 0;
    QTest::newRow("wrong password") << "s3cret-Wrong" << 3;
}

void TestPublishProgram::passwords()
{
    REQUIRE_BROKER();
    QFETCH(QString, password);
    QFETCH(int, status);
    QTemporaryDir dir;
    BrokerProcess::Config config;
    config.passwordFile = dir.filePath("passwd");
    QVERIFY(BrokerProcess::makePasswordFile(config.passwordFile, "line1", "s3cret-Right"));
    BrokerProcess broker(config);
    QVERIFY(broker.isReady());
    SimProcess sim({"--station", "05"});
    QVERIFY(sim.isReady());
    QFile pw(dir.filePath("line1.pw"));
    QVERIFY(pw.open(QIODevice::WriteOnly));
    pw.write(password.toUtf8() + "\n");
    pw.close();
    Publish pub(sim.link(), {"05:D100", "--broker", broker.url(), "--topic", "plant/l1",
                             "--username", "line1", "--password-file", pw.fileName()});
    // Let in, it runs until it is ended; refused, it ends by itself.
    if (status == 0) {
        QVERIFY2(pub.waitErr("connected to"), qPrintable(pub.err));
        CHECK_END(pub, 0);
    } else {
        QVERIFY2(pub.finished() == status, qPrintable(pub.err));
        QVERIFY2(pub.err.contains("refused the connection: Not authorized"), qPrintable(pub.err));
    }
    QVERIFY(!pub.err.contains(password) && !pub.out.contains(password));
}

void TestPublishProgram::tls_data()
{
    QTest::addColumn<bool>("withCa");
    QTest::addColumn<bool>("withCert");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("CA and client certificate") << true << true << 0 << "connected to mqtts://";
    QTest::newRow("no CA: the system's does not know it")
        << false << true << 3 << "certificate verify failed";
    QTest::newRow("no client certificate") << true << false << 3 << "certificate required";
}

void TestPublishProgram::tls()
{
    REQUIRE_BROKER();
    QFETCH(bool, withCa);
    QFETCH(bool, withCert);
    QFETCH(int, status);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const auto certs = BrokerProcess::makeCertificates(dir.path());
    QVERIFY(certs.ok);
    BrokerProcess::Config config;
    config.cafile = certs.ca;
    config.certfile = certs.serverCert;
    config.keyfile = certs.serverKey;
    config.requireCertificate = true;
    BrokerProcess broker(config);
    QVERIFY2(broker.isReady(), qPrintable(broker.log()));
    SimProcess sim({"--station", "05", "--set", "05:D100=42"});
    QVERIFY(sim.isReady());
    Subscriber::Options so;
    so.topic = "plant/l1/#";
    so.tls = {"--cafile", certs.ca, "--cert", certs.clientCert, "--key", certs.clientKey};
    Subscriber sub(broker, so);
    QVERIFY(sub.isSubscribed());
    QStringList args{"05:D100", "--broker", broker.url(), "--topic", "plant/l1"};
    if (withCa)
        args << "--cafile" << certs.ca;
    if (withCert)
        args << "--cert" << certs.clientCert << "--key" << certs.clientKey;
    Publish pub(sim.link(), args);
    if (status == 0) {
        QVERIFY(sub.waitFor(hasValueOn("plant/l1/05/D100", 42)));
        CHECK_END(pub, 0);
    } else {
        QCOMPARE(pub.finished(), status);
        QVERIFY(payloadsOn(sub.lines(), "plant/l1/05/D100").isEmpty());
    }
    QVERIFY2(pub.err.contains(message), qPrintable(pub.err));
}

void TestPublishProgram::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    const QString b = "mqtt://127.0.0.1:1";
    QTest::newRow("no broker") << QStringList{"publish", "D100", "--topic", "p"}
                               << "needs --broker";
    QTest::newRow("bad broker") << QStringList{"publish", "D100",    "--broker",
                                               "tcp://h", "--topic", "p"}
                                << "bad broker";
    QTest::newRow("no topic") << QStringList{"publish", "D100", "--broker", b} << "needs --topic";
    QTest::newRow("wildcard topic")
        << QStringList{"publish", "D100", "--broker", b, "--topic", "p/#"} << "bad --topic";
    QTest::newRow("password in the broker URL")
        << QStringList{"publish", "D100", "--broker", "mqtt://line1:s3cret@127.0.0.1:1",
                       "--topic", "p"}
        << "give --username NAME and --password-file FILE";
    QTest::newRow("control character in the topic")
        << QStringList{"publish", "D100", "--broker", b, "--topic", "p\x01x"}
        << "control characters";
    QTest::newRow("empty topic level")
        << QStringList{"publish", "D100", "--broker", b, "--topic", "p//x"} << "empty level";
    QTest::newRow("the broker's own topics")
        << QStringList{"publish", "D100", "--broker", b, "--topic", "$SYS/x"} << "broker's own";
    QTest::newRow("qos 2") << QStringList{"publish", "D100", "--broker", b,
                                          "--topic", "p",    "--qos",    "2"}
                           << "bad --qos";
    QTest::newRow("password without user")
        << QStringList{"publish", "D100", "--broker",        b,
                       "--topic", "p",    "--password-file", "/etc/hostname"}
        << "needs --username";
    QTest::newRow("unreadable password file") << QStringList{"publish",         "D100",
                                                             "--broker",        b,
                                                             "--topic",         "p",
                                                             "--username",      "u",
                                                             "--password-file", "/nonexistent/pw"}
                                              << "cannot be read";
    QTest::newRow("CA without TLS") << QStringList{"publish", "D100", "--broker", b,
                                                   "--topic", "p",    "--cafile", "/etc/hostname"}
                                    << "mqtts:// broker only";
    QTest::newRow("heartbeat and every sample")
        << QStringList{"publish",     "D100", "--broker",      b, "--topic", "p",
                       "--heartbeat", "5",    "--every-sample"}
        << "do not go together";
    QTest::newRow("bad point") << QStringList{"publish", "Q100", "--broker", b, "--topic", "p"}
                               << "bad device";
    QTest::newRow("bad writable") << QStringList{"publish", "D100", "--broker",   b,
                                                 "--topic", "p",    "--writable", "D100:0"}
                                  << "--writable";
    QTest::newRow("no point") << QStringList{"publish", "--broker", b, "--topic", "p"}
                              << "usage: orvane-link [OPTIONS] publish POINT...";
    QTest::newRow("broker option on read")
        << QStringList{"read", "D100", "--broker", b} << "apply to publish only";
}

void TestPublishProgram::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    SimProcess sim({"--station", "00"});
    QVERIFY(sim.isReady());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVANE_COM1", sim.link());
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORVANE_LINK), args);
    QVERIFY(p.waitForFinished(10000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 2);
    QVERIFY2(err.contains(message), qPrintable(err));
    QVERIFY2(!err.contains("s3cret") && !err.contains('\x01'), qPrintable(err));
    QCOMPARE(sim.framesReceived(), 0);
}

void TestPublishProgram::brokerNeverReached()
{
    SimProcess sim({"--station", "05"});
    QVERIFY(sim.isReady());
    // A broker that is not there yet is tried again and again; the samples wait.
    const ClosedPort closed;
    const QString url = QString("mqtt://127.0.0.1:%1").arg(closed.port());
    Publish pub(sim.link(), {"05:D100", "--broker", url, "--topic", "p", "--for", "2.5"});
    QCOMPARE(pub.finished(), 3);
    QVERIFY2(pub.err.count("broker away") >= 2, qPrintable(pub.err));
    QVERIFY2(pub.err.contains("never reached"), qPrintable(pub.err));
    QVERIFY(sim.framesReceived() > 0);
}

QTEST_GUILESS_MAIN(TestPublishProgram)
#include "tst_publish_program.moc"
