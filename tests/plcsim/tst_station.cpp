/*
 * Drives a simulated PLC station with raw request bytes and compares its reply bytes, their
 * timing, its device memory and its log with values written out in tables. A case typically builds
 * a Config, constructs a Station from it, presets memory or faults, passes bytes through feed and
 * flattens the returned emissions with joined; the timing cases look at the emissions' offsets
 * instead. The frame reader is also driven directly, one character at a time, to pin down its
 * states and events. Stations are not shared between rows, so rows stand alone, but within a case
 * the order of presets, faults and reads decides the result.
 */
#include "link/framereader.h"
#include "plcsim/station.h"

#include <QRandomGenerator>
#include <QTest>

#include "frames.h"

using namespace orvane::plcsim;
using namespace std::chrono_literals;

// Every expected frame below is worked out by hand from the protocol: sums are the low 8 bits
// of the byte sum (request: station..data, reply: station..ETX), written as two hex digits.
using namespace orvane::plcsim::frames;

namespace {

// Drops the timing and the division into emissions, so a reply sent in one piece and the same
// reply sent character by character compare equal. A station that stays silent gives an empty
// array, which equals the QByteArray() used in the tables.
QByteArray joined(const std::vector<Emission> &out)
{
    QByteArray all;
    for (const Emission &e : out)
        all += QByteArray::fromStdString(e.bytes);
    return all;
}

// Passes no line settings, which the station treats as a sender whose settings are unknown, so the
// bytes are heard. Calls that leave out the time all arrive at zero.
std::vector<Emission> feed(Station &s, const QByteArray &bytes, Micros now = Micros{0})
{
    // The length is passed explicitly because a view built from the pointer alone would stop at
    // the first zero byte, and arbitraryBytes can produce one.
    return s.receive(std::string_view(bytes.constData(), std::size_t(bytes.size())), now);
}

// A baud of 0 turns reply pacing off, so a reply comes as one emission without character times.
// The order of the stations matters: the first one is what set and get address when no station is
// named.
Config unpaced(std::vector<int> stations = {0x00, 0x05})
{
    Config c;
    c.stations = std::move(stations);
    c.baud = 0;
    return c;
}

// Anything other than 4 selects format 1, so a mistyped format in a row would quietly run as
// format 1.
orvane::wire::Protocol protocolOf(int format, bool sum)
{
    return {format == 4 ? orvane::wire::ControlFormat::Format4
                        : orvane::wire::ControlFormat::Format1,
            sum};
}

// "9600,E,7,1"; an empty text for a line the caller cannot tell.
std::optional<orvane::wire::LineSettings> lineOf(const QString &text)
{
    // An empty optional is a meaningful value here, which is why a text that fails to parse must
    // not end up as one: it would turn a mismatch row into a "not told" row. The parse failure
    // below therefore aborts the run.
    if (text.isEmpty())
        return std::nullopt;
    const auto line = orvane::wire::parseLineSettings(text.toStdString());
    if (!line)
        qFatal("bad line settings in a test row: %s", qPrintable(text));
    return line;
}

// Control characters by name, so that expected events read as the frames they are.
QString shown(const std::string &bytes)
{
    // Only the five control characters the reader rows need have names. Any other byte is shown as
    // its Latin-1 character, so an STX or ETX in an event would appear unprintable.
    QString s;
    for (char c : bytes) {
        switch (c) {
        case '\x05':
            s += "<ENQ>";
            break;
        case '\x04':
            s += "<EOT>";
            break;
        case '\x0C':
            s += "<CL>";
            break;
        case '\r':
            s += "<CR>";
            break;
        case '\n':
            s += "<LF>";
            break;
        default:
            s += QChar::fromLatin1(c);
        }
    }
    return s;
}

// A request is shown as body and sum with a bar between them, without its ENQ; with the sum check
// off nothing follows the bar. The other kinds show the raw bytes as received, including the ENQ
// that opened the frame and the character that ended it.
QString described(const FrameEvent &e)
{
    using K = FrameEvent::Kind;
    switch (e.kind) {
    case K::Request:
        return "request " + shown(e.body) + "|" + shown(e.sum);
    case K::Unframed:
        return "unframed " + shown(e.bytes);
    case K::BadEnd:
        return "badend " + shown(e.bytes);
    case K::CutOff:
        return "cutoff " + shown(e.bytes);
    case K::Reset:
        return "reset " + shown(e.bytes);
    case K::Discarded:
        return "discarded " + shown(e.bytes);
    }
    // Reached only for a value outside the enumeration. The switch has no default, so that a
    // compiler can warn when a new kind is added without a text.
    return {};
}

QString stateName(FrameReader::State s)
{
    using S = FrameReader::State;
    switch (s) {
    case S::Idle:
        return "Idle";
    case S::Header:
        return "Header";
    case S::Data:
        return "Data";
    case S::Sum:
        return "Sum";
    case S::End:
        return "End";
    }
    return {};
}

} // namespace

// Qt Test calls the private slots as test cases, and a slot whose name ends in _data fills the
// table for the slot of the same name without it. A new test has to be declared here, and its
// table function must match by name, or it will not run as intended.
class TestStation : public QObject {
    Q_OBJECT
private slots:
    void exchange_data();
    void exchange();
    void reader_data();
    void reader();
    void framing_data();
    void framing();
    void controlFormats_data();
    void controlFormats();
    void models_data();
    void models();
    void modelBoundsAssignments();
    void requestLimits_data();
    void requestLimits();
    void stationsKeepTheirOwnMemory();
    void lineCheck_data();
    void lineCheck();
    void splitAnywhere();
    void arbitraryBytes();
    void remoteWithRunSwitchHeld();
    void faults_data();
    void faults();
    void badFaultKinds_data();
    void badFaultKinds();
    void noiseComesOnItsOwn();
    void pacing_data();
    void pacing();
    void requestCrossesTheLineFirst_data();
    void requestCrossesTheLineFirst();
    void repliesQueueOnTheLine();
    void assignments_data();
    void assignments();
    void liveDevices();
    void record();
};

// One request to a station answering 00 and 05, after `preset`; `after` checks the memory.
void TestStation::exchange_data()
{
    // Column names and types have to agree exactly with the QFETCH calls in exchange(). Values in
    // "preset" may be hexadecimal because the station parses them; those in "after" are parsed by
    // the test itself and must be decimal.
    QTest::addColumn<QStringList>("preset");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("after");

    const QStringList none;
    // Bit read: one character per point; X and Y are numbered in octal.
    QTest::newRow("00FFBR0X000001")
        << QStringList{"X0=1"} << req("00FFBR0X000001", "29") << stx("00FF1", "20") << none;
    // Three points from X17 are X17, X20 and X21, since 18 and 19 do not exist in octal; the
    // presets 1, 0, 1 come back as "101". Counting in decimal would miss X21.
    QTest::newRow("00FFBR0X001703") << QStringList{"X17=1", "X20=0", "X21=1"}
                                    << req("00FFBR0X001703", "33") << stx("00FF101", "81") << none;
    QTest::newRow("00FFBR0TS00002")
        << QStringList{"TS1=1"} << req("00FFBR0TS00002", "49") << stx("00FF01", "50") << none;
    QTest::newRow("00FFBR0CS25501")
        << none << req("00FFBR0CS25501", "43") << stx("00FF0", "1F") << none;
    QTest::newRow("00FFBR0M801301")
        << QStringList{"M8013=1"} << req("00FFBR0M801301", "2A") << stx("00FF1", "20") << none;
    // Error 06 covers a device, count or wait digit the station cannot accept. It differs from 07,
    // which further down marks data characters that are not valid for the write.
    QTest::newRow("00FFBR0D001001 word device")
        << none << req("00FFBR0D001001", "16") << nak("00", "06") << none;
    // The first point, X377, exists and the second would be X400. One point out of range refuses
    // the whole request; the reply is never shortened to the part that exists.
    QTest::newRow("00FFBR0X037702 past X377")
        << none << req("00FFBR0X037702", "3B") << nak("00", "06") << none;
    QTest::newRow("00FFBR0X003801 not octal")
        << none << req("00FFBR0X003801", "34") << nak("00", "06") << none;
    // M7679 is valid and M7680 is not, although M8000 and up exist again. The range check has to
    // look at both ends of a request within one block, not just at the highest number.
    QTest::newRow("00FFBR0M767902 into the gap")
        << none << req("00FFBR0M767902", "3C") << nak("00", "06") << none;
    // The letter G is no hex digit, so the count itself is unusable. That is 06, not 07, because
    // the count belongs to the device range and not to the data.
    QTest::newRow("00FFBR0M80130G count")
        << none << req("00FFBR0M80130G", "40") << nak("00", "06") << none;
    QTest::newRow("00FFWR0d001001 lower case")
        << none << req("00FFWR0d001001", "4B") << nak("00", "06") << none;

    // Word read: 4 digits a word, most significant first; D(n) before D(n+1).
    QTest::newRow("00FFWR0D001001")
        << QStringList{"D10=100"} << req("00FFWR0D001001", "2B") << stx("00FF0064", "B9") << none;
    QTest::newRow("00FFWR0D001002")
        << QStringList{"D10=0x1234", "D11=0x5678"} << req("00FFWR0D001002", "2C")
        << stx("00FF12345678", "93") << none;
    // Counters from C200 on are 32 bits wide, so a count of 01 returns 8 digits: 123456 is
    // 0x0001E240.
    QTest::newRow("00FFWR0CN20001") << QStringList{"C200=123456"} << req("00FFWR0CN20001", "49")
                                    << stx("00FF0001E240", "8B") << none;
    // TN names the timer's current value and TS its contact. The preset "T10" sets the current
    // value, which is why 10 comes back as 000A here.
    QTest::newRow("00FFWR0TN01001")
        << QStringList{"T10=10"} << req("00FFWR0TN01001", "59") << stx("00FF000A", "C0") << none;
    // Bit devices in words: the first point is bit 0.
    QTest::newRow("00FFWR0X000002")
        << QStringList{"X0=1", "X17=1", "X20=1"} << req("00FFWR0X000002", "3F")
        << stx("00FF80010001", "79") << none;
    // D8511 is the last special register and is read with the same 4 digits a word as the others;
    // D8512 is refused a few rows below.
    QTest::newRow("00FFWR0D851101") << QStringList{"D8511=0x1234"} << req("00FFWR0D851101", "39")
                                    << stx("00FF1234", "B9") << none;
    // The count is hexadecimal: 40 means 64 words, which make 256 digits. This is the largest word
    // read accepted here, and 41 (65 words) is one too many.
    QTest::newRow("00FFWR0D000040 64 words")
        << none << req("00FFWR0D000040", "2D") << stx("00FF" + QByteArray(256, '0'), "EF") << none;
    QTest::newRow("00FFWR0D000041 65 words")
        << none << req("00FFWR0D000041", "2E") << nak("00", "06") << none;
    // Zero words is an error for a word read. A bit read treats the count 00 differently, as 256
    // points; see requestLimits_data.
    QTest::newRow("00FFWR0D001000 no words")
        << none << req("00FFWR0D001000", "2A") << nak("00", "06") << none;
    QTest::newRow("00FFWR0D851201")
        << none << req("00FFWR0D851201", "3A") << nak("00", "06") << none;
    // D7999 and D8000 are adjacent numbers and both exist, yet one request may not run from the
    // general registers into the special ones.
    QTest::newRow("00FFWR0D799902 into D8000")
        << none << req("00FFWR0D799902", "4D") << nak("00", "06") << none;
    // C199 holds 16 bits and C200 holds 32, so the digits per counter would change within one
    // reply. Such a mixed range is refused.
    QTest::newRow("00FFWR0CN19902 16 into 32 bits")
        << none << req("00FFWR0CN19902", "5B") << nak("00", "06") << none;

    // Bit write.
    QTest::newRow("00FFBW0Y0007011")
        << none << req("00FFBW0Y0007011", "67") << ack("00") << QStringList{"Y7=1"};
    // The data "101" goes to Y7, Y10 and Y11. Y10 is preset to 1 so that the row shows a 0 being
    // written, not merely left alone.
    QTest::newRow("00FFBW0Y000703101") << QStringList{"Y10=1"} << req("00FFBW0Y000703101", "CA")
                                       << ack("00") << QStringList{"Y7=1", "Y10=0", "Y11=1"};
    // Device and count are fine and only the data is wrong, hence 07. The check of Y7 makes sure
    // that a refused write leaves the memory untouched.
    QTest::newRow("00FFBW0Y0007012 not a bit")
        << none << req("00FFBW0Y0007012", "68") << nak("00", "07") << QStringList{"Y7=0"};
    QTest::newRow("00FFBW0D0001011 word device")
        << none << req("00FFBW0D0001011", "4C") << nak("00", "06") << QStringList{"D1=0"};

    // Word write: D with 02 and 8 digits puts the first 4 into D(n).
    QTest::newRow("00FFWW0D0010010064")
        << none << req("00FFWW0D0010010064", "FA") << ack("00") << QStringList{"D10=100"};
    // 0x1234 is 4660 and goes to D10, 0x5678 is 22136 and goes to D11. The expected values are
    // decimal because exchange() converts them in base 10.
    QTest::newRow("00FFWW0D00100212345678") << none << req("00FFWW0D00100212345678", "D5")
                                            << ack("00") << QStringList{"D10=4660", "D11=22136"};
    // One 32-bit counter takes 8 data digits: 00BC614E is 12345678.
    QTest::newRow("00FFWW0CN2000100BC614E")
        << none << req("00FFWW0CN2000100BC614E", "13") << ack("00") << QStringList{"C200=12345678"};
    // 8001 has bits 15 and 0 set, so M0 and M15 turn on. M1 was preset to 1 and must be cleared,
    // because a word write replaces all 16 points.
    QTest::newRow("00FFWW0M0000018001") << QStringList{"M1=1"} << req("00FFWW0M0000018001", "01")
                                        << ack("00") << QStringList{"M0=1", "M1=0", "M15=1"};
    // The data has the right length, so the frame and its sum are complete and only the digit
    // check fails. D10 keeps 5: no part of the word is stored.
    QTest::newRow("00FFWW0D00100100G0 not hex")
        << QStringList{"D10=5"} << req("00FFWW0D00100100G0", "07") << nak("00", "07")
        << QStringList{"D10=5"};
    // 255 words are 255 x 4 = 1020 digits. The request is refused for its count, but its length
    // still has to be followed to the end; otherwise its digits and sum could not be told from
    // what comes next.
    QTest::newRow("00FFWW0D0000FF 255 words")
        << none << req("00FFWW0D0000FF" + QByteArray(1020, '0'), "9A") << nak("00", "06") << none;

    QTest::newRow("00FFRR0") << none << req("00FFRR0", "C0") << ack("00") << none;
    QTest::newRow("00FFRS0") << none << req("00FFRS0", "C1") << ack("00") << none;
    // The loop-back test returns the count and the characters as sent, here 08 and eight letters.
    // The letters past F show that they are treated as text and not as hex digits.
    QTest::newRow("00FFTT008ABCDEFGH")
        << none << req("00FFTT008ABCDEFGH", "50") << stx("00FF08ABCDEFGH", "7B") << none;
    QTest::newRow("00FFTT000 empty loop-back")
        << none << req("00FFTT000", "24") << nak("00", "06") << none;

    // Sum check first, then the PC number, then the rest.
    QTest::newRow("00FFWR0D001001 sum 2C")
        << none << req("00FFWR0D001001", "2C") << nak("00", "02") << none;
    // The sum has the right value but in lower case, and it is compared as upper-case text. The
    // write is refused with 02 before it touches D10.
    QTest::newRow("00FFWW0D0010010064 sum fa")
        << QStringList{"D10=1"} << req("00FFWW0D0010010064", "fa") << nak("00", "02")
        << QStringList{"D10=1"};
    // The sum 2A is correct for these characters, so the request passes the sum check and the PC
    // number FE alone causes the 0A.
    QTest::newRow("00FEWR0D001001")
        << none << req("00FEWR0D001001", "2A") << nak("00", "0A") << none;
    QTest::newRow("00FFWRGD001001 wait digit")
        << none << req("00FFWRGD001001", "42") << nak("00", "06") << none;

    QTest::newRow("05FFWR0D023201")
        << none << req("05FFWR0D023201", "36") << stx("05FF0000", "B4") << none;
    // A station that is not configured gets no reply at all, not even a refusal, because on a
    // shared line the answer belongs to another device.
    QTest::newRow("01FFWR0D001001 not ours")
        << none << req("01FFWR0D001001", "2C") << QByteArray() << none;
    QTest::newRow("0aFFWR0D001001 not ours")
        << none << req("0aFFWR0D001001", "5C") << QByteArray() << none;
    // Here the sum and the data are good, so only the station number keeps the write from being
    // carried out. D10 is read without a station prefix and so checks station 00.
    QTest::newRow("01FFWW0D0010010064 not ours")
        << none << req("01FFWW0D0010010064", "FB") << QByteArray() << QStringList{"D10=0"};
}

void TestStation::exchange()
{
    QFETCH(QStringList, preset);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, after);

    // The presets go in before the request and the whole request is one read, so a row exercises
    // one exchange from a known memory. Devices that are not preset read as zero.
    Station s(unpaced());
    for (const QString &a : preset)
        QVERIFY2(s.set(a.toStdString()), qPrintable(a));
    QCOMPARE(joined(feed(s, request)), reply);
    for (const QString &a : after) {
        // toLongLong() without a base reads decimal and yields 0 for a text such as "0x10", so a
        // hexadecimal value in "after" would be compared as 0.
        const QStringList parts = a.split('=');
        QCOMPARE(s.get(parts[0].toStdString()), std::optional<std::int64_t>(parts[1].toLongLong()));
    }
}

// The reader's states: every row is one stream under one framing, the events it ends in, and
// where the reader is left. Bytes outside frames are handed over at the end.
void TestStation::reader_data()
{
    // The events are collected after a flush, so "events" also contains bytes that were discarded
    // but not yet reported. A frame that is still incomplete yields no event; its row is checked
    // through "state" instead.
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("sum");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("state");

    // Kept apart from the text that follows it: a hex escape in C++ takes as many hex digits as it
    // finds, so "\x0500FF" would be read as a single escape and not as ENQ and four characters.
    // Joining with + also makes the expression a QByteArray.
    const QByteArray enq("\x05");
    QTest::newRow("1 sum: 00FFRR0C0")
        << 1 << true << enq + "00FFRR0C0" << QStringList{"request 00FFRR0|C0"} << "Idle";
    // The header is seven characters long: two each for station, PC number and command, and one
    // wait digit. After four of them the reader cannot know the command yet.
    QTest::newRow("1 sum: 00FF") << 1 << true << enq + "00FF" << QStringList{} << "Header";
    QTest::newRow("1 sum: 00FFWR0D00")
        << 1 << true << enq + "00FFWR0D00" << QStringList{} << "Data";
    // The body ends after 14 characters: 7 for the header, 5 for the device and 2 for the count.
    // The last "2" is therefore already the first character of the sum.
    QTest::newRow("1 sum: 00FFWR0D0010012")
        << 1 << true << enq + "00FFWR0D0010012" << QStringList{} << "Sum";
    // RR carries no data, so the reader goes from the header straight to the sum without passing
    // through Data.
    QTest::newRow("1 sum: 00FFRR0 waits for its sum")
        << 1 << true << enq + "00FFRR0" << QStringList{} << "Sum";
    // The count 02 makes "AB" the data and leaves "xx" as the sum. The reader hands the sum over
    // without comparing it, so even an impossible one ends in a request event.
    QTest::newRow("1 sum: 00FFTT002AB, the count sets the length")
        << 1 << true << enq + "00FFTT002ABxx" << QStringList{"request 00FFTT002AB|xx"} << "Idle";
    // The length depends on the device: CN200 is a wide counter, so one item has 8 digits and not
    // 4. The reader learns this from the isWideField function given to it.
    QTest::newRow("1 sum: 00FFWW0CN2000100BC614E, 8 digits a wide counter")
        << 1 << true << enq + "00FFWW0CN2000100BC614E13"
        << QStringList{"request 00FFWW0CN2000100BC614E|13"} << "Idle";
    // With an unknown command the length of the frame cannot be worked out, so the reader gives up
    // on the seventh character. What follows is no longer part of a frame and comes out as
    // discarded.
    QTest::newRow("1 sum: 00FFXX0")
        << 1 << true << enq + "00FFXX0D0" << QStringList{"unframed <ENQ>00FFXX0", "discarded D0"}
        << "Idle";
    // The command is known but its count "0G" is not, so the length of the data stays open and the
    // frame ends here as well.
    QTest::newRow("1 sum: 00FFBW0Y00070G") << 1 << true << enq + "00FFBW0Y00070G"
                                           << QStringList{"unframed <ENQ>00FFBW0Y00070G"} << "Idle";
    QTest::newRow("1 sum: noise, then 00FFRR0C0")
        << 1 << true << "ab" + enq + "00FFRR0C0"
        << QStringList{"discarded ab", "request 00FFRR0|C0"} << "Idle";
    // An ENQ inside a frame starts a new one. The characters so far are reported as cut off, and
    // the ENQ belongs to the request that follows, so it is not lost.
    QTest::newRow("1 sum: 00FFRR cut off")
        << 1 << true << enq + "00FFRR" + enq + "00FFRR0C0"
        << QStringList{"cutoff <ENQ>00FFRR", "request 00FFRR0|C0"} << "Idle";
    QTest::newRow("1 sum: EOT in the sum")
        << 1 << true << enq + "00FFRR0C\x04" << QStringList{"reset <ENQ>00FFRR0C<EOT>"} << "Idle";

    QTest::newRow("4 sum: 00FFRR0C0 CR LF") << 4 << true << enq + "00FFRR0C0\r\n"
                                            << QStringList{"request 00FFRR0|C0"} << "Idle";
    // In format 4 a correct sum does not complete the request. No event may come before both CR
    // and LF are in.
    QTest::newRow("4 sum: 00FFRR0C0 waits for CR LF")
        << 4 << true << enq + "00FFRR0C0" << QStringList{} << "End";
    QTest::newRow("4 sum: 00FFRR0C0 CR waits for LF")
        << 4 << true << enq + "00FFRR0C0\r" << QStringList{} << "End";
    // The first wrong character ends the frame and is part of the bad-end event. The CR after it
    // already lies outside the frame.
    QTest::newRow("4 sum: 00FFRR0C0 LF CR")
        << 4 << true << enq + "00FFRR0C0\n\r"
        << QStringList{"badend <ENQ>00FFRR0C0<LF>", "discarded <CR>"} << "Idle";
    QTest::newRow("4 sum: a format 1 request is cut off by the next")
        << 4 << true << enq + "00FFRR0C0" + enq + "00FFRR0C0\r\n"
        << QStringList{"cutoff <ENQ>00FFRR0C0", "request 00FFRR0|C0"} << "Idle";
    // The reader counts characters and does not interpret the sum, so CR and LF are taken as its
    // two characters. It then sits in End and waits for a CR LF of its own, with no event so far.
    QTest::newRow("4 sum: 00FFRR0 CR LF, a request without its sum")
        << 4 << true << enq + "00FFRR0\r\n"
        << QStringList{} << "End";
    QTest::newRow("4 sum: EOT instead of CR LF")
        << 4 << true << enq + "00FFRR0C0\x04" << QStringList{"reset <ENQ>00FFRR0C0<EOT>"} << "Idle";

    QTest::newRow("1 no sum: 00FFRR0")
        << 1 << false << enq + "00FFRR0" << QStringList{"request 00FFRR0|"} << "Idle";
    // Without the sum check the frame is complete after the wait digit. The request is reported at
    // once, and the two sum characters are left over as noise.
    QTest::newRow("1 no sum: 00FFRR0C0, a sum where none belongs")
        << 1 << false << enq + "00FFRR0C0" << QStringList{"request 00FFRR0|", "discarded C0"}
        << "Idle";
    QTest::newRow("4 no sum: 00FFRR0 CR LF") << 4 << false << enq + "00FFRR0\r\n"
                                             << QStringList{"request 00FFRR0|"} << "Idle";
    // The "C" stands where CR is expected and ends the frame. The "0" and the real CR LF are then
    // discarded one after the other, so one bad frame still gives only one bad-end event.
    QTest::newRow("4 no sum: 00FFRR0C0 CR LF, a sum where CR LF belong")
        << 4 << false << enq + "00FFRR0C0\r\n"
        << QStringList{"badend <ENQ>00FFRR0C", "discarded 0<CR><LF>"} << "Idle";
}

void TestStation::reader()
{
    QFETCH(int, format);
    QFETCH(bool, sum);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, events);
    QFETCH(QString, state);

    FrameReader r(protocolOf(format, sum), orvane::device::isWideField);
    std::vector<FrameEvent> out;
    for (char c : bytes)
        r.take(c, out);
    // The state is compared before the flush, so that it describes where the stream alone has left
    // the reader.
    QCOMPARE(stateName(r.state()), state);
    r.flush(out);
    QStringList got;
    for (const FrameEvent &e : out)
        got << described(e);
    QCOMPARE(got, events);
}

// Where frames start and end: a stream of reads in, all reply bytes out.
void TestStation::framing_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QByteArray>("reply");

    // A valid request for station 00 with a short, known reply. Rows append it to a disturbance to
    // show that the station has found its way back: exactly one ACK must follow.
    const QByteArray rr = req("00FFRR0", "C0");
    QTest::newRow("garbage before ENQ") << QList<QByteArray>{"xy\x03\x02\x06"
                                                             "00FF" +
                                                             rr}
                                        << ack("00");
    // The literals are split after a control character for the same reason as in reader_data: the
    // following "00" would otherwise be read as part of the hex escape.
    QTest::newRow("EOT drops a partial frame") << QList<QByteArray>{"\x05"
                                                                    "00FFWR0D00",
                                                                    "\x04", rr}
                                               << ack("00");
    QTest::newRow("CL drops a partial frame") << QList<QByteArray>{"\x05"
                                                                   "00FFWR0D00",
                                                                   "\x0C", rr}
                                              << ack("00");
    // The characters after EOT would complete the frame if the partial one had been kept. No reply
    // shows that it was dropped and that a frame begins with ENQ only.
    QTest::newRow("rest after EOT is not a frame") << QList<QByteArray>{"\x05"
                                                                        "00FFWR0",
                                                                        "\x04"
                                                                        "D0010012B"}
                                                   << QByteArray();
    QTest::newRow("ENQ starts over") << QList<QByteArray>{"\x05"
                                                          "00FFWR0D0" +
                                                          rr}
                                     << ack("00");
    // Both requests arrive in one read and go to different stations. Each is answered in the order
    // received.
    QTest::newRow("two frames in one read")
        << QList<QByteArray>{rr + req("05FFRS0", "C6")} << ack("00") + ack("05");
    // The refusal comes without a sum having been sent. Since the length of an unknown command is
    // open, waiting for the sum could mean waiting forever.
    QTest::newRow("00FFXX0 refused once its header is in") << QList<QByteArray>{"\x05"
                                                                                "00FFXX0"}
                                                           << nak("00", "06");
    // The remaining characters arrive partly in the same read and partly in the next. They must
    // not cause a second NAK.
    QTest::newRow("00FFXX0 then skipped up to the next ENQ") << QList<QByteArray>{"\x05"
                                                                                  "00FFXX0D001001",
                                                                                  "2B" + rr}
                                                             << nak("00", "06") + ack("00");
    // Two things are wrong here, the PC number and the command. The answer is 0A, so the PC number
    // is judged before the command even in an early refusal.
    QTest::newRow("00FEXX0 with a wrong PC number") << QList<QByteArray>{"\x05"
                                                                         "00FEXX0"}
                                                    << nak("00", "0A");
    QTest::newRow("00FFBW0Y00070G count not hex") << QList<QByteArray>{"\x05"
                                                                       "00FFBW0Y00070G1",
                                                                       "7F" + rr}
                                                  << nak("00", "06") + ack("00");
    // The unknown command is addressed to station 01, which is not configured, so the early
    // refusal is held back as well. The one ACK belongs to the request in the second read.
    QTest::newRow("01FFXX0 for another station") << QList<QByteArray>{"\x05"
                                                                      "01FFXX0D001",
                                                                      rr}
                                                 << ack("00");
    // Another station's write is consumed whole, its data cannot start a frame.
    QTest::newRow("01FFWW0D0010010064 then ours")
        << QList<QByteArray>{req("01FFWW0D0010010064", "FB") + rr} << ack("00");
}

void TestStation::framing()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QByteArray, reply);

    // One station receives the reads of a row in turn, so a partial frame carries over from one
    // read to the next. The clock moves on by 1 ms before each read and never runs backwards.
    Station s(unpaced());
    QByteArray all;
    Micros now{0};
    for (const QByteArray &r : reads)
        all += joined(feed(s, r, now += 1ms));
    QCOMPARE(all, reply);
}

// The framing both ends agree on, and what a station makes of frames in another one. D10 holds
// 100 beforehand.
void TestStation::controlFormats_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("sum");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    // CR LF are added behind the sum and are not counted in it: the sums 2B and B9 are the same as
    // in format 1.
    QTest::newRow("4 sum: 00FFWR0D001001")
        << 4 << true << "" << crlf(req("00FFWR0D001001", "2B")) << crlf(stx("00FF0064", "B9"));
    QTest::newRow("4 sum: 00FFWW0D0010010064")
        << 4 << true << "" << crlf(req("00FFWW0D0010010064", "FA")) << crlf(ack("00"));
    QTest::newRow("4 sum: 00FFWR0D001001 sum 2C")
        << 4 << true << "" << crlf(req("00FFWR0D001001", "2C")) << crlf(nak("00", "02"));
    // The request ends with its header and has no CR LF, yet the reply to it does, because the
    // reply is framed in the station's own format.
    QTest::newRow("4 sum: 00FFXX0 refused at once") << 4 << true << ""
                                                    << QByteArray("\x05"
                                                                  "00FFXX0")
                                                    << crlf(nak("00", "06"));
    // The request is valid except for its missing end, so the station keeps waiting and sends
    // nothing.
    QTest::newRow("4 sum: 00FFWR0D001001 without CR LF")
        << 4 << true << "" << req("00FFWR0D001001", "2B") << QByteArray();
    // A wrong end after a good sum is answered with 03. The same fault in a frame for station 01
    // in the next row stays unanswered.
    QTest::newRow("4 sum: 00FFWR0D001001 LF CR")
        << 4 << true << "" << req("00FFWR0D001001", "2B") + "\n\r" << crlf(nak("00", "03"));
    QTest::newRow("4 sum: 01FFWR0D001001 LF CR, not ours")
        << 4 << true << "" << req("01FFWR0D001001", "2C") + "\n\r" << QByteArray();
    QTest::newRow("4 sum: 00FFPC0")
        << 4 << true << "" << crlf(req("00FFPC0", "AF")) << crlf(stx("00FFF3", "68"));
    // The spoiled sum is one above the right one, BA for B9, and still comes before CR LF, so the
    // reply is well framed and only its sum is wrong.
    QTest::newRow("4 sum: bad-sum before CR LF")
        << 4 << true << "bad-sum" << crlf(req("00FFWR0D001001", "2B"))
        << crlf(stx("00FF0064", "BA"));
    QTest::newRow("4 sum: trailing=2 after CR LF")
        << 4 << true << "trailing=2" << crlf(req("00FFWW0D0010010064", "FA"))
        << crlf(ack("00")) + "ZZ";

    QTest::newRow("1 no sum: 00FFWR0D001001")
        << 1 << false << "" << reqNoSum("00FFWR0D001001") << stxNoSum("00FF0064");
    // The reply goes out as soon as the body is complete, and the "2B" behind it is skipped
    // without a second reply.
    QTest::newRow("1 no sum: 00FFWR0D0010012B, its sum is noise")
        << 1 << false << "" << req("00FFWR0D001001", "2B") << stxNoSum("00FF0064");
    QTest::newRow("1 no sum: 00FFWW0D0010010064")
        << 1 << false << "" << reqNoSum("00FFWW0D0010010064") << ack("00");
    QTest::newRow("1 no sum: 00FEWR0D001001")
        << 1 << false << "" << reqNoSum("00FEWR0D001001") << nak("00", "0A");
    // The fault is accepted but has nothing to act on. The reply equals the one without a fault.
    QTest::newRow("1 no sum: bad-sum has no sum to spoil")
        << 1 << false << "bad-sum" << reqNoSum("00FFWR0D001001") << stxNoSum("00FF0064");
    QTest::newRow("1 no sum: wrong-station")
        << 1 << false << "wrong-station" << reqNoSum("00FFWR0D001001") << stxNoSum("01FF0064");
    QTest::newRow("4 no sum: 00FFWR0D001001")
        << 4 << false << "" << crlf(reqNoSum("00FFWR0D001001")) << crlf(stxNoSum("00FF0064"));
    QTest::newRow("4 no sum: 00FFPC0")
        << 4 << false << "" << crlf(reqNoSum("00FFPC0")) << crlf(stxNoSum("00FFF3"));
    QTest::newRow("4 no sum: 00FFWR0D0010012B, a sum where CR LF belong")
        << 4 << false << "" << crlf(req("00FFWR0D001001", "2B")) << crlf(nak("00", "03"));
    // The station is still waiting for the first request's sum when the next ENQ arrives, so it
    // drops that request without a reply. The single ACK answers the RR.
    QTest::newRow("1 sum: 00FFWR0D001001 without its sum, then 00FFRR0C0")
        << 1 << true << "" << reqNoSum("00FFWR0D001001") + req("00FFRR0", "C0") << ack("00");
}

void TestStation::controlFormats()
{
    QFETCH(int, format);
    QFETCH(bool, sum);
    QFETCH(QString, fault);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    // The protocol is filled in before the station is built, as the station is constructed from
    // the Config. The fault is added afterwards, through the station itself, and only when the row
    // names one.
    Config c = unpaced();
    c.protocol = protocolOf(format, sum);
    Station s(c);
    QVERIFY(s.set("D10=100"));
    if (!fault.isEmpty())
        QVERIFY(s.addFault(fault.toStdString()));
    QCOMPARE(joined(feed(s, request)), reply);
}

// The PC type and the device ranges follow the model.
void TestStation::models_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    // The reply carries the type code as two hex digits: F3 for FX3U, 9D for FX2N, 9E for FX1N and
    // F1 for FX1S. The station number changes the sum, from 68 to 6D for station 05, but not the
    // code.
    QTest::newRow("FX3U 00FFPC0") << "FX3U" << req("00FFPC0", "AF") << stx("00FFF3", "68");
    QTest::newRow("FX3U 05FFPC0") << "FX3U" << req("05FFPC0", "B4") << stx("05FFF3", "6D");
    QTest::newRow("FX2N 00FFPC0") << "FX2N" << req("00FFPC0", "AF") << stx("00FF9D", "6C");
    QTest::newRow("FX1N 00FFPC0") << "FX1N" << req("00FFPC0", "AF") << stx("00FF9E", "6D");
    QTest::newRow("FX1S 00FFPC0") << "FX1S" << req("00FFPC0", "AF") << stx("00FFF1", "66");

    // From here on the rows come in pairs around a limit: the last number a model has is read with
    // a zero value, the next one is refused with 06.
    QTest::newRow("FX1S 00FFWR0D025501")
        << "FX1S" << req("00FFWR0D025501", "36") << stx("00FF0000", "AF");
    QTest::newRow("FX1S 00FFWR0D025601")
        << "FX1S" << req("00FFWR0D025601", "37") << nak("00", "06");
    QTest::newRow("FX3U 00FFWR0D025601")
        << "FX3U" << req("00FFWR0D025601", "37") << stx("00FF0000", "AF");
    // The limits of X and Y are octal as well: X17 is the sixteenth input, and the next number is
    // X20.
    QTest::newRow("FX1S 00FFBR0X001701")
        << "FX1S" << req("00FFBR0X001701", "31") << stx("00FF0", "1F");
    QTest::newRow("FX1S 00FFBR0X002001")
        << "FX1S" << req("00FFBR0X002001", "2B") << nak("00", "06");
    QTest::newRow("FX1S 00FFBR0Y001501")
        << "FX1S" << req("00FFBR0Y001501", "30") << stx("00FF0", "1F");
    QTest::newRow("FX1S 00FFBR0Y001601")
        << "FX1S" << req("00FFBR0Y001601", "31") << nak("00", "06");
    QTest::newRow("FX1S 00FFWR0TN06301")
        << "FX1S" << req("00FFWR0TN06301", "61") << stx("00FF0000", "AF");
    QTest::newRow("FX1S 00FFWR0TN06401")
        << "FX1S" << req("00FFWR0TN06401", "62") << nak("00", "06");
    // FX1S has no counters between C31 and C235. C235 in the next row is a 32-bit counter, so its
    // zero is sent as 8 digits.
    QTest::newRow("FX1S 00FFWR0CN03201")
        << "FX1S" << req("00FFWR0CN03201", "4C") << nak("00", "06");
    QTest::newRow("FX1S 00FFWR0CN23501")
        << "FX1S" << req("00FFWR0CN23501", "51") << stx("00FF00000000", "6F");
    QTest::newRow("FX1N 00FFBR0M153501")
        << "FX1N" << req("00FFBR0M153501", "2C") << stx("00FF0", "1F");
    QTest::newRow("FX1N 00FFBR0M153601")
        << "FX1N" << req("00FFBR0M153601", "2D") << nak("00", "06");
    QTest::newRow("FX2N 00FFWR0D825501")
        << "FX2N" << req("00FFWR0D825501", "3E") << stx("00FF0000", "AF");
    QTest::newRow("FX2N 00FFWR0D825601")
        << "FX2N" << req("00FFWR0D825601", "3F") << nak("00", "06");
    QTest::newRow("FX3U 00FFWR0D825601")
        << "FX3U" << req("00FFWR0D825601", "3F") << stx("00FF0000", "AF");
}

void TestStation::models()
{
    QFETCH(QString, model);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    Config c = unpaced();
    // The model column must hold a name that seriesNamed knows, since the optional is dereferenced
    // directly.
    c.series = *orvane::device::seriesNamed(model.toStdString());
    Station s(c);
    QCOMPARE(joined(feed(s, request)), reply);
}

void TestStation::requestLimits_data()
{
    // The most points a request carries on each series, as the vendor's command descriptions
    // give them, and one more, which is a character area error. Without the sum check, so that
    // long frames need no hand-worked sums.
    QTest::addColumn<QString>("model");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    const QByteArray refused = nak("00", "06");
    // The parameter counts characters, not points: a bit is one character, a word four and a wide
    // counter eight. The zeros are the content of a fresh memory.
    auto reads = [](int chars) { return stxNoSum("00FF" + QByteArray(chars, '0')); };
    // Appends the same data item once per point. The count in the head is hexadecimal and has to
    // match the number of points, or the reader would expect a different length.
    auto write = [](const char *head, int points, const char *each) {
        return reqNoSum(head) + QByteArray(each).repeated(points);
    };
    // 36 is hexadecimal for 54, the highest count of a bit read on this series; 37 in the next row
    // is 55.
    QTest::newRow("FX1S BR 54") << "FX1S" << reqNoSum("00FFBR0M000036") << reads(54);
    QTest::newRow("FX1S BR 55") << "FX1S" << reqNoSum("00FFBR0M000037") << refused;
    // For a bit read the count 00 stands for 256 points, which is more than this series allows.
    // The same count is accepted for FX1N below and returns 256 characters.
    QTest::newRow("FX1S BR 256") << "FX1S" << reqNoSum("00FFBR0M000000") << refused;
    QTest::newRow("FX1S WR 13 words") << "FX1S" << reqNoSum("00FFWR0D00000D") << reads(52);
    QTest::newRow("FX1S WR 14 words") << "FX1S" << reqNoSum("00FFWR0D00000E") << refused;
    QTest::newRow("FX1S WR 13 words of M") << "FX1S" << reqNoSum("00FFWR0M00000D") << reads(52);
    QTest::newRow("FX1S WR 14 words of M") << "FX1S" << reqNoSum("00FFWR0M00000E") << refused;
    // A 32-bit counter counts as two words: 6 counters are 12 words and fit the limit of 13, while
    // 7 would be 14.
    QTest::newRow("FX1S WR 6 counters") << "FX1S" << reqNoSum("00FFWR0CN23506") << reads(48);
    QTest::newRow("FX1S WR 7 counters") << "FX1S" << reqNoSum("00FFWR0CN23507") << refused;
    QTest::newRow("FX1S BW 46") << "FX1S" << write("00FFBW0M00002E", 46, "1") << ack("00");
    QTest::newRow("FX1S BW 47") << "FX1S" << write("00FFBW0M00002F", 47, "1") << refused;
    QTest::newRow("FX1S WW 11 words") << "FX1S" << write("00FFWW0D00000B", 11, "0001") << ack("00");
    QTest::newRow("FX1S WW 12 words") << "FX1S" << write("00FFWW0D00000C", 12, "0001") << refused;
    // Writes have the smaller limit of 11 words: 5 counters are 10 words, 6 are 12.
    QTest::newRow("FX1S WW 5 counters")
        << "FX1S" << write("00FFWW0CN23505", 5, "00000001") << ack("00");
    QTest::newRow("FX1S WW 6 counters")
        << "FX1S" << write("00FFWW0CN23506", 6, "00000001") << refused;
    QTest::newRow("FX1N BR 256") << "FX1N" << reqNoSum("00FFBR0M000000") << reads(256);
    QTest::newRow("FX2N WR 64 words") << "FX2N" << reqNoSum("00FFWR0D000040") << reads(256);
    QTest::newRow("FX3U BR 256") << "FX3U" << reqNoSum("00FFBR0M000000") << reads(256);
    QTest::newRow("FX3U WR 64 words") << "FX3U" << reqNoSum("00FFWR0D000040") << reads(256);
    QTest::newRow("FX3U WR 65 words") << "FX3U" << reqNoSum("00FFWR0D000041") << refused;
    // Bit devices read in words have a lower limit than registers on this series: 32 words, which
    // are 512 points, against 64 words of D.
    QTest::newRow("FX3U WR 32 words of M") << "FX3U" << reqNoSum("00FFWR0M000020") << reads(128);
    QTest::newRow("FX3U WR 33 words of M") << "FX3U" << reqNoSum("00FFWR0M000021") << refused;
    QTest::newRow("FX3U WR 32 counters") << "FX3U" << reqNoSum("00FFWR0CN20020") << reads(256);
    QTest::newRow("FX3U WR 33 counters") << "FX3U" << reqNoSum("00FFWR0CN20021") << refused;
    QTest::newRow("FX3U BW 160") << "FX3U" << write("00FFBW0M0000A0", 160, "1") << ack("00");
    QTest::newRow("FX3U BW 161") << "FX3U" << write("00FFBW0M0000A1", 161, "1") << refused;
    QTest::newRow("FX3U WW 64 words") << "FX3U" << write("00FFWW0D000040", 64, "0001") << ack("00");
    // Ten words of M are 160 points, the same number that BW may write bit by bit. Eleven words
    // would be 176.
    QTest::newRow("FX3U WW 10 words of M")
        << "FX3U" << write("00FFWW0M00000A", 10, "FFFF") << ack("00");
    QTest::newRow("FX3U WW 11 words of M")
        << "FX3U" << write("00FFWW0M00000B", 11, "FFFF") << refused;
    QTest::newRow("FX3U WW 32 counters")
        << "FX3U" << write("00FFWW0CN20020", 32, "00000001") << ack("00");
    QTest::newRow("FX3U WW 33 counters")
        << "FX3U" << write("00FFWW0CN20021", 33, "00000001") << refused;
}

void TestStation::requestLimits()
{
    QFETCH(QString, model);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    Config c = unpaced();
    // The reader has to be without the sum as well, or the frames built by reqNoSum would never be
    // complete.
    c.protocol.sum = false;
    c.series = *orvane::device::seriesNamed(model.toStdString());
    Station s(c);
    QCOMPARE(joined(feed(s, request)), reply);
}

void TestStation::modelBoundsAssignments()
{
    Config c = unpaced();
    c.series = orvane::device::Series::FX1S;
    Station fx1s(c);
    std::string error;
    QVERIFY(fx1s.set("D255=1", &error));
    QVERIFY(!fx1s.set("D256=1", &error));
    // The message names the series, so that a user can tell a device missing on this model from a
    // mistyped one.
    QVERIFY2(error.find("FX1S") != std::string::npos, error.c_str());
    QVERIFY(!fx1s.get("D256"));
    QVERIFY(!fx1s.set("C32=1"));
    QVERIFY(fx1s.set("C235=-1"));
    // A negative value is stored as its bit pattern and read back unsigned: -1 in 32 bits is
    // 4294967295.
    QCOMPARE(fx1s.get("C235"), std::optional<std::int64_t>(4294967295));

    Station fx3u(unpaced());
    QVERIFY(fx3u.set("D256=1"));
}

void TestStation::stationsKeepTheirOwnMemory()
{
    Station s(unpaced({0x00, 0x05}));
    // The write goes to station 00 only. D10 of station 05 still reads 0 afterwards, while station
    // 00 returns 0064.
    QCOMPARE(joined(feed(s, req("00FFWW0D0010010064", "FA"))), ack("00"));
    QCOMPARE(joined(feed(s, req("05FFWR0D001001", "30"))), stx("05FF0000", "B4"));
    QCOMPARE(joined(feed(s, req("00FFWR0D001001", "2B"))), stx("00FF0064", "B9"));

    QVERIFY(s.set("05:D10=7"));
    QCOMPARE(joined(feed(s, req("05FFWR0D001001", "30"))), stx("05FF0007", "BB"));
    QCOMPARE(s.get("05:D10"), std::optional<std::int64_t>(7));
    // Spaces, a single-digit station and a lower-case device are accepted in an assignment, unlike
    // in a request frame.
    QCOMPARE(s.get(" 5 : d10 "), std::optional<std::int64_t>(7));
    // Without a station: the first one configured.
    QCOMPARE(s.get("D10"), std::optional<std::int64_t>(100));
    QCOMPARE(s.get("00:D10"), std::optional<std::int64_t>(100));

    std::string error;
    // The prefix is hexadecimal, so 0F is a well-formed number of a station that is not
    // configured. G0 and the three-digit 005 below are refused as numbers.
    QVERIFY(!s.set("0F:D10=1", &error));
    QVERIFY2(error.find("0F") != std::string::npos, error.c_str());
    QVERIFY(!s.get("0F:D10"));
    QVERIFY(!s.set("G0:D10=1"));
    QVERIFY(!s.set("005:D10=1"));

    // Each station has its own RUN state as well.
    QCOMPARE(joined(feed(s, req("05FFRS0", "C6"))), ack("05"));
    // RS has stopped station 05 alone. The call without a station still reports running, as
    // station 00 has not been stopped.
    QVERIFY(!s.running(0x05));
    QVERIFY(s.running(0x00));
    QVERIFY(s.running());

    // With no stations there is no first one to fall back on, so both calls have to report
    // failure.
    Station none(unpaced({}));
    QVERIFY(!none.set("D10=1", &error));
    QVERIFY(!none.get("D10"));
}

// The station hears bytes only at its own line settings. The caller says how the sender has set
// the line for each read (empty: it cannot tell); the station's line is 9600,E,7,1.
void TestStation::lineCheck_data()
{
    // "reads" and "heard" belong together by index and need the same length, as lineCheck() walks
    // both with one counter.
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QStringList>("heard");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("outcome"); // of the last frame received

    const QByteArray rr = req("00FFRR0", "C0");
    const QString own = "9600,E,7,1";
    QTest::newRow("9600,E,7,1") << QList<QByteArray>{rr} << QStringList{own} << ack("00") << "ack";
    QTest::newRow("not told") << QList<QByteArray>{rr} << QStringList{""} << ack("00") << "ack";
    // This row and the next three differ from the station's line in one setting each: baud,
    // parity, data bits, stop bits. A difference in any one of them makes the request unheard.
    QTest::newRow("19200,E,7,1") << QList<QByteArray>{rr} << QStringList{"19200,E,7,1"}
                                 << QByteArray() << "line mismatch";
    QTest::newRow("9600,N,7,1") << QList<QByteArray>{rr} << QStringList{"9600,N,7,1"}
                                << QByteArray() << "line mismatch";
    QTest::newRow("9600,E,8,1") << QList<QByteArray>{rr} << QStringList{"9600,E,8,1"}
                                << QByteArray() << "line mismatch";
    QTest::newRow("9600,E,7,2") << QList<QByteArray>{rr} << QStringList{"9600,E,7,2"}
                                << QByteArray() << "line mismatch";
    // The outcome is "line mismatch" and not "ignored": as the characters cannot be read, the
    // station cannot know that the frame was meant for someone else.
    QTest::newRow("01FFRR0 at 19200: not even the station is legible")
        << QList<QByteArray>{req("01FFRR0", "C1")} << QStringList{"19200,E,7,1"} << QByteArray()
        << "line mismatch";
    // The first four bytes are heard and the rest is not. One badly received part is enough to
    // lose the whole frame.
    QTest::newRow("changed within the frame")
        << QList<QByteArray>{rr.left(4), rr.mid(4)} << QStringList{own, "19200,E,7,1"}
        << QByteArray() << "line mismatch";
    // The same request is sent twice and one ACK comes back. The mismatch applies to the read it
    // came with and leaves nothing behind.
    QTest::newRow("set right before the next frame")
        << QList<QByteArray>{rr, rr} << QStringList{"19200,E,7,1", own} << ack("00") << "ack";
    QTest::newRow("noise at 19200, then a frame at 9600")
        << QList<QByteArray>{"xy", rr} << QStringList{"19200,E,7,1", own} << ack("00") << "ack";
}

void TestStation::lineCheck()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QStringList, heard);
    QFETCH(QByteArray, reply);
    QFETCH(QString, outcome);

    Config c = unpaced();
    c.line = *lineOf("9600,E,7,1");
    Station s(c);
    QByteArray got;
    for (int i = 0; i < reads.size(); ++i)
        got += joined(s.receive(reads[i].toStdString(), Micros(i * 1000), lineOf(heard[i])));
    QCOMPARE(got, reply);
    QString last;
    // Overwritten on each pass, so the last received entry remains. Sent entries are skipped,
    // because the reply to a request is logged after it.
    for (const LogEntry &e : s.log())
        if (e.dir == "rx")
            last = QString::fromStdString(e.outcome);
    QCOMPARE(last, outcome);
}

void TestStation::splitAnywhere()
{
    // The second request reads D11, which the first one has just written, and D12, which is still
    // zero. The reply 56780000 shows that the requests were carried out in order.
    const QByteArray request = req("00FFWW0D00100212345678", "D5") + req("00FFWR0D001102", "2D");
    const QByteArray expected = ack("00") + stx("00FF56780000", "89");
    // The stream has 25 + 17 = 42 characters. The first cut takes each position from 0 to 42 and
    // the second moves on in steps of 3, which makes 330 divisions. Cuts at the ends and equal
    // cuts give empty reads, which must change nothing.
    for (int cut1 = 0; cut1 <= request.size(); ++cut1) {
        for (int cut2 = cut1; cut2 <= request.size(); cut2 += 3) {
            Station s(unpaced());
            QByteArray got = joined(feed(s, request.left(cut1)));
            got += joined(feed(s, request.mid(cut1, cut2 - cut1)));
            got += joined(feed(s, request.mid(cut2)));
            QVERIFY2(got == expected, qPrintable(QString("cut at %1 and %2").arg(cut1).arg(cut2)));
        }
    }
    // The finest division, one character per read, is run separately because two cuts cannot
    // produce it.
    Station bytewise(unpaced());
    QByteArray got;
    for (char c : request)
        got += joined(feed(bytewise, QByteArray(1, c)));
    QCOMPARE(got, expected);
}

// Whatever arrives, every reply is a whole frame of one of the three kinds, and a clean request
// after an EOT is answered as usual.
void TestStation::arbitraryBytes()
{
    // A fixed seed gives the same stream in every run, so a failure can be repeated.
    QRandomGenerator rng(20240611);
    // ENQ appears twice and the letters of the commands and devices repeatedly, so that frames
    // start often and some get past their header. With evenly spread bytes hardly any would.
    const QByteArray alphabet("\x05\x05\x04\x0C\x02\x03\x06\x15"
                              "0000FFFFBRWRBWWWRRRSTTXYMSDTNCS0123456789ABCDEFG");
    for (int round = 0; round < 50; ++round) {
        Station s(unpaced({0x00, 0x01}));
        // Every fifth round, ten of the fifty, runs with the echo on; "none" leaves the station
        // without faults.
        s.addFault(round % 5 == 0 ? "echo" : "none");
        for (int chunk = 0; chunk < 200; ++chunk) {
            QByteArray bytes;
            const int n = rng.bounded(1, 40);
            // About one character in eight is any byte from 0 to 255 and the rest come from the
            // alphabet. The number of characters n lies between 1 and 39, as the upper bound is
            // exclusive.
            for (int i = 0; i < n; ++i)
                bytes += rng.bounded(8) == 0 ? char(rng.bounded(256))
                                             : alphabet[rng.bounded(alphabet.size())];
            for (const Emission &e : feed(s, bytes)) {
                // An echo returns the bytes as they were fed and need not look like a reply, so it
                // is recognised by its content and left out of the check.
                if (s.faults().echo && e.bytes == bytes.toStdString())
                    continue;
                const char head = e.bytes.at(0);
                // With format 1 and the sum check, ACK is five characters (head, station, PC
                // number), NAK is seven with its error code, and a data reply has ETX just before
                // the two sum digits, third from the end.
                QVERIFY2(head == '\x02' || head == '\x06' || head == '\x15', e.bytes.c_str());
                if (head == '\x06' || head == '\x15')
                    QCOMPARE(e.bytes.size(), head == '\x06' ? std::size_t(5) : std::size_t(7));
                else
                    QCOMPARE(e.bytes.at(e.bytes.size() - 3), '\x03');
            }
        }
        // The echo would otherwise come before the expected ACK. Clearing faults does not drop a
        // partial frame, so the EOT in the next line is still needed to leave one behind.
        s.clearFaults();
        QCOMPARE(joined(feed(s, "\x04" + req("01FFRS0", "C2"))), ack("01"));
    }
}

void TestStation::remoteWithRunSwitchHeld()
{
    Config held = unpaced();
    held.runSwitchHeld = true;
    Station s(held);
    // With the switch held, a remote stop is refused with 18 and the station keeps running. RR
    // gets the same answer below, even though the station is already in the state it asks for.
    QCOMPARE(joined(feed(s, req("00FFRS0", "C1"))), nak("00", "18"));
    QVERIFY(s.running());
    QCOMPARE(joined(feed(s, req("05FFRR0", "C5"))), nak("05", "18"));

    Station free(unpaced());
    feed(free, req("00FFRS0", "C1"));
    QVERIFY(!free.running());
    feed(free, req("00FFRR0", "C0"));
    QVERIFY(free.running());
}

void TestStation::faults_data()
{
    // The last column separates two groups of faults. "silent" and "nak" stop the request from
    // being carried out, so D10 stays 100; the others only alter the reply, so a write still
    // leaves 1.
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("d10after");

    const QByteArray wr = req("00FFWR0D001001", "2B"); // D10 holds 100 beforehand
    const QByteArray ww = req("00FFWW0D0010010001", "F1");
    // A silent station and truncate=0 look the same on the line. The difference shows only in the
    // memory after a write.
    QTest::newRow("silent") << QStringList{"silent"} << wr << QByteArray() << "100";
    QTest::newRow("silent write still silent")
        << QStringList{"silent"} << ww << QByteArray() << "100";
    QTest::newRow("nak=10") << QStringList{"nak=10"} << wr << nak("00", "10") << "100";
    QTest::newRow("nak=06 refuses a write")
        << QStringList{"nak=06"} << ww << nak("00", "06") << "100";
    // The sum is worked out after the station number has been changed: B9 becomes BA because 01 is
    // one more than 00. The reply is valid in itself and only comes from the wrong station.
    QTest::newRow("wrong-station")
        << QStringList{"wrong-station"} << wr << stx("01FF0064", "BA") << "100";
    QTest::newRow("wrong-station ack") << QStringList{"wrong-station"} << ww << ack("01") << "1";
    // Faults combine: the forced NAK carries the wrong station number too.
    QTest::newRow("wrong-station nak=02")
        << QStringList{"wrong-station", "nak=02"} << wr << nak("01", "02") << "100";
    QTest::newRow("bad-sum") << QStringList{"bad-sum"} << wr << stx("00FF0064", "BA") << "100";
    // An ACK has no sum, so the fault has no effect on it.
    QTest::newRow("bad-sum leaves ACK alone") << QStringList{"bad-sum"} << ww << ack("00") << "1";
    QTest::newRow("trailing=3") << QStringList{"trailing=3"} << ww << ack("00") + "ZZZ"
                                << "1";
    QTest::newRow("bad-sum trailing=1")
        << QStringList{"bad-sum", "trailing=1"} << wr << stx("00FF0064", "BA") + "Z"
        << "100";
    // The number is the count of characters that still go out, here STX and three more, and not
    // the number cut off.
    QTest::newRow("truncate=4") << QStringList{"truncate=4"} << wr
                                << QByteArray("\x02"
                                              "00F")
                                << "100";
    QTest::newRow("truncate=0") << QStringList{"truncate=0"} << ww << QByteArray() << "1";
    QTest::newRow("echo") << QStringList{"echo"} << wr << wr + stx("00FF0064", "B9") << "100";
    QTest::newRow("echo silent") << QStringList{"echo", "silent"} << wr << wr << "100";
    // The echo repeats what was on the line, whoever it was meant for. No reply follows, as
    // station 01 is not configured.
    QTest::newRow("echo of another station's frame")
        << QStringList{"echo"} << req("01FFWR0D001001", "2C") << req("01FFWR0D001001", "2C")
        << "100";
    QTest::newRow("none clears") << QStringList{"silent", "bad-sum", "none"} << wr
                                 << stx("00FF0064", "B9") << "100";
    QTest::newRow("bytewise delay=5 change only timing")
        << QStringList{"bytewise", "delay=5"} << wr << stx("00FF0064", "B9") << "100";
}

void TestStation::faults()
{
    QFETCH(QStringList, kinds);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QString, d10after);

    Station s(unpaced());
    QVERIFY(s.set("D10=100"));
    // The faults are added in the order of the row, which matters for "none": it removes those
    // before it.
    for (const QString &k : kinds) {
        std::string error;
        QVERIFY2(s.addFault(k.toStdString(), &error), error.c_str());
    }
    QCOMPARE(joined(feed(s, request)), reply);
    QCOMPARE(s.get("D10"), std::optional<std::int64_t>(d10after.toLongLong()));
}

void TestStation::badFaultKinds_data()
{
    QTest::addColumn<QString>("kind");
    // Covers a name that is unknown, a value that is missing, malformed or out of range, and a
    // value given to a kind that takes none. The largest delay, stall and noise periods have to
    // lie below 60001, and noise needs at least 1.
    for (const char *k : {"bogus", "nak", "nak=", "nak=GG", "nak=100", "silent=1", "delay=-1",
                          "delay=60001", "stall=60001", "trailing=x", "truncate=", "echo=yes",
                          "none=1", "noise", "noise=0", "noise=60001"})
        QTest::newRow(k) << QString(k);
}

void TestStation::noiseComesOnItsOwn()
{
    Station s(unpaced());
    // Without the fault, looking for strays neither produces any nor starts a period.
    QVERIFY(s.straysUntil(Micros{0}).empty());
    QVERIFY(!s.nextStray());
    QVERIFY(s.addFault("noise=400"));
    // The period starts with the first look after the fault is on.
    QVERIFY(s.straysUntil(1s).empty());
    // The look at 1 s started the period, so the first stray is due 400 ms later, at 1.4 s. A look
    // just before that returns nothing.
    QCOMPARE(s.nextStray(), std::optional<Micros>(1400ms));
    QVERIFY(s.straysUntil(1399ms).empty());
    const auto strays = s.straysUntil(2300ms); // 1.4 s and 1.8 s; 2.2 s is due too
    QCOMPARE(strays.size(), std::size_t(3));
    for (const Emission &e : strays)
        QCOMPARE(e, (Emission{"Z", Micros{0}}));
    // The next time is 2.2 s + 400 ms. It follows the schedule and not the moment of the last
    // look, which would give 2.7 s.
    QCOMPARE(s.nextStray(), std::optional<Micros>(2600ms));
    // Replies are not held up by it, and it ends with the fault.
    QCOMPARE(joined(feed(s, req("00FFRR0", "C0"), 2400ms)), QByteArray("\x06"
                                                                       "00FF"));
    QVERIFY(s.addFault("none"));
    QVERIFY(s.straysUntil(5s).empty());
    QVERIFY(!s.nextStray());
}

void TestStation::badFaultKinds()
{
    QFETCH(QString, kind);
    Station s(unpaced());
    // A fault that is already on makes a partial change visible: after the refused kind the set
    // must still be exactly this one.
    QVERIFY(s.addFault("silent"));
    std::string error;
    QVERIFY(!s.addFault(kind.toStdString(), &error));
    QVERIFY(!error.empty());
    Faults silentOnly;
    silentOnly.silent = true;
    QCOMPARE(s.faults(), silentOnly); // a bad kind changes nothing
}

// Reply timing: turnaround, then the wait digit's 10 ms steps and any delay fault, then one
// character after another at the pacing rate in the line's character format (10 bits at
// 9600,N,8,1: 1041.67 us), each handed over once it has crossed the line, rounded to the
// microsecond. Baud -1: pacing follows the line.
void TestStation::pacing_data()
{
    // "at" holds one time per emission, so its length also checks into how many pieces a reply is
    // divided.
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("turnaroundMs");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QList<qint64>>("at");

    const QString n81 = "9600,N,8,1";
    // Times are rounded from the running total and not added up from rounded steps: five
    // characters take 5208.33 us and give 5208, where 5 x 1042 would give 5210.
    QTest::newRow("00FFRR0 9600") << n81 << 9600 << 0 << "" << req("00FFRR0", "C0")
                                  << QList<qint64>{1042, 2083, 3125, 4167, 5208};
    // 5 ms turnaround and 3 x 10 ms wait come first, then the first character crosses: 35000 +
    // 1042 = 36042.
    QTest::newRow("00FFRR3 9600 turnaround 5") << n81 << 9600 << 5 << "" << req("00FFRR3", "C3")
                                               << QList<qint64>{36042, 37083, 38125, 39167, 40208};
    QTest::newRow("00FFRRF 9600") << n81 << 9600 << 0 << "" << req("00FFRRF", "D6")
                                  << QList<qint64>{151042, 152083, 153125, 154167, 155208};
    QTest::newRow("00FFRR3 delay=20") << n81 << 9600 << 5 << "delay=20" << req("00FFRR3", "C3")
                                      << QList<qint64>{56042, 57083, 58125, 59167, 60208};
    // The five characters divide into two and three. The third would have been there at 3125 and
    // comes at 23125, and the later ones move by the same 20 ms.
    QTest::newRow("00FFRR0 stall=20: the second half 20 ms later")
        << n81 << 9600 << 0 << "stall=20" << req("00FFRR0", "C0")
        << QList<qint64>{1042, 2083, 23125, 24167, 25208};
    QTest::newRow("00FFRR0 unpaced stall=20: two pieces")
        << n81 << 0 << 0 << "stall=20" << req("00FFRR0", "C0") << QList<qint64>{0, 20000};
    QTest::newRow("00FFRR0 19200") << n81 << 19200 << 0 << "" << req("00FFRR0", "C0")
                                   << QList<qint64>{521, 1042, 1563, 2083, 2604};
    QTest::newRow("00FFRR3 unpaced")
        << n81 << 0 << 5 << "" << req("00FFRR3", "C3") << QList<qint64>{35000};
    // Sending bytewise needs a time per character, so it takes the line's rate even though pacing
    // is off.
    QTest::newRow("00FFRR3 unpaced bytewise") << n81 << 0 << 5 << "bytewise" << req("00FFRR3", "C3")
                                              << QList<qint64>{36042, 37083, 38125, 39167, 40208};
    QTest::newRow("00FFXX2 early refusal waits too")
        << n81 << 9600 << 0 << ""
        << QByteArray("\x05"
                      "00FFXX2")
        << QList<qint64>{21042, 22083, 23125, 24167, 25208, 26250, 27292};
    // The echo is a single emission at offset 0, ahead of the wait time. Only the reply behind it
    // waits and is paced.
    QTest::newRow("00FFRR3 echo") << n81 << 9600 << 0 << "echo" << req("00FFRR3", "C3")
                                  << QList<qint64>{0, 31042, 32083, 33125, 34167, 35208};

    // 9 bits at 4800 baud: 1875 us; 11 bits at 9600: 1145.83 us.
    QTest::newRow("00FFRR0 line 19200,N,8,1")
        << "19200,N,8,1" << -1 << 0 << "" << req("00FFRR0", "C0")
        << QList<qint64>{521, 1042, 1563, 2083, 2604};
    QTest::newRow("00FFRR0 line 9600,E,7,2")
        << "9600,E,7,2" << -1 << 0 << "" << req("00FFRR0", "C0")
        << QList<qint64>{1146, 2292, 3438, 4583, 5729};
    // The pacing rate and the character format come from different places: 9600 baud from the
    // Config, the 11 bits (start, 8 data, parity, stop) from the line. 11 / 9600 s is 1145.83 us.
    QTest::newRow("00FFRR0 line 19200,E,8,1 paced at 9600")
        << "19200,E,8,1" << 9600 << 0 << "" << req("00FFRR0", "C0")
        << QList<qint64>{1146, 2292, 3438, 4583, 5729};
    QTest::newRow("00FFRR0 line 4800,N,8,1 unpaced")
        << "4800,N,8,1" << 0 << 0 << "" << req("00FFRR0", "C0") << QList<qint64>{0};
    QTest::newRow("00FFRR3 line 4800,N,7,1 unpaced bytewise")
        << "4800,N,7,1" << 0 << 0 << "bytewise" << req("00FFRR3", "C3")
        << QList<qint64>{31875, 33750, 35625, 37500, 39375};
}

void TestStation::pacing()
{
    QFETCH(QString, line);
    QFETCH(int, baud);
    QFETCH(int, turnaroundMs);
    QFETCH(QString, fault);
    QFETCH(QByteArray, request);
    QFETCH(QList<qint64>, at);

    Config c;
    c.line = *lineOf(line);
    // For -1 the baud of the Config is left as constructed, and pacing then follows the line.
    if (baud >= 0)
        c.baud = baud;
    c.turnaround = std::chrono::milliseconds(turnaroundMs);
    Station s(c);
    if (!fault.isEmpty())
        QVERIFY(s.addFault(fault.toStdString()));
    const Micros now = 7s; // offsets count from the arrival, not from zero
    const auto out = feed(s, request, now);
    QList<qint64> got;
    for (const Emission &e : out)
        got << e.at.count();
    QCOMPARE(got, at);
}

// With the request's line time, the station hears a request once its last character has crossed
// the line at the line's own rate: ten characters of "<ENQ>00FFRR0C0" take 10416.7 us at
// 9600,N,8,1. Pieces that arrive while earlier characters are still crossing queue behind them.
void TestStation::requestCrossesTheLineFirst_data()
{
    // The two arrival times are for the halves of the ten-character request. The expected time
    // counts from the origin, not from the arrival of the second half.
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("baud"); // reply pacing; -1: the line's
    QTest::addColumn<int>("turnaroundMs");
    QTest::addColumn<QList<qint64>>("arrivals"); // when each half of the request arrives, in us
    QTest::addColumn<qint64>("firstReply"); // when the reply's first character is there, in us

    // The request has crossed after 10417 us, rounded, and the reply's first character takes
    // another 1042, which makes 11459.
    QTest::newRow("9600,N,8,1 at once")
        << "9600,N,8,1" << -1 << 0 << QList<qint64>{0, 0} << qint64(11459);
    QTest::newRow("9600,N,8,1 turnaround 5")
        << "9600,N,8,1" << -1 << 5 << QList<qint64>{0, 0} << qint64(16459);
    QTest::newRow("19200,N,8,1") << "19200,N,8,1" << -1 << 0 << QList<qint64>{0, 0} << qint64(5729);
    QTest::newRow("9600,E,7,2: 11 bits a character")
        << "9600,E,7,2" << -1 << 0 << QList<qint64>{0, 0} << qint64(12604);
    QTest::newRow("replies unpaced: the request still takes its time")
        << "9600,N,8,1" << 0 << 0 << QList<qint64>{0, 0} << qint64(10417);
    // The first half is on the line until 5208 us, so the second, arriving at 1000, waits its
    // turn. The result is the same as if both had arrived at once.
    QTest::newRow("second half while the first is crossing")
        << "9600,N,8,1" << -1 << 0 << QList<qint64>{0, 1000} << qint64(11459);
    // The line has been idle since 5208 us, so the second half starts when it arrives: 20000 +
    // 5208 + 1042 = 26250.
    QTest::newRow("second half after the first has crossed")
        << "9600,N,8,1" << -1 << 0 << QList<qint64>{0, 20000} << qint64(26250);
}

void TestStation::requestCrossesTheLineFirst()
{
    QFETCH(QString, line);
    QFETCH(int, baud);
    QFETCH(int, turnaroundMs);
    QFETCH(QList<qint64>, arrivals);
    QFETCH(qint64, firstReply);
    Config c;
    c.line = *lineOf(line);
    if (baud >= 0)
        c.baud = baud;
    c.turnaround = std::chrono::milliseconds(turnaroundMs);
    // Has to be set before the station is built. The other tests leave it off, and there a request
    // counts as heard on arrival.
    c.requestLineTime = true;
    Station s(c);
    const QByteArray request = req("00FFRR0", "C0");
    const Micros origin = 3s;
    // Half a request can have no reply, so nothing may come back here; the second call returns the
    // whole of it.
    QVERIFY(feed(s, request.left(5), origin + Micros(arrivals[0])).empty());
    const Micros last = origin + Micros(arrivals[1]);
    const auto out = feed(s, request.mid(5), last);
    QVERIFY(!out.empty());
    // Emission offsets count from the arrival of the read that caused them. Adding that arrival
    // and taking off the origin brings the rows to one time base.
    QCOMPARE((last + out.front().at - origin).count(), firstReply);
}

// A reply never starts before the one queued ahead of it has left the line.
void TestStation::repliesQueueOnTheLine()
{
    Station s; // 9600 baud
    // Two requests in one read give two ACKs of five characters each, ten emissions in all, as
    // each paced character is an emission of its own.
    auto first = feed(s, req("00FFRR0", "C0") + req("00FFRS0", "C1"), 1s);
    QCOMPARE(first.size(), std::size_t(10));
    // Five characters of the ACK before it, then its own first one.
    QCOMPARE(first[5].at.count(), 5208 + 1042);
    // Arriving 2 ms later, the next reply waits for the second ACK to end at 10416 us.
    auto later = feed(s, req("00FFRR0", "C0"), 1s + 2ms);
    // The offset counts from the request's own arrival, so the 2000 us that have passed are taken
    // off: 9458 us remain. The line's busy time therefore has to be kept between calls.
    QCOMPARE(later.front().at.count(), 10416 + 1042 - 2000);
    // Once the line is free, replies go out at once again.
    auto free = feed(s, req("00FFRR0", "C0"), 2s);
    QCOMPARE(free.front().at.count(), 1042);
}

void TestStation::assignments_data()
{
    QTest::addColumn<QString>("assignment");
    QTest::addColumn<QString>("device");
    // Reads return unsigned values, so -1 cannot be the result of an accepted assignment and is
    // free to mark a refusal.
    QTest::addColumn<qint64>("value"); // -1: the assignment is refused

    QTest::newRow("D10=100") << "D10=100"
                             << "D0010" << qint64(100);
    // Negative numbers are stored in two's complement: 65536 - 5 = 65531.
    QTest::newRow("D100=-5") << "D100=-5"
                             << "D100" << qint64(65531);
    QTest::newRow("D10=0x7FFF") << "D10=0x7FFF"
                                << "D10" << qint64(32767);
    QTest::newRow("D8511=65535") << " D8511 = 65535 "
                                 << "D8511" << qint64(65535);
    // Set under one spelling and read under the other. The short name and the name used in
    // requests have to lead to the same counter.
    QTest::newRow("C200=123456") << "C200=123456"
                                 << "CN200" << qint64(123456);
    QTest::newRow("C255=-1") << "C255=-1"
                             << "C255" << qint64(4294967295);
    QTest::newRow("T5=7") << "T5=7"
                          << "TN005" << qint64(7);
    QTest::newRow("Y7=1") << "Y7=1"
                          << "Y0007" << qint64(1);
    QTest::newRow("x17=1") << "x17=1"
                           << "X0017" << qint64(1);
    QTest::newRow("TS511=1") << "TS511=1"
                             << "TS511" << qint64(1);
    QTest::newRow("M8000=1") << "M8000=1"
                             << "M8000" << qint64(1);
    QTest::newRow("D10=65536") << "D10=65536"
                               << "D10" << qint64(-1);
    // A 16-bit device takes -32768 to 65535, so that a value can be written signed or unsigned.
    // This is one below the range, 65536 above is one beyond it.
    QTest::newRow("D10=-32769") << "D10=-32769"
                                << "D10" << qint64(-1);
    // C199 is the last counter with 16 bits, so 70000 does not fit, while C200 takes 123456 above.
    QTest::newRow("C199=70000") << "C199=70000"
                                << "C199" << qint64(-1);
    QTest::newRow("C200=4294967296") << "C200=4294967296"
                                     << "C200" << qint64(-1);
    QTest::newRow("Y8=1") << "Y8=1"
                          << "Y8" << qint64(-1);
    QTest::newRow("X400=1") << "X400=1"
                            << "X400" << qint64(-1);
    QTest::newRow("M7680=1") << "M7680=1"
                             << "M7680" << qint64(-1);
    QTest::newRow("D8512=1") << "D8512=1"
                             << "D8512" << qint64(-1);
    QTest::newRow("T512=1") << "T512=1"
                            << "T512" << qint64(-1);
    QTest::newRow("M0=2") << "M0=2"
                          << "M0" << qint64(-1);
    // A number with text behind it is refused as a whole and not cut to 12.
    QTest::newRow("D10=12abc") << "D10=12abc"
                               << "D10" << qint64(-1);
    QTest::newRow("D10") << "D10"
                         << "D10" << qint64(-1);
    QTest::newRow("Q1=1") << "Q1=1"
                          << "Q1" << qint64(-1);
}

void TestStation::assignments()
{
    QFETCH(QString, assignment);
    QFETCH(QString, device);
    QFETCH(qint64, value);

    Station s;
    std::string error;
    const bool ok = s.set(assignment.toStdString(), &error);
    QCOMPARE(ok, value >= 0);
    // The error text has to be filled exactly when the call fails, as callers show it to the user.
    QCOMPARE(error.empty(), ok);
    // After a refusal the device must still be zero. Where the device itself does not exist, get
    // returns nothing and there is no value to check.
    if (ok)
        QCOMPARE(s.get(device.toStdString()), std::optional<std::int64_t>(value));
    else if (s.get(device.toStdString()))
        QCOMPARE(*s.get(device.toStdString()), std::int64_t(0));
}

void TestStation::liveDevices()
{
    Config c = unpaced({0});
    c.live = true;
    Station s(c);
    // The first call only sets the starting point. The times below are differences from these 10
    // s, so a station may start at any clock value.
    s.advance(10s); // the live clock starts here
    QCOMPARE(s.get("D10"), std::optional<std::int64_t>(0));

    s.advance(10s + 99ms);
    // D10 counts full steps of 100 ms, so it is still 0 after 99 ms and 5 after 500. X0 and M8013
    // change every half second.
    QCOMPARE(*s.get("D10"), 0);
    QCOMPARE(*s.get("X0"), 0);
    QCOMPARE(*s.get("M8013"), 0);
    s.advance(10s + 500ms);
    QCOMPARE(*s.get("D10"), 5);
    QCOMPARE(*s.get("X0"), 1);
    QCOMPARE(*s.get("M8013"), 1);
    s.advance(10s + 1000ms);
    QCOMPARE(*s.get("X0"), 0);
    QCOMPARE(*s.get("M8013"), 0);

    // T0 counts 100 ms units to its set value 50, keeps its contact on for a second, restarts.
    s.advance(14s + 900ms);
    // After 4.9 s the timer stands at 49 with its contact off. It reaches 50 at 5 s, and at 6 s
    // both are back to 0, so one cycle lasts 6 s.
    QCOMPARE(*s.get("T0"), 49);
    QCOMPARE(*s.get("TS0"), 0);
    s.advance(15s);
    QCOMPARE(*s.get("T0"), 50);
    QCOMPARE(*s.get("TS0"), 1);
    s.advance(16s);
    QCOMPARE(*s.get("T0"), 0);
    QCOMPARE(*s.get("TS0"), 0);

    // A value set by hand counts on from there and wraps at 16 bits; reads see the time of the
    // request.
    QVERIFY(s.set("D10=65535"));
    // Two steps of 100 ms after 65535 give 65537, which is 1 in 16 bits. No advance is called
    // before, so receiving a request has to bring the live values up to date itself.
    QCOMPARE(joined(feed(s, req("00FFWR0D001001", "2B"), 16s + 200ms)), stx("00FF0001", "B0"));

    // Long gaps are not replayed tick by tick: 10 hours later D10 has moved on by 360000.
    s.advance(16s + 200ms + 10h);
    // Ten hours hold 360000 steps. From 1 this gives 360001, and five wraps of 65536 leave 32321.
    QCOMPARE(*s.get("D10"), (1 + 360000) % 65536);

    // Without the live option time passes and the memory stays as it is.
    Station still(unpaced());
    still.advance(0s);
    still.advance(5s);
    QCOMPARE(*still.get("D10"), 0);
    QCOMPARE(*still.get("X0"), 0);
}

void TestStation::record()
{
    Station s(unpaced());
    QVERIFY(s.set("D10=100"));
    // The stray character and the request come in one read but are logged as separate entries.
    // With the reply and the request for station 01 that makes four.
    feed(s, "?" + req("00FFWR0D001001", "2B"), 2s);
    feed(s, req("01FFRR0", "C1"), 3s);
    const auto log = s.takeLog();
    QCOMPARE(log.size(), std::size_t(4));
    QCOMPARE(log[0].outcome, std::string("discarded"));
    QCOMPARE(log[0].bytes, std::string("?"));
    QCOMPARE(log[1].dir, std::string("rx"));
    QCOMPARE(log[1].device, std::string("D0010"));
    QCOMPARE(log[1].outcome, std::string("reply"));
    QCOMPARE(log[2].dir, std::string("tx"));
    QCOMPARE(log[3].outcome, std::string("ignored"));
    // Taking the log empties it, so the second takeLog further down sees only what came after.
    QVERIFY(s.log().empty());

    QCOMPARE(jsonLine(log[2], 1s), std::string("{\"t\":1.000000,\"dir\":\"tx\","
                                               "\"bytes\":\"\\u000200FF0064\\u0003B9\","
                                               "\"station\":\"00\",\"command\":\"WR\","
                                               "\"device\":\"D0010\",\"outcome\":\"reply\"}"));
    // Quote and backslash have to be escaped, and the byte C3 is written as the code point of the
    // same number and not as part of a UTF-8 sequence. 1500 us appear with six decimals as
    // 0.001500.
    const LogEntry odd{Micros(1500), "rx", "\"\\\xC3", "", "", "", "discarded"};
    QCOMPARE(jsonLine(odd), std::string("{\"t\":0.001500,\"dir\":\"rx\",\"bytes\":\"\\\"\\\\"
                                        "\\u00C3\",\"station\":\"\",\"command\":\"\","
                                        "\"device\":\"\",\"outcome\":\"discarded\"}"));

    // Entries are expected for the refused request, the NAK sent for it and the EOT, in that
    // order. The EOT is logged even though no frame was open.
    feed(s, req("00FFWR0D001001", "2C") + "\x04", 4s);
    const auto nakLog = s.takeLog();
    QCOMPARE(nakLog.size(), std::size_t(3));
    QCOMPARE(nakLog[0].outcome, std::string("nak 02"));
    QCOMPARE(nakLog[2].outcome, std::string("reset"));
}

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
