/*
 * Checks the text the request builders in actions produce for reading and writing device points,
 * against bodies spelled out in data tables. Each row's device name goes through parseAddress,
 * isBit on the result picks the bit or the word builder, and the optional that comes back is
 * compared with the expected body, a refusal counting as an empty string. The remote, type and
 * loop-back bodies take no device and are compared directly.
 */
#include "actions/requests.h"

#include <QTest>

using namespace orvane;
using device::Address;

Q_DECLARE_METATYPE(std::vector<std::uint32_t>)

// Bodies for runs of points, written out by hand from the protocol's request table.
class TestRequests : public QObject {
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void writes_data();
    void writes();
    void fixedBodies();
};

void TestRequests::reads_data()
{
    // Counts go out as two hexadecimal digits: 10 becomes 0A, 64 becomes 40, and 256, which needs
    // a third digit, is sent as 00. A count of 0 is refused, so 00 keeps one meaning.
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("body"); // empty: refused
    QTest::newRow("X0 10 bits") << "X0" << 10 << "00FFBR0X00000A";
    QTest::newRow("Y17 256 bits count 00") << "Y17" << 256 << "00FFBR0Y001700";
    QTest::newRow("M8000 1") << "M8000" << 1 << "00FFBR0M800001";
    QTest::newRow("TS5 contacts") << "TS5" << 3 << "00FFBR0TS00503";
    QTest::newRow("M0 257 refused") << "M0" << 257 << "";
    QTest::newRow("M0 0 refused") << "M0" << 0 << "";
    QTest::newRow("D0 64 words") << "D0" << 64 << "00FFWR0D000040";
    QTest::newRow("D0 65 refused") << "D0" << 65 << "";
    QTest::newRow("TN5 value") << "T5" << 1 << "00FFWR0TN00501";
    QTest::newRow("C199 16-bit 64") << "C199" << 64 << "00FFWR0CN19940";
    // C200 holds 32 bits, two words a point, so 32 points already fill the 64 words that C199
    // reaches with 64 points.
    QTest::newRow("C200 32 points") << "C200" << 32 << "00FFWR0CN20020";
    QTest::newRow("C200 33 refused") << "C200" << 33 << "";
}

void TestRequests::reads()
{
    QFETCH(QString, first);
    QFETCH(int, count);
    QFETCH(QString, body);
    const auto a = device::parseAddress(first.toStdString());
    QVERIFY(a);
    const auto b = a->isBit() ? actions::readBitsBody("00", *a, count)
                              : actions::readWordsBody("00", *a, count);
    QCOMPARE(b ? QString::fromStdString(*b) : QString(), body);
    // The other command never takes the device.
    const auto other =
        a->isBit() ? actions::readWordsBody("00", *a, 1) : actions::readBitsBody("00", *a, 1);
    // A count of 1 is within the limits of both commands, so this refusal can come only from the
    // kind of device.
    QVERIFY(!other);
}

void TestRequests::writes_data()
{
    QTest::addColumn<QString>("first");
    // One of the two value columns counts in a row: writes() passes bits for a bit device and
    // words for a word device.
    QTest::addColumn<QString>("bits");
    QTest::addColumn<std::vector<std::uint32_t>>("words");
    QTest::addColumn<QString>("body"); // empty: refused
    using W = std::vector<std::uint32_t>;
    QTest::newRow("Y0 four bits") << "Y0"
                                  << "1010" << W{} << "00FFBW0Y0000041010";
    QTest::newRow("CS5 one bit") << "CS5"
                                 << "1" << W{} << "00FFBW0CS005011";
    QTest::newRow("bit 2 refused") << "Y0"
                                   << "102" << W{} << "";
    QTest::newRow("no bits refused") << "Y0"
                                     << "" << W{} << "";
    QTest::newRow("161 bits refused") << "M0" << QString(161, '1') << W{} << "";
    QTest::newRow("D10 100") << "D10"
                             << "" << W{100} << "00FFWW0D0010010064";
    // After D0010 and the count 02 come four digits a word, in the order given: 5678, then 1234.
    QTest::newRow("D10 pair, low word first")
        << "D10"
        << "" << W{0x5678, 0x1234} << "00FFWW0D00100256781234";
    QTest::newRow("T5 20") << "T5"
                           << "" << W{20} << "00FFWW0TN005010014";
    QTest::newRow("C200 eight digits") << "C200"
                                       << "" << W{0x12345678} << "00FFWW0CN2000112345678";
    QTest::newRow("C200 FFFFFFFF") << "C200"
                                   << "" << W{0xFFFFFFFF} << "00FFWW0CN20001FFFFFFFF";
    // 0x10000 needs 17 bits and a D register holds 16, so the value is refused, not cut down to
    // 0000.
    QTest::newRow("D10 17 bits refused") << "D10"
                                         << "" << W{0x10000} << "";
    // The parentheses matter: W(65, 1) is 65 words of value 1, where W{65, 1} would be just two
    // words.
    QTest::newRow("D0 65 words refused") << "D0"
                                         << "" << W(65, 1) << "";
    QTest::newRow("C200 33 points refused") << "C200"
                                            << "" << W(33, 1) << "";
}

void TestRequests::writes()
{
    QFETCH(QString, first);
    QFETCH(QString, bits);
    QFETCH(std::vector<std::uint32_t>, words);
    QFETCH(QString, body);
    const auto a = device::parseAddress(first.toStdString());
    QVERIFY(a);
    const auto b = a->isBit() ? actions::writeBitsBody("00", *a, bits.toStdString())
                              : actions::writeWordsBody("00", *a, words);
    QCOMPARE(b ? QString::fromStdString(*b) : QString(), body);
}

void TestRequests::fixedBodies()
{
    QCOMPARE(actions::remoteBody("00", true), std::string("00FFRR0"));
    QCOMPARE(actions::remoteBody("0F", false), std::string("0FFFRS0"));
    QCOMPARE(actions::typeReadBody("05"), std::string("05FFPC0"));
    // The 08 before the letters is their count.
    QCOMPARE(actions::loopBackBody("00"), std::string("00FFTT008ABCDEFGH"));
}

QTEST_APPLESS_MAIN(TestRequests)
#include "tst_requests.moc"
