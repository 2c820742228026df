/*
 * Checks, with plain strings and no window or port, how operator input becomes a request body and
 * how replies are judged. Most checks come in pairs: a _data slot fills a table, and the slot of
 * the same name runs once for each of its rows. A refused request stands in the tables as an empty
 * body, which the tests match with an empty optional. The polled-device test works differently: it
 * carries one AddressState through a series of key events, so its steps depend on their order.
 */
#include "actions/writes.h"

#include <QTest>

using namespace orvane::actions;
using orvane::device::AddressState;

class TestWrites : public QObject {
    Q_OBJECT
private slots:
    void valueWrite_data();
    void valueWrite();
    void confirmationChoice();
    void targetMustBeThePolledDevice();
    void valueKeyMonitoringTest_data();
    void valueKeyMonitoringTest();
    void bitWrite_data();
    void bitWrite();
    void runStop_data();
    void runStop();
    void loopEcho_data();
    void loopEcho();
};

void TestWrites::valueWrite_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("decimal");
    QTest::addColumn<bool>("check1");
    QTest::addColumn<QString>("body"); // empty: refused
    // QTest gives streamed values to columns by position, so the order here must follow the
    // addColumn calls above. A new column needs its value at the same place.
    auto row = [](const char *name, const char *dev, const char *num, const char *text, bool dec,
                  bool c1, const char *body) {
        QTest::newRow(name) << QString(dev) << QString(num) << QString::fromUtf8(text) << dec << c1
                            << QString(body);
    };
    // After the station 00, FF, the command WW and a 0 come a five-character device field, a
    // two-character count and the data in hex. Here these are D0010, 01 and 0064, as 100 is 64 in
    // hex.
    row("D10 100", "D", "10", "100", true, false, "00FFWW0D0010010064");
    row("T5 20", "T", "5", "20", true, false, "00FFWW0TN005010014");
    // Counters from C200 hold 32 bits without check1. They count as one item (01) and their eight
    // digits go in natural order: 100000 is 000186A0.
    row("C200 100000", "C", "200", "100000", true, false, "00FFWW0CN20001000186A0");
    // A 32-bit write to D covers two registers, so the count is 02 and the low word goes first:
    // 000186A0 becomes 86A0 then 0001.
    row("D10 100000 32-bit", "D", "10", "100000", true, true, "00FFWW0D00100286A00001");
    row("D8000 FFFF hex", "D", "8000", "FFFF", false, false, "00FFWW0D800001FFFF");
    row("16-bit 32767", "D", "10", "32767", true, false, "00FFWW0D0010017FFF");
    // Decimal input is signed, so 32768 is refused although its bit pattern would fit into 16
    // bits.
    row("16-bit 32768 refused", "D", "10", "32768", true, false, "");
    row("16-bit -32768", "D", "10", "-32768", true, false, "00FFWW0D0010018000");
    row("16-bit -32769 refused", "D", "10", "-32769", true, false, "");
    row("32-bit 2147483647", "D", "10", "2147483647", true, true, "00FFWW0D001002FFFF7FFF");
    row("32-bit 2147483648 refused", "D", "10", "2147483648", true, true, "");
    row("32-bit 1", "D", "10", "1", true, true, "00FFWW0D00100200010000");
    // 65536 is 00010000 in hex. A body with the words in the wrong order would write 1 instead,
    // the value of the row above.
    row("32-bit 65536", "D", "10", "65536", true, true, "00FFWW0D00100200000001");
    // Both words must carry the sign. With a high word of 0000 the register pair would hold 65535
    // instead of -1.
    row("32-bit -1 is full two's complement", "D", "10", "-1", true, true,
        "00FFWW0D001002FFFFFFFF");
    row("32-bit -2147483648", "D", "10", "-2147483648", true, true, "00FFWW0D00100200008000");
    row("32-bit -2147483649 refused", "D", "10", "-2147483649", true, true, "");
    row("counter 32-bit -1", "C", "255", "-1", true, false, "00FFWW0CN25501FFFFFFFF");
    row("C199 is 16-bit", "C", "199", "100", true, false, "00FFWW0CN199010064");
    row("C199 32768 refused", "C", "199", "32768", true, false, "");
    // check1 widens D only. A timer stays at 16 bits, so 100000 is out of range even with the box
    // ticked.
    row("check1 ignored for timers", "T", "10", "100000", true, true, "");
    row("hex 10000 refused in 16 bits", "D", "10", "10000", false, false, "");
    // Hex input may also be the 32-bit form of a negative 16-bit value. FFFF8000 is -32768 and is
    // sent as 8000, while 10000 in the row above is 65536 and fits neither reading.
    row("hex FFFF8000 accepted in 16 bits", "D", "10", "FFFF8000", false, false,
        "00FFWW0D0010018000");
    row("hex 0000FFFF in 16 bits", "D", "10", "0000FFFF", false, false, "00FFWW0D001001FFFF");
    row("hex 32-bit swapped", "D", "10", "12345678", false, true, "00FFWW0D00100256781234");
    // The same digits as in the row above, but a counter from C200 is one 32-bit item, so its
    // words are not swapped.
    row("hex counter unswapped", "C", "200", "12345678", false, false, "00FFWW0CN2000112345678");
    row("hex lower case is sent upper", "D", "10", "abc", false, false, "00FFWW0D0010010ABC");
    row("hex nine digits refused", "D", "10", "123456789", false, true, "");
    row("hex non-hex refused", "D", "10", "ONLINE ERROR", false, false, "");
    // An empty box is not refused but writes zero, in decimal and in hex alike. Callers cannot
    // count on an empty text to stop a write.
    row("empty decimal writes 0", "D", "10", "", true, false, "00FFWW0D0010010000");
    row("empty hex writes 0", "D", "10", "", false, false, "00FFWW0D0010010000");
    // Decimal mode must take 1E240 neither as hex (123456) nor as a number with an exponent.
    row("decimal hex digits refused", "D", "10", "1E240", true, false, "");
    row("decimal ONLINE ERROR refused", "D", "10", "ONLINE ERROR", true, false, "");
    row("decimal fraction refused", "D", "10", "2.5", true, false, "");
    // The number is too large even for a 64-bit integer, so an overflow while parsing must end in
    // a refusal and not in a wrapped value.
    row("decimal thousand digits refused", "D", "10", "99999999999999999999999", true, true, "");
    row("bit device refused", "Y", "7", "1", true, false, "");
    row("D8255 system register", "D", "8255", "1", true, false, "00FFWW0D8255010001");
}

void TestWrites::valueWrite()
{
    QFETCH(QString, device);
    QFETCH(QString, number);
    QFETCH(QString, text);
    QFETCH(bool, decimal);
    QFETCH(bool, check1);
    QFETCH(QString, body);
    auto w = planValueWrite(device.toStdString(), number.toStdString(), text.toStdString(), decimal,
                            check1, "00");
    // A refusal is turned into an empty string, so one comparison covers both cases, and a failure
    // prints the body that was planned by mistake.
    QCOMPARE(w ? QString::fromStdString(w->body) : QString(), body);
    // The plan holds the number filled up with zeros: four digits for D (10 gives 0010), three for
    // timers and counters (5 gives 005).
    if (w)
        QCOMPARE(w->devNo.size(), std::size_t(device == "D" ? 4 : 3));
}

// The choice rests on the number alone, without the device letter. 7999 and 8000 mark the border,
// and an empty number counts as an ordinary one.
void TestWrites::confirmationChoice()
{
    QVERIFY(!isSystemParameter("7999"));
    QVERIFY(isSystemParameter("8000"));
    QVERIFY(isSystemParameter("8002"));
    QVERIFY(!isSystemParameter("255")); // timers and counters
    QVERIFY(!isSystemParameter(""));
}

// A write may go out only if both the text in the box and the station match what the last accepted
// Enter applied. Otherwise the operator would confirm one address while the state still holds
// another.
void TestWrites::targetMustBeThePolledDevice()
{
    AddressState s;
    QVERIFY(!writeTargetsPolledDevice(s, "", "00")); // nothing applied yet
    orvane::device::addressKeyPress(s, "\r", true, "D10", "00", false);
    QVERIFY(writeTargetsPolledDevice(s, "D10", "00"));
    QVERIFY(!writeTargetsPolledDevice(s, "D10", "01")); // station changed since
    orvane::device::addressKeyDown(s);
    // A key that changes nothing (an arrow, Shift) leaves the box showing the polled address.
    QVERIFY(writeTargetsPolledDevice(s, "D10", "00"));
    QVERIFY(!writeTargetsPolledDevice(s, "D101", "00")); // the text was edited since
    // The box text and the station now agree with what was typed, but the state still holds D10,
    // so the write must be turned down.
    orvane::device::addressKeyPress(s, "\r", true, "D1000", "00", false);
    QVERIFY(!writeTargetsPolledDevice(s, "D1000", "00")); // a rejected Enter
    QCOMPARE(s.appliedDevice, std::string("D"));          // the poll set stays D10's
    QCOMPARE(s.appliedNumber, std::string("10"));
}

// The rows sit on both sides of the limits: 999 is inside for D and 8000 outside, 255 is inside
// for timers and 256 outside for counters. Bit devices such as X do not stop monitoring.
void TestWrites::valueKeyMonitoringTest_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("number");
    QTest::addColumn<bool>("stops");
    QTest::newRow("D999") << "D"
                          << "999" << true;
    QTest::newRow("D8000") << "D"
                           << "8000" << false;
    QTest::newRow("T255") << "T"
                          << "255" << true;
    QTest::newRow("C256") << "C"
                          << "256" << false;
    // 10 is within range, so it is the leading zero that makes this text fail. The number must be
    // written as it would be printed.
    QTest::newRow("D010 not canonical") << "D"
                                        << "010" << false;
    QTest::newRow("X1") << "X"
                        << "1" << false;
}

void TestWrites::valueKeyMonitoringTest()
{
    QFETCH(QString, device);
    QFETCH(QString, number);
    QFETCH(bool, stops);
    QCOMPARE(valueKeyStopsMonitoring(device.toStdString(), number.toStdString()), stops);
}

// The body ends in the device field, the count 01 and one digit, 1 for SET and 0 for RESET. Timers
// and counters are addressed here as TS and CS, where a value write uses TN and CN.
void TestWrites::bitWrite_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("devNo");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("body");
    QTest::newRow("Y7 SET") << "Y"
                            << "0007"
                            << "XYM"
                            << "SET"
                            << "00FFBW0Y0007011";
    QTest::newRow("M8002 RESET") << "M"
                                 << "8002"
                                 << "XYM"
                                 << "RESET"
                                 << "00FFBW0M8002010";
    QTest::newRow("T10 RESET") << "T"
                               << "010"
                               << "D"
                               << "RESET"
                               << "00FFBW0TS010010";
    QTest::newRow("C5 SET") << "C"
                            << "005"
                            << "D"
                            << "SET"
                            << "00FFBW0CS005011";
    QTest::newRow("C200 SET") << "C"
                              << "200"
                              << "2D"
                              << "SET"
                              << "00FFBW0CS200011";
    QTest::newRow("start caption") << "Y"
                                   << "0007"
                                   << "XYM"
                                   << "SET/RST"
                                   << "";
    // The button's caption decides what is written, so it must match exactly. An unknown caption
    // gives no request instead of a default one.
    QTest::newRow("lower-case caption") << "Y"
                                        << "0007"
                                        << "XYM"
                                        << "set"
                                        << "";
    // The kind D is also used by the T10 and C5 rows, which are accepted. The device letter must
    // therefore be looked at too, as a register has no single bit to set.
    QTest::newRow("register") << "D"
                              << "0010"
                              << "D"
                              << "SET"
                              << "";
}

void TestWrites::bitWrite()
{
    QFETCH(QString, device);
    QFETCH(QString, devNo);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(QString, body);
    auto b = bitWriteBody(device.toStdString(), devNo.toStdString(), kind.toStdString(),
                          caption.toStdString(), "00");
    QCOMPARE(b ? QString::fromStdString(*b) : QString(), body);
}

// Fewer than five characters count as a communication error. From five on, only ACK, the station
// and FF with nothing after them means the state changed, and the other rows are refusals.
void TestWrites::runStop_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("outcome");
    QTest::newRow("nothing") << QByteArray() << int(RunStopOutcome::CommError);
    // The literal is split because a hex escape in C++ takes in all hex digits that follow, so
    // "\x0600F" would not be the byte 06 and then 00F.
    QTest::newRow("4 characters") << QByteArray("\x06"
                                                "00F")
                                  << int(RunStopOutcome::CommError);
    QTest::newRow("ACK") << QByteArray("\x06"
                                       "00FF")
                         << int(RunStopOutcome::Changed);
    QTest::newRow("ACK other station") << QByteArray("\x06"
                                                     "01FF")
                                       << int(RunStopOutcome::Refused);
    QTest::newRow("6 characters") << QByteArray("\x15"
                                                "00FF0")
                                  << int(RunStopOutcome::Refused);
    QTest::newRow("NAK 18") << QByteArray("\x15"
                                          "00FF18")
                            << int(RunStopOutcome::Refused);
    QTest::newRow("ACK and more") << QByteArray("\x06"
                                                "00FFX")
                                  << int(RunStopOutcome::Refused);
}

void TestWrites::runStop()
{
    QFETCH(QByteArray, received);
    QFETCH(int, outcome);
    // The enum is compared as an int because the column holds ints, which QTest can store without
    // registering a type.
    QCOMPARE(int(judgeRunStop(received.toStdString(), "00")), outcome);
}

void TestWrites::loopEcho_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("station");
    QTest::addColumn<bool>("normal");
    // The echo is 16 characters long up to and including the closing 03, so the usual two
    // characters of sum make it 18.
    const QByteArray echo = "\x02"
                            "00FF08ABCDEFGH\x03";
    QTest::newRow("echo with sum") << echo + "AB" << QByteArray("00") << true;
    // The characters after the closing 03 are not compared: a wrong sum and two extra characters
    // both pass.
    QTest::newRow("wrong sum accepted") << echo + "ZZ" << QByteArray("00") << true;
    QTest::newRow("twenty characters") << echo + "ABCD" << QByteArray("00") << true;
    QTest::newRow("another station") << QByteArray("\x02"
                                                   "01FF08ABCDEFGH\x03"
                                                   "AC")
                                     << QByteArray("00") << false;
    QTest::newRow("changed character") << QByteArray("\x02"
                                                     "00FF08ABCDEFGX\x03"
                                                     "AC")
                                       << QByteArray("00") << false;
    // This reply is also 18 characters long and repeats its station correctly, so neither length
    // nor content gives it away. A station of one character must fail by itself.
    QTest::newRow("one-character station") << QByteArray("\x02"
                                                         "1FF08ABCDEFGH\x03"
                                                         "ABC")
                                           << QByteArray("1") << false;
}

void TestWrites::loopEcho()
{
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, station);
    QFETCH(bool, normal);
    QCOMPARE(judgeLoopEcho(received.toStdString(), station.toStdString()) == LoopOutcome::Normal,
             normal);
}

// The functions under test need no event loop, so no application object is made. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestWrites)
#include "tst_writes.moc"
