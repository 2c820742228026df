/*
 * Turns the command line and the environment into a CommandLine: either settings to run with, or
 * an exit code and the text to print before leaving. One table of rows drives both parsing and
 * help; each row holds the function that stores its value in Options or explains why not.
 * parseCommandLine() first deals with syntax errors, help and version, and only then applies
 * values, ORVANE_LANG before the options. Nothing is printed here; the caller does that.
 */
#include "app/options.h"

#include "common/qthelp.h"
#include "link/lineoptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <vector>

namespace orvane {

namespace {

const QString kProgram = QStringLiteral("orvane");

// A language code, from --lang or from ORVANE_LANG: one of the translations.
bool takeLanguage(const QString &code, bool given, Options &options, std::string &why)
{
    // Checked before the assignment, so a refused code leaves options.language as it was.
    if (!i18n::languages().contains(code)) {
        // All three markers are filled in one pass, so a code that itself contains %2 is shown as
        // typed. For fr from the environment: unknown language 'fr' in ORVANE_LANG; known: zh, en.
        why = QStringLiteral("unknown language '%1'%2; known: %3")
                  .arg(code, given ? QString() : QStringLiteral(" in ORVANE_LANG"),
                       i18n::languages().join(QStringLiteral(", ")))
                  .toStdString();
        return false;
    }
    options.language = code;
    return true;
}

// Every option but help and version, in the order --help lists them. An option is this one
// row, and a member of Options when it carries a setting; the line options are the core's.
const std::vector<options::Row<Options>> &optionRows()
{
    static const std::vector<options::Row<Options>> rows = [] {
        // The lang row must stay first: parseCommandLine() takes the first option of the table for
        // --lang when it decides whether ORVANE_LANG counts.
        std::vector<options::Row<Options>> table = {
            {"lang", "code",
             "Language of the window's texts: zh (Chinese, the default) or en (English). Takes "
             "precedence over ORVANE_LANG.",
             [](Options &o, const std::string &v, std::string &why) {
                 return takeLanguage(QString::fromStdString(v), true, o, why);
             }},
        };
        for (const LineOptionRow &row : lineOptionRows())
            table.push_back(lineRowFor<Options>(row));
        table.push_back({"trace", "file",
                         "Write every frame sent (>) and every character received (<, or x "
                         "when dropped, with the reason) to the file, one a line, with the "
                         "time in seconds.",
                         [](Options &o, const std::string &v, std::string &) {
                             // Any name is accepted here; main() opens the file, and takes an
                             // empty name as no trace.
                             o.traceFile = QString::fromStdString(v);
                             return true;
                         }});
        return table;
    }();
    return rows;
}

// QCommandLineParser lists options only; the variables that stand in for options go after them.
QString environmentHelp()
{
    QString text = QStringLiteral(
        "\nEnvironment:\n"
        "  ORVANE_LANG    Language of the window's texts when --lang is not given.\n");
#ifndef Q_OS_WIN
    text += QStringLiteral(
        "  ORVANE_COM<N>  The serial device that ComN in the port list opens (N 1 to 10),\n"
        "                 or tcp://HOST:PORT, a serial device server in raw TCP mode (--line\n"
        "                 is then the server's serial line); without it, ComN opens\n"
        "                 /dev/ttyS<N-1>.\n");
#else
    text += QStringLiteral(
        "  ORVANE_COM<N>  tcp://HOST:PORT: ComN in the port list (N 1 to 10) opens a serial\n"
        "                 device server in raw TCP mode instead of COMN.\n");
#endif
    return text;
}

const char *const kDescription =
    "Watches and changes the devices of a Mitsubishi FX-series PLC over a serial line,\n"
    "in the computer-link dedicated protocol (format 1 with the sum check at 9600,N,8,1\n"
    "unless told otherwise).";

} // namespace

// An exitCode that is set tells the caller to print the texts and leave; unset, the options are
// ready for use. The order of the checks decides between competing options: --help wins over
// --version, and both win over a bad value, so --lang fr --help still shows the help.
CommandLine parseCommandLine(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    // Qt's own options (-platform, -style...) are not taken: one dash is as good as two.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{"h", "help"}, "Show this help and exit.");
    const QCommandLineOption version(QStringList{"v", "version"}, "Show the version and exit.");
    parser.addOption(help);
    parser.addOption(version);
    // Kept for the whole function, because the parser is later asked about these same options,
    // alongside the rows they came from.
    const QList<QCommandLineOption> table = options::qtOptions(optionRows());
    parser.addOptions(table);

    CommandLine result;
    auto usageError = [&](const QString &why) {
        result.exitCode = kExitUsage;
        result.standardError = kProgram + QStringLiteral(": ") + why + QLatin1Char('\n') +
                               QStringLiteral("Try 'orvane --help' for the options.\n");
        return result;
    };
    // parse() only reports an error, whereas process() would print it and end the program itself,
    // leaving the caller nothing to handle.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    if (parser.isSet(help)) {
        result.exitCode = 0;
        // Help and version have no row in the table, so they are listed by hand, ahead of the
        // rest.
        std::vector<help::Entry> listed{help::entryOf(help), help::entryOf(version)};
        for (help::Entry &e : options::helpEntries(optionRows()))
            listed.push_back(std::move(e));
        const std::string program =
            arguments.isEmpty() ? kProgram.toStdString() : arguments.first().toStdString();
        result.standardOutput =
            QString::fromStdString(help::helpText(program, kDescription, listed)) +
            environmentHelp();
        return result;
    }
    if (parser.isSet(version)) {
        result.exitCode = 0;
        // ORVANE_VERSION has to be a string literal, since it is joined to its neighbours at
        // compile time.
        result.standardOutput = kProgram + QStringLiteral(" " ORVANE_VERSION "\n");
        return result;
    }
    std::string why;
    // ORVANE_LANG stands in for --lang; an empty variable is as good as none, as the shell's
    // "ORVANE_LANG= orvane" means.
    const QString fromEnvironment = environment.value(QStringLiteral("ORVANE_LANG"));
    // The variable is not even checked when --lang is given: with ORVANE_LANG=fr, --lang en still
    // starts, while without --lang it is a usage error.
    if (!parser.isSet(table.first()) && !fromEnvironment.isEmpty() &&
        !takeLanguage(fromEnvironment, false, result.options, why))
        return usageError(QString::fromStdString(why));
    // Values are judged here rather than by parse(), which knows only names and syntax; the reason
    // a row gives in why becomes the error text.
    if (!options::applyParsed(parser, table, optionRows(), result.options, why))
        return usageError(QString::fromStdString(why));
    return result;
}

} // namespace orvane
