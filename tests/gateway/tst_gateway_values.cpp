// Scaled values: shown = raw * scale + offset and back, the writes they become, and the
// refusals of shown values that land on no raw value of the type.
#include "gateway/line.h"
#include "gateway/opcuasource.h"
#include "gateway/scaling.h"

#include <QTest>
#include <cmath>
#include <limits>

using namespace orvane;
using namespace orvane::gateway;
using PointType = orvane::poll::ValueType;

// Needed for the type columns below. The macro has to stand outside any namespace, and PointType
// is only another name for the same type, so it is covered too.
Q_DECLARE_METATYPE(poll::ValueType)

namespace {

// Builds a scaled point from a run such as "05:D100:1:uint16". Station "00" is handed over for
// runs that name none, which is why "D1" gives a body starting with 00. The run must be a valid
// one, since the parsed result is used without a check.
LinePoint pointOf(const std::string &run, double scale = 1.0, double offset = 0.0)
{
    std::string why;
    const auto r = poll::parsePointRun(run, "00", why);
    LinePoint p;
    // A run can stand for several points; the tests look at the first.
    p.point = poll::pointsOf({*r}).front();
    p.scaling = {scale, offset};
    return p;
}

} // namespace

class TestGatewayValues : public QObject {
    Q_OBJECT

private slots:
    void roundTrips_data();
    void roundTrips();
    void refusals_data();
    void refusals();
    void writeBodies_data();
    void writeBodies();
    void opcuaNodes_data();
    void opcuaNodes();
};

void TestGatewayValues::roundTrips_data()
{
    QTest::addColumn<double>("raw");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("offset");
    QTest::addColumn<PointType>("type");
    QTest::addColumn<double>("shown");
    QTest::newRow("int16 lowest, tenths") << -32768.0 << 0.1 << 0.0 << PointType::Int16 << -3276.8;
    QTest::newRow("int16 123 tenths") << 123.0 << 0.1 << 0.0 << PointType::Int16 << 12.3;
    // 65535 * 0.01 - 40 = 615.35, and back (615.35 + 40) / 0.01 = 65535, the highest raw value.
    QTest::newRow("uint16 highest, hundredths, offset")
        << 65535.0 << 0.01 << -40.0 << PointType::UInt16 << 615.35;
    QTest::newRow("int32 thousandths")
        << 123456789.0 << 0.001 << 0.0 << PointType::Int32 << 123456.789;
    QTest::newRow("uint32 highest")
        << 4294967295.0 << 1.0 << 0.0 << PointType::UInt32 << 4294967295.0;
    // 7 * -0.5 + 10 = 6.5, and back (6.5 - 10) / -0.5 = 7.
    QTest::newRow("negative scale") << 7.0 << -0.5 << 10.0 << PointType::Int16 << 6.5;
    QTest::newRow("float32 scaled") << 0.25 << 2.0 << 1.0 << PointType::Float32 << 1.5;
    QTest::newRow("bit") << 1.0 << 1.0 << 0.0 << PointType::Bit << 1.0;
}

void TestGatewayValues::roundTrips()
{
    QFETCH(double, raw);
    QFETCH(double, scale);
    QFETCH(double, offset);
    QFETCH(PointType, type);
    QFETCH(double, shown);
    const Scaling s{scale, offset};
    // The tolerance is relative for large values, about 0.00012 at 123456.789, and stays at 1e-9
    // for values below 1, where a purely relative one would shrink towards nothing.
    QVERIFY(std::fabs(shownOf(raw, s) - shown) < 1e-9 * std::max(1.0, std::fabs(shown)));
    std::string why;
    // The shown value as a user types it, not as the multiplication left it.
    const auto back = rawOf(shown, s, type, why);
    QVERIFY2(back, why.c_str());
    // QCOMPARE lets two doubles differ by about one part in 1e12, so rawOf has to give the raw
    // value itself and not the inexact quotient of a decimal scale.
    QCOMPARE(*back, raw);
}

void TestGatewayValues::refusals_data()
{
    QTest::addColumn<double>("shown");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("offset");
    QTest::addColumn<PointType>("type");
    QTest::addColumn<QString>("reason");
    // 12.34 / 0.1 = 123.4, which lies between the raw values 123 and 124.
    QTest::newRow("between two tenths")
        << 12.34 << 0.1 << 0.0 << PointType::Int16 << "not a whole step of 0.1";
    // (1.0 - 0.5) / 2 = 0.25 is no whole raw value. The message names the offset only when there
    // is one to count from, as the row above shows.
    QTest::newRow("between steps with offset")
        << 1.0 << 2.0 << 0.5 << PointType::Int16 << "not a whole step of 2 from 0.5";
    // 3276.8 / 0.1 = 32768, one more than an int16 holds. The range in the message is in shown
    // values, not raw ones.
    QTest::newRow("one step above int16") << 3276.8 << 0.1 << 0.0 << PointType::Int16
                                          << "outside what the point holds (-3276.8 to 3276.7)";
    QTest::newRow("below uint16") << -0.1 << 0.1 << 0.0 << PointType::UInt16 << "outside";
    QTest::newRow("uint32 one above")
        << 4294967296.0 << 1.0 << 0.0 << PointType::UInt32 << "outside";
    QTest::newRow("bit 2") << 2.0 << 1.0 << 0.0 << PointType::Bit << "outside";
    // 1e39 is an ordinary double, but the largest float is about 3.4e38.
    QTest::newRow("float32 beyond a float")
        << 1e39 << 1.0 << 0.0 << PointType::Float32 << "outside";
    QTest::newRow("nan") << std::nan("") << 1.0 << 0.0 << PointType::Int16 << "no number";
    // Infinity is refused even for a float32, whose format could carry it.
    QTest::newRow("infinity") << double(INFINITY) << 1.0 << 0.0 << PointType::Float32
                              << "no number";
}

void TestGatewayValues::refusals()
{
    QFETCH(double, shown);
    QFETCH(double, scale);
    QFETCH(double, offset);
    QFETCH(PointType, type);
    QFETCH(QString, reason);
    std::string why;
    QVERIFY(!rawOf(shown, {scale, offset}, type, why));
    // Only a part of the message is compared, so a row can say just "outside".
    QVERIFY2(QString::fromStdString(why).contains(reason), why.c_str());
}

void TestGatewayValues::writeBodies_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("offset");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("body"); // empty: refused
    // Bodies written by hand: station, FF, command, wait digit, device field, count, data.
    QTest::newRow("05FFWW0D010001007D") << "05:D100:1:uint16" << 0.1 << 0.0 << "12.5"
                                        << "05FFWW0D010001007D";
    // Shown -20 is raw (-20 + 20) / 0.5 = 0. This run gives neither count nor type, and one 16-bit
    // word is written.
    QTest::newRow("05FFWW0D0100010000 offset") << "05:D100" << 0.5 << -20.0 << "-20"
                                               << "05FFWW0D0100010000";
    // -2 as an int32 is FFFFFFFE: the low word FFFE goes first, then FFFF. The count is 02 because
    // the value fills two registers.
    QTest::newRow("00FFWW0D020002FFFEFFFF int32 pair, low word first")
        << "D200:1:int32" << 1.0 << 0.0 << "-2"
        << "00FFWW0D020002FFFEFFFF";
    // 1.5 as a float is 3FC00000, so the low word 0000 comes before 3FC0.
    QTest::newRow("00FFWW0D00100200003FC0 float32") << "D10:1:float32" << 1.0 << 0.0 << "1.5"
                                                    << "00FFWW0D00100200003FC0";
    // A 32-bit counter is one device with eight digits: the count is 01 and 100000 goes out as
    // 000186A0, high digits first, unlike the register pairs above.
    QTest::newRow("00FFWW0CN20001000186A0 32-bit counter") << "C200" << 1.0 << 0.0 << "100000"
                                                           << "00FFWW0CN20001000186A0";
    // A bit is written with BW and takes a single character of data.
    QTest::newRow("00FFBW0M0005011 bit") << "M5" << 1.0 << 0.0 << "1"
                                         << "00FFBW0M0005011";
    // A hexadecimal text gives the bits of the word, so 0xFFFF passes although 65535 is beyond an
    // int16, as 40000 is in a row below.
    QTest::newRow("hexadecimal unscaled") << "D1" << 1.0 << 0.0 << "0xFFFF"
                                          << "00FFWW0D000101FFFF";
    // 1.25 / 0.1 = 12.5 falls between two raw values.
    QTest::newRow("refused: between steps") << "D1" << 0.1 << 0.0 << "1.25"
                                            << "";
    QTest::newRow("refused: too big for int16") << "D1" << 1.0 << 0.0 << "40000"
                                                << "";
    QTest::newRow("refused: not a number, scaled") << "D1" << 0.1 << 0.0 << "1.2x"
                                                   << "";
    QTest::newRow("refused: bit 2") << "M5" << 1.0 << 0.0 << "2"
                                    << "";
}

void TestGatewayValues::writeBodies()
{
    QFETCH(QString, run);
    QFETCH(double, scale);
    QFETCH(double, offset);
    QFETCH(QString, text);
    QFETCH(QString, body);
    std::string why;
    const auto b = writeBody(pointOf(run.toStdString(), scale, offset), text.toStdString(),
                             wire::Protocol{}, why);
    if (body.isEmpty()) {
        QVERIFY(!b);
        // A refusal without a reason would leave the user guessing, so an empty text fails too.
        QVERIFY(!why.empty());
    } else {
        QVERIFY2(b, why.c_str());
        QCOMPARE(QString::fromStdString(*b), body);
    }
}

// How a point appears to OPC UA clients: its browse name, DataType, access and the range its
// EngineeringUnits carry, through its scale.
void TestGatewayValues::opcuaNodes_data()
{
    QTest::addColumn<PointType>("type");
    QTest::addColumn<double>("scale");
    QTest::addColumn<bool>("named");
    QTest::addColumn<QString>("browseName");
    QTest::addColumn<QString>("dataType");
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");
    // A point without a name is browsed by its station and device.
    QTest::newRow("unnamed int16") << PointType::Int16 << 1.0 << false << "05:D7"
                                   << "Int16" << -32768.0 << 32767.0;
    QTest::newRow("named uint16") << PointType::UInt16 << 1.0 << true << "level"
                                  << "UInt16" << 0.0 << 65535.0;
    // A negative scale turns the range round: 32767 * -0.5 = -16383.5 becomes the low end and
    // -32768 * -0.5 = 16384 the high one. Scaled values need not be whole, so the DataType is no
    // longer Int16.
    QTest::newRow("scaled int16, negative scale") << PointType::Int16 << -0.5 << true << "level"
                                                  << "Float" << -16383.5 << 16384.0;
    // The high end 1073741823.5 needs 31 significant bits and a float has 24, so scaled 32-bit
    // integers are shown as Double.
    QTest::newRow("scaled int32") << PointType::Int32 << 0.5 << true << "level"
                                  << "Double" << -1073741824.0 << 1073741823.5;
    QTest::newRow("uint32") << PointType::UInt32 << 1.0 << true << "level"
                            << "UInt32" << 0.0 << 4294967295.0;
    QTest::newRow("float32") << PointType::Float32 << 1.0 << true << "level"
                             << "Float" << -double(std::numeric_limits<float>::max())
                             << double(std::numeric_limits<float>::max());
    QTest::newRow("bit") << PointType::Bit << 1.0 << true << "level"
                         << "Boolean" << 0.0 << 1.0;
}

void TestGatewayValues::opcuaNodes()
{
    QFETCH(PointType, type);
    QFETCH(double, scale);
    QFETCH(bool, named);
    QFETCH(QString, browseName);
    QFETCH(QString, dataType);
    QFETCH(double, low);
    QFETCH(double, high);
    LinePoint p = pointOf("05:D7", scale);
    // The run gives an int16; setting the type afterwards lets one run serve all rows.
    p.point.type = type;
    // pointOf fills in only the point and its scaling, so the station and device of the topic are
    // set by hand.
    p.topic.station = 5;
    p.topic.device = "D7";
    NamedPoint n;
    n.name = "level";
    n.unit = "%";
    n.writable = true;
    // p.named points at the local n, which therefore has to live as long as p is used.
    if (named)
        p.named = &n;
    const opcua::PointNode node = pointNode("l1", p);
    QCOMPARE(node.line, std::string("l1"));
    // The station number 5 becomes two characters, as in the browse name "05:D7".
    QCOMPARE(node.station, std::string("05"));
    QCOMPARE(QString::fromStdString(node.name), browseName);
    QCOMPARE(QString::fromStdString(node.dataType), dataType);
    QCOMPARE(node.low, low);
    QCOMPARE(node.high, high);
    // n is writable in every row, so the node may be written exactly when the name is attached.
    // The unit follows the same rule: without a name it is empty.
    QCOMPARE(node.writable, named);
    QCOMPARE(node.unit, std::string(named ? "%" : ""));
}

QTEST_GUILESS_MAIN(TestGatewayValues)
#include "tst_gateway_values.moc"
