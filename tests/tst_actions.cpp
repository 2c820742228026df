#include "windowfixture.h"

#include <QTest>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {
const QString kValueBox = "改变当前值可能对运行造成危险，是否写入？";
const QString kSystemBox = "改变系统参数可能对系统造成破坏，是否写入？";

std::string frame(const std::string &body)
{
    int sum = 0;
    for (unsigned char c : body)
        sum += c;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum & 0xFF);
    return "\x05" + body + hex;
}
} // namespace

// The operator's actions through the real message boxes, and what crossed the port.
class TestActions : public QObject {
    Q_OBJECT
private slots:
    void valueWriteAnswers_data();
    void valueWriteAnswers();
    void valueWriteSendsWithoutClearingAndWaitsForFive();
    void refusedValueSendsNothing();
    void valueKeysFilterAndStopMonitoring();
    void enterKeyDownKeepsMonitoringOn();
    void writeOnlyToTheAppliedAddress();
    void keysThatEditNothingKeepTheWriteTarget();
    void refusedWriteResumesMonitoring();
    void bitSetReset_data();
    void bitSetReset();
    void bitWriteWhilePausedOrWithoutState();
    void runStop_data();
    void runStop();
    void runStopOnClosedPort();
    void loopTest_data();
    void loopTest();
    void loopTestOnClosedPort();
    void unpluggedDuringActions();
};

void TestActions::valueWriteAnswers_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<int>("icon");
    QTest::addColumn<bool>("sent");
    QTest::newRow("D10 OK") << "D10" << int(Answer::Ok) << kValueBox << int(QMessageBox::Warning)
                            << true;
    QTest::newRow("D10 Cancel") << "D10" << int(Answer::Cancel) << kValueBox
                                << int(QMessageBox::Warning) << false;
    QTest::newRow("D10 closed") << "D10" << int(Answer::Close) << kValueBox
                                << int(QMessageBox::Warning) << false;
    QTest::newRow("D8000 OK") << "D8000" << int(Answer::Ok) << kSystemBox
                              << int(QMessageBox::Critical) << true;
    QTest::newRow("T10 OK") << "T10" << int(Answer::Ok) << kValueBox << int(QMessageBox::Warning)
                            << true;
}

void TestActions::valueWriteAnswers()
{
    QFETCH(QString, address);
    QFETCH(int, answer);
    QFETCH(QString, prompt);
    QFETCH(int, icon);
    QFETCH(bool, sent);
    WindowFixture f;
    f.enterAddress(address);
    f.port.clearWrites();
    f.w->Text2->setFocus();
    f.w->Text2->clear();
    f.typeInto(f.w->Text2, "100");
    QCOMPARE(f.w->Text2->text(), QString("100"));
    QVERIFY(!f.w->blnMonitor());
    f.boxes.expect({Answer(answer)});
    f.pressEnter(f.w->Text2);
    QCOMPARE(f.boxes.seen.size(), 1);
    QCOMPARE(f.boxes.seen[0].text, prompt);
    QCOMPARE(f.boxes.seen[0].title, QString("Orvane"));
    QCOMPARE(int(f.boxes.seen[0].icon), icon);
    QCOMPARE(f.boxes.seen[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    const std::string n = address.mid(1).toStdString();
    const std::string expected =
        address.startsWith('D') ? frame("00FFWW0D" + std::string(4 - n.size(), '0') + n + "010064")
                                : frame("00FFWW0TN010010064");
    QCOMPARE(f.port.writes(),
             sent ? std::vector<std::string>{expected} : std::vector<std::string>{});
    QCOMPARE(f.w->blnMonitor(), sent);
    QCOMPARE(f.w->strWriteCmd().empty(), !sent);
}

void TestActions::valueWriteSendsWithoutClearingAndWaitsForFive()
{
    WindowFixture f;
    f.enterAddress("D10");
    f.respond([](const std::string &) { return ackReply("00"); }, 20ms);
    f.w->Text2->setText("5");
    f.boxes.expect({Answer::Ok});
    const auto logBefore = f.port.log().size();
    const LinkTime before = f.clock.now();
    f.pressEnter(f.w->Text2);
    std::vector<std::string> log(f.port.log().begin() + logBefore, f.port.log().end());
    QCOMPARE(log, std::vector<std::string>({"write " + frame("00FFWW0D0010010005")}));
    QCOMPARE(f.clock.now() - before, LinkTime(20ms)); // ends on the acknowledgement
    QCOMPARE(f.port.inBufferCount(), 5);              // which is not read
    QVERIFY(f.w->blnMonitor());
    // A negative acknowledgement is not exactly five: the write waits out its second.
    f.respond(
        [](const std::string &) {
            return std::string("\x15"
                               "00FF07");
        },
        20ms);
    f.port.setInBufferCount(0); // as the poll cycles in between do
    f.boxes.expect({Answer::Ok});
    const LinkTime again = f.clock.now();
    f.pressEnter(f.w->Text2);
    QVERIFY(f.clock.now() - again > 1s);
    QVERIFY(f.w->blnMonitor());
}

void TestActions::refusedValueSendsNothing()
{
    WindowFixture f;
    f.enterAddress("D10");
    f.port.clearWrites();
    for (const char *text : {"32768", "ONLINE ERROR", "1E240", "-32769"}) {
        f.w->blnMonitor() = false;
        f.w->Text2->setText(text);
        f.boxes.expect({Answer::Ok});
        f.pressEnter(f.w->Text2);
        QVERIFY2(f.port.writes().empty(), text);
        QVERIFY(f.w->blnMonitor()); // the next poll shows the device's value again
    }
    // The hexadecimal display left in the box, written back in hexadecimal mode, is its value.
    f.w->OptionH->setChecked(true);
    f.w->Text2->setText("FFFF");
    f.boxes.expect({Answer::Ok});
    f.pressEnter(f.w->Text2);
    QCOMPARE(f.port.writes(), std::vector<std::string>({frame("00FFWW0D001001FFFF")}));
}

void TestActions::valueKeysFilterAndStopMonitoring()
{
    WindowFixture f;
    f.enterAddress("D8000"); // above the monitoring tests' limits
    f.w->Text2->setFocus();
    f.w->Text2->setText("12");
    f.w->Text2->end(false);
    for (const QString key : {"-", ".", " ", "A", "f"}) {
        f.w->blnMonitor() = true;
        f.typeInto(f.w->Text2, key);
        QCOMPARE(f.w->Text2->text(), QString("12"));
        QVERIFY(!f.w->blnMonitor());
    }
    f.w->blnMonitor() = true;
    QTest::keyClick(f.w->Text2, Qt::Key_Backspace);
    QCOMPARE(f.w->Text2->text(), QString("1"));
    QVERIFY(!f.w->blnMonitor());
    f.w->blnMonitor() = true;
    QTest::keyClick(f.w->Text2, Qt::Key_Left); // no character: key-down alone
    QVERIFY(!f.w->blnMonitor());
    QVERIFY(f.port.writes().empty() && f.boxes.seen.isEmpty());
}

void TestActions::enterKeyDownKeepsMonitoringOn()
{
    WindowFixture f;
    f.enterAddress("D8000");
    QVERIFY(f.w->blnMonitor());
    f.boxes.expect({Answer::Cancel});
    f.pressEnter(f.w->Text2);
    QCOMPARE(f.boxes.seen.size(), 1);
    QCOMPARE(f.boxes.seen[0].text, kSystemBox);
    QVERIFY(f.w->blnMonitor());

    // For a register below 1000 given in canonical form, the key press itself stops monitoring.
    f.enterAddress("D10");
    f.boxes.expect({Answer::Cancel});
    f.pressEnter(f.w->Text2);
    QVERIFY(!f.w->blnMonitor());
}

void TestActions::writeOnlyToTheAppliedAddress()
{
    WindowFixture f;
    f.enterAddress("D10");
    f.port.clearWrites();
    f.typeInto(f.w->Text1, "2"); // edited, not applied
    f.w->Text2->setText("7");
    f.pressEnter(f.w->Text2);
    QCOMPARE(f.boxes.seen.size(), 0);
    QVERIFY(f.port.writes().empty());

    f.enterAddress("D1000"); // refused by the rules
    f.pressEnter(f.w->Text2);
    QCOMPARE(f.boxes.seen.size(), 0);
    QVERIFY(f.port.writes().empty());

    f.enterAddress("D20");
    f.w->cboStation->setEditText("01"); // polls still go to station 00
    f.pressEnter(f.w->Text2);
    QCOMPARE(f.boxes.seen.size(), 0);
    f.w->cboStation->setEditText("00");
    f.boxes.expect({Answer::Ok});
    f.pressEnter(f.w->Text2);
    QCOMPARE(f.port.writes(), std::vector<std::string>({frame("00FFWW0D0020010007")}));
}

void TestActions::keysThatEditNothingKeepTheWriteTarget()
{
    WindowFixture f;
    f.respond([](const std::string &) { return bitReply("00", '0'); });
    f.enterAddress("Y7");
    f.turn();
    QCOMPARE(f.w->SETRST->text(), QString("SET"));
    // An arrow and Shift in the address box stop monitoring but leave the address as it was.
    QTest::keyClick(f.w->Text1, Qt::Key_Left);
    QTest::keyClick(f.w->Text1, Qt::Key_Shift);
    QCOMPARE(f.w->Text1->text(), QString("Y7"));
    f.w->Check1->click(); // monitoring on again, same address
    f.port.clearWrites();
    f.boxes.expect({Answer::Ok});
    f.w->SETRST->click();
    QCOMPARE(f.boxes.seen.size(), 1);
    QCOMPARE(f.port.writes(), std::vector<std::string>({frame("00FFBW0Y0007011")}));

    // The same for a value write, and the write goes to the number of the applied address even
    // after keys that edited the text and put it back.
    f.enterAddress("D10");
    f.typeInto(f.w->Text1, "D101");
    QTest::keyClick(f.w->Text1, Qt::Key_Backspace);
    QCOMPARE(f.w->Text1->text(), QString("D10"));
    f.port.clearWrites();
    f.w->Text2->setText("7");
    f.boxes.expect({Answer::Ok});
    f.pressEnter(f.w->Text2);
    QVERIFY(f.w->Check1->isChecked()); // still checked from above: a register pair
    QCOMPARE(f.port.writes(), std::vector<std::string>({frame("00FFWW0D00100200070000")}));
}

void TestActions::refusedWriteResumesMonitoring()
{
    WindowFixture f;
    f.respond([](const std::string &) { return wordReply("00", "0064"); });
    f.enterAddress("D10");
    f.turn();
    f.typeInto(f.w->Text1, "D11"); // not applied: a write would not go to the polled D10
    QVERIFY(!f.w->blnMonitor());
    f.typeInto(f.w->Text2, "5");
    f.pressEnter(f.w->Text2);
    QCOMPARE(f.boxes.seen.size(), 0);
    // As for a value the box cannot mean: monitoring goes on and the next poll overwrites the
    // typed value.
    QVERIFY(f.w->blnMonitor());
    f.port.clearWrites();
    f.turn();
    QCOMPARE(f.port.writes(), std::vector<std::string>({frame("00FFWR0D001001")}));
    QCOMPARE(f.w->Text2->text(), QString("100"));
}

void TestActions::bitSetReset_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<char>("state");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("prompt");
    QTest::newRow("Y7 SET") << "Y7" << '0' << "00FFBW0Y0007011" << kValueBox;
    QTest::newRow("M8002 RESET") << "M8002" << '1' << "00FFBW0M8002010" << kSystemBox;
    QTest::newRow("T10 RESET") << "T10" << '1' << "00FFBW0TS010010" << kValueBox;
    QTest::newRow("C5 SET") << "C5" << '0' << "00FFBW0CS005011" << kValueBox;
}

void TestActions::bitSetReset()
{
    QFETCH(QString, address);
    QFETCH(char, state);
    QFETCH(QString, body);
    QFETCH(QString, prompt);
    WindowFixture f;
    f.respond([&](const std::string &fr) {
        if (fr.find("FFBW0") != std::string::npos)
            return ackReply("00");
        return fr.find("FFWR0") != std::string::npos ? wordReply("00", "0001")
                                                     : bitReply("00", state);
    });
    f.enterAddress(address);
    f.turn();
    QCOMPARE(f.w->SETRST->text(), QString(state == '0' ? "SET" : "RESET"));
    f.port.clearWrites();
    const auto logBefore = f.port.log().size();
    f.boxes.expect({Answer::Ok});
    f.w->SETRST->click();
    QCOMPARE(f.boxes.seen.size(), 1);
    QCOMPARE(f.boxes.seen[0].text, prompt);
    std::vector<std::string> log(f.port.log().begin() + logBefore, f.port.log().end());
    QCOMPARE(log, std::vector<std::string>(
                      {"clear in", "clear out", "write " + frame(body.toStdString())}));
    QVERIFY(f.w->blnMonitor());
    QCOMPARE(f.w->strWriteCmd(), body.toStdString());

    f.boxes.expect({Answer::Cancel});
    f.w->SETRST->click();
    QCOMPARE(f.port.writes().size(), std::size_t(1));
}

void TestActions::bitWriteWhilePausedOrWithoutState()
{
    WindowFixture f;
    f.respond([](const std::string &) { return bitReply("00", '0'); });
    f.enterAddress("Y7");
    // No state shown yet: the caption names no action, nothing is sent, monitoring stays on.
    f.boxes.expect({Answer::Ok});
    f.w->SETRST->click();
    QVERIFY(f.port.writes().empty());
    QVERIFY(f.w->blnMonitor());
    f.turn();
    f.w->cmdPause->click();
    f.port.clearWrites();
    f.boxes.expect({Answer::Ok}); // still asked, then nothing
    f.w->SETRST->click();
    QCOMPARE(f.boxes.seen.size(), 2);
    QVERIFY(f.port.writes().empty());
    QVERIFY(!f.w->blnMonitor());
}

void TestActions::runStop_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("icon");
    QTest::addColumn<bool>("fullSecond");
    QTest::newRow("ACK") << QByteArray("\x06"
                                       "00FF")
                         << "状态改变！" << int(QMessageBox::NoIcon) << true;
    QTest::newRow("NAK 18") << QByteArray("\x15"
                                          "00FF18")
                            << "状态无法改变，PLC运行开关常闭或已处于该状态！"
                            << int(QMessageBox::Warning) << false;
    QTest::newRow("silence") << QByteArray() << "状态无法改变，通讯出错！"
                             << int(QMessageBox::Warning) << true;
    QTest::newRow("ACK and more") << QByteArray("\x06"
                                                "00FFX")
                                  << "状态无法改变，PLC运行开关常闭或已处于该状态！"
                                  << int(QMessageBox::Warning) << true;
}

void TestActions::runStop()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    QFETCH(int, icon);
    QFETCH(bool, fullSecond);
    WindowFixture f;
    f.respond([&](const std::string &) { return reply.toStdString(); }, 10ms);
    f.boxes.expect({Answer::Ok, Answer::Ok});
    const LinkTime before = f.clock.now();
    f.w->cmdRun->click();
    QCOMPARE(f.port.writes(), std::vector<std::string>({"\x05"
                                                        "00FFRR0C0"}));
    QCOMPARE(f.w->cmdRun->text(), QString("PLC停止"));
    QCOMPARE(f.boxes.seen.size(), 2);
    QCOMPARE(f.boxes.seen[0].text, QString("改变运行可能造成危险，是否继续？"));
    QCOMPARE(f.boxes.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(f.boxes.seen[1].text, message);
    QCOMPARE(int(f.boxes.seen[1].icon), icon);
    QCOMPARE(f.boxes.seen[1].title, QString("Orvane"));
    QCOMPARE(f.clock.now() - before > 1s, fullSecond);
    // The next confirmed click sends the other command, whatever came back.
    f.boxes.expect({Answer::Ok, Answer::Ok});
    f.w->cmdRun->click();
    QCOMPARE(f.port.writes().back(), std::string("\x05"
                                                 "00FFRS0C1"));
    QCOMPARE(f.w->cmdRun->text(), QString("PLC运行"));
    // Cancel: nothing sent, caption kept.
    f.boxes.expect({Answer::Cancel});
    f.w->cmdRun->click();
    QCOMPARE(f.port.writes().size(), std::size_t(2));
    QCOMPARE(f.w->cmdRun->text(), QString("PLC运行"));
    QCOMPARE(f.boxes.unexpected, 0);
}

void TestActions::runStopOnClosedPort()
{
    WindowFixture f(false);
    f.port.failOpenWith = "Com1 (fake1): no such device.";
    f.w->Form_Load();
    f.w->startMonitorLoop();
    f.boxes.expect({Answer::Ok, Answer::Ok});
    f.w->cmdRun->click();
    QCOMPARE(f.boxes.seen.size(), 3);
    QVERIFY(f.boxes.seen[2].text.contains("not open"));
    QCOMPARE(f.boxes.seen[2].icon, QMessageBox::Warning);
    QCOMPARE(f.w->cmdRun->text(), QString("PLC运行"));
}

void TestActions::loopTest_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("icon");
    const QByteArray echo = "\x02"
                            "00FF08ABCDEFGH\x03";
    QTest::newRow("echo") << echo + "50"
                          << "接通正常..."
                          << "回路检测" << int(QMessageBox::NoIcon);
    QTest::newRow("wrong sum") << echo + "ZZ"
                               << "接通正常..."
                               << "回路检测" << int(QMessageBox::NoIcon);
    QTest::newRow("twenty characters") << echo + "50XY"
                                       << "接通正常..."
                                       << "回路检测" << int(QMessageBox::NoIcon);
    QTest::newRow("17 characters") << echo + "5"
                                   << "没有与远程连接!"
                                   << "Orvane" << int(QMessageBox::NoIcon);
    QTest::newRow("station 01") << QByteArray("\x02"
                                              "01FF08ABCDEFGH\x03"
                                              "51")
                                << "通信出错!!"
                                << "回路检测" << int(QMessageBox::Warning);
    QTest::newRow("NAK only") << QByteArray("\x15"
                                            "00FF06")
                              << "没有与远程连接!"
                              << "Orvane" << int(QMessageBox::NoIcon);
}

void TestActions::loopTest()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    QFETCH(QString, title);
    QFETCH(int, icon);
    WindowFixture f;
    f.respond([&](const std::string &) { return reply.toStdString(); }, 25ms);
    f.w->blnMonitor() = true;
    const LinkTime before = f.clock.now();
    f.w->cmdLoopTest->click();
    QCOMPARE(f.port.writes(), std::vector<std::string>({"\x05"
                                                        "00FFTT008ABCDEFGH50"}));
    QCOMPARE(f.boxes.seen.size(), 1);
    QCOMPARE(f.boxes.seen[0].text, message);
    QCOMPARE(f.boxes.seen[0].title, title);
    QCOMPARE(int(f.boxes.seen[0].icon), icon);
    if (message == "接通正常...")
        QCOMPARE(f.clock.now() - before, LinkTime(25ms)); // as soon as the 18th is in
    QVERIFY(f.w->blnMonitor());                           // untouched
}

void TestActions::loopTestOnClosedPort()
{
    WindowFixture f(false);
    f.port.failOpenWith = "no device";
    f.w->Form_Load();
    const LinkTime before = f.clock.now();
    f.w->cmdLoopTest->click();
    QCOMPARE(f.boxes.seen.size(), 2);
    QVERIFY(f.boxes.seen[1].text.contains("not open"));
    QCOMPARE(f.boxes.seen[1].title, QString("回路检测"));
    QCOMPARE(f.boxes.seen[1].icon, QMessageBox::Warning);
    QCOMPARE(f.clock.now(), before); // no wait
}

void TestActions::unpluggedDuringActions()
{
    WindowFixture f;
    f.respond([](const std::string &) { return wordReply("00", "0001"); });
    f.enterAddress("D10");
    f.turn();
    f.port.unplug();
    f.turn(2); // polls time out
    QCOMPARE(f.w->Text2->text(), QString("1"));
    f.w->Text2->setText("3");
    f.boxes.expect({Answer::Ok});
    f.pressEnter(f.w->Text2);
    QVERIFY(f.w->blnMonitor());
    f.boxes.expect({Answer::Ok});
    f.w->cmdLoopTest->click();
    QCOMPARE(f.boxes.seen.last().title, QString("回路检测"));
    // Choosing the port again brings the link back.
    emit f.w->cboPort->activated(0);
    QVERIFY(f.port.portOpen());
    f.turn();
    QCOMPARE(f.port.writes().back(), std::string("\x05"
                                                 "00FFWR0D0010012B"));
}

QTEST_MAIN(TestActions)
#include "tst_actions.moc"
