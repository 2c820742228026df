// orvane-gateway end to end: the real program on the real serial backend against two simulator
// programs on pseudo-terminals, publishing to a real mosquitto broker that the test starts on
// 127.0.0.1 and recording into a real SQLite file; its signals, a reload, and a line whose
// device vanishes and comes back.
#include "brokerprocess.h"
#include "gatewayprocess.h"
#include "programrun.h"
#include "simprocess.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <httplib.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#ifndef ORVANE_GATEWAY
#error "ORVANE_GATEWAY must name the orvane-gateway program"
#endif

using namespace orvane::test;

namespace {

// The gateway running in the background, its log collected.
class Gateway : public GatewayProcess {
public:
    // setUp runs in the child before the program starts (a limit on it, say).
    explicit Gateway(const QString &config, const QStringList &env = {},
                     std::function<void()> setUp = {})
        : GatewayProcess(ORVANE_GATEWAY, config, env, std::move(setUp))
    {
    }
};

struct Message {
    bool retained = false;
    QString topic;
    QString payload;
};
Message parse(const QString &line)
{
    const int a = line.indexOf(' ');
    const int b = line.indexOf(' ', a + 1);
    return {line.left(a) == "1", line.mid(a + 1, b < 0 ? -1 : b - a - 1),
            b < 0 ? QString() : line.mid(b + 1)};
}
QStringList payloadsOn(const QStringList &lines, const QString &topic)
{
    QStringList out;
    for (const QString &l : lines) {
        const Message m = parse(l);
        if (m.topic == topic)
            out << m.payload;
    }
    return out;
}
double valueOf(const QString &payload)
{
    return QJsonDocument::fromJson(payload.toUtf8()).object().value("value").toDouble(-1e300);
}
auto hasOn(const QString &topic, const QString &payload)
{
    return [=](const QStringList &lines) { return payloadsOn(lines, topic).contains(payload); };
}
// Messages on the topic after the first count of them.
auto moreOn(const QString &topic, qsizetype count)
{
    return [=](const QStringList &lines) { return payloadsOn(lines, topic).size() > count; };
}

// Rows of the recording for one station's device; also: a further condition of the test's own.
int rowsFor(const QString &path, int station, const QString &device, const char *also = "")
{
    sqlite3 *db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *q = nullptr;
        const std::string sql =
            std::string("SELECT count(*) FROM sample WHERE station = ?1 AND device = ?2") + also;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
        sqlite3_bind_int(q, 1, station);
        const QByteArray d = device.toUtf8();
        sqlite3_bind_text(q, 2, d.constData(), -1, SQLITE_TRANSIENT);
        if (q && sqlite3_step(q) == SQLITE_ROW)
            n = sqlite3_column_int(q, 0);
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return n;
}

// The first column of each row a query of the recording gives, as text; nothing when the file
// cannot be read or the query is wrong.
QStringList textRows(const QString &path, const char *sql)
{
    QStringList rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *q = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK)
            while (sqlite3_step(q) == SQLITE_ROW)
                rows << QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(q, 0)));
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return rows;
}

// The sample times of one station's device in the recording, in seconds, oldest first.
std::vector<double> timesOf(const QString &path, int station, const QString &device)
{
    std::vector<double> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *q = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT (julianday(time) - 2440587.5) * 86400.0 FROM sample "
                           "WHERE station = ?1 AND device = ?2 ORDER BY time",
                           -1, &q, nullptr);
        sqlite3_bind_int(q, 1, station);
        const QByteArray d = device.toUtf8();
        sqlite3_bind_text(q, 2, d.constData(), -1, SQLITE_TRANSIENT);
        while (q && sqlite3_step(q) == SQLITE_ROW)
            out.push_back(sqlite3_column_double(q, 0));
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return out;
}

double meanInterval(const std::vector<double> &times)
{
    return times.size() < 2 ? 0 : (times.back() - times.front()) / double(times.size() - 1);
}

} // namespace

class TestGatewayE2e : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void checkSaysWhatWouldRun();
    void badFileAtStartOpensNothing();
    void twoLinesRecordedAndPublished();
    void portVanishesAndComesBack();
    void silentStationGoesOffline();
    void lateAnswersOwedEarlierAreCounted();
    void tellsSystemd();
    void reloadKeepsUnchangedLines();
    void everyDoorAtOnce();
    void usersAndRolesOnThePage();
    void aFullDiskIsSaidAndOutlived();
    void theTrendShowsTheRecordersRowsOnly();
    void aGroupKeepsItsInterval();

private:
    // extraLine1: keys of the first line's table, each after a newline; tables: tables after
    // the rest.
    QString writeConfig(const QString &name, const QString &extraLine2 = {},
                        const QString &extraPoint = {}, const QString &extraLine1 = {},
                        const QString &tables = {});
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SimProcess> m_sim1, m_sim2;
    std::unique_ptr<BrokerProcess> m_broker;
    QString m_link1, m_link2, m_db;
};

void TestGatewayE2e::initTestCase()
{
    if (!BrokerProcess::available())
        QSKIP("mosquitto and its clients are not installed");
}

void TestGatewayE2e::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_link1 = m_dir->filePath("line1");
    m_link2 = m_dir->filePath("line2");
    m_db = m_dir->filePath("plant.db");
    m_sim1 = std::make_unique<SimProcess>(QStringList{"--station", "05", "--live"}, m_link1);
    m_sim2 = std::make_unique<SimProcess>(QStringList{"--station", "01", "--set", "D0=7"}, m_link2);
    m_broker = std::make_unique<BrokerProcess>();
    QVERIFY(m_sim1->isReady() && m_sim2->isReady() && m_broker->isReady());
}

void TestGatewayE2e::cleanup()
{
    m_sim1.reset();
    m_sim2.reset();
    m_broker.reset();
    m_dir.reset();
}

QString TestGatewayE2e::writeConfig(const QString &name, const QString &extraLine2,
                                    const QString &extraPoint, const QString &extraLine1,
                                    const QString &tables)
{
    const QString text = QString(R"([[line]]
name = "line1"
port = "%1"
station = "05"
timeout_ms = 200
points = ["M0:4"]%7

[[line.point]]
name = "tank/level"
device = "D10"
scale = 0.5
unit = "%"

[[line.point]]
name = "tank/setpoint"
device = "D100"
scale = 0.1
writable = true
%5
[[line]]
name = "line2"
port = "%2"
station = "01"
timeout_ms = 200
points = ["D0:2"%4]

[record]
file = "%3"
on_change = false

[publish]
broker = "%6"
topic = "plant"
discovery = "homeassistant"
%8
)")
                             .arg(m_link1, m_link2, m_db, extraLine2, extraPoint, m_broker->url(),
                                  extraLine1, tables);
    const QString path = m_dir->filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write(text.toUtf8());
    return path;
}

void TestGatewayE2e::checkSaysWhatWouldRun()
{
    const QString config = writeConfig("plant.toml");
    const ProgramRun r = runProgram(ORVANE_GATEWAY, {"--check", config});
    QCOMPARE(r.status, 0);
    QVERIFY2(r.out.contains("line line1: " + m_link1 + " at 9600,N,8,1"), qPrintable(r.out));
    QVERIFY2(r.out.contains("line line2: " + m_link2), qPrintable(r.out));
    QVERIFY2(r.out.contains("discovery under homeassistant"), qPrintable(r.out));
    // Nothing was opened: neither station heard a frame, and no recording was made.
    QCOMPARE(m_sim1->framesReceived(), 0);
    QVERIFY(!QFile::exists(m_db));

    const ProgramRun h = runProgram(ORVANE_GATEWAY, {"--help"});
    QCOMPARE(h.status, 0);
    QVERIFY(h.out.contains("--check"));
    QCOMPARE(runProgram(ORVANE_GATEWAY, {"--bogus"}).status, 2);
    QCOMPARE(runProgram(ORVANE_GATEWAY, {}).status, 2);
}

void TestGatewayE2e::badFileAtStartOpensNothing()
{
    const QString config = writeConfig("plant.toml", {}, "colour = \"red\"\n");
    for (const QStringList &args : {QStringList{"--check", config}, QStringList{config}}) {
        const ProgramRun r = runProgram(ORVANE_GATEWAY, args);
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.contains(config + ":19:1: unknown key 'colour' in [[line.point]]"),
                 qPrintable(r.err));
    }
    QCOMPARE(m_sim1->framesReceived(), 0);
    QCOMPARE(m_sim2->framesReceived(), 0);
    QVERIFY(!QFile::exists(m_db));

    // A recording that cannot be opened ends the start before any line polls.
    m_db = m_dir->path();
    const ProgramRun r = runProgram(ORVANE_GATEWAY, {writeConfig("plant.toml")});
    QCOMPARE(r.status, 1);
    QVERIFY2(r.err.contains("orvane-gateway: record: "), qPrintable(r.err));
    QCOMPARE(m_sim1->framesReceived(), 0);
    QCOMPARE(m_sim2->framesReceived(), 0);
}

void TestGatewayE2e::twoLinesRecordedAndPublished()
{
    Subscriber sub(*m_broker, QStringLiteral("#"));
    QVERIFY(sub.isSubscribed());
    Gateway gw(writeConfig("plant.toml"));
    QVERIFY2(gw.waitLog("line line1: polling"), qPrintable(gw.log));
    QVERIFY2(gw.waitLog("line line2: polling"), qPrintable(gw.log));

    // Both lines at once; the named point scaled, the unnamed one under its line's prefix.
    QVERIFY(sub.waitFor([](const QStringList &lines) {
        for (const QString &p : payloadsOn(lines, "plant/line2/01/D0"))
            if (valueOf(p) == 7)
                return true;
        return false;
    }));
    QVERIFY(sub.waitFor([](const QStringList &lines) {
        // D10 counts up by one: its shown values move in halves, on the point's name, with
        // its unit.
        for (const QString &p : payloadsOn(lines, "plant/tank/level"))
            if (valueOf(p) != std::floor(valueOf(p)) && p.contains("\"unit\": \"%\""))
                return true;
        return false;
    }));
    QVERIFY(sub.waitFor(hasOn("plant/status", "online")));
    QVERIFY(sub.waitFor(hasOn("plant/line1/05/availability", "online")));
    QVERIFY(sub.waitFor(hasOn("plant/line2/01/availability", "online")));
    QVERIFY(sub.waitFor([](const QStringList &lines) {
        const auto c =
            payloadsOn(lines, "homeassistant/number/orvane_line1_05/tank_setpoint/config");
        return !c.isEmpty() && c.last().contains("\"command_topic\": \"plant/tank/setpoint/set\"");
    }));
    // The PLC's type code, once read, becomes the device's model.
    QVERIFY(sub.waitFor([](const QStringList &lines) {
        const auto c = payloadsOn(lines, "homeassistant/sensor/orvane_line1_05/tank_level/config");
        return !c.isEmpty() && c.last().contains("\"model\": \"F3\"");
    }));

    // A write of a shown value lands as its raw value; one between two steps is refused.
    QVERIFY(runProgram("mosquitto_pub", {"-p", QString::number(m_broker->port()), "-t",
                                         "plant/tank/setpoint/set", "-m", "12.5"})
                .status == 0);
    QVERIFY(sub.waitFor([](const QStringList &lines) {
        const auto r = payloadsOn(lines, "plant/tank/setpoint/set/result");
        return !r.isEmpty() && r.last().contains("\"ok\"");
    }));
    QCOMPARE(m_sim1->command("get 05:D100"), QString("ok 05:D100=125"));
    QVERIFY(runProgram("mosquitto_pub", {"-p", QString::number(m_broker->port()), "-t",
                                         "plant/tank/setpoint/set", "-m", "12.55"})
                .status == 0);
    QVERIFY(sub.waitFor([](const QStringList &lines) {
        const auto r = payloadsOn(lines, "plant/tank/setpoint/set/result");
        return !r.isEmpty() && r.last().contains("not a whole step");
    }));
    QCOMPARE(m_sim1->command("get 05:D100"), QString("ok 05:D100=125"));

    // A read on demand publishes the point although it did not change.
    m_sim2->command("set 01:D1=3");
    QVERIFY(sub.waitFor([](const QStringList &l) {
        const auto p = payloadsOn(l, "plant/line2/01/D1");
        return !p.isEmpty() && valueOf(p.last()) == 3;
    }));
    const qsizetype before = payloadsOn(sub.lines(), "plant/line2/01/D1").size();
    QVERIFY(runProgram("mosquitto_pub", {"-p", QString::number(m_broker->port()), "-t",
                                         "plant/line2/01/D1/get", "-m", ""})
                .status == 0);
    QVERIFY(sub.waitFor(moreOn("plant/line2/01/D1", before)));
    // And on a named point's own topic.
    const qsizetype named = payloadsOn(sub.lines(), "plant/tank/setpoint").size();
    QVERIFY(runProgram("mosquitto_pub", {"-p", QString::number(m_broker->port()), "-t",
                                         "plant/tank/setpoint/get", "-m", ""})
                .status == 0);
    QVERIFY(sub.waitFor(moreOn("plant/tank/setpoint", named)));
    // ... as shown: D100 holds 125, at a scale of 0.1.
    QCOMPARE(valueOf(payloadsOn(sub.lines(), "plant/tank/setpoint").last()), 12.5);
    // A named point that is not writable is answered, and nothing is sent.
    QVERIFY(runProgram("mosquitto_pub", {"-p", QString::number(m_broker->port()), "-t",
                                         "plant/tank/level/set", "-m", "1"})
                .status == 0);
    QVERIFY(sub.waitFor([](const QStringList &lines) {
        const auto r = payloadsOn(lines, "plant/tank/level/set/result");
        return !r.isEmpty() && r.last().contains("refused") && r.last().contains("not writable");
    }));

    QElapsedTimer ending;
    ending.start();
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(10000), 0);
    qInfo("SIGTERM to exit: %lld ms", static_cast<long long>(ending.elapsed()));
    QVERIFY(sub.waitFor(hasOn("plant/status", "offline")));
    QVERIFY(sub.waitFor(hasOn("plant/line1/05/availability", "offline")));
    // Every cycle was committed, for both lines.
    QVERIFY(rowsFor(m_db, 5, "D10") > 0);
    QVERIFY(rowsFor(m_db, 1, "D0") > 0);
}

void TestGatewayE2e::portVanishesAndComesBack()
{
    Subscriber sub(*m_broker, QStringLiteral("#"));
    QVERIFY(sub.isSubscribed());
    Gateway gw(writeConfig("plant.toml"));
    QVERIFY(sub.waitFor(hasOn("plant/line1/05/availability", "online")));

    m_sim1->kill();
    QVERIFY2(gw.waitLog("line line1: the port failed"), qPrintable(gw.log));
    QVERIFY(sub.waitFor(hasOn("plant/line1/05/availability", "offline")));
    // The other line goes on meanwhile.
    const qsizetype line2 = payloadsOn(sub.lines(), "plant/line2/01/D0").size();
    m_sim2->command("set 01:D0=8");
    QVERIFY(sub.waitFor(moreOn("plant/line2/01/D0", line2)));

    // The adapter is plugged in again: the same path, a new device behind it.
    m_sim1 = std::make_unique<SimProcess>(QStringList{"--station", "05", "--live"}, m_link1);
    QVERIFY(m_sim1->isReady());
    QVERIFY2(gw.waitLog("line line1: the port is back"), qPrintable(gw.log));
    const qsizetype online = payloadsOn(sub.lines(), "plant/line1/05/availability").count("online");
    QVERIFY(sub.waitFor([=](const QStringList &l) {
        return payloadsOn(l, "plant/line1/05/availability").count("online") > online;
    }));
    // Logged once, not once a second while it was away.
    QCOMPARE(gw.log.count("line line1: the port failed"), 1);
    QCOMPARE(gw.log.count("line line1: the port is back"), 1);
    QVERIFY(gw.log.count("line line1: ") <= 6);
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(10000), 0);
}

void TestGatewayE2e::silentStationGoesOffline()
{
    Subscriber sub(*m_broker, QStringLiteral("#"));
    QVERIFY(sub.isSubscribed());
    Gateway gw(writeConfig("plant.toml"));
    QVERIFY(sub.waitFor(hasOn("plant/line2/01/availability", "online")));
    QCOMPARE(m_sim2->command("fault silent").left(2), QString("ok"));
    QVERIFY(sub.waitFor(hasOn("plant/line2/01/availability", "offline")));
    QVERIFY(sub.waitFor([](const QStringList &l) {
        const auto p = payloadsOn(l, "plant/line2/01/D0");
        return !p.isEmpty() && p.last().contains("\"timeout\"");
    }));
    // The station of the other line was not held up by it.
    QVERIFY(payloadsOn(sub.lines(), "plant/line1/05/availability").count("offline") == 0);
    QCOMPARE(m_sim2->command("fault none").left(2), QString("ok"));
    QVERIFY(sub.waitFor([](const QStringList &l) {
        const auto p = payloadsOn(l, "plant/line2/01/availability");
        return !p.isEmpty() && p.last() == "online";
    }));
    QVERIFY2(gw.waitLog("line line2: station 01 answers again"), qPrintable(gw.log));
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(10000), 0);
}

void TestGatewayE2e::lateAnswersOwedEarlierAreCounted()
{
    // Line 2 waits 200 ms, and twice that after a time-out; a station answering 500 ms late
    // answers each request during the next one's wait, where the answer is dropped as the
    // earlier request's, and counted.
    Gateway gw(writeConfig("plant.toml", {}, {}, {}, "\n[web]\nlisten = \"127.0.0.1:0\"\n"));
    QVERIFY2(gw.waitLog("web: serving http on 127.0.0.1:"), qPrintable(gw.log));
    httplib::Client page("127.0.0.1", portIn(gw.log, "web: serving http on 127.0.0.1:"));
    auto dropped = [&](const char *line) {
        const auto m = page.Get("/metrics");
        const QString text = m ? QString::fromStdString(m->body) : QString();
        const auto found =
            QRegularExpression(QString("^orvane_line_owed_answers_dropped_total\\{line=\"%1\"\\} "
                                       "(\\S+)$")
                                   .arg(line),
                               QRegularExpression::MultilineOption)
                .match(text);
        return found.hasMatch() ? found.captured(1).toDouble() : -1.0;
    };
    QTRY_COMPARE_WITH_TIMEOUT(dropped("line2"), 0.0, 10000);
    QCOMPARE(m_sim2->command("fault delay=500").left(2), QString("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(dropped("line2") > 0, 20000);
    QCOMPARE(dropped("line1"), 0.0);
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(10000), 0);
}

void TestGatewayE2e::tellsSystemd()
{
    // systemd's notification socket, played by the test: READY once the lines have tried their
    // ports, then the watchdog fed while they poll.
    const QString path = m_dir->filePath("notify");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = path.toUtf8();
    QVERIFY(p.size() < int(sizeof addr.sun_path));
    std::memcpy(addr.sun_path, p.constData(), std::size_t(p.size()));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    QString said;
    {
        Gateway gw(writeConfig("plant.toml"), {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=400000"});
        QDeadlineTimer deadline(20000);
        while (!(said.contains("READY=1") && said.count("WATCHDOG=1") >= 2) &&
               !deadline.hasExpired()) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0)
                continue;
            char buf[512];
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                said += QString::fromUtf8(buf, int(n)) + "\n";
        }
        gw.signal(SIGTERM);
        QCOMPARE(gw.finished(10000), 0);
    }
    ::close(fd);
    QVERIFY2(said.contains("READY=1"), qPrintable(said));
    QVERIFY2(said.count("WATCHDOG=1") >= 2, qPrintable(said));
    QVERIFY(said.indexOf("READY=1") < said.indexOf("WATCHDOG=1"));
}

void TestGatewayE2e::reloadKeepsUnchangedLines()
{
    Subscriber sub(*m_broker, QStringLiteral("#"));
    QVERIFY(sub.isSubscribed());
    const QString config = writeConfig("plant.toml", ", \"D5\"");
    Gateway gw(config);
    const QString d5 = "homeassistant/sensor/orvane_line2_01/D5/config";
    QVERIFY(sub.waitFor([&](const QStringList &l) { return !payloadsOn(l, d5).isEmpty(); }));
    QVERIFY(gw.waitLog("line line1: polling"));

    // A bad file is logged with its errors, and the running set-up goes on.
    QFile f(config);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[[line]]\nname = \"line1\"\nport = 5\n");
    f.close();
    gw.signal(SIGHUP);
    QVERIFY2(gw.waitLog(config + ":3:8: port must be a string"), qPrintable(gw.log));
    QVERIFY(gw.waitLog("the running set-up is kept"));
    const qsizetype d0 = payloadsOn(sub.lines(), "plant/line2/01/D0").size();
    m_sim2->command("set 01:D0=9");
    QVERIFY(sub.waitFor(moreOn("plant/line2/01/D0", d0)));

    // line2 reads D6 instead of D5; line1 is as it was and keeps its port and thread.
    QCOMPARE(writeConfig("plant.toml", ", \"D6\""), config);
    gw.signal(SIGHUP);
    QVERIFY2(gw.waitLog("reloaded"), qPrintable(gw.log));
    QVERIFY(gw.waitLog("line line2: polling", 2));
    QVERIFY(sub.waitFor(
        [](const QStringList &l) { return !payloadsOn(l, "plant/line2/01/D6").isEmpty(); }));
    QCOMPARE(gw.log.count("line line1: polling"), 1);
    // The removed point's discovery config is cleared with an empty retained message.
    QVERIFY(sub.waitFor([&](const QStringList &l) { return payloadsOn(l, d5).contains(""); }));
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(10000), 0);
}

void TestGatewayE2e::everyDoorAtOnce()
{
    // Both lines polled, recorded and published while a share client, a Modbus client and
    // the page's metrics reach line1 through the same gateway.
    Subscriber sub(*m_broker, QStringLiteral("#"));
    QVERIFY(sub.isSubscribed());
    m_sim1->command("set 05:D200=4321");
    const QString password = m_dir->filePath("web.pw");
    {
        QFile f(password);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("open sesame\n");
    }
    Gateway gw(writeConfig(
        "plant.toml", {}, {}, "\nshare = \"127.0.0.1:0\"\nidle_timeout_s = 1",
        "[[modbus]]\nlisten = \"127.0.0.1:0\"\nline = \"line1\"\n"
        "idle_timeout_s = 1\nwritable = [\"05:D100:1\"]\n\n[web]\nlisten = \"127.0.0.1:0\"\n"
        "password_file = \"" +
            password + "\"\n"));
    QVERIFY2(gw.waitLog("line line1 share: listening on 127.0.0.1:"), qPrintable(gw.log));
    QVERIFY2(gw.waitLog("line line1 modbus: listening on 127.0.0.1:"), qPrintable(gw.log));
    QVERIFY2(gw.waitLog("web: serving http on 127.0.0.1:"), qPrintable(gw.log));
    const int share = portIn(gw.log, "line line1 share: listening on 127.0.0.1:");
    const int modbus = portIn(gw.log, "line line1 modbus: listening on 127.0.0.1:");
    const int web = portIn(gw.log, "web: serving http on 127.0.0.1:");
    QVERIFY(share > 0 && modbus > 0 && web > 0);
    // A client of either door that says nothing is closed after the file's idle time.
    for (int port : {share, modbus}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(quint16(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        const timeval limit{10, 0}; // a door that never closes fails here, rather than hangs
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        QCOMPARE(::recv(fd, &byte, 1, 0), ssize_t(0)); // the door's close, not a fixed wait
        ::close(fd);
    }
    QVERIFY(gw.waitLog(": closed: silent for 1 s", 2));
    for (const char *door : {"share", "modbus"})
        QVERIFY2(gw.log.contains(QRegularExpression(QString("line line1 ") + door +
                                                    ": 127.0.0.1:\\d+: closed: silent for 1 s")),
                 qPrintable(gw.log));
    QVERIFY(sub.waitFor(hasOn("plant/line2/01/availability", "online")));
    const qsizetype line2Before = payloadsOn(sub.lines(), "plant/line2/01/D0").size();
    m_sim2->command("set 01:D0=8");
    const qsizetype levelBefore = payloadsOn(sub.lines(), "plant/tank/level").size();

    // orvane-link through the share: a read answers from the station, a write is refused on a
    // line that shares no writes and never reaches it.
    const QString shared = "tcp://127.0.0.1:" + QString::number(share);
    ProgramRun r = runProgram(ORVANE_LINK, {"--port", shared, "--station", "05", "read", "D200"});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(r.out, QString("D200=4321\n"));
    r = runProgram(ORVANE_LINK,
                   {"--port", shared, "--station", "05", "write", "D200", "5", "--yes"});
    QVERIFY(r.status != 0);
    QCOMPARE(m_sim1->command("get 05:D200"), QString("ok 05:D200=4321"));

    // mbpoll: unit 6 is station 05; a write where the file allows it, none elsewhere.
    auto mbpoll = [&](const QStringList &args) {
        return runProgram("mbpoll", QStringList{"-m", "tcp", "-0", "-1", "-o", "3", "-p",
                                                QString::number(modbus), "-a", "6", "-t", "4"} +
                                        args);
    };
    r = mbpoll({"-r", "200", "-c", "1", "127.0.0.1"});
    QVERIFY2(r.out.contains("[200]: \t4321"), qPrintable(r.out + r.err));
    r = mbpoll({"-r", "100", "127.0.0.1", "77"});
    QVERIFY2(r.status == 0, qPrintable(r.out + r.err));
    QCOMPARE(m_sim1->command("get 05:D100"), QString("ok 05:D100=77"));
    r = mbpoll({"-r", "201", "127.0.0.1", "9"});
    QVERIFY((r.out + r.err).contains("Illegal data address"));
    QCOMPARE(m_sim1->command("get 05:D201"), QString("ok 05:D201=0"));
    // orvane-link's write through the share and both Modbus writes are rows of the audit, the
    // refused ones with nothing sent; each client is named by its address.
    QCOMPARE(textRows(m_db, "SELECT door || '|' || substr(who, 1, 10) || '|' || line || '|' || "
                            "station || '|' || device || '|' || value || '|' || "
                            "substr(outcome, 1, 8) || '|' || (words != '') FROM writes "
                            "WHERE door IN ('modbus', 'share') ORDER BY id"),
             (QStringList{"share|127.0.0.1:|line1|5|WW|D0200010005|refused:|0",
                          "modbus|127.0.0.1:|line1|5|D100|77|ok|1",
                          "modbus|127.0.0.1:|line1|5|D201|9|refused:|0"}));
    // The gateway's own poll saw the Modbus write and published it scaled on the point's name.
    QVERIFY(sub.waitFor([](const QStringList &l) {
        const auto p = payloadsOn(l, "plant/tank/setpoint");
        return !p.isEmpty() && std::abs(valueOf(p.last()) - 7.7) < 1e-9;
    }));

    // The page's metrics, in the format Prometheus reads, with both lines' stations online.
    httplib::Client page("127.0.0.1", web);
    const auto metrics = page.Get("/metrics");
    QVERIFY(metrics && metrics->status == 200);
    QProcess promtool;
    promtool.start("promtool", {"check", "metrics"});
    QVERIFY2(promtool.waitForStarted(), "promtool (Debian's prometheus package) is needed");
    promtool.write(QByteArray::fromStdString(metrics->body));
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(30000));
    QVERIFY2(promtool.exitCode() == 0, qPrintable(promtool.readAll() + metrics->body.c_str()));
    const QString text = QString::fromStdString(metrics->body);
    for (const QString &line :
         QStringList{"orvane_station_online{line=\"line1\",station=\"05\"} 1",
                     "orvane_station_online{line=\"line2\",station=\"01\"} 1",
                     "orvane_line_port_open{line=\"line1\"} 1",
                     "orvane_point_tank_setpoint{line=\"line1\",station=\"05\","
                     "device=\"D100\"} 7.7",
                     "# HELP orvane_point_tank_level Point tank/level in %",
                     "orvane_door_closed_silent_total{line=\"line1\",door=\"share\"} 1",
                     "orvane_door_closed_silent_total{line=\"line1\",door=\"modbus "
                     "127.0.0.1:" +
                         QString::number(modbus) + "\"} 1"})
        QVERIFY2(text.contains(line), qPrintable(line + QString("\n") + text));
    const auto health = page.Get("/healthz");
    QVERIFY(health && health->status == 200);

    // Each row says where else its point is reached, as the doors themselves answer: the topic
    // the subscriber saw, the register mbpoll wrote; none for a door that does not serve it.
    const auto state = page.Get("/api/state");
    QVERIFY(state && state->status == 200);
    QMap<QString, QStringList> reach;
    for (const QJsonValue p :
         QJsonDocument::fromJson(QByteArray::fromStdString(state->body))["points"].toArray())
        reach[p["id"].toString()] = {
            p["topic"].toString(), p["modbus"].toString(), p["opcua"].toString(),
            // The Modbus address in parts, for the page to say in its language.
            p["modbusPlace"].isObject() ? QString("%1|%2|%3")
                                              .arg(p["modbusPlace"]["unit"].toInt())
                                              .arg(p["modbusPlace"]["table"].toString())
                                              .arg(p["modbusPlace"]["address"].toInt())
                                        : QString()};
    QCOMPARE(reach["tank/setpoint"],
             (QStringList{"plant/tank/setpoint", "unit 6 holding register 100", "",
                          "6|holding register|100"}));
    QCOMPARE(reach["line1/05:M2"],
             (QStringList{"plant/line1/05/M2", "unit 6 coil 2", "", "6|coil|2"}));
    QCOMPARE(reach["line2/01:D1"], (QStringList{"plant/line2/01/D1", "", "", ""}));

    // The page's trend comes from the recording, scaled as shown: D10 counts by one, the level
    // by halves.
    QDeadlineTimer recorded(10000);
    bool halves = false;
    while (!halves && !recorded.hasExpired()) {
        const auto h = page.Get("/api/history?point=tank%2Flevel");
        QVERIFY(h && h->status == 200);
        for (const QJsonValue v :
             QJsonDocument::fromJson(QByteArray::fromStdString(h->body))["v"].toArray())
            halves = halves || (v.isDouble() && v.toDouble() != std::floor(v.toDouble()));
        if (!halves)
            QTest::qWait(200);
    }
    QVERIFY(halves);

    // A write from the page: refused without a login, written after one, through the line.
    const std::string write = R"({"point": "tank/setpoint", "value": "2.5"})";
    const auto anonymous = page.Post("/api/write", write, "application/json");
    QVERIFY(anonymous && anonymous->status == 403);
    QCOMPARE(m_sim1->command("get 05:D100"), QString("ok 05:D100=77"));
    const auto login =
        page.Post("/login", "password=open+sesame", "application/x-www-form-urlencoded");
    QVERIFY(login && login->status == 200);
    const std::string cookie = login->get_header_value("Set-Cookie");
    const std::string token =
        QJsonDocument::fromJson(QByteArray::fromStdString(login->body))["token"]
            .toString()
            .toStdString();
    const httplib::Headers session{{"Cookie", cookie.substr(0, cookie.find(';'))},
                                   {"X-CSRF-Token", token}};
    const auto written = page.Post("/api/write", session, write, "application/json");
    QVERIFY2(written && written->status == 200, written ? written->body.c_str() : "no answer");
    QCOMPARE(m_sim1->command("get 05:D100"), QString("ok 05:D100=25"));
    QVERIFY2(gw.waitLog("line line1: wrote 2.5 to 05:D100 from the page"), qPrintable(gw.log));

    // SIGHUP reads the password file again: another password there ends the session at once.
    {
        QFile f(password);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("open barley\n");
    }
    gw.signal(SIGHUP);
    QVERIFY2(gw.waitLog("every session ended"), qPrintable(gw.log));
    const auto stale = page.Post("/api/write", session, write, "application/json");
    QVERIFY(stale && stale->status == 403);
    QVERIFY2(!gw.log.contains("web: web:"), qPrintable(gw.log));
    QVERIFY(!gw.log.contains("barley") && !gw.log.contains("sesame"));

    // Meanwhile both lines went on publishing.
    QVERIFY(sub.waitFor(moreOn("plant/line2/01/D0", line2Before)));
    QVERIFY(sub.waitFor(moreOn("plant/tank/level", levelBefore)));
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(10000), 0);
}

namespace {

// orvane-gateway --add-user with the password through a pipe.
ProgramRun addUser(const QString &file, const QString &name, const QString &role,
                   const QByteArray &password, bool replace = false)
{
    QProcess p;
    QStringList args{"--add-user", name, "--role", role, "--users", file};
    if (replace)
        args << "--replace";
    p.start(QStringLiteral(ORVANE_GATEWAY), args);
    p.waitForStarted(5000);
    p.write(password);
    p.closeWriteChannel();
    return finishProgram(p, 30000);
}

struct PageSession {
    httplib::Headers headers;
    bool ok = false;
};

PageSession pageLogIn(httplib::Client &page, const std::string &user, const std::string &password)
{
    const auto res = page.Post("/login", httplib::Params{{"user", user}, {"password", password}});
    PageSession s;
    if (!res || res->status != 200)
        return s;
    const std::string cookie = res->get_header_value("Set-Cookie");
    s.headers = {
        {"Cookie", cookie.substr(0, cookie.find(';'))},
        {"X-CSRF-Token", QJsonDocument::fromJson(QByteArray::fromStdString(res->body))["token"]
                             .toString()
                             .toStdString()}};
    s.ok = true;
    return s;
}

} // namespace

void TestGatewayE2e::usersAndRolesOnThePage()
{
    // The users file made by --add-user through a pipe: mode 0600, hashes only.
    const QString users = m_dir->filePath("users");
    for (const auto &[name, role, pw] : {std::tuple{"vi", "viewer", "view pw"},
                                         {"op", "operator", "op pw"},
                                         {"ad", "admin", "admin pw"}}) {
        const ProgramRun r = addUser(users, name, role, QByteArray(pw) + "\n");
        QVERIFY2(r.status == 0, qPrintable(r.err));
    }
    struct stat st {};
    QCOMPARE(::stat(users.toLocal8Bit().constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
    QFile f(users);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    f.close();
    QCOMPARE(text.count('\n'), 3);
    QVERIFY(text.startsWith("vi:viewer:pbkdf2-sha256$"));
    QVERIFY(!text.contains("pw"));
    // A name that is there already, a role that is none, no password: refused, the file as it
    // was.
    for (const ProgramRun &r :
         {addUser(users, "op", "admin", "other\n"), addUser(users, "eve", "boss", "x\n"),
          addUser(users, "eve", "viewer", "")})
        QVERIFY2(r.status != 0 && !r.err.isEmpty(), qPrintable(r.err));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), text);
    f.close();

    const QString config =
        writeConfig("plant.toml", {}, {}, {},
                    "[web]\nlisten = \"127.0.0.1:0\"\n[users]\nfile = \"" + users + "\"\n");
    Gateway gw(config);
    QVERIFY2(gw.waitLog("web: serving http on 127.0.0.1:"), qPrintable(gw.log));
    QVERIFY(gw.waitLog("line line1: polling"));
    httplib::Client page("127.0.0.1", portIn(gw.log, "web: serving http on 127.0.0.1:"));
    const std::string write = R"({"point": "tank/setpoint", "value": "3.5"})";
    const PageSession vi = pageLogIn(page, "vi", "view pw");
    const PageSession op = pageLogIn(page, "op", "op pw");
    const PageSession ad = pageLogIn(page, "ad", "admin pw");
    QVERIFY(vi.ok && op.ok && ad.ok);
    QVERIFY(!pageLogIn(page, "op", "view pw").ok);

    // A viewer reads and does not write; an operator writes and does not reload; an admin
    // reloads.
    auto res = page.Post("/api/write", vi.headers, write, "application/json");
    QVERIFY(res && res->status == 403);
    QVERIFY(m_sim1->command("get 05:D100") != QString("ok 05:D100=35"));
    // The page's stream tells every door's writes as they are kept.
    std::string audit;
    std::atomic<bool> streaming{false};
    std::thread stream([&] {
        httplib::Client events("127.0.0.1", portIn(gw.log, "web: serving http on 127.0.0.1:"));
        events.set_read_timeout(15, 0);
        events.Get("/events", [&](const char *data, std::size_t n) {
            streaming = true;
            audit.append(data, n);
            return audit.find("event: audit\ndata: {") == std::string::npos ||
                   audit.find("\"outcome\":\"ok\"") == std::string::npos;
        });
    });
    QTRY_VERIFY_WITH_TIMEOUT(streaming.load(), 10000);
    res = page.Post("/api/write", op.headers, write, "application/json");
    QVERIFY2(res && res->status == 200, res ? res->body.c_str() : "no answer");
    stream.join();
    const std::string event = audit.substr(audit.find("event: audit"));
    for (const char *field : {"\"door\":\"page\"", "\"who\":\"op\"", "\"device\":\"D100\"",
                              "\"station\":\"05\"", "\"value\":\"3.5\"", "\"outcome\":\"ok\""})
        QVERIFY2(event.find(field) != std::string::npos, event.c_str());
    QCOMPARE(m_sim1->command("get 05:D100"), QString("ok 05:D100=35"));
    QVERIFY2(gw.waitLog("web: write 3.5 to tank/setpoint from 127.0.0.1 by op: written"),
             qPrintable(gw.log));
    res = page.Post("/api/reload", op.headers, "", "application/json");
    QVERIFY(res && res->status == 403);
    res = page.Post("/api/reload", ad.headers, "", "application/json");
    QVERIFY(res && res->status == 202);
    QVERIFY2(gw.waitLog("orvane-gateway: reloaded"), qPrintable(gw.log));

    // A new password for op: on SIGHUP op loses every session at once, the others keep theirs.
    QCOMPARE(addUser(users, "op", "operator", "new op pw\n", true).status, 0);
    gw.signal(SIGHUP);
    QVERIFY2(gw.waitLog("orvane-gateway: reloaded", 2), qPrintable(gw.log));
    QVERIFY2(gw.log.contains("web: the sessions of op ended"), qPrintable(gw.log));
    res = page.Post("/api/write", op.headers, write, "application/json");
    QVERIFY(res && res->status == 403);
    res = page.Post("/api/write", ad.headers, write, "application/json");
    QVERIFY(res && res->status == 200);
    // (After the wait that the wrong password above began.)
    QTRY_VERIFY_WITH_TIMEOUT(pageLogIn(page, "op", "new op pw").ok, 5000);
    QVERIFY(!gw.log.contains("op pw") && !gw.log.contains("view pw"));

    // Each write and the viewer's refusal is a row of the recording's writes table.
    const QStringList rows = textRows(
        m_db, "SELECT door || '|' || who || '|' || line || '|' || station || '|' || device || "
              "'|' || value || '|' || outcome || '|' || (words != '') || '|' || "
              "(answered IS NULL) || '|' || (before IS NULL) FROM writes ORDER BY id");
    QCOMPARE(rows, (QStringList{"page|vi|line1|5|D100|3.5|refused: role|0|1|0",
                                "page|op|line1|5|D100|3.5|ok|1|0|0",
                                "page|ad|line1|5|D100|3.5|ok|1|0|0"}));
    // The page shows a point its own writes, from the same table.
    res = page.Get("/api/writes?point=tank%2Fsetpoint");
    QVERIFY(res && res->status == 200);
    const QJsonArray own =
        QJsonDocument::fromJson(QByteArray::fromStdString(res->body))["writes"].toArray();
    QCOMPARE(own.size(), 3);
    QCOMPARE(own[0]["who"].toString(), QString("vi"));
    QCOMPARE(own[0]["outcome"].toString(), QString("refused: role"));
    QCOMPARE(own[2]["who"].toString(), QString("ad"));
    res = page.Get("/api/writes?point=tank%2Flevel");
    QVERIFY(res && res->status == 200);
    QVERIFY(QJsonDocument::fromJson(QByteArray::fromStdString(res->body))["writes"]
                .toArray()
                .isEmpty());
    // A recording that cannot be read is said with the reason, never shown as no writes.
    QVERIFY(QFile::rename(m_db, m_db + ".moved"));
    res = page.Get("/api/writes?point=tank%2Fsetpoint");
    QVERIFY(res && res->status == 503);
    QVERIFY2(res->body.find("the record of writes cannot be read: ") != std::string::npos,
             res->body.c_str());
    QVERIFY2(gw.waitLog("web: the record of writes cannot be read: "), qPrintable(gw.log));
    // And a trend from it is not an empty one.
    res = page.Get("/api/history?point=tank%2Flevel&seconds=300");
    QVERIFY(res && res->status == 503);
    QVERIFY2(res->body.find("the recording cannot be read: ") != std::string::npos,
             res->body.c_str());
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(10000), 0);
}

void TestGatewayE2e::aFullDiskIsSaidAndOutlived()
{
    // A file size limit on the gateway stands for a full disk under the recording (and the
    // broker's backlog in it): the outputs say so, /healthz is 503 with the reason, the broker
    // still gets the samples, live; lifting the limit (the space freed) resumes both.
    Subscriber sub(*m_broker, QStringLiteral("plant/tank/level"));
    QVERIFY(sub.isSubscribed());
    Gateway gw(writeConfig("plant.toml", {}, {}, {}, "\n[web]\nlisten = \"127.0.0.1:0\"\n"), {},
               [] {
                   constexpr rlim_t kLimit = 160 * 1024;
                   const struct rlimit limit {
                       kLimit, RLIM_INFINITY
                   };
                   ::setrlimit(RLIMIT_FSIZE, &limit);
                   ::signal(SIGXFSZ, SIG_IGN);
               });
    QVERIFY2(gw.waitLog("web: serving http on 127.0.0.1:"), qPrintable(gw.log));
    httplib::Client page("127.0.0.1", portIn(gw.log, "web: serving http on 127.0.0.1:"));
    auto metric = [&](const QString &name) {
        const auto m = page.Get("/metrics");
        const QString text = m ? QString::fromStdString(m->body) : QString();
        const auto found = QRegularExpression("^" + QRegularExpression::escape(name) + " (\\S+)$",
                                              QRegularExpression::MultilineOption)
                               .match(text);
        return found.hasMatch() ? found.captured(1).toDouble() : -1.0;
    };
    // The counters count while messages flow, not only at a change of state.
    QVERIFY(sub.waitFor(moreOn("plant/tank/level", 3)));
    QTRY_VERIFY_WITH_TIMEOUT(metric("orvane_output_sent_total{output=\"broker line1\"}") > 0,
                             10000);

    QVERIFY2(gw.waitLog("record: ", 1, 60000) && gw.waitLog("; trying again every second"),
             qPrintable(gw.log));
    // The publisher writes to the file only what the broker has not acknowledged: with the
    // broker away a moment, it finds the file full and goes on from memory.
    m_broker->stop();
    QVERIFY2(gw.waitLog("publish: the backlog file cannot be written", 1, 30000),
             qPrintable(gw.log));
    // Line 2's value changes once while the disk is full (and the broker away), and then
    // stays: its publisher meets the full file with that one change, and has nothing more to
    // store after it.
    QCOMPARE(m_sim2->command("set 01:D0=8"), "ok");
    QVERIFY2(gw.waitLog("line line2: publish: the backlog file cannot be written"),
             qPrintable(gw.log));
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    const auto sick = page.Get("/healthz");
    QVERIFY(sick && sick->status == 503);
    QVERIFY2(QString::fromStdString(sick->body).contains("record: "), sick->body.c_str());
    QCOMPARE(metric("orvane_output_failing{output=\"record\"}"), 1.0);
    // The broker still gets the level as it changes. D10 counts on from the value set, so the
    // level is 500 or a little more from then on, and never before.
    m_sim1->command("set 05:D10=1000");
    QVERIFY2(sub.waitFor([](const QStringList &l) {
        const auto p = payloadsOn(l, "plant/tank/level");
        return !p.isEmpty() && valueOf(p.last()) >= 500;
    }),
             qPrintable(sub.lines().mid(sub.lines().size() - 5).join('\n')));
    QVERIFY(metric("orvane_output_unstored_total{output=\"broker line1\"}") > 0);

    const int rowsFailing = rowsFor(m_db, 5, "D10");
    const struct rlimit none {
        RLIM_INFINITY, RLIM_INFINITY
    };
    QCOMPARE(::prlimit(gw.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
    QVERIFY2(gw.waitLog("record: the file takes samples again", 1, 10000), qPrintable(gw.log));
    QTRY_VERIFY_WITH_TIMEOUT(page.Get("/healthz") && page.Get("/healthz")->status == 200, 10000);
    QCOMPARE(metric("orvane_output_failing{output=\"record\"}"), 0.0);
    QTRY_VERIFY_WITH_TIMEOUT(rowsFor(m_db, 5, "D10") > rowsFailing, 10000);
    // Only one line of each, however long it failed; line 2 says its file is back though it had
    // nothing more to store.
    QCOMPARE(gw.log.count("; trying again every second"), 1);
    QCOMPARE(gw.log.count("line line1: publish: the backlog file cannot be written"), 1);
    QCOMPARE(gw.log.count("line line2: publish: the backlog file cannot be written"), 1);
    QVERIFY2(gw.waitLog("line line2: publish: the backlog file takes messages again"),
             qPrintable(gw.log));
}

void TestGatewayE2e::theTrendShowsTheRecordersRowsOnly()
{
    // The broker is away: the publisher's rows wait in the recording beside the recorder's, one
    // of each for every sample. The page's trend shows each sample once, as recorded.
    m_broker->stop();
    Gateway gw(writeConfig("plant.toml", {}, {}, {},
                           "every_sample = true\n\n[web]\nlisten = \"127.0.0.1:0\"\n"));
    QVERIFY2(gw.waitLog("web: serving http on 127.0.0.1:"), qPrintable(gw.log));
    httplib::Client page("127.0.0.1", portIn(gw.log, "web: serving http on 127.0.0.1:"));
    QTRY_VERIFY_WITH_TIMEOUT(rowsFor(m_db, 5, "D10", " AND source <> 'record'") >= 10, 20000);
    const int before = rowsFor(m_db, 5, "D10", " AND source = 'record'");
    const auto h = page.Get("/api/history?point=tank%2Flevel");
    const int after = rowsFor(m_db, 5, "D10", " AND source = 'record'");
    QVERIFY(h && h->status == 200);
    const auto shown = QJsonDocument::fromJson(QByteArray::fromStdString(h->body))["v"].toArray();
    QVERIFY2(
        shown.size() >= before && shown.size() <= after,
        qPrintable(QString("%1 shown, %2..%3 recorded").arg(shown.size()).arg(before).arg(after)));
}

void TestGatewayE2e::aGroupKeepsItsInterval()
{
    // 64 words as fast as the line allows, and 16 alarm bits every 200 ms between them: the
    // alarm bits' recorded times keep their interval (late cycles caught up, none early).
    const QString path = m_dir->filePath("groups.toml");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QString("[[line]]\nname = \"line1\"\nport = \"%1\"\nstation = \"05\"\n"
                    "points = [\"D0:64\"]\n"
                    "[[line.group]]\nname = \"alarms\"\ninterval_ms = 200\npoints = [\"M0:16\"]\n"
                    "[record]\nfile = \"%2\"\non_change = false\n")
                .arg(m_link1, m_db)
                .toUtf8());
    f.close();
    Gateway gw(path);
    QVERIFY2(gw.waitLog("line line1: polling"), qPrintable(gw.log));
    QTRY_VERIFY_WITH_TIMEOUT(rowsFor(m_db, 5, "M0") >= 25 && rowsFor(m_db, 5, "D0") >= 5, 30000);
    gw.signal(SIGTERM);
    QCOMPARE(gw.finished(10000), 0);
    const auto alarms = timesOf(m_db, 5, "M0");
    const auto words = timesOf(m_db, 5, "D0");
    const double a = meanInterval(alarms), w = meanInterval(words);
    const QString figures = QString("alarm bits every %1 s over %2, words every %3 s over %4")
                                .arg(a)
                                .arg(alarms.size())
                                .arg(w)
                                .arg(words.size());
    // On the grid of the interval: never sooner on average (the time stamps are to the
    // millisecond), and the last one behind its due time by no more than a request of the words
    // and some noise, however many came before it.
    const double span = alarms.back() - alarms.front();
    const double grid = 0.2 * double(alarms.size() - 1);
    QVERIFY2(a >= 0.199 && span <= grid + 0.5, qPrintable(figures));
    // A cycle of the words alone is longer than the alarms' interval; the alarm bits wait at
    // most for one request of the words, never for a whole cycle of them.
    QVERIFY2(w > 0.25 && alarms.size() > words.size(), qPrintable(figures));
    double longest = 0;
    for (std::size_t i = 1; i < alarms.size(); ++i)
        longest = std::max(longest, alarms[i] - alarms[i - 1]);
    QVERIFY2(longest < 1.0, qPrintable(figures + QString(", the longest %1 s").arg(longest)));
}

QTEST_GUILESS_MAIN(TestGatewayE2e)
#include "tst_gateway_e2e.moc"
