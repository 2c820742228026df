#include "simwindow.h"

#include <QElapsedTimer>

using namespace orvane;
using namespace orvane::test;

// Every fault of the line, end to end: the window shows the station's true value or the last one
// it showed, never another; no exchange waits longer than its limit; polling recovers when the
// fault ends.
class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void faults_data();
    void faults();
    void bitRepliesUnderFaults_data();
    void bitRepliesUnderFaults();
    void unplugAndReselect();
    void pollingGoesOnAboutOnceASecond_data();
    void pollingGoesOnAboutOnceASecond();
    void noisyLineAfterAnUnansweredPoll();
    void stationAnsweringAfterTheLimit();
};

void TestFaults::faults_data()
{
    QTest::addColumn<QString>("fault");
    // Whether the new value gets through: never, always, or now and then (trailing characters
    // end the wait at twelve before the rest arrives, then shift the next replies).
    QTest::addColumn<QString>("replies");
    QTest::newRow("silent") << "silent"
                            << "never";
    QTest::newRow("nak=02") << "nak=02"
                            << "never";
    QTest::newRow("nak=06") << "nak=06"
                            << "never";
    QTest::newRow("nak=07") << "nak=07"
                            << "never";
    QTest::newRow("nak=0A") << "nak=0A"
                            << "never";
    QTest::newRow("nak=18") << "nak=18"
                            << "never";
    QTest::newRow("wrong-station") << "wrong-station"
                                   << "always"; // word replies are not compared
    QTest::newRow("bad-sum") << "bad-sum"
                             << "always";
    QTest::newRow("trailing=3") << "trailing=3"
                                << "maybe";
    QTest::newRow("truncate=8") << "truncate=8"
                                << "never";
    QTest::newRow("bytewise") << "bytewise"
                              << "always";
    QTest::newRow("delay=300") << "delay=300"
                               << "always";
    // An answer after the limit lands in the next poll of the same device, which shows it one
    // poll late; what is shown is still a value the device held.
    QTest::newRow("delay=1300") << "delay=1300"
                                << "maybe";
    QTest::newRow("echo") << "echo"
                          << "always";
}

void TestFaults::faults()
{
    QFETCH(QString, fault);
    QFETCH(QString, replies);
    SimWindow s({"--set", "D10=111"});
    s.enterAddress("D10");
    QVERIFY(s.shows("111"));
    QCOMPARE(s.sim.command("fault " + fault), QString("ok"));
    QCOMPARE(s.sim.command("set D10=222"), QString("ok"));

    int cycles = 0;
    qint64 longest = 0;
    bool sawTrue = false;
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 3500 && !(sawTrue && cycles >= 3 && replies == "always")) {
        QElapsedTimer t;
        t.start();
        s.w->monitorTurn(false);
        longest = std::max(longest, t.elapsed());
        ++cycles;
        const QString shown = s.w->Text2->text();
        QVERIFY2(shown == "111" || shown == "222", qPrintable(fault + " showed " + shown));
        sawTrue = sawTrue || shown == "222";
    }
    if (replies != "maybe")
        QCOMPARE(sawTrue, replies == "always");
    QVERIFY2(longest < 1500, qPrintable(QString("a cycle took %1 ms").arg(longest)));
    QCOMPARE(s.boxes.seen.size(), 0);

    QCOMPARE(s.sim.command("fault none"), QString("ok"));
    QCOMPARE(s.sim.command("set D10=333"), QString("ok"));
    QVERIFY(s.shows("333"));
}

void TestFaults::bitRepliesUnderFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("shown"); // what the value box may show under the fault
    // The caption under the fault: the state read, or the one shown before ("SET") where no
    // reply can be read; "either" where some replies get through and some do not.
    QTest::addColumn<QString>("caption");
    QTest::newRow("wrong-station") << "wrong-station"
                                   << "ONLINE ERROR"
                                   << "SET";
    // The sum of a reply is not examined: the new state is read.
    QTest::newRow("bad-sum") << "bad-sum"
                             << ""
                             << "RESET";
    QTest::newRow("nak=06") << "nak=06"
                            << ""
                            << "SET";
    // Extra characters after a reply shift the next one: it no longer matches, which the value
    // box reports; the caption never takes a state that was not read.
    QTest::newRow("trailing=3") << "trailing=3"
                                << "ONLINE ERROR"
                                << "either";
    QTest::newRow("truncate=7") << "truncate=7"
                                << ""
                                << "SET";
}

void TestFaults::bitRepliesUnderFaults()
{
    QFETCH(QString, fault);
    QFETCH(QString, shown);
    QFETCH(QString, caption);
    SimWindow s({});
    s.enterAddress("Y7");
    QVERIFY(s.caption("SET"));
    s.sim.command("fault " + fault);
    s.sim.command("set Y7=1");
    const int start = s.sim.framesReceived();
    QVERIFY(s.until([&] { return s.sim.framesReceived() >= start + 3; }));
    const QString seen = s.w->SETRST->text();
    if (caption == "either")
        QVERIFY2(seen == "SET" || seen == "RESET", qPrintable(seen));
    else
        QCOMPARE(seen, caption);
    QCOMPARE(s.w->Text2->text(), shown);
    s.sim.command("fault none");
    QVERIFY(s.caption("RESET"));
}

void TestFaults::unplugAndReselect()
{
    auto sim = std::make_unique<SimWindow>(QStringList{"--set", "D10=5"});
    SimWindow &s = *sim;
    s.enterAddress("D10");
    QVERIFY(s.shows("5"));
    const QString link = s.sim.link();
    s.sim.kill(); // the line goes dead mid-run
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        s.w->monitorTurn(false);
        QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(s.w->Text2->text(), QString("5"));
    }
    // The adapter is back (a new station on the same line) and the operator picks the port.
    SimProcess again({"--set", "D10=6"}, link);
    QVERIFY(again.isReady());
    s.w->cmdPause->click();
    s.w->cboPort->setCurrentIndex(0);
    emit s.w->cboPort->activated(0);
    QVERIFY(s.port.portOpen());
    QCOMPARE(s.boxes.seen.size(), 0);
    s.w->Check1->click();
    s.w->Check1->click();
    QVERIFY(s.shows("6"));
}

QTEST_MAIN(TestFaults)
void TestFaults::pollingGoesOnAboutOnceASecond_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("silent") << "silent";
    QTest::newRow("nak=06") << "nak=06";
    QTest::newRow("truncate=11, eleven characters") << "truncate=11";
}

void TestFaults::pollingGoesOnAboutOnceASecond()
{
    // A station that stops answering, refuses, or answers with the wrong length: each poll waits
    // out its second and the next one follows about a second later, never two.
    QFETCH(QString, fault);
    SimWindow s({"--set", "D10=5"});
    std::vector<qint64> sent;
    QElapsedTimer clock;
    clock.start();
    s.w->link().trace = [&](char direction, std::string_view, LinkTime) {
        if (direction == '>')
            sent.push_back(clock.elapsed());
    };
    s.enterAddress("D10");
    QVERIFY(s.shows("5"));
    QCOMPARE(s.sim.command("fault " + fault), QString("ok"));
    sent.clear();
    QVERIFY(s.until([&] { return sent.size() >= 5; }, 9000));
    for (std::size_t i = 2; i < sent.size(); ++i) {
        const qint64 gap = sent[i] - sent[i - 1];
        QVERIFY2(gap >= 950 && gap <= 1600, qPrintable(QString("a gap of %1 ms").arg(gap)));
    }
    QCOMPARE(s.sim.command("fault none"), QString("ok"));
    QCOMPARE(s.sim.command("set D10=6"), QString("ok"));
    QVERIFY(s.shows("6"));
}

void TestFaults::noisyLineAfterAnUnansweredPoll()
{
    // One poll goes unanswered, then a stray character comes every 0.4 s (an RS-485 pair without
    // bias): polling goes on, and a changed value is shown within seconds.
    SimWindow s({"--set", "D10=5"});
    int sent = 0;
    s.w->link().trace = [&](char direction, std::string_view, LinkTime) {
        sent += direction == '>';
    };
    s.enterAddress("D10");
    QVERIFY(s.shows("5"));
    QCOMPARE(s.sim.command("fault silent"), QString("ok"));
    const int before = sent;
    QVERIFY(s.until([&] { return sent >= before + 2; }, 3000)); // one has gone unanswered
    QCOMPARE(s.sim.command("fault none"), QString("ok"));
    QCOMPARE(s.sim.command("fault noise=400"), QString("ok"));
    QCOMPARE(s.sim.command("set D10=6"), QString("ok"));
    QElapsedTimer t;
    t.start();
    QVERIFY(s.until([&] { return s.w->Text2->text() == "6"; }, 4000));
    sent = 0;
    t.restart();
    s.until([&] { return t.elapsed() >= 5000; }, 6000);
    const double rate = sent * 1000.0 / double(t.elapsed());
    qInfo("%.1f polls a second on the noisy line", rate);
    QVERIFY(rate > 2);
    QCOMPARE(s.w->Text2->text(), QString("6"));
}

void TestFaults::stationAnsweringAfterTheLimit()
{
    // Every answer 1.3 s late: every poll counts as a time-out and the value box keeps its text,
    // the station is still polled about once a second or more, and once it answers in time again
    // the value is shown within a few polls.
    SimWindow s({"--set", "D10=111"});
    int sent = 0;
    s.w->link().trace = [&](char direction, std::string_view, LinkTime) {
        sent += direction == '>';
    };
    s.enterAddress("D10");
    QVERIFY(s.shows("111"));
    QCOMPARE(s.sim.command("fault delay=1300"), QString("ok"));
    QCOMPARE(s.sim.command("set D10=222"), QString("ok"));
    const int before = sent;
    QElapsedTimer t;
    t.start();
    s.until([&] { return s.w->Text2->text() != "111" || t.elapsed() >= 8000; }, 10000);
    QCOMPARE(s.w->Text2->text(), QString("111"));
    const int polls = sent - before;
    qInfo("%d polls in 8 s against a station 1.3 s late", polls);
    QVERIFY(polls >= 4);
    QCOMPARE(s.sim.command("fault none"), QString("ok"));
    const int atRecovery = sent;
    QVERIFY(s.shows("222"));
    QVERIFY2(sent - atRecovery <= 6, qPrintable(QString::number(sent - atRecovery)));
}

#include "tst_faults.moc"
