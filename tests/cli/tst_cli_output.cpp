/*
 * Checks the texts that orvane-link builds from values, times, traced bytes and probe settings,
 * and the logic that orders the probe's tries and matches answers to them. Each data slot fills a
 * table of inputs and worked-out results, and its partner fetches one row and compares it with
 * what the tested function gives. The hearing test drives an object with state: each row is a
 * small script of sends and receives, replayed in order on one ProbeHearing. Control characters
 * are mostly written by name in the tables and turned into bytes by a helper before use.
 */
#include "cli/output.h"
#include "cli/probe.h"
#include "link/exchange.h"
#include "named.h"

#include <QTest>
#include <ctime>

using namespace orvane;
using namespace orvane::cli;
using namespace std::chrono_literals;

// What orvane-link prints, and the plan of its search for a PLC.
class TestCliOutput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Qt Test calls the slot with the _data suffix first and then runs its partner once per row,
    // so the two names must stay in step.
    void values_data();
    void values();
    void localTime();
    void trace_data();
    void trace();
    void probeOrderCoversEverySettingOnce();
    void probeOrderGivenFirstThenCommonOnes();
    void probeAsksWithTheMessageWait();
    void sweepLimit_data();
    void sweepLimit();
    void found_data();
    void found();
    void otherFramingsAfterAProtocolError();
    void hearing_data();
    void hearing();
};

void TestCliOutput::initTestCase()
{
    // The local time test expects UTC. Qt Test calls initTestCase ahead of the other slots, and
    // tzset makes the C library take up the changed variable; without them the hours would shift
    // by the machine's own offset.
    qputenv("TZ", "UTC");
    tzset();
}

void TestCliOutput::values_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QString>("text");
    QTest::newRow("bit 1") << "bit" << 1.0 << false << "1";
    QTest::newRow("bit 1 hex") << "bit" << 1.0 << true << "1";
    QTest::newRow("word 123") << "int16" << 123.0 << false << "123";
    QTest::newRow("word -5") << "int16" << -5.0 << false << "-5";
    QTest::newRow("word -32768") << "int16" << -32768.0 << false << "-32768";
    QTest::newRow("word 32767") << "int16" << 32767.0 << false << "32767";
    QTest::newRow("word 123 hex") << "int16" << 123.0 << true << "0x007B";
    // Hex shows the two's complement bits at the full width of the type: -5 is 65536 - 5 = 65531,
    // or FFFB, and 100000 is padded to eight digits. A bit stays 1 with or without hex.
    QTest::newRow("word -5 hex") << "int16" << -5.0 << true << "0xFFFB";
    QTest::newRow("uint16 65535 hex") << "uint16" << 65535.0 << true << "0xFFFF";
    QTest::newRow("pair -327551") << "int32" << -327551.0 << false << "-327551";
    QTest::newRow("pair 100000 hex") << "int32" << 100000.0 << true << "0x000186A0";
    QTest::newRow("int32 -2147483648") << "int32" << -2147483648.0 << false << "-2147483648";
    QTest::newRow("int32 -2147483648 hex") << "int32" << -2147483648.0 << true << "0x80000000";
    QTest::newRow("uint32 4294967295") << "uint32" << 4294967295.0 << false << "4294967295";
    // Hex of a float32 is its IEEE 754 pattern: 21.5 is 1.34375 x 2^4, so the exponent field is
    // 127 + 4 = 131 and the fraction is 2C0000, together 41AC0000.
    QTest::newRow("float32 21.5 hex") << "float32" << 21.5 << true << "0x41AC0000";
}

void TestCliOutput::values()
{
    QFETCH(QString, type);
    QFETCH(double, value);
    QFETCH(bool, hex);
    QFETCH(QString, text);
    const auto t = valueTypeNamed(type.toStdString());
    // Stops the row on an unknown type name, because t is dereferenced next.
    QVERIFY(t);
    QCOMPARE(QString::fromStdString(pointValueText(*t, value, hex)), text);
    QCOMPARE(csvHeader({"D10", "D11"}), std::string("time,D10,D11\n"));
}

void TestCliOutput::localTime()
{
    // 2026-12-22 10:15:30 UTC is 1797934530 seconds after the epoch.
    const auto t =
        std::chrono::system_clock::time_point(std::chrono::seconds(1797934530)) + 123ms + 999us;
    // The extra 999 us show that the text is cut to milliseconds, not rounded: 123.999 ms prints
    // as .123, not .124.
    QCOMPARE(isoLocalTime(t), std::string("2026-12-22T10:15:30.123"));
    QCOMPARE(isoLocalTime(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
             std::string("1970-01-01T00:00:00.000"));
}

void TestCliOutput::trace_data()
{
    QTest::addColumn<qint64>("us");
    QTest::addColumn<QChar>("dir");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("line");
    QTest::newRow("request") << qint64(1234) << QChar('>') << test::named("<ENQ>00FFWR0D0010012B")
                             << "0.001234 > <ENQ>00FFWR0D0010012B";
    QTest::newRow("reply") << qint64(12500000) << QChar('<') << test::named("<STX>00FF0064<ETX>B9")
                           << "12.500000 < <STX>00FF0064<ETX>B9";
    QTest::newRow("format 4 refusal")
        << qint64(0) << QChar('<') << test::named("<NAK>00FF06<CR><LF>")
        << "0.000000 < <NAK>00FF06<CR><LF>";
    // The bytes are two adjacent literals because a hex escape swallows all hex digits that
    // follow; in one piece, \x06 would run on into 00FF. The expected line also shows that a plain
    // < is printed as it is, while 8F and 7F appear as hex digits in brackets.
    QTest::newRow("ACK and noise") << qint64(999999) << QChar('<')
                                   << QByteArray("\x06"
                                                 "00FF\x8F\x7F<\x04\x0C")
                                   << "0.999999 < <ACK>00FF<8F><7F><<EOT><CL>";
}

void TestCliOutput::trace()
{
    QFETCH(qint64, us);
    QFETCH(QChar, dir);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, line);
    // The origin is far from zero so that the printed time has to be a difference: 1234 us later
    // must read 0.001234, not 3600000.001234.
    const LinkTime origin = std::chrono::hours(1000);
    QCOMPARE(QString::fromStdString(traceLine(char(dir.unicode()), bytes.toStdString(),
                                              origin + std::chrono::microseconds(us), origin)),
             line);
}

void TestCliOutput::probeOrderCoversEverySettingOnce()
{
    const auto order = probeOrder(wire::LineSettings{}, wire::Protocol{});
    const auto lines = wire::fxLineSettings();
    // Four framings per line setting: two formats, each with and without sum. The size, together
    // with a count of one for each combination, rules out both gaps and extra entries.
    QCOMPARE(order.size(), lines.size() * 4);
    for (const auto &l : lines)
        for (auto f : {wire::ControlFormat::Format1, wire::ControlFormat::Format4})
            for (bool sum : {true, false})
                QCOMPARE(std::count(order.begin(), order.end(), ProbeSetting{l, {f, sum}}), 1);
}

// A station set up with a message wait is asked with that wait in every framing the probe tries,
// and in the framings tried again after a protocol error.
void TestCliOutput::probeAsksWithTheMessageWait()
{
    wire::Protocol given;
    given.messageWait = 0xB;
    for (const auto &s : probeOrder(wire::LineSettings{}, given))
        QCOMPARE(s.protocol.messageWait, 0xB);
    for (const auto &f : otherFramings(given))
        QCOMPARE(f.messageWait, 0xB);
    // The wait is a number in the protocol but one hex digit in the request, right after the two
    // command letters. 0xB also exposes a decimal rendering, which would give 11.
    QCOMPARE(probeBody("05", ProbeAsk::Type, given), std::string("05FFPCB"));
    QCOMPARE(probeBody("05", ProbeAsk::D8000, given), std::string("05FFWRBD800001"));
    QCOMPARE(probeBody("05", ProbeAsk::LoopBack, given), std::string("05FFTTB08ABCDEFGH"));
}

void TestCliOutput::probeOrderGivenFirstThenCommonOnes()
{
    // Reads n entries without a bounds check, so n must not exceed the size of the order.
    auto texts = [](const std::vector<ProbeSetting> &order, std::size_t n) {
        QStringList s;
        for (std::size_t i = 0; i < n; ++i)
            s << QString::fromStdString(order[i].text());
        return s;
    };
    // The format changes fastest, then the character format, then the rate; the sum stays on in
    // these eight tries.
    const QStringList common{"9600,N,8,1 format 1 with sum",  "9600,N,8,1 format 4 with sum",
                             "9600,E,7,1 format 1 with sum",  "9600,E,7,1 format 4 with sum",
                             "19200,N,8,1 format 1 with sum", "19200,N,8,1 format 4 with sum",
                             "19200,E,7,1 format 1 with sum", "19200,E,7,1 format 4 with sum"};
    QCOMPARE(texts(probeOrder(wire::LineSettings{}, wire::Protocol{}), 8), common);

    // A setting given on the command line comes first and is not tried again.
    const wire::LineSettings given{2400, 'O', 7, 2};
    const wire::Protocol noSum{wire::ControlFormat::Format4, false};
    const auto order = probeOrder(given, noSum);
    QCOMPARE(texts(order, 9), QStringList{"2400,O,7,2 format 4 without sum"} + common);
    QCOMPARE(std::count(order.begin(), order.end(), ProbeSetting{given, noSum}), 1);
    // The rare character formats come after every rate of the common ones.
    const auto firstRare = std::find_if(order.begin() + 1, order.end(), [](const auto &s) {
        // The search starts at the second entry because the first is the given 2400,O,7,2, itself
        // a rare character format, which would end it at once.
        return !(s.line.dataBits == 8 && s.line.parity == 'N' && s.line.stopBits == 1) &&
               !(s.line.dataBits == 7 && s.line.parity == 'E' && s.line.stopBits == 1);
    });
    // One given entry, then 7 rates x 2 common character formats x 4 framings = 56, so the first
    // rare one is at index 57.
    QCOMPARE(firstRare - order.begin(), std::ptrdiff_t(1 + 7 * 2 * 4));
}

void TestCliOutput::sweepLimit_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("sum");
    QTest::addColumn<int>("ask");
    QTest::addColumn<qint64>("firstUs");
    QTest::addColumn<qint64>("wholeUs");
    // The 200 ms take the place of the 30 ms and are not added to them: 22.917 + 200 = 222.917 ms
    // in the first row. firstUs counts request, spare and one reply character, 10 + 2 + 1 = 13;
    // wholeUs counts the full reply, 10 + 2 + 10 = 22.
    QTest::addColumn<qint64>("lateUs"); // the whole reply of a station that takes 200 ms
    // Request ENQ 00FFPC0 AF = 10 characters, reply STX 00FF F3 ETX sum = 10, 2 spare. At 10
    // bits a character and 9600 baud: 13 characters = 13.542 ms and 22 = 22.917 ms, plus 30 ms.
    QTest::newRow("9600,N,8,1 type read") << "9600,N,8,1" << 1 << true << int(ProbeAsk::Type)
                                          << qint64(43542) << qint64(52917) << qint64(222917);
    // Format 4 without sum: request 1 + 7 + CR LF = 10, reply 1 + 4 + 2 + 1 + CR LF = 10. At 11
    // bits and 300 baud: 13 characters = 476.667 ms and 22 = 806.667 ms, plus 30 ms.
    QTest::newRow("300,E,7,2 type read") << "300,E,7,2" << 4 << false << int(ProbeAsk::Type)
                                         << qint64(506667) << qint64(836667) << qint64(1006667);
    // Request ENQ 00FFWR0D800001 sum = 17, reply 1 + 4 + 4 + 1 + 2 = 12. At 10 bits and 19200:
    // 20 characters = 10.417 ms and 31 = 16.146 ms, plus 30 ms.
    QTest::newRow("19200,N,8,1 D8000 read") << "19200,N,8,1" << 1 << true << int(ProbeAsk::D8000)
                                            << qint64(40417) << qint64(46146) << qint64(216146);
}

void TestCliOutput::sweepLimit()
{
    QFETCH(QString, line);
    QFETCH(int, format);
    QFETCH(bool, sum);
    QFETCH(int, ask);
    QFETCH(qint64, firstUs);
    QFETCH(qint64, wholeUs);
    QFETCH(qint64, lateUs);
    // The parsed line is dereferenced unchecked, so the table may hold only valid settings. A
    // format number other than 4 is taken as format 1.
    const ProbeSetting s{
        *wire::parseLineSettings(line.toStdString()),
        {format == 4 ? wire::ControlFormat::Format4 : wire::ControlFormat::Format1, sum}};
    const auto limits = cli::sweepLimits(s, ProbeAsk(ask));
    // Character times are held in whole nanoseconds.
    const auto us = [](LinkTime t) {
        return qint64(std::chrono::duration_cast<std::chrono::microseconds>(t).count());
    };
    // The slack is needed because the table rounds and the cast truncates: 13 characters of
    // 1041666 ns plus 30 ms are 43541658 ns, which become 43541 us against 43542 in the table.
    QVERIFY2(std::abs(us(limits.firstChar) - firstUs) <= 1,
             qPrintable(QString::number(us(limits.firstChar))));
    QVERIFY2(std::abs(us(limits.whole) - wholeUs) <= 1,
             qPrintable(QString::number(us(limits.whole))));
    QVERIFY2(std::abs(us(limits.late) - lateUs) <= 1, qPrintable(QString::number(us(limits.late))));
}

void TestCliOutput::found_data()
{
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("sum");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    // 9600 (1000), 1 stop (0), N (00) and 8 bits (1) give H81; sum H2000 and protocol H4000 make
    // it H6081. The RS-232C value is higher by H0800 in each row.
    QTest::newRow("default") << "00"
                             << "9600,N,8,1" << 1 << true << "F3"
                             << "station 00 at 9600,N,8,1 format 1 with sum: FX3U (F3); "
                                "D8120=H6081 on RS-485/RS-422, H6881 on RS-232C";
    // 19200 (1001), E (11), 7 bits (0), 1 stop (0): H96; sum H2000, protocol H4000.
    QTest::newRow("19200,E,7,1") << "05"
                                 << "19200,E,7,1" << 1 << true << "9D"
                                 << "station 05 at 19200,E,7,1 format 1 with sum: FX2N (9D); "
                                    "D8120=H6096 on RS-485/RS-422, H6896 on RS-232C";
    // 4800 (0111), O (01), 8 bits (1), 2 stop (1): H7B; format 4 H8000, protocol H4000.
    QTest::newRow("format 4 without sum")
        << "0F"
        << "4800,O,8,2" << 4 << false << "F1"
        << "station 0F at 4800,O,8,2 format 4 without sum: FX1S (F1); "
           "D8120=HC07B on RS-485/RS-422, HC87B on RS-232C";
    QTest::newRow("unknown code") << "01"
                                  << "9600,N,8,1" << 1 << true << "XX"
                                  << "station 01 at 9600,N,8,1 format 1 with sum: unknown (XX); "
                                     "D8120=H6081 on RS-485/RS-422, H6881 on RS-232C";
}

void TestCliOutput::found()
{
    QFETCH(QString, station);
    QFETCH(QString, line);
    QFETCH(int, format);
    QFETCH(bool, sum);
    QFETCH(QString, code);
    QFETCH(QString, text);
    const ProbeSetting s{
        *wire::parseLineSettings(line.toStdString()),
        {format == 4 ? wire::ControlFormat::Format4 : wire::ControlFormat::Format1, sum}};
    QCOMPARE(
        QString::fromStdString(foundText(station.toStdString(), s, typeText(code.toStdString()))),
        text);
}

void TestCliOutput::otherFramingsAfterAProtocolError()
{
    using F = wire::ControlFormat;
    const auto texts = [](const std::vector<wire::Protocol> &framings) {
        QStringList t;
        for (const auto &f : framings)
            t << QString::fromStdString(f.text());
        return t;
    };
    // The three framings left keep a fixed order, format 1 before 4 and with sum before without.
    // The extra parentheses stop the preprocessor from splitting the braced list into macro
    // arguments at its commas.
    QCOMPARE(texts(otherFramings({F::Format1, true})),
             (QStringList{"format 1 without sum", "format 4 with sum", "format 4 without sum"}));
    QCOMPARE(texts(otherFramings({F::Format4, false})),
             (QStringList{"format 1 with sum", "format 1 without sum", "format 4 with sum"}));
}

namespace {

// "05 1s type": station, format and sum (s with, n without), ask.
ProbeTry probeTry(const QString &text)
{
    // Needs three fields parted by single blanks and indexes them unchecked. An ask other than
    // type or d8000 is read as the loop back test, and a letter other than s as no sum. Each try
    // uses the default line setting.
    const QStringList f = text.split(' ');
    const ProbeAsk ask = f[2] == "type"    ? ProbeAsk::Type
                         : f[2] == "d8000" ? ProbeAsk::D8000
                                           : ProbeAsk::LoopBack;
    return {f[0].toStdString(),
            {wire::LineSettings{},
             {f[1][0] == '4' ? wire::ControlFormat::Format4 : wire::ControlFormat::Format1,
              f[1][1] == 's'}},
            ask};
}

QString creditText(const ProbeHearing::Credit &c)
{
    // Uses the notation of probeTry and appends the reply, so a row names a try and its credit in
    // the same words. A refusal shows its code as two hex digits, 6 becoming NAK 06.
    const char *ask = c.answered.ask == ProbeAsk::Type    ? "type"
                      : c.answered.ask == ProbeAsk::D8000 ? "d8000"
                                                          : "loop";
    const QString framing = QString::number(int(c.answered.setting.protocol.format)) +
                            (c.answered.setting.protocol.sum ? "s" : "n");
    const QString what = c.reply.kind == Reply::Kind::Nak
                             ? QString("NAK %1").arg(c.reply.nakCode, 2, 16, QChar('0'))
                             : QString::fromStdString(c.reply.data);
    return QString::fromStdString(c.answered.station) + " " + framing + " " + ask + " " + what;
}

} // namespace

void TestCliOutput::hearing_data()
{
    // Steps in order: "> 05 1s type" a request sent, "< bytes" characters that came back.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("credits");
    QTest::addColumn<bool>("stray");
    // Sums by hand: 05FFF3 ETX adds up to 16D, 07FFF3 ETX to 16F, 00FFF3 ETX to 168, 05FF0064 ETX
    // to 1BE.
    QTest::newRow("own answer") << QStringList{"> 00 1s type", "< <STX>00FFF3<ETX>68"}
                                << QStringList{"00 1s type F3"} << false;
    // The station number in the answer decides, not the latest request: 07 was asked last, yet 05
    // gets the credit.
    QTest::newRow("a slow station's answer during a later try")
        << QStringList{"> 05 1s type", "> 06 1s type", "> 07 1s type", "< <STX>05FFF3<ETX>6D"}
        << QStringList{"05 1s type F3"} << false;
    QTest::newRow("an answer split over reads")
        << QStringList{"> 05 1s type", "> 06 1s type", "< <STX>05FF", "< F3<ETX>", "< 6D"}
        << QStringList{"05 1s type F3"} << false;
    QTest::newRow("two answers in one read")
        << QStringList{"> 05 1s type", "> 07 1s type", "< <STX>05FFF3<ETX>6D<STX>07FFF3<ETX>6F"}
        << QStringList{"05 1s type F3", "07 1s type F3"} << false;
    // Both tries have the same station and framing. The refusal settles the type try, so 0064 goes
    // to the d8000 one.
    QTest::newRow("D8000 after the type was refused")
        << QStringList{"> 05 1s type", "< <NAK>05FF06", "> 05 1s d8000", "< <STX>05FF0064<ETX>BE"}
        << QStringList{"05 1s type NAK 06", "05 1s d8000 0064"} << false;
    // In format 1 the refusal is complete after 00FF03. The CR and LF that follow, even in a later
    // read, must count neither as stray nor as a second answer.
    QTest::newRow("a format 4 refusal read by format 1's length")
        << QStringList{"> 00 1s type", "< <NAK>00FF03<CR>", "< <LF>"}
        << QStringList{"00 1s type NAK 03"} << false;
    // The answer has a sum and no CR LF, so it fits the format 1 try and not the later format 4
    // one.
    QTest::newRow("an earlier framing's answer")
        << QStringList{"> 00 1s type", "> 00 4n type", "< <STX>00FFF3<ETX>68"}
        << QStringList{"00 1s type F3"} << false;
    QTest::newRow("format 4 without sum")
        << QStringList{"> 00 4n type", "< <STX>00FFF3<ETX><CR><LF>"} << QStringList{"00 4n type F3"}
        << false;
    QTest::newRow("a station never asked")
        << QStringList{"> 00 1s type", "< <STX>05FFF3<ETX>6D"} << QStringList{} << true;
    QTest::newRow("wrong sum") << QStringList{"> 05 1s type", "< <STX>05FFF3<ETX>6E"}
                               << QStringList{} << true;
    QTest::newRow("noise") << QStringList{"> 05 1s type", "< ZZ"} << QStringList{} << true;
    QTest::newRow("noise before an answer") << QStringList{"> 05 1s type", "< Z<STX>05FFF3<ETX>6D"}
                                            << QStringList{"05 1s type F3"} << true;
    // The second STX starts a new answer: the cut off 05FF becomes stray, and 07 is still
    // credited.
    QTest::newRow("broken off by another answer")
        << QStringList{"> 05 1s type", "> 07 1s type", "< <STX>05FF<STX>07FFF3<ETX>6F"}
        << QStringList{"07 1s type F3"} << true;
    // A try is used up by its first answer, so the repeat finds none open and counts as stray.
    QTest::newRow("an answer that came twice")
        << QStringList{"> 05 1s type", "< <STX>05FFF3<ETX>6D<STX>05FFF3<ETX>6D"}
        << QStringList{"05 1s type F3"} << true;
    QTest::newRow("a part of an answer is not stray yet")
        << QStringList{"> 05 1s type", "< <STX>05FFF3"} << QStringList{} << false;
}

void TestCliOutput::hearing()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, credits);
    QFETCH(bool, stray);
    ProbeHearing h;
    QStringList got;
    for (const QString &step : steps) {
        // Steps must be replayed in table order, since a credit depends on the tries sent before
        // the characters came. One heard call may return none, one or several credits.
        if (step.startsWith("> "))
            h.sent(probeTry(step.mid(2)));
        else
            for (const auto &c :
                 h.heard(test::named(step.mid(2).toLatin1().constData()).toStdString()))
                got << creditText(c);
    }
    QCOMPARE(got, credits);
    // takeStray hands over the mark and resets it, which the second call checks.
    QCOMPARE(h.takeStray(), stray);
    QCOMPARE(h.takeStray(), false);
    // After the line changes, nothing sent before is answered.
    h.clear();
    // This is a whole answer with the right sum. In rows such as the noise one, 05 is still
    // waiting at this point, so only a clear that forgets the tries gives an empty result.
    QVERIFY(h.heard(test::named("<STX>05FFF3<ETX>6D").toStdString()).empty());
}

QTEST_APPLESS_MAIN(TestCliOutput)
#include "tst_cli_output.moc"
