/*
 * Checks how request frames are built and how replies are read, by comparing what the wire
 * functions return with literal characters and numbers; no port or PLC takes part. Most tests come
 * in pairs: a _data slot fills a table, and Qt Test runs the slot of the same name once per row,
 * which fetches the columns by name. Where a function may return nothing, the table holds a marker
 * such as -1, "-" or an empty text, and the test turns the result into the same marker before
 * comparing. The tests share no state, so a slot or a single row can be run alone.
 */
#include "cli/named.h"
#include "device/catalogue.h"
#include "link/protocol.h"

#include <QTest>

using namespace orvane;

// Expected sums come from the protocol's worked examples and the vendor manual's own frames.
class TestFrame : public QObject {
    Q_OBJECT
private slots:
    // A table slot must keep the name of its test plus _data. Under another name it would run as a
    // test of its own, and the QFETCH calls of its partner would find no data.
    void checkSum_data();
    void checkSum();
    void frameOfRemoteRun();
    void templates();
    void wholeReplies_data();
    void wholeReplies();
    void countField_data();
    void countField();
    void d8120_data();
    void d8120();
    void messageWaitDigit_data();
    void messageWaitDigit();
    void replyParser_data();
    void replyParser();
    void requestShape_data();
    void requestShape();
};

void TestFrame::checkSum_data()
{
    // QFETCH looks a column up by this name and insists on the same type, so a column and the
    // variable that fetches it have to be changed together.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("sum");
    // The character codes are added and the last two hexadecimal digits kept: three 30h, two 46h
    // and two 52h make 1C0h, so the sum is C0.
    QTest::newRow("00FFRR0") << QByteArray("00FFRR0") << QByteArray("C0");
    QTest::newRow("00FFRS0") << QByteArray("00FFRS0") << QByteArray("C1");
    QTest::newRow("00FFTT008ABCDEFGH") << QByteArray("00FFTT008ABCDEFGH") << QByteArray("50");
    QTest::newRow("00FFBR0X000001") << QByteArray("00FFBR0X000001") << QByteArray("29");
    QTest::newRow("00FFWR0D001001") << QByteArray("00FFWR0D001001") << QByteArray("2B");
    QTest::newRow("00FFBW0Y0000011") << QByteArray("00FFBW0Y0000011") << QByteArray("60");
    QTest::newRow("00FFBW0Y0000010") << QByteArray("00FFBW0Y0000010") << QByteArray("5F");
    QTest::newRow("00FFWW0D0010010064") << QByteArray("00FFWW0D0010010064") << QByteArray("FA");
    QTest::newRow("0FFFRR0") << QByteArray("0FFFRR0") << QByteArray("D6");
    QTest::newRow("05FFRR0") << QByteArray("05FFRR0") << QByteArray("C5");
    QTest::newRow("0FFFPC0") << QByteArray("0FFFPC0") << QByteArray("C5");
    QTest::newRow("05FFWR0D023201") << QByteArray("05FFWR0D023201") << QByteArray("36");
    // The sum is not padded to two digits: a total of 0 gives "0" and 0Fh gives "F". The second
    // digit first appears at 10h.
    QTest::newRow("empty body") << QByteArray("") << QByteArray("0");
    QTest::newRow("total 15 is one digit") << QByteArray("\x0F") << QByteArray("F");
    QTest::newRow("total 16") << QByteArray("\x10") << QByteArray("10");
    // A station of one character is summed as it stands, 191h here. With a leading 0 added the
    // total would be 1C1h and the sum C1.
    QTest::newRow("station 1") << QByteArray("1FFRR0") << QByteArray("91");
    // "中" is E4 B8 AD in UTF-8: 249h more than the body without it.
    QTest::newRow("non-ASCII station sums its UTF-8 bytes") << QByteArray("\xE4\xB8\xAD"
                                                                          "FFRR0")
                                                            << QByteArray("A9");
}

void TestFrame::checkSum()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, sum);
    QCOMPARE(QByteArray::fromStdString(wire::CheckSum(body.toStdString())), sum);
}

void TestFrame::frameOfRemoteRun()
{
    // A request is the ENQ character (05h), the body and the sum. ENQ is not summed: C0 is the sum
    // of the body alone.
    QCOMPARE(QByteArray::fromStdString(wire::requestFrame("00FFRR0")), QByteArray("\x05"
                                                                                  "00FFRR0C0"));
    // One ENQ, 17 body characters and two sum digits make 20.
    QCOMPARE(wire::requestFrame("00FFTT008ABCDEFGH").size(), std::size_t(20));
}

void TestFrame::templates()
{
    // The prefix stops at ETX, so the sum is not part of it.
    QCOMPARE(QByteArray::fromStdString(wire::bitReplyPrefix("00", '1')), QByteArray("\x02"
                                                                                    "00FF1\x03"));
    QCOMPARE(QByteArray::fromStdString(wire::ackReply("0F")), QByteArray("\x06"
                                                                         "0FFF"));
    // The 08 before the letters is the count of characters sent for the loop test, and the station
    // returns it with them.
    QCOMPARE(QByteArray::fromStdString(wire::loopEchoPrefix("00")),
             QByteArray("\x02"
                        "00FF08ABCDEFGH\x03"));
}

// Replies read whole, as the command-line client judges them: the length told by the first
// character, the data of a data reply whose every character is right, a refusal's code.
void TestFrame::wholeReplies_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("sum");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("dataChars");
    QTest::addColumn<int>("length");      // told by the first character; -1: nothing told
    QTest::addColumn<QByteArray>("data"); // "-": no data
    QTest::addColumn<int>("nak");         // -1: no refusal
    // Replies are spelled with control names in angle brackets, and each name counts as one
    // character in the expected lengths. This also avoids splitting literals after every \x
    // escape.
    auto row = [](const char *name, int format, bool sum, const char *reply, int chars, int length,
                  const char *data, int nak) {
        QTest::newRow(name) << format << sum << test::named(reply) << chars << length
                            << QByteArray(data) << nak;
    };
    // The length is STX, two station and two PC number characters, the data, ETX and the sum: 1 +
    // 4 + 4 + 1 + 2 = 12. A reply's sum covers ETX but not STX: 1B6h for 00FF0064 plus 3 is 1B9h,
    // hence B9. The data 0064h is 100.
    row("D10=100", 1, true, "<STX>00FF0064<ETX>B9", 4, 12, "0064", -1);
    row("D10=100 wrong sum", 1, true, "<STX>00FF0064<ETX>BA", 4, 12, "-", -1);
    row("D10=100 lower-case sum", 1, true, "<STX>00FF0064<ETX>b9", 4, 12, "-", -1);
    // The sum is right for these characters (station 01 adds one to B9), so only the station can
    // be the reason for refusing it. The row for type F3 of station 00 is built the same way, with
    // its correct sum 68.
    row("D10=100 other station", 1, true, "<STX>01FF0064<ETX>BA", 4, 12, "-", -1);
    row("D10=100 one character short", 1, true, "<STX>00FF0064<ETX>B", 4, 12, "-", -1);
    // Five data characters with a correct sum: the reply is 13 long where 12 was told, and ETX is
    // not where four data characters would put it.
    row("D10=100 ETX out of place", 1, true, "<STX>00FF00640<ETX>E9", 4, 12, "-", -1);
    row("D10=100 without sum", 1, false, "<STX>00FF0064<ETX>", 4, 10, "0064", -1);
    // Format 4 adds CR LF to the length told, 12 + 2 = 14, and without those two characters the
    // data is refused even when the sum is right.
    row("D10=100 format 4", 4, true, "<STX>00FF0064<ETX>B9<CR><LF>", 4, 14, "0064", -1);
    row("D10=100 format 4 no CR LF", 4, true, "<STX>00FF0064<ETX>B9", 4, 14, "-", -1);
    row("D10=100 format 4 without sum", 4, false, "<STX>00FF0064<ETX><CR><LF>", 4, 12, "0064", -1);
    row("type F3 of station 05", 1, true, "<STX>05FFF3<ETX>6D", 2, 10, "F3", -1);
    row("type F3 of station 00 is not 05's", 1, true, "<STX>00FFF3<ETX>68", 2, 10, "-", -1);
    row("loop echo", 1, true, "<STX>00FF08ABCDEFGH<ETX>7B", 10, 18, "08ABCDEFGH", -1);
    // A refusal has neither ETX nor sum, so its length does not depend on the data expected or on
    // the sum setting: 1 + 4 + 2 = 7, or 9 with CR LF in format 4.
    row("NAK 06", 1, true, "<NAK>00FF06", 4, 7, "-", 0x06);
    row("NAK 18 format 4", 4, true, "<NAK>00FF18<CR><LF>", 0, 9, "-", 0x18);
    row("NAK other station", 1, true, "<NAK>01FF06", 4, 7, "-", -1);
    row("NAK lower-case code", 1, true, "<NAK>00FF0a", 4, 7, "-", -1);
    // An acknowledgement has a known length but yields neither data nor a refusal code.
    row("ACK", 1, true, "<ACK>00FF", 0, 5, "-", -1);
    row("ACK format 4", 4, false, "<ACK>00FF<CR><LF>", 0, 7, "-", -1);
    // A first character that starts no known reply tells no length, although a whole reply follows
    // it.
    row("noise", 1, true, "Z<STX>00FF0064<ETX>B9", 4, -1, "-", -1);
    row("nothing", 1, true, "", 4, -1, "-", -1);
}

void TestFrame::wholeReplies()
{
    QFETCH(int, format);
    QFETCH(bool, sum);
    QFETCH(QByteArray, reply);
    QFETCH(int, dataChars);
    QFETCH(int, length);
    QFETCH(QByteArray, data);
    QFETCH(int, nak);
    const wire::Protocol p{
        format == 4 ? wire::ControlFormat::Format4 : wire::ControlFormat::Format1, sum};
    const std::string r = reply.toStdString();
    // Both readers are given the same text whatever kind of reply it is, so each row also proves
    // that a refusal is not taken for data, nor data for a refusal.
    const auto told = p.replyLength(r, std::size_t(dataChars));
    QCOMPARE(told ? int(*told) : -1, length);
    // Every row's station is 00 but that of the type read, 05.
    const std::string station = dataChars == 2 ? "05" : "00";
    const auto got = p.dataOf(r, station, std::size_t(dataChars));
    QCOMPARE(got ? QByteArray::fromStdString(std::string(*got)) : QByteArray("-"), data);
    const auto code = p.nakCodeOf(r, station);
    QCOMPARE(code ? *code : -1, nak);
}

void TestFrame::countField_data()
{
    QTest::addColumn<int>("points");
    QTest::addColumn<QString>("field"); // empty: no field
    // Two hexadecimal digits can hold 255 at most, so 256 points are written as 00. Zero points
    // therefore cannot have a field, or they would be read as 256.
    QTest::newRow("1") << 1 << "01";
    QTest::newRow("10") << 10 << "0A";
    QTest::newRow("64") << 64 << "40";
    QTest::newRow("160") << 160 << "A0";
    QTest::newRow("255") << 255 << "FF";
    QTest::newRow("256 is 00") << 256 << "00";
    QTest::newRow("0") << 0 << "";
    QTest::newRow("257") << 257 << "";
}

void TestFrame::countField()
{
    QFETCH(int, points);
    QFETCH(QString, field);
    const auto f = wire::countField(points);
    // No field becomes a null QString, which compares equal to the empty text in the table.
    QCOMPARE(f ? QString::fromStdString(*f) : QString(), field);
}

// Values worked out by hand from the bit table of the communication format register in the
// README: b0 data length, b2 b1 parity, b3 stop bits, b7..b4 baud, b11 b10 interface, b13 sum,
// b14 protocol, b15 format.
void TestFrame::d8120_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("sum");
    QTest::addColumn<bool>("rs232c");
    QTest::addColumn<int>("value"); // -1: none
    QTest::newRow("9600,N,8,1 format 1 sum RS-485") << "9600,N,8,1" << 1 << true << false << 0x6081;
    QTest::newRow("9600,N,8,1 format 1 sum RS-232C") << "9600,N,8,1" << 1 << true << true << 0x6881;
    QTest::newRow("9600,N,8,1 format 1 no sum") << "9600,N,8,1" << 1 << false << false << 0x4081;
    QTest::newRow("19200,E,7,1 format 4 no sum") << "19200,E,7,1" << 4 << false << false << 0xC096;
    // Worked through: E0h in the high byte is format 4 (b15), protocol (b14) and sum (b13). In the
    // low byte, 9 is the code for 19200 baud, and Eh is 8 for two stop bits plus 6 for even
    // parity, with b0 clear for 7 data bits.
    QTest::newRow("19200,E,7,2 format 4 sum") << "19200,E,7,2" << 4 << true << false << 0xE09E;
    QTest::newRow("300,O,8,2 format 1 sum") << "300,O,8,2" << 1 << true << false << 0x603B;
    // This line and the one with mark parity are valid line settings, since d8120 requires parsing
    // to succeed; it is the register that has no code for them, so no value is returned.
    QTest::newRow("38400 is no FX rate") << "38400,N,8,1" << 1 << true << false << -1;
    QTest::newRow("mark parity") << "9600,M,8,1" << 1 << true << false << -1;
}

void TestFrame::d8120()
{
    QFETCH(QString, line);
    QFETCH(int, format);
    QFETCH(bool, sum);
    QFETCH(bool, rs232c);
    QFETCH(int, value);
    const auto ls = wire::parseLineSettings(line.toStdString());
    // Stops the row here when the settings cannot be parsed, because the optional is dereferenced
    // below.
    QVERIFY(ls);
    const wire::Protocol p{
        format == 4 ? wire::ControlFormat::Format4 : wire::ControlFormat::Format1, sum};
    const auto v = wire::d8120Value(*ls, p, rs232c);
    QCOMPARE(v ? *v : -1, value);
}

// The wait digit in every request the builder makes; frames written out by hand: the digit's
// code replaces the "0" (30h) in the sum.
void TestFrame::messageWaitDigit_data()
{
    QTest::addColumn<int>("wait");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QByteArray>("frame");
    // The commands go through the table as int, a type Qt Test knows without any registration, and
    // are cast back in the test.
    const int wr = int(wire::Command::WordRead);
    const int rr = int(wire::Command::RemoteRun);
    const int tt = int(wire::Command::LoopBack);
    QTest::newRow("00FFWR0D001001") << 0 << wr << "D001001"
                                    << QByteArray("\x05"
                                                  "00FFWR0D0010012B");
    QTest::newRow("00FFWR5D001001") << 5 << wr << "D001001"
                                    << QByteArray("\x05"
                                                  "00FFWR5D00100130");
    // From ten on, the digit is a capital letter: A is 41h, 11h above "0", so the sum goes from 2B
    // to 3C.
    QTest::newRow("00FFWRAD001001") << 10 << wr << "D001001"
                                    << QByteArray("\x05"
                                                  "00FFWRAD0010013C");
    QTest::newRow("00FFWRFD001001") << 15 << wr << "D001001"
                                    << QByteArray("\x05"
                                                  "00FFWRFD00100141");
    QTest::newRow("00FFRR3") << 3 << rr << ""
                             << QByteArray("\x05"
                                           "00FFRR3C3");
    QTest::newRow("00FFTT908ABCDEFGH") << 9 << tt << "08ABCDEFGH"
                                       << QByteArray("\x05"
                                                     "00FFTT908ABCDEFGH"
                                                     "59");
}

void TestFrame::messageWaitDigit()
{
    QFETCH(int, wait);
    QFETCH(int, command);
    QFETCH(QString, data);
    QFETCH(QByteArray, frame);
    // A default Protocol is enough here: the expected frames show that it adds the sum and no CR
    // LF.
    wire::Protocol p;
    p.messageWait = wait;
    const std::string body = p.body("00", wire::Command(command), data.toStdString());
    QCOMPARE(QByteArray::fromStdString(p.request(body)), frame);
    // Each step of the digit is 10 ms, so F stands for 150 ms.
    QCOMPARE(p.messageWaitTime(), std::chrono::milliseconds(10 * wait));
    // Typed, the digit is one hexadecimal digit in either case.
    const char digit = "0123456789abcdef"[wait];
    QCOMPARE(wire::parseMessageWait(std::string(1, digit)), std::optional<int>(wait));
    // "10" is refused rather than read as ten or sixteen: exactly one digit is allowed, with no
    // space or sign.
    for (const char *bad : {"", "G", "10", " 1", "-1"})
        QCOMPARE(wire::parseMessageWait(bad), std::optional<int>());
}

// The one reply parser in its two modes, for station 00 and four data characters: strictly, as
// orvane-link takes a reply, and as the window takes one (framing only).
void TestFrame::replyParser_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("strict"); // "-": refused
    QTest::addColumn<QString>("window");
    QTest::newRow("<STX>00FF0064<ETX>B9") << QByteArray("\x02"
                                                        "00FF0064\x03"
                                                        "B9")
                                          << "0064"
                                          << "0064";
    // The correct sum is B9. The window mode does not examine it and still takes the data.
    QTest::newRow("wrong sum <STX>00FF0064<ETX>B8") << QByteArray("\x02"
                                                                  "00FF0064\x03"
                                                                  "B8")
                                                    << "-"
                                                    << "0064";
    // Here and in the PC number row the sum is correct for the changed characters, so the strict
    // refusal comes from the station or PC number alone.
    QTest::newRow("station 01 <STX>01FF0064<ETX>BA") << QByteArray("\x02"
                                                                   "01FF0064\x03"
                                                                   "BA")
                                                     << "-"
                                                     << "0064";
    QTest::newRow("PC number FE <STX>00FE0064<ETX>B8") << QByteArray("\x02"
                                                                     "00FE0064\x03"
                                                                     "B8")
                                                       << "-"
                                                       << "0064";
    QTest::newRow("no ETX <STX>00FF00645B9") << QByteArray("\x02"
                                                           "00FF00645B9")
                                             << "-"
                                             << "-";
    // The modes swap roles here: the sum CA is right, so the strict mode hands over the characters
    // without judging them as digits, while the window mode refuses data that is not hexadecimal.
    QTest::newRow("not hexadecimal <STX>00FF00G4<ETX>CA") << QByteArray("\x02"
                                                                        "00FF00G4\x03"
                                                                        "CA")
                                                          << "00G4"
                                                          << "-";
    // The strict mode wants the exact length; the window mode accepts surplus characters at the
    // end, but not in front, as the row with the stray Z shows.
    QTest::newRow("a character after <STX>00FF0064<ETX>B9Z") << QByteArray("\x02"
                                                                           "00FF0064\x03"
                                                                           "B9Z")
                                                             << "-"
                                                             << "0064";
    QTest::newRow("cut short <STX>00FF00") << QByteArray("\x02"
                                                         "00FF00")
                                           << "-"
                                           << "-";
    QTest::newRow("a stray character first Z<STX>00FF0064<ETX>B9") << QByteArray("Z\x02"
                                                                                 "00FF0064\x03"
                                                                                 "B9")
                                                                   << "-"
                                                                   << "-";
}

void TestFrame::replyParser()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, strict);
    QFETCH(QString, window);
    const wire::Protocol p;
    auto text = [](std::optional<std::string_view> d) {
        return d ? QString::fromLatin1(d->data(), qsizetype(d->size())) : QString("-");
    };
    // Kept in a named string so that the views taken from it stay valid while they are compared.
    const std::string r = reply.toStdString();
    QCOMPARE(text(p.dataOf(r, "00", 4, wire::Protocol::Leniency::Strict)), strict);
    QCOMPARE(text(p.dataOf(r, "00", 4, wire::Protocol::Leniency::Window)), window);
}

void TestFrame::requestShape_data()
{
    // A request body as far as it has come -> its length, the data characters of its reply and
    // whether it changes the PLC. Lengths counted by hand from the command descriptions.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("length"); // "not yet", "unknown" or the body's length
    QTest::addColumn<int>("dataChars");
    QTest::addColumn<bool>("changes");
    // Without the wait digit the request counts as one that changes the PLC, even for a read
    // command; the same caution applies to an unknown command such as QR below.
    QTest::newRow("00FFBR") << QByteArray("00FFBR") << "not yet" << 0 << true;
    QTest::newRow("00FFBR0M000005") << QByteArray("00FFBR0M000005") << "14" << 5 << false;
    // A count of 00 means 256 points, and a bit read returns one character per point.
    QTest::newRow("00FFBR0X000000") << QByteArray("00FFBR0X000000") << "14" << 256 << false;
    QTest::newRow("00FFWR0D001002") << QByteArray("00FFWR0D001002") << "14" << 8 << false;
    // CN200 is a wide device with eight characters per point, so two points give 16 where D gives
    // 8.
    QTest::newRow("00FFWR0CN20002") << QByteArray("00FFWR0CN20002") << "14" << 16 << false;
    // The length of a read is known before its count arrives, but the reply's data characters are
    // not and stay 0.
    QTest::newRow("00FFWR0D0010") << QByteArray("00FFWR0D0010") << "14" << 0 << false;
    QTest::newRow("00FFPC0") << QByteArray("00FFPC0") << "7" << 2 << false;
    QTest::newRow("00FFTT0") << QByteArray("00FFTT0") << "not yet" << 0 << false;
    // The row is named after the whole request, while the body stops at the count that settles the
    // length: 9 + 8 = 17. The reply's data includes the two count digits, so it has 10 characters.
    QTest::newRow("00FFTT008ABCDEFGH") << QByteArray("00FFTT008") << "17" << 10 << false;
    QTest::newRow("00FFTT0zz") << QByteArray("00FFTT0zz") << "unknown" << 0 << false;
    QTest::newRow("00FFRR0") << QByteArray("00FFRR0") << "7" << 0 << true;
    QTest::newRow("00FFRS0") << QByteArray("00FFRS0") << "7" << 0 << true;
    // A write's length follows from its count: 14 characters up to the count plus two points of
    // four make 22. The reply to a write carries no data, hence 0.
    QTest::newRow("05FFWW0D0100020001ABCD") << QByteArray("05FFWW0D010002") << "22" << 0 << true;
    QTest::newRow("00FFWW0CN2000100000001") << QByteArray("00FFWW0CN20001") << "22" << 0 << true;
    QTest::newRow("00FFBW0M001003101") << QByteArray("00FFBW0M001003") << "17" << 0 << true;
    QTest::newRow("00FFWW0D0010") << QByteArray("00FFWW0D0010") << "not yet" << 0 << true;
    QTest::newRow("00FFWW0D00100a") << QByteArray("00FFWW0D00100a") << "unknown" << 0 << true;
    QTest::newRow("00FFQR0") << QByteArray("00FFQR0") << "unknown" << 0 << true;
}

void TestFrame::requestShape()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, length);
    QFETCH(int, dataChars);
    QFETCH(bool, changes);
    // Which devices are wide is passed in as a function, so the CN200 rows depend on the device
    // catalogue as well as on the protocol code.
    const wire::RequestShape s = wire::requestShape(body.toStdString(), device::isWideField);
    using L = wire::RequestShape::Length;
    const QString got = s.length == L::NotYet    ? QString("not yet")
                        : s.length == L::Unknown ? QString("unknown")
                                                 : QString::number(s.bodyLength);
    QCOMPARE(got, length);
    QCOMPARE(int(s.dataChars), dataChars);
    QCOMPARE(s.changesPlc, changes);
}

// Runs the tests without creating an application object, which is enough as long as no test here
// needs an event loop.
QTEST_APPLESS_MAIN(TestFrame)
#include "tst_frame.moc"
