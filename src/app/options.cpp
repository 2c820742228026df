#include "app/options.h"

#include "common/qthelp.h"
#include "link/lineoptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <functional>
#include <vector>

namespace orvane {

namespace {

const QString kProgram = QStringLiteral("orvane");

// An option's part in the settings: reads what the parser found into the options, and returns
// the reason when it cannot take the value.
using Apply = std::function<QString(const QCommandLineParser &, const QCommandLineOption &,
                                    const QProcessEnvironment &, Options &)>;

struct Entry {
    QCommandLineOption option;
    Apply apply;
};

QString applyLanguage(const QCommandLineParser &parser, const QCommandLineOption &option,
                      const QProcessEnvironment &environment, Options &options)
{
    const bool given = parser.isSet(option);
    const QString code = given ? parser.value(option) : environment.value("ORVANE_LANG");
    // An empty variable is as good as none, as the shell's "ORVANE_LANG= orvane" means.
    if (!given && code.isEmpty())
        return {};
    if (!i18n::languages().contains(code))
        return QStringLiteral("unknown language '%1'%2; known: %3")
            .arg(code, given ? QString() : QStringLiteral(" in ORVANE_LANG"),
                 i18n::languages().join(QStringLiteral(", ")));
    options.language = code;
    return {};
}

// A line option of the core's table, read into the options' line and framing.
Entry lineEntry(const LineOptionRow &row)
{
    QCommandLineOption option(QStringList{QString::fromLatin1(row.name)},
                              QString::fromStdString(row.help), QString::fromLatin1(row.valueName));
    auto apply = [&row](const QCommandLineParser &parser, const QCommandLineOption &option,
                        const QProcessEnvironment &, Options &options) {
        if (!parser.isSet(option))
            return QString();
        LineSetup setup{options.line, options.protocol};
        const std::string value = *row.valueName ? parser.value(option).toStdString() : "";
        const std::string why = row.apply(setup, value);
        if (!why.empty())
            return QString::fromStdString(why);
        options.line = setup.line;
        options.protocol = setup.protocol;
        return QString();
    };
    return {option, apply};
}

QString applyTrace(const QCommandLineParser &parser, const QCommandLineOption &option,
                   const QProcessEnvironment &, Options &options)
{
    if (parser.isSet(option))
        options.traceFile = parser.value(option);
    return {};
}

// Every option but help and version, in the order --help lists them. An option is this one
// entry, and a member of Options when it carries a setting; the line options are the core's.
std::vector<Entry> entries()
{
    std::vector<Entry> table = {
        {QCommandLineOption(QStringList{"lang"},
                            "Language of the window's texts: zh (Chinese, the default) or en "
                            "(English). Takes precedence over ORVANE_LANG.",
                            "code"),
         applyLanguage},
    };
    for (const LineOptionRow &row : lineOptionRows())
        table.push_back(lineEntry(row));
    table.push_back(
        {QCommandLineOption(QStringList{"trace"},
                            "Write every frame sent (>) and every character received (<, or x "
                            "when dropped, with the reason) to the file, one a line, with the "
                            "time in seconds.",
                            "file"),
         applyTrace});
    return table;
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
    const std::vector<Entry> table = entries();
    for (const Entry &e : table)
        parser.addOption(e.option);

    CommandLine result;
    auto usageError = [&](const QString &why) {
        result.exitCode = kExitUsage;
        result.standardError = kProgram + QStringLiteral(": ") + why + QLatin1Char('\n') +
                               QStringLiteral("Try 'orvane --help' for the options.\n");
        return result;
    };
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    if (parser.isSet(help)) {
        result.exitCode = 0;
        std::vector<help::Entry> listed{help::entryOf(help), help::entryOf(version)};
        for (const Entry &e : table)
            listed.push_back(help::entryOf(e.option));
        const std::string program =
            arguments.isEmpty() ? kProgram.toStdString() : arguments.first().toStdString();
        result.standardOutput =
            QString::fromStdString(help::helpText(program, kDescription, listed)) +
            environmentHelp();
        return result;
    }
    if (parser.isSet(version)) {
        result.exitCode = 0;
        result.standardOutput = kProgram + QStringLiteral(" " ORVANE_VERSION "\n");
        return result;
    }
    for (const Entry &e : table) {
        const QString why = e.apply(parser, e.option, environment, result.options);
        if (!why.isEmpty())
            return usageError(why);
    }
    return result;
}

} // namespace orvane
