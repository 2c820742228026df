/*
 * Runs the commands of orvane-link in-process and checks exit status, both output streams, the
 * frames written and the time taken. Cli joins a fake clock, a scripted port and a simulated
 * station; run() parses the arguments as the program would and passes its own streams, prompt and
 * wall clock to cli::run(). Time is the fake clock's, so limits of seconds can be checked to the
 * millisecond. Tests that need a special line replace or wrap port.onWrite, the hook through which
 * the station hears a request.
 */
#include "cli/cliargs.h"
#include "cli/commands.h"
#include "cli/parts.h"
#include "cli/probe.h"
#include "commandline.h"
#include "named.h"
#include "simport.h"

#include <QRegularExpression>
#include <QTest>
#include <ctime>
#include <optional>
#include <set>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

// orvane-link's commands on the scripted port and fake clock, with the station core answering:
// what went on the line, what was printed, what was asked.
struct Cli {
    // The order of these members matters: the port is built on the clock, and the station line on
    // both.
    FakeClock clock;
    FakePort port{clock};
    SimLine sim;
    std::string out, err;
    std::vector<std::string> questions;
    std::optional<bool> answer; // a terminal that answers so; none: no terminal
    std::function<bool()> stop;

    explicit Cli(plcsim::Config config = {}) : sim(port, clock, std::move(config)) {}

    // Only the two output texts start afresh here. Clock, station memory, recorded writes and
    // questions carry over from one run to the next, so a test can write with one command and read
    // back with another. Arguments that do not parse end with the usage status before the port is
    // used.
    int run(const QStringList &args)
    {
        out.clear();
        err.clear();
        const auto parsed = cli::parseArguments(test::commandLine(args));
        if (parsed.outcome != cli::ParsedArgs::Outcome::Run) {
            err = parsed.text;
            return cli::kExitUsage;
        }
        cli::Io io;
        io.out = [this](std::string_view t) { out += t; };
        io.err = [this](std::string_view t) { err += t; };
        // With no answer set, io.confirm stays empty, which is how the commands are told that
        // there is no terminal to ask on.
        if (answer)
            io.confirm = [this](const std::string &q) {
                questions.push_back(q);
                return *answer;
            };
        io.stopRequested = stop;
        // The wall clock runs with the fake one, from a known moment.
        const LinkTime origin = clock.now();
        // The origin is taken anew in each run, so the first row of any watch is stamped
        // 2026-12-22T10:15:30.000 however far the fake clock has gone in earlier runs.
        io.wallClock = [this, origin] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1797934530)) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.now() -
                                                                                   origin);
        };
        return cli::run(parsed.options, port, clock, io);
    }
    // Gives the raw bits without a sign: a register holding -5 reads 0xFFFB, and a 32-bit counter
    // holding -2 reads 0xFFFFFFFE. That leaves -1 free to mean that the station gave no value for
    // the device.
    std::int64_t get(const char *device) { return sim.station().get(device).value_or(-1); }
    QStringList lines() const
    {
        return QString::fromStdString(out).split('\n', Qt::SkipEmptyParts);
    }
};

} // namespace

// A slot whose name ends in _data fills the table for the slot of the same name without it, which
// then runs once per row. The tests build their own Cli, so that one leaves no station state
// behind for the next.
class TestCliCommands : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void readSplitsIntoFramedRequests();
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void confirmation();
    void writesReachTheStation();
    void aWriteStopsAtTheFirstRefusal();
    void outcomes_data();
    void outcomes();
    void aRefusalEndsTheWaitAtOnce();
    void noAnswerWaitsTheLimit();
    void portFailures();
    void trace();
    void watchRowsAndSummary();
    void watchThroughTimeouts();
    void watchEnds_data();
    void watchEnds();
    void pointRunsOnSeveralStations();
    void probeFindsAStationAtAnotherRate();
    void probeFallsBackWhenTheTypeIsRefused();
    void probeSweepsEverythingOnceWhenNothingAnswers();
    void probePassesOverAGarbledSetting();
    void probeFindsSlowStations_data();
    void probeFindsSlowStations();
    void probeTriesTheOtherFramingsAfterAProtocolError();
};

void TestCliCommands::initTestCase()
{
    // The expected time stamps are written in UTC, while the commands print local time. tzset()
    // makes the C library take up the changed variable.
    qputenv("TZ", "UTC");
    tzset();
}

void TestCliCommands::readSplitsIntoFramedRequests()
{
    // The values sit on both sides of the split, so a word lost or read twice between the two
    // requests would shift D63 or D64. A request carries its count in hex: 40 for 64 words, then
    // 24 for the 36 from D0064. The sum adds the character codes after ENQ and keeps the last two
    // hex digits: for the first request they add up to 32D, hence 2D.
    Cli c;
    c.sim.station().set("D0=1");
    c.sim.station().set("D63=-1");
    c.sim.station().set("D64=2");
    c.sim.station().set("D99=99");
    QCOMPARE(c.run({"read", "D0", "100"}), cli::kExitOk);
    // 64 words, then 36; sums worked out by hand.
    QCOMPARE(c.port.writes(),
             (std::vector<std::string>{named("<ENQ>00FFWR0D0000402D").toStdString(),
                                       named("<ENQ>00FFWR0D00642439").toStdString()}));
    const QStringList l = c.lines();
    QCOMPARE(l.size(), 100);
    QCOMPARE(l[0], "D0=1");
    QCOMPARE(l[1], "D1=0");
    QCOMPARE(l[63], "D63=-1");
    QCOMPARE(l[64], "D64=2");
    QCOMPARE(l[99], "D99=99");
    QCOMPARE(c.err, std::string());
}

void TestCliCommands::refusedBeforeAnythingIsSent_data()
{
    // `terminal` false means nobody can be asked; true means a terminal that answers no. `message`
    // is a part of the error text, not the whole of it.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QString>("message");
    QTest::newRow("write without a terminal")
        << QStringList{"write", "D10", "100"} << false << "no terminal to ask on (give --yes";
    QTest::newRow("set without a terminal") << QStringList{"set", "Y7"} << false << "no terminal";
    QTest::newRow("run without a terminal") << QStringList{"run"} << false << "no terminal";
    QTest::newRow("write declined")
        << QStringList{"write", "D10", "100"} << true << "not confirmed: nothing was sent";
    QTest::newRow("stop declined") << QStringList{"stop"} << true << "not confirmed";
    // The first value is good and the second does not fit in 16 bits. Values are checked as a
    // whole before sending, so D10 is not written either.
    QTest::newRow("second value out of range")
        << QStringList{"write", "D10", "100", "70000", "--yes"} << false
        << "D11: bad value '70000': give -32768..32767 or 0x0000..0xFFFF";
    QTest::newRow("value as text")
        << QStringList{"write", "D10", "abc", "--yes"} << false << "bad value 'abc'";
    QTest::newRow("bit 2") << QStringList{"write", "Y0", "1", "2", "--yes"} << false
                           << "Y1: bad value '2'";
    // D8511 itself exists; it is the second value that runs past the last register. The message
    // names the first device that is missing, not the one typed.
    QTest::newRow("write past the end")
        << QStringList{"write", "D8511", "1", "2", "--yes"} << false << "D8512 does not exist";
    QTest::newRow("set a timer value") << QStringList{"set", "T5", "--yes"} << false << "TS5";
    QTest::newRow("no device") << QStringList{"read", "Q1"} << false << "bad device 'Q1'";
    QTest::newRow("count 0") << QStringList{"read", "D10", "0"} << false << "bad count '0'";
    QTest::newRow("csv with read")
        << QStringList{"read", "D10", "--csv"} << false << "--csv does not apply to read";
    QTest::newRow("yes with read")
        << QStringList{"read", "D10", "--yes"} << false << "--yes does not apply to read";
    QTest::newRow("loop with an argument")
        << QStringList{"loop", "D10"} << false << "usage: orvane-link [OPTIONS] loop";
    QTest::newRow("write without a value") << QStringList{"write", "D10"} << false
                                           << "usage: orvane-link [OPTIONS] write DEV VALUE...";
    // The first run is valid, which shows that the check covers the later points of the list too.
    QTest::newRow("a bad point run")
        << QStringList{"watch", "D0:4", "05:D0:0"} << false << "bad point '05:D0:0'";
    QTest::newRow("dword with point runs")
        << QStringList{"read", "D0:2", "--dword"} << false << "--dword applies to DEV [COUNT]";
    // Both forms of a read are one point list, checked against the series the same way.
    QTest::newRow("FX1S point run past D255")
        << QStringList{"--series", "FX1S", "read", "D250:20"} << false
        << "D256 does not exist (an FX1S has D0-D255, D8000-D8255)";
    QTest::newRow("FX1S watch past D255") << QStringList{"--series", "FX1S", "watch", "D250", "20"}
                                          << false << "D256 does not exist (an FX1S has";
    // C200 is a 32-bit counter already, so there is no pair of registers for --dword to join.
    QTest::newRow("dword read of a counter")
        << QStringList{"--dword", "read", "C200"} << false << "--dword reads and writes register";
    QTest::newRow("dword watch of a counter")
        << QStringList{"--dword", "watch", "C200"} << false << "--dword reads and writes register";
    // Neither a plain 16-bit run nor a 32-bit counter is a register pair, so the option would have
    // nothing to act on.
    QTest::newRow("word order with point runs of no pair")
        << QStringList{"read", "D0:2", "C200", "--word-order", "high-first"} << false
        << "--word-order applies to register pairs";
    QTest::newRow("record without a point")
        << QStringList{"record", "x.db"} << false << "usage: orvane-link [OPTIONS] record FILE";
    QTest::newRow("heartbeat alone") << QStringList{"record", "x.db", "D0", "--heartbeat", "5"}
                                     << false << "--heartbeat goes with --on-change";
    QTest::newRow("on-change with watch")
        << QStringList{"watch", "D0", "--on-change"} << false << "--on-change does not apply";
    QTest::newRow("since with record") << QStringList{"record", "x.db", "D0", "--since", "-1h"}
                                       << false << "--since does not apply to record";
    // The rows follow the build: without the recorder the command is refused as such, before its
    // points are looked at.
    if (orvane::cli::kHaveRecorder) {
        QTest::newRow("record with a bad point")
            << QStringList{"record", "x.db", "D0:1:int64"} << false << "no type 'int64'";
        QTest::newRow("plot without -o") << QStringList{"plot", "x.db"} << false << "plot needs -o";
        QTest::newRow("history with a bad time")
            << QStringList{"history", "x.db", "--until", "soon"} << false << "--until: bad time";
    } else {
        QTest::newRow("record in a build without the recorder")
            << QStringList{"record", "x.db", "D0"} << false << "record: this build has no recorder";
    }
    QTest::newRow("unknown command") << QStringList{"frob"} << false << "unknown command 'frob'";
    QTest::newRow("no command") << QStringList{} << false << "no command given";
}

void TestCliCommands::refusedBeforeAnythingIsSent()
{
    QFETCH(QStringList, args);
    QFETCH(bool, terminal);
    QFETCH(QString, message);
    Cli c;
    // Left unset, the answer stands for a missing terminal; false is an operator who declines.
    if (terminal)
        c.answer = false;
    QCOMPARE(c.run(args), cli::kExitUsage);
    QVERIFY2(QString::fromStdString(c.err).contains(message), c.err.c_str());
    // The port was not even opened.
    QCOMPARE(c.port.log().size(), std::size_t(0));
    QCOMPARE(c.out, std::string());
}

// Checks the exact questions, in order, with every one answered yes. Values are repeated in the
// notation they were typed in, so 0x6081 stays hex, and devices numbered from 8000 get a warning
// line ahead of the question.
void TestCliCommands::confirmation()
{
    Cli c;
    c.answer = true;
    QCOMPARE(c.run({"write", "D10", "100", "-5"}), cli::kExitOk);
    QCOMPARE(c.run({"--station", "00", "set", "TS5"}), cli::kExitOk);
    QCOMPARE(c.run({"write", "D8120", "0x6081"}), cli::kExitOk);
    QCOMPARE(c.run({"run"}), cli::kExitOk);
    QCOMPARE(c.run({"reset", "M8000"}), cli::kExitOk);
    // Nine outputs from Y0 end at Y10, not Y8, because Y devices are numbered in octal. A long
    // list is shortened to its first and last value.
    QCOMPARE(c.run({"write", "Y0", "1", "1", "1", "1", "1", "1", "1", "1", "0"}), cli::kExitOk);
    const std::vector<std::string> expected{
        "Write D10=100, D11=-5 to station 00? [y/N] ",
        "Set TS5 on station 00? [y/N] ",
        "This writes special devices, which configure the PLC itself.\n"
        "Write D8120=0x6081 to station 00? [y/N] ",
        "Switch the PLC at station 00 to RUN? [y/N] ",
        "This writes special devices, which configure the PLC itself.\n"
        "Reset M8000 on station 00? [y/N] ",
        "Write 9 values, Y0=1 ... Y10=0 to station 00? [y/N] ",
    };
    QCOMPARE(c.questions, expected);
    // --yes asks nothing.
    QCOMPARE(c.run({"write", "D10", "1", "--yes"}), cli::kExitOk);
    // The terminal would still have said yes, so an unchanged count is what proves that --yes
    // skipped the question.
    QCOMPARE(c.questions.size(), expected.size());
}

// Writes through the command, then looks at the station's memory directly, and only then reads
// back through the command. A mistake made the same way in writing and reading would otherwise
// cancel out.
void TestCliCommands::writesReachTheStation()
{
    Cli c;
    c.answer = true;
    QCOMPARE(c.run({"write", "D10", "100", "-5", "0x1F"}), cli::kExitOk);
    QCOMPARE(c.out, std::string("written: D10=100, D11=-5, D12=0x1F\n"));
    // The count 03 is followed by four hex digits a word: 100 is 0064, -5 is FFFB in two's
    // complement, and 0x1F is 001F. The character codes after ENQ add up to 5E7, so the sum is E7.
    QCOMPARE(c.port.writes().back(), named("<ENQ>00FFWW0D001003"
                                           "0064FFFB001F"
                                           "E7")
                                         .toStdString());
    QCOMPARE(c.get("D10"), 100);
    QCOMPARE(c.get("D11"), 0xFFFB);
    QCOMPARE(c.get("D12"), 0x1F);
    // 100000 is 0x186A0. The low word 0x86A0 goes to D20 and the high word 1 to D21, the low word
    // first unless told otherwise.
    QCOMPARE(c.run({"write", "--dword", "D20", "100000"}), cli::kExitOk);
    QCOMPARE(c.get("D20"), 0x86A0);
    QCOMPARE(c.get("D21"), 1);
    // No --dword here: from C200 on a counter is 32 bits wide by itself.
    QCOMPARE(c.run({"write", "C200", "-2"}), cli::kExitOk);
    QCOMPARE(c.get("C200"), 0xFFFFFFFE);
    QCOMPARE(c.run({"set", "Y7"}), cli::kExitOk);
    QCOMPARE(c.out, std::string("Y7 set\n"));
    QCOMPARE(c.get("Y7"), 1);
    QCOMPARE(c.run({"reset", "Y7"}), cli::kExitOk);
    QCOMPARE(c.get("Y7"), 0);
    QCOMPARE(c.run({"read", "D10", "3", "--hex"}), cli::kExitOk);
    QCOMPARE(c.out, std::string("D10=0x0064\nD11=0xFFFB\nD12=0x001F\n"));
    QCOMPARE(c.run({"read", "--dword", "D20"}), cli::kExitOk);
    QCOMPARE(c.out, std::string("D20=100000\n"));
    // The run crosses from a 16-bit counter to a 32-bit one, two widths in a single read.
    QCOMPARE(c.run({"read", "C199", "2"}), cli::kExitOk);
    QCOMPARE(c.out, std::string("C199=0\nC200=-2\n"));
}

// A write too long for one request is not undone when a later part fails, so the error has to say
// how much of it went through. Seventy values make one request of 64 and one of 6, D64 to D69.
void TestCliCommands::aWriteStopsAtTheFirstRefusal()
{
    Cli c;
    c.answer = true;
    // The first request is acknowledged, the second refused.
    int frames = 0;
    // Replaces the station's own hook, so the station hears nothing and the answers are decided
    // here alone.
    c.port.onWrite = [&](const std::string &) {
        c.port.deliver(++frames == 1 ? named("<ACK>00FF").toStdString()
                                     : named("<NAK>00FF06").toStdString(),
                       5ms);
    };
    QStringList args{"write", "D0"};
    for (int i = 0; i < 70; ++i)
        args << QString::number(i);
    QCOMPARE(c.run(args), cli::kExitRefused);
    // The refused request is not sent again.
    QCOMPARE(frames, 2);
    QVERIFY2(QString::fromStdString(c.err).contains(
                 "write of D64..D69 (64 points before it were written): the PLC refused: "
                 "character area error (06h)"),
             c.err.c_str());
    QCOMPARE(c.out, std::string());
}

// Expected statuses: 0 for success, 1 when the PLC refused or its reply was unusable, 3 when no
// answer came. `fault` is handed to the simulated station; empty means that it behaves.
void TestCliCommands::outcomes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("runSwitchHeld");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown"); // on standard output, or error when it fails
    QTest::newRow("read") << "" << false << QStringList{"read", "D10"} << 0 << "D10=100\n";
    QTest::newRow("read NAK 06") << "nak=06" << false << QStringList{"read", "D10"} << 1
                                 << "read of D10: the PLC refused: character area error (06h)";
    QTest::newRow("run NAK 02") << "nak=02" << false << QStringList{"run", "--yes"} << 1
                                << "RUN: the PLC refused: sum error (02h)";
    QTest::newRow("loop NAK 0A") << "nak=0A" << false << QStringList{"loop"} << 1
                                 << "loop test: the PLC refused: PC number error (0Ah)";
    QTest::newRow("read silent") << "silent" << false << QStringList{"read", "D10"} << 3
                                 << "read of D10: no answer within 1000 ms from station 00 at "
                                    "9600,N,8,1 format 1 with sum";
    // The sum of this reply is correct for what it holds: station 00 would give B9, and 01 gives
    // BA. Only a comparison of the station number can reject it.
    QTest::newRow("read wrong station")
        << "wrong-station" << false << QStringList{"read", "D10"} << 1
        << "not the station's or does not hold together: "
           "<STX>01FF0064<ETX>BA";
    // Here the station is right and the sum is not: BA where B9 belongs.
    QTest::newRow("read bad sum") << "bad-sum" << false << QStringList{"read", "D10"} << 1
                                  << "<STX>00FF0064<ETX>BA";
    // Five characters are left of the reply: STX, the station and the PC number. The trailing
    // newline in the expected text checks that nothing more is shown.
    QTest::newRow("read cut short") << "truncate=5" << false << QStringList{"read", "D10"} << 1
                                    << "does not hold together: <STX>00FF\n";
    QTest::newRow("read through an echo")
        << "echo" << false << QStringList{"read", "D10"} << 0 << "D10=100\n";
    QTest::newRow("read with noise after")
        << "trailing=3" << false << QStringList{"read", "D10"} << 0 << "D10=100\n";
    QTest::newRow("run") << "" << false << QStringList{"run", "--yes"} << 0
                         << "PLC switched to RUN\n";
    QTest::newRow("stop") << "" << false << QStringList{"stop", "--yes"} << 0
                          << "PLC switched to STOP\n";
    QTest::newRow("run switch held") << "" << true << QStringList{"run", "--yes"} << 1
                                     << "RUN: the PLC refused: remote error (18h)";
    QTest::newRow("loop") << "" << false << QStringList{"loop"} << 0 << "loop ok\n";
    // 08 is the number of characters that follow, ABCDEFGH. The sum 7C fits the frame, so again it
    // is the station number alone that gives the reply away.
    QTest::newRow("loop wrong station") << "wrong-station" << false << QStringList{"loop"} << 1
                                        << "loop test: wrong echo: <STX>01FF08ABCDEFGH<ETX>7C";
    QTest::newRow("loop silent") << "silent" << false << QStringList{"loop"} << 3
                                 << "loop test: no answer";
    QTest::newRow("write NAK 07") << "nak=07" << false << QStringList{"write", "D10", "1", "--yes"}
                                  << 1 << "write of D10: the PLC refused: character error (07h)";
}

void TestCliCommands::outcomes()
{
    QFETCH(QString, fault);
    QFETCH(bool, runSwitchHeld);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, shown);
    plcsim::Config config;
    config.runSwitchHeld = runSwitchHeld;
    Cli c(config);
    c.sim.station().set("D10=100");
    if (!fault.isEmpty())
        QVERIFY(c.sim.station().addFault(fault.toStdString()));
    QCOMPARE(c.run(args), status);
    // On success the whole standard output has to match. On failure the message is searched for on
    // the error stream, and standard output has to stay empty so that a script reading it never
    // takes an error for a value.
    if (status == 0) {
        QCOMPARE(QString::fromStdString(c.out), shown);
    } else {
        QVERIFY2(QString::fromStdString(c.err).contains(shown), c.err.c_str());
        QCOMPARE(c.out, std::string());
    }
}

void TestCliCommands::aRefusalEndsTheWaitAtOnce()
{
    Cli c;
    QVERIFY(c.sim.station().addFault("nak=06"));
    const LinkTime before = c.clock.now();
    // The request has 17 characters and the refusal 7. At 9600 baud with 10 bits a character,
    // these 24 take 25 ms, which leaves 5 ms of slack below the bound.
    QCOMPARE(c.run({"read", "D10"}), cli::kExitRefused);
    // The request and the seven characters of the refusal, not the second of the limit.
    QVERIFY(c.clock.now() - before < 30ms);
}

void TestCliCommands::noAnswerWaitsTheLimit()
{
    Cli c;
    QVERIFY(c.sim.station().addFault("silent"));
    const LinkTime before = c.clock.now();
    QCOMPARE(c.run({"--timeout", "50", "read", "D10"}), cli::kExitNoAnswer);
    QVERIFY2(QString::fromStdString(c.err).contains("no answer within 50 ms"), c.err.c_str());
    const LinkTime waited = c.clock.now() - before;
    // Measured over the whole run, so this also rules out a second try and any further wait after
    // the limit.
    QVERIFY(waited > 50ms && waited < 51ms);
}

// A port that cannot be opened and one that vanishes midway both end with the status of no answer.
// The single fixture is reused on purpose: later steps depend on the port state left by earlier
// ones.
void TestCliCommands::portFailures()
{
    Cli c;
    c.port.failOpenWith = "Com1 (/dev/ttyS0): no such device.";
    QCOMPARE(c.run({"read", "D10"}), cli::kExitNoAnswer);
    QCOMPARE(c.err, std::string("orvane-link: Com1 (/dev/ttyS0): no such device.\n"));
    c.port.failOpenWith.clear();
    QCOMPARE(c.run({"--port", "Com7", "loop"}), cli::kExitOk);
    QCOMPARE(c.port.openedPort, 7);
    c.port.unplug();
    QCOMPARE(c.run({"read", "D10"}), cli::kExitOk); // an open brings the device back
    // The adapter pulled out during an exchange: no answer, and no wait past the limit.
    c.port.onWrite = [&](const std::string &) { c.port.unplug(); };
    const LinkTime before = c.clock.now();
    // A hundred words need two requests, of which the first covers D10 to D73. Its time-out ends
    // the command; waiting for the second as well would take about two seconds.
    QCOMPARE(c.run({"read", "D10", "100"}), cli::kExitNoAnswer);
    QVERIFY2(QString::fromStdString(c.err).contains("read of D10..D73: no answer within 1000 ms"),
             c.err.c_str());
    QVERIFY(c.clock.now() - before < 1001ms);
}

void TestCliCommands::trace()
{
    // The trace goes to the error stream, so the values on standard output can still be piped.
    // Times count in seconds from the first request; > marks what was sent and < what was
    // received.
    Cli c;
    c.sim.station().set("D10=100");
    QCOMPARE(c.run({"--trace", "read", "D10"}), cli::kExitOk);
    const QStringList l = QString::fromStdString(c.err).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(l.size(), 2);
    QCOMPARE(l[0], "0.000000 > <ENQ>00FFWR0D0010012B");
    // The moment of the reply depends on the line time of both frames, so only its form is
    // checked, and that it came within a tenth of a second.
    QVERIFY2(QRegularExpression("^0\\.0[0-9]{5} < <STX>00FF0064<ETX>B9$").match(l[1]).hasMatch(),
             qPrintable(l[1]));
    QCOMPARE(c.out, std::string("D10=100\n"));
}

void TestCliCommands::watchRowsAndSummary()
{
    Cli c;
    c.sim.station().set("D10=5");
    c.sim.station().set("D11=-7");
    // Samples start at 0, 100 and so on up to 900 ms. The one due at 1000 ms falls on the end and
    // is not taken, which makes ten.
    QCOMPARE(c.run({"watch", "D10", "2", "--for", "1", "--interval", "100"}), cli::kExitOk);
    const QStringList l = c.lines();
    QCOMPARE(l.size(), 10);
    QCOMPARE(l[0], "2026-12-22T10:15:30.000 D10=5 D11=-7");
    QCOMPARE(l[9], "2026-12-22T10:15:30.900 D10=5 D11=-7");
    QCOMPARE(c.err, std::string("watch: 10 samples, 0 time-outs, 0 bad replies\n"));

    // A quarter of a second holds the samples at 0, 100 and 200 ms, below one header line. In hex
    // -7 is 0xFFF9.
    QCOMPARE(c.run({"watch", "D10", "2", "--csv", "--hex", "--for", "0.25", "--interval", "100"}),
             cli::kExitOk);
    QCOMPARE(c.lines(), (QStringList{"time,D10,D11", "2026-12-22T10:15:30.000,0x0005,0xFFF9",
                                     "2026-12-22T10:15:30.100,0x0005,0xFFF9",
                                     "2026-12-22T10:15:30.200,0x0005,0xFFF9"}));

    // As fast as the line allows: back to back, one request a sample for 64 words.
    c.port.clearWrites();
    QCOMPARE(c.run({"watch", "D0", "64", "--for", "1"}), cli::kExitOk);
    const auto samples = c.lines().size();
    QCOMPARE(c.port.writes().size(), std::size_t(samples));
    // A reply of 264 characters at 9600 baud takes 275 ms.
    QVERIFY2(samples >= 3 && samples <= 4, qPrintable(QString::number(samples)));
}

void TestCliCommands::watchThroughTimeouts()
{
    Cli c;
    c.sim.station().set("D10=5");
    // Every other request goes unanswered.
    auto answer = c.port.onWrite;
    int n = 0;
    // Requests 1, 3 and 5 are answered. The one at 200 ms times out at 300, and its late answer is
    // awaited until 400, so the next sample still keeps to the 200 ms grid. A time-out leaves an
    // empty field in its row, and the watch goes on to succeed because other samples had values.
    c.port.onWrite = [&](const std::string &f) {
        if (n++ % 2 == 0)
            answer(f);
    };
    QCOMPARE(
        c.run({"--timeout", "100", "watch", "D10", "--csv", "--for", "1", "--interval", "200"}),
        cli::kExitOk);
    QCOMPARE(c.lines(), (QStringList{"time,D10", "2026-12-22T10:15:30.000,5",
                                     "2026-12-22T10:15:30.200,", "2026-12-22T10:15:30.400,5",
                                     "2026-12-22T10:15:30.600,", "2026-12-22T10:15:30.800,5"}));
    QCOMPARE(c.err, std::string("watch: 5 samples, 2 time-outs, 0 bad replies\n"));
}

void TestCliCommands::watchEnds_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("stopAfter"); // rows before a stop is requested; 0: never
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("summary");
    QTest::newRow("stop requested")
        << "" << 3 << 0 << 3 << "watch: 3 samples, 0 time-outs, 0 bad replies\n";
    // After a time-out the answer is awaited one more limit before the next request goes out.
    QTest::newRow("never an answer")
        << "silent" << 0 << 3 << 2 << "watch: 2 samples, 2 time-outs, 0 bad replies\n";
    QTest::newRow("a refusal ends it")
        << "nak=06" << 0 << 1 << 0 << "watch: 0 samples, 0 time-outs, 0 bad replies\n";
    // A sum error does not end the watch, but a watch in which no sample gave a value fails.
    QTest::newRow("a sum error does not")
        << "nak=02" << 0 << 1 << 3
        << "watch: 3 samples, 0 time-outs, 3 bad replies\n"
           "orvane-link: watch: answers came, but none that gave a "
           "value\n";
}

// The rows are counted without --csv, so there is no header among them.
void TestCliCommands::watchEnds()
{
    QFETCH(QString, fault);
    QFETCH(int, stopAfter);
    QFETCH(int, status);
    QFETCH(int, rows);
    QFETCH(QString, summary);
    Cli c;
    if (!fault.isEmpty())
        QVERIFY(c.sim.station().addFault(fault.toStdString()));
    // Counts the rows printed so far, so the stop is requested as soon as the wanted number has
    // come out.
    if (stopAfter > 0)
        c.stop = [&] { return c.lines().size() >= stopAfter; };
    QCOMPARE(c.run({"--timeout", "100", "watch", "D10", "--interval", "100", "--for", "0.3"}),
             status);
    QCOMPARE(c.lines().size(), rows);
    // Only the end is compared, because messages about single samples may come before the summary.
    QVERIFY2(QString::fromStdString(c.err).endsWith(summary), c.err.c_str());
}

// Points given as runs may name a station each, and the labels then carry it, even for station 00
// where none was typed.
void TestCliCommands::pointRunsOnSeveralStations()
{
    plcsim::Config config;
    config.stations = {0x00, 0x05};
    Cli c(config);
    QVERIFY(c.sim.station().set("05:D100=7"));
    QVERIFY(c.sim.station().set("05:D101=-2"));
    QVERIFY(c.sim.station().set("M1=1"));
    // The two words of one 32-bit value, low word first: 1 * 65536 + 57920 = 123456.
    QVERIFY(c.sim.station().set("D20=57920"));
    QVERIFY(c.sim.station().set("D21=1"));
    QCOMPARE(c.run({"read", "05:D100:2", "M0:2", "D20:1:int32"}), cli::kExitOk);
    QCOMPARE(c.lines(),
             (QStringList{"05:D100=7", "05:D101=-2", "00:M0=0", "00:M1=1", "00:D20=123456"}));
    QCOMPARE(c.run({"read", "05:D100:2", "--hex"}), cli::kExitOk);
    QCOMPARE(c.lines(), (QStringList{"05:D100=0x0007", "05:D101=0xFFFE"}));
    // Station 06 is not on the line: its column is empty, the others carry on, and the watch
    // ends as it would for one station.
    QCOMPARE(c.run({"--timeout", "100", "watch", "05:D100", "06:D0", "M1", "--csv", "--interval",
                    "300", "--for", "0.6"}),
             cli::kExitOk);
    QCOMPARE(c.lines(), (QStringList{"time,05:D100,06:D0,00:M1", "2026-12-22T10:15:30.000,7,,1",
                                     "2026-12-22T10:15:30.300,7,,1"}));
    QCOMPARE(c.err, std::string("watch: 2 samples, 2 time-outs, 0 bad replies\n"));
    // A read that gets no answer from one station fails as a read does.
    QCOMPARE(c.run({"--timeout", "100", "read", "M1", "06:D0"}), cli::kExitNoAnswer);
    QVERIFY2(QString::fromStdString(c.err).contains("read of 06:D0: no answer within 100 ms"),
             c.err.c_str());
}

void TestCliCommands::probeFindsAStationAtAnotherRate()
{
    plcsim::Config config;
    config.stations = {0x05};
    Cli c(config);
    // The station hears only 19200 baud, 8 data bits, no parity, 1 stop bit.
    auto station = c.port.onWrite;
    // At any other setting the request is dropped, as a station set to another rate would not make
    // out the characters.
    c.port.onWrite = [&](const std::string &f) {
        if (c.port.lineSettings() == LineSettings{19200, 'N', 8, 1})
            station(f);
    };
    // The probe finishes the setting at which it found a station, since others may share the line,
    // and then stops instead of going on through the rest.
    QCOMPARE(c.run({"probe"}), cli::kExitOk);
    QCOMPARE(c.lines().size(), 1);
    QVERIFY2(c.out.starts_with("station 05 at 19200,N,8,1 format 1 with sum: ") &&
                 c.out.ends_with("; D8120=H6091 on RS-485/RS-422, H6891 on RS-232C\n"),
             c.out.c_str());
    // Four settings of sixteen stations before it, and that setting's sixteen.
    QVERIFY2(c.err.starts_with("probe: 1 station found; 80 of 5376 tries in "), c.err.c_str());
}

void TestCliCommands::probeFallsBackWhenTheTypeIsRefused()
{
    Cli c;
    auto station = c.port.onWrite;
    // Only the type read of station 00 is refused. The D8000 read that follows it, and the
    // requests to the other stations, go to the simulated station.
    c.port.onWrite = [&](const std::string &f) {
        if (f.starts_with(named("<ENQ>00FFPC0").toStdString()))
            c.port.deliver(named("<NAK>00FF06").toStdString(), 5ms);
        else
            station(f);
    };
    QCOMPARE(c.run({"probe"}), cli::kExitOk);
    QCOMPARE(c.out, std::string("station 00 at 9600,N,8,1 format 1 with sum: type not told, "
                                "refused the type read (character area error); D8120=H6081 on "
                                "RS-485/RS-422, H6881 on RS-232C\n"));
    // A type read, then D8000, for the station that answers; a type read for each other one.
    QCOMPARE(c.port.writes().size(), std::size_t(17));
    QCOMPARE(c.port.writes()[1], named("<ENQ>00FFWR0D80000132").toStdString());
}

// Checks that the full sweep is complete, free of repeats and no slower than its limits demand.
// There are 84 line settings, each with 4 framings and 16 stations: 84 * 4 * 16 = 5376 tries.
void TestCliCommands::probeSweepsEverythingOnceWhenNothingAnswers()
{
    Cli c;
    QVERIFY(c.sim.station().addFault("silent"));
    std::set<std::string> opened;
    // Accepts every setting and notes it. The set drops repeats, so its size is the number of
    // different settings opened.
    c.port.takesSettings = [&](const LineSettings &l) {
        opened.insert(l.text());
        return true;
    };
    const LinkTime before = c.clock.now();
    QCOMPARE(c.run({"probe"}), cli::kExitNoAnswer);
    const std::size_t settings = wire::fxLineSettings().size();
    QCOMPARE(c.port.writes().size(), settings * 4 * 16);
    QCOMPARE(opened.size(), settings);
    // Every station of every framing, once: each station number as often as any other.
    for (int st = 0; st < 16; ++st) {
        // Room for ENQ, two hex digits and the closing null. These three characters begin any
        // request to that station, whatever the framing.
        char head[4];
        std::snprintf(head, sizeof head, "\x05%02X", st);
        QCOMPARE(std::size_t(std::count_if(c.port.writes().begin(), c.port.writes().end(),
                                           [&](const auto &w) { return w.starts_with(head); })),
                 settings * 4);
    }
    // On the fake clock the sweep takes the limits it promises: every try's first-character
    // limit and every line's wait for a late answer, and no more than a few ticks a try beyond.
    const LinkTime took = c.clock.now() - before;
    const LinkTime limits = cli::silentSweepTime(cli::probeOrder(LineSettings{}, {}));
    qInfo("whole sweep with no answer: %.1f s of line time, limits %.1f s",
          std::chrono::duration<double>(took).count(),
          std::chrono::duration<double>(limits).count());
    QVERIFY(took >= limits);
    // One microsecond of slack for each of the 5376 tries.
    QVERIFY2(took - limits < std::chrono::microseconds(5376),
             qPrintable(QString::number((took - limits).count()) + " ns over"));
    QVERIFY2(QString::fromStdString(c.err).contains("0 stations found; 5376 of 5376 tries"),
             c.err.c_str());
}

// Characters that make no sense point to a wrong line setting, so asking the remaining stations
// there would waste time.
void TestCliCommands::probePassesOverAGarbledSetting()
{
    Cli c;
    // Of the 84 settings the port takes only the default one, which accounts for the 83 passed
    // over.
    c.port.takesSettings = [](const LineSettings &l) { return l == LineSettings{}; };
    c.port.onWrite = [&](const std::string &) { c.port.deliver("\xF8\xFE\xFF\x80", 5ms); };
    QCOMPARE(c.run({"probe"}), cli::kExitNoAnswer);
    // One try a setting: the 9600,N,8,1 framings the fake port takes, the rest passed over.
    QCOMPARE(c.port.writes().size(), std::size_t(4));
    // The 64 tries are the 4 framings of that setting times 16 stations. They count as dealt with,
    // although only four requests went on the line.
    QVERIFY2(QString::fromStdString(c.err).contains(
                 "0 stations found; 64 of 5376 tries in 0.2 s; 83 line settings the port cannot "
                 "take passed over"),
             c.err.c_str());
}

// The probe does not wait out a slow station at each try, so an answer can arrive while another
// station is being asked. The rows check that it is credited to the station that sent it and not
// to the one just asked.
void TestCliCommands::probeFindsSlowStations_data()
{
    QTest::addColumn<QList<int>>("stations");
    QTest::addColumn<bool>("format4NoSum"); // else format 1 with the sum
    QTest::addColumn<int>("turnaroundMs");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<QString>("summary"); // a pattern
    const QString d8120 = "; D8120=H6081 on RS-485/RS-422, H6881 on RS-232C";
    // At 9600 baud a silent try ends after about 44 ms: an answer after 100 ms lands two tries
    // later, one after 200 ms from the last station after the last try.
    QTest::newRow("05 after 100 ms")
        << QList<int>{5} << false << 100 << ""
        << QStringList{"station 05 at 9600,N,8,1 format 1 with sum: FX3U (F3)" + d8120}
        << "probe: 1 station found; 16 of 5376 tries";
    // The last station of the sweep answers after the probe has moved on to further tries. How
    // many it fits in depends on timing, hence a pattern for 16 to 29.
    QTest::newRow("0F after 200 ms")
        << QList<int>{15} << false << 200 << ""
        << QStringList{"station 0F at 9600,N,8,1 format 1 with sum: FX3U (F3)" + d8120}
        << "probe: 1 station found; (1[6-9]|2\\d) of 5376 tries";
    // A refusal is an answer too: the station is reported even though nothing could be read from
    // it, along with each refusal it gave.
    QTest::newRow("00 after 150 ms, refusing everything")
        << QList<int>{0} << false << 150 << "nak=06"
        << QStringList{"station 00 at 9600,N,8,1 format 1 with sum: answers, but refused the "
                       "type read (character area error), the D8000 read (character area "
                       "error), the loop-back (character area error)" +
                       d8120}
        << "probe: 1 station found; 16 of 5376 tries";
    // Both answers are under way at the same time and have to be told apart by the station number
    // they carry.
    QTest::newRow("03 and 04 after 100 ms")
        << QList<int>{3, 4} << false << 100 << ""
        << QStringList{"station 03 at 9600,N,8,1 format 1 with sum: FX3U (F3)" + d8120,
                       "station 04 at 9600,N,8,1 format 1 with sum: FX3U (F3)" + d8120}
        << "probe: 2 stations found; 16 of 5376 tries";
    // The refusal of the first framing comes late too, and the station is asked again in the
    // other framings at once.
    QTest::newRow("format 4 without sum, 00 after 100 ms")
        << QList<int>{0} << true << 100 << ""
        << QStringList{"station 00 at 9600,N,8,1 format 4 without sum: FX3U (F3); D8120=HC081 on "
                       "RS-485/RS-422, HC881 on RS-232C"}
        << "probe: 1 station found; 16 of 5376 tries";
}

void TestCliCommands::probeFindsSlowStations()
{
    QFETCH(QList<int>, stations);
    QFETCH(bool, format4NoSum);
    QFETCH(int, turnaroundMs);
    QFETCH(QString, fault);
    QFETCH(QStringList, found);
    QFETCH(QString, summary);
    plcsim::Config config;
    config.stations = std::vector<int>(stations.begin(), stations.end());
    config.turnaround = std::chrono::milliseconds(turnaroundMs);
    // The second member turns the sum off.
    if (format4NoSum)
        config.protocol = {wire::ControlFormat::Format4, false};
    Cli c(config);
    if (!fault.isEmpty())
        QVERIFY(c.sim.station().addFault(fault.toStdString()));
    QCOMPARE(c.run({"probe"}), cli::kExitOk);
    QCOMPARE(c.lines(), found);
    // The summary is used as a pattern, and the anchor with " in " after it ties the number of
    // tries down on both sides. The time that follows is left open.
    QVERIFY2(
        QRegularExpression("^" + summary + " in ").match(QString::fromStdString(c.err)).hasMatch(),
        c.err.c_str());
}

// A station that refuses the frame itself is there but speaks another framing. The probe then
// settles that one station at once, without walking through all the others first.
void TestCliCommands::probeTriesTheOtherFramingsAfterAProtocolError()
{
    plcsim::Config config;
    config.protocol = {wire::ControlFormat::Format4, false};
    Cli c(config);
    QCOMPARE(c.run({"probe"}), cli::kExitOk);
    // Format 4 sets b15; without the sum b13 stays clear.
    QCOMPARE(c.out, std::string("station 00 at 9600,N,8,1 format 4 without sum: FX3U (F3); "
                                "D8120=HC081 on RS-485/RS-422, HC881 on RS-232C\n"));
    // The format 1 try with the sum is refused as a protocol error; the same station is then
    // asked in the other framings, the one without CR LF meeting silence, before the sweep goes
    // on with station 01.
    const std::vector<std::string> head(c.port.writes().begin(), c.port.writes().begin() + 5);
    // The sum on the first and last frame differs by one, AF and B0, because only the station
    // number changed.
    QCOMPARE(head, (std::vector<std::string>{named("<ENQ>00FFPC0AF").toStdString(),
                                             named("<ENQ>00FFPC0").toStdString(),
                                             named("<ENQ>00FFPC0AF<CR><LF>").toStdString(),
                                             named("<ENQ>00FFPC0<CR><LF>").toStdString(),
                                             named("<ENQ>01FFPC0B0").toStdString()}));
    // Station 00 in four framings, then one try for each of the fifteen others. The type read
    // succeeded, so no D8000 read is added.
    QCOMPARE(c.port.writes().size(), std::size_t(4 + 15));
}

// No application object is made, as nothing here needs an event loop. The .moc file has to be
// included because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestCliCommands)
#include "tst_cli_commands.moc"
