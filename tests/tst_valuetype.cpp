// What the words of a device mean, read and written: every type in both word orders at the edges
// of its range. The word patterns are written out by hand from two's complement and IEEE 754
// single precision (1.0 is 3F800000h, 0.1 is 3DCCCCCDh), never computed by the code under test.
#include "common/station.h"
#include "common/valuetype.h"

#include <cmath>

#include <QTest>

using namespace orvane;

// Makes the enum types known to Qt's QVariant, so that they can be columns of a test table and be
// fetched again with QFETCH.
Q_DECLARE_METATYPE(ValueType)
Q_DECLARE_METATYPE(WordOrder)

namespace {

// Words in register order as text, "0000 3F80", for readable failures.
QString wordsText(const std::vector<std::uint16_t> &words)
{
    // Each word becomes four hexadecimal digits, filled up with zeros and in capitals, because the
    // result is compared as text with the tables: 1 has to give "0001" and not "1".
    QStringList s;
    for (auto w : words)
        s << QString("%1").arg(w, 4, 16, QChar('0')).toUpper();
    return s.join(' ');
}

// Low-first puts the less significant word into the first register. 123456 is 0001E240h, so it is
// "E240 0001" low-first and "0001 E240" high-first.
constexpr auto Lo = WordOrder::LowFirst;
constexpr auto Hi = WordOrder::HighFirst;

} // namespace

// Most checks are driven by tables and go both ways where that is possible: words to text and text
// to words, name to type and type to name. The tests keep no state between them. The slots
// pairDigits, numberText and sameValue hide the functions of the same names, so their bodies call
// those with orvane:: in front.
class TestValueType : public QObject {
    Q_OBJECT
private slots:
    void names();
    void words_data();
    void words();
    void unreadableAsWritten_data();
    void unreadableAsWritten();
    void refused_data();
    void refused();
    void pairDigits_data();
    void pairDigits();
    void numberText_data();
    void numberText();
    void sameValue_data();
    void sameValue();
    void stations();
};

void TestValueType::names()
{
    // Lists each type with its name and its number of registers. The bit counts as one word here,
    // although words_data has no row for it.
    const struct {
        ValueType type;
        const char *name;
        int words;
    } rows[] = {{ValueType::Bit, "bit", 1},       {ValueType::Int16, "int16", 1},
                {ValueType::UInt16, "uint16", 1}, {ValueType::Int32, "int32", 2},
                {ValueType::UInt32, "uint32", 2}, {ValueType::Float32, "float32", 2}};
    // Ties this table to the list in the code: a type added there without a row here fails at this
    // line.
    QCOMPARE(allValueTypes().size(), std::size(rows));
    for (const auto &r : rows) {
        QCOMPARE(valueTypeName(r.type), std::string_view(r.name));
        QCOMPARE(valueTypeNamed(r.name), std::optional(r.type));
        QCOMPARE(wordsPerValue(r.type), r.words);
    }
    // Names match exactly and in lower case; a shortened name such as "float" is no alias, and an
    // empty text is refused rather than given a default.
    QCOMPARE(valueTypeNamed("INT16"), std::nullopt);
    QCOMPARE(valueTypeNamed("float"), std::nullopt);
    QCOMPARE(valueTypeNamed(""), std::nullopt);
    QCOMPARE(wordOrderNamed("low-first"), std::optional(Lo));
    QCOMPARE(wordOrderNamed("high-first"), std::optional(Hi));
    QCOMPARE(wordOrderName(Lo), std::string_view("low-first"));
    QCOMPARE(wordOrderName(Hi), std::string_view("high-first"));
    QCOMPARE(wordOrderNamed("little"), std::nullopt);
    // Pins the order of the constant, since a change would swap the two words of each 32-bit value
    // that relies on it.
    QCOMPARE(kPlcWordOrder, Lo);
}

void TestValueType::words_data()
{
    // Read: the registers' words give the text. Written: the text gives the same words.
    QTest::addColumn<ValueType>("type");
    QTest::addColumn<WordOrder>("order");
    QTest::addColumn<QString>("words"); // register order, first register first
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hex");
    // The 16-bit rows hold the same word in both columns, because order means nothing for a single
    // word. The signed and unsigned rows share bit patterns on purpose: FFFFh is -1 as int16 and
    // 65535 as uint16. The int32 row for 32768 has the top bit of its low word set, which must not
    // spread into the high word as a sign.
    const struct {
        ValueType type;
        const char *low;  // the words low-first
        const char *high; // the same value high-first
        const char *text;
        const char *hex;
    } rows[] = {
        {ValueType::Int16, "0000", "0000", "0", "0x0000"},
        {ValueType::Int16, "7FFF", "7FFF", "32767", "0x7FFF"},
        {ValueType::Int16, "8000", "8000", "-32768", "0x8000"},
        {ValueType::Int16, "FFFF", "FFFF", "-1", "0xFFFF"},
        {ValueType::UInt16, "0000", "0000", "0", "0x0000"},
        {ValueType::UInt16, "7FFF", "7FFF", "32767", "0x7FFF"},
        {ValueType::UInt16, "8000", "8000", "32768", "0x8000"},
        {ValueType::UInt16, "FFFF", "FFFF", "65535", "0xFFFF"},
        {ValueType::Int32, "0000 0000", "0000 0000", "0", "0x00000000"},
        {ValueType::Int32, "FFFF 7FFF", "7FFF FFFF", "2147483647", "0x7FFFFFFF"},
        {ValueType::Int32, "0000 8000", "8000 0000", "-2147483648", "0x80000000"},
        {ValueType::Int32, "FFFF FFFF", "FFFF FFFF", "-1", "0xFFFFFFFF"},
        {ValueType::Int32, "E240 0001", "0001 E240", "123456", "0x0001E240"},
        {ValueType::Int32, "8000 0000", "0000 8000", "32768", "0x00008000"},
        {ValueType::UInt32, "0000 0000", "0000 0000", "0", "0x00000000"},
        {ValueType::UInt32, "FFFF 7FFF", "7FFF FFFF", "2147483647", "0x7FFFFFFF"},
        {ValueType::UInt32, "0000 8000", "8000 0000", "2147483648", "0x80000000"},
        {ValueType::UInt32, "FFFF FFFF", "FFFF FFFF", "4294967295", "0xFFFFFFFF"},
        {ValueType::Float32, "0000 0000", "0000 0000", "0", "0x00000000"},
        {ValueType::Float32, "0000 8000", "8000 0000", "-0", "0x80000000"},
        {ValueType::Float32, "0000 3F80", "3F80 0000", "1", "0x3F800000"},
        {ValueType::Float32, "0000 C020", "C020 0000", "-2.5", "0xC0200000"},
        {ValueType::Float32, "0000 41AC", "41AC 0000", "21.5", "0x41AC0000"},
        {ValueType::Float32, "CCCD 3DCC", "3DCC CCCD", "0.1", "0x3DCCCCCD"},
        {ValueType::Float32, "FFFF 7F7F", "7F7F FFFF", "3.4028235e+38", "0x7F7FFFFF"},
        {ValueType::Float32, "FFFF FF7F", "FF7F FFFF", "-3.4028235e+38", "0xFF7FFFFF"},
        {ValueType::Float32, "0000 0080", "0080 0000", "1.1754944e-38", "0x00800000"},
        {ValueType::Float32, "0001 0000", "0000 0001", "1e-45", "0x00000001"},
        // A whole number prints in full, as the same value of an int32 does.
        {ValueType::Float32, "2400 4974", "4974 2400", "1000000", "0x49742400"},
        {ValueType::Float32, "78EC 60AD", "60AD 78EC", "1e+20", "0x60AD78EC"},
    };
    for (const auto &r : rows) {
        // Each row of the table becomes two tests, one for each order. Just the words differ
        // between them; text and hexadecimal form must come out the same.
        for (WordOrder order : {Lo, Hi}) {
            const QString name = QString("%1 %2 %3")
                                     .arg(QString::fromLatin1(valueTypeName(r.type)))
                                     .arg(r.text)
                                     .arg(QString::fromLatin1(wordOrderName(order)));
            // The name holds type, value and order, so a failure names its case, for example
            // "int32 123456 low-first".
            QTest::newRow(name.toUtf8().constData())
                << r.type << order << QString(order == Lo ? r.low : r.high) << QString(r.text)
                << QString(r.hex);
        }
    }
}

// Takes one value through the whole circle: words to value to text and bits, then the text back to
// a value and to words. Starting and ending at the words written by hand catches an error that
// decoding and encoding have in common.
void TestValueType::words()
{
    QFETCH(ValueType, type);
    QFETCH(WordOrder, order);
    QFETCH(QString, words);
    QFETCH(QString, text);
    QFETCH(QString, hex);
    std::vector<std::uint16_t> w;
    for (const QString &part : words.split(' '))
        w.push_back(static_cast<std::uint16_t>(part.toUInt(nullptr, 16)));

    // The order is needed here and again in encodeWords; the value in between holds none, so its
    // text and bits do not depend on it.
    const auto read = decodeWords(type, w, order);
    QVERIFY(read);
    QCOMPARE(read->type, type);
    QCOMPARE(QString::fromStdString(valueText(*read)), text);
    QCOMPARE(QString::fromStdString(bitsText(*read)), hex);

    std::string why;
    // The text to parse is the one valueText just had to produce, so what a read shows can be
    // written back unchanged, down to the sign of -0.
    const auto parsed = parseTypedValue(type, text.toStdString(), why);
    QVERIFY2(parsed, why.c_str());
    QCOMPARE(wordsText(encodeWords(*parsed, order)), words);
    // The bits given as hexadecimal write the same words, for the whole-number types.
    if (type != ValueType::Float32) {
        // Hexadecimal stands for the bits and not for a number with a sign: "0x8000" is accepted
        // for int16 and gives -32768. A float32 takes no such text, as refused_data shows, so it
        // is left out.
        const auto fromHex = parseTypedValue(type, hex.toStdString(), why);
        QVERIFY2(fromHex, why.c_str());
        QCOMPARE(wordsText(encodeWords(*fromHex, order)), words);
    }
    // A wrong count of words is no value.
    std::vector<std::uint16_t> other(w.size() == 1 ? 2 : 1, 0);
    // One-word types get two words here and two-word types get one, so both too many and too few
    // are covered.
    QCOMPARE(decodeWords(type, other, order), std::nullopt);
}

void TestValueType::unreadableAsWritten_data()
{
    // Patterns a float32 read can meet but no write can make.
    QTest::addColumn<QString>("words"); // low-first
    QTest::addColumn<QString>("text");
    // An exponent of all ones with a zero fraction is an infinity: 7F800000h. Setting the sign bit
    // makes it FF800000h, the next row.
    QTest::newRow("infinity") << "0000 7F80"
                              << "inf";
    QTest::newRow("minus infinity") << "0000 FF80"
                                    << "-inf";
    // The same exponent with any fraction bit set is a NaN, here 7FC00000h.
    QTest::newRow("quiet NaN") << "0000 7FC0"
                               << "nan";
    // The sign of a NaN is not printed: all ones is a NaN like any other.
    QTest::newRow("all ones") << "FFFF FFFF"
                              << "nan";
}

// A device can hold any bits, so reading has to give these patterns a text. Writing is stricter:
// the same text given as input must be refused.
void TestValueType::unreadableAsWritten()
{
    QFETCH(QString, words);
    QFETCH(QString, text);
    const QStringList parts = words.split(' ');
    const std::vector<std::uint16_t> w{static_cast<std::uint16_t>(parts[0].toUInt(nullptr, 16)),
                                       static_cast<std::uint16_t>(parts[1].toUInt(nullptr, 16))};
    // One word order is enough here, since words() covers both.
    const auto v = decodeWords(ValueType::Float32, w, Lo);
    QVERIFY(v);
    QCOMPARE(QString::fromStdString(valueText(*v)), text);
    std::string why;
    // std::nullopt has to come back even though the floating-point parsers of the standard library
    // accept words like "inf" and "nan".
    QCOMPARE(parseTypedValue(ValueType::Float32, text.toStdString(), why), std::nullopt);
}

void TestValueType::refused_data()
{
    QTest::addColumn<ValueType>("type");
    QTest::addColumn<QString>("text");
    // The whole numbers go one step past each limit, such as 32768 and 0x10000 for int16. The
    // number with 23 digits does not fit 64 bits either, so an overflow while parsing must be
    // noticed and not wrap round. For float32, 1e39 is too large, and 1e-50 is not zero but would
    // round to zero, so it is refused rather than written as 0. Blanks, a plus sign and a decimal
    // comma are refused too.
    const struct {
        ValueType type;
        const char *text;
    } rows[] = {
        {ValueType::Int16, "32768"},
        {ValueType::Int16, "-32769"},
        {ValueType::Int16, "0x10000"},
        {ValueType::Int16, "1.5"},
        {ValueType::Int16, "+1"},
        {ValueType::Int16, " 1"},
        {ValueType::Int16, "1 "},
        {ValueType::Int16, ""},
        {ValueType::Int16, "-"},
        {ValueType::Int16, "0x"},
        {ValueType::Int16, "-0x1"},
        {ValueType::UInt16, "-1"},
        {ValueType::UInt16, "65536"},
        {ValueType::Int32, "2147483648"},
        {ValueType::Int32, "-2147483649"},
        {ValueType::Int32, "0x100000000"},
        {ValueType::Int32, "99999999999999999999999"},
        {ValueType::UInt32, "4294967296"},
        {ValueType::UInt32, "-1"},
        {ValueType::Float32, "1e39"},
        {ValueType::Float32, "-3.5e38"},
        {ValueType::Float32, "1e-50"},
        {ValueType::Float32, "0.00000000000000000000000000000000000000000000001"},
        {ValueType::Float32, "inf"},
        {ValueType::Float32, "-inf"},
        {ValueType::Float32, "nan"},
        {ValueType::Float32, "0x3F800000"},
        {ValueType::Float32, "1,5"},
        {ValueType::Float32, "+1"},
        {ValueType::Float32, "1e"},
        {ValueType::Float32, " 1"},
        {ValueType::Float32, ""},
    };
    // The quotes in the test name make blanks and the empty text visible, as in "int16 ' 1'".
    for (const auto &r : rows)
        QTest::newRow(QString("%1 '%2'")
                          .arg(QString::fromLatin1(valueTypeName(r.type)), r.text)
                          .toUtf8()
                          .constData())
            << r.type << QString(r.text);
}

// The value must be refused and the message must match in full: it repeats the text as given and
// ends with the range for that type.
void TestValueType::refused()
{
    QFETCH(ValueType, type);
    QFETCH(QString, text);
    std::string why;
    QCOMPARE(parseTypedValue(type, text.toStdString(), why), std::nullopt);
    // The range text is passed with its length, because a view of characters does not promise a
    // zero at its end.
    QCOMPARE(QString::fromStdString(why),
             "bad value '" + text + "': give " +
                 QString::fromLatin1(valueRangeText(type).data(),
                                     qsizetype(valueRangeText(type).size())));
}

void TestValueType::pairDigits_data()
{
    // Eight digits most significant first, into register order and back.
    QTest::addColumn<WordOrder>("order");
    QTest::addColumn<QString>("digits");
    QTest::addColumn<QString>("registers");
    // The digits are swapped in groups of four and not one by one: 0001 E240 becomes E240 0001.
    QTest::newRow("low-first") << Lo << "0001E240"
                               << "E2400001";
    QTest::newRow("high-first") << Hi << "0001E240"
                                << "0001E240";
    // With fewer than eight digits the first four still move to the end: 0001 and E2 give E20001.
    QTest::newRow("low-first, short") << Lo << "0001E2"
                                      << "E20001";
}

void TestValueType::pairDigits()
{
    QFETCH(WordOrder, order);
    QFETCH(QString, digits);
    QFETCH(QString, registers);
    QCOMPARE(QString::fromStdString(orvane::pairDigits(digits.toStdString(), order)), registers);
    // Swapping twice gives the start again only for full pairs. The short result E20001 would be
    // split after E200 and give 01E200, so it is left out.
    if (registers.size() == 8)
        QCOMPARE(QString::fromStdString(orvane::pairDigits(registers.toStdString(), order)),
                 digits);
}

void TestValueType::numberText_data()
{
    // A value as a sample carries it (a double) prints as the typed value printed when it was
    // read: history, CSV and the messages show what read showed.
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("word") << -32768.0 << "-32768";
    QTest::newRow("uint32") << 4294967295.0 << "4294967295";
    // As a double, 0.1f is about 0.100000001490116. It prints as 0.1 because a double that equals
    // a float gets the shortest text that identifies that float.
    QTest::newRow("float32 0.1") << double(0.1f) << "0.1";
    QTest::newRow("float32 21.5") << double(21.5f) << "21.5";
    // The sign of a zero is kept, as float32 text keeps it, so history can tell 0 from -0.
    QTest::newRow("float32 -0") << double(-0.0f) << "-0";
    QTest::newRow("float32 1e-45") << double(1e-45f) << "1e-45";
    QTest::newRow("float32 largest") << double(3.4028235e38f) << "3.4028235e+38";
    // The double 0.1 is not equal to any float, so its own shortest digits are used. The text is
    // the same as for 0.1f, though the number is a different one.
    QTest::newRow("a double no float holds") << 0.1 << "0.1";
    // Cutting this down to a float would give about eight digits; all sixteen have to appear,
    // since no float holds the value.
    QTest::newRow("a double's own digits") << 1.0 / 3 << "0.3333333333333333";
    QTest::newRow("nan") << std::nan("") << "nan";
    // The sign of a NaN is dropped, while the infinities below keep theirs.
    QTest::newRow("negative nan") << -std::nan("") << "nan";
    QTest::newRow("inf") << HUGE_VAL << "inf";
    QTest::newRow("-inf") << -HUGE_VAL << "-inf";
}

void TestValueType::numberText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(orvane::numberText(value)), text);
    // And the typed text of a float32 agrees wherever the double holds a float.
    const auto f = static_cast<float>(value);
    // Casting to float and back leaves a value unchanged only if a float holds it exactly. -32768
    // passes; 1.0 / 3 and 4294967295 do not, the latter because it rounds to 4294967296. NaN is
    // named separately, since it is not equal even to itself.
    if (static_cast<double>(f) == value || std::isnan(value)) {
        // The value is built by hand instead of decoded, so this compares the two ways of printing
        // and nothing else.
        Value v;
        v.type = ValueType::Float32;
        v.real = f;
        QCOMPARE(QString::fromStdString(valueText(v)), text);
    }
}

void TestValueType::sameValue_data()
{
    // The has columns tell whether there is a value at all; where they are false, the number
    // beside them is a filler.
    QTest::addColumn<bool>("hasA");
    QTest::addColumn<double>("a");
    QTest::addColumn<bool>("hasB");
    QTest::addColumn<double>("b");
    QTest::addColumn<bool>("same");
    const double nan = std::nan("");
    QTest::newRow("equal") << true << 5.0 << true << 5.0 << true;
    QTest::newRow("different") << true << 5.0 << true << 6.0 << false;
    // This and the zero row further down are where the function differs from ==: two NaNs count as
    // the same even with different signs, while 0 and -0 count as different, just as their texts
    // differ.
    QTest::newRow("nan and nan") << true << nan << true << -nan << true;
    QTest::newRow("nan and a number") << true << nan << true << 0.0 << false;
    QTest::newRow("a number and nan") << true << 1.0 << true << nan << false;
    QTest::newRow("inf and inf") << true << HUGE_VAL << true << HUGE_VAL << true;
    QTest::newRow("inf and -inf") << true << HUGE_VAL << true << -HUGE_VAL << false;
    QTest::newRow("0 and -0") << true << 0.0 << true << -0.0 << false;
    QTest::newRow("nothing and nothing") << false << 0.0 << false << 0.0 << true;
    // No value is the same as no value, but never the same as a number, not even 0 or NaN.
    QTest::newRow("nothing and 0") << false << 0.0 << true << 0.0 << false;
    QTest::newRow("nothing and nan") << false << 0.0 << true << nan << false;
}

void TestValueType::sameValue()
{
    QFETCH(bool, hasA);
    QFETCH(double, a);
    QFETCH(bool, hasB);
    QFETCH(double, b);
    QFETCH(bool, same);
    const auto x = hasA ? std::optional(a) : std::nullopt;
    const auto y = hasB ? std::optional(b) : std::nullopt;
    QCOMPARE(orvane::sameValue(x, y), same);
    // The arguments are swapped as well, because the answer may not depend on which value comes
    // first.
    QCOMPARE(orvane::sameValue(y, x), same);
}

void TestValueType::stations()
{
    std::string why;
    // A station is written as two hexadecimal digits in capitals, so 10 is "0A".
    QCOMPARE(stationText(10), std::string("0A"));
    // Without the last argument small letters are accepted too, as a person might type them.
    QCOMPARE(parseStation("0a", why), std::optional(10));
    QCOMPARE(parseStation("0F", why, HexLetters::Upper), std::optional(15));
    // What a program printed is read only as it printed it: one station, one name.
    QCOMPARE(parseStation("0a", why, HexLetters::Upper), std::nullopt);
    // "10" is hexadecimal, so it means 16 and lies one past the highest station, 0F. A single
    // digit is refused next, even though its value would be in range.
    QCOMPARE(parseStation("10", why), std::nullopt);
    QCOMPARE(parseStation("A", why), std::nullopt);
    // The reason checked here belongs to the last refusal, that of "A": it names the valid range.
    QVERIFY2(why.find("00 to 0F") != std::string::npos, why.c_str());
}

// Runs the tests without creating an application object, since the functions under test need no
// event loop.
QTEST_APPLESS_MAIN(TestValueType)
#include "tst_valuetype.moc"
