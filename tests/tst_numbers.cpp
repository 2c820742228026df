/*
 * Checks the conversions between numbers and text in both directions: ValueOf reads decimal, &H
 * and &O text, while NumText, HexText and OctText write it. Padding, canonical-form checks and a
 * strict hex reader complete the set. Qt Test runs a slot once for each row that its _data partner
 * adds, and QFETCH finds a column by name, so names and types must agree on both sides. Texts
 * stand in the tables as QString and go to the tested functions as UTF-8 std::string. Expected
 * results are written out by hand, except in the round trip, which plays NumText and ValueOf
 * against each other.
 */
#include "common/numbers.h"

#include <QTest>
#include <cmath>
#include <limits>

using namespace orvane;

class TestNumbers : public QObject {
    Q_OBJECT
private slots:
    void valueOf_data();
    void valueOf();
    void valueOfOverflowIsDefined_data();
    void valueOfOverflowIsDefined();
    void numText_data();
    void numText();
    void radixText_data();
    void radixText();
    void zeroFill_data();
    void zeroFill();
    void canonical_data();
    void canonical();
    void numTextRoundTrips();
    void hexValue_data();
    void hexValue();
};

// Reading ends at the first character that cannot continue the number, and text without a number
// gives 0 instead of an error. Blanks, tabs and newlines are skipped wherever they stand.
void TestNumbers::valueOf_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");
    QTest::newRow("plain") << "100" << 100.0;
    QTest::newRow("blanks anywhere") << " 1 0\t0\n" << 100.0;
    QTest::newRow("stops at a letter") << "10A" << 10.0;
    QTest::newRow("sign") << "-5" << -5.0;
    QTest::newRow("plus sign") << "+7" << 7.0;
    QTest::newRow("fraction") << "2.5" << 2.5;
    QTest::newRow("leading point") << ".5" << 0.5;
    QTest::newRow("exponent") << "1E3" << 1000.0;
    QTest::newRow("exponent D form") << "2d2" << 200.0;
    // With no digits behind it the E is not an exponent, so the 3 before it stands unchanged.
    QTest::newRow("exponent without digits") << "3E" << 3.0;
    QTest::newRow("negative exponent") << "25e-1" << 2.5;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("no number") << "ONLINE ERROR" << 0.0;
    QTest::newRow("sign only") << "-" << 0.0;
    QTest::newRow("point only") << "." << 0.0;
    QTest::newRow("&H small") << "&H10" << 16.0;
    QTest::newRow("&h lower") << "&hff" << 255.0;
    QTest::newRow("&H 7FFF") << "&H7FFF" << 32767.0;
    // A value that fits 16 bits is read as signed 16-bit: 0x8000 is 32768, and 32768 - 65536 =
    // -32768.
    QTest::newRow("&H 8000 is negative") << "&H8000" << -32768.0;
    QTest::newRow("&H FFFF is -1") << "&HFFFF" << -1.0;
    // The value decides the width, not the number of digits typed: 0000FFFF still fits 16 bits and
    // gives -1, while 10000 needs a 17th bit and stays 65536.
    QTest::newRow("&H leading zeros keep 16-bit") << "&H0000FFFF" << -1.0;
    QTest::newRow("&H 10000 is 32-bit") << "&H10000" << 65536.0;
    QTest::newRow("&H FFFF8000") << "&HFFFF8000" << -32768.0;
    QTest::newRow("&H 7FFFFFFF") << "&H7FFFFFFF" << 2147483647.0;
    QTest::newRow("&H 80000000") << "&H80000000" << -2147483648.0;
    // After &H an E is a digit and not an exponent mark: 0x1E240 = 123456.
    QTest::newRow("&H E2400001 stops at nothing") << "&H0001E240" << 123456.0;
    QTest::newRow("&H stops at non-hex") << "&H1G" << 1.0;
    QTest::newRow("&H nothing") << "&H" << 0.0;
    QTest::newRow("&o octal") << "&o17" << 15.0;
    QTest::newRow("&O upper") << "&O177" << 127.0;
    QTest::newRow("&o stops at 8") << "&o18" << 1.0;
    // Octal follows the same sign rule: 177777 is 0xFFFF, hence -1.
    QTest::newRow("&o 177777 is -1") << "&o177777" << -1.0;
    QTest::newRow("& alone") << "&" << 0.0;
    QTest::newRow("blank inside prefix") << "& H 1 0" << 16.0;
}

void TestNumbers::valueOf()
{
    QFETCH(QString, text);
    QFETCH(double, value);
    QCOMPARE(ValueOf(text.toStdString()), value);
}

// Decimal text outside the range of double ends at the largest finite value or at 0, and hex or
// octal text keeps its low 32 bits.
void TestNumbers::valueOfOverflowIsDefined_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");
    const double big = std::numeric_limits<double>::max();
    QTest::newRow("1E999") << "1E999" << big;
    QTest::newRow("-1E999") << "-1E999" << -big;
    QTest::newRow("1E-999") << "1E-999" << 0.0;
    QTest::newRow("0.000...1E-400") << "0.0001E-400" << 0.0;
    QTest::newRow("thousand digits") << QString(1000, '9') << big;
    // The digits alone are near 1E1000, but the exponent brings them back to 1E10. Clamping the
    // digits before applying the exponent would break this row.
    QTest::newRow("thousand digits and small exponent") << QString(1000, '9') + "E-990" << 1e10;
    // The exponent has twenty digits, too many for a 64-bit integer, so it must not wrap while it
    // is being read.
    QTest::newRow("huge exponent digits") << "1E99999999999999999999" << big;
    QTest::newRow("twenty hex digits keep the low 32 bits") << "&H" + QString(20, 'F') << -1.0;
    // The leading 12 drops out, and 0x34567890 has its top bit clear, so the result is positive.
    QTest::newRow("hex beyond 32 bits") << "&H1234567890" << double(0x34567890);
    QTest::newRow("octal beyond 32 bits") << "&o" + QString(30, '7') << -1.0;
}

void TestNumbers::valueOfOverflowIsDefined()
{
    QFETCH(QString, text);
    QFETCH(double, value);
    double v = ValueOf(text.toStdString());
    QVERIFY(std::isfinite(v));
    // qFuzzyCompare is relative: its tolerance shrinks to nothing when one side is 0. Rows that
    // expect 0 are therefore compared on their own.
    if (value == 0.0)
        QCOMPARE(v, value);
    else
        QVERIFY2(qFuzzyCompare(v, value), qPrintable(QString::number(v)));
}

void TestNumbers::numText_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0";
    // The sign of a negative zero must not reach the text.
    QTest::newRow("negative zero") << -0.0 << "0";
    QTest::newRow("whole") << 123456.0 << "123456";
    QTest::newRow("negative") << -5.0 << "-5";
    QTest::newRow("half") << 0.5 << "0.5";
    QTest::newRow("negative half") << -0.5 << "-0.5";
    QTest::newRow("two and a half") << 2.5 << "2.5";
    QTest::newRow("int32 min") << -2147483648.0 << "-2147483648";
    QTest::newRow("large whole") << 1e14 << "100000000000000";
    // Whole numbers are written in plain digits at 1e14, but 1e20 takes the exponent form, with a
    // sign and at least two exponent digits, as in 1.5E-07.
    QTest::newRow("very large") << 1e20 << "1E+20";
    QTest::newRow("very small") << 1.5e-7 << "1.5E-07";
}

void TestNumbers::numText()
{
    QFETCH(double, x);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(NumText(x)), text);
}

void TestNumbers::radixText_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("oct");
    QTest::newRow("0") << 0.0 << "0"
                       << "0";
    QTest::newRow("100") << 100.0 << "64"
                         << "144";
    QTest::newRow("32767") << 32767.0 << "7FFF"
                           << "77777";
    // From -32768 to -1 the text is the 16-bit two's complement. One lower, -32769 needs 32 bits:
    // 4294967296 - 32769 = 0xFFFF7FFF.
    QTest::newRow("-1 is 16-bit") << -1.0 << "FFFF"
                                  << "177777";
    QTest::newRow("-32768 is 16-bit") << -32768.0 << "8000"
                                      << "100000";
    // Shares its text with -32768, so the sign is lost here: ValueOf reads &H8000 back as -32768.
    QTest::newRow("32768 is 32-bit") << 32768.0 << "8000"
                                     << "100000";
    QTest::newRow("-32769 is 32-bit") << -32769.0 << "FFFF7FFF"
                                      << "37777677777";
    QTest::newRow("100000") << 100000.0 << "186A0"
                            << "303240";
    QTest::newRow("2147483647") << 2147483647.0 << "7FFFFFFF"
                                << "17777777777";
    QTest::newRow("-2147483648") << -2147483648.0 << "80000000"
                                 << "20000000000";
    QTest::newRow("rounds half to even down") << 2.5 << "2"
                                              << "2";
    QTest::newRow("rounds half to even up") << 3.5 << "4"
                                            << "4";
    // 15.7 rounds to 16, which is 10 in hex and 20 in octal.
    QTest::newRow("rounds fraction") << 15.7 << "10"
                                     << "20";
    QTest::newRow("beyond 32 bits wraps") << 4294967297.0 << "1"
                                          << "1";
    // NaN and the infinities need a case of their own, since converting them to an integer is
    // undefined in C++.
    QTest::newRow("NaN") << std::nan("") << "0"
                         << "0";
    QTest::newRow("minus infinity") << -HUGE_VAL << "0"
                                    << "0";
    QTest::newRow("infinity") << HUGE_VAL << "0"
                              << "0";
}

void TestNumbers::radixText()
{
    QFETCH(double, x);
    QFETCH(QString, hex);
    QFETCH(QString, oct);
    QCOMPARE(QString::fromStdString(HexText(x)), hex);
    QCOMPARE(QString::fromStdString(OctText(x)), oct);
}

// The result has exactly n characters: zeros are added on the left, and a text that is too long
// loses its left end.
void TestNumbers::zeroFill_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("filled");
    QTest::newRow("short to 4") << "10" << 4 << "0010";
    QTest::newRow("exact") << "8002" << 4 << "8002";
    QTest::newRow("long cut to last 4") << "12345" << 4 << "2345";
    QTest::newRow("empty to 3") << "" << 3 << "000";
    QTest::newRow("to 8") << "186A0" << 8 << "000186A0";
    QTest::newRow("minus kept") << "-5" << 4 << "00-5";
    // Length counts characters, not bytes. Each of these Chinese characters takes three bytes in
    // UTF-8, so a cut by bytes would split one.
    QTest::newRow("cut keeps whole characters") << "X中文" << 2 << "中文";
    QTest::newRow("fill before a wide character") << "中" << 4 << "000中";
}

void TestNumbers::zeroFill()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, filled);
    QCOMPARE(QString::fromStdString(ZeroFill(text.toStdString(), n)), filled);
}

// Canonical text has one spelling per number: no leading zero, plus sign, blank or trailing
// letter. Octal also refuses a minus, as OctText writes negative numbers in two's complement.
void TestNumbers::canonical_data()
{
    QTest::addColumn<QString>("n");
    QTest::addColumn<bool>("decimal");
    QTest::addColumn<bool>("octal");
    QTest::newRow("0") << "0" << true << true;
    QTest::newRow("10") << "10" << true << true;
    QTest::newRow("177") << "177" << true << true;
    QTest::newRow("leading zero") << "010" << false << false;
    QTest::newRow("digit 8") << "8" << true << false;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("blank after") << "10 " << false << false;
    QTest::newRow("blank inside") << "1 0" << false << false;
    QTest::newRow("plus") << "+5" << false << false;
    QTest::newRow("minus") << "-5" << true << false;
    QTest::newRow("fraction") << "2.5" << true << false;
    QTest::newRow("trailing letter") << "10A" << false << false;
    QTest::newRow("overflowing exponent") << "1E999" << false << false;
    // Twelve octal digits of 7 make 36 bits, more than the 32 that OctText writes.
    QTest::newRow("octal beyond 32 bits") << QString(12, '7') << true << false;
}

void TestNumbers::canonical()
{
    QFETCH(QString, n);
    QFETCH(bool, decimal);
    QFETCH(bool, octal);
    QCOMPARE(isCanonicalDecimal(n.toStdString()), decimal);
    QCOMPARE(isCanonicalOctal(n.toStdString()), octal);
}

void TestNumbers::numTextRoundTrips()
{
    // These values strain the digit count or the range: 0.1 and 1/3 have no exact binary form,
    // 5e-324 is the smallest double above 0, and the largest double sits where ValueOf clamps.
    const double samples[] = {0.1,
                              1.0 / 3.0,
                              -123.456,
                              1e-300,
                              6.02214076e23,
                              4294967295.0,
                              std::numeric_limits<double>::max(),
                              5e-324,
                              999999999999999.0};
    for (double x : samples) {
        std::string t = NumText(x);
        // QCOMPARE allows doubles a small relative difference. The text comparison after it is
        // exact, so drift that changes a printed digit fails as well.
        QCOMPARE(ValueOf(t), x);
        QCOMPARE(NumText(ValueOf(t)), t);
    }
}

// Unlike ValueOf, hexValue takes the whole text or nothing: one to eight digits, with no blank,
// sign or prefix. Results are unsigned and reach 4294967295, which leaves -1 free in a qint64 to
// mean no value.
void TestNumbers::hexValue_data()
{
    QTest::addColumn<QString>("digits");
    QTest::addColumn<bool>("upperOnly");
    QTest::addColumn<qint64>("value"); // -1: no value
    QTest::newRow("0") << "0" << true << qint64(0);
    QTest::newRow("09AF") << "09AF" << true << qint64(0x09AF);
    QTest::newRow("FFFFFFFF, eight digits") << "FFFFFFFF" << true << qint64(0xFFFFFFFF);
    QTest::newRow("nine digits") << "000000001" << false << qint64(-1);
    QTest::newRow("empty") << "" << false << qint64(-1);
    QTest::newRow("0a in either case") << "0a" << false << qint64(0x0A);
    QTest::newRow("0a upper case only") << "0a" << true << qint64(-1);
    QTest::newRow("fF in either case") << "fF" << false << qint64(0xFF);
    QTest::newRow("G") << "G" << false << qint64(-1);
    QTest::newRow("g") << "g" << false << qint64(-1);
    QTest::newRow("a blank") << " 1" << false << qint64(-1);
    QTest::newRow("sign") << "+1" << false << qint64(-1);
    QTest::newRow("0x prefix") << "0x1" << false << qint64(-1);
    // In ASCII the colon follows 9 and the at sign precedes A, so these two rows catch a range
    // test that is off by one.
    QTest::newRow("digit after 9 (colon)") << "1:" << false << qint64(-1);
    QTest::newRow("before A (at sign)") << "@" << false << qint64(-1);
}

void TestNumbers::hexValue()
{
    QFETCH(QString, digits);
    QFETCH(bool, upperOnly);
    QFETCH(qint64, value);
    const auto v =
        orvane::hexValue(digits.toStdString(), upperOnly ? HexLetters::Upper : HexLetters::Either);
    QCOMPARE(v ? qint64(*v) : qint64(-1), value);
    // One-character rows also check hexDigitValue, which reports a bad digit as -1, the same mark
    // the table uses.
    if (digits.size() == 1)
        QCOMPARE(qint64(hexDigitValue(digits.toStdString()[0],
                                      upperOnly ? HexLetters::Upper : HexLetters::Either)),
                 value);
}

// No application object is created, as nothing here needs an event loop. The moc file has to be
// included because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestNumbers)
#include "tst_numbers.moc"
