/*
 * Checks how reply strings become text and states: single and double words as decimal or hex, the
 * shape test for a word reply, and the rule that turns a bit reply into on, off or mismatch. A
 * small helper frames the data, and the rows for malformed replies cut, extend or bypass that
 * frame. The decoders take the whole reply, except dwordText, which takes the digits that
 * dwordDigits has already pulled out and put in order.
 */
#include "monitor/replydecode.h"

#include <QTest>

using namespace orvane::monitor;

namespace {
// The sum is not computed. A fixed "00" is enough because the framing and bit rows expect even
// "ZZ" to pass. With station 00 and data 00DE the result has 1 + 2 + 2 + 4 + 1 + 2 = 12
// characters, a length the malformed rows rely on.
QByteArray reply(const QByteArray &station, const QByteArray &data, const QByteArray &sum = "00")
{
    return "\x02" + station + "FF" + data + "\x03" + sum;
}
} // namespace

// Qt Test pairs the slots by name: word_data() fills a table and word() then runs once for each of
// its rows, fetching the columns by the names given there.
class TestDecode : public QObject {
    Q_OBJECT
private slots:
    void word_data();
    void word();
    void dword_data();
    void dword();
    void framing_data();
    void framing();
    void bit_data();
    void bit();
};

void TestDecode::word_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("decimal");
    QTest::addColumn<QString>("hex");
    // The data is wrapped in QByteArray because Qt Test turns a bare literal into a QString, which
    // would not match the column's type.
    QTest::newRow("FFFF") << QByteArray("FFFF") << "-1"
                          << "FFFF";
    QTest::newRow("0064") << QByteArray("0064") << "100"
                          << "0064";
    QTest::newRow("7FFF") << QByteArray("7FFF") << "32767"
                          << "7FFF";
    // Words are signed 16-bit: 8000h is 32768, less 65536 gives -32768.
    QTest::newRow("8000") << QByteArray("8000") << "-32768"
                          << "8000";
    QTest::newRow("0000") << QByteArray("0000") << "0"
                          << "0000";
}

void TestDecode::word()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, decimal);
    QFETCH(QString, hex);
    const std::string r = reply("00", data).toStdString();
    QCOMPARE(QString::fromStdString(wordText(r, true)), decimal);
    QCOMPARE(QString::fromStdString(wordText(r, false)), hex);
}

void TestDecode::dword_data()
{
    QTest::addColumn<QByteArray>("data"); // as received
    QTest::addColumn<bool>("counter");
    QTest::addColumn<QString>("digits");
    QTest::addColumn<QString>("decimal");
    // Registers arrive low word first: E240 then 0001 is put together as 0001E240, which is 1 *
    // 65536 + 57920 = 123456.
    QTest::newRow("register E2400001") << QByteArray("E2400001") << false << "0001E240"
                                       << "123456";
    QTest::newRow("register FFFF0000") << QByteArray("FFFF0000") << false << "0000FFFF"
                                       << "65535";
    QTest::newRow("register ABCD0000") << QByteArray("ABCD0000") << false << "0000ABCD"
                                       << "43981";
    QTest::newRow("register 0FFF0000") << QByteArray("0FFF0000") << false << "00000FFF"
                                       << "4095";
    QTest::newRow("register FFFFFFFF") << QByteArray("FFFFFFFF") << false << "FFFFFFFF"
                                       << "-1";
    QTest::newRow("register 00008000") << QByteArray("00008000") << false << "80000000"
                                       << "-2147483648";
    QTest::newRow("register 7FFFFFFF max") << QByteArray("FFFF7FFF") << false << "7FFFFFFF"
                                           << "2147483647";
    // The 8000 received first is the low word, so bit 31 stays clear and the value is 32768, not
    // -2147483648.
    QTest::newRow("register 0000 high 8000 low") << QByteArray("80000000") << false << "00008000"
                                                 << "32768";
    // A counter arrives with its high word first, so its digits are used as received.
    QTest::newRow("counter not swapped") << QByteArray("0001E240") << true << "0001E240"
                                         << "123456";
    QTest::newRow("counter negative") << QByteArray("FFFFFFFE") << true << "FFFFFFFE"
                                      << "-2";
}

void TestDecode::dword()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, counter);
    QFETCH(QString, digits);
    QFETCH(QString, decimal);
    const std::string d = dwordDigits(reply("00", data).toStdString(), counter);
    QCOMPARE(QString::fromStdString(d), digits);
    QCOMPARE(QString::fromStdString(dwordText(d, true)), decimal);
    QCOMPARE(QString::fromStdString(dwordText(d, false)), digits);
}

void TestDecode::framing_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("digits");
    QTest::addColumn<bool>("framed");
    QTest::newRow("word") << reply("00", "00DE", "ZZ") << 4 << true;
    QTest::newRow("another station") << reply("05", "00DE", "00") << 4 << true;
    QTest::newRow("dword") << reply("00", "E2400001", "00") << 8 << true;
    // Three stray characters and nine of the reply make twelve, the right length, but STX sits at
    // index 3 instead of 0.
    QTest::newRow("shifted by stale bytes")
        << QByteArray("ZZZ") + reply("00", "00DE").left(9) << 4 << false;
    // The fifth data digit moves ETX from index 9 to index 10 while the length is still twelve.
    QTest::newRow("no ETX after the data") << reply("00", "00DE0", "0").left(12) << 4 << false;
    QTest::newRow("data not hex") << reply("00", "00G1") << 4 << false;
    QTest::newRow("lower-case data") << reply("00", "00de") << 4 << false;
    // The literal is split because a hex escape takes in every hex digit that follows it;
    // "\x1500FF06" would be one escape.
    QTest::newRow("NAK") << QByteArray("\x15"
                                       "00FF06"
                                       "\x15"
                                       "00FF0")
                         << 4 << false;
    // The extra ABCD brings the reply to 16 characters, the length of a double word reply, but its
    // ETX is at index 9 and not at 13.
    QTest::newRow("word where a dword is due") << reply("00", "00DE") + "ABCD" << 8 << false;
}

void TestDecode::framing()
{
    // Inside this function the fetched variable hides the helper reply().
    QFETCH(QByteArray, reply);
    QFETCH(int, digits);
    QFETCH(bool, framed);
    QCOMPARE(isFramedWordReply(reply.toStdString(), std::size_t(digits)), framed);
}

void TestDecode::bit_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("station");
    QTest::addColumn<int>("state");
    QTest::newRow("off") << reply("00", "0", "20") << QByteArray("00") << int(BitState::Off);
    QTest::newRow("on") << reply("00", "1", "21") << QByteArray("00") << int(BitState::On);
    QTest::newRow("wrong sum is accepted")
        << reply("00", "1", "ZZ") << QByteArray("00") << int(BitState::On);
    QTest::newRow("trailing bytes ignored")
        << reply("00", "0", "20") + "garbage" << QByteArray("00") << int(BitState::Off);
    QTest::newRow("another station")
        << reply("01", "1", "22") << QByteArray("00") << int(BitState::Mismatch);
    QTest::newRow("station 0F") << reply("0F", "0", "36") << QByteArray("0F") << int(BitState::Off);
    QTest::newRow("lower-case station text")
        << reply("0F", "0", "36") << QByteArray("0f") << int(BitState::Mismatch);
    QTest::newRow("data not a bit")
        << reply("00", "2", "22") << QByteArray("00") << int(BitState::Mismatch);
    QTest::newRow("NAK") << QByteArray("\x15"
                                       "00FF06")
                         << QByteArray("00") << int(BitState::Mismatch);
    // Nine characters, as long as a proper bit reply, and the single "1" does stand right after
    // STX. The length of the station text itself has to rule it out.
    QTest::newRow("one-character station never matches")
        << QByteArray("\x02"
                      "1FF1\x03"
                      "00X")
        << QByteArray("1") << int(BitState::Mismatch);
}

void TestDecode::bit()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, station);
    QFETCH(int, state);
    QCOMPARE(int(bitRule(reply.toStdString(), station.toStdString())), state);
}

QTEST_APPLESS_MAIN(TestDecode)
#include "tst_decode.moc"
