#include "link/qtcommport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "frames.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

using namespace std::chrono_literals;

// The program end to end: started as its users start it, spoken to over the pseudo-terminal
// through the project's own serial port, steered through its standard input. Expected frames
// are worked out by hand from the protocol.
using namespace orvane::plcsim::frames;

namespace {

const QByteArray kReadD10 = req("00FFWR0D001001", "2B");

// One simulator run on a link of its own. Link names differ in their last component too:
// Qt Serial Port's lock file is named after it.
class Sim {
public:
    explicit Sim(QStringList extra = {})
    {
        static int serial = 0;
        m_link = m_dir.filePath(
            QString("plcsim-%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial));
        m_process.setProgram(PLCSIM_PROGRAM);
        m_process.setArguments(QStringList{"--link", m_link} + extra);
        m_process.start();
        m_process.waitForStarted(10000);
    }
    ~Sim()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The next line on standard output, or empty when none comes in time.
    QByteArray line(QDeadlineTimer deadline = QDeadlineTimer(10s))
    {
        while (!m_process.canReadLine() && !deadline.hasExpired() &&
               m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        return m_process.canReadLine() ? m_process.readLine().trimmed() : QByteArray();
    }
    bool ready() { return line() == "ready " + m_link.toUtf8(); }
    // A command on standard input and its answer.
    QByteArray command(const QByteArray &text)
    {
        m_process.write(text + "\n");
        return line();
    }

    const QString &link() const { return m_link; }
    QProcess &process() { return m_process; }

private:
    QTemporaryDir m_dir;
    QString m_link;
    QProcess m_process;
};

// The client: Com 7 stands for the simulator's link.
class Client {
public:
    explicit Client(const QString &link)
    {
        qputenv("ORVANE_COM7", link.toUtf8());
        m_port.setCommPort(7);
        m_port.setSettings("9600,N,8,1");
        m_port.setHandshaking(0);
        m_port.setInputLen(0);
        m_port.setPortOpen(true);
        m_port.setInBufferCount(0);
        m_port.setOutBufferCount(0);
    }
    // Sends a request and collects the reply until `length` characters or the deadline.
    QByteArray exchange(const QByteArray &request, int length,
                        QDeadlineTimer deadline = QDeadlineTimer(3s))
    {
        m_port.output(request.toStdString());
        QByteArray got;
        while (got.size() < length && !deadline.hasExpired()) {
            if (m_port.inBufferCount() == 0)
                m_port.waitForInput(std::chrono::milliseconds(deadline.remainingTime()));
            got += QByteArray::fromStdString(m_port.input());
        }
        return got;
    }
    orvane::QtCommPort &port() { return m_port; }

private:
    orvane::QtCommPort m_port;
};

qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private slots:
    void writeThenRead();
    void faultsAtRunTime();
    void endOfInputKeepsItRunning();
    void liveCounter();
    void clientReopens();
    void ending_data();
    void ending();
    void badArguments_data();
    void badArguments();
    void uncreatableLink_data();
    void uncreatableLink();
    void staleLinkReplaced();
    void servesADevice();
    void logFile();
    void pacingFigures();
};

void TestProgram::writeThenRead()
{
    Sim sim{{"--set", "D20=7"}};
    QVERIFY(sim.ready());
    Client client(sim.link());
    QCOMPARE(client.exchange(req("00FFWW0D0010010064", "FA"), 5), ack("00"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0064", "B9"));
    QCOMPARE(client.exchange(req("00FFWR0D002001", "2C"), 12), stx("00FF0007", "B6"));
    QCOMPARE(sim.command("get D10"), QByteArray("ok D10=100"));
    QCOMPARE(sim.command("set D10=7"), QByteArray("ok"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0007", "B6"));
}

void TestProgram::faultsAtRunTime()
{
    Sim sim;
    QVERIFY(sim.ready());
    Client client(sim.link());
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0000", "AF"));

    QCOMPARE(sim.command("fault silent"), QByteArray("ok"));
    QCOMPARE(client.exchange(kReadD10, 1, QDeadlineTimer(500ms)), QByteArray());
    QCOMPARE(sim.command("fault none"), QByteArray("ok"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0000", "AF"));

    QCOMPARE(sim.command("fault bad-sum"), QByteArray("ok"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0000", "B0"));
    QVERIFY(sim.command("fault sideways").startsWith("error "));
    QVERIFY(sim.command("fly").startsWith("error "));
    QCOMPARE(sim.command("fault none"), QByteArray("ok"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0000", "AF"));
}

void TestProgram::endOfInputKeepsItRunning()
{
    Sim sim;
    QVERIFY(sim.ready());
    sim.process().closeWriteChannel();
    Client client(sim.link());
    QCOMPARE(client.exchange(req("00FFRR0", "C0"), 5), ack("00"));
    QCOMPARE(sim.process().state(), QProcess::Running);
}

// With --live D10 counts on its own, about ten a second.
void TestProgram::liveCounter()
{
    Sim sim{{"--live"}};
    QVERIFY(sim.ready());
    Client client(sim.link());
    const QByteArray first = client.exchange(kReadD10, 12);
    QCOMPARE(first.size(), 12);
    QByteArray later = first;
    QDeadlineTimer deadline(5s);
    while (later == first && !deadline.hasExpired())
        later = client.exchange(kReadD10, 12);
    QVERIFY(later != first);
    QVERIFY(later.startsWith("\x02"
                             "00FF"));
    QVERIFY(later.mid(5, 4).toUInt(nullptr, 16) > first.mid(5, 4).toUInt(nullptr, 16));
}

// Each close by a client must leave the line usable, with nothing stale on it.
void TestProgram::clientReopens()
{
    Sim sim;
    QVERIFY(sim.ready());
    for (int round = 0; round < 3; ++round) {
        Client client(sim.link());
        QCOMPARE(client.exchange(req("00FFRR0", "C0"), 5), ack("00"));
        client.port().setPortOpen(false);
    }
    Client last(sim.link());
    QCOMPARE(last.port().inBufferCount(), 0);
    QCOMPARE(last.exchange(kReadD10, 12), stx("00FF0000", "AF"));
}

void TestProgram::ending_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("SIGTERM") << "SIGTERM";
    QTest::newRow("SIGINT") << "SIGINT";
    QTest::newRow("stop") << "stop";
}

void TestProgram::ending()
{
    QFETCH(QString, how);
    Sim sim;
    QVERIFY(sim.ready());
    QVERIFY(QFileInfo(sim.link()).isSymLink());
    if (how == "stop")
        QCOMPARE(sim.command("stop"), QByteArray("ok"));
    else
        ::kill(pid_t(sim.process().processId()), how == "SIGINT" ? SIGINT : SIGTERM);
    QVERIFY(sim.process().waitForFinished(5000));
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    QVERIFY(!QFileInfo(sim.link()).isSymLink());
}

void TestProgram::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no line") << QStringList{};
    QTest::newRow("--link and --device") << QStringList{"--link", "a", "--device", "b"};
    QTest::newRow("--bogus") << QStringList{"--link", "a", "--bogus"};
    QTest::newRow("--link without a path") << QStringList{"--link"};
    QTest::newRow("--station 10") << QStringList{"--link", "a", "--station", "10"};
    QTest::newRow("--station 00,") << QStringList{"--link", "a", "--station", "00,"};
    QTest::newRow("--baud fast") << QStringList{"--link", "a", "--baud", "fast"};
    QTest::newRow("--turnaround -1") << QStringList{"--link", "a", "--turnaround", "-1"};
    QTest::newRow("--set D10=abc") << QStringList{"--link", "a", "--set", "D10=abc"};
    QTest::newRow("--fault nope") << QStringList{"--link", "a", "--fault", "nope"};
    QTest::newRow("--live=1") << QStringList{"--link", "a", "--live=1"};
}

void TestProgram::badArguments()
{
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    QProcess p;
    p.setWorkingDirectory(dir.path()); // a link "a" would land here, not in the build tree
    p.start(PLCSIM_PROGRAM, args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().contains("usage: orvane-plcsim"));
    QVERIFY(p.readAllStandardOutput().isEmpty());
    QVERIFY(QDir(dir.path())
                .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                .isEmpty());
}

void TestProgram::uncreatableLink_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("regularFile");
    QTest::newRow("in a missing folder") << "missing/plcsim-link" << false;
    QTest::newRow("over a regular file") << "plcsim-file" << true;
}

void TestProgram::uncreatableLink()
{
    QFETCH(QString, name);
    QFETCH(bool, regularFile);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (regularFile) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    QProcess p;
    p.start(PLCSIM_PROGRAM, {"--link", path});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().contains(path.toUtf8()));
    QVERIFY(p.readAllStandardOutput().isEmpty());
    if (regularFile) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
    }
}

void TestProgram::staleLinkReplaced()
{
    QTemporaryDir dir;
    const QString stale = dir.filePath("plcsim-stale-" + QString::number(getpid()));
    QVERIFY(QFile::link(dir.filePath("gone"), stale));
    QProcess p;
    p.start(PLCSIM_PROGRAM, {"--link", stale});
    QDeadlineTimer deadline(10s);
    while (!p.canReadLine() && !deadline.hasExpired() && p.state() != QProcess::NotRunning)
        p.waitForReadyRead(int(deadline.remainingTime()));
    QCOMPARE(p.readLine().trimmed(), "ready " + stale.toUtf8());
    QVERIFY(QFileInfo(stale).symLinkTarget().startsWith("/dev/pts/"));
    {
        Client client(stale);
        QCOMPARE(client.exchange(req("00FFRR0", "C0"), 5), ack("00"));
    }
    p.terminate();
    QVERIFY(p.waitForFinished(5000));
    QVERIFY(!QFileInfo(stale).isSymLink());
}

// --device serves a terminal someone else made; here a pseudo-terminal whose master end the
// test holds.
void TestProgram::servesADevice()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString slave = QString::fromLocal8Bit(ptsname(master));
    QProcess p;
    p.start(PLCSIM_PROGRAM, {"--device", slave, "--station", "03,0F", "--baud", "0"});
    QDeadlineTimer deadline(10s);
    while (!p.canReadLine() && !deadline.hasExpired() && p.state() != QProcess::NotRunning)
        p.waitForReadyRead(int(deadline.remainingTime()));
    QCOMPARE(p.readLine().trimmed(), "ready " + slave.toUtf8());

    const QByteArray request = req("0FFFRR0", "D6");
    QCOMPARE(::write(master, request.constData(), size_t(request.size())), ssize_t(request.size()));
    QByteArray got;
    pollfd pfd{master, POLLIN, 0};
    while (got.size() < 5 && !deadline.hasExpired() &&
           poll(&pfd, 1, int(deadline.remainingTime())) > 0) {
        char buf[64];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, int(n));
    }
    QCOMPARE(got, ack("0F"));
    p.terminate();
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitCode(), 0);
    ::close(master);
}

void TestProgram::logFile()
{
    QTemporaryDir dir;
    const QString logPath = dir.filePath("frames.jsonl");
    {
        Sim sim{{"--log", logPath, "--station", "05"}};
        QVERIFY(sim.ready());
        Client client(sim.link());
        QCOMPARE(client.exchange(req("05FFWR0D023201", "36"), 12), stx("05FF0000", "B4"));
        QCOMPARE(client.exchange(kReadD10, 1, QDeadlineTimer(300ms)), QByteArray());
        QCOMPARE(sim.command("stop"), QByteArray("ok"));
        QVERIFY(sim.process().waitForFinished(5000));
    }
    QFile f(logPath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].contains("\"dir\":\"rx\",\"bytes\":\"\\u000505FFWR0D023201 36\"") ||
            lines[0].contains("\"dir\":\"rx\",\"bytes\":\"\\u000505FFWR0D02320136\""));
    QVERIFY(lines[0].contains("\"station\":\"05\",\"command\":\"WR\",\"device\":\"D0232\","
                              "\"outcome\":\"reply\"}"));
    QVERIFY(lines[1].contains("\"dir\":\"tx\",\"bytes\":\"\\u000205FF0000\\u0003B4\""));
    QVERIFY(lines[2].contains("\"station\":\"00\",\"command\":\"WR\",\"device\":\"D0010\","
                              "\"outcome\":\"ignored\"}"));
    for (const QByteArray &l : lines)
        QVERIFY2(l.startsWith("{\"t\":") && l.endsWith("}"), l.constData());
}

// How closely the bytes of a long reply keep to 10 bits a character at 9600 baud, seen by a
// reader that timestamps each byte. The figures are printed; only the reply itself is checked.
void TestProgram::pacingFigures()
{
    Sim sim{{"--turnaround", "20"}};
    QVERIFY(sim.ready());
    const int fd = ::open(sim.link().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);

    QByteArray data;
    for (int i = 0; i < 254; ++i)
        data += char('A' + i % 26);
    const QByteArray request = "\x05"
                               "00FFTT0FE" +
                               data + "F8";
    const QByteArray expected = "\x02"
                                "00FFFE" +
                                data +
                                "\x03"
                                "23";

    QList<double> offsetsUs; // arrival of byte i after the request was written
    QByteArray got;
    QVERIFY(::write(fd, request.constData(), size_t(request.size())) == request.size());
    const qint64 sent = nowNs();
    QDeadlineTimer deadline(5s);
    pollfd pfd{fd, POLLIN, 0};
    while (got.size() < expected.size() && !deadline.hasExpired() &&
           poll(&pfd, 1, int(deadline.remainingTime())) > 0) {
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        const qint64 at = nowNs();
        for (ssize_t i = 0; i < n; ++i)
            offsetsUs << double(at - sent) / 1000.0;
        got.append(buf, int(n));
    }
    ::close(fd);
    QCOMPARE(got, expected);

    QList<double> steps;
    for (int i = 1; i < offsetsUs.size(); ++i)
        steps << offsetsUs[i] - offsetsUs[i - 1];
    const double mean = std::accumulate(steps.begin(), steps.end(), 0.0) / double(steps.size());
    QList<double> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    double worstDrift = 0; // against the ideal schedule from the first byte on
    for (int i = 0; i < offsetsUs.size(); ++i)
        worstDrift = std::max(worstDrift, std::abs(offsetsUs[i] - offsetsUs[0] - i * 1e7 / 9600.0));
    qInfo("pacing: %lld characters, first after %.0f us (turnaround 20000), step mean %.2f us "
          "(ideal 1041.67), median %.2f, p1 %.2f, p99 %.2f, min %.2f, max %.2f, "
          "worst offset from the ideal schedule %.1f us, whole reply %.1f ms (ideal %.1f)",
          qlonglong(got.size()), offsetsUs.first(), mean, sorted[sorted.size() / 2],
          sorted[sorted.size() / 100], sorted[sorted.size() * 99 / 100], sorted.first(),
          sorted.last(), worstDrift, (offsetsUs.last() - offsetsUs.first()) / 1000.0,
          (expected.size() - 1) * 1e4 / 9600.0);
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
