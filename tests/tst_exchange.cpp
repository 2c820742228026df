// The link's exchange by shape: which reply it takes from what arrives, when it gives up, what it
// drops, and that an answer arriving after its wait is never taken for the next request.

#include "fakeport.h"
#include "link/exchange.h"
#include "replies.h"

#include <QTest>

using namespace orvane;
using namespace std::chrono_literals;
using test::FakeClock;
using test::FakePort;

// Column types have to be known to Qt's meta-type system, and these declarations must stand at
// global scope, outside the namespaces of the types.
Q_DECLARE_METATYPE(Reply::Kind)
Q_DECLARE_METATYPE(std::string)

namespace {

struct Piece {
    std::string bytes;
    LinkTime after; // from the request
};
using Pieces = std::vector<Piece>;
// How late a station answers each request in turn, the last for every request after; a negative
// one: that request is never answered.
using Lateness = std::vector<LinkTime>;

} // namespace

Q_DECLARE_METATYPE(Pieces)
Q_DECLARE_METATYPE(Lateness)

class TestExchange : public QObject {
    Q_OBJECT
private slots:
    void replies_data();
    void replies();
    void lateAnswerIsDroppedNotTakenForTheNextRequest_data();
    void lateAnswerIsDroppedNotTakenForTheNextRequest();
    void strayCharacterSpoilsOneReplyAtMost();
    void traceHoldsEveryByte();
    void replyLeftUnreadIsTracedOnce();
    void firstCharacterLimit();
    void messageWaitLengthensTheLimit_data();
    void messageWaitLengthensTheLimit();
    void quietGap_data();
    void quietGap();

    void nextRequestGoesOutWhenTheLineIsQuiet_data();
    void nextRequestGoesOutWhenTheLineIsQuiet();
    void everyAnswerIsTakenForItsOwnRequestOnly_data();
    void everyAnswerIsTakenForItsOwnRequestOnly();
    void answerOwedToAnEarlierRequestIsNeverTakenForALaterOne_data();
    void answerOwedToAnEarlierRequestIsNeverTakenForALaterOne();
    void anotherStationsOwedAnswerHoldsNoAnswerBack();
};

// Frames written out by hand from the protocol: station 00, a word read of one word (four data
// characters) unless a row says otherwise; the sum of "00FF0064" and ETX is 1B9h.
void TestExchange::replies_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("sum");
    QTest::addColumn<int>("dataChars");
    QTest::addColumn<Pieces>("pieces");
    QTest::addColumn<Reply::Kind>("kind");
    QTest::addColumn<std::string>("data");
    QTest::addColumn<int>("nakCode");
    // How long the exchange may take at most (the reply limit is one second).
    QTest::addColumn<LinkTime>("within");

    using K = Reply::Kind;
    // A complete reply, even a wrong one, has to end the exchange at once. A bad reply that used
    // up the whole second would fail its row.
    const LinkTime quick = 100ms;
    // The spare millisecond leaves room for the small step past the limit that a wait needs in
    // order to see that it is over.
    const LinkTime limit = 1s + 1ms;
    // The literals are cut after the control characters because a hex escape swallows the hex
    // digits behind it: "\x03B9" would be one character, not three.
    QTest::newRow("<STX>00FF0064<ETX>B9") << 1 << true << 4
                                          << Pieces{{"\x02"
                                                     "00FF0064\x03"
                                                     "B9",
                                                     10ms}}
                                          << K::Data << std::string("0064") << 0 << quick;
    // The same twelve characters in five bursts: the reply must be gathered across reads, whatever
    // the way it is cut up.
    QTest::newRow("<STX>00FF0064<ETX>B9 byte by byte")
        << 1 << true << 4
        << Pieces{{"\x02", 10ms}, {"00F", 11ms}, {"F0064", 15ms}, {"\x03", 16ms}, {"B9", 17ms}}
        << K::Data << std::string("0064") << 0 << quick;
    QTest::newRow("<ACK>00FF") << 1 << true << 0
                               << Pieces{{"\x06"
                                          "00FF",
                                          10ms}}
                               << K::Ack << std::string() << 0 << quick;
    // Twelve characters are due, but a NAK is whole after seven. It has to be recognised by its
    // first character, or the link would wait out the second for five more.
    QTest::newRow("<NAK>00FF06") << 1 << true << 4
                                 << Pieces{{"\x15"
                                            "00FF06",
                                            10ms}}
                                 << K::Nak << std::string() << 6 << quick;
    QTest::newRow("format 4 <STX>00FF0064<ETX>B9<CR><LF>")
        << 4 << true << 4
        << Pieces{{"\x02"
                   "00FF0064\x03"
                   "B9\r\n",
                   10ms}}
        << K::Data << std::string("0064") << 0 << quick;
    QTest::newRow("format 4 <ACK>00FF<CR><LF>") << 4 << true << 0
                                                << Pieces{{"\x06"
                                                           "00FF\r\n",
                                                           10ms}}
                                                << K::Ack << std::string() << 0 << quick;
    QTest::newRow("format 4 <NAK>00FF02<CR><LF>") << 4 << true << 4
                                                  << Pieces{{"\x15"
                                                             "00FF02\r\n",
                                                             10ms}}
                                                  << K::Nak << std::string() << 2 << quick;
    // Without a sum the reply is whole at ETX, the tenth character; waiting for two more would
    // break the time bound.
    QTest::newRow("no sum <STX>00FF0064<ETX>") << 1 << false << 4
                                               << Pieces{{"\x02"
                                                          "00FF0064\x03",
                                                          10ms}}
                                               << K::Data << std::string("0064") << 0 << quick;
    QTest::newRow("wrong sum <STX>00FF0064<ETX>B8") << 1 << true << 4
                                                    << Pieces{{"\x02"
                                                               "00FF0064\x03"
                                                               "B8",
                                                               10ms}}
                                                    << K::Bad << std::string() << 0 << quick;
    // BA is the right sum for these characters, 1B9h + 1, so the station number is the sole reason
    // to refuse the reply.
    QTest::newRow("another station <STX>01FF0064<ETX>BA") << 1 << true << 4
                                                          << Pieces{{"\x02"
                                                                     "01FF0064\x03"
                                                                     "BA",
                                                                     10ms}}
                                                          << K::Bad << std::string() << 0 << quick;
    // The sum is right here too, 1B9h - 1 = 1B8h, which leaves the PC number as the fault.
    QTest::newRow("PC number FE <STX>00FE0064<ETX>B8") << 1 << true << 4
                                                       << Pieces{{"\x02"
                                                                  "00FE0064\x03"
                                                                  "B8",
                                                                  10ms}}
                                                       << K::Bad << std::string() << 0 << quick;
    // A 5 stands where ETX belongs, so the length is right and the position of ETX has to be
    // checked.
    QTest::newRow("no ETX <STX>00FF00645B9") << 1 << true << 4
                                             << Pieces{{"\x02"
                                                        "00FF00645B9",
                                                        10ms}}
                                             << K::Bad << std::string() << 0 << quick;
    // Characters ahead of STX are skipped, so the reply is looked for at its start character and
    // not at the first byte received.
    QTest::newRow("stray character first Z<STX>00FF0064<ETX>B9")
        << 1 << true << 4
        << Pieces{{"Z", 3ms},
                  {"\x02"
                   "00FF0064\x03"
                   "B9",
                   10ms}}
        << K::Data << std::string("0064") << 0 << quick;
    // Characters after the sum do not spoil a reply that is already whole.
    QTest::newRow("trailing characters <STX>00FF0064<ETX>B9ZZ")
        << 1 << true << 4
        << Pieces{{"\x02"
                   "00FF0064\x03"
                   "B9ZZ",
                   10ms}}
        << K::Data << std::string("0064") << 0 << quick;
    QTest::newRow("nothing") << 1 << true << 4 << Pieces{} << K::NoAnswer << std::string() << 0
                             << limit;
    // Something came, so the result is Bad and not NoAnswer, though it takes the full limit to
    // know that the rest is missing.
    QTest::newRow("time-out after a partial reply <STX>00FF00")
        << 1 << true << 4
        << Pieces{{"\x02"
                   "00FF00",
                   10ms}}
        << K::Bad << std::string() << 0 << limit;
    // A reading equal to the limit still waits: what comes while it waits is in time.
    QTest::newRow("a character at the limit, the last one a tick later")
        << 1 << true << 4
        << Pieces{{"\x02"
                   "00FF0064\x03",
                   10ms},
                  {"B", 1s},
                  {"9", 1s + 1ns}}
        << K::Data << std::string("0064") << 0 << limit;
    QTest::newRow("the last character at the limit")
        << 1 << true << 4
        << Pieces{{"\x02"
                   "00FF0064\x03"
                   "B",
                   10ms},
                  {"9", 1s}}
        << K::Data << std::string("0064") << 0 << limit;
    // A microsecond past the limit is too late even for the last missing character; the eleven
    // already there count as a bad reply.
    QTest::newRow("the last character just after the limit")
        << 1 << true << 4
        << Pieces{{"\x02"
                   "00FF0064\x03"
                   "B",
                   10ms},
                  {"9", 1s + 1us}}
        << K::Bad << std::string() << 0 << limit;
    // Twelve is the length of the reply that is due. Once that many characters have come without a
    // start character, waiting longer is pointless.
    QTest::newRow("twelve characters that begin no reply")
        << 1 << true << 4 << Pieces{{"ZZZZZZZZZZZZ", 10ms}} << K::Bad << std::string() << 0
        << quick;
}

void TestExchange::replies()
{
    QFETCH(int, format);
    QFETCH(bool, sum);
    QFETCH(int, dataChars);
    QFETCH(Pieces, pieces);
    QFETCH(Reply::Kind, kind);
    QFETCH(std::string, data);
    QFETCH(int, nakCode);
    QFETCH(LinkTime, within);

    // The order matters: the port takes the clock and the link takes both, so they are also
    // destroyed in reverse, the link first.
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    wire::Protocol protocol;
    // The column holds 4 for format 4; any other number selects format 1.
    protocol.format = format == 4 ? wire::ControlFormat::Format4 : wire::ControlFormat::Format1;
    protocol.sum = sum;
    Link link(port, clock, protocol);
    // The answer is scheduled when the request is written, so the delays of the pieces count from
    // the request and not from the start of the test.
    port.onWrite = [&](const std::string &) {
        for (const Piece &p : pieces)
            port.deliver(p.bytes, p.after);
    };
    const LinkTime before = clock.now();
    // The request text is the same in each row; dataChars alone tells the link how long the data
    // part should be, with 0 for a plain acknowledgement.
    const Reply r = link.exchange("00", "00FFWR0D001001", std::size_t(dataChars));
    const LinkTime took = clock.now() - before;
    QCOMPARE(r.kind, kind);
    QCOMPARE(r.data, data);
    QCOMPARE(r.nakCode, nakCode);
    QVERIFY2(took <= within, qPrintable(QString::number(took.count() / 1e6) + " ms"));
    // The lower bound: where the link had to wait it must not give up early. The value repeats the
    // limit set in replies_data(), so a change there has to be made here too, or the rows ending
    // in a bad partial reply lose this check.
    if (kind == Reply::Kind::NoAnswer || (kind == Reply::Kind::Bad && within == 1s + 1ms))
        QVERIFY(took > 1s);
}

void TestExchange::lateAnswerIsDroppedNotTakenForTheNextRequest_data()
{
    QTest::addColumn<LinkTime>("late");
    QTest::addColumn<LinkTime>("limit");
    // Each late time is under twice its limit. The link listens for one more limit before the next
    // request to that station, and the answer has to fall into that stretch: 1001 and 1500 ms are
    // under 2000, 180 ms is under 200.
    QTest::newRow("just after the limit") << LinkTime(1001ms) << LinkTime(1s);
    QTest::newRow("half a second late") << LinkTime(1500ms) << LinkTime(1s);
    QTest::newRow("late with a short limit") << LinkTime(180ms) << LinkTime(100ms);
}

void TestExchange::lateAnswerIsDroppedNotTakenForTheNextRequest()
{
    // Each answer carries the number of its request; the first is late, the rest come at once.
    // Both requests have replies of the same length, so only the timing tells them apart.
    QFETCH(LinkTime, late);
    QFETCH(LinkTime, limit);
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    Link link(port, clock);
    link.setReplyLimit(limit);
    int request = 0;
    port.onWrite = [&](const std::string &) {
        ++request;
        // Data 0001 and 0002 differ by one, and so do the sums B0 and B1. Both replies would be
        // accepted, so taking the wrong one shows in the data and not as a bad reply.
        const std::string reply = request == 1 ? "\x02"
                                                 "00FF0001\x03"
                                                 "B0"
                                               : "\x02"
                                                 "00FF0002\x03"
                                                 "B1";
        port.deliver(reply, request == 1 ? late : 10ms);
    };
    std::vector<std::string> dropped;
    // The bytes are copied into strings because the view need not outlive the call.
    link.traceDropped = [&](std::string_view bytes, Dropped, LinkTime) {
        dropped.emplace_back(bytes);
    };
    QCOMPARE(link.exchange("00", "00FFWR0D000001", 4).kind, Reply::Kind::NoAnswer);
    const Reply second = link.exchange("00", "00FFWR0D000101", 4);
    QCOMPARE(second.kind, Reply::Kind::Data);
    QCOMPARE(second.data, std::string("0002"));
    // The late reply is reported as dropped, whole and once, and nothing else is.
    QCOMPARE(dropped, std::vector<std::string>{"\x02"
                                               "00FF0001\x03"
                                               "B0"});
}

void TestExchange::strayCharacterSpoilsOneReplyAtMost()
{
    // A stray character in the middle of a reply: that reply is bad, the rest of it is dropped,
    // and the next exchange takes its own reply whole.
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    Link link(port, clock);
    int request = 0;
    port.onWrite = [&](const std::string &) {
        ++request;
        if (request == 1) {
            // The inserted Z makes thirteen characters and moves ETX from index 9 to index 10.
            // What is left of this reply must not become the start of the next one.
            port.deliver("\x02"
                         "00FF0Z",
                         5ms);
            port.deliver("064\x03"
                         "B9",
                         8ms);
        } else {
            port.deliver("\x02"
                         "00FF0064\x03"
                         "B9",
                         5ms);
        }
    };
    QCOMPARE(link.exchange("00", "00FFWR0D001001", 4).kind, Reply::Kind::Bad);
    // Three exchanges in a row show that the link is back in step and not merely lucky once.
    for (int i = 0; i < 3; ++i) {
        const Reply r = link.exchange("00", "00FFWR0D001001", 4);
        QCOMPARE(r.kind, Reply::Kind::Data);
        QCOMPARE(r.data, std::string("0064"));
    }
}

void TestExchange::traceHoldsEveryByte()
{
    // Whatever arrives goes to the trace once, taken or dropped: noise ahead of a reply, the
    // reply, characters after it, a late answer, the rest of a reply cut off.
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    Link link(port, clock);
    std::string delivered, traced, sent, sentTraced;
    // Keeps its own copy of what it hands to the port, so the totals at the end are compared with
    // the script and not with figures from the link.
    auto deliver = [&](const std::string &bytes, LinkTime after) {
        delivered += bytes;
        port.deliver(bytes, after);
    };
    int request = 0;
    port.onWrite = [&](const std::string &frame) {
        sent += frame;
        switch (++request) {
        case 1:
            // Noise at 2 ms, then a whole reply with two characters too many: 1 + 12 + 2 = 15
            // bytes, of which the reply takes twelve.
            deliver("Z", 2ms);
            deliver("\x02"
                    "00FF0064\x03"
                    "B9ZZ",
                    10ms);
            break;
        case 2:
            // 1200 ms is past the one-second limit, so this answer turns up while the third
            // exchange is getting ready to send.
            deliver("\x02"
                    "00FF0064\x03"
                    "B9",
                    1200ms);
            break;
        default:
            deliver("\x06"
                    "00FF",
                    5ms);
        }
    };
    std::vector<Dropped> whys;
    // Direction '>' marks what was sent; everything else counts as received.
    link.trace = [&](char direction, std::string_view bytes, LinkTime) {
        (direction == '>' ? sentTraced : traced) += bytes;
    };
    link.traceDropped = [&](std::string_view bytes, Dropped why, LinkTime) {
        traced += bytes;
        whys.push_back(why);
    };
    QCOMPARE(link.exchange("00", "00FFWR0D001001", 4).kind, Reply::Kind::Data);
    QCOMPARE(link.exchange("00", "00FFWR0D001001", 4).kind, Reply::Kind::NoAnswer);
    QCOMPARE(link.exchange("00", "00FFBW0Y0000011", 0).kind, Reply::Kind::Ack);
    QCOMPARE(sentTraced, sent);
    // The script adds up to 15 + 12 + 5 = 32 bytes. The sizes are compared, so a byte lost or
    // traced twice shows up, but not a change of order.
    QCOMPARE(traced.size(), delivered.size());
    QCOMPARE(link.receivedTotal(), long(delivered.size()));
    // The three reasons must each occur: ahead of a reply, behind one, and while the line settles
    // before a request.
    QVERIFY(std::find(whys.begin(), whys.end(), Dropped::BeforeReply) != whys.end());
    QVERIFY(std::find(whys.begin(), whys.end(), Dropped::AfterReply) != whys.end());
    QVERIFY(std::find(whys.begin(), whys.end(), Dropped::Settling) != whys.end());
}

void TestExchange::replyLeftUnreadIsTracedOnce()
{
    // The window's write leaves its acknowledgement unread for the next clearing to discard: the
    // trace shows it as received when the wait ends, and not again when it is cleared; what
    // arrived after it is shown as dropped.
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    Link link(port, clock);
    port.onWrite = [&](const std::string &) {
        port.deliver("\x06"
                     "00FF",
                     5ms);
        // Z comes 3 ms after the acknowledgement, when the wait is already over, so it can't be
        // part of what the exchange reports.
        port.deliver("Z", 8ms);
    };
    std::vector<std::string> lines;
    link.trace = [&](char direction, std::string_view bytes, LinkTime) {
        if (direction == '<')
            lines.push_back("< " + std::string(bytes));
    };
    link.traceDropped = [&](std::string_view bytes, Dropped, LinkTime) {
        lines.push_back("x " + std::string(bytes));
    };
    // Taking::Nothing leaves the reply in the port's buffer after it has been recognised as
    // complete.
    const Waited w = link.exchangeQuietly("00FFBW0Y0007011", wire::Protocol{}.writeWait(),
                                          Link::Clearing::First, Link::Taking::Nothing);
    QVERIFY(w.complete);
    // ACK and 00FF are five characters, still in the buffer; Z has not arrived yet.
    QCOMPARE(port.inBufferCount(), 5);
    // Moves the clock past 8 ms so that Z is in the buffer too. Without this step the clearing
    // would find the acknowledgement alone.
    clock.advance(10ms);
    link.ClearBuffers();
    QCOMPARE(lines, (std::vector<std::string>{"< \x06"
                                              "00FF",
                                              "x Z"}));
    // Five characters and the Z, with the acknowledgement counted once although it was met twice,
    // by the wait and by the clearing.
    QCOMPARE(link.receivedTotal(), 6L);
}

void TestExchange::firstCharacterLimit()
{
    // A search gives the first character a limit of its own; once a reply has begun, it has the
    // whole limit to be complete.
    for (const LinkTime firstChar : {30ms, 50ms}) {
        FakeClock clock;
        FakePort port(clock);
        port.setPortOpen(true);
        Link link(port, clock);
        port.onWrite = [&](const std::string &) {
            port.deliver("\x02", 40ms);
            port.deliver("00FF0064\x03"
                         "B9",
                         600ms);
        };
        const LinkTime before = clock.now();
        const Reply r = link.exchange("00", "00FFWR0D001001", 4, firstChar);
        const LinkTime took = clock.now() - before;
        if (firstChar < 40ms) {
            QCOMPARE(r.kind, Reply::Kind::NoAnswer);
            // Giving up at the first-character limit is what makes a search quick: about 30 ms for
            // an absent station instead of a second.
            QVERIFY(took <= firstChar + 1ms);
        } else {
            QCOMPARE(r.kind, Reply::Kind::Data);
            // The rest arrives at 600 ms, far beyond 50 ms, so the short limit must stop applying
            // as soon as STX is in.
            QVERIFY(took >= 600ms && took < 610ms);
        }
    }
}

void TestExchange::messageWaitLengthensTheLimit_data()
{
    QTest::addColumn<int>("wait");
    QTest::addColumn<LinkTime>("answerAfter");
    QTest::addColumn<bool>("answered");
    // The limit is 1 s plus 10 ms for each unit of wait: 1.00 s for 0, 1.05 s for 5 and 1.15 s for
    // F. The answers lie 10 ms to one side, or 50 ms past it for wait 0.
    QTest::newRow("wait 0, answer at 1.05 s") << 0 << LinkTime(1050ms) << false;
    QTest::newRow("wait 5, answer at 1.04 s") << 5 << LinkTime(1040ms) << true;
    QTest::newRow("wait 5, answer at 1.06 s") << 5 << LinkTime(1060ms) << false;
    QTest::newRow("wait F, answer at 1.14 s") << 15 << LinkTime(1140ms) << true;
}

void TestExchange::messageWaitLengthensTheLimit()
{
    // The station may wait as long as the request asks before it answers: the limit of both
    // kinds of exchange grows by as much.
    QFETCH(int, wait);
    QFETCH(LinkTime, answerAfter);
    QFETCH(bool, answered);
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    wire::Protocol protocol;
    protocol.messageWait = wait;
    Link link(port, clock, protocol);
    const std::string reply = "\x02"
                              "00FF0064\x03"
                              "B9";
    port.onWrite = [&](const std::string &) { port.deliver(reply, answerAfter); };
    QCOMPARE(link.replyLimit(), LinkTime(1s + 10ms * wait));
    // body() builds the request from the same protocol as the limit, so the wait the station is
    // asked for and the one the link allows can't drift apart.
    const Reply r = link.exchange("00", protocol.body("00", wire::Command::WordRead, "D001001"), 4);
    QCOMPARE(r.kind, answered ? Reply::Kind::Data : Reply::Kind::NoAnswer);

    // The second kind of exchange gets a clock, port and link of its own; otherwise an answer
    // still due from the first could complete it.
    FakeClock windowClock;
    FakePort windowPort(windowClock);
    windowPort.setPortOpen(true);
    Link window(windowPort, windowClock, protocol);
    windowPort.onWrite = [&](const std::string &) { windowPort.deliver(reply, answerAfter); };
    // Here the caller passes the wait in, so it is wordReadWait() that has to include the message
    // wait.
    const Waited w = window.exchangeQuietly(protocol.body("00", wire::Command::WordRead, "D001001"),
                                            protocol.wordReadWait(4));
    QCOMPARE(w.complete, answered);
}

void TestExchange::quietGap_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<LinkTime>("gap");
    // Five characters at the line's speed, never less than the scheduling of the system.
    QTest::newRow("9600,N,8,1: 5 x 10 bits") << "9600,N,8,1" << LinkTime(5208333ns);
    // A character is a start bit, the data bits, a parity bit if there is one, and the stop bits:
    // 1 + 7 + 1 + 1 = 10, and 50 bits at 1200 baud last 41.67 ms.
    QTest::newRow("1200,E,7,1: 5 x 10 bits") << "1200,E,7,1" << LinkTime(41666666ns);
    QTest::newRow("300,E,7,2: 5 x 11 bits") << "300,E,7,2" << LinkTime(183333333ns);
    // Five characters would take 50 / 19200 s = 2.6 ms, which is below the floor of 3 ms.
    QTest::newRow("19200,N,8,1: the floor") << "19200,N,8,1" << LinkTime(3ms);
}

void TestExchange::quietGap()
{
    QFETCH(QString, line);
    QFETCH(LinkTime, gap);
    FakeClock clock;
    FakePort port(clock);
    // The gap follows from the port's settings, so the port need not be open.
    port.setSettings(line.toStdString());
    Link link(port, clock);
    // The tolerance covers rounding: a character time cut to whole nanoseconds gives 5 * 1041666 =
    // 5208330, three less than the row states.
    QVERIFY(std::chrono::abs(link.quietGap() - gap) <= LinkTime(1us));
}

void TestExchange::nextRequestGoesOutWhenTheLineIsQuiet_data()
{
    QTest::addColumn<Pieces>("pieces");   // the answer to the first request
    QTest::addColumn<LinkTime>("sendAt"); // when the second request goes out, from the first
    // 9600,N,8,1: five characters of ten bits, a character time held in whole nanoseconds.
    const LinkTime gap = 5 * 1041666ns;
    const std::string wrongSum = "\x02"
                                 "00FF0064\x03"
                                 "B8";
    QTest::newRow("wrong sum <STX>00FF0064<ETX>B8: the gap after it")
        << Pieces{{wrongSum, 5ms}} << LinkTime(5ms + gap);
    // The stray comes at 8 ms, before the gap would end at 10.208 ms, and starts it afresh: the
    // request goes out at 13.208 ms.
    QTest::newRow("wrong sum, then a stray character: the gap after that")
        << Pieces{{wrongSum, 5ms}, {"Z", 8ms}} << LinkTime(8ms + gap);
    // The stray falls one microsecond before the gap ends, at 10.20733 ms, and still costs a whole
    // new gap: the request goes out at 15.41566 ms.
    QTest::newRow("wrong sum, a stray character just inside the gap")
        << Pieces{{wrongSum, 5ms}, {"Z", 5ms + gap - 1us}} << LinkTime(5ms + 2 * gap - 1us);
    QTest::newRow("trailing characters <STX>00FF0064<ETX>B9ZZ: the gap after them")
        << Pieces{{"\x02"
                   "00FF0064\x03"
                   "B9ZZ",
                   5ms}}
        << LinkTime(5ms + gap);
    // Nothing is left over after a right reply, so the gap is skipped and normal polling is not
    // slowed down.
    QTest::newRow("a whole right reply: at once") << Pieces{{"\x02"
                                                             "00FF0064\x03"
                                                             "B9",
                                                             5ms}}
                                                  << LinkTime(5ms);
    // Nothing came: the next request to the same station waits out the late answer's window.
    QTest::newRow("nothing: one more limit") << Pieces{} << LinkTime(2s);
}

void TestExchange::nextRequestGoesOutWhenTheLineIsQuiet()
{
    QFETCH(Pieces, pieces);
    QFETCH(LinkTime, sendAt);
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    Link link(port, clock);
    std::vector<LinkTime> sent;
    port.onWrite = [&](const std::string &) {
        sent.push_back(clock.now());
        // The first request alone is answered. The second runs into its limit, which does no harm
        // because its sending time is already noted and its result is discarded.
        if (sent.size() == 1)
            for (const Piece &p : pieces)
                port.deliver(p.bytes, p.after);
    };
    (void)link.exchange("00", "00FFWR0D001001", 4);
    (void)link.exchange("00", "00FFWR0D001001", 4);
    // Has to come before sent[1] is read; a failed comparison leaves the function.
    QCOMPARE(sent.size(), std::size_t(2));
    // Not before the line has been quiet for the gap, and not a tick of the port later than
    // needed (the fake clock moves a nanosecond past each wait's end).
    const LinkTime after = sent[1] - sent[0];
    // The lower bound guards the silence on the line, the upper one the speed: 10 ns leaves room
    // for a few waits that each overshoot by one.
    QVERIFY2(after >= sendAt && after <= sendAt + 10ns,
             qPrintable(QString::number(after.count()) + " ns"));
}

void TestExchange::everyAnswerIsTakenForItsOwnRequestOnly_data()
{
    // A station that answers each request after `late`, one character at a time at 9600 baud,
    // pausing for `stall` halfway through, on a line with a stray character every `noise`.
    QTest::addColumn<LinkTime>("late");
    QTest::addColumn<LinkTime>("stall");
    QTest::addColumn<LinkTime>("noise"); // zero: none
    QTest::addColumn<int>("answered");   // at least this many of the requests get their answer
    QTest::newRow("1.5 s late, a 20 ms stall mid-frame")
        << LinkTime(1500ms) << LinkTime(20ms) << LinkTime::zero() << 0;
    QTest::newRow("1.5 s late, a 700 ms stall mid-frame")
        << LinkTime(1500ms) << LinkTime(700ms) << LinkTime::zero() << 0;
    QTest::newRow("begun at 0.99 s, stalled 30 ms across the limit")
        << LinkTime(990ms) << LinkTime(30ms) << LinkTime::zero() << 0;
    QTest::newRow("1.5 s late, a stall, a stray character every 0.4 s")
        << LinkTime(1500ms) << LinkTime(20ms) << LinkTime(400ms) << 0;
    QTest::newRow("at once, a stray character every 37 ms")
        << LinkTime(5ms) << LinkTime::zero() << LinkTime(37ms) << 6;
    QTest::newRow("at once, a 20 ms stall, a stray character every 0.4 s")
        << LinkTime(5ms) << LinkTime(20ms) << LinkTime(400ms) << 30;
}

void TestExchange::everyAnswerIsTakenForItsOwnRequestOnly()
{
    // Each answer carries the number of its request and all have the same length, so only the
    // link's timing keeps them apart. No answer is taken for another request, and no request
    // goes out while a reply is on the line (from its first character until its last has come),
    // which on a 2-wire line would collide with it.
    QFETCH(LinkTime, late);
    QFETCH(LinkTime, stall);
    QFETCH(LinkTime, noise);
    QFETCH(int, answered);
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    Link link(port, clock);
    const LinkTime perChar = port.characterTime();
    struct OnLine {
        LinkTime first, last;
    };
    std::vector<OnLine> replies;
    std::vector<LinkTime> sent;
    port.onWrite = [&](const std::string &) {
        sent.push_back(clock.now());
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04X", unsigned(sent.size()));
        const std::string reply = test::wordReply("00", digits);
        const std::size_t half = reply.size() / 2;
        port.deliverBytewise(reply.substr(0, half), late, perChar);
        port.deliverBytewise(reply.substr(half), late + stall + perChar * int(half), perChar);
        replies.push_back(
            {clock.now() + late, clock.now() + late + stall + perChar * int(reply.size() - 1)});
    };
    if (noise > LinkTime::zero())
        port.noiseEvery(noise);
    int got = 0;
    constexpr int kRequests = 40;
    for (int k = 1; k <= kRequests; ++k) {
        const Reply r = link.exchange("00", "00FFWR0D001001", 4);
        if (r.kind != Reply::Kind::Data)
            continue;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04X", unsigned(k));
        QCOMPARE(r.data, std::string(digits));
        ++got;
    }
    QVERIFY2(got >= answered, qPrintable(QString::number(got)));
    for (std::size_t i = 0; i < sent.size(); ++i)
        for (std::size_t j = 0; j < replies.size(); ++j)
            QVERIFY2(!(replies[j].first <= sent[i] && sent[i] < replies[j].last),
                     qPrintable(QString("request %1 went out %2 us into the reply to request %3")
                                    .arg(i + 1)
                                    .arg((sent[i] - replies[j].first).count() / 1000)
                                    .arg(j + 1)));
}

void TestExchange::answerOwedToAnEarlierRequestIsNeverTakenForALaterOne_data()
{
    QTest::addColumn<Lateness>("lateness");
    QTest::addColumn<int>("answered"); // at least this many of the 30 requests get their answer
    // Whether an answer comes while a later request waits, and is dropped as the owed one.
    QTest::addColumn<bool>("owedInAWait");
    const LinkTime prompt = 10ms;
    const LinkTime never = -1ms;
    // More than two limits late, an answer comes while the next request waits for its own.
    QTest::newRow("prompt, then 2.1 s late")
        << Lateness{prompt, prompt, prompt, 2100ms} << 3 << true;
    QTest::newRow("prompt, then 2.5 s late")
        << Lateness{prompt, prompt, prompt, 2500ms} << 3 << true;
    QTest::newRow("prompt, then 3.0 s late")
        << Lateness{prompt, prompt, prompt, 3000ms} << 3 << false;
    QTest::newRow("lateness jumping up with two requests owed")
        << Lateness{prompt, prompt, prompt, 3500ms, 3900ms, 4500ms} << 3 << true;
    // A station late for a while, or one request lost: the answers are taken again once the
    // owed ones have come or can no longer come.
    QTest::newRow("2.5 s late twice, then prompt again")
        << Lateness{prompt, prompt, prompt, 2500ms, 2500ms, prompt} << 28 << true;
    // One request lost: at a station whose answers come quickly, the next quick answer is its
    // request's own; at a slower one it may be the lost request's late answer, and is dropped.
    QTest::newRow("one request never answered, then prompt")
        << Lateness{prompt, prompt, prompt, never, prompt} << 29 << false;
    QTest::newRow("one request never answered at a station answering in 0.2 s")
        << Lateness{200ms, 200ms, 200ms, never, 200ms} << 28 << true;
    QTest::newRow("1.5 s late once, then prompt")
        << Lateness{prompt, prompt, prompt, 1500ms, prompt} << 29 << false;
    // Late from its first answer on, as a station on a loaded line: none is ever its own in time.
    QTest::newRow("1.5 s late from the first") << Lateness{1500ms} << 0 << false;
    QTest::newRow("2.2 s late from the first") << Lateness{2200ms} << 0 << true;
    QTest::newRow("1.5 s late, then 2.2 s, then 1.6 s")
        << Lateness{1500ms, 2200ms, 1600ms, 2300ms, 1500ms} << 0 << true;
}

void TestExchange::answerOwedToAnEarlierRequestIsNeverTakenForALaterOne()
{
    // A station that answers in the order it was asked, one character at a time at 9600 baud,
    // each answer carrying the number of its request: every value returned is its own request's.
    QFETCH(Lateness, lateness);
    QFETCH(int, answered);
    QFETCH(bool, owedInAWait);
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    Link link(port, clock);
    const LinkTime perChar = port.characterTime();
    int owedTraced = 0;
    link.traceDropped = [&](std::string_view, Dropped why, LinkTime) {
        owedTraced += why == Dropped::Owed;
    };
    int sent = 0;
    LinkTime stationFree = clock.now();
    port.onWrite = [&](const std::string &) {
        const LinkTime late = lateness[std::min(std::size_t(sent), lateness.size() - 1)];
        ++sent;
        if (late < LinkTime::zero())
            return;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04X", unsigned(sent));
        const std::string reply = test::wordReply("00", digits);
        const LinkTime at = std::max(clock.now() + late, stationFree);
        port.deliverBytewise(reply, at - clock.now(), perChar);
        stationFree = at + perChar * int(reply.size());
    };
    int got = 0;
    for (int k = 1; k <= 30; ++k) {
        const Reply r = link.exchange("00", "00FFWR0D001001", 4);
        if (r.kind != Reply::Kind::Data)
            continue;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04X", unsigned(k));
        QVERIFY2(r.data == digits,
                 qPrintable(QString("request %1 got the answer to request %2")
                                .arg(k)
                                .arg(QString::fromStdString(r.data).toInt(nullptr, 16))));
        ++got;
    }
    QVERIFY2(got >= answered, qPrintable(QString::number(got)));
    QCOMPARE(link.owedAnswersDropped() > 0, owedInAWait);
    QCOMPARE(long(owedTraced), link.owedAnswersDropped());
}

void TestExchange::anotherStationsOwedAnswerHoldsNoAnswerBack()
{
    // Two stations on one line, asked in turn: 00 answers 2.5 s late, 05 at once. Each reply
    // names its station, so what 00 owes costs 05 none of its answers, and every value is its
    // own request's.
    FakeClock clock;
    FakePort port(clock);
    port.setPortOpen(true);
    Link link(port, clock);
    int sent = 0;
    port.onWrite = [&](const std::string &frame) {
        ++sent;
        const std::string station = frame.substr(1, 2);
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04X", unsigned(sent));
        port.deliver(test::wordReply(station, digits), station == "00" ? 2500ms : 10ms);
    };
    int fromLate = 0, fromPrompt = 0;
    for (int k = 1; k <= 40; ++k) {
        const std::string station = k % 2 ? "00" : "05";
        const Reply r = link.exchange(station, station + "FFWR0D001001", 4);
        if (r.kind != Reply::Kind::Data)
            continue;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04X", unsigned(k));
        QCOMPARE(r.data, std::string(digits));
        ++(station == "00" ? fromLate : fromPrompt);
    }
    QCOMPARE(fromLate, 0);
    QCOMPARE(fromPrompt, 20);
}

// Time comes from the fake clock and bytes from the fake port, so neither an application object
// nor an event loop is needed.
QTEST_APPLESS_MAIN(TestExchange)
#include "tst_exchange.moc"
