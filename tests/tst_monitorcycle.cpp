// The monitor cycle without a window: what each reply makes it show, when it lets the line
// settle, and that the settle always ends.

#include "fakeport.h"
#include "monitor/monitorcycle.h"
#include "replies.h"

#include <QTest>

using namespace orvane;
using namespace std::chrono_literals;
using monitor::MonitorCycle;
using monitor::PollSet;
using monitor::Shown;
using test::bitReply;
using test::FakeClock;
using test::FakePort;
using test::wordReply;

Q_DECLARE_METATYPE(PollSet)
Q_DECLARE_METATYPE(Shown)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

using device::PollWidth;
const PollSet kY7{"00FFBR0Y000701", "", PollWidth::Bit, device::deviceType("Y")};
const PollSet kD10{"00FFWR0D001001", "", PollWidth::Word, device::deviceType("D")};
const PollSet kD10Pair{"00FFWR0D001002", "", PollWidth::Dword, device::deviceType("D")};
const PollSet kC200{"00FFWR0CN20001", "00FFBR0CS20001", PollWidth::Dword, device::deviceType("C")};
const PollSet kT10{"00FFWR0TN01001", "00FFBR0TS01001", PollWidth::Word, device::deviceType("T")};

Shown value(const std::string &v)
{
    return {v, std::nullopt};
}
Shown caption(const std::string &c)
{
    return {std::nullopt, c};
}

// One station on the fake port: every request is answered from a table by the device field it
// names, after a short turnaround.
struct Line {
    FakeClock clock;
    FakePort port{clock};
    Link link{port, clock};
    MonitorCycle cycle{link};
    std::map<std::string, std::string> replies; // device field -> reply
    LinkTime turnaround = 5ms;

    Line()
    {
        port.setPortOpen(true);
        port.onWrite = [this](const std::string &frame) {
            for (const auto &[field, reply] : replies)
                if (frame.find(field) != std::string::npos && !reply.empty())
                    port.deliver(reply, turnaround);
        };
    }
    Shown step(const PollSet &set, bool decimal = true) { return cycle.step(set, decimal, "00"); }
};

} // namespace

class TestMonitorCycle : public QObject {
    Q_OBJECT
private slots:
    void decodes_data();
    void decodes();
    void pollSetWithoutKindSendsAndWaitsForNothing();
    void silentStationIsPolledAboutOnceASecond();
    void settleEndsOnceTheLineIsQuiet();
    void settleEndsWithinTheLimitOnAContinuousNoise();
    void noisyLineKeepsPolling();
    void lateAnswerAfterAChangeOfPollSetIsNotShown();
    void settleStepsAreShort();
    void stationSeenAnsweringLateIsNotReadOnePollBehind();
    void stationAnsweringAfterTheLimitIsNeverShown_data();
    void stationAnsweringAfterTheLimitIsNeverShown();
    void stationLateOnceRecovers();
    void lateAnswersAsTheLatenessChanges_data();
    void lateAnswersAsTheLatenessChanges();
    void stationBackFromSilence_data();
    void stationBackFromSilence();
    void lateAnswersNeverShownForAnotherRequest_data();
    void lateAnswersNeverShownForAnotherRequest();
    void strayCharacterInsideAReplyHoldsTheNextRequest_data();
    void strayCharacterInsideAReplyHoldsTheNextRequest();
};

void TestMonitorCycle::decodes_data()
{
    QTest::addColumn<PollSet>("set");
    QTest::addColumn<bool>("decimal");
    QTest::addColumn<QString>("valueReply");
    QTest::addColumn<QString>("contactReply");
    QTest::addColumn<Shown>("shown");
    QTest::addColumn<bool>("settles");
    QTest::addColumn<int>("requests");

    auto row = [](const char *name, PollSet set, bool decimal, std::string valueReply,
                  std::string contactReply, Shown shown, bool settles, int requests) {
        QTest::newRow(name) << set << decimal << QString::fromLatin1(valueReply)
                            << QString::fromLatin1(contactReply) << shown << settles << requests;
    };
    row("00FFBR0Y000701 off", kY7, true, bitReply("00", '0'), "", caption("SET"), false, 1);
    // Shown all the same, but the sum may be a stray character with the reply's end to come.
    row("00FFBR0Y000701 on, wrong sum", kY7, true,
        "\x02"
        "00FF1\x03"
        "ZZ",
        "", caption("RESET"), true, 1);
    row("00FFBR0Y000701 from station 01", kY7, true, bitReply("01", '1'), "", value("ONLINE ERROR"),
        true, 1);
    row("00FFWR0D001001 FFFF decimal", kD10, true, wordReply("00", "FFFF"), "", value("-1"), false,
        1);
    row("00FFWR0D001001 FFFF hexadecimal", kD10, false, wordReply("00", "FFFF"), "", value("FFFF"),
        false, 1);
    row("00FFWR0D001001 shifted by stray characters", kD10, true,
        ("ZZZ" + wordReply("00", "0064")).substr(0, 12), "", Shown{}, true, 1);
    row("00FFWR0D001001 NAK", kD10, true,
        "\x15"
        "00FF06",
        "", Shown{}, true, 1);
    row("00FFWR0D001002 E2400001, low word first", kD10Pair, true, wordReply("00", "E2400001"), "",
        value("123456"), false, 1);
    row("00FFWR0D001002 hexadecimal, high word first", kD10Pair, false, wordReply("00", "E2400001"),
        "", value("0001E240"), false, 1);
    row("00FFWR0CN20001 as received", kC200, true, wordReply("00", "0001E240"), bitReply("00", '1'),
        Shown{"123456", "RESET"}, false, 2);
    row("00FFWR0TN01001 then 00FFBR0TS01001", kT10, true, wordReply("00", "0032"),
        bitReply("00", '0'), Shown{"50", "SET"}, false, 2);
    row("00FFBR0TS01001 mismatch replaces the value", kT10, true, wordReply("00", "0032"),
        "\x15"
        "00FF06XX",
        value("ONLINE ERROR"), true, 2);
    row("00FFWR0TN01001 too long: no contact exchange", kT10, true, wordReply("00", "0032") + "X",
        bitReply("00", '1'), Shown{}, true, 1);
}

void TestMonitorCycle::decodes()
{
    QFETCH(PollSet, set);
    QFETCH(bool, decimal);
    QFETCH(QString, valueReply);
    QFETCH(QString, contactReply);
    QFETCH(Shown, shown);
    QFETCH(bool, settles);
    QFETCH(int, requests);

    Line l;
    const std::string valueField = set.strPollCmd.substr(7, 5);
    l.replies[valueField] = valueReply.toStdString();
    if (!set.strStateCmd.empty())
        l.replies[set.strStateCmd.substr(7, 5)] = contactReply.toStdString();
    const Shown got = l.step(set, decimal);
    QCOMPARE(got.value, shown.value);
    QCOMPARE(got.caption, shown.caption);
    QCOMPARE(l.cycle.state() == MonitorCycle::State::Settling, settles);
    QCOMPARE(int(l.port.writes().size()), requests);
    QCOMPARE(l.port.writes().front(), wire::requestFrame(set.strPollCmd));
}

void TestMonitorCycle::pollSetWithoutKindSendsAndWaitsForNothing()
{
    Line l;
    const LinkTime before = l.clock.now();
    const Shown got = l.step(PollSet{});
    QCOMPARE(l.port.writes(), std::vector<std::string>{wire::requestFrame("")});
    QVERIFY(got == Shown{});
    QCOMPARE(l.clock.now(), before);
}

void TestMonitorCycle::silentStationIsPolledAboutOnceASecond()
{
    Line l;
    std::vector<LinkTime> sent;
    l.port.onWrite = [&](const std::string &) { sent.push_back(l.clock.now()); };
    while (sent.size() < 4)
        l.step(kD10);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        const LinkTime gap = sent[i] - sent[i - 1];
        QVERIFY2(gap > 1s && gap <= 1200ms, qPrintable(QString::number(gap.count() / 1e6) + " ms"));
    }
}

void TestMonitorCycle::settleEndsOnceTheLineIsQuiet()
{
    Line l;
    l.replies["Y0007"] = bitReply("01", '1'); // another station: a mismatch, then a settle
    l.step(kY7);
    QVERIFY(l.cycle.state() == MonitorCycle::State::Settling);
    // Three stray characters 2 ms apart: the settle lasts until the line has been quiet for the
    // gap after the last of them.
    const LinkTime start = l.clock.now();
    for (int i = 1; i <= 3; ++i)
        l.port.deliver("Z", i * 2ms);
    l.replies["Y0007"] = bitReply("00", '0');
    Shown got;
    while (l.port.writes().size() < 2)
        got = l.step(kY7);
    const LinkTime polled = l.clock.now() - l.turnaround;
    const LinkTime gap = 5208us; // five characters of ten bits at 9600 baud
    QVERIFY(polled - start >= 6ms + gap);
    QVERIFY(polled - start <= 6ms + 2 * gap + 1ms);
    QCOMPARE(got.caption, std::optional<std::string>("SET"));
    QVERIFY(l.cycle.state() == MonitorCycle::State::Polling);
}

void TestMonitorCycle::settleEndsWithinTheLimitOnAContinuousNoise()
{
    Line l;
    l.replies["Y0007"] = bitReply("01", '1');
    l.step(kY7);
    const LinkTime start = l.clock.now();
    l.port.noiseEvery(1ms); // never quiet for a gap
    while (l.port.writes().size() < 2)
        l.step(kY7);
    const LinkTime settled = l.clock.now() - start;
    QVERIFY(settled > 1s && settled <= 1s + 25ms);
}

void TestMonitorCycle::noisyLineKeepsPolling()
{
    // One stray character every 0.4 s on a line whose station answers at once: a poll now and
    // then ends in a settle or a time-out, but the value keeps being read.
    Line l;
    l.replies["D0010"] = wordReply("00", "0064");
    l.port.noiseEvery(400ms);
    const LinkTime start = l.clock.now();
    int shown = 0;
    while (l.clock.now() - start < 10s)
        shown += l.step(kD10).value.has_value();
    const double polls = double(l.port.writes().size()) / 10;
    qInfo("%.1f polls a second, %d values shown in 10 s", polls, shown);
    QVERIFY(polls > 2);
    QVERIFY(shown > 20);
}

void TestMonitorCycle::lateAnswerAfterAChangeOfPollSetIsNotShown()
{
    // C200 polled, the station answers 1.3 s late; meanwhile the operator has switched to D10 in
    // 32 bits, whose reply has the same length.
    Line l;
    l.turnaround = 1300ms;
    l.replies["CN200"] = wordReply("00", "DEADBEEF");
    l.step(kC200);
    QVERIFY(l.cycle.state() == MonitorCycle::State::Settling);
    l.turnaround = 5ms;
    l.replies["CN200"].clear();
    l.replies["D0010"] = wordReply("00", "00010000");
    Shown got;
    while (!got.value)
        got = l.step(kD10Pair);
    QCOMPARE(*got.value, std::string("1"));
    QVERIFY(l.cycle.state() == MonitorCycle::State::Polling);
}

void TestMonitorCycle::settleStepsAreShort()
{
    // The window handles its events between two steps, so no step of a settle may block long,
    // not even while it waits for a late answer.
    Line l;
    l.step(kC200); // silent: times out
    LinkTime longest{};
    while (l.port.writes().size() < 2) {
        const LinkTime before = l.clock.now();
        l.step(kD10);
        if (l.port.writes().size() < 2)
            longest = std::max(longest, l.clock.now() - before);
    }
    QVERIFY(longest <= 25ms);
}

namespace {

// A station that answers one request at a time, each answer carrying the number of its request:
// an answer never starts before the one before it has left the line.
struct NumberingStation {
    Line &l;
    std::function<LinkTime(int request)> lateness;
    int request = 0;
    LinkTime busyUntil{};

    explicit NumberingStation(Line &line, std::function<LinkTime(int)> late)
        : l(line), lateness(std::move(late))
    {
        l.port.onWrite = [this](const std::string &) {
            ++request;
            char digits[5];
            std::snprintf(digits, sizeof digits, "%04X", request);
            const LinkTime at = std::max(l.clock.now() + lateness(request), busyUntil);
            busyUntil = at + 12 * l.port.characterTime();
            l.port.deliverAt(at, wordReply("00", digits));
        };
    }
};

} // namespace

void TestMonitorCycle::stationAnsweringAfterTheLimitIsNeverShown_data()
{
    QTest::addColumn<int>("promptFirst"); // requests answered in time before the station slows
    QTest::addColumn<LinkTime>("early");  // how long those answers take
    QTest::addColumn<LinkTime>("late");
    QTest::newRow("1.3 s from the first poll") << 0 << LinkTime(5ms) << LinkTime(1300ms);
    QTest::newRow("1.3 s after prompt answers") << 3 << LinkTime(5ms) << LinkTime(1300ms);
    QTest::newRow("1.1 s after prompt answers") << 3 << LinkTime(5ms) << LinkTime(1100ms);
    QTest::newRow("1.9 s from the first poll") << 0 << LinkTime(5ms) << LinkTime(1900ms);
    QTest::newRow("2.5 s after prompt answers") << 3 << LinkTime(5ms) << LinkTime(2500ms);
    // Answers that took most of the limit: the two requests that time out before the first late
    // answer comes are both owed theirs, and that answer lands early in a third request's wait.
    QTest::newRow("2.52 s after answers in 0.92 s, two requests owed")
        << 3 << LinkTime(920ms) << LinkTime(2520ms);
    QTest::newRow("2.4 s after answers in 0.7 s, two requests owed")
        << 3 << LinkTime(700ms) << LinkTime(2400ms);
}

void TestMonitorCycle::stationAnsweringAfterTheLimitIsNeverShown()
{
    // Once the station answers after the limit every time, every poll counts as a time-out:
    // nothing is shown, least of all the answer to an earlier request.
    QFETCH(int, promptFirst);
    QFETCH(LinkTime, early);
    QFETCH(LinkTime, late);
    Line l;
    NumberingStation st(l, [&](int request) { return request <= promptFirst ? early : late; });
    int shown = 0;
    const LinkTime start = l.clock.now();
    while (l.clock.now() - start < 30s) {
        const Shown got = l.step(kD10);
        if (!got.value)
            continue;
        ++shown;
        QVERIFY2(*got.value == std::to_string(st.request) && st.request <= promptFirst,
                 qPrintable(QString("showed %1 after request %2")
                                .arg(QString::fromStdString(*got.value))
                                .arg(st.request)));
    }
    QCOMPARE(shown, promptFirst);
    QVERIFY(st.request > 10);
}

void TestMonitorCycle::stationLateOnceRecovers()
{
    // One answer comes 1.3 s late, the rest at once: within a few polls the value is shown
    // again, and never the answer to another request.
    Line l;
    NumberingStation st(l, [](int request) { return request == 4 ? 1300ms : 5ms; });
    int firstShownAfter = 0;
    int lastShown = 0;
    while (st.request < 40) {
        const Shown got = l.step(kD10);
        if (!got.value)
            continue;
        QVERIFY2(*got.value == std::to_string(st.request),
                 qPrintable(QString("showed %1 after request %2")
                                .arg(QString::fromStdString(*got.value))
                                .arg(st.request)));
        lastShown = st.request;
        if (lastShown > 4 && firstShownAfter == 0)
            firstShownAfter = lastShown;
    }
    QVERIFY2(firstShownAfter > 4 && firstShownAfter <= 8,
             qPrintable(QString::number(firstShownAfter)));
    QCOMPARE(lastShown, 40);
}

void TestMonitorCycle::lateAnswersAsTheLatenessChanges_data()
{
    // Requests first..last are answered `late`, the others at once.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<LinkTime>("late");
    QTest::addColumn<LinkTime>("later"); // the answer to the request after last
    // The late answer to a request taken for unanswered pays for none of those owed theirs.
    QTest::newRow("two answers 2.2 s late, one 2.25 s")
        << 4 << 5 << LinkTime(2200ms) << LinkTime(2250ms);
    // The lateness grows while the cycle waits for the answer of a request whose own answer may
    // have been taken already.
    QTest::newRow("four answers 2.635 s late, one 2.843 s")
        << 4 << 7 << LinkTime(2635ms) << LinkTime(2843ms);
}

void TestMonitorCycle::lateAnswersAsTheLatenessChanges()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(LinkTime, late);
    QFETCH(LinkTime, later);
    Line l;
    NumberingStation st(l, [&](int request) {
        return request < first || request > last + 1 ? LinkTime(5ms)
               : request <= last                     ? late
                                                     : later;
    });
    int shown = 0;
    while (st.request < 30) {
        const Shown got = l.step(kD10);
        if (!got.value)
            continue;
        ++shown;
        QVERIFY2(*got.value == std::to_string(st.request),
                 qPrintable(QString("showed %1 after request %2")
                                .arg(QString::fromStdString(*got.value))
                                .arg(st.request)));
    }
    QVERIFY(shown > 10);
}

void TestMonitorCycle::stationBackFromSilence_data()
{
    QTest::addColumn<LinkTime>("answers"); // how long the station's answers take
    // How many requests after the station is back may go by before one's answer is shown.
    QTest::addColumn<int>("shownWithin");
    // A station whose answers come within a small part of the limit and then none at all went
    // silent: it owes nothing, and the first answer after it is back is shown.
    QTest::newRow("answers in 5 ms") << LinkTime(5ms) << 1;
    // One whose answers take a good part of the limit may only be late: the first answer after
    // it is back is not shown while its unanswered requests are owed theirs; once no other
    // answer has followed it, it was its own request's, and the next is shown.
    QTest::newRow("answers in 0.3 s") << LinkTime(300ms) << 2;
    QTest::newRow("answers in 0.92 s") << LinkTime(920ms) << 2;
}

void TestMonitorCycle::stationBackFromSilence()
{
    // Requests 4 to 8 get nothing; the others are answered, each with the number of its request.
    QFETCH(LinkTime, answers);
    QFETCH(int, shownWithin);
    Line l;
    int request = 0;
    l.port.onWrite = [&](const std::string &) {
        ++request;
        char digits[5];
        std::snprintf(digits, sizeof digits, "%04X", request);
        if (request < 4 || request > 8)
            l.port.deliver(wordReply("00", digits), answers);
    };
    int firstShownAfter = 0;
    while (firstShownAfter == 0 && request < 30) {
        const Shown got = l.step(kD10);
        if (!got.value)
            continue;
        QVERIFY2(*got.value == std::to_string(request),
                 qPrintable(QString("showed %1 after request %2")
                                .arg(QString::fromStdString(*got.value))
                                .arg(request)));
        if (request > 8)
            firstShownAfter = request;
    }
    QVERIFY2(firstShownAfter > 8 && firstShownAfter < 9 + shownWithin,
             qPrintable(QString::number(firstShownAfter)));
}

void TestMonitorCycle::strayCharacterInsideAReplyHoldsTheNextRequest_data()
{
    QTest::addColumn<PollSet>("set");
    QTest::addColumn<int>("strayAfter"); // the stray character comes after this many of the reply
    QTest::addColumn<QString>("shown");  // what the poll with the stray character shows
    QTest::newRow("<STX>00FF0Z064<ETX>B9: in the data") << kD10 << 6 << "";
    QTest::newRow("<STX>00FF0064<ETX>ZB9: before the sum") << kD10 << 10 << "100";
    QTest::newRow("<STX>00FF0064<ETX>BZ9: inside the sum") << kD10 << 11 << "100";
    QTest::newRow("Z<STX>00FF0064<ETX>B9: ahead of it") << kD10 << 0 << "";
    QTest::newRow("<STX>00FF1<ETX>Z20: a bit reply, before the sum") << kY7 << 7 << "";
    QTest::newRow("<STX>00FF0032<ETX>ZB4, a timer's value: no contact exchange yet")
        << kT10 << 10 << "50";
}

void TestMonitorCycle::strayCharacterInsideAReplyHoldsTheNextRequest()
{
    // The station answers one character at a time at 9600 baud; a stray character on the line
    // comes inside the first reply, so the count is met one character before the reply's end.
    // Whatever that poll shows, no request goes out before the reply's last character is in.
    QFETCH(PollSet, set);
    QFETCH(int, strayAfter);
    QFETCH(QString, shown);
    Line l;
    const LinkTime perChar = l.port.characterTime();
    std::vector<LinkTime> sent;
    LinkTime replyEnd{};
    l.port.onWrite = [&](const std::string &frame) {
        sent.push_back(l.clock.now());
        const std::string r = set.width == PollWidth::Bit || frame.find("TS") != std::string::npos
                                  ? bitReply("00", '1')
                                  : wordReply("00", set == kT10 ? "0032" : "0064");
        l.port.deliverBytewise(r, 5ms, perChar);
        if (sent.size() == 1) {
            l.port.deliver("Z", 5ms + perChar * strayAfter - perChar / 2);
            replyEnd = l.clock.now() + 5ms + perChar * int(r.size() - 1);
        }
    };
    const Shown first = l.step(set);
    QCOMPARE(QString::fromStdString(first.value.value_or("")), shown);
    while (sent.size() < 2)
        l.step(set);
    QVERIFY2(sent[1] >= replyEnd,
             qPrintable(QString("%1 us early").arg((replyEnd - sent[1]).count() / 1000)));
    // The line is quiet again: the next polls are answered and shown as usual.
    Shown later;
    for (int i = 0; i < 3; ++i)
        later = l.step(set);
    if (set.width != PollWidth::Bit)
        QVERIFY(later.value.has_value());
    QVERIFY(l.cycle.state() == MonitorCycle::State::Polling);
}

QTEST_APPLESS_MAIN(TestMonitorCycle)
#include "tst_monitorcycle.moc"

void TestMonitorCycle::stationSeenAnsweringLateIsNotReadOnePollBehind()
{
    // Each answer carries the number of its request. The first comes just after the limit, the
    // rest later still: once the station has been seen answering late, the cycle waits for the
    // answer of a request that timed out instead of taking it for the next one.
    Line l;
    int request = 0;
    l.port.onWrite = [&](const std::string &) {
        ++request;
        char digits[5];
        std::snprintf(digits, sizeof digits, "%04X", request);
        l.port.deliver(wordReply("00", digits), request == 1 ? 1050ms : 1600ms);
    };
    const LinkTime start = l.clock.now();
    while (l.clock.now() - start < 20s) {
        const Shown got = l.step(kD10);
        QVERIFY2(!got.value || *got.value == std::to_string(request),
                 qPrintable(QString("showed the answer to request %1 for request %2")
                                .arg(QString::fromStdString(*got.value))
                                .arg(request)));
    }
    QVERIFY(request > 5);
}

void TestMonitorCycle::lateAnswersNeverShownForAnotherRequest_data()
{
    // After three prompt answers every answer takes `late`, its characters a millisecond apart.
    QTest::addColumn<LinkTime>("late");
    QTest::addColumn<LinkTime>("noise"); // a stray character this often; 0: none
    // The settle after a time-out ends while the answer is on the line: its rest would be taken
    // by the next request.
    QTest::newRow("1.99 s: begun as the settle ends") << LinkTime(1990ms) << LinkTime(0);
    // Later than the settle awaits until the station has been seen this late: each answer would
    // be the next request's.
    QTest::newRow("2.05 s: past the settle") << LinkTime(2050ms) << LinkTime(0);
    QTest::newRow("2.05 s, a stray character every 0.4 s") << LinkTime(2050ms) << LinkTime(400ms);
    QTest::newRow("2.3 s, a stray character every 0.4 s") << LinkTime(2300ms) << LinkTime(400ms);
}

void TestMonitorCycle::lateAnswersNeverShownForAnotherRequest()
{
    // A value shown is the answer to the request just made, never an earlier one's.
    QFETCH(LinkTime, late);
    QFETCH(LinkTime, noise);
    Line l;
    l.port.noiseEvery(noise);
    int request = 0;
    l.port.onWrite = [&](const std::string &) {
        ++request;
        char digits[5];
        std::snprintf(digits, sizeof digits, "%04X", request);
        l.port.deliverBytewise(wordReply("00", digits), request <= 3 ? 5ms : late, 1ms);
    };
    const LinkTime start = l.clock.now();
    while (l.clock.now() - start < 60s) {
        const Shown got = l.step(kD10);
        if (got.value)
            QVERIFY2(*got.value == std::to_string(request),
                     qPrintable(QString("showed %1 after request %2")
                                    .arg(QString::fromStdString(*got.value))
                                    .arg(request)));
    }
    QVERIFY(request > 10);
}
