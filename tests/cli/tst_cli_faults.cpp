// orvane-link against the simulator program under its faults: nothing shown that answered
// another request, a stray character costs a sample at most, and the exit status says whether
// answers came at all. And the traces: every byte, the dropped ones marked, and a trace that
// cannot be written an error at once.

#include "programrun.h"
#include "simprocess.h"

#include <QTest>
#include <memory>
#include <vector>

#ifndef ORVANE_LINK
#error "ORVANE_LINK must name the orvane-link program"
#endif
#ifndef ORVANE_PROGRAM
#error "ORVANE_PROGRAM must name the window's program"
#endif

using namespace orvane::test;

class TestCliFaults : public QObject {
    Q_OBJECT
private slots:
    void watchUnderFaults_data();
    void watchUnderFaults();
    void lateAnswersStallingMidFrameAreNeverShown();
    void traceMarksDroppedCharacters();
    void traceHoldsWhatCameAfterTheLastReply();
    void traceThatCannotBeWritten_data();
    void traceThatCannotBeWritten();
    void messageWaitReachesTheStation();
};

namespace {

// D7990..D7999 hold 1..10 and D8000..D8009 hold 1001..1010: a value shown in the wrong column
// cannot pass for the right one.
QStringList presets()
{
    QStringList args;
    for (int i = 0; i < 10; ++i)
        args << "--set" << QString("D%1=%2").arg(7990 + i).arg(1 + i) << "--set"
             << QString("D%1=%2").arg(8000 + i).arg(1001 + i);
    return args << "--set"
                << "D10=5";
}

QString expectedValue(const QString &column)
{
    const int n = column.mid(1).toInt();
    if (n == 10)
        return "5";
    return QString::number(n >= 8000 ? n - 8000 + 1001 : n - 7990 + 1);
}

// The rows of a watch in CSV after its header: every value shown is its own device's. Returns
// how many rows lack a value, or -1 when a value is wrong (with the reason in `why`).
int rowsWithoutValue(const QStringList &rows, QString &why)
{
    const QStringList columns = rows.value(0).split(',');
    int withoutValue = 0;
    for (const QString &row : rows.mid(1)) {
        const QStringList fields = row.split(',');
        if (fields.size() != columns.size()) {
            why = "a row of " + QString::number(fields.size()) + " fields: " + row;
            return -1;
        }
        bool missing = false;
        for (int i = 1; i < fields.size(); ++i) {
            if (fields[i].isEmpty()) {
                missing = true;
            } else if (fields[i] != expectedValue(columns[i])) {
                why = columns[i] + " showed " + fields[i] + " in " + row;
                return -1;
            }
        }
        withoutValue += missing;
    }
    return withoutValue;
}

} // namespace

void TestCliFaults::watchUnderFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("watch");
    QTest::addColumn<int>("status");
    // The most rows that may lack a value; -1: every row lacks one.
    QTest::addColumn<int>("unvalued");

    const QStringList wide{"D7990", "20"};
    const QStringList one{"D10"};
    QTest::newRow("no fault") << "none" << wide << 0 << 0;
    // Every answer 1.5 s late: each arrives after its request has given up and is dropped.
    QTest::newRow("delay=1500, two requests a sample") << "delay=1500" << wide << 1 << -1;
    QTest::newRow("delay=1500, one request a sample") << "delay=1500" << one << 1 << -1;
    // A stray character every 0.4 s spoils at most the sample it falls into and the next one.
    QTest::newRow("noise=400") << "noise=400" << one << 0 << 2 * 4000 / 400 + 2;
    QTest::newRow("wrong-station") << "wrong-station" << one << 1 << -1;
    QTest::newRow("bad-sum") << "bad-sum" << one << 1 << -1;
    QTest::newRow("truncate=8") << "truncate=8" << one << 1 << -1;
    QTest::newRow("silent") << "silent" << one << 3 << -1;
}

void TestCliFaults::watchUnderFaults()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, watch);
    QFETCH(int, status);
    QFETCH(int, unvalued);
    SimProcess sim(presets() << "--fault" << fault);
    QVERIFY(sim.isReady());
    const ProgramRun r =
        runProgram(QStringLiteral(ORVANE_LINK),
                   QStringList{"watch"} + watch + QStringList{"--csv", "--for", "4"}, sim.link());
    QVERIFY2(r.status == status, qPrintable(QString::number(r.status) + ": " + r.err));
    const QStringList rows = r.lines();
    QVERIFY(rows.size() >= 3);
    QString why;
    const int withoutValue = rowsWithoutValue(rows, why);
    QVERIFY2(withoutValue >= 0, qPrintable(why));
    const int samples = int(rows.size()) - 1;
    qInfo("%d samples, %d without a value", samples, withoutValue);
    if (unvalued < 0)
        QCOMPARE(withoutValue, samples);
    else
        QVERIFY2(withoutValue <= unvalued, qPrintable(r.err));
}

void TestCliFaults::lateAnswersStallingMidFrameAreNeverShown()
{
    // Station 01 answers every request 1.5 s late and stalls 20 ms halfway through each reply;
    // the watch plans D7990:10 and D8000:10, replies of one length. Each late answer must be
    // waited out and dropped whole, never taken for the request after it: fifty runs, ten at a
    // time, and not one value under another request's devices.
    constexpr int kRuns = 50;
    constexpr int kAtOnce = 10;
    int rowsSeen = 0;
    for (int batch = 0; batch < kRuns / kAtOnce; ++batch) {
        std::vector<std::unique_ptr<SimProcess>> sims;
        std::vector<std::unique_ptr<QProcess>> watches;
        for (int i = 0; i < kAtOnce; ++i) {
            sims.push_back(std::make_unique<SimProcess>(presets() << "--station"
                                                                  << "01"
                                                                  << "--fault"
                                                                  << "delay=1500"
                                                                  << "--fault"
                                                                  << "stall=20"));
            QVERIFY(sims.back()->isReady());
            auto &p = watches.emplace_back(std::make_unique<QProcess>());
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("ORVANE_COM1", sims.back()->link());
            p->setProcessEnvironment(env);
            p->setStandardInputFile(QProcess::nullDevice());
            p->start(QStringLiteral(ORVANE_LINK),
                     {"--station", "01", "watch", "D7990", "20", "--csv", "--for", "5"});
        }
        for (auto &p : watches) {
            const ProgramRun r = finishProgram(*p, 30000);
            QString why;
            const QStringList rows = r.lines();
            QVERIFY2(rowsWithoutValue(rows, why) >= 0, qPrintable(why));
            // No answer came in time, so none was shown: the exit status says so.
            QVERIFY2(r.status == 1, qPrintable(QString::number(r.status) + ": " + r.err));
            QCOMPARE(rowsWithoutValue(rows, why), int(rows.size()) - 1);
            rowsSeen += int(rows.size()) - 1;
        }
    }
    qInfo("%d runs, %d rows, no value shown", kRuns, rowsSeen);
    QVERIFY(rowsSeen >= kRuns);
}

void TestCliFaults::traceMarksDroppedCharacters()
{
    // A stray character every 50 ms: the trace shows each one that came, marked as dropped, and
    // every request and reply.
    SimProcess sim({"--set", "D10=5", "--fault", "noise=50"});
    QVERIFY(sim.isReady());
    const ProgramRun r = runProgram(QStringLiteral(ORVANE_LINK),
                                    {"--trace", "watch", "D10", "--for", "1"}, sim.link());
    QCOMPARE(r.status, 0);
    int sent = 0, taken = 0, dropped = 0, strays = 0;
    for (const QString &line : r.errLines()) {
        const QString dir = line.section(' ', 1, 1);
        sent += dir == ">";
        taken += dir == "<";
        if (dir == "x") {
            ++dropped;
            QVERIFY2(line.contains("(dropped: "), qPrintable(line));
        }
        if (dir == "<" || dir == "x")
            strays += line.section(" (dropped", 0, 0).count('Z');
    }
    QVERIFY2(sent > 10 && taken > 5 && dropped > 0, qPrintable(r.err));
    // About twenty stray characters in the second, inside replies or between them: each one is
    // in the trace.
    QVERIFY2(strays >= 15, qPrintable(r.err));
}

void TestCliFaults::traceHoldsWhatCameAfterTheLastReply()
{
    // Three characters after every reply, paced at the line's speed: they arrive after the read
    // has taken its reply, and still reach the trace before the program ends.
    SimProcess sim({"--set", "D10=5", "--fault", "trailing=3"});
    QVERIFY(sim.isReady());
    const ProgramRun r =
        runProgram(QStringLiteral(ORVANE_LINK), {"--trace", "read", "D10"}, sim.link());
    QCOMPARE(r.status, 0);
    const QStringList l = r.errLines();
    QVERIFY2(l.size() >= 3, qPrintable(r.err));
    QVERIFY2(l[1].endsWith("< <STX>00FF0005<ETX>B4"), qPrintable(l[1]));
    // One line a piece as it came.
    QString dropped;
    for (const QString &line : l.mid(2)) {
        QVERIFY2(line.section(' ', 1, 1) == "x" &&
                     line.endsWith(" (dropped: answers no request: the line settles)"),
                 qPrintable(line));
        dropped += line.section(' ', 2, 2);
    }
    QCOMPARE(dropped, QString("ZZZ"));
}

void TestCliFaults::traceThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("errFile");
    QTest::newRow("orvane --trace /dev/full")
        << QStringLiteral(ORVANE_PROGRAM) << QStringList{"--trace", "/dev/full"} << QString();
    QTest::newRow("orvane --trace into a missing directory")
        << QStringLiteral(ORVANE_PROGRAM) << QStringList{"--trace", "/nonexistent/dir/trace.txt"}
        << QString();
    QTest::newRow("orvane-link --trace, standard error /dev/full")
        << QStringLiteral(ORVANE_LINK) << QStringList{"--trace", "read", "D10"} << "/dev/full";
}

void TestCliFaults::traceThatCannotBeWritten()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, errFile);
    SimProcess sim({"--set", "D10=5"});
    QVERIFY(sim.isReady());
    const ProgramRun r = runProgram(program, args, sim.link(), errFile, 10000);
    QCOMPARE(r.status, 2);
    if (errFile.isEmpty())
        QVERIFY2(r.err.contains("cannot write the trace"), qPrintable(r.err));
}

void TestCliFaults::messageWaitReachesTheStation()
{
    // A scan of 900 ms plus a message wait of 150 ms: the answer comes after one second, within
    // the limit the wait lengthens; the station saw the digit in the request.
    SimProcess sim({"--set", "D10=5", "--turnaround", "900"});
    QVERIFY(sim.isReady());
    const ProgramRun r = runProgram(QStringLiteral(ORVANE_LINK),
                                    {"--message-wait", "F", "--trace", "read", "D10"}, sim.link());
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(r.out, QString("D10=5\n"));
    QVERIFY2(r.errLines().value(0).endsWith("> <ENQ>00FFWRFD00100141"), qPrintable(r.err));
}

QTEST_GUILESS_MAIN(TestCliFaults)
#include "tst_cli_faults.moc"
