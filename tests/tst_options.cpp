/*
 * Checks how orvane's command line and environment become options, an exit status and printed
 * text. The parsing tests call parseCommandLine in-process with a made-up environment, while the
 * others start the built programs through runWithoutDisplay and judge the exit status and both
 * output streams of the Run it returns. Test functions with a _data partner run once per row of
 * its table, so the table and the QFETCH names and types must agree. The last test holds the
 * manual pages against the --help output of the programs they describe. The program paths, the
 * version and the list of manuals come in as macros set outside the code.
 */
#include "app/options.h"
#include "link/lineoptions.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace orvane;

namespace {

// The -1 stays when the program did not start, ran past the time limit or crashed. The tests
// expect 0, 1 or 2, so such a run fails their comparison instead of passing for a real exit.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program as a terminal without a display would: --help and --version must answer there,
// and a normal start ends at once instead of opening a window.
Run runWithoutDisplay(const QString &program, const QStringList &arguments,
                      const QStringList &extraEnvironment = {})
{
    // The rest of the caller's environment is kept, since a program may need such things as its
    // library paths to start.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // ORVANE_LANG goes too, or a value set in the developer's shell would decide the language or
    // the error. The removal comes before the additions below, so a test can still set one of
    // these itself.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ORVANE_LANG"})
        env.remove(name);
    // The name ends at the first '=' and the value is all that follows, later '=' signs included:
    // "A=b=c" sets A to "b=c".
    for (const QString &pair : extraEnvironment)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    // waitForFinished is false for a program that could not be started as well as for one still
    // running after 30 seconds. A crash does count as finished, so the exit status has to be asked
    // separately.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

} // namespace

// orvane's command line and environment, read in-process and through the built program; the
// simulated station's --help.
class TestOptions : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void lineOptions_data();
    void lineOptions();
    void messageWait_data();
    void messageWait();
    void helpListsEveryOption();
    void version();
    void exitStatus_data();
    void exitStatus();
    void plcsimHelp();
    void manualPages_data();
    void manualPages();
};

// The language column is compared in the rows that start the window, and the printed column in the
// others. Where a column is not compared it is left empty.
void TestOptions::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("exitCode"); // -1: the window starts
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("printed"); // part of standard output, or of standard error
    const QStringList none;
    QTest::newRow("nothing") << none << none << -1 << "zh"
                             << "";
    QTest::newRow("--lang en") << QStringList{"--lang", "en"} << none << -1 << "en"
                               << "";
    QTest::newRow("--lang=en") << QStringList{"--lang=en"} << none << -1 << "en"
                               << "";
    // A long option is accepted with a single dash as well, not read as a cluster of one-letter
    // options.
    QTest::newRow("-lang en") << QStringList{"-lang", "en"} << none << -1 << "en"
                              << "";
    QTest::newRow("--lang zh") << QStringList{"--lang", "zh"} << none << -1 << "zh"
                               << "";
    QTest::newRow("ORVANE_LANG=en") << none << QStringList{"ORVANE_LANG=en"} << -1 << "en"
                                    << "";
    // A variable that is set but empty counts as not set: the default language is used and no
    // error is given.
    QTest::newRow("ORVANE_LANG empty") << none << QStringList{"ORVANE_LANG="} << -1 << "zh"
                                       << "";
    QTest::newRow("--lang over ORVANE_LANG")
        << QStringList{"--lang", "zh"} << QStringList{"ORVANE_LANG=en"} << -1 << "zh"
        << "";
    // The system locale does not choose the language. An English locale still gives zh.
    QTest::newRow("English locale")
        << none << QStringList{"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8", "LANGUAGE=en"} << -1
        << "zh"
        << "";
    QTest::newRow("--lang fr") << QStringList{"--lang", "fr"} << none << 2 << ""
                               << "unknown language 'fr'";
    // Language codes are matched with their case, so EN is refused although en is known.
    QTest::newRow("--lang EN") << QStringList{"--lang", "EN"} << none << 2 << ""
                               << "unknown language 'EN'";
    // The message names the variable, so the user can tell a bad value there from one given to
    // --lang.
    QTest::newRow("ORVANE_LANG=fr") << none << QStringList{"ORVANE_LANG=fr"} << 2 << ""
                                    << "'fr' in ORVANE_LANG";
    QTest::newRow("--lang alone") << QStringList{"--lang"} << none << 2 << ""
                                  << "--lang";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << none << 2 << ""
                                    << "bogus";
    // Qt's own GUI options are refused like other unknown ones.
    QTest::newRow("-platform xcb") << QStringList{"-platform", "xcb"} << none << 2 << ""
                                   << "platform";
    QTest::newRow("an argument") << QStringList{"D10"} << none << 2 << ""
                                 << "'D10'";
    QTest::newRow("--help") << QStringList{"--help"} << none << 0 << ""
                            << "--lang <code>";
    QTest::newRow("-h") << QStringList{"-h"} << none << 0 << ""
                        << "--lang <code>";
    // A request for help wins over an error elsewhere on the line: the exit code is 0, not the 2
    // that "--lang fr" gives alone.
    QTest::newRow("--help over a bad language")
        << QStringList{"--lang", "fr", "--help"} << none << 0 << ""
        << "--lang <code>";
    QTest::newRow("--version") << QStringList{"--version"} << none << 0 << ""
                               << "orvane " ORVANE_VERSION "\n";
    QTest::newRow("-v") << QStringList{"-v"} << none << 0 << ""
                        << "orvane " ORVANE_VERSION "\n";
}

void TestOptions::parse()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, exitCode);
    QFETCH(QString, language);
    QFETCH(QString, printed);
    // This environment starts out empty, so the variables of the machine running the test cannot
    // affect a row.
    QProcessEnvironment environment;
    for (const QString &pair : env)
        environment.insert(pair.section('=', 0, 0), pair.section('=', 1));
    // The program's name goes first, as in a real argument list, with the row's arguments after
    // it.
    const CommandLine c = parseCommandLine(QStringList{"orvane"} + args, environment);
    // No exit code means that the window should start. The -1 stands in for that, so one integer
    // column can hold both cases.
    QCOMPARE(c.exitCode.value_or(-1), exitCode);
    // Each outcome has its own stream: a start prints nothing, help and version go to standard
    // output alone, and a refusal goes to standard error alone.
    if (exitCode == -1) {
        QCOMPARE(c.options.language, language);
        QVERIFY(c.standardOutput.isEmpty() && c.standardError.isEmpty());
    } else if (exitCode == 0) {
        QVERIFY2(c.standardOutput.contains(printed), qPrintable(c.standardOutput));
        QVERIFY(c.standardError.isEmpty());
    } else {
        QVERIFY2(c.standardError.startsWith("orvane: ") && c.standardError.contains(printed),
                 qPrintable(c.standardError));
        QVERIFY(c.standardError.contains("orvane --help"));
        QVERIFY(c.standardOutput.isEmpty());
    }
}

// A row with an empty line expects exit code 2, and its format, sum and trace values are then not
// compared.
void TestOptions::lineOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("line"); // empty: refused
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("sum");
    QTest::addColumn<QString>("trace");
    // The defaults, which the other rows change one or two at a time.
    QTest::newRow("none") << QStringList{} << "9600,N,8,1" << 1 << true << "";
    QTest::newRow("19200,E,7,1 format 4") << QStringList{"--line", "19200,E,7,1", "--format", "4"}
                                          << "19200,E,7,1" << 4 << true << "";
    // Parity is taken in either case but kept in upper case: "300,o,8,2" reads back as
    // "300,O,8,2".
    QTest::newRow("lower-case parity")
        << QStringList{"--line=300,o,8,2"} << "300,O,8,2" << 1 << true << "";
    QTest::newRow("--no-sum --trace") << QStringList{"--no-sum", "--trace", "/tmp/t.txt"}
                                      << "9600,N,8,1" << 1 << false << "/tmp/t.txt";
    QTest::newRow("38400 is no FX rate")
        << QStringList{"--line", "38400,N,8,1"} << "" << 1 << true << "";
    QTest::newRow("mark parity") << QStringList{"--line", "9600,M,8,1"} << "" << 1 << true << "";
    QTest::newRow("6 data bits") << QStringList{"--line", "9600,N,6,1"} << "" << 1 << true << "";
    QTest::newRow("three fields") << QStringList{"--line", "9600,N,8"} << "" << 1 << true << "";
    QTest::newRow("format 2") << QStringList{"--format", "2"} << "" << 1 << true << "";
}

void TestOptions::lineOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, line);
    QFETCH(int, format);
    QFETCH(bool, sum);
    QFETCH(QString, trace);
    const CommandLine c = parseCommandLine(QStringList{"orvane"} + args, QProcessEnvironment());
    if (line.isEmpty()) {
        QCOMPARE(c.exitCode.value_or(-1), 2);
        // The message must open with an option's name. Which option it names is not checked here.
        QVERIFY2(c.standardError.startsWith("orvane: --"), qPrintable(c.standardError));
        return;
    }
    // This asks whether there is an exit code at all, not whether it is zero: a stored 0 would
    // fail here too.
    QVERIFY2(!c.exitCode, qPrintable(c.standardError));
    QCOMPARE(QString::fromStdString(c.options.line.text()), line);
    QCOMPARE(int(c.options.protocol.format), format);
    QCOMPARE(c.options.protocol.sum, sum);
    QCOMPARE(c.options.traceFile, trace);
}

// The wait is one hexadecimal digit in either case, so "a" gives 10 and "F" gives 15.
void TestOptions::messageWait_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("wait"); // -1: refused
    QTest::newRow("none") << QStringList{} << 0;
    QTest::newRow("--message-wait 5") << QStringList{"--message-wait", "5"} << 5;
    QTest::newRow("--message-wait a") << QStringList{"--message-wait", "a"} << 10;
    QTest::newRow("--message-wait=F") << QStringList{"--message-wait=F"} << 15;
    QTest::newRow("--message-wait G") << QStringList{"--message-wait", "G"} << -1;
    // Two digits are refused rather than read as ten or sixteen.
    QTest::newRow("--message-wait 10") << QStringList{"--message-wait", "10"} << -1;
    QTest::newRow("--message-wait empty") << QStringList{"--message-wait", ""} << -1;
}

void TestOptions::messageWait()
{
    QFETCH(QStringList, args);
    QFETCH(int, wait);
    const CommandLine c = parseCommandLine(QStringList{"orvane"} + args, QProcessEnvironment());
    if (wait < 0) {
        QCOMPARE(c.exitCode.value_or(-1), 2);
        QVERIFY2(c.standardError.startsWith("orvane: --message-wait"), qPrintable(c.standardError));
        return;
    }
    QVERIFY2(!c.exitCode, qPrintable(c.standardError));
    QCOMPARE(c.options.protocol.messageWait, wait);
}

void TestOptions::helpListsEveryOption()
{
    const Run r = runWithoutDisplay(ORVANE_PROGRAM, {"--help"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err, QString());
    QVERIFY2(r.out.startsWith("Usage: "), qPrintable(r.out));
    // This list is written out by hand, with the value placeholders and the environment variables,
    // so a change in the wording of the help shows up here. The loop after it takes the names from
    // the option table instead and catches a row added there but left out of the help.
    for (const char *option :
         {"-h, --help", "-v, --version", "--lang <code>", "--line <baud,parity,data,stop>",
          "--format <1|4>", "--no-sum", "--trace <file>", "ORVANE_LANG", "ORVANE_COM<N>"})
        QVERIFY2(r.out.contains(option), option);
    // The line options are the core's: the window takes every one of them.
    for (const LineOptionRow &row : lineOptionRows())
        QVERIFY2(r.out.contains(QString("--") + row.name), row.name);
    // What --help offers is taken: each option together with --version, which ends the run.
    QCOMPARE(runWithoutDisplay(ORVANE_PROGRAM, {"--lang", "en", "--version"}).exitCode, 0);
}

// The whole output is compared, so an extra line or a warning on standard error fails the test as
// much as a wrong version does.
void TestOptions::version()
{
    for (const char *option : {"--version", "-v"}) {
        const Run r = runWithoutDisplay(ORVANE_PROGRAM, {option});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QString("orvane " ORVANE_VERSION "\n"));
        QCOMPARE(r.err, QString());
    }
}

// Status 1 means that the arguments were good but no display was found, and 2 that the arguments
// or ORVANE_LANG were refused. These runs have no display either, so the rows expecting 2 also
// show that the command line is judged before a display is needed.
void TestOptions::exitStatus_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("no display") << QStringList{} << QStringList{} << 1 << "no display found";
    QTest::newRow("--lang en, no display")
        << QStringList{"--lang", "en"} << QStringList{} << 1 << "no display found";
    QTest::newRow("--lang xx") << QStringList{"--lang", "xx"} << QStringList{} << 2
                               << "unknown language 'xx'";
    QTest::newRow("ORVANE_LANG=xx")
        << QStringList{} << QStringList{"ORVANE_LANG=xx"} << 2 << "'xx' in ORVANE_LANG";
    QTest::newRow("--nope") << QStringList{"--nope"} << QStringList{} << 2 << "nope";
}

void TestOptions::exitStatus()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const Run r = runWithoutDisplay(ORVANE_PROGRAM, args, env);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.startsWith("orvane: ") && r.err.contains(message), qPrintable(r.err));
    QCOMPARE(r.out, QString());
}

void TestOptions::plcsimHelp()
{
    const Run help = runWithoutDisplay(PLCSIM_PROGRAM, {"--help"});
    QVERIFY2(help.exitCode == 0, qPrintable(help.err));
    for (const char *option :
         {"--link", "--device", "--tcp", "--station", "--baud", "--turnaround",
          "--instant-requests", "--set", "--live", "--run-switch-held", "--log", "--fault"})
        QVERIFY2(help.out.contains(option), option);
    const Run version = runWithoutDisplay(PLCSIM_PROGRAM, {"--version"});
    QVERIFY2(version.exitCode == 0, qPrintable(version.err));
    // Just the name in front is checked, so the version number can change freely.
    QVERIFY2(version.out.startsWith("orvane-plcsim "), qPrintable(version.out));
    for (const char *option : {"--help", "--version"})
        QVERIFY2(help.out.contains(option), option);
}

// ORVANE_MANUALS is a list of page=program pairs parted by '|': "a.1=/bin/a|b.1=/bin/b" makes the
// rows a.1 and b.1. The pair is split at its first '=', so a page's path must not contain one.
// Empty parts add no row.
void TestOptions::manualPages_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("program");
    for (const QString &manual : QString(ORVANE_MANUALS).split('|', Qt::SkipEmptyParts))
        QTest::newRow(qPrintable(QFileInfo(manual.section('=', 0, 0)).fileName()))
            << manual.section('=', 0, 0) << manual.section('=', 1);
}

// A page is made from its program's --help: it names every option that --help names, and
// carries the sections --help has not, in troff that renders without a warning.
void TestOptions::manualPages()
{
    QFETCH(QString, page);
    QFETCH(QString, program);
    QFile file(page);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(page));
    const QString text = QString::fromUtf8(file.readAll());
    for (const char *section : {".SH DESCRIPTION", ".SH PORTS", ".SH \"EXIT STATUS\"",
                                ".SH EXAMPLES", ".SH \"SEE ALSO\""})
        QVERIFY2(text.contains(section), section);
    const Run help = runWithoutDisplay(program, {"--help"});
    QCOMPARE(help.exitCode, 0);
    // The look-behind keeps a match from starting inside a word or a longer run of dashes. The
    // match ends at the first character that is neither a lower-case letter nor a dash, so "--lang
    // <code>" yields "--lang".
    static const QRegularExpression option("(?<![\\w-])--[a-z][a-z-]*");
    QStringList options;
    for (auto m = option.globalMatch(help.out); m.hasNext();)
        options << m.next().captured();
    // Without this, a help text in which nothing matched would let the loop below pass without
    // checking anything.
    QVERIFY(!options.isEmpty());
    // The page is searched as troff source, where a dash in an option is written "\-": "--no-sum"
    // is looked for as "\-\-no\-sum". The loop works on a copy because replace changes the string
    // in place.
    for (QString o : options)
        QVERIFY2(text.contains(o.replace("-", "\\-")), qPrintable(o));

    QProcess man;
    // -l makes man read the given file instead of searching its installed pages, and --warnings
    // has the formatter report doubtful markup.
    man.start("man", {"--warnings", "-l", "-E", "UTF-8", page});
    // A missing man skips only the rendering. The checks on the text above have already run for
    // this page.
    if (!man.waitForStarted())
        QSKIP("man is not installed");
    QVERIFY(man.waitForFinished(30000));
    QCOMPARE(man.exitCode(), 0);
    // Formatter warnings come out on standard error and need not change the exit status, so the
    // stream has to be empty as well.
    QCOMPARE(QString::fromLocal8Bit(man.readAllStandardError()), QString());
    QVERIFY(man.readAllStandardOutput().contains("EXIT STATUS"));
}

// The test itself runs without a GUI application object, so it needs no display of its own.
QTEST_GUILESS_MAIN(TestOptions)
#include "tst_options.moc"
