/*
 * Runs the built orvane-link as a child process against a simulated station or a failing TCP
 * server, and checks its exit status, standard output and standard error. Tests that need a
 * station start their own, so they do not depend on each other's order. What a write did is mostly
 * asked of the simulator over its command channel instead of being read back with the program, so
 * that an error made alike in both directions still shows. The statuses expected are 0 for
 * success, 1 for a refusal or a wrong reply, 2 for a command line that is turned down and 3 for no
 * port or no answer.
 */
#include "programrun.h"
#include "simprocess.h"
#include "tinyserver.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <memory>
#include <vector>

#ifndef ORVANE_LINK
#error "ORVANE_LINK must name the orvane-link program"
#endif

using namespace orvane::test;

namespace {

using Run = ProgramRun;

// For the tests that start a QProcess themselves because they must act while the program runs. The
// system environment is kept and ORVANE_COM1 set on top of it.
QProcessEnvironment environment(const QString &com1)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVANE_COM1", com1);
    return env;
}

// The real program, with ORVANE_COM1 pointing at the link, standard input closed: no terminal.
Run orvaneLink(const QString &com1, const QStringList &args, int timeoutMs = 30000)
{
    return runProgram(QStringLiteral(ORVANE_LINK), args, com1, {}, timeoutMs);
}

// A macro and not a function, because QVERIFY2 returns from the function it stands in, which has
// to be the test itself. It names `run` several times, so pass a variable: a call would start the
// program again. Output and errors go into one arg() call, so a "%3" within the output is not
// taken for a placeholder.
#define CHECK_RUN(run, expected)                                                                   \
    QVERIFY2((run).status == (expected), qPrintable(QString("status %1, stdout: %2 stderr: %3")    \
                                                        .arg((run).status)                         \
                                                        .arg((run).out, (run).err)))

} // namespace

// orvane-link itself, over the real serial backend, against the simulated station program on a
// pseudo-terminal.
class TestCliProgram : public QObject {
    Q_OBJECT
private slots:
    void readsDevices();
    void writesReachTheStation();
    void refusedWritesSendNothing();
    void runAndStop();
    void loopTest();
    void typeRead();
    void refusalsAndSilence();
    void trace();
    void watchRows();
    void watchEndsOnASignal();
    void watchKeepsPollingThroughTimeouts();
    void watchGoesOnWhenTheLineGoesDead();
    void framings();
    void stationsOfOneLine();
    void probeFindsTheStation();
    void probeFindsAnotherRate();
    void probeFindsFormat4();
    void probeFindsWhatIsThere_data();
    void probeFindsWhatIsThere();
    void portFailures();
    void throughDeviceServer();
    void typesAndWordOrder();
    void smallerSeries();
    void watchThroughADeviceServerThatRestarts();
    void deviceServerFailures_data();
    void deviceServerFailures();
    void usageAndHelp();
};

void TestCliProgram::throughDeviceServer()
{
    // The station behind a serial device server in raw TCP mode, named by --port or by ComN. The
    // reply to the read of 001Fh carries the sum 1C6h of "00FF001F" and ETX.
    SimProcess sim(SimProcess::Tcp{}, {"--set", "D10=123", "--set", "D11=-5"});
    QVERIFY(sim.isReady());
    // Com1 is empty here, so the address under test is the one given with --port. The write and
    // the traced read below pass the same address as Com1 instead, which covers both ways of
    // naming a device server.
    Run r = orvaneLink(QString(), {"--port", sim.link(), "read", "D10", "2"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.out, "D10=123\nD11=-5\n");
    r = orvaneLink(sim.link(), {"write", "D10", "0x1F", "--yes"});
    CHECK_RUN(r, 0);
    // 0x1F is 31: the simulator answers in unsigned decimal, whatever notation the write used.
    QCOMPARE(sim.command("get D10"), "ok D10=31");
    r = orvaneLink(sim.link(), {"--trace", "read", "D10"});
    CHECK_RUN(r, 0);
    // The request's sum is worked out the same way: the characters "00FFWR0D001001" add up to
    // 32Bh, of which the low byte, 2B, is sent.
    QVERIFY2(r.err.contains("> <ENQ>00FFWR0D0010012B"), qPrintable(r.err));
    QVERIFY2(r.err.contains("< <STX>00FF001F<ETX>C6"), qPrintable(r.err));
    r = orvaneLink(QString(), {"--port", sim.link(), "watch", "D10", "--for", "0.3"});
    CHECK_RUN(r, 0);
    QVERIFY(r.lines().size() >= 2);
    QVERIFY(r.lines().front().endsWith(" D10=31"));
}

void TestCliProgram::watchThroughADeviceServerThatRestarts()
{
    // The server goes away under a running watch and comes back on its port: the watch counts
    // time-outs meanwhile and reads again within a second of its return.
    auto sim = std::make_unique<SimProcess>(SimProcess::Tcp{}, QStringList{"--set", "D10=5"});
    QVERIFY(sim->isReady());
    const QString link = sim->link();
    // The port is taken from the link while the first station exists, since the second one has to
    // listen on the same number for the running watch to find it.
    const int port = link.section(':', -1).toInt();
    QProcess p;
    p.start(QStringLiteral(ORVANE_LINK), {"--port", link, "--timeout", "200", "watch", "D10",
                                          "--interval", "100", "--for", "30"});
    QVERIFY(p.waitForStarted());
    // Rows as they come: "TIME D10=5", or "TIME D10=" for a time-out.
    QString out;
    // Reads until the last row so far ends with `ending`, for up to about 10 s. `out` lives
    // outside the lambda and keeps growing over the calls, so a failure can print the whole run
    // and a row that is already there counts at once.
    auto waitForRow = [&](const QString &ending) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            const auto lines = out.split('\n', Qt::SkipEmptyParts);
            if (!lines.isEmpty() && lines.last().endsWith(ending))
                return true;
            p.waitForReadyRead(200);
            out += QString::fromUtf8(p.readAllStandardOutput());
        }
        return false;
    };
    QVERIFY(waitForRow(" D10=5"));
    sim->kill();
    sim.reset();
    QVERIFY2(waitForRow(" D10="), qPrintable(out));
    QVERIFY2(waitForRow(" D10="), qPrintable(out));
    // The returning station holds 6 where the first held 5, so a row with 6 can only have been
    // read after the restart. The clock starts once the station is ready, which keeps its start-up
    // time out of the measurement.
    sim = std::make_unique<SimProcess>(SimProcess::Tcp{port}, QStringList{"--set", "D10=6"});
    QVERIFY(sim->isReady());
    QElapsedTimer back;
    back.start();
    QVERIFY2(waitForRow(" D10=6"), qPrintable(out));
    // A try a second, and the next sample after it; the rest is room for a loaded machine (the
    // fake-clock test of the run loop holds it to the second).
    QVERIFY2(back.elapsed() < 2500, qPrintable(QString::number(back.elapsed()) + " ms"));
    p.terminate();
    QVERIFY(p.waitForFinished(5000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // The space before the 0 matters: "10 time-outs" contains "0 time-outs" too, but not " 0
    // time-outs".
    QVERIFY2(err.contains("watch: ") && !err.contains(" 0 time-outs"), qPrintable(err));
}

void TestCliProgram::typesAndWordOrder()
{
    // 21.5 is 41AC0000h in IEEE 754 single precision: the PLC keeps 0000h in D20, 41ACh (16812)
    // in D21; high-first puts them the other way round.
    SimProcess sim({"--set", "D10=0xFFFF"});
    QVERIFY(sim.isReady());
    // 21.5 is 1.34375 times 2 to the 4th: the exponent 4 + 127 = 131 and the fraction 0.34375 give
    // 41AC0000h. The two registers are checked one by one in the station, as a float read back
    // with the same word order would come out right even if both directions had the order wrong.
    Run r = orvaneLink(sim.link(), {"write", "D20", "21.5", "--type", "float32", "--yes"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.out, "written: D20=21.5\n");
    QCOMPARE(sim.command("get D20"), "ok D20=0");
    QCOMPARE(sim.command("get D21"), "ok D21=16812");
    r = orvaneLink(sim.link(), {"write", "D30", "21.5", "--type", "float32", "--word-order",
                                "high-first", "--yes"});
    CHECK_RUN(r, 0);
    QCOMPARE(sim.command("get D30"), "ok D30=16812");
    QCOMPARE(sim.command("get D31"), "ok D31=0");
    r = orvaneLink(sim.link(), {"read", "D20", "--type", "float32"});
    QCOMPARE(r.out, "D20=21.5\n");
    r = orvaneLink(sim.link(), {"read", "D30", "--type", "float32", "--word-order", "high-first"});
    QCOMPARE(r.out, "D30=21.5\n");
    r = orvaneLink(sim.link(), {"read", "D20", "--type", "float32", "--hex"});
    QCOMPARE(r.out, "D20=0x41AC0000\n");
    // FFFFh tells the types apart: it is 65535 as uint16, and would be -1 as the signed number
    // that a plain read shows.
    r = orvaneLink(sim.link(), {"read", "D10", "--type", "uint16"});
    QCOMPARE(r.out, "D10=65535\n");
    // The same two registers as an integer: 16812 * 65536 + 0 = 1101791232.
    r = orvaneLink(sim.link(), {"read", "D20", "--type", "uint32"});
    QCOMPARE(r.out, "D20=1101791232\n"); // 41AC0000h
    r = orvaneLink(sim.link(), {"watch", "D20", "--type", "float32", "--for", "0.2", "--csv"});
    CHECK_RUN(r, 0);
    QVERIFY2(r.lines().size() >= 2 && r.lines()[1].endsWith(",21.5"), qPrintable(r.out));

    // Values the type cannot hold, and options that do not fit, send nothing.
    const int before = sim.framesReceived();
    // 1e39 is above the largest single-precision number, about 3.4e38, and 65536 is one more than
    // 16 bits hold. X0 and Y0 are bits, to which a number type does not apply, and --dword already
    // chooses a type, so it cannot stand beside --type. The frame count taken before the loop must
    // be the same after it.
    const QStringList refused[] = {
        {"write", "D20", "1e39", "--type", "float32", "--yes"},
        {"write", "D20", "-1", "--type", "uint32", "--yes"},
        {"write", "D10", "65536", "--type", "uint16", "--yes"},
        {"read", "D10", "--type", "float64"},
        {"read", "D10", "--type", "int32", "--word-order", "middle"},
        {"read", "D10", "--dword", "--type", "float32"},
        {"read", "X0", "--type", "uint16"},
        {"set", "Y0", "--type", "uint16", "--yes"},
    };
    for (const QStringList &args : refused) {
        r = orvaneLink(sim.link(), args);
        QVERIFY2(r.status == 2, qPrintable(args.join(' ') + ": " + r.err));
    }
    QCOMPARE(sim.framesReceived(), before);
}

void TestCliProgram::smallerSeries()
{
    // An FX1S refuses a request of 64 words; told the series, orvane-link splits the read at the
    // FX1S's limit and checks the devices against its ranges before sending anything.
    SimProcess sim({"--model", "FX1S", "--set", "D63=7"});
    QVERIFY(sim.isReady());
    // Without --series the program sends the 64 words as one request and the station itself
    // refuses it, hence status 1 and not 2.
    Run r = orvaneLink(sim.link(), {"read", "D0", "64"});
    CHECK_RUN(r, 1);
    QVERIFY2(r.err.contains("character area error (06h)"), qPrintable(r.err));
    r = orvaneLink(sim.link(), {"--series", "FX1S", "--trace", "read", "D0", "64"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.lines().size(), 64);
    QCOMPARE(r.lines().last(), "D63=7");
    // The trace marks a sent frame with " > ", so counting the mark counts requests. Five for 64
    // words means 13 to 15 words in a full request: 12 would take six requests, and 16 only four.
    QCOMPARE(r.err.count(" > "), 5);
    // 50 bits: 46 and 4.
    r = orvaneLink(sim.link(), QStringList{"--series", "FX1S", "--trace", "write", "M0", "--yes"} +
                                   QStringList(50, "1"));
    CHECK_RUN(r, 0);
    QCOMPARE(r.err.count(" > "), 2);
    // M49 is the last of the fifty bits and lies in the second request; M50, just past the end,
    // must stay 0. Together they show that the second request starts and stops at the right
    // device.
    QCOMPARE(sim.command("get M49"), "ok M49=1");
    QCOMPARE(sim.command("get M50"), "ok M50=0");
    const int before = sim.framesReceived();
    // D250 to D259 runs over the end of the range at D255, and the message names the first device
    // that is missing, D256. Being caught before sending, it is status 2 and leaves the frame
    // count as it was.
    r = orvaneLink(sim.link(), {"--series", "FX1S", "read", "D250", "10"});
    CHECK_RUN(r, 2);
    QVERIFY2(r.err.contains("D256 does not exist (an FX1S has D0-D255, D8000-D8255)"),
             qPrintable(r.err));
    r = orvaneLink(sim.link(), {"--series", "FX5U", "read", "D0"});
    CHECK_RUN(r, 2);
    QVERIFY2(r.err.contains("bad series 'FX5U'"), qPrintable(r.err));
    QCOMPARE(sim.framesReceived(), before);
}

void TestCliProgram::deviceServerFailures_data()
{
    // The status separates two kinds of row: 3 where an address was well formed but no answer came
    // of it, and 2 where the address itself is turned down.
    QTest::addColumn<int>("server");   // a TinyServer mode, or -1 for nothing listening
    QTest::addColumn<QString>("port"); // when given, instead of the server's address
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // after "orvane-link: "; ADDRESS stands for the address
    QTest::newRow("not there") << -1 << QString() << 3
                               << "ADDRESS: the connection was refused: nothing listens there";
    QTest::newRow("accepts and closes") << int(TinyServer::Mode::Close) << QString() << 3
                                        << "ADDRESS: the other end closed the connection.";
    // What came before the close is no reply of the station's: the connection is the reason.
    QTest::newRow("closes mid-reply") << int(TinyServer::Mode::HalfReply) << QString() << 3
                                      << "ADDRESS: the other end closed the connection.";
    QTest::newRow("accepts and says nothing")
        << int(TinyServer::Mode::Silent) << QString() << 3
        << "read of D10: no answer within 1000 ms from station 00";
    QTest::newRow("port 0") << -1 << "tcp://127.0.0.1:0" << 2
                            << "bad address 'tcp://127.0.0.1:0': port 0 is out of range";
    // 65536 is the first number past the range, so this row holds the upper limit to exactly
    // 65535.
    QTest::newRow("port 65536") << -1 << "tcp://127.0.0.1:65536" << 2
                                << "bad address 'tcp://127.0.0.1:65536': port 65536 is out of "
                                   "range (1 to 65535)";
    QTest::newRow("no port") << -1 << "tcp://127.0.0.1" << 2 << "the port number is missing";
    QTest::newRow("no host") << -1 << "tcp://:4001" << 2 << "with a host name or address";
}

void TestCliProgram::deviceServerFailures()
{
    QFETCH(int, server);
    QFETCH(QString, port);
    QFETCH(int, status);
    QFETCH(QString, message);
    std::unique_ptr<TinyServer> tiny;
    if (server >= 0)
        tiny = std::make_unique<TinyServer>(TinyServer::Mode(server));
    // Held until the test returns, so that nothing else can start to listen on the port while the
    // program tries it. It is made for every row, though only the row with neither a server nor a
    // port uses its address.
    const ClosedPort closed;
    const QString address = !port.isEmpty() ? port : tiny ? tiny->address() : closed.address();
    const Run r = orvaneLink(QString(), {"--port", address, "read", "D10"});
    CHECK_RUN(r, status);
    QCOMPARE(r.out, QString());
    // The real address is known only now, as its port is chosen at run time; the table therefore
    // carries a placeholder. Rows without it are left unchanged by the replacement.
    message.replace("ADDRESS", address);
    QVERIFY2(r.err.startsWith("orvane-link: ") && r.err.contains(message), qPrintable(r.err));
}

void TestCliProgram::readsDevices()
{
    // The presets are chosen to show up a wrong conversion: D20 and D21 together make 1 * 65536 +
    // 57920 = 123456 when read as a double word, and C200 holds a number too large for 16 bits.
    SimProcess sim({"--set", "D10=123", "--set", "D11=-5", "--set", "X17=1", "--set", "C200=123456",
                    "--set", "D20=57920", "--set", "D21=1", "--set", "TS5=1"});
    QVERIFY(sim.isReady());
    Run r = orvaneLink(sim.link(), {"read", "D10", "2"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.out, "D10=123\nD11=-5\n");
    QCOMPARE(r.err, QString());
    // Inputs are numbered in octal, so ten of them from X10 go on from X17 to X20 and end at X21.
    r = orvaneLink(sim.link(), {"read", "X10", "10"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.lines(), (QStringList{"X10=0", "X11=0", "X12=0", "X13=0", "X14=0", "X15=0", "X16=0",
                                     "X17=1", "X20=0", "X21=0"}));
    // The read crosses from a 16-bit counter to a 32-bit one, C200, and both must come out of the
    // one command in order.
    r = orvaneLink(sim.link(), {"read", "C199", "2"});
    QCOMPARE(r.out, "C199=0\nC200=123456\n");
    r = orvaneLink(sim.link(), {"read", "D10", "--hex"});
    QCOMPARE(r.out, "D10=0x007B\n");
    r = orvaneLink(sim.link(), {"read", "--dword", "D20"});
    QCOMPARE(r.out, "D20=123456\n");
    r = orvaneLink(sim.link(), {"read", "TS4", "3"});
    QCOMPARE(r.out, "TS4=0\nTS5=1\nTS6=0\n");
    // 100 registers in two requests.
    r = orvaneLink(sim.link(), {"read", "D0", "100"});
    CHECK_RUN(r, 0);
    // The first and last rows of interest are found by index: row 10 is D10 and row 99 is D99. A
    // register lost or doubled where the requests meet would shift the last one.
    QCOMPARE(r.lines().size(), 100);
    QCOMPARE(r.lines()[10], "D10=123");
    QCOMPARE(r.lines()[99], "D99=0");
}

void TestCliProgram::writesReachTheStation()
{
    SimProcess sim({"--set", "Y7=1"});
    QVERIFY(sim.isReady());
    Run r = orvaneLink(sim.link(), {"write", "D10", "-5", "0x1F", "--yes"});
    CHECK_RUN(r, 0);
    // The confirmation repeats the values as they were typed, 0x1F included, while the station
    // shows what was stored: -5 is 65536 - 5 = 65531.
    QCOMPARE(r.out, "written: D10=-5, D11=0x1F\n");
    QCOMPARE(sim.command("get D10"), "ok D10=65531");
    QCOMPARE(sim.command("get D11"), "ok D11=31");
    // 100000 is 1 * 65536 + 34464, so the low word belongs in D20 and the high word in D21.
    r = orvaneLink(sim.link(), {"write", "--dword", "D20", "100000", "--yes"});
    CHECK_RUN(r, 0);
    QCOMPARE(sim.command("get D20"), "ok D20=34464");
    QCOMPARE(sim.command("get D21"), "ok D21=1");
    // C200 is 32 bits wide without --dword being given: -2 is stored as 4294967296 - 2.
    r = orvaneLink(sim.link(), {"write", "C200", "-2", "--yes"});
    QCOMPARE(sim.command("get C200"), "ok C200=4294967294");
    r = orvaneLink(sim.link(), {"set", "Y0", "--yes"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.out, "Y0 set\n");
    QCOMPARE(sim.command("get Y0"), "ok Y0=1");
    // Y7 was preset to 1, so the 0 found afterwards is the work of the reset and not the state the
    // station started in.
    r = orvaneLink(sim.link(), {"reset", "Y7", "--yes"});
    QCOMPARE(r.out, "Y7 reset\n");
    QCOMPARE(sim.command("get Y7"), "ok Y7=0");
    r = orvaneLink(sim.link(), {"set", "CS3", "--yes"});
    QCOMPARE(sim.command("get CS3"), "ok CS3=1");
    r = orvaneLink(sim.link(), {"write", "M0", "1", "0", "1", "--yes"});
    // The middle 0 lies between two ones, which would show bits packed in the wrong order or
    // shifted by one.
    QCOMPARE(orvaneLink(sim.link(), {"read", "M0", "3"}).out, "M0=1\nM1=0\nM2=1\n");
}

void TestCliProgram::refusedWritesSendNothing()
{
    SimProcess sim({"--set", "D10=7"});
    QVERIFY(sim.isReady());
    // The first three rows lack --yes and have no terminal to ask on. Among the others, 70000 and
    // 0x10000 are more than 16 bits hold, and 2147483648 is one more than a signed 32-bit number
    // can be. In "1 abc" the first value is good, but it must not be written before the second has
    // been checked.
    const struct {
        QStringList args;
        const char *message;
    } cases[] = {
        {{"write", "D10", "5"}, "no terminal to ask on (give --yes to write anyway)"},
        {{"set", "Y0"}, "no terminal"},
        {{"run"}, "no terminal"},
        {{"write", "D10", "70000", "--yes"}, "D10: bad value '70000'"},
        {{"write", "D10", "1", "abc", "--yes"}, "D11: bad value 'abc'"},
        {{"write", "D10", "0x10000", "--yes"}, "bad value '0x10000'"},
        {{"write", "D10", "1.5", "--yes"}, "bad value '1.5'"},
        {{"write", "--dword", "D10", "2147483648", "--yes"}, "bad value '2147483648'"},
        {{"write", "Y0", "2", "--yes"}, "bad value '2'"},
        {{"set", "T5", "--yes"}, "TS5"},
        {{"write", "D8511", "1", "2", "--yes"}, "D8512 does not exist"},
        {{"--station", "1F", "read", "D10"}, "bad station '1F'"},
        {{"--station", "ff", "write", "D10", "1", "--yes"}, "bad station 'ff'"},
    };
    for (const auto &c : cases) {
        const Run r = orvaneLink(sim.link(), c.args);
        QVERIFY2(r.status == 2 && r.err.contains(c.message),
                 qPrintable(c.args.join(' ') + ": " + r.err));
        QVERIFY2(r.err.contains("Try 'orvane-link --help'"), qPrintable(r.err));
    }
    // Counted once after the whole loop: one frame sent by any of the rows would show here.
    QCOMPARE(sim.framesReceived(), 0);
    QCOMPARE(sim.command("get D10"), "ok D10=7");
}

void TestCliProgram::runAndStop()
{
    {
        // The inner block ends this station before the next one starts with its switch held.
        SimProcess sim;
        QVERIFY(sim.isReady());
        Run r = orvaneLink(sim.link(), {"run", "--yes"});
        CHECK_RUN(r, 0);
        QCOMPARE(r.out, "PLC switched to RUN\n");
        r = orvaneLink(sim.link(), {"stop", "--yes"});
        CHECK_RUN(r, 0);
        QCOMPARE(r.out, "PLC switched to STOP\n");
    }
    SimProcess held({"--run-switch-held"});
    QVERIFY(held.isReady());
    const Run r = orvaneLink(held.link(), {"run", "--yes"});
    CHECK_RUN(r, 1);
    // A refusal gives status 1 with the code the PLC sent, and standard output stays empty:
    // nothing may claim that the PLC was switched.
    QCOMPARE(r.err, "orvane-link: RUN: the PLC refused: remote error (18h)\n");
    QCOMPARE(r.out, QString());
}

void TestCliProgram::loopTest()
{
    SimProcess sim;
    QVERIFY(sim.isReady());
    Run r = orvaneLink(sim.link(), {"loop"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.out, "loop ok\n");
    // The fault is set while the station runs, after a loop test that passed, so the fault is the
    // one thing that changed. The reply then carries station 01 where 00 was asked. Its sum 7C is
    // right for the text it has (37Ch in all with ETX), so it has to be turned down for the
    // station number.
    QCOMPARE(sim.command("fault wrong-station"), "ok");
    r = orvaneLink(sim.link(), {"loop"});
    CHECK_RUN(r, 1);
    QCOMPARE(r.err, "orvane-link: loop test: wrong echo: <STX>01FF08ABCDEFGH<ETX>7C\n");
    // The first fault is taken off before the station falls silent, so that the last case meets
    // silence and not a wrong echo.
    QCOMPARE(sim.command("fault none"), "ok");
    QCOMPARE(sim.command("fault silent"), "ok");
    r = orvaneLink(sim.link(), {"--timeout", "200", "loop"});
    CHECK_RUN(r, 3);
    QVERIFY2(r.err.startsWith("orvane-link: loop test: no answer within 200 ms from station 00"),
             qPrintable(r.err));
}

void TestCliProgram::typeRead()
{
    // Only the first entry spells out std::pair. It gives the list its element type, to which the
    // bare braces after it then convert.
    for (const auto &[model, shown] :
         {std::pair{"FX3U", "FX3U (F3)"}, {"FX2N", "FX2N (9D)"}, {"FX1S", "FX1S (F1)"}}) {
        SimProcess sim({"--model", model});
        QVERIFY(sim.isReady());
        const Run r = orvaneLink(sim.link(), {"type"});
        CHECK_RUN(r, 0);
        QCOMPARE(r.out, QString(shown) + "\n");
    }
}

void TestCliProgram::refusalsAndSilence()
{
    // Codes the PLC answers with and replies that do not hold together end in status 1, silence in
    // status 3. The second silent row shows that the limit in the message follows --timeout. In
    // the last row D10 is 0 and the right sum of "00FF0000" and ETX is 1AFh, so AF; the station
    // sends B0, and the message shows the frame as it came.
    const struct {
        const char *fault;
        QStringList args;
        int status;
        const char *message;
    } cases[] = {
        {"nak=06", {"read", "D10"}, 1, "read of D10: the PLC refused: character area error (06h)"},
        {"nak=02", {"write", "D10", "1", "--yes"}, 1, "the PLC refused: sum error (02h)"},
        {"nak=07", {"set", "Y0", "--yes"}, 1, "the PLC refused: character error (07h)"},
        {"nak=0A", {"stop", "--yes"}, 1, "the PLC refused: PC number error (0Ah)"},
        {"silent", {"read", "D10"}, 3, "read of D10: no answer within 1000 ms from station 00"},
        {"silent", {"--timeout", "150", "run", "--yes"}, 3, "RUN: no answer within 150 ms"},
        {"bad-sum", {"read", "D10"}, 1, "does not hold together: <STX>00FF0000<ETX>B0"},
    };
    for (const auto &c : cases) {
        // A new station for each row, so that no fault reaches into the next. Output must be empty
        // in every case: a value or a "written" line would claim a success that did not happen.
        SimProcess sim({"--fault", c.fault});
        QVERIFY(sim.isReady());
        const Run r = orvaneLink(sim.link(), c.args);
        QVERIFY2(r.status == c.status && r.err.contains(c.message) && r.out.isEmpty(),
                 qPrintable(QString(c.fault) + ": " + QString::number(r.status) + " " + r.err));
    }
}

void TestCliProgram::trace()
{
    SimProcess sim({"--set", "D10=100"});
    QVERIFY(sim.isReady());
    const Run r = orvaneLink(sim.link(), {"--trace", "read", "D10"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.out, "D10=100\n");
    const QStringList l = r.errLines();
    QCOMPARE(l.size(), 2);
    // The stamps are in seconds with six decimals. The leading 0 in the pattern also requires the
    // exchange to be over within the first second.
    QVERIFY2(QRegularExpression("^0\\.\\d{6} > <ENQ>00FFWR0D0010012B$").match(l[0]).hasMatch(),
             qPrintable(l[0]));
    QVERIFY2(QRegularExpression("^0\\.\\d{6} < <STX>00FF0064<ETX>B9$").match(l[1]).hasMatch(),
             qPrintable(l[1]));
    // The reply is 12 characters at 9600 baud, 12.5 ms on the line.
    const double sent = l[0].section(' ', 0, 0).toDouble();
    // The reply's stamp belongs to its end. At ten bits a character, 12 characters take 120 / 9600
    // s = 12.5 ms; the limit of 11 ms leaves a little room for the clock and would still catch a
    // stamp taken when the first character came.
    const double got = l[1].section(' ', 0, 0).toDouble();
    QVERIFY2(got - sent > 0.011, qPrintable(l.join(" / ")));
}

void TestCliProgram::watchRows()
{
    SimProcess sim({"--set", "D10=5", "--set", "D11=-7"});
    QVERIFY(sim.isReady());
    const QRegularExpression time("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
    // One second at a row every 100 ms makes exactly ten rows; an eleventh would mean a sample
    // taken once the time was up.
    Run r = orvaneLink(sim.link(), {"watch", "D10", "2", "--for", "1", "--interval", "100"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.lines().size(), 10);
    for (const QString &row : r.lines()) {
        QVERIFY2(time.match(row).hasMatch(), qPrintable(row));
        // The time is 23 characters and " D10=5 D11=-7" is 13, so the length shows that nothing
        // stands between the two.
        QVERIFY2(row.endsWith(" D10=5 D11=-7") && row.size() == 23 + 13, qPrintable(row));
    }
    QCOMPARE(r.err, "watch: 10 samples, 0 time-outs, 0 bad replies\n");

    // Without --interval the watch samples as fast as the line allows, about 14 rows in half a
    // second. The check asks for eight rows and the header, so a slower machine passes as well.
    r = orvaneLink(sim.link(), {"watch", "D10", "2", "--csv", "--for", "0.5"});
    CHECK_RUN(r, 0);
    const QStringList l = r.lines();
    QCOMPARE(l.value(0), "time,D10,D11");
    // A request of 17 characters and a reply of 16 at 9600 baud: about 29 samples a second.
    QVERIFY2(l.size() > 8, qPrintable(QString::number(l.size())));
    for (qsizetype i = 1; i < l.size(); ++i)
        QVERIFY2(time.match(l[i]).hasMatch() && l[i].endsWith(",5,-7"), qPrintable(l[i]));
}

void TestCliProgram::watchEndsOnASignal()
{
    SimProcess sim({"--set", "D10=5"});
    QVERIFY(sim.isReady());
    for (int signal : {SIGTERM, SIGINT}) {
        QProcess p;
        p.setProcessEnvironment(environment(sim.link()));
        p.start(QStringLiteral(ORVANE_LINK), {"watch", "D10", "--interval", "50"});
        QVERIFY(p.waitForStarted());
        int rows = 0;
        QDeadlineTimer deadline(10000);
        // peek() leaves the output in the buffer, so each turn counts the line ends of the whole
        // run and not just of the newest piece. Three rows show that the watch is well under way
        // before the signal is sent.
        while (rows < 3 && !deadline.hasExpired() && p.waitForReadyRead(1000))
            rows = int(p.peek(1 << 16).count('\n'));
        QVERIFY(rows >= 3);
        ::kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(5000));
        // A process that the signal itself had killed would report CrashExit. A normal exit with
        // status 0 and the summary on standard error shows that the watch ended its own run.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(QRegularExpression("^watch: \\d+ samples, 0 time-outs, 0 bad replies\n$")
                     .match(err)
                     .hasMatch(),
                 qPrintable(err));
    }
}

void TestCliProgram::watchKeepsPollingThroughTimeouts()
{
    SimProcess sim({"--set", "D10=5"});
    QVERIFY(sim.isReady());
    QProcess p;
    p.setProcessEnvironment(environment(sim.link()));
    p.start(QStringLiteral(ORVANE_LINK),
            {"--timeout", "100", "watch", "D10", "--csv", "--interval", "50", "--for", "3"});
    QVERIFY(p.waitForStarted());
    // The rows so far, whole lines only, once `count` of them match.
    QByteArray out;
    // Counts over everything received so far, not since the last call. Text after the last line
    // end is held back, because a row cut off right after its comma would pass for a time-out.
    // With no line end yet, lastIndexOf() gives -1 and left(0) is empty. The wait also ends when
    // the program does.
    auto rowsUntil = [&](const QRegularExpression &row, qsizetype count) {
        QDeadlineTimer deadline(10000);
        for (;;) {
            out += p.readAllStandardOutput();
            const QStringList rows = QString::fromUtf8(out.left(out.lastIndexOf('\n') + 1))
                                         .split('\n', Qt::SkipEmptyParts);
            if (rows.filter(row).size() >= count || deadline.hasExpired() ||
                p.state() == QProcess::NotRunning)
                return rows.filter(row).size() >= count;
            p.waitForReadyRead(int(deadline.remainingTime()));
        }
    };
    // An answered row ends in ",5" and a timed-out one in a bare comma. The header "time,D10"
    // matches neither, so it is never counted as a sample.
    const QRegularExpression answered(",5$"), empty(",$");
    QVERIFY2(rowsUntil(answered, 3), out.constData());
    QCOMPARE(sim.command("fault silent"), "ok");
    QVERIFY2(rowsUntil(empty, 3), out.constData());
    QCOMPARE(sim.command("fault none"), "ok");
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    out += p.readAllStandardOutput();
    const QStringList rows = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    const qsizetype timedOut = rows.filter(empty).size();
    QVERIFY2(timedOut >= 3, qPrintable(rows.join(' ')));
    // The station answers again before the time is up, so the last row must hold a value: the
    // watch has to recover, not just survive.
    QVERIFY(rows.last().endsWith(",5"));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // The summary is held against the rows themselves: one line fewer than the output has, for the
    // header, and as many time-outs as there are rows without a value.
    QCOMPARE(err, QString("watch: %1 samples, %2 time-outs, 0 bad replies\n")
                      .arg(rows.size() - 1)
                      .arg(timedOut));
}

void TestCliProgram::watchGoesOnWhenTheLineGoesDead()
{
    // The device goes away under a running watch: its samples time out, and the watch keeps
    // trying to open it again until its time is up.
    SimProcess sim({"--set", "D10=5"});
    QVERIFY(sim.isReady());
    QProcess p;
    p.setProcessEnvironment(environment(sim.link()));
    p.start(QStringLiteral(ORVANE_LINK), {"--timeout", "200", "watch", "D10", "--for", "4"});
    QVERIFY(p.waitForStarted());
    QVERIFY(p.waitForReadyRead(5000));
    // The link leads to the pseudo-terminal, whose name is taken before the station is killed so
    // that later stations can be compared with it.
    const QString pty = QFileInfo(sim.link()).symLinkTarget();
    sim.kill();
    // Other stations start until one takes the pseudo-terminal number of the dead one, which
    // comes free once the watch closes its port to reopen it: the watch must not reach it.
    QDeadlineTimer deadline(10000);
    std::unique_ptr<SimProcess> other;
    while (p.state() == QProcess::Running && !deadline.hasExpired()) {
        // This station holds 0 where the first held 5. A row with 0 would therefore show that the
        // watch had read a stranger that took over the number.
        other = std::make_unique<SimProcess>(QStringList{"--set", "D10=0"});
        QVERIFY(other->isReady());
        if (QFileInfo(other->link()).symLinkTarget() == pty)
            break;
        // A station that got another number is ended before the next try. The one that got the
        // dead station's number is kept until the test returns, so that the watch has every chance
        // to meet it.
        other.reset();
        p.waitForFinished(100);
    }
    // A watch that ended inside the loop has been seen to end there: waiting again says false.
    QVERIFY(p.state() == QProcess::NotRunning || p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // The first check needs both halves: a value from before the station went away, and an empty
    // last row, which shows that the watch was still sampling at the end.
    QVERIFY2(out.contains(" D10=5\n") && out.endsWith(" D10=\n"), qPrintable(out));
    QVERIFY2(!out.contains(" D10=0\n"), qPrintable(out));
    QVERIFY2(err.contains("watch: ") && !err.contains(" 0 time-outs"), qPrintable(err));
}

void TestCliProgram::framings()
{
    // The three requests differ only in their tail: format 4 adds CR and LF, and without the sum
    // the 2B is missing. The same arguments go to both ends, so the read succeeds only if program
    // and station frame alike.
    const struct {
        QStringList simArgs;
        QStringList linkArgs;
        const char *sent;
    } cases[] = {
        {{"--format", "4"}, {"--format", "4"}, "<ENQ>00FFWR0D0010012B<CR><LF>"},
        {{"--no-sum"}, {"--no-sum"}, "<ENQ>00FFWR0D001001"},
        {{"--format", "4", "--no-sum"},
         {"--format", "4", "--no-sum"},
         "<ENQ>00FFWR0D001001<CR><LF>"},
    };
    for (const auto &c : cases) {
        SimProcess sim(c.simArgs + QStringList{"--set", "D10=100"});
        QVERIFY(sim.isReady());
        const Run r = orvaneLink(sim.link(), c.linkArgs + QStringList{"--trace", "read", "D10"});
        CHECK_RUN(r, 0);
        QCOMPARE(r.out, "D10=100\n");
        QVERIFY2(r.errLines().value(0).endsWith(QString("> ") + c.sent), qPrintable(r.err));
        // The station and the client must agree on the framing.
        const Run wrong = orvaneLink(sim.link(), {"--timeout", "200", "read", "D10"});
        // This run uses the default framing, format 1 with sum, which none of the three stations
        // speaks. Some fail by silence and some may fail by refusal, so any status but 0 will do.
        // The short time-out keeps the silent ones quick.
        QVERIFY2(wrong.status != 0, qPrintable(wrong.out));
    }
}

void TestCliProgram::stationsOfOneLine()
{
    SimProcess sim({"--station", "00,05"});
    QVERIFY(sim.isReady());
    // Stations 00 and 05 share the line but not their registers. With 100 set in 05 alone, the
    // reads tell whether the request reached the station it named; 03 does not exist, so nobody
    // answers it.
    QCOMPARE(sim.command("set 05:D10=100"), "ok");
    QCOMPARE(orvaneLink(sim.link(), {"--station", "05", "read", "D10"}).out, "D10=100\n");
    QCOMPARE(orvaneLink(sim.link(), {"read", "D10"}).out, "D10=0\n");
    const Run r = orvaneLink(sim.link(), {"--timeout", "200", "--station", "03", "read", "D10"});
    CHECK_RUN(r, 3);
}

void TestCliProgram::probeFindsTheStation()
{
    SimProcess sim({"--station", "05"});
    QVERIFY(sim.isReady());
    const Run r = orvaneLink(sim.link(), {"probe"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.lines().size(), 1);
    // In D8120 the low byte is the line, H81 for 9600,N,8,1; H2000 stands for the sum and H4000
    // for the protocol, together H6081. RS-232C adds H0800, which makes H6881.
    QVERIFY2(r.out.startsWith("station 05 at 9600,N,8,1 format 1 with sum: ") &&
                 r.out.endsWith("; D8120=H6081 on RS-485/RS-422, H6881 on RS-232C\n"),
             qPrintable(r.out));
    // Silent on a pipe: only the summary, no progress.
    QVERIFY2(QRegularExpression("^probe: 1 station found; 16 of 5376 tries in \\d+\\.\\d s\n$")
                 .match(r.err)
                 .hasMatch(),
             qPrintable(r.err));
}

void TestCliProgram::probeFindsAnotherRate()
{
    SimProcess sim({"--line", "19200,N,8,1", "--station", "03"});
    QVERIFY(sim.isReady());
    // The probe has to go through other combinations before it reaches this one, so it gets two
    // minutes instead of the usual 30 seconds.
    const Run r = orvaneLink(sim.link(), {"probe"}, 120000);
    CHECK_RUN(r, 0);
    QCOMPARE(r.lines().size(), 1);
    // Compared with 9600 baud only the rate digit of D8120 changes, from 8 to 9: H6081 becomes
    // H6091.
    QVERIFY2(r.out.startsWith("station 03 at 19200,N,8,1 format 1 with sum: FX3U (F3); "
                              "D8120=H6091 on RS-485/RS-422, H6891 on RS-232C"),
             qPrintable(r.out));
}

void TestCliProgram::probeFindsFormat4()
{
    SimProcess sim({"--format", "4"});
    QVERIFY(sim.isReady());
    const Run r = orvaneLink(sim.link(), {"probe"}, 120000);
    CHECK_RUN(r, 0);
    QCOMPARE(r.lines().size(), 1);
    // Format 4 sets b15.
    QVERIFY2(r.out.startsWith("station 00 at 9600,N,8,1 format 4 with sum: ") &&
                 r.out.endsWith("; D8120=HE081 on RS-485/RS-422, HE881 on RS-232C\n"),
             qPrintable(r.out));
}

void TestCliProgram::probeFindsWhatIsThere_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QString>("found");
    // `found` is compared as plain text but `summary` as a regular expression, because times and
    // some counts differ from run to run. Special characters in a summary have to be escaped.
    QTest::addColumn<QString>("summary"); // a pattern
    // The format 1 try with the sum at 4800 baud is refused as a protocol error (the station
    // expects CR LF where the sum comes); the other framings are tried there. 4800 (0111), 8 bits:
    // H71; format 4 H8000, protocol H4000, no sum.
    QTest::newRow("4800,N,8,1 format 4 without sum")
        << QStringList{"--line", "4800,N,8,1", "--format", "4", "--no-sum"}
        << "station 00 at 4800,N,8,1 format 4 without sum: FX3U (F3); D8120=HC071 on "
           "RS-485/RS-422, HC871 on RS-232C"
        << "probe: 1 station found; \\d+ of 5376 tries in \\d+\\.\\d s; \\d+ line settings? the "
           "port cannot take passed over";
    // An ordinary scan time: the answer comes during a later station's try.
    QTest::newRow("answering after 100 ms")
        << QStringList{"--station", "05", "--fault", "delay=100"}
        << "station 05 at 9600,N,8,1 format 1 with sum: FX3U (F3); D8120=H6081 on "
           "RS-485/RS-422, H6881 on RS-232C"
        << "probe: 1 station found; 16 of 5376 tries in \\d+\\.\\d s";
    // The answer takes 150 + 50 = 200 ms, and after 0F no further station is tried during which it
    // could arrive. The probe has to wait for it before moving on; the number of tries is left
    // open here.
    QTest::newRow("answering after 200 ms, the last station")
        << QStringList{"--station", "0F", "--turnaround", "150", "--fault", "delay=50"}
        << "station 0F at 9600,N,8,1 format 1 with sum: FX3U (F3); D8120=H6081 on "
           "RS-485/RS-422, H6881 on RS-232C"
        << "probe: 1 station found; \\d+ of 5376 tries in \\d+\\.\\d s";
}

void TestCliProgram::probeFindsWhatIsThere()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QString, found);
    QFETCH(QString, summary);
    SimProcess sim(simArgs);
    QVERIFY(sim.isReady());
    const Run r = orvaneLink(sim.link(), {"probe"}, 120000);
    // One line for one station: a late answer credited to a second station, or the same one found
    // twice, would make the lists differ.
    CHECK_RUN(r, 0);
    QCOMPARE(r.lines(), QStringList{found});
    QVERIFY2(QRegularExpression("^" + summary + "\n$").match(r.err).hasMatch(), qPrintable(r.err));
}

void TestCliProgram::portFailures()
{
    const QString missing = QDir::temp().filePath("orvane-link-test-no-such-device");
    Run r = orvaneLink(missing, {"read", "D10"});
    CHECK_RUN(r, 3);
    // Com1 comes from the environment, so the message names both it and the device behind it and
    // says which variable to set. With --port the user named the device directly, and the message
    // below leaves that advice out.
    QCOMPARE(r.err, "orvane-link: Com1 (" + missing +
                        "): no such device. Set ORVANE_COM1 to the device of your adapter (for "
                        "example /dev/ttyUSB0).\n");
    r = orvaneLink(missing, {"--port", missing, "loop"});
    CHECK_RUN(r, 3);
    QCOMPARE(r.err, "orvane-link: " + missing + ": no such device.\n");
    // The probe must stop at a port it cannot open, instead of reporting that it found no station.
    r = orvaneLink(missing, {"probe"});
    CHECK_RUN(r, 3);
    QVERIFY2(r.err.startsWith("orvane-link: Com1 (" + missing + "): no such device."),
             qPrintable(r.err));
}

void TestCliProgram::usageAndHelp()
{
    // None of these commands needs a port, so Com1 is left empty. A station number has two digits:
    // a lone 5 is turned down, not read as 05.
    Run r = orvaneLink({}, {"--station", "5", "loop"});
    CHECK_RUN(r, 2);
    QVERIFY(r.err.startsWith("orvane-link: bad station '5'"));
    r = orvaneLink({}, {"frob"});
    CHECK_RUN(r, 2);
    r = orvaneLink({}, {"--bogus"});
    CHECK_RUN(r, 2);
    r = orvaneLink({}, {"--version"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.out, "orvane-link 1.0\n");
    r = orvaneLink({}, {"--help"});
    CHECK_RUN(r, 0);
    // Each word is looked for by itself, so the help may be reworded and reordered freely as long
    // as no option or command drops out of it. A missing one is named in the failure.
    for (const char *option :
         {"--port", "--station", "--line", "--format", "--no-sum", "--timeout", "--trace", "--yes",
          "--hex", "--dword", "--csv", "--interval", "--for", "--help", "--version"})
        QVERIFY2(r.out.contains(option), option);
    for (const char *command : {"read DEV [COUNT]", "write DEV VALUE", "set DEV", "reset DEV",
                                "run", "stop", "loop", "type", "watch DEV [COUNT]", "probe"})
        QVERIFY2(r.out.contains(command), command);
}

// Makes a main() with a QCoreApplication, enough for QProcess and without need of a display. The
// include after it is required because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestCliProgram)
#include "tst_cli_program.moc"
