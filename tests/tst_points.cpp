/*
 * Checks how typed point texts become typed device points and how raw register values become
 * numbers. A text is first parsed into a run (station, first device, count, type), runs are then
 * expanded into single points without repeats, and decoding turns the registers of one point into
 * a double. The last table drives the command-line path, which takes either a device with a count
 * or a list of runs and also checks them against a PLC series. Each table-driven test gets its
 * rows from the function of the same name ending in _data, and refusals are matched by a fragment
 * of the reason, so rewording a message can fail a row.
 */
#include "poll/points.h"

#include <QTest>

namespace poll = orvane::poll;
using poll::ValueType;

// Test columns are carried as QVariant, and this makes ValueType a metatype that addColumn and
// QFETCH can use.
Q_DECLARE_METATYPE(ValueType)

class TestPoints : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void severalRuns();
    void points();
    void decode_data();
    void decode();
    void pointList_data();
    void pointList();
};

// Accepted rows list every field of the run, defaults included. The station is given as two
// upper-case hex digits and the device by its canonical name, since both are compared as text.
void TestPoints::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<ValueType>("type");
    QTest::addColumn<QString>("reason"); // part of the reason, for a refusal

    // Defaults: the station of --station ("03" here), one point, the device's own type.
    QTest::newRow("D100") << "D100" << true << "03"
                          << "D100" << 1 << ValueType::Int16 << "";
    QTest::newRow("05:D100:4") << "05:D100:4" << true << "05"
                               << "D100" << 4 << ValueType::Int16 << "";
    QTest::newRow("M0:16") << "M0:16" << true << "03"
                           << "M0" << 16 << ValueType::Bit << "";
    QTest::newRow("01:T3") << "01:T3" << true << "01"
                           << "T3" << 1 << ValueType::Int16 << "";
    QTest::newRow("01:TS3") << "01:TS3" << true << "01"
                            << "TS3" << 1 << ValueType::Bit << "";
    QTest::newRow("05:D200:2:float32") << "05:D200:2:float32" << true << "05"
                                       << "D200" << 2 << ValueType::Float32 << "";
    // The default type follows the device number: counters from C200 hold 32 bits, so no type
    // needs to be typed to get Int32.
    QTest::newRow("C200 is 32-bit") << "C200" << true << "03"
                                    << "C200" << 1 << ValueType::Int32 << "";
    QTest::newRow("C200::uint32") << "C200:3:uint32" << true << "03"
                                  << "C200" << 3 << ValueType::UInt32 << "";
    // The digits of X are octal, and the name comes back in octal too: 17 stands for input 15 in
    // decimal but is still written X17.
    QTest::newRow("x17 octal, lower case") << "x17:2:bit" << true << "03"
                                           << "X17" << 2 << ValueType::Bit << "";
    QTest::newRow("0F is the last station") << "0F:D0" << true << "0F"
                                            << "D0" << 1 << ValueType::Int16 << "";
    QTest::newRow("0a sent upper case") << "0a:D0" << true << "0A"
                                        << "D0" << 1 << ValueType::Int16 << "";
    QTest::newRow("uint16") << "D0:1:uint16" << true << "03"
                            << "D0" << 1 << ValueType::UInt16 << "";
    // Two pairs take four registers, D7996 to D7999, which is the last register before the block
    // starting at D8000.
    QTest::newRow("int32 pairs to the block's end") << "D7996:2:int32" << true << "03"
                                                    << "D7996" << 2 << ValueType::Int32 << "";
    QTest::newRow("words to the block's end") << "D7990:10" << true << "03"
                                              << "D7990" << 10 << ValueType::Int16 << "";
    // M0 to M7679 is the whole block, so this count fits exactly; M7679:2 below is the first step
    // beyond it.
    QTest::newRow("the largest count") << "M0:7680" << true << "03"
                                       << "M0" << 7680 << ValueType::Bit << "";

    // Adds a refused row. The station, device, count and type are placeholders, because parse()
    // returns before it fetches them.
    auto bad = [](const char *name, const char *text, const char *why) {
        QTest::newRow(name) << text << false << ""
                            << "" << 0 << ValueType::Int16 << why;
    };
    bad("empty", "", "give [HH:]DEV");
    bad("station only", "05", "give [HH:]DEV");
    // "10" is valid hex but means station 16, one above the last station 0F, so the range is
    // tested and not just the digits.
    bad("station above 0F", "10:D0", "00 to 0F");
    bad("one-digit station", "5:D0", "00 to 0F");
    bad("station not hex", "0G:D0", "00 to 0F");
    bad("no device", "Q5", "no device 'Q5'");
    bad("octal X refuses 8", "X8", "no device");
    bad("count zero", "D0:0", "count");
    bad("count not a number", "D0:x", "count");
    bad("count signed", "D0:+4", "count");
    bad("count too large", "D0:10001", "count");
    // An empty count is refused even when a type follows; the default of one point applies only
    // when the field is left out altogether.
    bad("empty count", "D0::int16", "count");
    bad("unknown type", "D0:1:int64", "no type 'int64'");
    // Type names are matched by case, unlike device names and stations, which are accepted in
    // lower case above.
    bad("type case", "D0:1:INT16", "no type");
    bad("bit type on a word", "D0:1:bit", "is a word");
    bad("word type on a bit", "M0:1:int16", "is a bit");
    bad("int16 on a 32-bit counter", "C200:1:int16", "32-bit counter");
    bad("float32 on a timer", "T0:1:float32", "register pairs of D");
    // A run has at most four fields, station included; this one has five.
    bad("too many fields", "05:D0:1:int16:x", "give [HH:]DEV");
    bad("past the block", "D7999:2", "leaves its block");
    // The count is only 1, but an int32 in D needs two registers, so D7999 would take D8000 from
    // the next block. The limit has to be tested on registers, not on points.
    bad("a pair across blocks", "D7999:1:int32", "leaves its block");
    // C199 is a 16-bit counter and C200 a 32-bit one, so one run cannot hold both although the
    // numbers are adjacent.
    bad("C199 into C200", "C199:2", "leaves its block");
    bad("M7679 into M8000", "M7679:2", "leaves its block");
    bad("no such device", "D9000", "does not exist");
    bad("trailing colon", "D0:", "count");
}

// The default station is "03", so a row that expects "03" shows the default was used and one that
// expects "05" or "01" shows the text overrode it.
void TestPoints::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    std::string why;
    const auto run = poll::parsePointRun(text.toStdString(), "03", why);
    // This comparison has to come first: it ends the test on a mismatch, so run is never
    // dereferenced below when it is empty.
    QCOMPARE(run.has_value(), ok);
    if (!ok) {
        QFETCH(QString, reason);
        QVERIFY2(QString::fromStdString(why).contains(reason),
                 qPrintable(QString::fromStdString(why)));
        return;
    }
    QFETCH(QString, station);
    QFETCH(QString, first);
    QFETCH(int, count);
    QFETCH(ValueType, type);
    QCOMPARE(QString::fromStdString(run->station), station);
    QCOMPARE(QString::fromStdString(run->first.name()), first);
    QCOMPARE(run->count, count);
    QCOMPARE(run->type, type);
}

void TestPoints::severalRuns()
{
    std::string why;
    const auto runs =
        poll::parsePointRuns({"05:D100:4", "M0:16", "01:T3", "05:D200:2:float32"}, "00", why);
    QVERIFY2(runs, why.c_str());
    QCOMPARE(runs->size(), std::size_t(4));
    // The second run names no station and takes the default passed to the call.
    QCOMPARE((*runs)[1].station, std::string("00"));
    // One bad run refuses the list, named in the reason.
    QVERIFY(!poll::parsePointRuns({"D0", "D1:0"}, "00", why));
    QVERIFY2(QString::fromStdString(why).contains("'D1:0'"), why.c_str());
    // An empty list is refused, not treated as a list of no points.
    QVERIFY(!poll::parsePointRuns({}, "00", why));
    // The points of all runs together are bounded too.
    QVERIFY(!poll::parsePointRuns({"D0:6000", "D0:6000"}, "00", why));
}

void TestPoints::points()
{
    std::string why;
    // The runs ask for 2 + 2 + 2 + 2 + 1 = 9 points. The fourth repeats the first, so 7 remain, in
    // the order in which they were first given.
    const auto runs = poll::parsePointRuns(
        {"D10:2:int32", "D10:2", "C200:2", "D10:2:int32", "01:D10"}, "00", why);
    QVERIFY(runs);
    const auto points = poll::pointsOf(*runs);
    QStringList names;
    // Each point is flattened to station:name:type:span so that one list comparison covers content
    // and order together. The span is the number of device numbers a point takes, 2 for a pair in
    // D and 1 for a 32-bit counter.
    for (const auto &p : points)
        names << QString("%1:%2:%3:%4")
                     .arg(QString::fromStdString(p.station),
                          QString::fromStdString(p.address.name()),
                          QString::fromLatin1(valueTypeName(p.type)))
                     .arg(p.span());
    // Pairs step by two registers, counters of 32 bits by one; a repeated run adds nothing, the
    // same device on another station or as another type is another point.
    QCOMPARE(names,
             (QStringList{"00:D10:int32:2", "00:D12:int32:2", "00:D10:int16:1", "00:D11:int16:1",
                          "00:C200:int32:1", "00:C201:int32:1", "01:D10:int16:1"}));
    QCOMPARE(points.back().stationNumber(), 1);
}

// Raw values are wider than a register because a 32-bit counter arrives as one value, while a pair
// in D arrives as two words. The value column of a refused row is not compared.
void TestPoints::decode_data()
{
    QTest::addColumn<ValueType>("type");
    QTest::addColumn<QList<uint>>("raw");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");
    QTest::newRow("bit 1") << ValueType::Bit << QList<uint>{1} << true << 1.0;
    // A bit value other than 0 or 1 is refused, not taken as true.
    QTest::newRow("bit 2") << ValueType::Bit << QList<uint>{2} << false << 0.0;
    QTest::newRow("int16 FFFF") << ValueType::Int16 << QList<uint>{0xFFFF} << true << -1.0;
    // The sign bit alone gives the lowest int16: 32768 - 65536 = -32768.
    QTest::newRow("int16 8000") << ValueType::Int16 << QList<uint>{0x8000} << true << -32768.0;
    QTest::newRow("uint16 FFFF") << ValueType::UInt16 << QList<uint>{0xFFFF} << true << 65535.0;
    QTest::newRow("int16 of two words") << ValueType::Int16 << QList<uint>{1, 2} << false << 0.0;
    // The first register of the pair holds the low word: D20=E240, D21=0001 is 123456.
    QTest::newRow("int32 low word first")
        << ValueType::Int32 << QList<uint>{0xE240, 0x0001} << true << 123456.0;
    QTest::newRow("int32 FFFF FFFF")
        << ValueType::Int32 << QList<uint>{0xFFFF, 0xFFFF} << true << -1.0;
    // The same two words as the row above give 2^32 - 1 when read unsigned, which a double holds
    // exactly.
    QTest::newRow("uint32 FFFF FFFF")
        << ValueType::UInt32 << QList<uint>{0xFFFF, 0xFFFF} << true << 4294967295.0;
    // One raw value is accepted for Int32 when it carries all 32 bits, as a counter does: FFFFFFFE
    // is 4294967294 - 2^32 = -2.
    QTest::newRow("int32 counter of eight digits")
        << ValueType::Int32 << QList<uint>{0xFFFFFFFE} << true << -2.0;
    // 1.5f is 3FC00000: low word 0000 in the first register.
    QTest::newRow("float32 1.5") << ValueType::Float32 << QList<uint>{0x0000, 0x3FC0} << true
                                 << 1.5;
    // -0.1f is BDCCCCCD, so CCCD comes first. The expected value is the float widened to double;
    // the double -0.1 differs from it by more than QCOMPARE tolerates.
    QTest::newRow("float32 -0.1") << ValueType::Float32 << QList<uint>{0xCCCD, 0xBDCC} << true
                                  << static_cast<double>(-0.1f);
    QTest::newRow("int32 one word") << ValueType::Int32 << QList<uint>{} << false << 0.0;
}

void TestPoints::decode()
{
    QFETCH(ValueType, type);
    QFETCH(QList<uint>, raw);
    QFETCH(bool, ok);
    QFETCH(double, value);
    // The row's list is copied into the vector of 32-bit values that decodeValue takes, the
    // registers in the order they were read.
    const auto v = poll::decodeValue(type, std::vector<std::uint32_t>(raw.begin(), raw.end()));
    QCOMPARE(v.has_value(), ok);
    if (ok)
        QCOMPARE(*v, value);
}

// DEV [COUNT] and point runs are typed and checked by the one point list, against the series the
// command names, whichever form they take.
void TestPoints::pointList_data()
{
    // Each row gives the arguments as typed plus the options, and one string that holds either the
    // whole expected list or a refusal.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("type");  // --type, "dword" for --dword, "" for none
    QTest::addColumn<QString>("order"); // --word-order, "" for none
    QTest::addColumn<QString>("series");
    QTest::addColumn<QString>("expect"); // the points "NAME:type ...", or "!" and the reason
    QTest::newRow("D10 2") << QStringList{"D10", "2"} << ""
                           << ""
                           << "FX3U"
                           << "D10:int16 D11:int16";
    // In the DEV COUNT form the default type is chosen for each device, so the list may run from
    // C199 into C200. The run "C199:2" is refused by the parser, as parse_data() shows.
    QTest::newRow("C199 2: each counter its own width") << QStringList{"C199", "2"} << ""
                                                        << ""
                                                        << "FX3U"
                                                        << "C199:int16 C200:int32";
    // The count is of values, not registers: two float32 values from D20 start at D20 and D22.
    QTest::newRow("D20 2 float32 high-first") << QStringList{"D20", "2"} << "float32"
                                              << "high-first"
                                              << "FX3U"
                                              << "D20:float32 D22:float32";
    // The request covers D250 to D269, and the reason names the first device that is missing,
    // D256.
    QTest::newRow("FX1S D250 20 refused") << QStringList{"D250", "20"} << ""
                                          << ""
                                          << "FX1S"
                                          << "!D256 does not exist (an FX1S has D0-D255";
    QTest::newRow("FX1S point run D250:20 refused alike")
        << QStringList{"D250:20"} << ""
        << ""
        << "FX1S"
        << "!D256 does not exist (an FX1S has D0-D255";
    // D255 exists on this series, but the second register of its pair does not, so every register
    // of a point is checked.
    QTest::newRow("FX1S pair D255 refused") << QStringList{"D255:1:int32"} << ""
                                            << ""
                                            << "FX1S"
                                            << "!D256 does not exist";
    // The run covers M1530 to M1539 and the series ends at M1535. One bad run refuses the whole
    // list, although D0 is fine.
    QTest::newRow("FX1N M1536 in a second run") << QStringList{"D0", "M1530:10"} << ""
                                                << ""
                                                << "FX1N"
                                                << "!M1536 does not exist";
    QTest::newRow("--dword C200 refused") << QStringList{"C200"} << "dword"
                                          << ""
                                          << "FX3U"
                                          << "!--dword reads and writes register pairs of D only";
    QTest::newRow("--dword with a point run refused") << QStringList{"D0:2"} << "dword"
                                                      << ""
                                                      << "FX3U"
                                                      << "!--dword applies to DEV [COUNT]";
    QTest::newRow("--dword and another type") << QStringList{"D0"} << "dword:uint32"
                                              << ""
                                              << "FX3U"
                                              << "!give one of them";
    QTest::newRow("--type uint16 on a bit") << QStringList{"X0"} << "uint16"
                                            << ""
                                            << "FX3U"
                                            << "!not to the bit X0";
    // C200 alone may be read as uint32, but the 16-bit C199 comes first and may not, so the
    // refusal gives the reason for C199.
    QTest::newRow("--type uint32 from C199 refused at C199") << QStringList{"C199", "2"} << "uint32"
                                                             << ""
                                                             << "FX3U"
                                                             << "!register pairs of D only";
    QTest::newRow("float32 on C200 refused in a run") << QStringList{"C200:1:float32"} << ""
                                                      << ""
                                                      << "FX3U"
                                                      << "!it reads as int32 or uint32";
    QTest::newRow("--word-order without a pair (DEV COUNT)")
        << QStringList{"D0", "2"} << ""
        << "high-first"
        << "FX3U"
        << "!--word-order applies to register pairs";
    // C200 is 32 bits wide but is a single value, not a register pair, so it gives the word order
    // nothing to apply to.
    QTest::newRow("--word-order without a pair (point runs)")
        << QStringList{"D0:2", "C200"} << ""
        << "high-first"
        << "FX3U"
        << "!--word-order applies to register pairs";
    // One pair among the runs is enough for the option to be accepted, even though D0 has no use
    // for it.
    QTest::newRow("--word-order with a pair among the runs")
        << QStringList{"D0", "D10:1:uint32"} << ""
        << "high-first"
        << "FX3U"
        << "D0:int16 D10:uint32";
    QTest::newRow("bad count") << QStringList{"D0", "0"} << ""
                               << ""
                               << "FX3U"
                               << "!bad count '0'";
}

void TestPoints::pointList()
{
    QFETCH(QStringList, args);
    QFETCH(QString, type);
    QFETCH(QString, order);
    QFETCH(QString, series);
    QFETCH(QString, expect);
    poll::Typing typing;
    // "dword:uint32" stands for both options at once: section() returns what follows the colon,
    // and for a bare "dword" that is empty, so no type is set.
    typing.dword = type.startsWith("dword");
    const QString named = typing.dword ? type.section(':', 1) : type;
    if (!named.isEmpty())
        typing.type = orvane::valueTypeNamed(named.toStdString());
    if (!order.isEmpty())
        typing.order = orvane::wordOrderNamed(order.toStdString());
    std::vector<std::string> a;
    for (const auto &t : args)
        a.push_back(t.toStdString());
    std::string why;
    // The result of seriesNamed is dereferenced unchecked, so each row must use a series name it
    // knows.
    const auto points = poll::pointList(
        a, "00", typing, *orvane::device::seriesNamed(series.toStdString()), true, why);
    if (expect.startsWith('!')) {
        // A refusal must return no points at all as well as a reason; mid(1) drops the "!" marker
        // before the text is searched for.
        QVERIFY(!points);
        QVERIFY2(QString::fromStdString(why).contains(expect.mid(1)), why.c_str());
        return;
    }
    QVERIFY2(points, why.c_str());
    QStringList got;
    for (const auto &p : *points)
        got << QString::fromStdString(p.address.name() + ":" + std::string(valueTypeName(p.type)));
    QCOMPARE(got.join(' '), expect);
    // Every point carries the chosen order, single words included, and the PLC's own order when
    // the option was not given.
    for (const auto &p : *points)
        QCOMPARE(p.order, typing.order.value_or(orvane::kPlcWordOrder));
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPoints)
#include "tst_points.moc"
