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

Q_DECLARE_METATYPE(poll::ValueType)

namespace {

LinePoint pointOf(const std::string &run, double scale = 1.0, double offset = 0.0)
{
    std::string why;
    const auto r = poll::parsePointRun(run, "00", why);
    LinePoint p;
    p.point = poll::pointsOf({*r}).front();
    p.scaling = scalingOf(scale, offset, p.point.type);
    return p;
}

} // namespace

class TestGatewayValues : public QObject {
    Q_OBJECT

private slots:
    void roundTrips_data();
    void roundTrips();
    void shownTexts_data();
    void shownTexts();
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
    QTest::newRow("uint16 highest, hundredths, offset")
        << 65535.0 << 0.01 << -40.0 << PointType::UInt16 << 615.35;
    QTest::newRow("int32 thousandths")
        << 123456789.0 << 0.001 << 0.0 << PointType::Int32 << 123456.789;
    QTest::newRow("uint32 highest, thousandths")
        << 4294967295.0 << 0.001 << 0.0 << PointType::UInt32 << 4294967.295;
    QTest::newRow("int32 lowest, tenths")
        << -2147483648.0 << 0.1 << 0.0 << PointType::Int32 << -214748364.8;
    QTest::newRow("uint32 highest")
        << 4294967295.0 << 1.0 << 0.0 << PointType::UInt32 << 4294967295.0;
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
    const Scaling s = scalingOf(scale, offset, type);
    QVERIFY(std::fabs(shownOf(raw, s) - shown) < 1e-9 * std::max(1.0, std::fabs(shown)));
    std::string why;
    // The shown value as a user types it, not as the multiplication left it.
    const auto back = rawOf(shown, s, type, why);
    QVERIFY2(back, why.c_str());
    QCOMPARE(*back, raw);
}

void TestGatewayValues::shownTexts_data()
{
    // A scaled whole number is shown as the decimal number it is, not as the multiplication's
    // binary result; a float32 is not rounded.
    QTest::addColumn<double>("raw");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("offset");
    QTest::addColumn<PointType>("type");
    QTest::addColumn<QString>("text");
    QTest::newRow("int16 highest, tenths") << 32767.0 << 0.1 << 0.0 << PointType::Int16 << "3276.7";
    QTest::newRow("int16 123, tenths") << 123.0 << 0.1 << 0.0 << PointType::Int16 << "12.3";
    QTest::newRow("thousandths") << 12345.0 << 0.001 << 0.0 << PointType::Int32 << "12.345";
    QTest::newRow("hundredths and an offset of tenths")
        << 7.0 << 0.01 << -0.3 << PointType::UInt16 << "-0.23";
    QTest::newRow("a whole offset") << 3.0 << 0.5 << 100.0 << PointType::Int16 << "101.5";
    QTest::newRow("float32 unrounded")
        << 0.10000000149011612 << 3.0 << 0.0 << PointType::Float32 << "0.30000000447034836";
}

void TestGatewayValues::shownTexts()
{
    QFETCH(double, raw);
    QFETCH(double, scale);
    QFETCH(double, offset);
    QFETCH(PointType, type);
    QFETCH(QString, text);
    const double shown = shownOf(raw, scalingOf(scale, offset, type));
    QCOMPARE(QString::fromStdString(numberText(shown)), text);
}

void TestGatewayValues::refusals_data()
{
    QTest::addColumn<double>("shown");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("offset");
    QTest::addColumn<PointType>("type");
    QTest::addColumn<QString>("reason");
    QTest::newRow("between two tenths")
        << 12.34 << 0.1 << 0.0 << PointType::Int16 << "not a whole step of 0.1";
    QTest::newRow("between steps with offset")
        << 1.0 << 2.0 << 0.5 << PointType::Int16 << "not a whole step of 2 from 0.5";
    // The tolerance is a fraction of one raw step, at every size of value.
    QTest::newRow("half a step at a tenth of a thousand million")
        << 100000000.05 << 0.1 << 0.0 << PointType::Int32 << "not a whole step of 0.1";
    QTest::newRow("a hundredth of a step in uint32")
        << 4294967.29501 << 0.001 << 0.0 << PointType::UInt32 << "not a whole step";
    QTest::newRow("an eightieth of a step beside a huge offset")
        << 788888888800811.0 << 81.0 << 788888888800081.0 << PointType::UInt16
        << "not a whole step of 81";
    QTest::newRow("one step above int16") << 3276.8 << 0.1 << 0.0 << PointType::Int16
                                          << "outside what the point holds (-3276.8 to 3276.7)";
    QTest::newRow("below uint16") << -0.1 << 0.1 << 0.0 << PointType::UInt16 << "outside";
    QTest::newRow("uint32 one above")
        << 4294967296.0 << 1.0 << 0.0 << PointType::UInt32 << "outside";
    QTest::newRow("bit 2") << 2.0 << 1.0 << 0.0 << PointType::Bit << "outside";
    QTest::newRow("float32 beyond a float")
        << 1e39 << 1.0 << 0.0 << PointType::Float32 << "outside";
    QTest::newRow("nan") << std::nan("") << 1.0 << 0.0 << PointType::Int16 << "no number";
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
    QVERIFY(!rawOf(shown, scalingOf(scale, offset, type), type, why));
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
    QTest::newRow("05FFWW0D0100010000 offset") << "05:D100" << 0.5 << -20.0 << "-20"
                                               << "05FFWW0D0100010000";
    QTest::newRow("00FFWW0D020002FFFEFFFF int32 pair, low word first")
        << "D200:1:int32" << 1.0 << 0.0 << "-2"
        << "00FFWW0D020002FFFEFFFF";
    QTest::newRow("00FFWW0D00100200003FC0 float32") << "D10:1:float32" << 1.0 << 0.0 << "1.5"
                                                    << "00FFWW0D00100200003FC0";
    QTest::newRow("00FFWW0CN20001000186A0 32-bit counter") << "C200" << 1.0 << 0.0 << "100000"
                                                           << "00FFWW0CN20001000186A0";
    QTest::newRow("00FFBW0M0005011 bit") << "M5" << 1.0 << 0.0 << "1"
                                         << "00FFBW0M0005011";
    QTest::newRow("hexadecimal unscaled") << "D1" << 1.0 << 0.0 << "0xFFFF"
                                          << "00FFWW0D000101FFFF";
    QTest::newRow("refused: between steps") << "D1" << 0.1 << 0.0 << "1.25"
                                            << "!between steps";
    QTest::newRow("refused: too big for int16") << "D1" << 1.0 << 0.0 << "40000"
                                                << "!out of range";
    QTest::newRow("refused: a fraction, unscaled") << "D1" << 1.0 << 0.0 << "1.5"
                                                   << "!between steps";
    QTest::newRow("refused: too many digits, unscaled") << "D1" << 1.0 << 0.0 << "0x10000"
                                                        << "!out of range";
    QTest::newRow("refused: not a number, scaled") << "D1" << 0.1 << 0.0 << "1.2x"
                                                   << "!not a number";
    QTest::newRow("refused: a comma, scaled") << "D1" << 0.1 << 0.0 << "1,5"
                                              << "!not a number";
    QTest::newRow("refused: not a number, unscaled") << "D1" << 1.0 << 0.0 << "ten"
                                                     << "!not a number";
    QTest::newRow("refused: bit 2") << "M5" << 1.0 << 0.0 << "2"
                                    << "!out of range";
}

void TestGatewayValues::writeBodies()
{
    QFETCH(QString, run);
    QFETCH(double, scale);
    QFETCH(double, offset);
    QFETCH(QString, text);
    QFETCH(QString, body);
    WriteRefusal refusal;
    const auto plan = planShownWrite(pointOf(run.toStdString(), scale, offset), text.toStdString(),
                                     device::kDefaultSeries, wire::Protocol{}, refusal);
    if (body.startsWith('!')) {
        QVERIFY(!plan);
        QCOMPARE(QString::fromStdString(std::string(refusalName(refusal.kind))), body.mid(1));
        QVERIFY(!refusal.text.empty());
    } else {
        QVERIFY2(plan, refusal.text.c_str());
        QCOMPARE(plan->requests.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(plan->requests[0].body), body);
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
    QTest::newRow("unnamed int16") << PointType::Int16 << 1.0 << false << "05:D7"
                                   << "Int16" << -32768.0 << 32767.0;
    QTest::newRow("named uint16") << PointType::UInt16 << 1.0 << true << "level"
                                  << "UInt16" << 0.0 << 65535.0;
    QTest::newRow("scaled int16, negative scale") << PointType::Int16 << -0.5 << true << "level"
                                                  << "Float" << -16383.5 << 16384.0;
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
    p.point.type = type;
    p.topic.station = 5;
    p.topic.device = "D7";
    NamedPoint n;
    n.name = "level";
    n.unit = "%";
    n.writable = true;
    if (named)
        p.named = &n;
    const opcua::PointNode node = pointNode("l1", p);
    QCOMPARE(node.line, std::string("l1"));
    QCOMPARE(node.station, std::string("05"));
    QCOMPARE(QString::fromStdString(node.name), browseName);
    QCOMPARE(QString::fromStdString(node.dataType), dataType);
    QCOMPARE(node.low, low);
    QCOMPARE(node.high, high);
    QCOMPARE(node.writable, named);
    QCOMPARE(node.unit, std::string(named ? "%" : ""));
}

QTEST_GUILESS_MAIN(TestGatewayValues)
#include "tst_gateway_values.moc"
