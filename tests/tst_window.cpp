#include "windowfixture.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

// The window on a fake port: start state, address entry, the monitor loop and the tip line.
class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void startState();
    void tabOrder();
    void failedOpenIsReportedBeforeTheWindowShows();
    void portSelectionReopens();
    void addressEntryPollsAndShows();
    void pastedTextKeepsItsCase();
    void radixIsReadOnEveryReply();
    void dwordAndCounterDisplay();
    void bitCaptionsAndOnlineError();
    void timerValueThenContact();
    void timeoutSkipsTheContactExchange();
    void shiftedReplyIsNotShown();
    void lateReplyIsNotTakenForTheNextPoll();
    void noHandlerRunsDuringAWait();
    void check1ReappliesTheAddress();
    void refusedReapplyKeepsDecodingThePolledDevice();
    void typedTextInTheComboBoxesStaysAsTyped();
    void queuedInputAfterTheCloseDoesNothing();
    void pauseAndUnloadSendNothingMore();
    void closedPortDoesNotSpinTheLoop();
    void otherLineAndFormat4();
    void messageWaitInThePolls();
    void tipLine();
    void ctrlCCopiesABox();
};

void TestWindow::startState()
{
    WindowFixture f;
    frmfx &w = *f.w;
    QCOMPARE(w.windowTitle(), QString("Orvane"));
    QCOMPARE(w.size(), QSize(348, 322));
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w.fraComm1->isVisible() && w.fraComm2->isVisible());
    QCOMPARE(w.Text1->text(), QString());
    QCOMPARE(w.Text2->text(), QString());
    QVERIFY(w.Text1->isEnabled() && w.Text2->isEnabled());
    QVERIFY(!w.SETRST->isEnabled());
    QCOMPARE(w.SETRST->text(), QString("SET/RST"));
    QVERIFY(w.OptionD->isChecked() && !w.OptionH->isChecked());
    QVERIFY(!w.Check1->isChecked());
    QCOMPARE(w.Label1->text(), QString("16Bit"));
    QCOMPARE(w.cmdRun->text(), QString("PLC运行"));
    QCOMPARE(w.cmdLoopTest->text(), QString("通信回路测试"));
    QCOMPARE(w.lblTopic->text(), QString("提示"));
    QCOMPARE(w.lblTopic->pos(), QPoint(24, 296));
    QCOMPARE(w.Frame1->geometry(), QRect(24, 88, 297, 129));
    QCOMPARE(w.Text2->geometry(), QRect(152, 72, 129, 18));
    QCOMPARE(w.cboStation->geometry(), QRect(224, 16, 65, 21));
    QVERIFY(!w.blnMonitor());

    QStringList ports, stations;
    for (int i = 0; i < w.cboPort->count(); ++i)
        ports << w.cboPort->itemText(i);
    for (int i = 0; i < w.cboStation->count(); ++i)
        stations << w.cboStation->itemText(i);
    QCOMPARE(ports, QStringList({"Com1", "Com2", "Com3", "Com4", "Com5", "Com6", "Com7", "Com8",
                                 "Com9", "Com10"}));
    QCOMPARE(stations.size(), 16);
    QCOMPARE(stations.mid(8, 3), QStringList({"08", "09", "0A"}));
    QCOMPARE(stations.last(), QString("0F"));
    QCOMPARE(w.cboPort->currentText(), QString("Com1"));
    QCOMPARE(w.cboStation->currentText(), QString("00"));

    // Com1 opened once during load, at 9600,N,8,1 without handshaking.
    QCOMPARE(f.port.log(), std::vector<std::string>({"open 1"}));
    QVERIFY(f.port.portOpen());
    QCOMPARE(f.port.settings(), std::string("9600,N,8,1"));
    QVERIFY(f.port.openedLine == (LineSettings{9600, 'N', 8, 1}));
    QCOMPARE(f.port.handshaking(), 0);
    QCOMPARE(f.port.inputLen(), 0);
    QCOMPARE(f.boxes.seen.size(), 0);
}

void TestWindow::tabOrder()
{
    WindowFixture f;
    QVERIFY(QTest::qWaitForWindowActive(f.w.get()));
    QCOMPARE(QApplication::focusWidget(), f.w->cmdLoopTest);
    QList<QWidget *> order;
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *fw = QApplication::focusWidget();
        // the combo boxes take the focus in their text part
        if (fw && qobject_cast<QComboBox *>(fw->parentWidget()))
            fw = fw->parentWidget();
        order << fw;
    }
    QCOMPARE(order, QList<QWidget *>(
                        {f.w->cmdRun, f.w->cboStation, f.w->cboPort, f.w->cmdPause, f.w->Text1}));
    // Leaving the address box with Tab is not a key typed into it.
    f.enterAddress("D10");
    QTest::keyClick(f.w->Text1, Qt::Key_Tab);
    QVERIFY(f.w->blnMonitor());
    QCOMPARE(QApplication::focusWidget(), f.w->Text2);
}

void TestWindow::failedOpenIsReportedBeforeTheWindowShows()
{
    WindowFixture f(false);
    f.port.failOpenWith = "Com1 (/dev/ttyS0): no such device.";
    bool shownDuringBox = true;
    QTimer::singleShot(0, [&] { shownDuringBox = f.w->isVisible(); });
    f.w->Form_Load();
    QCOMPARE(f.boxes.seen.size(), 1); // one report, not one per item added
    QCOMPARE(f.boxes.seen[0].text, QString("Com1 (/dev/ttyS0): no such device."));
    QCOMPARE(f.boxes.seen[0].title, QString("Orvane"));
    QCOMPARE(f.boxes.seen[0].icon, QMessageBox::NoIcon);
    QCOMPARE(f.boxes.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!shownDuringBox);
    QVERIFY(!f.port.portOpen());
    f.w->showCentred();
    QVERIFY(f.w->isVisible());
}

void TestWindow::portSelectionReopens()
{
    WindowFixture f;
    f.w->cboPort->setCurrentIndex(9);
    emit f.w->cboPort->activated(9);
    QCOMPARE(f.port.commPort(), 10);
    emit f.w->cboPort->activated(9); // the same port again: closed and opened again
    QCOMPARE(f.port.log(),
             std::vector<std::string>({"open 1", "close", "open 10", "close", "open 10"}));
    // A failed open leaves the port closed; choosing again retries the whole setup.
    f.port.failOpenWith = "busy";
    emit f.w->cboPort->activated(9);
    QVERIFY(!f.port.portOpen());
    QCOMPARE(f.boxes.seen.size(), 1);
    f.port.failOpenWith.clear();
    emit f.w->cboPort->activated(9);
    QVERIFY(f.port.portOpen());
}

void TestWindow::addressEntryPollsAndShows()
{
    WindowFixture f;
    std::string value = "0064";
    f.respond([&](const std::string &) { return wordReply("00", value); });
    f.enterAddress("d10");
    QCOMPARE(f.w->Text1->text(), QString("D10"));
    QCOMPARE(f.w->Text1->selectedText(), QString("D10"));
    QVERIFY(!f.w->fraComm1->isVisible() && !f.w->fraComm2->isVisible());
    QVERIFY(!f.w->SETRST->isEnabled());
    QVERIFY(f.w->blnMonitor());
    f.turn();
    QCOMPARE(f.port.writes(), std::vector<std::string>({"\x05"
                                                        "00FFWR0D0010012B"}));
    QCOMPARE(f.w->Text2->text(), QString("100"));
    value = "FFFF";
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("-1"));
    // A station that stops answering leaves the last value, with no message.
    f.port.onWrite = nullptr;
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("-1"));
    QCOMPARE(f.boxes.seen.size(), 0);
    f.respond([&](const std::string &) { return wordReply("00", "0007"); });
    // After a time-out the line settles for a moment (a late answer may still come), then
    // polling goes on.
    const auto sent = f.port.writes().size();
    const LinkTime settle = f.clock.now();
    f.turn();
    QCOMPARE(f.port.writes().size(), sent);
    while (f.port.writes().size() == sent)
        f.turn();
    QVERIFY(f.clock.now() - settle <= 200ms);
    QCOMPARE(f.w->Text2->text(), QString("7"));
    // A key in the address box stops the polls and shows the frames again.
    f.typeInto(f.w->Text1, "1");
    QVERIFY(!f.w->blnMonitor());
    QVERIFY(f.w->fraComm1->isVisible() && f.w->fraComm2->isVisible());
    const auto writes = f.port.writes().size();
    f.turn(3);
    QCOMPARE(f.port.writes().size(), writes);
}

void TestWindow::pastedTextKeepsItsCase()
{
    WindowFixture f;
    f.w->Text1->setText("d10"); // as a paste does: no key presses
    f.pressEnter(f.w->Text1);
    QCOMPARE(f.w->Text1->text(), QString("d10"));
    QVERIFY(!f.w->blnMonitor());
    QVERIFY(!f.w->fraComm1->isVisible()); // hidden after every Enter
    f.turn();
    QVERIFY(f.port.writes().empty());
}

void TestWindow::radixIsReadOnEveryReply()
{
    WindowFixture f;
    f.respond([](const std::string &) { return wordReply("00", "FFFF"); });
    f.enterAddress("D10");
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("-1"));
    f.w->OptionH->setChecked(true);
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("FFFF"));
}

void TestWindow::dwordAndCounterDisplay()
{
    WindowFixture f;
    f.respond([](const std::string &frame) {
        if (frame.find("D0010") != std::string::npos)
            return wordReply("00", "E2400001");
        if (frame.find("CN200") != std::string::npos)
            return wordReply("00", "0001E240");
        return bitReply("00", '1');
    });
    f.w->Check1->click();
    QCOMPARE(f.w->Label1->text(), QString("32Bit"));
    f.enterAddress("D10");
    f.turn();
    QCOMPARE(f.port.writes().back(), std::string("\x05"
                                                 "00FFWR0D0010022C"));
    QCOMPARE(f.w->Text2->text(), QString("123456"));
    f.w->OptionH->setChecked(true);
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("0001E240"));
    f.enterAddress("C200");
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("0001E240")); // counters are not swapped
    QCOMPARE(f.w->SETRST->text(), QString("RESET"));
}

void TestWindow::bitCaptionsAndOnlineError()
{
    WindowFixture f;
    std::string reply = bitReply("00", '0');
    f.respond([&](const std::string &) { return reply; });
    f.enterAddress("Y7");
    QVERIFY(f.w->SETRST->isEnabled() && !f.w->Text2->isEnabled());
    f.turn();
    QCOMPARE(f.port.writes().back(), std::string("\x05"
                                                 "00FFBR0Y00070131"));
    QCOMPARE(f.w->SETRST->text(), QString("SET"));
    reply = bitReply("01", '1'); // another station answers
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("ONLINE ERROR"));
    QCOMPARE(f.w->SETRST->text(), QString("SET"));
    reply = bitReply("00", '1');
    reply[reply.size() - 1] = 'Z'; // a wrong sum is not examined
    f.turn(2);                     // the line settles after a mismatch, then the next poll
    QCOMPARE(f.w->SETRST->text(), QString("RESET"));
    QCOMPARE(f.w->Text2->text(), QString("ONLINE ERROR"));
}

void TestWindow::timerValueThenContact()
{
    WindowFixture f;
    std::string contact = bitReply("00", '1');
    f.respond([&](const std::string &frame) {
        return frame.find("TN010") != std::string::npos ? wordReply("00", "0032") : contact;
    });
    f.enterAddress("T10");
    f.turn();
    QCOMPARE(f.port.writes(), std::vector<std::string>({"\x05"
                                                        "00FFWR0TN01001"
                                                        "59",
                                                        "\x05"
                                                        "00FFBR0TS01001"
                                                        "49"}));
    QCOMPARE(f.w->Text2->text(), QString("50"));
    QCOMPARE(f.w->SETRST->text(), QString("RESET"));
    contact = "\x15"
              "00FF06XX"; // neither form: replaces the value just shown
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("ONLINE ERROR"));
}

void TestWindow::timeoutSkipsTheContactExchange()
{
    WindowFixture f;
    f.respond([](const std::string &frame) {
        // a reply one character too long never meets "exactly 12"
        return frame.find("TN") != std::string::npos ? wordReply("00", "0032") + "X"
                                                     : bitReply("00", '1');
    });
    f.enterAddress("T10");
    const LinkTime before = f.clock.now();
    f.turn();
    QCOMPARE(f.port.writes().size(), std::size_t(1));
    QVERIFY(f.clock.now() - before > 1s && f.clock.now() - before < 1s + 10ms);
    QCOMPARE(f.w->Text2->text(), QString());
    QCOMPARE(f.w->SETRST->text(), QString("SET/RST"));
}

void TestWindow::shiftedReplyIsNotShown()
{
    WindowFixture f;
    std::string reply = wordReply("00", "0064");
    f.respond([&](const std::string &) { return reply; });
    f.enterAddress("D10");
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("100"));
    // Three stray characters ahead of the reply: twelve are in before the reply is complete.
    reply = "ZZZ" + wordReply("00", "00C8");
    const LinkTime before = f.clock.now();
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("100"));
    reply = wordReply("00", "00C8");
    f.turn(); // the line runs out before the next poll
    QVERIFY(f.clock.now() - before > 1s);
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("200"));
}

void TestWindow::lateReplyIsNotTakenForTheNextPoll()
{
    WindowFixture f;
    std::string value = "0064";
    LinkTime late = 30ms;
    f.port.onWrite = [&](const std::string &) { f.port.deliver(wordReply("00", value), late); };
    f.enterAddress("D10");
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("100"));
    late = 1002ms; // one answer comes after its wait has given up, during the next one
    f.turn();
    late = 30ms;
    value = "00C8";
    // Had the next poll been sent at once, the late answer (100) would complete its wait and
    // every later poll would read the answer of the one before. The line settles instead, twice
    // since the late answer came during the first settling, then the poll reads its own answer.
    const auto sent = f.port.writes().size();
    f.turn(2);
    QCOMPARE(f.port.writes().size(), sent);
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("200"));
    value = "012C";
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("300"));
}

void TestWindow::noHandlerRunsDuringAWait()
{
    WindowFixture f;
    f.respond([&](const std::string &) {
        // A key arrives while the poll waits for its reply.
        QCoreApplication::postEvent(
            f.w->Text1, new QKeyEvent(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, "1"));
        return wordReply("00", "0064");
    });
    f.enterAddress("D10");
    f.w->pollCycle();
    QCOMPARE(f.w->Text2->text(), QString("100"));
    QVERIFY(f.w->blnMonitor()); // the key has not been handled yet
    QCOMPARE(f.w->Text1->text(), QString("D10"));
    f.port.onWrite = nullptr;
    f.turn(); // its event step handles the key: monitoring goes off before any poll
    QVERIFY(!f.w->blnMonitor());
    QCOMPARE(f.port.writes().size(), std::size_t(1));
}

void TestWindow::check1ReappliesTheAddress()
{
    WindowFixture f;
    f.respond([](const std::string &) { return wordReply("00", "0001"); });
    f.enterAddress("D10");
    f.w->findChild<QPushButton *>("cmdPause")->click();
    QVERIFY(!f.w->blnMonitor());
    QVERIFY(f.w->fraComm1->isVisible());
    f.w->Check1->click(); // re-applies even while paused
    QVERIFY(f.w->blnMonitor());
    QVERIFY(!f.w->fraComm1->isVisible());
    QCOMPARE(f.w->address().strPollCmd, std::string("00FFWR0D001002"));
    QCOMPARE(f.w->address().strReplyKind, std::string("2D"));
    f.w->Check1->click();
    QCOMPARE(f.w->address().strPollCmd, std::string("00FFWR0D001001"));
    QCOMPARE(f.w->Label1->text(), QString("16Bit"));
}

void TestWindow::refusedReapplyKeepsDecodingThePolledDevice()
{
    WindowFixture f;
    f.respond([](const std::string &frame) {
        if (frame.find("D0010") != std::string::npos)
            return wordReply("00",
                             frame.find("D001002") != std::string::npos ? "E2400001" : "0064");
        return frame.find("TN") != std::string::npos ? wordReply("00", "0005")
                                                     : bitReply("00", '1');
    });
    f.w->Check1->click();
    f.enterAddress("D10");
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("123456"));
    // Pasted in front of the text, then the box clicked: the address is refused and D10 is still
    // polled, so it is still decoded as a register pair.
    f.w->Text1->setText("C999" + f.w->Text1->text());
    f.w->Check1->click();
    QVERIFY(f.w->blnMonitor());
    f.turn();
    QCOMPARE(f.port.writes().back(), wire::requestFrame("00FFWR0D001002"));
    QCOMPARE(f.w->Text2->text(), QString("123456"));

    // After a timer, a refused "T999" does not add the timer's contact exchange to D10's polls.
    f.w->Check1->click();
    f.enterAddress("T5");
    f.turn();
    f.enterAddress("D10");
    f.turn();
    f.w->Text1->setText("T999" + f.w->Text1->text());
    f.w->Check1->click();
    f.port.clearWrites();
    f.turn(2);
    QCOMPARE(f.port.writes(), std::vector<std::string>(2, wire::requestFrame("00FFWR0D001002")));
}

void TestWindow::typedTextInTheComboBoxesStaysAsTyped()
{
    WindowFixture f;
    frmfx &w = *f.w;
    QApplication::setActiveWindow(&w); // focus moves only in an active window
    // Typed into the port box and left with Tab: no port is set up for the text.
    w.cboPort->lineEdit()->setFocus();
    w.cboPort->lineEdit()->selectAll();
    f.typeInto(w.cboPort->lineEdit(), "Com3");
    QTest::keyClick(w.cboPort->lineEdit(), Qt::Key_Tab);
    QCOMPARE(f.port.log(), std::vector<std::string>({"open 1"}));
    QCOMPARE(w.cboPort->currentIndex(), 0);
    // The station text is used as typed: no completion, no change of case on leaving the box.
    for (const QString &typed : {QString("0"), QString("0a")}) {
        w.cboStation->lineEdit()->setFocus();
        w.cboStation->lineEdit()->selectAll();
        f.typeInto(w.cboStation->lineEdit(), typed);
        QCOMPARE(w.cboStation->currentText(), typed);
        QTest::keyClick(w.cboStation->lineEdit(), Qt::Key_Tab);
        QCOMPARE(w.cboStation->currentText(), typed);
    }
    f.respond([](const std::string &) { return wordReply("0a", "0001"); });
    f.enterAddress("D10");
    f.turn();
    QCOMPARE(f.port.writes().back(), wire::requestFrame("0aFFWR0D001001"));
}

void TestWindow::queuedInputAfterTheCloseDoesNothing()
{
    // While the window waits for a reply, the operator closes it, then types 5 and Enter into the
    // value box: all of it is handled in the next event step, after the unload has begun.
    WindowFixture f;
    f.respond([](const std::string &) { return wordReply("00", "0064"); });
    f.enterAddress("D10");
    f.turn();
    f.port.clearWrites();
    f.w->Text2->setFocus();
    QApplication::postEvent(f.w.get(), new QCloseEvent);
    QApplication::postEvent(f.w->Text2, new QKeyEvent(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier,
                                                      QStringLiteral("5")));
    QApplication::postEvent(f.w->Text2, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return,
                                                      Qt::NoModifier, QStringLiteral("\r")));
    QApplication::postEvent(f.w->cmdRun, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space,
                                                       Qt::NoModifier, QStringLiteral(" ")));
    QApplication::postEvent(f.w->cmdRun, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space,
                                                       Qt::NoModifier, QStringLiteral(" ")));
    f.w->Check1->setFocus();
    f.turn();
    QVERIFY(f.w->blnQuit());
    QVERIFY(!f.w->blnMonitor());
    QVERIFY(!f.w->monitorTurn(false));
    QCOMPARE(f.boxes.seen.size(), 0);
    QVERIFY(f.port.writes().empty());
}

void TestWindow::pauseAndUnloadSendNothingMore()
{
    WindowFixture f;
    f.respond([](const std::string &) { return wordReply("00", "0001"); });
    f.enterAddress("D10");
    f.turn(2);
    QCOMPARE(f.port.writes().size(), std::size_t(2));
    f.w->cmdPause->click();
    f.turn(3);
    QCOMPARE(f.port.writes().size(), std::size_t(2));
    QCOMPARE(f.w->Text2->text(), QString("1")); // the last value stays

    f.w->Check1->click();
    f.w->Check1->click(); // monitoring on again
    f.w->close();         // unload between two cycles
    QVERIFY(f.w->blnQuit());
    QVERIFY(!f.w->monitorTurn(false));
    QCOMPARE(f.port.writes().size(), std::size_t(2));
}

void TestWindow::closedPortDoesNotSpinTheLoop()
{
    WindowFixture f(false);
    f.port.failOpenWith = "no device";
    test::startWindow(*f.w);
    f.enterAddress("D10");
    // Each poll waits out its second, as for a silent station, and shows nothing; the line
    // settles for a moment between two polls, in a few short turns.
    const LinkTime before = f.clock.now();
    int turns = 0;
    for (; f.clock.now() - before < 5s; ++turns)
        f.turn();
    QVERIFY2(turns < 60, qPrintable(QString::number(turns)));
    QVERIFY(f.port.writes().empty());
    QCOMPARE(f.w->Text2->text(), QString());
}

void TestWindow::otherLineAndFormat4()
{
    // The PLC set up for 19200,E,7,1, format 4 without the sum: requests end in CR LF, and a word
    // reply is STX 00 FF digits ETX CR LF, ten characters.
    WindowFixture f(true, LineSettings{19200, 'E', 7, 1},
                    wire::Protocol{wire::ControlFormat::Format4, false});
    QVERIFY(f.port.openedLine == (LineSettings{19200, 'E', 7, 1}));
    QCOMPARE(f.port.settings(), std::string("19200,E,7,1"));
    f.respond([](const std::string &) {
        return std::string("\x02"
                           "00FF0064\x03\r\n");
    });
    f.enterAddress("D10");
    f.turn();
    QCOMPARE(f.port.writes().back(), std::string("\x05"
                                                 "00FFWR0D001001\r\n"));
    QCOMPARE(f.w->Text2->text(), QString("100"));
    // The format 1 length (twelve) does not end the wait: a reply of twelve is a wrong length.
    f.respond([](const std::string &) {
        return std::string("\x02"
                           "00FF00C8\x03"
                           "XX\r\n");
    });
    f.turn();
    QCOMPARE(f.w->Text2->text(), QString("100"));
}

void TestWindow::messageWaitInThePolls()
{
    // Message wait 5: the digit in the poll of a bit and in both requests of a timer.
    WindowFixture f(true, LineSettings{}, wire::Protocol{wire::ControlFormat::Format1, true, 5});
    f.enterAddress("Y7");
    f.turn();
    QCOMPARE(f.port.writes().back(), std::string("\x05"
                                                 "00FFBR5Y00070136"));
    f.port.clearWrites();
    f.enterAddress("T10");
    while (f.port.writes().empty()) // the line settles first after the unanswered poll
        f.turn();
    QCOMPARE(f.port.writes().front(), std::string("\x05"
                                                  "00FFWR5TN01001"
                                                  "5E"));
}

void TestWindow::tipLine()
{
    WindowFixture f;
    frmfx &w = *f.w;
    auto moveOver = [&](QWidget *target, QPoint at = QPoint(2, 2)) {
        QMouseEvent move(QEvent::MouseMove, at, target->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(target, &move);
    };
    const QRect small = w.lblTopic->geometry();
    moveOver(w.Text1);
    QCOMPARE(w.lblTopic->text(), QString("输入要监控或设置的地址回车确定，如D0,T10,Y7等"));
    moveOver(w.Label2); // no tip of its own, and not the frame's either
    QCOMPARE(w.lblTopic->text(), QString("输入要监控或设置的地址回车确定，如D0,T10,Y7等"));
    moveOver(w.Frame1, QPoint(290, 120));
    QCOMPARE(w.lblTopic->text(), QString("实时监控/设置PLC的XYMTCD设备值"));
    moveOver(w.fraComm2, QPoint(290, 35));
    QCOMPARE(w.lblTopic->text(), QString("设置连接PLC的通信端口以及PLC的站号(应与D8121相同)"));
    moveOver(w.cboPort);
    QCOMPARE(w.lblTopic->text(), QString("设置连接PLC的通信端口以及PLC的站号(应与D8121相同)"));
    moveOver(w.fraComm1, QPoint(290, 45));
    QCOMPARE(w.lblTopic->text(), QString("设置连接PLC的通信端口以及PLC的站号(应与D8121相同)"));
    const std::pair<QWidget *, QString> tips[] = {
        {w.OptionD, "数据以十进制方式返回或设置"},
        {w.OptionH, "数据以十六进制方式返回或设置"},
        {w.Check1, "数据以16bit或32bit(双字节)形式读取或设置"},
        {w.Text2, "实时显示监控到的数据，或改变数据后回车确定"},
        {w.SETRST, "对位元件(X,Y,M,T,C)线圈置位与复位"},
        {w.cmdPause, "暂停实时监控，可以进行通信参数修改等其他操作"},
        {w.cmdRun, "将所连接的PLC的运行状态软改变"},
        {w.cmdLoopTest, "检测通信回路是否连接，参数设置是否正确"},
    };
    for (const auto &[control, tip] : tips) {
        moveOver(control);
        QCOMPARE(w.lblTopic->text(), tip);
    }
    // One line, growing to the right from its corner.
    QCOMPARE(w.lblTopic->pos(), small.topLeft());
    QCOMPARE(w.lblTopic->height(), small.height());
    QVERIFY(w.lblTopic->width() > small.width());
    // Pale yellow text on a dark ground.
    QCOMPARE(w.lblTopic->palette().color(QPalette::WindowText), QColor(255, 255, 128));
    QVERIFY(w.lblTopic->autoFillBackground());
    QVERIFY(w.lblTopic->palette().color(QPalette::Window).lightness() < 100);
}

void TestWindow::ctrlCCopiesABox()
{
    WindowFixture f;
    QApplication::clipboard()->clear();
    QString copied;
    f.boxes.onBox = [&](QMessageBox *box) {
        QTest::keyClick(box->button(QMessageBox::Ok), Qt::Key_C, Qt::ControlModifier);
        copied = QApplication::clipboard()->text();
    };
    f.boxes.expect({Answer::Ok});
    f.w->findChild<QPushButton *>("cmdLoopTest")->click(); // no reply: a box after one second
    QCOMPARE(copied, QString("Orvane\n没有与远程连接!"));
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
