/*
 * Checks how a Link sends a request over a serial port and waits for the reply, using a simulated
 * port and a clock that moves only under the test's control. A typical test sends a request,
 * schedules reply characters on the port, lets WaitReply run the clock forward, then compares the
 * result, the elapsed time and the characters left over. Port and link share one clock, so elapsed
 * times can be compared exactly. The last tests leave the link aside: they check the parser of
 * line settings against what the port accepts, and the trimming of messages.
 */
#include "fakeport.h"
#include "link/exchange.h"
#include "link/protocol.h"

#include <QTest>

using namespace orvane;
using namespace std::chrono_literals;
using test::FakeClock;
using test::FakePort;

namespace {
// STX, eight characters, ETX and a two-digit sum. The sum adds the character codes after STX up to
// and including ETX and keeps the low byte in hexadecimal: here 0x1B9 gives B9. The literal is
// split because a hex escape takes in every hex digit that follows it, so "\x0200" would be read
// as one escape.
const std::string kWordReply = "\x02"
                               "00FF0064\x03"
                               "B9"; // 12 characters
const std::string kBitReply = "\x02"
                              "00FF1\x03"
                              "20"; // 9 characters
} // namespace

// Qt Test runs the private slots as tests, apart from init and cleanup, and a slot whose name ends
// in _data supplies the rows for the slot it is named after.
class TestLink : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void sendWritesOneFrame();
    void sendOnClosedPortFails();
    void waitRules_data();
    void waitRules();
    void readingEqualToLimitStillWaits();
    void clockIsTestedBeforeCount();
    void clearDiscardsEarlierCharacters();
    void moreThanTakesEverythingReceived();
    void waitOnDeadPortTimesOutWithoutSpinning();
    void waitDoesNotWakeForEveryCharacter();
    void echoOfRequestIsRemoved_data();
    void echoOfRequestIsRemoved();
    void lineSettings_data();
    void lineSettings();
    void messageGoesOnAsAClause();

private:
    FakeClock *clock = nullptr;
    FakePort *port = nullptr;
    Link *link = nullptr;
};

// Runs before every test and every data row, so scheduled characters, recorded writes and wake-up
// counters do not carry over from one to the next.
void TestLink::init()
{
    clock = new FakeClock;
    port = new FakePort(*clock);
    link = new Link(*port, *clock);
    port->setPortOpen(true);
}

// Deletes in the reverse order of creation, because the link was built on the port and the clock,
// and the port on the clock.
void TestLink::cleanup()
{
    delete link;
    delete port;
    delete clock;
}

void TestLink::sendWritesOneFrame()
{
    clock->set(5s);
    // Makes the write itself take 3 ms, so a reading taken before it (5 s) differs from one taken
    // after it (5.003 s).
    port->onWrite = [&](const std::string &) { clock->advance(3ms); };
    LinkTime sent = link->SendRequest("00FFRR0");
    QCOMPARE(port->writes().size(), std::size_t(1));
    // ENQ, the request text, then the low byte of the sum of the text's codes: 0x1C0 gives C0. ENQ
    // is not part of the sum.
    QCOMPARE(port->writes()[0], std::string("\x05"
                                            "00FFRR0C0"));
    QCOMPARE(sent, LinkTime(5s + 3ms)); // the reading is taken after the write
}

void TestLink::sendOnClosedPortFails()
{
    port->setPortOpen(false);
    QVERIFY_THROWS_EXCEPTION(PortError, link->SendRequest("00FFRR0"));
    QVERIFY(port->writes().empty());
}

// How a reply delivered in pieces ends a wait: the rule, the pieces and their delays, and the
// expected result with the clock reading when the wait ended.
void TestLink::waitRules_data()
{
    QTest::addColumn<bool>("exactly");
    QTest::addColumn<int>("n");
    QTest::addColumn<QStringList>("pieces"); // "delay_ms:text"
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("endMs");
    QTest::newRow("exactly 12, reply at once")
        << true << 12 << QStringList{"20:" + QString::fromStdString(kWordReply)} << true << 20;
    QTest::newRow("exactly 12, 13 characters never complete")
        << true << 12 << QStringList{"20:" + QString::fromStdString(kWordReply) + "X"} << false
        << 1000;
    // The count goes from 0 to 11 at 10 ms and to 13 at 30 ms. It is never seen equal to 12, so
    // the wait runs out.
    QTest::newRow("exactly 12, count passes 12 between checks")
        << true << 12
        << QStringList{"10:" + QString::fromStdString(kWordReply.substr(0, 11)), "30:XY"} << false
        << 1000;
    QTest::newRow("exactly 12, in two pieces")
        << true << 12
        << QStringList{"10:" + QString::fromStdString(kWordReply.substr(0, 5)),
                       "30:" + QString::fromStdString(kWordReply.substr(5))}
        << true << 30;
    // The seven characters arrive together, so the count goes from 0 to 7 without being 5.
    QTest::newRow("exactly 5, NAK of 7 never completes") << true << 5
                                                         << QStringList{"5:\x15"
                                                                        "00FF06"}
                                                         << false << 1000;
    QTest::newRow("more than 8, ninth character completes")
        << false << 8
        << QStringList{"10:" + QString::fromStdString(kBitReply.substr(0, 8)),
                       "40:" + QString::fromStdString(kBitReply.substr(8))}
        << true << 40;
    QTest::newRow("more than 8, eight characters time out")
        << false << 8 << QStringList{"10:" + QString::fromStdString(kBitReply.substr(0, 8))}
        << false << 1000;
    QTest::newRow("more than 17, twenty characters complete")
        << false << 17 << QStringList{"50:" + QString(20, 'A')} << true << 50;
    QTest::newRow("silence") << true << 12 << QStringList{} << false << 1000;
}

void TestLink::waitRules()
{
    QFETCH(bool, exactly);
    QFETCH(int, n);
    QFETCH(QStringList, pieces);
    QFETCH(bool, complete);
    QFETCH(int, endMs);
    link->ClearBuffers();
    LinkTime sent = link->SendRequest("00FFWR0D001001");
    for (const QString &p : pieces) {
        // Only the first colon separates delay from text. The clock stands still in this loop, so
        // each delay counts from the send and not from the piece before.
        int colon = p.indexOf(':');
        port->deliver(p.mid(colon + 1).toStdString(),
                      std::chrono::milliseconds(p.left(colon).toInt()));
    }
    bool done = link->WaitReply(sent, exactly ? WaitRule::exactly(n) : WaitRule::moreThan(n));
    QCOMPARE(done, complete);
    const LinkTime elapsed = clock->now() - sent;
    if (complete)
        QCOMPARE(elapsed, LinkTime(std::chrono::milliseconds(endMs)));
    else // the first reading later than the limit ends it: just past one second, never much more
        QVERIFY(elapsed > 1s && elapsed <= 1s + 1ms);
}

// The wait ends only on a reading strictly later than the limit. At exactly one second the count
// is still checked, so a reply arriving then is accepted.
void TestLink::readingEqualToLimitStillWaits()
{
    LinkTime sent = link->SendRequest("00FFWR0D001001");
    port->deliverAt(sent + 1s, kWordReply); // arrives at the very limit
    QVERIFY(link->WaitReply(sent, WaitRule::exactly(12)));
    QCOMPARE(clock->now(), sent + 1s);
}

void TestLink::clockIsTestedBeforeCount()
{
    LinkTime sent = link->SendRequest("00FFTT008ABCDEFGH");
    // The last character lands one tick after the limit: the reply is complete in the buffer
    // when the next check runs, but that check reads the clock first.
    port->deliverAt(sent + 500ms, std::string(17, 'A'));
    port->deliverAt(sent + 1s + 1ns, "B");
    QVERIFY(!link->WaitReply(sent, WaitRule::moreThan(17)));
    // All 18 characters are there, which would satisfy "more than 17", so it was the clock that
    // ended the wait. A wait that times out leaves them in the buffer.
    QCOMPARE(port->inBufferCount(), 18);
}

void TestLink::clearDiscardsEarlierCharacters()
{
    port->deliver(kWordReply); // a late reply to an earlier request
    QCOMPARE(port->inBufferCount(), 12);
    // Without this the twelve old characters would meet the exact count of 12 straight away and
    // pass for the new reply.
    link->ClearBuffers();
    LinkTime sent = link->SendRequest("00FFWR0D001001");
    port->deliver("\x02"
                  "00FF00",
                  10ms); // a partial new reply
    QVERIFY(!link->WaitReply(sent, WaitRule::exactly(12)));
    QCOMPARE(link->takeReply(), std::string("\x02"
                                            "00FF00"));
}

void TestLink::moreThanTakesEverythingReceived()
{
    LinkTime sent = link->SendRequest("00FFBR0X000001");
    port->deliver(kBitReply + "ZZ", 10ms);
    // Eleven characters arrive at once. The rule sets only a lower bound, so the two extra ones
    // neither block completion nor stay behind in the port.
    QVERIFY(link->WaitReply(sent, WaitRule::moreThan(8)));
    QCOMPARE(link->takeReply(), kBitReply + "ZZ");
    QCOMPARE(port->inBufferCount(), 0);
}

void TestLink::waitOnDeadPortTimesOutWithoutSpinning()
{
    // Closed port: the send fails, the wait runs out the second in one blocking step.
    port->setPortOpen(false);
    QVERIFY_THROWS_EXCEPTION(PortError, link->SendRequest("00FFWR0D001001"));
    // The failed send returned no time, so the wait is measured from the clock directly.
    LinkTime sent = clock->now();
    QVERIFY(!link->WaitReply(sent, WaitRule::exactly(12)));
    QVERIFY(clock->now() - sent > 1s && clock->now() - sent <= 1s + 1ms);
    // A spinning wait would check the port again and again; this one sleeps the time out.
    QVERIFY2(port->idles + port->blockingWaits <= 3,
             qPrintable(QString("%1 wake-ups").arg(port->idles + port->blockingWaits)));

    // Unplugged while open: sends fail, waits time out, again without spinning.
    port->setPortOpen(true);
    port->unplug();
    QVERIFY_THROWS_EXCEPTION(PortError, link->SendRequest("00FFWR0D001001"));
    // Starts the counters again, so that the limit of three applies to the second wait alone.
    port->idles = port->blockingWaits = 0;
    sent = clock->now();
    QVERIFY(!link->WaitReply(sent, WaitRule::moreThan(8)));
    QVERIFY(clock->now() - sent > 1s && clock->now() - sent <= 1s + 1ms);
    QVERIFY2(port->idles + port->blockingWaits <= 3,
             qPrintable(QString("%1 wake-ups").arg(port->idles + port->blockingWaits)));
    QVERIFY(port->writes().empty());
}

void TestLink::waitDoesNotWakeForEveryCharacter()
{
    LinkTime sent = link->SendRequest("00FFWR0D001001");
    // Ten bits a character at 9600 baud is 1,041,666 ns. Multiplying before dividing matters: the
    // other order truncates earlier and gives 1,041,660 ns, which would fail the exact comparison
    // below.
    const LinkTime perChar = LinkTime(std::chrono::seconds(1)) * 10 / 9600;
    QCOMPARE(port->characterTime(), perChar);
    // The first character comes at 300 us and the twelfth eleven character times later, about
    // 11.76 ms after the send.
    port->deliverBytewise(kWordReply, 300us, perChar);
    QVERIFY(link->WaitReply(sent, WaitRule::exactly(12)));
    // Complete the moment the twelfth character is in, after a handful of wake-ups, not twelve.
    QCOMPARE(clock->now() - sent, 300us + 11 * perChar);
    QVERIFY2(port->blockingWaits <= 3, qPrintable(QString::number(port->blockingWaits)));
    QCOMPARE(link->takeReply(), kWordReply);
}

void TestLink::echoOfRequestIsRemoved_data()
{
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QByteArray>("reply");
    // Must match the sent frame character for character, its sum 2B included, or it would not
    // count as an echo.
    const QString echo = QString::fromLatin1("\x05"
                                             "00FFWR0D0010012B");
    const QString reply = QString::fromStdString(kWordReply);
    QTest::newRow("echo then reply at once")
        << QStringList{echo + reply} << QByteArray::fromStdString(kWordReply);
    QTest::newRow("echo split, reply after")
        << QStringList{echo.left(4), echo.mid(4), reply} << QByteArray::fromStdString(kWordReply);
    QTest::newRow("no echo") << QStringList{reply} << QByteArray::fromStdString(kWordReply);
    // The fourth character is Q where the request has F, so this is no echo and all four
    // characters must be kept.
    QTest::newRow("partial echo then other bytes stay") << QStringList{echo.left(3) + "Q"}
                                                        << QByteArray("\x05"
                                                                      "00Q");
}

void TestLink::echoOfRequestIsRemoved()
{
    QFETCH(QStringList, pieces);
    QFETCH(QByteArray, reply);
    LinkTime sent = link->SendRequest("00FFWR0D001001");
    int ms = 1;
    for (const QString &p : pieces)
        port->deliver(p.toLatin1().toStdString(), std::chrono::milliseconds(ms++));
    // The rule follows the size of the expected reply without the echo: 12 characters in the first
    // three rows, 4 in the last.
    link->WaitReply(sent, WaitRule::exactly(reply.size()));
    QCOMPARE(QByteArray::fromStdString(link->takeReply()), reply);
}

void TestLink::lineSettings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid"); // a serial port takes it
    // For example 19200,e,7,2 has 1 start, 7 data, 1 parity and 2 stop bits, 11 in all. Rows that
    // are not valid carry 0, which is not compared.
    QTest::addColumn<int>("bits");   // start, data, parity and stop bits a character
    QTest::addColumn<bool>("fx");    // an FX port takes it too
    QTest::newRow("9600,N,8,1") << "9600,N,8,1" << true << 10 << true;
    QTest::newRow("19200,e,7,2") << "19200,e,7,2" << true << 11 << true;
    QTest::newRow("300,O,7,1") << "300,O,7,1" << true << 10 << true;
    // A serial port's character formats reach down to 5 data bits; an FX port has 7 and 8 only.
    QTest::newRow("5 data bits") << "9600,N,5,1" << true << 7 << false;
    QTest::newRow("6 data bits, even, 2 stop") << "9600,E,6,2" << true << 10 << false;
    QTest::newRow("4 data bits") << "9600,N,4,1" << false << 0 << false;
    QTest::newRow("9 data bits") << "9600,N,9,1" << false << 0 << false;
    QTest::newRow("mark parity") << "9600,M,8,1" << true << 11 << false;
    QTest::newRow("38400 baud") << "38400,N,8,1" << true << 10 << false;
    QTest::newRow("3 stop bits") << "9600,N,8,3" << false << 0 << false;
    QTest::newRow("0 baud") << "0,N,8,1" << false << 0 << false;
    QTest::newRow("missing field") << "9600,N,8" << false << 0 << false;
    QTest::newRow("a fifth field") << "9600,N,8,1,1" << false << 0 << false;
    QTest::newRow("bad parity") << "9600,X,8,1" << false << 0 << false;
    QTest::newRow("bad baud") << "fast,N,8,1" << false << 0 << false;
    QTest::newRow("empty") << "" << false << 0 << false;
}

void TestLink::lineSettings()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, bits);
    QFETCH(bool, fx);
    const auto parsed = wire::parseLineSettings(text.toStdString());
    QCOMPARE(parsed.has_value(), valid);
    // The parsed value may be read only when there is one; for a rejected text the optional is
    // empty.
    if (valid) {
        QCOMPARE(parsed->dataBits, text.section(',', 2, 2).toInt());
        QCOMPARE(parsed->bitsPerCharacter(), bits);
        QCOMPARE(parsed->isFxSetting(), fx);
        // The D8120 bits exist exactly for the settings an FX port takes.
        QCOMPARE(parsed->d8120Bits().has_value(), fx);
    }
    FakeClock clock;
    FakePort port(clock);
    // The port must accept and refuse the same texts as the parser, so each row is tried on both.
    if (valid)
        port.setSettings(text.toStdString());
    else
        QVERIFY_THROWS_EXCEPTION(PortError, port.setSettings(text.toStdString()));
}

// Only a full stop at the very end is dropped. The one after "no such device" stays, as do a
// message without a final stop and an empty one.
void TestLink::messageGoesOnAsAClause()
{
    const struct {
        const char *message, *clause;
    } rows[] = {
        {"Com1 (/dev/ttyUSB0): no such device. Set ORVANE_COM1 to the device of your adapter.",
         "Com1 (/dev/ttyUSB0): no such device. Set ORVANE_COM1 to the device of your adapter"},
        {"Com1 (/etc): Is a directory", "Com1 (/etc): Is a directory"},
        {"", ""},
    };
    for (const auto &r : rows)
        QCOMPARE(messageClause(r.message), std::string(r.clause));
}

// Supplies a main without an application object; these tests run on the fake clock and need no
// event loop.
QTEST_APPLESS_MAIN(TestLink)
#include "tst_link.moc"
