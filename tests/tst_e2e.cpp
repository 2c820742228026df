/*
 * Drives the window against a simulated station and compares what the window shows with what the
 * station holds. SimWindow joins the two: a test types an address, then shows(), caption() or
 * until() gives the polling time to bring the value back. sim.command() reads or changes the
 * station directly, without going through the window. Answers for message boxes are queued with
 * boxes.expect() before the action that opens them, and boxes.seen keeps the boxes in the order
 * they appeared.
 */
#include "simwindow.h"
#include "tinyserver.h"

#include <QTest>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

// Qt Test runs the private slots in the order declared here. Each test builds its own window and
// port, so none relies on what an earlier one left behind.
class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void monitorFollowsTheStation();
    void thirtyTwoBitValues();
    void bitCaptions();
    void silentStationAndRecovery();
    void wrongStationIsAnOnlineError();
    void pauseAndCloseStopTheRequests();
    void writeAndReadBack();
    void setAndResetY7();
    void runStop();
    void runStopRefusedAndSilent();
    void loopTest();
    void echoingAdapter();
    void otherLineAndFormat4();
    void throughDeviceServer();
    void deviceServerNotThere();
};

void TestEndToEnd::monitorFollowsTheStation()
{
    SimWindow s({"--set", "D10=100"});
    QVERIFY(s.sim.isReady());
    QVERIFY(s.port.portOpen());
    s.enterAddress("D10");
    QVERIFY(s.shows("100"));
    QCOMPARE(s.sim.command("set D10=-7"), QString("ok"));
    QVERIFY(s.shows("-7"));
    s.w->OptionH->setChecked(true);
    // The same word shown in hexadecimal: -7 in 16 bits is 65536 - 7 = 65529, which is FFF9h.
    QVERIFY(s.shows("FFF9"));
}

void TestEndToEnd::thirtyTwoBitValues()
{
    // D20 holds the low word and D21 the high one: 1 * 65536 + 57920 = 123456. C200 shows its
    // 32-bit value without Check1, while D20 needs it.
    SimWindow s({"--set", "C200=123456", "--set", "D20=57920", "--set", "D21=1"});
    s.enterAddress("C200");
    QVERIFY(s.shows("123456"));
    s.w->Check1->click();
    s.enterAddress("D20");
    QVERIFY(s.shows("123456"));
    // With Check1 on, the read starts at D0020 and asks for 02 words, so both halves come in one
    // reply.
    QCOMPARE(s.w->address().strPollCmd, std::string("00FFWR0D002002"));
}

void TestEndToEnd::bitCaptions()
{
    SimWindow s({"--set", "Y7=1"});
    s.enterAddress("Y7");
    // The caption names what a click would do, so a bit that is on offers RESET. M5 was never set
    // and offers SET.
    QVERIFY(s.caption("RESET"));
    s.enterAddress("M5");
    QVERIFY(s.caption("SET"));
    s.sim.command("set X17=1");
    s.enterAddress("X17");
    QVERIFY(s.caption("RESET"));
}

void TestEndToEnd::silentStationAndRecovery()
{
    SimWindow s({"--set", "D10=42"});
    s.enterAddress("D10");
    QVERIFY(s.shows("42"));
    // The station goes silent before D10 changes, so no poll can bring 43 to the window ahead of
    // the check for 42.
    QCOMPARE(s.sim.command("fault silent"), QString("ok"));
    s.sim.command("set D10=43");
    const int before = s.sim.framesReceived();
    // Both frames are counted after the silence began. The second shows that the window went on
    // polling after an unanswered request.
    QVERIFY(s.until([&] { return s.sim.framesReceived() >= before + 2; }));
    QCOMPARE(s.w->Text2->text(), QString("42"));
    QCOMPARE(s.boxes.seen.size(), 0);
    s.sim.command("fault none");
    QVERIFY(s.shows("43"));
}

void TestEndToEnd::wrongStationIsAnOnlineError()
{
    SimWindow s({"--set", "Y7=1", "--fault", "wrong-station"});
    s.enterAddress("Y7");
    // The fault is there from the start, so no valid reading of Y7 ever arrives and the button
    // keeps its neutral caption, although the bit is on.
    QVERIFY(s.shows("ONLINE ERROR"));
    QCOMPARE(s.w->SETRST->text(), QString("SET/RST"));
}

void TestEndToEnd::pauseAndCloseStopTheRequests()
{
    // Every request of the window goes out through its link, whose trace sees each one as it
    // is written: no waiting is needed to know that none went out.
    SimWindow s({"--set", "D10=1"});
    int sent = 0;
    s.w->link().trace = [&](char direction, std::string_view, LinkTime) {
        sent += direction == '>';
    };
    s.enterAddress("D10");
    QVERIFY(s.shows("1"));
    s.w->cmdPause->click();
    // One turn runs before the count is taken, so the comparison covers only the twenty turns that
    // follow.
    s.w->monitorTurn(false);
    const int paused = sent;
    for (int i = 0; i < 20; ++i)
        s.w->monitorTurn(false);
    QCOMPARE(sent, paused);

    // Two clicks leave Check1 as it was, yet requests go out again after the pause, which the wait
    // below confirms.
    s.w->Check1->click();
    s.w->Check1->click();
    QVERIFY(s.until([&] { return sent > paused && s.sim.framesReceived() > 0; }));
    s.w->close();
    QVERIFY(!s.w->monitorTurn(false));
    const int closed = sent;
    for (int i = 0; i < 5; ++i)
        QVERIFY(!s.w->monitorTurn(false));
    QCOMPARE(sent, closed);
}

void TestEndToEnd::writeAndReadBack()
{
    SimWindow s({"--set", "D10=5"});
    s.enterAddress("D10");
    QVERIFY(s.shows("5"));
    s.w->Text2->setFocus();
    // Selecting everything makes the typed digits replace the 5; otherwise they would be added to
    // it.
    s.w->Text2->selectAll();
    QTest::keyClicks(s.w->Text2, "1234");
    s.boxes.expect({Answer::Ok});
    QTest::keyClick(s.w->Text2, Qt::Key_Return);
    QCOMPARE(s.boxes.seen.size(), 1);
    QVERIFY(s.shows("1234"));
    // The text box already held the typed 1234, so only the station's own answer proves that the
    // write arrived.
    QCOMPARE(s.sim.command("get D10"), QString("ok D10=1234"));

    // Cancelled: the station keeps its value.
    s.w->Text2->selectAll();
    QTest::keyClicks(s.w->Text2, "99");
    s.boxes.expect({Answer::Cancel});
    QTest::keyClick(s.w->Text2, Qt::Key_Return);
    QCOMPARE(s.sim.command("get D10"), QString("ok D10=1234"));
}

void TestEndToEnd::setAndResetY7()
{
    SimWindow s({});
    s.enterAddress("Y7");
    QVERIFY(s.caption("SET"));
    s.boxes.expect({Answer::Ok});
    s.w->SETRST->click();
    QVERIFY(s.caption("RESET"));
    QCOMPARE(s.sim.command("get Y7"), QString("ok Y7=1"));
    s.boxes.expect({Answer::Ok});
    s.w->SETRST->click();
    QVERIFY(s.caption("SET"));
    QCOMPARE(s.sim.command("get Y7"), QString("ok Y7=0"));
}

void TestEndToEnd::runStop()
{
    SimWindow s({});
    // Two boxes per click: the first asks for confirmation, the second, seen[1], reports the
    // outcome.
    s.boxes.expect({Answer::Ok, Answer::Ok});
    s.w->cmdRun->click();
    QCOMPARE(s.boxes.seen.size(), 2);
    QCOMPARE(s.boxes.seen[1].text, QString("状态改变！"));
    QCOMPARE(s.w->cmdRun->text(), QString("PLC停止"));
}

void TestEndToEnd::runStopRefusedAndSilent()
{
    SimWindow s({"--run-switch-held"});
    s.boxes.expect({Answer::Ok, Answer::Ok});
    QElapsedTimer t;
    t.start();
    s.w->cmdRun->click();
    QCOMPARE(s.boxes.seen[1].text, QString("状态无法改变，PLC运行开关常闭或已处于该状态！"));
    // Seven characters are the NAK, station 00, PC number FF and a two-digit code: 1 + 2 + 2 + 2.
    QVERIFY(t.elapsed() < 900); // the NAK ends the wait at its seventh character
    s.sim.command("fault silent");
    s.boxes.expect({Answer::Ok, Answer::Ok});
    s.w->cmdRun->click();
    // The list of boxes keeps growing, so the second click's pair is seen[2] and seen[3].
    QCOMPARE(s.boxes.seen[3].text, QString("状态无法改变，通讯出错！"));
    QCOMPARE(s.w->cmdRun->text(), QString("PLC运行"));
}

void TestEndToEnd::loopTest()
{
    SimWindow s({});
    s.w->cmdLoopTest->click();
    // No answer was queued for the loop test's boxes, so each one also counts as unexpected; the
    // three clicks make the 3 checked at the end.
    QCOMPARE(s.boxes.seen.size(), 1);
    QCOMPARE(s.boxes.seen[0].text, QString("接通正常..."));
    s.w->cboStation->setCurrentIndex(1); // no station 01 on this line
    s.w->cmdLoopTest->click();
    QCOMPARE(s.boxes.seen[1].text, QString("没有与远程连接!"));
    // Back to the station that exists, so the third result comes from a reply with the wrong
    // station number and not from silence.
    s.w->cboStation->setCurrentIndex(0);
    s.sim.command("fault wrong-station");
    s.w->cmdLoopTest->click();
    QCOMPARE(s.boxes.seen[2].text, QString("通信出错!!"));
    QCOMPARE(s.boxes.unexpected, 3);
}

void TestEndToEnd::echoingAdapter()
{
    // A 2-wire adapter hears the request before the reply; the wait rules count only the reply.
    SimWindow s({"--set", "D10=321", "--fault", "echo"});
    // The request body 00FFWR0D001001 alone has 14 characters, more than the 12 of a one-word
    // reply with its sum. A wait that counted the echo would end before the reply came.
    s.enterAddress("D10");
    QVERIFY(s.shows("321"));
    s.w->cmdLoopTest->click();
    QCOMPARE(s.boxes.seen.last().text, QString("接通正常..."));
}

void TestEndToEnd::throughDeviceServer()
{
    // Com1 is a serial device server in raw TCP mode: the same window, the same exchanges.
    SimWindow s(SimProcess::Tcp{}, {"--set", "D10=100"});
    QVERIFY(s.sim.isReady());
    QVERIFY(s.port.portOpen());
    QVERIFY2(s.boxes.seen.isEmpty(), qPrintable(s.boxes.seen.value(0).text));
    s.enterAddress("D10");
    QVERIFY(s.shows("100"));
    QCOMPARE(s.sim.command("set D10=-7"), QString("ok"));
    QVERIFY(s.shows("-7"));

    s.w->Text2->setFocus();
    s.w->Text2->selectAll();
    QTest::keyClicks(s.w->Text2, "1234");
    s.boxes.expect({Answer::Ok});
    QTest::keyClick(s.w->Text2, Qt::Key_Return);
    QVERIFY(s.shows("1234"));
    QCOMPARE(s.sim.command("get D10"), QString("ok D10=1234"));

    // Another client takes the server's line over, which closes the window's connection; the
    // window's next poll connects again, without a box.
    {
        NetCommPort other;
        other.setDevicePath(s.sim.link().toStdString());
        other.setPortOpen(true);
        SteadyLinkClock clock;
        Link link(other, clock);
        link.ClearBuffers();
        const LinkTime sent = link.SendRequest("00FFWR0D001001");
        // A reply received here proves that the server already serves the other client, so the
        // window's connection has been taken over before D10 changes.
        QVERIFY(link.WaitReply(sent, link.protocol().wordReadWait(4)));
    }
    QCOMPARE(s.sim.command("set D10=77"), QString("ok"));
    QVERIFY(s.shows("77"));
    QCOMPARE(s.boxes.seen.size(), 1); // the write's confirmation alone
}

void TestEndToEnd::deviceServerNotThere()
{
    // Nothing listens at the address: the port failure box names Com1 and the address.
    const ClosedPort closed;
    const QString address = closed.address();
    // The variable has to be set before the window starts, and is removed afterwards so that later
    // tests in this process do not inherit it.
    qputenv("ORVANE_COM1", address.toUtf8());
    NetCommPort port;
    SteadyLinkClock clock;
    BoxAnswerer boxes;
    boxes.expect({Answer::Ok});
    frmfx w(port, clock);
    startWindow(w);
    qunsetenv("ORVANE_COM1");
    QCOMPARE(boxes.seen.size(), 1);
    QVERIFY2(boxes.seen[0].text.startsWith("Com1 (" + address + "): the connection was refused"),
             qPrintable(boxes.seen[0].text));
    QCOMPARE(boxes.seen[0].title, QString("Orvane"));
    QVERIFY(!port.portOpen());
}

QTEST_MAIN(TestEndToEnd)
void TestEndToEnd::otherLineAndFormat4()
{
    // The station set up for 19200 baud, format 4 with the sum; the window told the same.
    const QStringList station{"--line", "19200,N,8,1", "--format", "4", "--set", "D10=42"};
    {
        // The inner block ends this window and its station before the second pair starts with the
        // same station options.
        SimWindow s(station, LineSettings{19200, 'N', 8, 1},
                    wire::Protocol{wire::ControlFormat::Format4, true});
        s.enterAddress("D10");
        QVERIFY(s.shows("42"));
        QCOMPARE(s.sim.command("set D10=43"), QString("ok"));
        QVERIFY(s.shows("43"));
        s.enterAddress("Y7");
        QVERIFY(s.caption("SET"));
        s.boxes.expect({Answer::Ok});
        s.w->SETRST->click();
        QVERIFY(s.caption("RESET"));
        QCOMPARE(s.sim.command("get Y7"), QString("ok Y7=1"));
    }
    // The window at its defaults, 9600 in format 1, gets no answer from that station.
    SimWindow s(station);
    s.enterAddress("D10");
    // Proving that nothing arrives takes the whole 2.5 s, since until() can return early only if
    // some text appears.
    QVERIFY(!s.until([&] { return !s.w->Text2->text().isEmpty(); }, 2500));
    QVERIFY(s.sim.framesReceived() > 0); // it heard the polls, and kept silent
}

#include "tst_e2e.moc"
