/*
 * Checks the table of line options row by row, without a window or a port. Each test finds its row
 * by name; apply() then runs the row's own parser on a fresh LineSetup, while helpShowsDefaults()
 * reads the row's help text. Setups are compared as one line of text that spans line settings,
 * protocol and wait digit, so a change to a field that the option should not touch shows as well.
 */
#include "link/lineoptions.h"

#include <QTest>

using namespace orvane;

namespace {

// Gives null for an unknown name, so callers check the result before using it. The pointer leads
// into the table from lineOptionRows() and is good only as long as that table is.
const LineOptionRow *rowNamed(const QString &name)
{
    for (const LineOptionRow &row : lineOptionRows())
        if (name == QString::fromLatin1(row.name))
            return &row;
    return nullptr;
}

// An untouched setup reads "9600,N,8,1 format 1 with sum wait 0", which is the base that the
// expected texts below vary.
QString setupText(const LineSetup &s)
{
    return QString::fromStdString(s.line.text() + " " + s.protocol.text() + " wait " +
                                  s.protocol.waitDigit());
}

} // namespace

// The line options as every program reads them: each value taken or refused by the row alone,
// and the help of each row showing the value types' own defaults.
class TestLineOptions : public QObject {
    Q_OBJECT
private slots:
    void apply_data();
    void apply();
    void helpShowsDefaults_data();
    void helpShowsDefaults();
};

void TestLineOptions::apply_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("setup"); // empty: refused, the setup left as it was
    QTest::newRow("line 19200,E,7,1") << "line"
                                      << "19200,E,7,1"
                                      << "19200,E,7,1 format 1 with sum wait 0";
    // Parity is taken in either case but kept as a capital: "o" comes back as "O".
    QTest::newRow("line lower-case parity") << "line"
                                            << "300,o,8,2"
                                            << "300,O,8,2 format 1 with sum wait 0";
    QTest::newRow("line 38400 is no FX rate") << "line"
                                              << "38400,N,8,1"
                                              << "";
    QTest::newRow("line mark parity") << "line"
                                      << "9600,M,8,1"
                                      << "";
    QTest::newRow("line 6 data bits") << "line"
                                      << "9600,N,6,1"
                                      << "";
    QTest::newRow("line three fields") << "line"
                                       << "9600,N,8"
                                       << "";
    QTest::newRow("line empty") << "line"
                                << ""
                                << "";
    QTest::newRow("format 4") << "format"
                              << "4"
                              << "9600,N,8,1 format 4 with sum wait 0";
    QTest::newRow("format 1") << "format"
                              << "1"
                              << "9600,N,8,1 format 1 with sum wait 0";
    QTest::newRow("format 2") << "format"
                              << "2"
                              << "";
    // The value is matched as written and not as a number, so "04" and " 4" are refused although
    // both could be read as 4.
    QTest::newRow("format 04") << "format"
                               << "04"
                               << "";
    QTest::newRow("format blank before") << "format"
                                         << " 4"
                                         << "";
    // A flag takes no value, so an empty string is accepted here, while "line" and "message-wait"
    // refuse one.
    QTest::newRow("no-sum") << "no-sum"
                            << ""
                            << "9600,N,8,1 format 1 without sum wait 0";
    QTest::newRow("message-wait 5") << "message-wait"
                                    << "5"
                                    << "9600,N,8,1 format 1 with sum wait 5";
    QTest::newRow("message-wait lower-case a") << "message-wait"
                                               << "a"
                                               << "9600,N,8,1 format 1 with sum wait A";
    QTest::newRow("message-wait F") << "message-wait"
                                    << "F"
                                    << "9600,N,8,1 format 1 with sum wait F";
    QTest::newRow("message-wait G") << "message-wait"
                                    << "G"
                                    << "";
    // The wait is a single hexadecimal digit: F is the highest taken, and "10" is refused for
    // having two characters.
    QTest::newRow("message-wait 10") << "message-wait"
                                     << "10"
                                     << "";
    QTest::newRow("message-wait empty") << "message-wait"
                                        << ""
                                        << "";
}

void TestLineOptions::apply()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(QString, setup);
    const LineOptionRow *row = rowNamed(option);
    QVERIFY2(row, qPrintable(option));
    // Each row starts from the defaults, so the expected text shows just what this one option
    // changed.
    LineSetup s;
    std::string reason;
    const bool took = row->apply(s, value.toStdString(), reason);
    const QString why = QString::fromStdString(reason);
    // An empty expectation doubles as the sign that the value must be refused.
    QCOMPARE(took, !setup.isEmpty());
    if (setup.isEmpty()) {
        // The reason names the option and repeats the value, so a usage message needs no more.
        QVERIFY2(why.startsWith("--" + option + ": "), qPrintable(why));
        QVERIFY2(why.contains("'" + value + "'"), qPrintable(why));
        // A refused value must not leave a half-changed setup: "9600,N,8" has two valid fields and
        // more, yet none of them may be stored.
        QCOMPARE(setupText(s), setupText(LineSetup{}));
        return;
    }
    // A value that is taken must leave the reason empty.
    QCOMPARE(why, QString());
    QCOMPARE(setupText(s), setup);
}

void TestLineOptions::helpShowsDefaults_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("shown"); // what the help says of the default; empty for a flag
    // The expected defaults are computed from freshly built values and not written out, so
    // changing a default without its help text fails the test.
    const wire::Protocol framing;
    QTest::newRow("line") << "line"
                          << QString::fromStdString("Default " + wire::LineSettings{}.text() + ".");
    QTest::newRow("format") << "format"
                            << QString::fromStdString(
                                   "Default " + std::to_string(static_cast<int>(framing.format)) +
                                   ".");
    QTest::newRow("no-sum") << "no-sum"
                            << "";
    // The digit is a char, and adding it to a literal would move the pointer instead of joining
    // text; std::string(1, ...) turns it into a string first.
    QTest::newRow("message-wait") << "message-wait"
                                  << QString::fromStdString(
                                         "Default " + std::string(1, framing.waitDigit()) + ".");
}

void TestLineOptions::helpShowsDefaults()
{
    QFETCH(QString, option);
    QFETCH(QString, shown);
    const LineOptionRow *row = rowNamed(option);
    QVERIFY2(row, qPrintable(option));
    const QString help = QString::fromStdString(row->help);
    // An empty expectation marks a flag, whose help must not mention a default at all; for the
    // others the whole sentence has to appear.
    QVERIFY2(shown.isEmpty() ? !help.contains("Default") : help.contains(shown), qPrintable(help));
    // A flag has no value to name; every other option names the value it takes.
    QCOMPARE(QString::fromLatin1(row->valueName).isEmpty(), shown.isEmpty());
}

// No application object is created, as nothing here needs widgets or an event loop.
QTEST_APPLESS_MAIN(TestLineOptions)
#include "tst_lineoptions.moc"
