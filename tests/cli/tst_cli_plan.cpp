#include "cli/plan.h"

#include <QTest>

using namespace orvane;
using namespace orvane::cli;

// Runs of points into requests: the bodies, written out by hand from the protocol's request
// table, and the refusals of runs that no request may carry.
class TestCliPlan : public QObject {
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void writes_data();
    void writes();
    void bits_data();
    void bits();
    void decode_data();
    void decode();
};

namespace {

QString bodies(const Plan &plan)
{
    QStringList s;
    for (const auto &r : plan.requests)
        s << QString::fromStdString(r.body);
    return s.join(' ');
}

device::Address address(const QString &text)
{
    return *device::parseAddress(text.toStdString());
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
    QTest::newRow("D0 100: 64 and 36 words")
        << "D0" << 100 << false << "00FFWR0D000040 00FFWR0D006424";
    QTest::newRow("D0 64 in one") << "D0" << 64 << false << "00FFWR0D000040";
    QTest::newRow("D7990 20 split at D8000")
        << "D7990" << 20 << false << "00FFWR0D79900A 00FFWR0D80000A";
    QTest::newRow("D8500 20 past the end") << "D8500" << 20 << false
                                           << "!D8512 does not exist (an FX3U has D0-D7999, "
                                              "D8000-D8511)";
    QTest::newRow("C198 4 split at C200")
        << "C198" << 4 << false << "00FFWR0CN19802 00FFWR0CN20002";
    QTest::newRow("C200 40: 32 and 8 points")
        << "C200" << 40 << false << "00FFWR0CN20020 00FFWR0CN23208";
    QTest::newRow("C250 10 past the end") << "C250" << 10 << false << "!C256 does not exist";
    QTest::newRow("T5 value") << "T5" << 1 << false << "00FFWR0TN00501";
    QTest::newRow("T510 3 past the end") << "T510" << 3 << false << "!T512 does not exist";
    QTest::newRow("TS0 3 contacts") << "TS0" << 3 << false << "00FFBR0TS00003";
    QTest::newRow("M0 300: 256 and 44 bits")
        << "M0" << 300 << false << "00FFBR0M000000 00FFBR0M02562C";
    QTest::newRow("M7670 10") << "M7670" << 10 << false << "00FFBR0M76700A";
    QTest::newRow("M7600 100 into the gap") << "M7600" << 100 << false << "!M7680 does not exist";
    QTest::newRow("X370 8 octal") << "X370" << 8 << false << "00FFBR0X037008";
    QTest::newRow("X0 300 past X377") << "X0" << 300 << false << "!X400 does not exist";
    QTest::newRow("D10 2 pairs") << "D10" << 2 << true << "00FFWR0D001004";
    QTest::newRow("D0 40 pairs: 32 and 8") << "D0" << 40 << true << "00FFWR0D000040 00FFWR0D006410";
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
    const auto plan = planRead("00", address(first), count, dword, why);
    if (expect.startsWith('!')) {
        QVERIFY(!plan);
        QVERIFY2(QString::fromStdString(why).contains(expect.mid(1)), why.c_str());
        return;
    }
    QVERIFY2(plan, why.c_str());
    QCOMPARE(bodies(*plan), expect);
    QCOMPARE(int(plan->points.size()), count);
    std::size_t covered = 0;
    for (const auto &r : plan->requests) {
        QCOMPARE(r.firstPoint, covered);
        covered += r.points;
    }
    QCOMPARE(covered, plan->points.size());
}

void TestCliPlan::writes_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<bool>("dword");
    QTest::addColumn<QString>("expect"); // the bodies, or "!" and a part of the refusal
    const QString ones64 = QString("0001").repeated(64);
    QTest::newRow("D10 100") << "D10" << QStringList{"100"} << false << "00FFWW0D0010010064";
    QTest::newRow("D10 three values")
        << "D10" << QStringList{"-1", "0x1F", "32767"} << false << "00FFWW0D001003FFFF001F7FFF";
    QTest::newRow("D0 70 values: 64 and 6")
        << "D0" << QStringList(70, "1") << false
        << "00FFWW0D000040" + ones64 + " 00FFWW0D006406" + QString("0001").repeated(6);
    QTest::newRow("second value out of range")
        << "D10" << QStringList{"100", "32768"} << false << "!D11: bad value '32768'";
    QTest::newRow("last value text")
        << "D10" << QStringList{"1", "2", "abc"} << false << "!D12: bad value 'abc'";
    QTest::newRow("T5 0x10000") << "T5" << QStringList{"0x10000"} << false << "!T5: bad value";
    QTest::newRow("D10 pair 100000, low word first")
        << "D10" << QStringList{"100000"} << true << "00FFWW0D00100286A00001";
    QTest::newRow("D10 pair -1") << "D10" << QStringList{"-1"} << true << "00FFWW0D001002FFFFFFFF";
    QTest::newRow("D10 pair 2147483648")
        << "D10" << QStringList{"2147483648"} << true << "!D10: bad value";
    QTest::newRow("C200 123456") << "C200" << QStringList{"123456"} << false
                                 << "00FFWW0CN200010001E240";
    QTest::newRow("C199 and C200 apart")
        << "C199" << QStringList{"1", "2"} << false << "00FFWW0CN199010001 00FFWW0CN2000100000002";
    QTest::newRow("C199 takes 16 bits")
        << "C199" << QStringList{"65536"} << false << "!C199: bad value";
    QTest::newRow("Y0 bits") << "Y0" << QStringList{"1", "0", "1"} << false << "00FFBW0Y000003101";
    QTest::newRow("Y0 bit 2") << "Y0" << QStringList{"1", "2"} << false << "!Y1: bad value '2'";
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
    const auto plan = planWrite("00", address(first), v, dword, why);
    if (expect.startsWith('!')) {
        QVERIFY(!plan);
        QVERIFY2(QString::fromStdString(why).contains(expect.mid(1)), why.c_str());
        return;
    }
    QVERIFY2(plan, why.c_str());
    QCOMPARE(bodies(*plan), expect);
    QCOMPARE(plan->values.size(), v.size());
}

void TestCliPlan::bits_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("expect");
    QTest::newRow("set Y7") << "Y7" << true << "00FFBW0Y0007011";
    QTest::newRow("reset TS5") << "TS5" << false << "00FFBW0TS005010";
    QTest::newRow("set M8000") << "M8000" << true << "00FFBW0M8000011";
    QTest::newRow("set X400 past the end") << "X400" << true << "!X400 does not exist";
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
        << "D10" << 2 << false << QByteArray("0064FFFB") << "D10=64 D11=FFFB";
    QTest::newRow("D10 pair, low word first")
        << "D10" << 1 << true << QByteArray("0081FFFB") << "D10=FFFB0081";
    QTest::newRow("C200 most significant first")
        << "C200" << 1 << false << QByteArray("0001E240") << "C200=1E240";
    QTest::newRow("X6 octal names") << "X6" << 3 << false << QByteArray("101") << "X6=1 X7=0 X10=1";
    QTest::newRow("bit A") << "X0" << 3 << false << QByteArray("1A1") << "!";
    QTest::newRow("lower-case digits") << "D10" << 1 << false << QByteArray("00ff") << "!";
    QTest::newRow("not hexadecimal") << "D10" << 1 << false << QByteArray("00G4") << "!";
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
    const auto plan = planRead("00", address(first), count, dword, why);
    QVERIFY(plan && plan->requests.size() == 1);
    const auto v = decodeRead(*plan, plan->requests[0], data.toStdString());
    if (expect == "!") {
        QVERIFY(!v);
        return;
    }
    QVERIFY(v);
    QStringList got;
    for (std::size_t i = 0; i < v->size(); ++i)
        got << QString::fromStdString(plan->points[i].address.name()) + "=" +
                   QString::number((*v)[i], 16).toUpper();
    QCOMPARE(got.join(' '), expect);
}

QTEST_APPLESS_MAIN(TestCliPlan)
#include "tst_cli_plan.moc"
