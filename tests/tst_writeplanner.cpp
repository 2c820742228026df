// The one write planner: values of points into the requests that carry them. Bodies and data are
// written out by hand from the protocol's request table (station, FF, command, wait digit, device
// field, count, data), two's complement and IEEE 754 single precision (21.5 is 41AC0000h).
#include "poll/writeplanner.h"

#include <QTest>

using namespace orvane;
using namespace orvane::poll;

// Three table-driven tests feed the planner through its three entries: texts by way of planWrite
// with a Typing, raw bits by way of planWriteBits, and a Point with a Value by way of the other
// planWrite. Each compares the resulting requests with literal strings, so the expected side never
// depends on the planner's own formatting. Refused input must give no plan and a reason in why.
// The two enums are declared as metatypes because the data tables carry them in QVariant-based
// columns.
Q_DECLARE_METATYPE(ValueType)
Q_DECLARE_METATYPE(WordOrder)

namespace {

// LowFirst puts the low word into the first register of a pair, HighFirst the high word: a 32-bit
// 5 goes out as 0005 0000 or as 0000 0005.
constexpr auto Lo = WordOrder::LowFirst;
constexpr auto Hi = WordOrder::HighFirst;

// The parse result is dereferenced unchecked, so a table row may only name devices that
// parseAddress accepts.
device::Address address(const QString &text)
{
    return *device::parseAddress(text.toStdString());
}

// Joins the request bodies in plan order with one space, which makes both the split into requests
// and their sequence part of the comparison.
QString bodies(const WritePlan &plan)
{
    QStringList s;
    for (const auto &r : plan.requests)
        s << QString::fromStdString(r.body);
    return s.join(' ');
}

// "D10=1 D11=2 M0=1": each device with the bits of its value, in the shape its device travels.
std::optional<WritePlan> planOf(const QString &items, std::string &why)
{
    std::vector<WritePoint> points;
    std::vector<std::uint32_t> values;
    for (const QString &item : items.split(' ')) {
        const device::Address a = address(item.section('=', 0, 0));
        // The bit test comes first, then the wide one; what is left travels as a plain word.
        const WriteShape shape = a.isBit()    ? WriteShape::Bit
                                 : a.isWide() ? WriteShape::Wide
                                              : WriteShape::Word;
        // Words are declared UInt16 whatever number is given. The bits are handed over without a
        // range check here, which lets a row pass 1FFFF to a 16-bit device.
        points.push_back({a, shape, a.isBit() ? ValueType::Bit : ValueType::UInt16});
        values.push_back(item.section('=', 1).toUInt(nullptr, 16));
    }
    return planWriteBits("00", std::move(points), std::move(values), Lo, why);
}

} // namespace

// Qt Test runs each slot once per row of the _data slot with the same name, so the two must agree
// on column names and types.
class TestWritePlanner : public QObject {
    Q_OBJECT
private slots:
    void textsOfEachType_data();
    void textsOfEachType();
    void runs_data();
    void runs();
    void onePoint_data();
    void onePoint();
};

void TestWritePlanner::textsOfEachType_data()
{
    // What a write of one text puts on the wire, a pair's words first register first.
    QTest::addColumn<QString>("device");
    QTest::addColumn<ValueType>("type");
    QTest::addColumn<WordOrder>("order");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("data"); // empty: refused
    QTest::newRow("bit 1") << "M0" << ValueType::Bit << Lo << "1"
                           << "1";
    QTest::newRow("bit 2") << "M0" << ValueType::Bit << Lo << "2"
                           << "";
    QTest::newRow("int16 -1") << "D0" << ValueType::Int16 << Lo << "-1"
                              << "FFFF";
    QTest::newRow("uint16 40000") << "D0" << ValueType::UInt16 << Lo << "40000"
                                  << "9C40";
    QTest::newRow("int16 40000") << "D0" << ValueType::Int16 << Lo << "40000"
                                 << "";
    QTest::newRow("int32 5 both words") << "D0" << ValueType::Int32 << Lo << "5"
                                        << "00050000";
    QTest::newRow("int32 5 high-first") << "D0" << ValueType::Int32 << Hi << "5"
                                        << "00000005";
    QTest::newRow("int32 -2") << "D0" << ValueType::Int32 << Lo << "-2"
                              << "FFFEFFFF";
    // 21.5 is 41AC0000h; its low word 0000 goes first, then 41AC.
    QTest::newRow("float32 21.5") << "D0" << ValueType::Float32 << Lo << "21.5"
                                  << "000041AC";
    QTest::newRow("float32 21.5 high-first") << "D0" << ValueType::Float32 << Hi << "21.5"
                                             << "41AC0000";
    QTest::newRow("float32 nan") << "D0" << ValueType::Float32 << Lo << "nan"
                                 << "";
    QTest::newRow("uint32 -1") << "D0" << ValueType::UInt32 << Lo << "-1"
                               << "";
    // The counter takes its 32 bits as one value, so -2 stays FFFFFFFE, where the D pair above
    // swaps it to FFFEFFFF.
    QTest::newRow("counter of the 32-bit range") << "C200" << ValueType::Int32 << Lo << "-2"
                                                 << "FFFFFFFE";
}

void TestWritePlanner::textsOfEachType()
{
    QFETCH(QString, device);
    QFETCH(ValueType, type);
    QFETCH(WordOrder, order);
    QFETCH(QString, text);
    QFETCH(QString, data);
    Typing typing;
    // For a bit device the typing stays at its default, and the planner has to go by the address
    // alone.
    if (type != ValueType::Bit)
        typing.type = type;
    // An order is given only for a value that spans two D registers; a 32-bit counter fills two
    // words as well but has no register order to choose.
    if (wordsPerValue(type) == 2 && device.startsWith('D'))
        typing.order = order;
    std::string why;
    const auto plan = planWrite("00", address(device), {text.toStdString()}, typing, why);
    if (data.isEmpty()) {
        QVERIFY(!plan);
        // A refusal must also quote the range of the type, so one made for an unrelated reason
        // fails the row.
        QVERIFY2(why.find(valueRangeText(type)) != std::string::npos, why.c_str());
        return;
    }
    QVERIFY2(plan, why.c_str());
    QCOMPARE(plan->requests.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(plan->requests[0].data), data);
    QVERIFY(plan->requests[0].body.ends_with(plan->requests[0].data));
}

void TestWritePlanner::runs_data()
{
    // Devices with their values' bits (hexadecimal), as a door hands them over.
    QTest::addColumn<QString>("points");
    QTest::addColumn<QString>("bodies");
    QTest::addColumn<QStringList>("data");
    // Reads as station 00, FF, WW, wait 0, D0010, count 02, then 0001 and 0002.
    QTest::newRow("consecutive words share one request")
        << "D10=1 D11=2"
        << "00FFWW0D00100200010002" << QStringList{"00010002"};
    QTest::newRow("a gap starts a request")
        << "D10=1 D12=2"
        << "00FFWW0D0010010001 00FFWW0D0012010002" << QStringList{"0001", "0002"};
    QTest::newRow("a word keeps its low 16 bits") << "D10=1FFFF"
                                                  << "00FFWW0D001001FFFF" << QStringList{"FFFF"};
    QTest::newRow("coils: bits in one request") << "M0=1 M1=0 M2=1"
                                                << "00FFBW0M000003101" << QStringList{"101"};
    QTest::newRow("another letter starts a request")
        << "M7=1 Y10=1"
        << "00FFBW0M0007011 00FFBW0Y0010011" << QStringList{"1", "1"};
    // The numbers are consecutive, yet the run must still break between them.
    QTest::newRow("D7999 and D8000: two blocks")
        << "D7999=1 D8000=2"
        << "00FFWW0D7999010001 00FFWW0D8000010002" << QStringList{"0001", "0002"};
    // Each register holds its own number, so a value lost or shifted at the split shows up. The
    // device number is decimal in the body and the count hexadecimal: the first request has count
    // 40 for 64 words, the second starts at D0064 with count 01 and data 0040.
    QString words65, first64;
    QStringList d65;
    for (int i = 0; i < 65; ++i) {
        words65 += QString(i ? " " : "") + "D" + QString::number(i) + "=" + QString::number(i, 16);
        if (i < 64)
            first64 += QString("%1").arg(i, 4, 16, QChar('0')).toUpper();
    }
    QTest::newRow("65 words: 64 and 1")
        << words65 << "00FFWW0D000040" + first64 + " 00FFWW0D006401" + "0040"
        << QStringList{first64, "0040"};
}

void TestWritePlanner::runs()
{
    QFETCH(QString, points);
    QFETCH(QString, bodies);
    QFETCH(QStringList, data);
    std::string why;
    const auto plan = planOf(points, why);
    QVERIFY2(plan, why.c_str());
    // The fetched column hides the helper of the same name, hence the global qualifier.
    QCOMPARE(::bodies(*plan), bodies);
    QStringList got;
    for (const auto &r : plan->requests)
        got << QString::fromStdString(r.data);
    QCOMPARE(got, data);
}

void TestWritePlanner::onePoint_data()
{
    // One point of a point list with a value of its type, in its own word order.
    QTest::addColumn<QString>("run");
    QTest::addColumn<ValueType>("valueType");
    QTest::addColumn<qlonglong>("whole");
    QTest::addColumn<QString>("body"); // "!" and a part of the refusal
    QTest::newRow("05FFWW0D010001007D uint16")
        << "05:D100:1:uint16" << ValueType::UInt16 << 125LL << "05FFWW0D010001007D";
    // The text after the space is for this test only: onePoint cuts it off before parsing and sets
    // the order from it.
    QTest::newRow("00FFWW0D02000200000005 int32 high-first")
        << "D200:1:int32 high-first" << ValueType::Int32 << 5LL << "00FFWW0D02000200000005";
    // The count is 01 although the data has eight digits, since the counter is one device.
    QTest::newRow("00FFWW0CN20001FFFFFFFF counter")
        << "C200" << ValueType::Int32 << -1LL << "00FFWW0CN20001FFFFFFFF";
    QTest::newRow("00FFBW0M0005011 bit") << "M5" << ValueType::Bit << 1LL << "00FFBW0M0005011";
    QTest::newRow("a word to a bit") << "M5" << ValueType::Int16 << 1LL << "!a bit takes 0 or 1";
    QTest::newRow("a bit to a word") << "D5" << ValueType::Bit << 1LL << "!a word takes no bit";
}

void TestWritePlanner::onePoint()
{
    QFETCH(QString, run);
    QFETCH(ValueType, valueType);
    QFETCH(qlonglong, whole);
    QFETCH(QString, body);
    std::string why;
    // The "00" is the station for runs that name none; "05:D100:1:uint16" brings its own and must
    // come out with 05.
    const auto r = parsePointRun(run.section(' ', 0, 0).toStdString(), "00", why);
    QVERIFY2(r, why.c_str());
    Point point = pointsOf({*r}).front();
    if (run.endsWith(" high-first"))
        point.order = Hi;
    Value v;
    v.type = valueType;
    v.whole = whole;
    const auto plan = planWrite(point, v, why);
    // The "!" marks a refusal; the rest need only occur somewhere in the reason.
    if (body.startsWith('!')) {
        QVERIFY(!plan);
        QVERIFY2(QString::fromStdString(why).contains(body.mid(1)), why.c_str());
        return;
    }
    QVERIFY2(plan, why.c_str());
    QCOMPARE(bodies(*plan), body);
}

QTEST_GUILESS_MAIN(TestWritePlanner)
#include "tst_writeplanner.moc"
