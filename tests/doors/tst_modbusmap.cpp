/*
 * Checks the translation between Modbus and the computer link on its own, with no socket and no
 * serial line. One table of rows turns requests into frames or an exception, a second turns reply
 * data back into the items a client gets, and a third turns a device into its Modbus place and
 * back again. Each _data slot holds the rows and its twin runs the same few calls on every row.
 * The rows together spell out the address layout, so a change of the layout has to be made in all
 * three tables.
 */
#include "doors/modbusmap.h"

#include <QTest>

using namespace orvane;

// Lets a list of numbers be a column of test data. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(QList<int>)

namespace {

// Puts the ENQ character (05h) that opens a request in front of the frame. It is a literal of its
// own because a hex escape takes in every hex digit after it: "\x0500FF" would be read as one
// character.
QString enq(const char *frame)
{
    return QString("\x05") + frame;
}

} // namespace

// The slots come in pairs, and Qt Test calls the plain one once for each row its _data twin adds.
class TestModbusMap : public QObject {
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void decodes_data();
    void decodes();
    void places_data();
    void places();
};

void TestModbusMap::requests_data()
{
    // A Modbus request -> the computer-link frames it becomes (sums added by hand) or the
    // exception it earns. Writable runs are given per row.
    QTest::addColumn<QString>("series");
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("values");
    QTest::addColumn<QStringList>("writable");
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<int>("exception");
    // Empty lists for rows that write nothing and for rows where nothing may be written.
    const QList<int> none;
    const QStringList nowhere;
    // Holding registers: D n at n, the unit a station + 1.
    QTest::newRow("00FFWR0D01000A") << "FX3U" << 1 << 3 << 100 << 10 << none << nowhere
                                    << QStringList{enq("00FFWR0D01000A3B")} << 0;
    // Units 0 and 255 both reach station 00, as unit 1 does.
    QTest::newRow("unit 0 00FFWR0D01000A") << "FX3U" << 0 << 3 << 100 << 10 << none << nowhere
                                           << QStringList{enq("00FFWR0D01000A3B")} << 0;
    QTest::newRow("unit 255 00FFWR0D01000A") << "FX3U" << 255 << 3 << 100 << 10 << none << nowhere
                                             << QStringList{enq("00FFWR0D01000A3B")} << 0;
    QTest::newRow("unit 6 05FFWR0D010002") << "FX3U" << 6 << 3 << 100 << 2 << none << nowhere
                                           << QStringList{enq("05FFWR0D01000231")} << 0;
    // The station number is written in hexadecimal: unit 16 is station 15, sent as 0F. It is the
    // highest one, so unit 17 below earns exception 10.
    QTest::newRow("unit 16 0FFFWR0D010002") << "FX3U" << 16 << 3 << 100 << 2 << none << nowhere
                                            << QStringList{enq("0FFFWR0D01000242")} << 0;
    QTest::newRow("unit 17") << "FX3U" << 17 << 3 << 100 << 2 << none << nowhere << QStringList{}
                             << 10;
    // Split at the request limit, 64 + 36, and at the block boundary D7999 | D8000.
    QTest::newRow("00FFWR0D000040 00FFWR0D006424")
        << "FX3U" << 1 << 3 << 0 << 100 << none << nowhere
        << QStringList{enq("00FFWR0D0000402D"), enq("00FFWR0D00642439")} << 0;
    QTest::newRow("00FFWR0D799802 00FFWR0D800002")
        << "FX3U" << 1 << 3 << 7998 << 4 << none << nowhere
        << QStringList{enq("00FFWR0D7998024C"), enq("00FFWR0D80000233")} << 0;
    // The FX1S takes fewer words in one request: 20 registers become 13 (0D) and 7.
    QTest::newRow("FX1S 00FFWR0D00000D 00FFWR0D001307")
        << "FX1S" << 1 << 3 << 0 << 20 << none << nowhere
        << QStringList{enq("00FFWR0D00000D3D"), enq("00FFWR0D00130734")} << 0;
    // D8510 and D8511 exist, but one device past the end refuses the whole read and no frame is
    // made for the first two.
    QTest::newRow("D8512 past the last")
        << "FX3U" << 1 << 3 << 8510 << 3 << none << nowhere << QStringList{} << 2;
    // The same rule in a smaller series: the read runs from D250 to D259, and the FX1S ends at
    // D255.
    QTest::newRow("FX1S D256") << "FX1S" << 1 << 3 << 250 << 10 << none << nowhere << QStringList{}
                               << 2;
    // Input registers: T, C below C200, and the 32-bit counters two registers each.
    QTest::newRow("00FFWR0TN00502") << "FX3U" << 1 << 4 << 5 << 2 << none << nowhere
                                    << QStringList{enq("00FFWR0TN005025E")} << 0;
    // The 16-bit counters start at 1000, so 1010 is C10.
    QTest::newRow("00FFWR0CN01001") << "FX3U" << 1 << 4 << 1010 << 1 << none << nowhere
                                    << QStringList{enq("00FFWR0CN0100148")} << 0;
    // The 32-bit counters start at 2000. Four registers are two counters, so the frame asks for 2
    // devices from C200.
    QTest::newRow("00FFWR0CN20002") << "FX3U" << 1 << 4 << 2000 << 4 << none << nowhere
                                    << QStringList{enq("00FFWR0CN200024A")} << 0;
    // A counter cannot be read by halves on the line. The frame asks for all of C200, and decode
    // later picks the high word.
    QTest::newRow("high word only 00FFWR0CN20001")
        << "FX3U" << 1 << 4 << 2001 << 1 << none << nowhere << QStringList{enq("00FFWR0CN2000149")}
        << 0;
    // The 16-bit counters end with C199 at 1199. C200 is found only at 2000, never at 1200 as
    // well.
    QTest::newRow("C200 at 1200") << "FX3U" << 1 << 4 << 1200 << 1 << none << nowhere
                                  << QStringList{} << 2;
    QTest::newRow("T512") << "FX3U" << 1 << 4 << 511 << 2 << none << nowhere << QStringList{} << 2;
    // Coils and discrete inputs: Y and X by their octal numbers.
    // Sixteen bits from a multiple of 16 (and eight within one such word) go as one word, the
    // fewer characters on the line.
    QTest::newRow("00FFWR0M000001") << "FX3U" << 1 << 1 << 0 << 16 << none << nowhere
                                    << QStringList{enq("00FFWR0M00000133")} << 0;
    // Y starts at 10000 and its number is octal: 15 is written 17, hence Y0017.
    QTest::newRow("00FFBR0Y001701") << "FX3U" << 1 << 1 << 10015 << 1 << none << nowhere
                                    << QStringList{enq("00FFBR0Y00170132")} << 0;
    QTest::newRow("00FFBR0S000003") << "FX3U" << 1 << 1 << 20000 << 3 << none << nowhere
                                    << QStringList{enq("00FFBR0S00000326")} << 0;
    QTest::newRow("00FFBR0M800001") << "FX3U" << 1 << 1 << 8000 << 1 << none << nowhere
                                    << QStringList{enq("00FFBR0M80000126")} << 0;
    // M7679 is the last one before a gap that reaches to M8000, and a read may not run into the
    // gap.
    QTest::newRow("M7680") << "FX3U" << 1 << 1 << 7679 << 2 << none << nowhere << QStringList{}
                           << 2;
    // Discrete inputs 8 to 15 are X10 to X17 in octal. They lie in the word that starts at X0, so
    // that one word is read and the upper eight bits are used.
    QTest::newRow("00FFWR0X000001") << "FX3U" << 1 << 2 << 8 << 8 << none << nowhere
                                    << QStringList{enq("00FFWR0X0000013E")} << 0;
    QTest::newRow("00FFBR0TS00301") << "FX3U" << 1 << 2 << 10003 << 1 << none << nowhere
                                    << QStringList{enq("00FFBR0TS003014B")} << 0;
    // Contacts of all counters share one run from 20000, so CS200 sits at 20200 although its value
    // lives in the 32-bit table.
    QTest::newRow("00FFBR0CS20001") << "FX3U" << 1 << 2 << 20200 << 1 << none << nowhere
                                    << QStringList{enq("00FFBR0CS2000139")} << 0;
    // Writes, only where writable.
    const QStringList d100{"00:D100:10"};
    QTest::newRow("00FFWW0D0100011234") << "FX3U" << 1 << 6 << 100 << 1 << QList<int>{0x1234}
                                        << d100 << QStringList{enq("00FFWW0D0100011234FA")} << 0;
    QTest::newRow("00FFWW0D01000200010002")
        << "FX3U" << 1 << 16 << 100 << 2 << QList<int>{1, 2} << d100
        << QStringList{enq("00FFWW0D01000200010002B4")} << 0;
    QTest::newRow("D110 not writable")
        << "FX3U" << 1 << 16 << 109 << 2 << QList<int>{1, 2} << d100 << QStringList{} << 2;
    // Unit 6 is station 05. The run names station 00, so the same device number does not help.
    QTest::newRow("another station's D100")
        << "FX3U" << 6 << 6 << 100 << 1 << QList<int>{1} << d100 << QStringList{} << 2;
    // A run may leave out the station. Unit 1, which is station 00, can write in this one.
    const QStringList m0{"M0:16"};
    // Modbus switches a single coil on with FF00h, and the frame carries it as the one character
    // 1. Any value other than FF00h or 0000h is refused, as the next row shows.
    QTest::newRow("00FFBW0M0000011") << "FX3U" << 1 << 5 << 0 << 1 << QList<int>{0xFF00} << m0
                                     << QStringList{enq("00FFBW0M000001154")} << 0;
    QTest::newRow("coil value 1234h")
        << "FX3U" << 1 << 5 << 0 << 1 << QList<int>{0x1234} << m0 << QStringList{} << 3;
    QTest::newRow("00FFBW0M0000041011") << "FX3U" << 1 << 15 << 0 << 4 << QList<int>{1, 0, 1, 1}
                                        << m0 << QStringList{enq("00FFBW0M0000041011E9")} << 0;
    // One value more than the 64 a frame holds, which forces a second frame with a single word.
    // The 256 zero characters of the first add 3000h to its sum and so leave the last two digits
    // unchanged.
    QList<int> zeros(65, 0);
    QTest::newRow("00FFWW0D000040... 00FFWW0D0064010000")
        << "FX3U" << 1 << 16 << 0 << 65 << zeros << QStringList{"D0:100"}
        << QStringList{enq("00FFWW0D000040") + QString("0000").repeated(64) + "32",
                       enq("00FFWW0D0064010000F9")}
        << 0;
    // What no device answers.
    QTest::newRow("function 7") << "FX3U" << 1 << 7 << 0 << 1 << none << nowhere << QStringList{}
                                << 1;
    // One register request may ask for at most 125 registers, so 126 is a bad value (exception 3),
    // not a bad address.
    QTest::newRow("126 registers")
        << "FX3U" << 1 << 3 << 0 << 126 << none << nowhere << QStringList{} << 3;
    QTest::newRow("no registers") << "FX3U" << 1 << 3 << 0 << 0 << none << nowhere << QStringList{}
                                  << 3;
}

void TestModbusMap::requests()
{
    QFETCH(QString, series);
    QFETCH(int, unit);
    QFETCH(int, function);
    QFETCH(int, address);
    QFETCH(int, count);
    QFETCH(QList<int>, values);
    QFETCH(QStringList, writable);
    QFETCH(QStringList, frames);
    QFETCH(int, exception);
    std::vector<std::string> runs;
    for (const QString &r : writable)
        runs.push_back(r.toStdString());
    std::string why;
    // An empty list of runs must parse too, and it makes nothing writable.
    const auto allowed = modbus::Writable::parse(runs, why);
    QVERIFY2(allowed, why.c_str());
    modbus::Request request{unit, function, address, count, {}};
    for (int v : values)
        request.values.push_back(std::uint16_t(v));
    const auto m = modbus::map(request, *allowed, *device::seriesNamed(series.toStdString()));
    QCOMPARE(int(m.exception), exception);
    // A reason is given exactly when there is an exception, for every row.
    QCOMPARE(m.exception != 0, !m.why.empty());
    QStringList got;
    // The map yields only the body of each request. A default Protocol adds ENQ and the sum, so
    // whole frames can be compared.
    for (const auto &r : m.requests)
        got << QString::fromStdString(wire::Protocol{}.request(r.body));
    QCOMPARE(got, frames);
}

void TestModbusMap::decodes_data()
{
    // A read and the data of its replies -> the items a client gets.
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("data");
    QTest::addColumn<QList<int>>("items"); // empty: the data is refused
    QTest::newRow("M0..M3 1011") << 1 << 0 << 4 << QStringList{"1011"} << QList<int>{1, 0, 1, 1};
    // M0..M15 come as one word, M0 its lowest bit.
    QTest::newRow("M0..M15 as 8005h") << 1 << 0 << 16 << QStringList{"8005"}
                                      << QList<int>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Each word is four hexadecimal digits. The items of the second reply follow those of the
    // first without a gap, although the line needed two requests.
    QTest::newRow("D7998..D8001 in two requests")
        << 3 << 7998 << 4 << QStringList{"0001FFFF", "8000000A"}
        << QList<int>{1, 0xFFFF, 0x8000, 10};
    // C200 = 123456 (0001E240h), C201 = 5: its high word, then the next counter's low word.
    QTest::newRow("C200 high, C201 low")
        << 4 << 2001 << 2 << QStringList{"0001E24000000005"} << QList<int>{1, 5};
    QTest::newRow("C200 low, high")
        << 4 << 2000 << 2 << QStringList{"0001E240"} << QList<int>{0xE240, 1};
    QTest::newRow("bit not 0 or 1") << 1 << 0 << 4 << QStringList{"1021"} << QList<int>{};
    QTest::newRow("word not hexadecimal") << 3 << 0 << 1 << QStringList{"00G1"} << QList<int>{};
    // Two registers need eight digits, and four are refused instead of being filled up.
    QTest::newRow("data too short") << 3 << 0 << 2 << QStringList{"0001"} << QList<int>{};
}

void TestModbusMap::decodes()
{
    QFETCH(int, function);
    QFETCH(int, address);
    QFETCH(int, count);
    QFETCH(QStringList, data);
    QFETCH(QList<int>, items);
    // The data is decoded against the map of the read that asked for it, so map runs first. All
    // rows are reads, which need no writable runs.
    const auto m = modbus::map({1, function, address, count, {}}, modbus::Writable{});
    QCOMPARE(int(m.exception), 0);
    // One entry for each request of the map, in the same order.
    std::vector<std::string> replies;
    for (const QString &d : data)
        replies.push_back(d.toStdString());
    const auto got = modbus::decode(m, replies);
    // Refused data gives no value at all, not an empty list. That is why an empty items column can
    // stand for a refusal.
    QCOMPARE(got.has_value(), !items.isEmpty());
    if (got) {
        QList<int> values;
        for (auto v : *got)
            values << int(v);
        QCOMPARE(values, items);
    }
}

void TestModbusMap::places_data()
{
    // A device -> where a client reads it, or nothing where no table holds it in the series.
    QTest::addColumn<QString>("series");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("place");
    QTest::newRow("D") << "FX3U"
                       << "D100"
                       << "holding register 100";
    QTest::newRow("M") << "FX3U"
                       << "M8013"
                       << "coil 8013";
    // Y17 is octal for 15, which is added to the 10000 where Y starts.
    QTest::newRow("Y octal") << "FX3U"
                             << "Y17"
                             << "coil 10015";
    QTest::newRow("S") << "FX3U"
                       << "S5"
                       << "coil 20005";
    QTest::newRow("X octal") << "FX3U"
                             << "X10"
                             << "discrete input 8";
    QTest::newRow("T value") << "FX3U"
                             << "T5"
                             << "input register 5";
    QTest::newRow("T contact") << "FX3U"
                               << "TS5"
                               << "discrete input 10005";
    QTest::newRow("C16") << "FX3U"
                         << "C199"
                         << "input register 1199";
    // Two registers for each counter: 2000 + 2 * (201 - 200) = 2002, the place of the low word.
    QTest::newRow("C32 low word") << "FX3U"
                                  << "C201"
                                  << "input register 2002";
    QTest::newRow("C contact") << "FX3U"
                               << "CS200"
                               << "discrete input 20200";
    // The FX1S has no D1000, so there is no place to name, though the same number has one in a
    // larger series.
    QTest::newRow("beyond the series") << "FX1S"
                                       << "D1000"
                                       << "";
}

void TestModbusMap::places()
{
    QFETCH(QString, series);
    QFETCH(QString, device);
    QFETCH(QString, place);
    // The result is used without a test, so a row must name a known series.
    const auto s = *device::seriesNamed(series.toStdString());
    const auto d = device::parseAddress(device.toStdString());
    QVERIFY(d);
    const auto got = modbus::placeOf(*d, s);
    // No place is compared as an empty string.
    QCOMPARE(got ? QString::fromStdString(modbus::placeText(*got)) : QString(), place);
    if (got) {
        // And the table reads the device back from there.
        const auto item = modbus::itemAt(got->function, got->address, s);
        QVERIFY(item);
        QCOMPARE(item->device, *d);
    }
}

// Creates no application object, as nothing here uses an event loop.
QTEST_APPLESS_MAIN(TestModbusMap)
#include "tst_modbusmap.moc"
