/*
 * Checks, with data-driven Qt tests, how runs of PLC device points become protocol request bodies
 * and how reply data becomes printed values. Read rows go through planRead, which expands a run
 * into typed points and then plans the requests; write rows go through planWrite and planBit.
 * Helpers in the unnamed namespace turn a row's text into addresses and typings, and join a plan's
 * bodies into one string, so one comparison covers the content, number and order of the requests.
 * In the planning tests an expected text starting with '!' means that no plan may come back and
 * that the rest must appear in the reason.
 */
#include "cli/output.h"
#include "cli/plan.h"
#include "poll/poller.h"

#include <QTest>

using namespace orvane;
using namespace orvane::cli;

// Runs of points into requests: the bodies, written out by hand from the protocol's request
// table, and the refusals of runs that no request may carry.
class TestCliPlan : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs each slot with the one of the same name plus _data: the _data slot runs first
    // and fills the table, then the test slot runs once for each row. Renaming one of a pair
    // without the other breaks the link.
    void reads_data();
    void reads();
    void writes_data();
    void writes();
    void bits_data();
    void bits();
    void decode_data();
    void decode();
    void typedReads_data();
    void typedReads();
    void typedWrites_data();
    void typedWrites();
    void seriesLimits_data();
    void seriesLimits();
};

namespace {

// A read as orvane-link makes it: the points of DEV COUNT under the typing, planned.
std::optional<poll::PollPlan> planRead(const device::Address &first, int count,
                                       const Typing &typing, std::string &why,
                                       device::Series series = device::kDefaultSeries)
{
    // A run can be refused here, while its points are made, or below, while they are planned. Both
    // steps report through the same why, so callers need not know which one refused.
    const auto points = poll::typedPoints("00", first, count, typing, series, why);
    if (!points)
        return std::nullopt;
    // The series is passed to both steps and must be the same in each: it bears on which devices
    // exist as well as on how much one request carries.
    return poll::plan(*points, {}, why, series);
}

// Shares its name with the bool column of several tests, where the local variable hides it; those
// tests therefore call it as ::dword.
Typing dword(bool on)
{
    Typing t;
    t.dword = on;
    return t;
}

// The points of the plan's first request as read prints them.
QString decoded(const poll::PollPlan &plan, const QByteArray &data, bool hex)
{
    // Only request 0 is decoded, so data must be the reply to that request alone. A refused reply
    // becomes "!", the same mark the tables use.
    const auto v = poll::decodeReply(plan, 0, data.toStdString());
    if (!v)
        return "!";
    QStringList got;
    const auto &r = plan.requests[0];
    for (std::size_t k = 0; k < r.points.size(); ++k) {
        // Two index steps: k is the position within the request and its reply, and r.points[k] is
        // the position in the plan's whole point list. Using k directly on plan.points would name
        // the wrong device whenever the two orders differ.
        const auto &p = plan.points[r.points[k]];
        // A point can lack a value even when the reply as a whole was accepted; it prints as
        // "none" instead of being dereferenced.
        got << QString::fromStdString(p.address.name()) + "=" +
                   ((*v)[k] ? QString::fromStdString(pointValueText(p.type, *(*v)[k], hex))
                            : QString("none"));
    }
    return got.join(' ');
}

// The bodies are joined by one space in request order, so a missing, extra or reordered request
// makes the comparison fail just as a wrong digit does.
QString bodies(const poll::PollPlan &plan)
{
    QStringList s;
    for (const auto &r : plan.requests)
        s << QString::fromStdString(r.body);
    return s.join(' ');
}

// The same joining for the plans of planWrite and planBit, which are of a different type from the
// read plans.
QString bodies(const Plan &plan)
{
    QStringList s;
    for (const auto &r : plan.requests)
        s << QString::fromStdString(r.body);
    return s.join(' ');
}

// The result is dereferenced without a check, so a row must name a device that parses. Parsing has
// to accept addresses beyond a device's range too: the row for X400 expects its refusal from
// planBit, not from here.
device::Address address(const QString &text)
{
    return *device::parseAddress(text.toStdString());
}

// --type and --word-order as the command line gives them ("" for not given).
Typing typing(const QString &type, const QString &order)
{
    // An empty text leaves the field as Typing sets it, which is not the same as naming the
    // default. D10 as uint16 with no order is read, while D10 with "low-first" and no type is
    // refused over --word-order.
    Typing t;
    if (!type.isEmpty())
        t.type = valueTypeNamed(type.toStdString());
    if (!order.isEmpty())
        t.order = *wordOrderNamed(order.toStdString());
    return t;
}

} // namespace

void TestCliPlan::reads_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("dword");
    // The bodies, or "!" and a part of the refusal.
    QTest::addColumn<QString>("expect");
    QTest::newRow("D10") << "D10" << 1 << false << "00FFWR0D001001";
    // Device numbers are written in decimal and counts in hexadecimal: 0x40 is 64 words from D0,
    // then 0x24 is 36 words from D64.
    QTest::newRow("D0 100: 64 and 36 words")
        << "D0" << 100 << false << "00FFWR0D000040 00FFWR0D006424";
    QTest::newRow("D0 64 in one") << "D0" << 64 << false << "00FFWR0D000040";
    // Twenty words would fit in one request, but none may run across D8000: 0x0A words cover D7990
    // to D7999 and another 0x0A start at D8000.
    QTest::newRow("D7990 20 split at D8000")
        << "D7990" << 20 << false << "00FFWR0D79900A 00FFWR0D80000A";
    // The run would end at D8519. It is refused whole, naming the first device that is missing,
    // rather than cut down to the part that exists.
    QTest::newRow("D8500 20 past the end") << "D8500" << 20 << false
                                           << "!D8512 does not exist (an FX3U has D0-D7999, "
                                              "D8000-D8511)";
    // Counters below C200 hold 16 bits and those from C200 hold 32, so their values differ in
    // width and cannot share a request.
    QTest::newRow("C198 4 split at C200")
        << "C198" << 4 << false << "00FFWR0CN19802 00FFWR0CN20002";
    // The count is in counters, not words. A 32-bit counter takes two words, so the limit of 64
    // words is reached at 32 counters (0x20), and the other 8 follow from C232.
    QTest::newRow("C200 40: 32 and 8 points")
        << "C200" << 40 << false << "00FFWR0CN20020 00FFWR0CN23208";
    QTest::newRow("C250 10 past the end") << "C250" << 10 << false << "!C256 does not exist";
    QTest::newRow("T5 value") << "T5" << 1 << false << "00FFWR0TN00501";
    QTest::newRow("T510 3 past the end") << "T510" << 3 << false << "!T512 does not exist";
    QTest::newRow("TS0 3 contacts") << "TS0" << 3 << false << "00FFBR0TS00003";
    // Bits go as words of 16 where that takes less line time.
    QTest::newRow("M0 300 in 19 words") << "M0" << 300 << false << "00FFWR0M000013";
    // Words of bits start at multiples of 16, and 7664 is 479 * 16. The word from M7664 ends at
    // M7679 and so holds all of M7670 to M7679.
    QTest::newRow("M7670 10 in the word from M7664") << "M7670" << 10 << false << "00FFWR0M766401";
    // Three bits are cheaper to ask for as they are than as a word, so this row keeps the other
    // side of the choice in place.
    QTest::newRow("M7670 3 as bits") << "M7670" << 3 << false << "00FFBR0M767003";
    QTest::newRow("M7600 100 into the gap") << "M7600" << 100 << false << "!M7680 does not exist";
    // X numbers are octal: X370 is point 248 and X360 is point 240, which is 15 * 16. The word
    // therefore covers X360 to X377, with the eight wanted points in its upper half.
    QTest::newRow("X370 8 in the word from X360 (octal)")
        << "X370" << 8 << false << "00FFWR0X036001";
    // X377 is the 256th point, so the 300 asked for run out at the next octal number, X400.
    QTest::newRow("X0 300 past X377") << "X0" << 300 << false << "!X400 does not exist";
    // The count given is in pairs, while the body counts words: 2 pairs are 4 words.
    QTest::newRow("D10 2 pairs") << "D10" << 2 << true << "00FFWR0D001004";
    // 40 pairs are 80 words: 0x40 (64 words, 32 pairs) from D0, then 0x10 (16 words, 8 pairs) from
    // D64.
    QTest::newRow("D0 40 pairs: 32 and 8") << "D0" << 40 << true << "00FFWR0D000040 00FFWR0D006410";
    // Here the block boundary falls between two pairs, D7998/D7999 and D8000/D8001, so the run can
    // be split. In the next row it falls inside a pair, and that is refused.
    QTest::newRow("D7998 2 pairs split at D8000")
        << "D7998" << 2 << true << "00FFWR0D799802 00FFWR0D800002";
    QTest::newRow("D7999 pair across blocks") << "D7999" << 1 << true << "!no register pair";
    QTest::newRow("T5 pair refused") << "T5" << 1 << true << "!--dword";
    QTest::newRow("count 0") << "D10" << 0 << false << "!nothing to read";
    QTest::newRow("count -1") << "D10" << -1 << false << "!nothing to read";
    // The most a command line can ask for reaches past every device's range.
    QTest::newRow("D0 10000 past the end") << "D0" << 10000 << false << "!D8512 does not exist";
    QTest::newRow("M0 10000 into the gap") << "M0" << 10000 << false << "!M7680 does not exist";
    QTest::newRow("C200 pair refused") << "C200" << 1 << true << "!--dword";
}

void TestCliPlan::reads()
{
    QFETCH(QString, first);
    QFETCH(int, count);
    QFETCH(bool, dword);
    QFETCH(QString, expect);
    std::string why;
    const auto plan = planRead(address(first), count, ::dword(dword), why);
    // The rest of the text need only occur somewhere in the reason, so a row can quote just the
    // part that matters.
    if (expect.startsWith('!')) {
        QVERIFY(!plan);
        QVERIFY2(QString::fromStdString(why).contains(expect.mid(1)), why.c_str());
        return;
    }
    // A failed QVERIFY2 returns from the test, so the dereferences of plan below are reached only
    // when there is a plan.
    QVERIFY2(plan, why.c_str());
    QCOMPARE(bodies(*plan), expect);
    // A register pair counts as one point, so this holds for the dword rows too.
    QCOMPARE(int(plan->points.size()), count);
    // Each point must be carried by exactly one request. The bodies alone cannot show this: a
    // point left out of r.points, or listed twice, would still give the right text.
    std::vector<int> carried(plan->points.size(), 0);
    for (const auto &r : plan->requests)
        for (std::size_t pi : r.points)
            ++carried[pi];
    QCOMPARE(carried, std::vector<int>(plan->points.size(), 1));
}

void TestCliPlan::writes_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<bool>("dword");
    QTest::addColumn<QString>("expect"); // the bodies, or "!" and a part of the refusal
    const QString ones64 = QString("0001").repeated(64);
    QTest::newRow("D10 100") << "D10" << QStringList{"100"} << false << "00FFWW0D0010010064";
    // Each value becomes four hexadecimal digits: -1 is FFFF in two's complement, 0x1F is 001F and
    // 32767 is 7FFF, the highest a signed word takes.
    QTest::newRow("D10 three values")
        << "D10" << QStringList{"-1", "0x1F", "32767"} << false << "00FFWW0D001003FFFF001F7FFF";
    QTest::newRow("D0 70 values: 64 and 6")
        << "D0" << QStringList(70, "1") << false
        << "00FFWW0D000040" + ones64 + " 00FFWW0D006406" + QString("0001").repeated(6);
    // A bad value is reported with the device it was meant for, the second value from D10 being
    // D11. One bad value refuses the whole run, so no plan exists that would write the good ones.
    QTest::newRow("second value out of range")
        << "D10" << QStringList{"100", "32768"} << false << "!D11: bad value '32768'";
    QTest::newRow("last value text")
        << "D10" << QStringList{"1", "2", "abc"} << false << "!D12: bad value 'abc'";
    QTest::newRow("T5 0x10000") << "T5" << QStringList{"0x10000"} << false << "!T5: bad value";
    // 100000 is 0x000186A0. A register pair sends its low word first, so 86A0 goes to D10 and 0001
    // to D11.
    QTest::newRow("D10 pair 100000, low word first")
        << "D10" << QStringList{"100000"} << true << "00FFWW0D00100286A00001";
    QTest::newRow("D10 pair -1") << "D10" << QStringList{"-1"} << true << "00FFWW0D001002FFFFFFFF";
    // One above the highest signed 32-bit value. Without a type a pair is signed, so it is refused
    // rather than wrapped to a negative number.
    QTest::newRow("D10 pair 2147483648")
        << "D10" << QStringList{"2147483648"} << true << "!D10: bad value";
    // 123456 is 0x0001E240. Unlike a pair of D registers, a 32-bit counter is sent as one number,
    // most significant digits first.
    QTest::newRow("C200 123456") << "C200" << QStringList{"123456"} << false
                                 << "00FFWW0CN200010001E240";
    // The neighbours differ in width: C199 takes four digits and C200 eight, so each gets a
    // request of its own.
    QTest::newRow("C199 and C200 apart")
        << "C199" << QStringList{"1", "2"} << false << "00FFWW0CN199010001 00FFWW0CN2000100000002";
    QTest::newRow("C199 takes 16 bits")
        << "C199" << QStringList{"65536"} << false << "!C199: bad value";
    // A bit write carries one character a point after the count: 03, then 1, 0, 1.
    QTest::newRow("Y0 bits") << "Y0" << QStringList{"1", "0", "1"} << false << "00FFBW0Y000003101";
    QTest::newRow("Y0 bit 2") << "Y0" << QStringList{"1", "2"} << false << "!Y1: bad value '2'";
    // Bit writes have their own limit, 160 (0xA0) points here. The remaining 10 start at M160, and
    // the bits stay bits instead of being packed into words as a long read is.
    QTest::newRow("M0 170 bits: 160 and 10")
        << "M0" << QStringList(170, "1") << false
        << "00FFBW0M0000A0" + QString(160, '1') + " 00FFBW0M01600A" + QString(10, '1');
    QTest::newRow("D8511 past the end")
        << "D8511" << QStringList{"1", "2"} << false << "!D8512 does not exist";
    QTest::newRow("no values") << "D10" << QStringList{} << false << "!no value";
    // 10000 values are taken as far as the devices go; one more is refused before any device is
    // looked at.
    QTest::newRow("10000 values") << "D0" << QStringList(10000, "1") << false
                                  << "!D8512 does not exist";
    QTest::newRow("10001 values") << "D0" << QStringList(10001, "1") << false
                                  << "!too many values (at most 10000)";
}

void TestCliPlan::writes()
{
    QFETCH(QString, first);
    QFETCH(QStringList, values);
    QFETCH(bool, dword);
    QFETCH(QString, expect);
    std::vector<std::string> v;
    for (const auto &s : values)
        v.push_back(s.toStdString());
    std::string why;
    // Values go in as the text of the command line, so this covers their parsing and range checks
    // as well as the split into requests.
    const auto plan = planWrite("00", address(first), v, dword, why);
    if (expect.startsWith('!')) {
        QVERIFY(!plan);
        QVERIFY2(QString::fromStdString(why).contains(expect.mid(1)), why.c_str());
        return;
    }
    QVERIFY2(plan, why.c_str());
    QCOMPARE(bodies(*plan), expect);
    // The plan keeps one entry for each value given, however many requests the values are spread
    // over.
    QCOMPARE(plan->values.size(), v.size());
}

void TestCliPlan::bits_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("expect");
    // The last three characters are the count 01 and the state: 011 sets the point, 010 in the
    // next row resets it.
    QTest::newRow("set Y7") << "Y7" << true << "00FFBW0Y0007011";
    QTest::newRow("reset TS5") << "TS5" << false << "00FFBW0TS005010";
    QTest::newRow("set M8000") << "M8000" << true << "00FFBW0M8000011";
    QTest::newRow("set X400 past the end") << "X400" << true << "!X400 does not exist";
    // T5 names the timer's value, which is a word. Its contact is TS5, and the refusal must point
    // the user to that name.
    QTest::newRow("set T5 is no bit") << "T5" << true << "!give TS5";
    QTest::newRow("set D10 is no bit") << "D10" << true << "!one bit";
}

void TestCliPlan::bits()
{
    QFETCH(QString, device);
    QFETCH(bool, on);
    QFETCH(QString, expect);
    std::string why;
    const auto plan = planBit("00", address(device), on, why);
    if (expect.startsWith('!')) {
        QVERIFY(!plan);
        QVERIFY2(QString::fromStdString(why).contains(expect.mid(1)), why.c_str());
        return;
    }
    QVERIFY2(plan, why.c_str());
    QCOMPARE(bodies(*plan), expect);
}

void TestCliPlan::decode_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("dword");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expect"); // names=values in hexadecimal, or "!" refused
    QTest::newRow("D10 two words")
        << "D10" << 2 << false << QByteArray("0064FFFB") << "D10=0x0064 D11=0xFFFB";
    // The first word received is the low one: 0081 from D10 and FFFB from D11 make 0xFFFB0081.
    QTest::newRow("D10 pair, low word first")
        << "D10" << 1 << true << QByteArray("0081FFFB") << "D10=0xFFFB0081";
    QTest::newRow("C200 most significant first")
        << "C200" << 1 << false << QByteArray("0001E240") << "C200=0x0001E240";
    // Names must count in octal, so the point after X7 is X10.
    QTest::newRow("X6 octal names") << "X6" << 3 << false << QByteArray("101") << "X6=1 X7=0 X10=1";
    // A is a valid hexadecimal digit but not a bit: only 0 and 1 may stand in a bit reply.
    QTest::newRow("bit A") << "X0" << 3 << false << QByteArray("1A1") << "!";
    QTest::newRow("lower-case digits") << "D10" << 1 << false << QByteArray("00ff") << "!";
    QTest::newRow("not hexadecimal") << "D10" << 1 << false << QByteArray("00G4") << "!";
    // The length must match exactly, four digits for one word. Both a short and a long reply are
    // refused rather than padded or cut.
    QTest::newRow("a digit short") << "D10" << 1 << false << QByteArray("064") << "!";
    QTest::newRow("a digit over") << "D10" << 1 << false << QByteArray("00640") << "!";
}

void TestCliPlan::decode()
{
    QFETCH(QString, first);
    QFETCH(int, count);
    QFETCH(bool, dword);
    QFETCH(QByteArray, data);
    QFETCH(QString, expect);
    std::string why;
    const auto plan = planRead(address(first), count, ::dword(dword), why);
    // Rows here must fit in one request, since decoded looks at the first one only.
    QVERIFY(plan && plan->requests.size() == 1);
    QCOMPARE(decoded(*plan, data, true), expect);
}

void TestCliPlan::typedReads_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("data");
    // What read prints, or "!" and a part of the refusal.
    QTest::addColumn<QString>("expect");
    // The same reply is read in this row and the next: FFFF and 8000 are 65535 and 32768 unsigned,
    // but -1 and -32768 signed.
    QTest::newRow("D10 uint16") << "D10" << 2 << "uint16"
                                << ""
                                << "00FFWR0D001002" << QByteArray("FFFF8000")
                                << "D10=65535 D11=32768";
    QTest::newRow("D10 int16") << "D10" << 2 << "int16"
                               << ""
                               << "00FFWR0D001002" << QByteArray("FFFF8000") << "D10=-1 D11=-32768";
    // The nearest float32 to 0.1 is 0x3DCCCCCD, received low word first as CCCD 3DCC; -2.5 is
    // 0xC0200000, received as 0000 C020. Each value fills two registers, so the second is named
    // D22.
    QTest::newRow("D20 float32 low-first")
        << "D20" << 2 << "float32"
        << ""
        << "00FFWR0D002004" << QByteArray("CCCD3DCC0000C020") << "D20=0.1 D22=-2.5";
    QTest::newRow("D20 float32 high-first")
        << "D20" << 2 << "float32"
        << "high-first"
        << "00FFWR0D002004" << QByteArray("3DCCCCCDC0200000") << "D20=0.1 D22=-2.5";
    // Low word 0000 and high word FFFF make 0xFFFF0000, which is 4294901760. Reading the words in
    // the wrong order would give 65535.
    QTest::newRow("D20 uint32 low-first")
        << "D20" << 1 << "uint32"
        << "low-first"
        << "00FFWR0D002002" << QByteArray("0000FFFF") << "D20=4294901760";
    QTest::newRow("D20 int32 high-first")
        << "D20" << 1 << "int32"
        << "high-first"
        << "00FFWR0D002002" << QByteArray("0001E240") << "D20=123456";
    QTest::newRow("T5 uint16") << "T5" << 1 << "uint16"
                               << ""
                               << "00FFWR0TN00501" << QByteArray("FFFE") << "T5=65534";
    QTest::newRow("C200 uint32") << "C200" << 1 << "uint32"
                                 << ""
                                 << "00FFWR0CN20001" << QByteArray("FFFFFFFE") << "C200=4294967294";
    // Empty data means that only the bodies are compared; this plan has two requests, and a reply
    // to the first alone would not cover the run.
    QTest::newRow("D0 40 float32 in two requests")
        << "D0" << 40 << "float32"
        << ""
        << "00FFWR0D000040 00FFWR0D006410" << QByteArray() << "";
    QTest::newRow("C200 float32 refused") << "C200" << 1 << "float32"
                                          << ""
                                          << "" << QByteArray() << "!C200 is a 32-bit counter";
    QTest::newRow("C199 2 uint32 refused") << "C199" << 2 << "uint32"
                                           << ""
                                           << "" << QByteArray() << "!register pairs of D only";
    QTest::newRow("T5 float32 refused") << "T5" << 1 << "float32"
                                        << ""
                                        << "" << QByteArray() << "!--type float32 reads";
    QTest::newRow("X0 uint16 refused") << "X0" << 1 << "uint16"
                                       << ""
                                       << "" << QByteArray() << "!not to the bit X0";
    // An order is refused wherever there is no register pair to apply it to, instead of being
    // ignored: for single words, without a type, and for 32-bit counters.
    QTest::newRow("word order of words refused") << "D10" << 1 << "uint16"
                                                 << "high-first"
                                                 << "" << QByteArray() << "!--word-order";
    QTest::newRow("word order without a type refused") << "D10" << 1 << ""
                                                       << "low-first"
                                                       << "" << QByteArray() << "!--word-order";
    QTest::newRow("word order of a counter refused") << "C200" << 1 << "int32"
                                                     << "high-first"
                                                     << "" << QByteArray() << "!--word-order";
}

void TestCliPlan::typedReads()
{
    QFETCH(QString, first);
    QFETCH(int, count);
    QFETCH(QString, type);
    QFETCH(QString, order);
    QFETCH(QString, body);
    QFETCH(QByteArray, data);
    QFETCH(QString, expect);
    std::string why;
    const auto plan = planRead(address(first), count, typing(type, order), why);
    if (expect.startsWith('!')) {
        QVERIFY(!plan);
        QVERIFY2(QString::fromStdString(why).contains(expect.mid(1)), why.c_str());
        return;
    }
    QVERIFY2(plan, why.c_str());
    QCOMPARE(bodies(*plan), body);
    // An empty expected text could never match decoded points, so rows without reply data must
    // stop here.
    if (data.isEmpty())
        return;
    QCOMPARE(decoded(*plan, data, false), expect);
}

void TestCliPlan::typedWrites_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("expect"); // the bodies, or "!" and a part of the refusal
    QTest::newRow("D20 float32 0.1 low-first") << "D20" << QStringList{"0.1"} << "float32"
                                               << ""
                                               << "00FFWW0D002002CCCD3DCC";
    QTest::newRow("D20 float32 0.1 high-first") << "D20" << QStringList{"0.1"} << "float32"
                                                << "high-first"
                                                << "00FFWW0D0020023DCCCCCD";
    // 1 is 0x3F800000, sent as 0000 3F80, and -2.5 is 0xC0200000, sent as 0000 C020. The count 04
    // is in words, two for each value.
    QTest::newRow("D20 float32 1 and -2.5") << "D20" << QStringList{"1", "-2.5"} << "float32"
                                            << ""
                                            << "00FFWW0D00200400003F800000C020";
    QTest::newRow("D20 uint32 4294967295") << "D20" << QStringList{"4294967295"} << "uint32"
                                           << ""
                                           << "00FFWW0D002002FFFFFFFF";
    QTest::newRow("D20 int32 123456 high-first") << "D20" << QStringList{"123456"} << "int32"
                                                 << "high-first"
                                                 << "00FFWW0D0020020001E240";
    QTest::newRow("D10 uint16 65535") << "D10" << QStringList{"65535"} << "uint16"
                                      << ""
                                      << "00FFWW0D001001FFFF";
    QTest::newRow("C200 uint32 4294967295") << "C200" << QStringList{"4294967295"} << "uint32"
                                            << ""
                                            << "00FFWW0CN20001FFFFFFFF";
    // An unsigned type takes no negative value: -1 is refused, not stored as FFFF.
    QTest::newRow("D10 uint16 -1 refused") << "D10" << QStringList{"-1"} << "uint16"
                                           << ""
                                           << "!D10: bad value '-1'";
    // 1e39 is above the largest float32, about 3.4e38, and must not turn into infinity. Being the
    // second value of a pair type, it is reported at D22, not D21.
    QTest::newRow("D20 float32 1e39 refused") << "D20" << QStringList{"0", "1e39"} << "float32"
                                              << ""
                                              << "!D22: bad value '1e39'";
    QTest::newRow("D20 float32 nan refused") << "D20" << QStringList{"nan"} << "float32"
                                             << ""
                                             << "!D20: bad value 'nan'";
    QTest::newRow("D20 uint32 -1 refused") << "D20" << QStringList{"-1"} << "uint32"
                                           << ""
                                           << "!D20: bad value '-1'";
    // The value fits 32 bits but not a signed type, although the same text is accepted for uint32
    // above.
    QTest::newRow("D20 int32 4294967295 refused") << "D20" << QStringList{"4294967295"} << "int32"
                                                  << ""
                                                  << "!D20: bad value";
    QTest::newRow("Y0 uint16 refused") << "Y0" << QStringList{"1"} << "uint16"
                                       << ""
                                       << "!not to the bit Y0";
}

void TestCliPlan::typedWrites()
{
    QFETCH(QString, first);
    QFETCH(QStringList, values);
    QFETCH(QString, type);
    QFETCH(QString, order);
    QFETCH(QString, expect);
    std::vector<std::string> v;
    for (const auto &s : values)
        v.push_back(s.toStdString());
    std::string why;
    const auto plan = planWrite("00", address(first), v, typing(type, order), why);
    if (expect.startsWith('!')) {
        QVERIFY(!plan);
        QVERIFY2(QString::fromStdString(why).contains(expect.mid(1)), why.c_str());
        return;
    }
    QVERIFY2(plan, why.c_str());
    QCOMPARE(bodies(*plan), expect);
}

void TestCliPlan::seriesLimits_data()
{
    // Runs split at the series' request limits (the vendor's figures: an FX1S reads 54 bits and
    // 13 words, writes 46 bits and 11 words a request), and devices checked against its ranges.
    QTest::addColumn<QString>("series");
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("count"); // points to read; 0: write the values
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("expect"); // the bodies, or "!" and a part of the refusal
    const QString one = "0001";
    // 64 words at 13 a request make four full requests (52 words) and one of 12, 0x0C, from D52.
    QTest::newRow("FX1S read D0 64: 13 words a request")
        << "FX1S"
        << "D0" << 64 << QStringList{} << ""
        << "00FFWR0D00000D 00FFWR0D00130D 00FFWR0D00260D 00FFWR0D00390D 00FFWR0D00520C";
    QTest::newRow("FX1S read M0 100 in 7 words") << "FX1S"
                                                 << "M0" << 100 << QStringList{} << ""
                                                 << "00FFWR0M000007";
    // 500 bits need 32 words. A full request of 13 words covers 208 bits, so the next ones start
    // at M208 and M416, and the last has 6 words.
    QTest::newRow("FX1S read M0 500: 13, 13 and 6 words")
        << "FX1S"
        << "M0" << 500 << QStringList{} << ""
        << "00FFWR0M00000D 00FFWR0M02080D 00FFWR0M041606";
    // A 32-bit counter takes two words, so only 6 fit within 13, and the other 4 start at C241.
    QTest::newRow("FX1S read C235 10: 6 and 4 counters") << "FX1S"
                                                         << "C235" << 10 << QStringList{} << ""
                                                         << "00FFWR0CN23506 00FFWR0CN24104";
    // The limit of 13 words is odd, and a pair may not be cut: a request takes 12 words (6 pairs),
    // and the last 4 words start at D32.
    QTest::newRow("FX1S read D20 8 float32: 6 and 2 pairs")
        << "FX1S"
        << "D20" << 8 << QStringList{} << "float32"
        << "00FFWR0D00200C 00FFWR0D003204";
    QTest::newRow("FX1S write D0 20 words: 11 and 9")
        << "FX1S"
        << "D0" << 0 << QStringList(20, "1") << ""
        << "00FFWW0D00000B" + one.repeated(11) + " 00FFWW0D001109" + one.repeated(9);
    QTest::newRow("FX1S write M0 100 bits: 46, 46 and 8")
        << "FX1S"
        << "M0" << 0 << QStringList(100, "1") << ""
        << "00FFBW0M00002E" + QString(46, '1') + " 00FFBW0M00462E" + QString(46, '1') +
               " 00FFBW0M009208" + QString(8, '1');
    // The write limit of 11 words holds 5 counters of two words each; the other 2 start at C240.
    QTest::newRow("FX1S write C235 7 counters: 5 and 2")
        << "FX1S"
        << "C235" << 0 << QStringList(7, "1") << ""
        << "00FFWW0CN23505" + QString("00000001").repeated(5) + " 00FFWW0CN24002" +
               QString("00000001").repeated(2);
    QTest::newRow("FX1S D256 does not exist")
        << "FX1S"
        << "D250" << 10 << QStringList{} << ""
        << "!D256 does not exist (an FX1S has D0-D255, D8000-D8255)";
    QTest::newRow("FX1N read M0 256 in 16 words") << "FX1N"
                                                  << "M0" << 256 << QStringList{} << ""
                                                  << "00FFWR0M000010";
    QTest::newRow("FX1N M1536 does not exist") << "FX1N"
                                               << "M1530" << 10 << QStringList{} << ""
                                               << "!M1536 does not exist";
    QTest::newRow("FX2N read D0 64 in one") << "FX2N"
                                            << "D0" << 64 << QStringList{} << ""
                                            << "00FFWR0D000040";
    QTest::newRow("FX3U read D0 65: 64 and 1") << "FX3U"
                                               << "D0" << 65 << QStringList{} << ""
                                               << "00FFWR0D000040 00FFWR0D006401";
}

void TestCliPlan::seriesLimits()
{
    QFETCH(QString, series);
    QFETCH(QString, first);
    QFETCH(int, count);
    QFETCH(QStringList, values);
    QFETCH(QString, type);
    QFETCH(QString, expect);
    const auto s = device::seriesNamed(series.toStdString());
    QVERIFY(s);
    std::string why;
    // The count selects the path: above 0 the row is a read and values is unused, otherwise values
    // is written.
    if (count > 0) {
        const auto plan = planRead(address(first), count, typing(type, ""), why, *s);
        // Plan and refusal are folded into one string, so a mismatch shows what came back. The
        // reason is cut to the length of the expected text, which means that here it must begin
        // with that text, while the write rows below only need to contain it.
        QCOMPARE(plan ? bodies(*plan) : "!" + QString::fromStdString(why).left(expect.size() - 1),
                 expect);
        return;
    }
    std::optional<Plan> plan;
    {
        std::vector<std::string> v;
        for (const auto &t : values)
            v.push_back(t.toStdString());
        plan = planWrite("00", address(first), v, typing(type, ""), why, *s);
    }
    if (expect.startsWith('!')) {
        QVERIFY(!plan);
        QVERIFY2(QString::fromStdString(why).contains(expect.mid(1)), why.c_str());
        return;
    }
    QVERIFY2(plan, why.c_str());
    QCOMPARE(bodies(*plan), expect);
}

// Runs the tests without creating an application object, which suffices as nothing here needs an
// event loop. The moc output is included below because the Q_OBJECT class is defined in a source
// file, not a header.
QTEST_APPLESS_MAIN(TestCliPlan)
#include "tst_cli_plan.moc"
