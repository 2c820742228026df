/*
 * Starts the simulator as a child process and compares what it sends, prints, logs and exits with
 * against values fixed in the tests. Where the serial line matters, a SimProcess is started,
 * isReady() is awaited, and a Client or a plain descriptor exchanges frames over the link while
 * sim.command() changes values and faults from the side. Tests of arguments, help and version use
 * a bare QProcess instead and look at its output and exit code. A function ending in _data fills
 * the table for the test of the same name. Each test starts its own simulator, so no device memory
 * carries over.
 */
#include "link/qtcommport.h"
#include "simprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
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
using orvane::test::SimProcess;

namespace {

// Station 00, FF, command WR, wait digit 0, device D0010, count 01. The sum check is the low byte
// of the sum of the characters after ENQ: for this body they add up to 811, which is 32B in
// hexadecimal, so 2B is sent.
const QByteArray kReadD10 = req("00FFWR0D001001", "2B");

// The client: Com 7 stands for the simulator's link.
class Client {
public:
    // The port looks up Com 7 in the environment, so the variable must be set before the port is
    // opened. Every Client sets it anew, which points the same number at the link of the current
    // test. The buffers are emptied last, so that nothing from before can pass for a reply.
    explicit Client(const QString &link, const char *settings = "9600,N,8,1")
    {
        qputenv("ORVANE_COM7", link.toUtf8());
        m_port.setCommPort(7);
        m_port.setSettings(settings);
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
        // A reply that is late or short comes back as far as it got, and the caller's comparison
        // fails on it. More than `length` characters can come back too, because input() may hand
        // over extra ones that have already arrived; those fail the comparison as well.
        while (got.size() < length && !deadline.hasExpired()) {
            // Waits only when nothing is buffered, and no longer than the time left.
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

// What arrives on a descriptor until `length` bytes or the deadline.
QByteArray readFd(int fd, int length, QDeadlineTimer deadline)
{
    QByteArray got;
    pollfd pfd{fd, POLLIN, 0};
    // poll gives 0 when the time runs out and -1 on an error; either ends the loop with what has
    // arrived so far.
    while (got.size() < length && !deadline.hasExpired() &&
           poll(&pfd, 1, int(deadline.remainingTime())) > 0) {
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // 0 or an error means that no more will come, for example because the other end was
        // closed.
        if (n <= 0)
            break;
        got.append(buf, int(n));
    }
    return got;
}

// The monotonic clock does not jump when the time of day is set. The seconds are widened to 64
// bits before the multiplication, which would overflow 32 bits after two seconds.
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
    void lineSettings_data();
    void lineSettings();
    void framingOptions_data();
    void framingOptions();
    void stationMemories();
    void helpAndVersion();
    void ending_data();
    void ending();
    void badArguments_data();
    void badArguments();
    void uncreatableLink_data();
    void uncreatableLink();
    void staleLinkReplaced();
    void servesADevice_data();
    void servesADevice();
    void untouchedLink();
    void logFile();
    void pacingFigures();
};

void TestProgram::writeThenRead()
{
    SimProcess sim{{"--set", "D20=7"}};
    QVERIFY(sim.isReady());
    Client client(sim.link());
    // The reply lengths used all over this file: an ACK is 5 characters (the code, two for the
    // station, FF), and one word of data is 12 (STX, 4 for station and FF, 4 digits, ETX, 2 for
    // the sum). The data 0064 is hexadecimal for 100.
    QCOMPARE(client.exchange(req("00FFWW0D0010010064", "FA"), 5), ack("00"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0064", "B9"));
    QCOMPARE(client.exchange(req("00FFWR0D002001", "2C"), 12), stx("00FF0007", "B6"));
    // The value written over the line is seen on standard input, and the next lines go the other
    // way: both work on the same memory.
    QCOMPARE(sim.command("get D10"), QString("ok D10=100"));
    QCOMPARE(sim.command("set D10=7"), QString("ok"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0007", "B6"));
}

void TestProgram::faultsAtRunTime()
{
    SimProcess sim;
    QVERIFY(sim.isReady());
    Client client(sim.link());
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0000", "AF"));

    QCOMPARE(sim.command("fault silent"), QString("ok"));
    // Asking for a single character makes any reply at all end the wait and fail the comparison.
    // Proving silence takes the whole 500 ms.
    QCOMPARE(client.exchange(kReadD10, 1, QDeadlineTimer(500ms)), QByteArray());
    QCOMPARE(sim.command("fault none"), QString("ok"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0000", "AF"));

    QCOMPARE(sim.command("fault bad-sum"), QString("ok"));
    // The right sum for this reply is AF; the fault sends one more, and the data stays as it was.
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0000", "B0"));
    // An unknown fault kind and an unknown command are both answered with an error, and the
    // program goes on taking commands.
    QVERIFY(sim.command("fault sideways").startsWith("error "));
    QVERIFY(sim.command("fly").startsWith("error "));
    QCOMPARE(sim.command("fault none"), QString("ok"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0000", "AF"));
}

void TestProgram::endOfInputKeepsItRunning()
{
    SimProcess sim;
    QVERIFY(sim.isReady());
    // Closes the program's standard input. From here on sim.command() can no longer be used, and
    // the line has to be served without it.
    sim.process().closeWriteChannel();
    Client client(sim.link());
    QCOMPARE(client.exchange(req("00FFRR0", "C0"), 5), ack("00"));
    QCOMPARE(sim.process().state(), QProcess::Running);
}

// With --live D10 counts on its own, about ten a second.
void TestProgram::liveCounter()
{
    SimProcess sim{{"--live"}};
    QVERIFY(sim.isReady());
    Client client(sim.link());
    const QByteArray first = client.exchange(kReadD10, 12);
    // Makes sure that the whole reply is there before digits are cut out of it below.
    QCOMPARE(first.size(), 12);
    QByteArray later = first;
    QDeadlineTimer deadline(5s);
    while (later == first && !deadline.hasExpired())
        later = client.exchange(kReadD10, 12);
    QVERIFY(later != first);
    // The literal is split because a hexadecimal escape takes in every hexadecimal digit that
    // follows: in one piece, \x02 would swallow 00FF.
    QVERIFY(later.startsWith("\x02"
                             "00FF"));
    // The four data digits stand behind STX, station and FF, at positions 5 to 8. The value must
    // have grown, not merely changed.
    QVERIFY(later.mid(5, 4).toUInt(nullptr, 16) > first.mid(5, 4).toUInt(nullptr, 16));
}

// Each close by a client must leave the line usable, with nothing stale on it.
void TestProgram::clientReopens()
{
    SimProcess sim;
    QVERIFY(sim.isReady());
    for (int round = 0; round < 3; ++round) {
        Client client(sim.link());
        QCOMPARE(client.exchange(req("00FFRR0", "C0"), 5), ack("00"));
        // Closed explicitly while the simulator keeps running, so the next round opens a line that
        // a client has just left.
        client.port().setPortOpen(false);
    }
    Client last(sim.link());
    QCOMPARE(last.port().inBufferCount(), 0);
    // Characters left from an earlier round would arrive ahead of this reply and spoil the
    // comparison.
    QCOMPARE(last.exchange(kReadD10, 12), stx("00FF0000", "AF"));
}

// The station hears only a client whose line matches its --line. On a pseudo-terminal the baud
// rate is all it can tell: the driver reports 8 data bits and no parity whatever was set, so a
// client at 9600,N,8,1 is heard by a 9600,E,7,1 station. Each row then opens a second client at
// the station's own settings, which is answered: the settings are read anew for every frame.
void TestProgram::lineSettings_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("answered");

    QTest::newRow("9600,N,8,1 station, 19200 client") << "9600,N,8,1"
                                                      << "19200,N,8,1" << false;
    QTest::newRow("19200,N,8,1 station, 9600 client") << "19200,N,8,1"
                                                      << "9600,N,8,1" << false;
    // Equal rates other than 9600 are answered too, so the rate is really compared with --line.
    QTest::newRow("4800,N,8,1 station, 4800 client") << "4800,N,8,1"
                                                     << "4800,N,8,1" << true;
    QTest::newRow("9600,E,7,1 station, 9600,N,8,1 client") << "9600,E,7,1"
                                                           << "9600,N,8,1" << true;
}

void TestProgram::lineSettings()
{
    QFETCH(QString, line);
    QFETCH(QString, client);
    QFETCH(bool, answered);

    SimProcess sim{{"--line", line, "--baud", "0"}};
    QVERIFY(sim.isReady());
    const QByteArray rr = req("00FFRR0", "C0");
    {
        // The inner block closes this client before the second one opens; both go through Com 7.
        Client c(sim.link(), client.toLatin1().constData());
        // An expected answer may take up to 3 s on a busy machine, while an expected silence is
        // waited out for just 300 ms.
        QCOMPARE(c.exchange(rr, 5, QDeadlineTimer(answered ? 3s : 300ms)),
                 answered ? ack("00") : QByteArray());
    }
    QFile log(sim.logPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The log is read while the program still runs, so the record of a refused frame must be on
    // disk by the time the client has given up.
    QCOMPARE(log.readAll().contains("\"outcome\":\"line mismatch\""), !answered);

    // The station's own baud rate, in the one character format Qt can set on a pseudo-terminal.
    const QByteArray own = line.section(',', 0, 0).toLatin1() + ",N,8,1";
    // For a "9600,E,7,1" station the settings become "9600,N,8,1": the rate is kept and the rest
    // replaced. No restart lies between the two clients.
    Client c(sim.link(), own.constData());
    QCOMPARE(c.exchange(rr, 5), ack("00"));
}

// The framing and model options end to end: D10 holds 0.
void TestProgram::framingOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("--format 4: 00FFWR0D001001 CR LF")
        << QStringList{"--format", "4"} << crlf(kReadD10) << crlf(stx("00FF0000", "AF"));
    // An empty reply column means that the station must stay silent: in format 4 a frame is not
    // complete without its CR LF.
    QTest::newRow("--format 4: 00FFWR0D001001 without CR LF")
        << QStringList{"--format", "4"} << kReadD10 << QByteArray();
    QTest::newRow("--format 4 --no-sum: 00FFWR0D001001 CR LF")
        << QStringList{"--format", "4", "--no-sum"} << crlf(reqNoSum("00FFWR0D001001"))
        << crlf(stxNoSum("00FF0000"));
    // With --no-sum the reply ends at ETX; the two digits before it are the model's code, which
    // here is the data and not a sum.
    QTest::newRow("--no-sum --model FX1N: 00FFPC0")
        << QStringList{"--no-sum", "--model", "FX1N"} << reqNoSum("00FFPC0") << stxNoSum("00FF9E");
    // D256 is beyond what an FX1S has, so the read is answered with NAK and error code 06. A NAK
    // carries no sum check, even when requests do.
    QTest::newRow("--model FX1S: 00FFWR0D025601")
        << QStringList{"--model", "FX1S"} << req("00FFWR0D025601", "37") << nak("00", "06");
}

void TestProgram::framingOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    SimProcess sim(args);
    QVERIFY(sim.isReady());
    Client client(sim.link());
    // Silence is tested by asking for one character, since a length of 0 would return at once and
    // prove nothing.
    const int wanted = reply.isEmpty() ? 1 : int(reply.size());
    QCOMPARE(client.exchange(request, wanted, QDeadlineTimer(reply.isEmpty() ? 300ms : 3s)), reply);
}

// Each station number has a memory of its own, addressed on standard input as HH:DEV.
void TestProgram::stationMemories()
{
    // A --set without a station goes to 00 here, and both stations hold a D10 of their own from
    // the start.
    SimProcess sim{{"--station", "00,05", "--set", "05:D10=7", "--set", "D10=1"}};
    QVERIFY(sim.isReady());
    Client client(sim.link());
    // The sum is 30 where kReadD10 has 2B: the one character that differs, 5 for 0, adds 5.
    QCOMPARE(client.exchange(req("05FFWR0D001001", "30"), 12), stx("05FF0007", "BB"));
    QCOMPARE(client.exchange(kReadD10, 12), stx("00FF0001", "B0"));
    QCOMPARE(sim.command("set 05:D10=100"), QString("ok"));
    QCOMPARE(client.exchange(req("05FFWR0D001001", "30"), 12), stx("05FF0064", "BE"));
    QCOMPARE(sim.command("get 05:D10"), QString("ok 05:D10=100"));
    QCOMPARE(sim.command("get D10"), QString("ok D10=1"));
    // 0F is a well-formed station number, but this simulator was started with 00 and 05 only.
    QVERIFY(sim.command("get 0F:D10").startsWith("error "));
    QVERIFY(sim.command("set 0F:D10=1").startsWith("error "));
}

void TestProgram::helpAndVersion()
{
    QProcess help;
    help.start(SimProcess::program(), {"--help"});
    QVERIFY(help.waitForFinished(10000));
    QCOMPARE(help.exitStatus(), QProcess::NormalExit);
    QCOMPARE(help.exitCode(), 0);
    const QByteArray text = help.readAllStandardOutput();
    // The pattern wants two spaces at the start of a line, perhaps a short form such as "-h, ",
    // then the long name and a space. MultilineOption makes ^ match at each line instead of only
    // at the start of the text.
    for (const char *option : {"--link", "--device", "--station", "--line", "--format", "--no-sum",
                               "--model", "--baud", "--turnaround", "--set", "--live",
                               "--run-switch-held", "--log", "--fault", "--help", "--version"})
        // Listed in the options column, not only named in another option's text.
        QVERIFY2(QRegularExpression("^  (-\\w, )?" + QRegularExpression::escape(option) + " ",
                                    QRegularExpression::MultilineOption)
                     .match(QString::fromUtf8(text))
                     .hasMatch(),
                 option);
    // And the commands of standard input.
    for (const char *command : {"fault KIND", "set [HH:]DEV", "get [HH:]DEV", "stop"})
        QVERIFY2(text.contains(command), command);

    QProcess version;
    version.start(SimProcess::program(), {"--version"});
    QVERIFY(version.waitForFinished(10000));
    QCOMPARE(version.exitCode(), 0);
    // Both parts are string literals that the compiler joins, so ORVANE_VERSION must be defined as
    // a quoted string. trimmed() takes off the newline.
    QCOMPARE(version.readAllStandardOutput().trimmed(),
             QByteArray("orvane-plcsim " ORVANE_VERSION));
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
    SimProcess sim;
    QVERIFY(sim.isReady());
    // Without this, the check at the end that the link is gone could pass because there never was
    // one.
    QVERIFY(QFileInfo(sim.link()).isSymLink());
    // "stop" is answered with ok before the program ends; the signals have no answer to wait for.
    if (how == "stop")
        QCOMPARE(sim.command("stop"), QString("ok"));
    else
        ::kill(pid_t(sim.process().processId()), how == "SIGINT" ? SIGINT : SIGTERM);
    QVERIFY(sim.process().waitForFinished(5000));
    // A process killed by a signal counts as a CrashExit, so this shows that SIGTERM and SIGINT
    // are caught and lead to an orderly end.
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    // isSymLink looks at the link itself. exists() would follow it and also report false for a
    // link left behind with its terminal gone.
    QVERIFY(!QFileInfo(sim.link()).isSymLink());
}

void TestProgram::badArguments_data()
{
    // A row that begins with "--link a" is complete up to there, so the refusal comes from the
    // argument behind it.
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no line") << QStringList{};
    QTest::newRow("--link and --device") << QStringList{"--link", "a", "--device", "b"};
    QTest::newRow("--bogus") << QStringList{"--link", "a", "--bogus"};
    QTest::newRow("--link without a path") << QStringList{"--link"};
    // Station numbers are hexadecimal, so 10 is the one after 0F, which servesADevice uses.
    QTest::newRow("--station 10") << QStringList{"--link", "a", "--station", "10"};
    QTest::newRow("--station 00,") << QStringList{"--link", "a", "--station", "00,"};
    // This row and the next two are forms that a lenient number parser might accept: a leading
    // space, a sign, and a prefix without digits.
    QTest::newRow("--station ' 5'") << QStringList{"--link", "a", "--station", " 5"};
    QTest::newRow("--station +5") << QStringList{"--link", "a", "--station", "+5"};
    QTest::newRow("--station 0x") << QStringList{"--link", "a", "--station", "0x"};
    QTest::newRow("--baud fast") << QStringList{"--link", "a", "--baud", "fast"};
    QTest::newRow("--turnaround -1") << QStringList{"--link", "a", "--turnaround", "-1"};
    QTest::newRow("--set D10=abc") << QStringList{"--link", "a", "--set", "D10=abc"};
    QTest::newRow("--fault nope") << QStringList{"--link", "a", "--fault", "nope"};
    // --live is a plain switch, so a value given to it is an error and not ignored.
    QTest::newRow("--live=1") << QStringList{"--link", "a", "--live=1"};
    QTest::newRow("--line 9600,N,8,3") << QStringList{"--link", "a", "--line", "9600,N,8,3"};
    QTest::newRow("--line 38400,N,8,1") << QStringList{"--link", "a", "--line", "38400,N,8,1"};
    QTest::newRow("--line 9600,M,8,1") << QStringList{"--link", "a", "--line", "9600,M,8,1"};
    QTest::newRow("--format 2") << QStringList{"--link", "a", "--format", "2"};
    QTest::newRow("--no-sum=1") << QStringList{"--link", "a", "--no-sum=1"};
    QTest::newRow("--model FX5U") << QStringList{"--link", "a", "--model", "FX5U"};
    // The number is a good one, but without --station there is no 0F whose memory could be set.
    QTest::newRow("--set 0F:D10=1, no such station")
        << QStringList{"--link", "a", "--set", "0F:D10=1"};
    // The same device that a read over the line answers with NAK 06 in framingOptions is refused
    // here before the program starts serving.
    QTest::newRow("--set D256=1 on an FX1S")
        << QStringList{"--link", "a", "--model", "FX1S", "--set", "D256=1"};
    QTest::newRow("a word of its own") << QStringList{"--link", "a", "extra"};
    QTest::newRow("--link and --tcp") << QStringList{"--link", "a", "--tcp", "127.0.0.1:0"};
    QTest::newRow("--tcp without a port") << QStringList{"--tcp", "127.0.0.1"};
    // One more than the highest TCP port, 65535.
    QTest::newRow("--tcp port 65536") << QStringList{"--tcp", "127.0.0.1:65536"};
    QTest::newRow("--tcp without a host") << QStringList{"--tcp", ":0"};
}

void TestProgram::badArguments()
{
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    QProcess p;
    p.setWorkingDirectory(dir.path()); // a link "a" would land here, not in the build tree
    p.start(SimProcess::program(), args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // The exit codes tell the cases apart: 2 for wrong arguments, 1 when the link cannot be made,
    // 0 for an ordinary end.
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().contains("usage: orvane-plcsim"));
    QVERIFY(p.readAllStandardOutput().isEmpty());
    // Nothing may be left behind, not even a link to nowhere: QDir::System is what makes the
    // listing include broken symbolic links.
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
    // The file must exist before the program starts, so that the link's name is already taken by
    // something that is no link.
    if (regularFile) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    QProcess p;
    p.start(SimProcess::program(), {"--link", path});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 1);
    // The message has to name the path, so the user can see which link failed.
    QVERIFY(p.readAllStandardError().contains(path.toUtf8()));
    QVERIFY(p.readAllStandardOutput().isEmpty());
    if (regularFile) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The user's file has to survive with its content; only an old symbolic link may be
        // replaced, as staleLinkReplaced shows.
        QCOMPARE(f.readAll(), QByteArray("keep me"));
    }
}

void TestProgram::staleLinkReplaced()
{
    QTemporaryDir dir;
    const QString stale = dir.filePath("plcsim-stale-" + QString::number(getpid()));
    // The target "gone" is never created, so this is a link to nowhere, as a simulator that was
    // killed would leave.
    QVERIFY(QFile::link(dir.filePath("gone"), stale));
    SimProcess sim({}, stale);
    QVERIFY(sim.isReady());
    // The name now leads to a new pseudo-terminal, so the old link was replaced and not merely
    // tolerated.
    QVERIFY(QFileInfo(stale).symLinkTarget().startsWith("/dev/pts/"));
    {
        Client client(stale);
        QCOMPARE(client.exchange(req("00FFRR0", "C0"), 5), ack("00"));
    }
    sim.process().terminate();
    QVERIFY(sim.process().waitForFinished(5000));
    QVERIFY(!QFileInfo(stale).isSymLink());
}

// --device serves a terminal someone else made; here a pseudo-terminal whose master end the
// test holds.
void TestProgram::servesADevice_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("masterBaud"); // 0: the test leaves the settings alone
    QTest::addColumn<bool>("answered");

    QTest::newRow("9600,N,8,1") << "9600,N,8,1" << 0 << true;
    // The master end sets the line for both ends.
    QTest::newRow("19200,N,8,1, set to 9600 from the master") << "19200,N,8,1" << 9600 << false;
    QTest::newRow("19200,N,8,1, set to 19200 from the master") << "19200,N,8,1" << 19200 << true;
    // The device is told for a pseudo-terminal, whose 8 data bits and no parity say nothing.
    QTest::newRow("9600,E,7,1") << "9600,E,7,1" << 0 << true;
}

// --device serves a terminal someone else made; here a pseudo-terminal whose master end the
// test holds.
void TestProgram::servesADevice()
{
    QFETCH(QString, line);
    QFETCH(int, masterBaud);
    QFETCH(bool, answered);

    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    // The other end cannot be opened until it has been granted and unlocked, so both calls come
    // before the program is given its name.
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString slave = QString::fromLocal8Bit(ptsname(master));
    SimProcess sim(SimProcess::Device{slave},
                   {"--station", "03,0F", "--baud", "0", "--line", line});
    QVERIFY(sim.isReady());
    // The speed is changed only after the program is ready, so this setting comes last, whatever
    // the program set when it opened the device.
    if (masterBaud) {
        termios t;
        // The settings are read first so that only the speeds change. The two rows use 9600 and
        // 19200, and any other rate would need its own constant below.
        QVERIFY(tcgetattr(master, &t) == 0);
        const speed_t speed = masterBaud == 9600 ? B9600 : B19200;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        QVERIFY(tcsetattr(master, TCSANOW, &t) == 0);
    }

    // The request goes to 0F, the second of the two stations given, so the whole list is in use.
    // Its sum is D6 where station 00 has C0, because F lies hexadecimal 16 above 0.
    const QByteArray request = req("0FFFRR0", "D6");
    QCOMPARE(::write(master, request.constData(), size_t(request.size())), ssize_t(request.size()));
    QCOMPARE(readFd(master, 5, QDeadlineTimer(answered ? 10s : 300ms)),
             answered ? ack("0F") : QByteArray());
    // The master end stays open until the program has ended, so the exit code is that of SIGTERM
    // and not of a line that hung up.
    sim.process().terminate();
    QVERIFY(sim.process().waitForFinished(5000));
    QCOMPARE(sim.process().exitCode(), 0);
    ::close(master);
}

// A client that sets nothing finds the link at the station's own settings.
void TestProgram::untouchedLink()
{
    SimProcess sim{{"--line", "4800,N,8,1", "--baud", "0"}};
    QVERIFY(sim.isReady());
    // No settings are made on this descriptor. An answer therefore means that the program itself
    // put 4800 on the link; at another rate the frame would be dropped, as in lineSettings.
    const int fd = ::open(sim.link().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    const QByteArray request = req("00FFRR0", "C0");
    QCOMPARE(::write(fd, request.constData(), size_t(request.size())), ssize_t(request.size()));
    QCOMPARE(readFd(fd, 5, QDeadlineTimer(10s)), ack("00"));
    ::close(fd);
}

void TestProgram::logFile()
{
    QTemporaryDir dir;
    const QString logPath = dir.filePath("frames.jsonl");
    {
        SimProcess sim{{"--log", logPath, "--station", "05"}};
        QVERIFY(sim.isReady());
        Client client(sim.link());
        QCOMPARE(client.exchange(req("05FFWR0D023201", "36"), 12), stx("05FF0000", "B4"));
        // The simulator serves only station 05, so a request to 00 gets no answer, but it must
        // still be logged.
        QCOMPARE(client.exchange(kReadD10, 1, QDeadlineTimer(300ms)), QByteArray());
        QCOMPARE(sim.command("stop"), QString("ok"));
        // The file is read only after the program has ended, when all its lines are written.
        QVERIFY(sim.process().waitForFinished(5000));
    }
    QFile f(logPath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
    // Three lines for two requests: the first request, its reply, and the second request, which
    // has no reply to log.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].contains("\"dir\":\"rx\",\"bytes\":\"\\u000505FFWR0D02320136\""),
             lines[0].constData());
    QVERIFY(lines[0].contains("\"station\":\"05\",\"command\":\"WR\",\"device\":\"D0232\","
                              "\"outcome\":\"reply\"}"));
    QVERIFY(lines[1].contains("\"dir\":\"tx\",\"bytes\":\"\\u000205FF0000\\u0003B4\""));
    QVERIFY(lines[2].contains("\"station\":\"00\",\"command\":\"WR\",\"device\":\"D0010\","
                              "\"outcome\":\"ignored\"}"));
    for (const QByteArray &l : lines)
        QVERIFY2(l.startsWith("{\"t\":") && l.endsWith("}"), l.constData());
}

// How closely the bytes of a long reply keep to 10 bits a character at 9600 baud, seen by a
// reader that timestamps each byte. The figures are printed; only the reply itself is checked,
// and that it did not start before the request's own characters could have crossed the line.
void TestProgram::pacingFigures()
{
    // The turnaround is in milliseconds; the check of the first byte counts it as 20000
    // microseconds.
    SimProcess sim{{"--turnaround", "20"}};
    QVERIFY(sim.isReady());
    const int fd = ::open(sim.link().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    termios t;
    tcgetattr(fd, &t);
    // Raw mode turns off echo, line editing and the translation of characters, so each byte can be
    // read as soon as it arrives and exactly as it was sent.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);

    QByteArray data;
    // 254 characters are the FE in the request's count field, and the station sends the same data
    // back.
    for (int i = 0; i < 254; ++i)
        data += char('A' + i % 26);
    const QByteArray request = "\x05"
                               "00FFTT0FE" +
                               data + "F8";
    // The reply is 1 + 4 + 2 + 254 + 1 + 2 = 264 characters: STX, station and FF, the count, the
    // data, ETX and the sum.
    const QByteArray expected = "\x02"
                                "00FFFE" +
                                data +
                                "\x03"
                                "23";

    QList<double> offsetsUs; // arrival of byte i after the request began to be written
    QByteArray got;
    // The clock is read before the write: the station cannot hear the request any earlier, so
    // however long this test waits to be scheduled again, the offsets are never short.
    const qint64 sent = nowNs();
    QVERIFY(::write(fd, request.constData(), size_t(request.size())) == request.size());
    QDeadlineTimer deadline(5s);
    pollfd pfd{fd, POLLIN, 0};
    while (got.size() < expected.size() && !deadline.hasExpired() &&
           poll(&pfd, 1, int(deadline.remainingTime())) > 0) {
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        const qint64 at = nowNs();
        // Bytes that come in one read share one time, so a bunched delivery shows up as steps of
        // 0.
        for (ssize_t i = 0; i < n; ++i)
            offsetsUs << double(at - sent) / 1000.0;
        got.append(buf, int(n));
    }
    ::close(fd);
    // A short or wrong reply ends the test here, so the figures below can rely on 264 offsets and
    // 263 steps.
    QCOMPARE(got, expected);
    // The station counts in whole microseconds and rounds its character times: a millisecond is
    // allowed for that.
    const double requestUs = double(request.size()) * 1e7 / 9600.0;
    // The request has 266 characters of 10 bits, which take about 277083 us at 9600 baud. With the
    // turnaround and the allowance, the first byte may not come before about 296083 us.
    QVERIFY2(offsetsUs.first() >= requestUs + 20000 - 1000,
             qPrintable(QString("first byte after %1 us").arg(offsetsUs.first())));

    QList<double> steps;
    for (int i = 1; i < offsetsUs.size(); ++i)
        steps << offsetsUs[i] - offsetsUs[i - 1];
    const double mean = std::accumulate(steps.begin(), steps.end(), 0.0) / double(steps.size());
    // A sorted copy gives the percentiles by index: with 263 steps the median is entry 131, p1
    // entry 2 and p99 entry 260. The original order is left alone.
    QList<double> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    double worstDrift = 0; // against the ideal schedule from the first byte on
    // Compares each byte with its place on a schedule of 1041.67 us a character. Small errors that
    // add up over the reply show here, while the single steps would hide them.
    for (int i = 0; i < offsetsUs.size(); ++i)
        worstDrift = std::max(worstDrift, std::abs(offsetsUs[i] - offsetsUs[0] - i * 1e7 / 9600.0));
    // These figures depend on how the machine schedules both processes, so they are reported
    // without a limit. The ideal for the whole reply is 263 steps, about 274.0 ms, since the time
    // runs from the first byte to the last.
    qInfo("pacing: %lld characters, first after %.0f us (the request's %.0f and turnaround "
          "20000), step mean %.2f us "
          "(ideal 1041.67), median %.2f, p1 %.2f, p99 %.2f, min %.2f, max %.2f, "
          "worst offset from the ideal schedule %.1f us, whole reply %.1f ms (ideal %.1f)",
          qlonglong(got.size()), offsetsUs.first(), requestUs, mean, sorted[sorted.size() / 2],
          sorted[sorted.size() / 100], sorted[sorted.size() * 99 / 100], sorted.first(),
          sorted.last(), worstDrift, (offsetsUs.last() - offsetsUs.first()) / 1000.0,
          (expected.size() - 1) * 1e4 / 9600.0);
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
