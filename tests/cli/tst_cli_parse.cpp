/*
 * Checks how command line text turns into ports, stations, line settings, times, counts, values
 * and devices, and how a whole argument list and the help text come out. Most tests run a parser
 * on each row of a table that holds the expected result, with a mark such as -1 or an empty text
 * for input that must be refused. The parsers return an optional result and write their reason
 * into a string passed in, which several tests inspect as well. The argument tests go through
 * parseArguments and read either its options or its text, depending on the outcome.
 */
#include "cli/cliargs.h"
#include "cli/plan.h"
#include "poll/points.h"
#include "cli/values.h"
#include "commandline.h"
#include "common/station.h"

#include <QTest>
#include <map>

using namespace orvane;
using namespace orvane::cli;
using namespace std::chrono_literals;

// What orvane-link reads from its command line: option values, devices and values to write, and
// the command line as a whole.
class TestCliParse : public QObject {
    Q_OBJECT
private slots:
    void port_data();
    void port();
    void station_data();
    void station();
    void line_data();
    void line();
    void times_data();
    void times();
    void count_data();
    void count();
    void value_data();
    void value();
    void device_data();
    void device();
    void arguments_data();
    void arguments();
    void messageWait_data();
    void messageWait();
    void helpListsEveryOption();
    void helpWrapsEachOptionInItsColumn();
};

void TestCliParse::port_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("com"); // 0: a path, -1: refused
    QTest::addColumn<QString>("path");
    // Com names are matched without regard to case but otherwise to the letter: a leading zero or
    // a blank at the end, as in rows below, is refused.
    QTest::newRow("Com1") << "Com1" << 1 << "";
    QTest::newRow("com10") << "com10" << 10 << "";
    QTest::newRow("COM3") << "COM3" << 3 << "";
    QTest::newRow("/dev/ttyUSB0") << "/dev/ttyUSB0" << 0 << "/dev/ttyUSB0";
    // The slash is what makes a path here: ./com passes, while the bare ttyUSB0 below is refused.
    QTest::newRow("relative path") << "./com" << 0 << "./com";
    QTest::newRow("Com0") << "Com0" << -1 << "";
    QTest::newRow("Com11") << "Com11" << -1 << "";
    QTest::newRow("Com01") << "Com01" << -1 << "";
    QTest::newRow("Com") << "Com" << -1 << "";
    QTest::newRow("Com1 with a blank") << "Com1 " << -1 << "";
    QTest::newRow("ttyUSB0") << "ttyUSB0" << -1 << "";
    QTest::newRow("empty") << "" << -1 << "";
    QTest::newRow("tcp://10.0.0.5:4001") << "tcp://10.0.0.5:4001" << 0 << "tcp://10.0.0.5:4001";
    QTest::newRow("tcp://plc-server.local:1")
        << "tcp://plc-server.local:1" << 0 << "tcp://plc-server.local:1";
    // The brackets keep the colons of an IPv6 host apart from the one before the port. 65535 is
    // the highest port accepted; 0 and 65536 below are refused.
    QTest::newRow("tcp://[::1]:65535") << "tcp://[::1]:65535" << 0 << "tcp://[::1]:65535";
    QTest::newRow("tcp port 0") << "tcp://10.0.0.5:0" << -1 << "";
    QTest::newRow("tcp port 65536") << "tcp://10.0.0.5:65536" << -1 << "";
    // Cut to 16 bits this number would be 59391, a valid port, so the row catches a conversion
    // that drops the upper bits.
    QTest::newRow("tcp port 99999999999") << "tcp://10.0.0.5:99999999999" << -1 << "";
    QTest::newRow("tcp port -1") << "tcp://10.0.0.5:-1" << -1 << "";
    QTest::newRow("tcp without port") << "tcp://10.0.0.5" << -1 << "";
    QTest::newRow("tcp with empty port") << "tcp://10.0.0.5:" << -1 << "";
    QTest::newRow("tcp without host") << "tcp://:4001" << -1 << "";
    QTest::newRow("tcp with a path") << "tcp://10.0.0.5:4001/x" << -1 << "";
    QTest::newRow("tcp IPv6 unclosed") << "tcp://[::1:4001" << -1 << "";
    // Another case is still a device server, never a device path.
    QTest::newRow("TCP://10.0.0.5:4001") << "TCP://10.0.0.5:4001" << 0 << "TCP://10.0.0.5:4001";
    QTest::newRow("TCP:// port 0") << "TCP://10.0.0.5:0" << -1 << "";
    QTest::newRow("Tcp:// without port") << "Tcp://10.0.0.5" << -1 << "";
}

void TestCliParse::port()
{
    QFETCH(QString, text);
    QFETCH(int, com);
    QFETCH(QString, path);
    std::string why;
    const auto p = parsePort(text.toStdString(), why);
    QCOMPARE(p ? p->com : -1, com);
    if (p)
        QCOMPARE(QString::fromStdString(p->path), path);
    else if (text.toLower().startsWith("tcp://"))
        QVERIFY2(why.find("bad address '" + text.toStdString() + "'") == 0, why.c_str());
    else
        QVERIFY(why.find("Com1 to Com10") != std::string::npos);
}

void TestCliParse::station_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent"); // empty: refused
    QTest::newRow("00") << "00"
                        << "00";
    QTest::newRow("09") << "09"
                        << "09";
    QTest::newRow("0F") << "0F"
                        << "0F";
    // Either case is read, but the station goes out in upper case, so 0a and 0A are the same
    // station.
    QTest::newRow("0a sent upper case") << "0a"
                                        << "0A";
    QTest::newRow("0f sent upper case") << "0f"
                                        << "0F";
    // The digits are hexadecimal: 10 means sixteen, one past the highest station 0F, which is
    // fifteen.
    QTest::newRow("10 past the last station") << "10"
                                              << "";
    QTest::newRow("1F") << "1F"
                        << "";
    QTest::newRow("ff") << "ff"
                        << "";
    QTest::newRow("FF") << "FF"
                        << "";
    // Exactly two digits are required. A single 5 is refused rather than padded to 05, and 005 is
    // not shortened.
    QTest::newRow("5") << "5"
                       << "";
    QTest::newRow("005") << "005"
                         << "";
    QTest::newRow("0G") << "0G"
                        << "";
    QTest::newRow(" 5") << " 5"
                        << "";
    QTest::newRow("-1") << "-1"
                        << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestCliParse::station()
{
    QFETCH(QString, text);
    QFETCH(QString, sent);
    std::string why;
    const auto st = orvane::parseStation(text.toStdString(), why);
    // Checks acceptance first, so that the branches below can go by st alone: an accepted station
    // is compared as text, a refused one must have a reason that names the range.
    QCOMPARE(st.has_value(), !sent.isEmpty());
    if (st)
        QCOMPARE(QString::fromStdString(stationText(*st)), sent);
    else
        QVERIFY2(why.find("00 to 0F") != std::string::npos, why.c_str());
}

void TestCliParse::line_data()
{
    QTest::addColumn<QString>("option"); // line or format
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed"); // empty: refused
    QTest::newRow("9600,N,8,1") << "line"
                                << "9600,N,8,1"
                                << "9600,N,8,1";
    // The parity letter may be lower case and comes back in upper case.
    QTest::newRow("19200,e,7,2") << "line"
                                 << "19200,e,7,2"
                                 << "19200,E,7,2";
    QTest::newRow("300,O,8,1") << "line"
                               << "300,O,8,1"
                               << "300,O,8,1";
    QTest::newRow("38400 no FX rate") << "line"
                                      << "38400,N,8,1"
                                      << "";
    QTest::newRow("mark parity") << "line"
                                 << "9600,M,8,1"
                                 << "";
    QTest::newRow("6 data bits") << "line"
                                 << "9600,N,6,1"
                                 << "";
    QTest::newRow("3 stop bits") << "line"
                                 << "9600,N,8,3"
                                 << "";
    QTest::newRow("three fields") << "line"
                                  << "9600,N,8"
                                  << "";
    QTest::newRow("five fields") << "line"
                                 << "9600,N,8,1,1"
                                 << "";
    QTest::newRow("format 1") << "format"
                              << "1"
                              << "1";
    QTest::newRow("format 4") << "format"
                              << "4"
                              << "4";
    QTest::newRow("format 2") << "format"
                              << "2"
                              << "";
    // The text has to match, not just its number: 01 is refused though it equals 1.
    QTest::newRow("format 01") << "format"
                               << "01"
                               << "";
}

void TestCliParse::line()
{
    QFETCH(QString, option);
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    std::string why;
    QString got;
    // The braces matter: without them the else would bind to the inner if, so a refused line
    // setting would be tried as a format and the format rows would not be parsed at all.
    if (option == "line") {
        if (const auto l = parseFxLine(text.toStdString(), why))
            got = QString::fromStdString(l->text());
    } else if (const auto f = parseFormat(text.toStdString(), why)) {
        got = QString::number(int(*f));
    }
    QCOMPARE(got, parsed);
    // A reason is given exactly when the text is refused, so success must leave the string empty.
    // After a refusal got is still empty, which matches the mark in the table.
    QCOMPARE(why.empty(), !parsed.isEmpty());
}

void TestCliParse::times_data()
{
    QTest::addColumn<QString>("kind"); // timeout (1..60000 ms) or for (seconds)
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms"); // -1: refused
    QTest::newRow("timeout 1000") << "timeout"
                                  << "1000" << qint64(1000);
    // Leading zeros are allowed in a time, unlike in a Com port name.
    QTest::newRow("timeout 007") << "timeout"
                                 << "007" << qint64(7);
    QTest::newRow("timeout 60000") << "timeout"
                                   << "60000" << qint64(60000);
    // 0 and 60001 lie just outside the limits 1 and 60000 that the test passes to the parser.
    QTest::newRow("timeout 0") << "timeout"
                               << "0" << qint64(-1);
    QTest::newRow("timeout 60001") << "timeout"
                                   << "60001" << qint64(-1);
    QTest::newRow("timeout -5") << "timeout"
                                << "-5" << qint64(-1);
    QTest::newRow("timeout 1e3") << "timeout"
                                 << "1e3" << qint64(-1);
    QTest::newRow("timeout huge") << "timeout"
                                  << "99999999999999999999999" << qint64(-1);
    QTest::newRow("for 10") << "for"
                            << "10" << qint64(10000);
    QTest::newRow("for 2.5") << "for"
                             << "2.5" << qint64(2500);
    // Three decimals reach down to one millisecond: 0.001 s is 1 ms, while 1.2345 below would need
    // a fraction of one and is refused.
    QTest::newRow("for 0.001") << "for"
                               << "0.001" << qint64(1);
    // 604800 s is 7 x 24 x 3600, the longest duration allowed; half a second more is refused.
    QTest::newRow("for a week") << "for"
                                << "604800" << qint64(604800000);
    QTest::newRow("for past a week") << "for"
                                     << "604800.5" << qint64(-1);
    QTest::newRow("for 0") << "for"
                           << "0" << qint64(-1);
    // Zero is refused by its value and not by its spelling: 0.000 fails just as 0 does.
    QTest::newRow("for 0.0") << "for"
                             << "0.000" << qint64(-1);
    QTest::newRow("for four decimals") << "for"
                                       << "1.2345" << qint64(-1);
    // Digits are needed on both sides of the point, so 5. below fails as well.
    QTest::newRow("for .5") << "for"
                            << ".5" << qint64(-1);
    QTest::newRow("for 5.") << "for"
                            << "5." << qint64(-1);
    QTest::newRow("for -1") << "for"
                            << "-1" << qint64(-1);
}

void TestCliParse::times()
{
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    std::string why;
    // The two branches must have a common type for the conditional operator, here an optional
    // duration. Casting it to milliseconds lets one column serve both kinds: 2.5 seconds are
    // compared as 2500. The reason text is not checked here.
    const auto t = kind == "timeout" ? parseMillis(text.toStdString(), 1, 60000, why)
                                     : parseSeconds(text.toStdString(), why);
    QCOMPARE(t ? qint64(std::chrono::duration_cast<std::chrono::milliseconds>(*t).count()) : -1,
             ms);
}

void TestCliParse::count_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count"); // -1: refused
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("10000") << "10000" << 10000;
    QTest::newRow("0") << "0" << -1;
    QTest::newRow("10001") << "10001" << -1;
    QTest::newRow("-1") << "-1" << -1;
    QTest::newRow("1.5") << "1.5" << -1;
    // A count is plain decimal: 0x10 is not read as 16, although a value to write may be given in
    // hex.
    QTest::newRow("0x10") << "0x10" << -1;
}

void TestCliParse::count()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    // COUNT is read by the one point list, as the count of a point run. 10000 points of M0 on
    // are more than an FX3U has: that run is refused for its devices, not for its count.
    std::string why;
    const auto run = poll::parsePointRun("M0:" + text.toStdString(), "00", why);
    // There are three outcomes. A row marked as refused must have a reason that blames the count;
    // an accepted run must carry the count; and a valid count whose run is refused must be above
    // 7680 and must not be blamed. M0:10001 takes the first way, M0:1 the second and M0:10000 the
    // third.
    if (count < 0) {
        QVERIFY(!run);
        QVERIFY2(QString::fromStdString(why).contains("count"), why.c_str());
    } else if (run) {
        QCOMPARE(run->count, count);
    } else {
        QVERIFY2(count > 7680 && !QString::fromStdString(why).contains("count"), why.c_str());
    }
}

void TestCliParse::value_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("raw"); // -1: refused
    // The width column carries a ValueType as an int, which the test casts back. raw holds the bit
    // pattern in a 64-bit number, so the mark -1 cannot clash with a real result: a word of -1 is
    // 65535 there.
    const int bit = int(ValueType::Bit), word = int(ValueType::Int16),
              dword = int(ValueType::Int32);
    QTest::newRow("bit 0") << bit << "0" << qint64(0);
    QTest::newRow("bit 1") << bit << "1" << qint64(1);
    // A bit takes just the texts 0 and 1; even 01 is refused, though leading zeros are allowed for
    // words.
    QTest::newRow("bit 2") << bit << "2" << qint64(-1);
    QTest::newRow("bit 01") << bit << "01" << qint64(-1);
    QTest::newRow("bit on") << bit << "on" << qint64(-1);
    QTest::newRow("word 100") << word << "100" << qint64(0x64);
    QTest::newRow("word -1") << word << "-1" << qint64(0xFFFF);
    QTest::newRow("word -0") << word << "-0" << qint64(0);
    QTest::newRow("word 32767") << word << "32767" << qint64(0x7FFF);
    // Decimal input is signed and ends at 32767. The upper half of the patterns is reached by a
    // negative number or by hex: FFFF can be written as -1 or 0xFFFF, but not as 65535.
    QTest::newRow("word 32768") << word << "32768" << qint64(-1);
    QTest::newRow("word 65535 is 0xFFFF or -1") << word << "65535" << qint64(-1);
    // The lowest word: 65536 - 32768 = 32768, which is 8000 in hex.
    QTest::newRow("word -32768") << word << "-32768" << qint64(0x8000);
    QTest::newRow("word -32769") << word << "-32769" << qint64(-1);
    QTest::newRow("word 00012") << word << "00012" << qint64(12);
    QTest::newRow("word 0xFFFF") << word << "0xFFFF" << qint64(0xFFFF);
    QTest::newRow("word 0X1f") << word << "0X1f" << qint64(0x1F);
    // The value is limited, not the number of digits: these eight digits stay within FFFF and
    // pass, while the five of 0x10000 do not.
    QTest::newRow("word 0x0000FFFF") << word << "0x0000FFFF" << qint64(0xFFFF);
    QTest::newRow("word 0x10000") << word << "0x10000" << qint64(-1);
    QTest::newRow("word 0x") << word << "0x" << qint64(-1);
    QTest::newRow("word 0xG") << word << "0xG" << qint64(-1);
    // A minus sign does not go with hex, and a plus sign is refused even in decimal.
    QTest::newRow("word -0x5") << word << "-0x5" << qint64(-1);
    QTest::newRow("word +5") << word << "+5" << qint64(-1);
    QTest::newRow("word blank before") << word << " 5" << qint64(-1);
    QTest::newRow("word blank after") << word << "5 " << qint64(-1);
    QTest::newRow("word 1.5") << word << "1.5" << qint64(-1);
    QTest::newRow("word 1e3") << word << "1e3" << qint64(-1);
    QTest::newRow("word -") << word << "-" << qint64(-1);
    QTest::newRow("word empty") << word << "" << qint64(-1);
    // This is more than 64 bits can hold, so an overflow during conversion has to end in a refusal
    // and not in a wrapped value.
    QTest::newRow("word twenty digits") << word << "99999999999999999999" << qint64(-1);
    // The rows from here repeat the pattern at 32 bits, with the limits -2147483648 and
    // 2147483647. -1 becomes 4294967295, still positive in the 64-bit column.
    QTest::newRow("dword 65536") << dword << "65536" << qint64(0x10000);
    QTest::newRow("dword 2147483647") << dword << "2147483647" << qint64(0x7FFFFFFF);
    QTest::newRow("dword 2147483648") << dword << "2147483648" << qint64(-1);
    QTest::newRow("dword -1") << dword << "-1" << qint64(0xFFFFFFFF);
    QTest::newRow("dword -2147483648") << dword << "-2147483648" << qint64(0x80000000);
    QTest::newRow("dword -2147483649") << dword << "-2147483649" << qint64(-1);
    QTest::newRow("dword 0xFFFFFFFF") << dword << "0xFFFFFFFF" << qint64(0xFFFFFFFF);
    QTest::newRow("dword 0x100000000") << dword << "0x100000000" << qint64(-1);
}

void TestCliParse::value()
{
    QFETCH(int, width);
    QFETCH(QString, text);
    QFETCH(qint64, raw);
    std::string why;
    const auto type = ValueType(width);
    const auto v = parseTypedValue(type, text.toStdString(), why);
    QCOMPARE(v ? qint64(bitsOf(*v)) : qint64(-1), raw);
    // The reason must contain the range of this very type, so a refused word that is told the
    // range of another type fails.
    if (!v)
        QVERIFY(why.find(valueRangeText(type)) != std::string::npos);
}

void TestCliParse::device_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name"); // empty: refused
    QTest::newRow("D10") << "D10"
                         << "D10";
    // X devices are numbered in octal: 17 is valid, while X8 below is refused because 8 is no
    // octal digit.
    QTest::newRow("x17 octal") << "x17"
                               << "X17";
    QTest::newRow("TS5 contact") << "TS5"
                                 << "TS5";
    // The value of a timer is named by T alone, so tn5 comes back as T5, whereas the contact TS5
    // keeps its S.
    QTest::newRow("tn5 value") << "tn5"
                               << "T5";
    QTest::newRow("C200") << "C200"
                          << "C200";
    // Leading zeros, as in the fixed width field of a request, are dropped from the name.
    QTest::newRow("D0010 field form") << "D0010"
                                      << "D10";
    QTest::newRow("X8 not octal") << "X8"
                                  << "";
    QTest::newRow("Q5") << "Q5"
                        << "";
    QTest::newRow("letter alone") << "D"
                                  << "";
    QTest::newRow("D-1") << "D-1"
                         << "";
    // The S form is for contacts, as in TS5; a data register has none.
    QTest::newRow("DS5") << "DS5"
                         << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestCliParse::device()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    std::string why;
    const auto a = parseDevice(text.toStdString(), why);
    // A refusal is turned into an empty name, the same mark that the table uses. The reason is not
    // compared.
    QCOMPARE(a ? QString::fromStdString(a->name()) : QString(), name);
}

void TestCliParse::arguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("outcome"); // run, help, version, usage: followed by what must show
    QTest::addColumn<QString>("expect");
    // For run, expect is the complete line from describeOptions and must match to the letter. For
    // the other outcomes it only has to appear somewhere in the text.
    QTest::newRow("defaults") << QStringList{"read", "D10"} << "run"
                              << "com=1 station=00 line=9600,N,8,1 format 1 with sum "
                                 "timeout=- cmd=read args=D10";
    // Options are taken both before the command and after its arguments. What is left over gives
    // the command and then its arguments, here read with D10 and 5.
    QTest::newRow("every link option")
        << QStringList{"--port",   "Com3",      "--station", "05",      "--line", "19200,E,7,1",
                       "--format", "4",         "--no-sum",  "--trace", "read",   "D10",
                       "5",        "--timeout", "250",       "--hex"}
        << "run"
        << "com=3 station=05 line=19200,E,7,1 format 4 without sum timeout=250 trace hex "
           "cmd=read args=D10,5";
    // A dash followed by a number is kept as an argument, so negative values need no special mark,
    // and --yes after them is still read as an option.
    QTest::newRow("negative values are no options")
        << QStringList{"write", "D10", "-5", "-32768", "--yes"} << "run"
        << "com=1 station=00 line=9600,N,8,1 format 1 with sum timeout=- yes cmd=write "
           "args=D10,-5,-32768";
    // The bare -- ends the options and does not itself become the command or an argument.
    QTest::newRow("after --") << QStringList{"--", "write", "D10", "-5"} << "run"
                              << "com=1 station=00 line=9600,N,8,1 format 1 with sum timeout=- "
                                 "cmd=write args=D10,-5";
    QTest::newRow("watch options")
        << QStringList{"watch", "D10", "2", "--csv", "--interval", "100", "--for", "2.5", "--dword"}
        << "run"
        << "com=1 station=00 line=9600,N,8,1 format 1 with sum timeout=- dword csv interval=100 "
           "for=2500 cmd=watch args=D10,2";
    QTest::newRow("a device path") << QStringList{"--port", "/dev/ttyUSB1", "loop"} << "run"
                                   << "path=/dev/ttyUSB1 station=00 line=9600,N,8,1 format 1 "
                                      "with sum timeout=- cmd=loop args=";
    // The -5 is taken as the value of --timeout and reaches the time parser, so the message speaks
    // of a bad time and not of an unknown option.
    QTest::newRow("negative timeout") << QStringList{"--timeout", "-5", "read", "D10"} << "usage"
                                      << "--timeout: bad time '-5'";
    QTest::newRow("unknown option") << QStringList{"--bogus", "read"} << "usage"
                                    << "bogus";
    QTest::newRow("station 5") << QStringList{"--station", "5", "loop"} << "usage"
                               << "bad station '5'";
    QTest::newRow("station 0b") << QStringList{"--station", "0b", "loop"} << "run"
                                << "com=1 station=0B line=9600,N,8,1 format 1 with sum "
                                   "timeout=- cmd=loop args=";
    QTest::newRow("station 1F") << QStringList{"--station", "1F", "loop"} << "usage"
                                << "bad station '1F'";
    QTest::newRow("line 38400") << QStringList{"--line", "38400,N,8,1", "loop"} << "usage"
                                << "bad line setting '38400,N,8,1'";
    QTest::newRow("port Com11") << QStringList{"--port", "Com11", "loop"} << "usage"
                                << "bad port 'Com11'";
    QTest::newRow("interval -1") << QStringList{"--interval", "-1", "watch", "D1"} << "usage"
                                 << "--interval: bad time '-1'";
    QTest::newRow("for 0") << QStringList{"--for", "0", "watch", "D1"} << "usage"
                           << "--for: bad duration '0'";
    QTest::newRow("option without value") << QStringList{"read", "D10", "--port"} << "usage"
                                          << "port";
    QTest::newRow("help") << QStringList{"--help"} << "help"
                          << "Usage:";
    QTest::newRow("version") << QStringList{"--version"} << "version"
                             << "orvane-link 1.0\n";
}

namespace {

// Flattens the parsed options into one line, so that a row checks them together and an option set
// by mistake shows up too. The order of the parts is fixed and must match the expect column.
// Switches, interval and duration appear only when set; the other parts are in each line.
QString describeOptions(const Options &o)
{
    QStringList s;
    // A path that is not empty takes the place of the Com number.
    s << (o.port.path.empty() ? "com=" + QString::number(o.port.com)
                              : "path=" + QString::fromStdString(o.port.path));
    s << "station=" + QString::fromStdString(o.station);
    s << "line=" + QString::fromStdString(o.line.text()) + " " +
             QString::fromStdString(o.protocol.text());
    // An unset timeout shows as a dash, so a default filled in by the parser would be noticed.
    s << "timeout=" +
             (o.timeout
                  ? QString::number(
                        std::chrono::duration_cast<std::chrono::milliseconds>(*o.timeout).count())
                  : QString("-"));
    if (o.trace)
        s << "trace";
    if (o.yes)
        s << "yes";
    if (o.hex)
        s << "hex";
    if (o.dword)
        s << "dword";
    if (o.csv)
        s << "csv";
    if (o.interval)
        s << "interval=" +
                 QString::number(
                     std::chrono::duration_cast<std::chrono::milliseconds>(*o.interval).count());
    if (o.duration)
        s << "for=" +
                 QString::number(
                     std::chrono::duration_cast<std::chrono::milliseconds>(*o.duration).count());
    QStringList args;
    for (const auto &a : o.args)
        args << QString::fromStdString(a);
    s << "cmd=" + QString::fromStdString(o.command) << "args=" + args.join(',');
    return s.join(' ');
}

} // namespace

void TestCliParse::arguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, outcome);
    QFETCH(QString, expect);
    const ParsedArgs p = parseArguments(test::commandLine(args));
    // Indexed by the number of the outcome, so the names must stand in the order of the
    // enumerators. A new outcome needs an entry here, or the lookup would run past the end.
    const char *names[] = {"run", "help", "version", "usage"};
    QCOMPARE(QString(names[int(p.outcome)]), outcome);
    if (p.outcome == ParsedArgs::Outcome::Run)
        QCOMPARE(describeOptions(p.options), expect);
    else
        QVERIFY2(QString::fromStdString(p.text).contains(expect), p.text.c_str());
}

void TestCliParse::messageWait_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("wait"); // -1: refused
    QTest::newRow("none") << QStringList{"read", "D10"} << 0;
    QTest::newRow("--message-wait 3") << QStringList{"--message-wait", "3", "read", "D10"} << 3;
    // The wait is one hex digit in either case: c is 12 and F is 15.
    QTest::newRow("--message-wait c") << QStringList{"--message-wait", "c", "read", "D10"} << 12;
    QTest::newRow("--message-wait F") << QStringList{"--message-wait", "F", "read", "D10"} << 15;
    // 16 is refused whether read as decimal or as hex, since the range ends at F, which is 15.
    QTest::newRow("--message-wait 16") << QStringList{"--message-wait", "16", "read", "D10"} << -1;
    QTest::newRow("--message-wait x") << QStringList{"--message-wait", "x", "read", "D10"} << -1;
}

void TestCliParse::messageWait()
{
    QFETCH(QStringList, args);
    QFETCH(int, wait);
    const ParsedArgs p = parseArguments(test::commandLine(args));
    if (wait < 0) {
        QCOMPARE(int(p.outcome), int(ParsedArgs::Outcome::Usage));
        QVERIFY2(QString::fromStdString(p.text).contains("--message-wait"), p.text.c_str());
        // After a usage error there is no wait to compare, so the row is done once the message has
        // named the option.
        return;
    }
    QCOMPARE(int(p.outcome), int(ParsedArgs::Outcome::Run));
    QCOMPARE(p.options.protocol.messageWait, wait);
}

void TestCliParse::helpListsEveryOption()
{
    const ParsedArgs p = parseArguments({"orvane-link", "--help"});
    const QString help = QString::fromStdString(p.text);
    // The name doubles as the failure message, so a failing run tells which option is missing from
    // the help.
    for (const char *o :
         {"--port", "--station", "--line", "--format", "--no-sum", "--timeout", "--trace", "--yes",
          "--hex", "--dword", "--csv", "--interval", "--for", "--help", "--version"})
        QVERIFY2(help.contains(o), o);
    // The line options are the core's: the client takes every one of them.
    for (const LineOptionRow &row : lineOptionRows())
        QVERIFY2(help.contains(QString("--") + row.name), row.name);
    // The two blanks stand for the indent of the command list. Without them short words such as
    // run or type could be found inside other text.
    for (const char *c : {"read DEV [COUNT]", "write DEV VALUE...", "set DEV", "reset DEV", "run",
                          "stop", "loop", "type", "watch DEV [COUNT]", "probe"})
        QVERIFY2(help.contains(QString("  ") + c), c);
}

// The options' help as it has always been laid out: every line within 80 columns, the names
// from column 2, every description in one column, and each description whole when its lines are
// joined again.
void TestCliParse::helpWrapsEachOptionInItsColumn()
{
    const ParsedArgs p = parseArguments({"orvane-link", "--help"});
    const QString help = QString::fromStdString(p.text);
    // The searched text is 10 characters long with its two line ends, so the first entry of lines
    // is the first option.
    const QStringList lines = help.mid(help.indexOf("\nOptions:\n") + 10).split('\n');
    QVERIFY(!lines.isEmpty());
    // The help option has to come first, because its description marks the column against which
    // the lines below are measured. A description that is not found gives -1, which the next check
    // rejects.
    const qsizetype column = lines[0].indexOf("Displays help");
    QVERIFY(column > 2);
    std::map<QString, QString> described; // option name -> its description, joined again
    QString current;
    for (const QString &l : lines) {
        // An empty line ends the option list, and what comes after it is not measured.
        if (l.isEmpty())
            break;
        QVERIFY2(l.size() <= 80, qPrintable(l));
        // The size is tested first, so that both index accesses stay within the line. A blank just
        // before the column and none in it means that the text starts exactly there.
        QVERIFY2(l.size() > column && l[column - 1] == ' ' && l[column] != ' ', qPrintable(l));
        if (l.startsWith("  -")) {
            // "-o, --output <OUT>": the long name stands for the option.
            QString names = l.mid(2, column - 2).trimmed();
            // Cuts the short name off: -o, --output OUT becomes --output OUT, and section below
            // keeps the part up to the first blank, --output.
            if (names.indexOf(", ") >= 0)
                names = names.mid(names.indexOf(", ") + 2);
            current = names.section(' ', 0, 0);
            described[current] = l.mid(column);
        } else {
            // A line without a name continues the option above it, so its left part must be blank.
            // Joining with a single blank undoes a wrap between two words.
            QVERIFY2(l.left(column).trimmed().isEmpty(), qPrintable(l));
            described[current] += QString(" ") + l.mid(column);
        }
    }
    // The subscript creates an empty text for an option that the help lacks, so a missing one
    // fails the comparison unless its own help is empty. Options that the help shows but the table
    // does not have are not compared.
    for (const OptionRow &row : optionRows())
        QCOMPARE(described[QString("--") + row.name], QString::fromStdString(row.help));
}

// This form of the main macro creates no application object, so the tests above run without one.
QTEST_APPLESS_MAIN(TestCliParse)
#include "tst_cli_parse.moc"
