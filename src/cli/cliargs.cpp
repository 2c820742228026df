#include "cli/cliargs.h"

#include "publish/publisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must give the project's version"
#endif

namespace orvane::cli {

namespace {

// QCommandLineParser takes every argument that starts with '-' for an option, a negative value
// too ("write D10 -5"). Such arguments are marked before parsing and the mark taken off after.
constexpr char kNegativeMark = '\x01';

bool looksNegative(const QString &arg)
{
    return arg.size() > 1 && arg[0] == u'-' && arg[1].isDigit();
}

std::string unmarked(const QString &s)
{
    std::string t = s.toStdString();
    if (!t.empty() && t[0] == kNegativeMark)
        t.erase(0, 1);
    return t;
}

} // namespace

ParsedArgs parseArguments(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Reads and writes the devices of a Mitsubishi FX-series PLC over the FX "
                       "computer link (dedicated protocol), on the same core as Orvane's "
                       "window.\n\n") +
        QString::fromStdString(commandsHelp()) +
        QStringLiteral(
            "\nDevices: X Y M S T C D and a number, X and Y in octal (X17), T5/C5 the value, "
            "TS5/CS5 the contact; C200 and up are 32-bit.\n"
            "Values: decimal or 0x hexadecimal; 16-bit words take -32768..32767 or "
            "0x0000..0xFFFF, 32-bit values (--dword pairs, C200 and up) "
            "-2147483648..2147483647 or 0x00000000..0xFFFFFFFF, bits 0 or 1.\n"
            "Writes, set, reset, run and stop ask for confirmation on a terminal; without one "
            "they are refused unless --yes is given.\n"
            "Exit status: 0 done; 1 the PLC refused or answered something else; 2 usage, or not "
            "confirmed; 3 no answer, or the port could not be opened."));
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("What to do (above)."),
                                 QStringLiteral("COMMAND [ARGS]"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Com1 to Com10 as in the window (ComN is the device in ORVANE_COM<N>, else "
                       "/dev/ttyS<N-1>), or a device path. Default Com1."),
        QStringLiteral("P"), QStringLiteral("Com1"));
    const QCommandLineOption station(
        QStringLiteral("station"),
        QStringLiteral("The PLC's station number (D8121), two hexadecimal digits, used as given. "
                       "Default 00."),
        QStringLiteral("HH"), QStringLiteral("00"));
    const QCommandLineOption line(
        QStringLiteral("line"),
        QStringLiteral("BAUD,PARITY,DATA,STOP: 300 to 19200 baud, N/E/O, 7 or 8 data bits, 1 or 2 "
                       "stop bits. Default 9600,N,8,1."),
        QStringLiteral("SETTING"), QStringLiteral("9600,N,8,1"));
    const QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral("Control format 1, or 4 (every frame ends in CR LF). Default 1."),
        QStringLiteral("1|4"), QStringLiteral("1"));
    const QCommandLineOption noSum(QStringLiteral("no-sum"),
                                   QStringLiteral("Frames carry no sum check (D8120 b13 off)."));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Reply limit in milliseconds, 1 to 60000. Default 1000. Unless this is "
                       "given, a probe try waits for the first character of the answer as long "
                       "as the request and 3 characters take at the line's speed plus 30 ms, "
                       "and for the whole answer the request, the reply and 2 characters plus "
                       "30 ms."),
        QStringLiteral("MS"));
    const QCommandLineOption trace(
        QStringLiteral("trace"),
        QStringLiteral("Every frame on standard error, one a line: seconds since the start, > "
                       "sent or < received, control characters named."));
    const QCommandLineOption yes(QStringLiteral("yes"),
                                 QStringLiteral("write, set, reset, run, stop: do not ask."));
    const QCommandLineOption hex(QStringLiteral("hex"),
                                 QStringLiteral("read, watch: words in hexadecimal (0x007B)."));
    const QCommandLineOption dword(
        QStringLiteral("dword"),
        QStringLiteral("read, watch, write: D register pairs as signed 32-bit values, the low "
                       "word in the first register; COUNT counts pairs."));
    const QCommandLineOption csv(QStringLiteral("csv"),
                                 QStringLiteral("watch: a header time,DEV,... and CSV rows."));
    const QCommandLineOption interval(
        QStringLiteral("interval"),
        QStringLiteral("watch: milliseconds from one sample's start to the next. Default 0, as "
                       "fast as the line allows."),
        QStringLiteral("MS"));
    const QCommandLineOption duration(
        QStringLiteral("for"),
        QStringLiteral("watch: stop after this many seconds (2.5 allowed). Default: until "
                       "interrupted (Ctrl+C)."),
        QStringLiteral("SECONDS"));
    for (const auto *o : {&port, &station, &line, &format, &noSum, &timeout, &trace, &yes, &hex,
                          &dword, &csv, &interval, &duration})
        parser.addOption(*o);
    // publish: the broker, the topics and what goes to them.
    const struct {
        const char *name, *value;
        std::string help;
        std::string PublishOptions::*field;
    } publishTexts[] = {
        {"broker", "URL", "publish: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883).",
         &PublishOptions::broker},
        {"topic", "PREFIX", "publish: topics PREFIX/<station>/<device>, and PREFIX/status.",
         &PublishOptions::topic},
        {"qos", "0|1", "publish: the MQTT quality of service. Default 1.", &PublishOptions::qos},
        {"heartbeat", "SECONDS",
         "publish: send an unchanged value again after this long. Default: on change only.",
         &PublishOptions::heartbeat},
        {"queue", "MESSAGES",
         "publish: messages kept in memory while the broker is away (the oldest are dropped). "
         "Default " +
             std::to_string(publish::kDefaultQueueLimit) + ".",
         &PublishOptions::queue},
        {"db", "FILE",
         "publish: record every sample in this SQLite file and forward from it what the broker "
         "missed.",
         &PublishOptions::db},
        {"username", "NAME", "publish: the user name for the broker.", &PublishOptions::username},
        {"password-file", "FILE", "publish: the broker password, the first line of FILE.",
         &PublishOptions::passwordFile},
        {"cafile", "FILE", "publish: trust the CA certificates in FILE (default: the system's).",
         &PublishOptions::cafile},
        {"capath", "DIR", "publish: trust the CA certificates in DIR.", &PublishOptions::capath},
        {"cert", "FILE", "publish: the client certificate.", &PublishOptions::cert},
        {"key", "FILE", "publish: the client certificate's key.", &PublishOptions::key},
    };
    for (const auto &t : publishTexts)
        parser.addOption(QCommandLineOption(QString::fromLatin1(t.name),
                                            QString::fromStdString(t.help),
                                            QString::fromLatin1(t.value)));
    const QCommandLineOption everySample(
        QStringLiteral("every-sample"), QStringLiteral("publish: every sample, not only changes."));
    const QCommandLineOption writable(
        QStringLiteral("writable"),
        QStringLiteral("publish: PREFIX/<station>/<device>/set writes these points (runs "
                       "allowed, repeatable); nothing else is written."),
        QStringLiteral("POINT"));
    parser.addOption(everySample);
    parser.addOption(writable);

    QStringList marked;
    bool afterDashes = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        afterDashes = afterDashes || (i > 0 && a == QLatin1String("--"));
        marked << (i > 0 && !afterDashes && looksNegative(a) ? QChar(kNegativeMark) + a : a);
    }

    ParsedArgs out;
    auto usage = [&](const std::string &why) {
        out.outcome = ParsedArgs::Outcome::Usage;
        out.text = why;
        return out;
    };
    if (!parser.parse(marked))
        return usage(parser.errorText().toStdString());
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        out.outcome = ParsedArgs::Outcome::Help;
        out.text = parser.helpText().toStdString();
        return out;
    }
    if (parser.isSet(version)) {
        out.outcome = ParsedArgs::Outcome::Version;
        out.text = "orvane-link " ORVANE_VERSION "\n";
        return out;
    }

    Options &o = out.options;
    std::string why;
    auto value = [&](const QCommandLineOption &opt) { return unmarked(parser.value(opt)); };
    const auto p = parsePort(value(port), why);
    if (!p)
        return usage(why);
    o.port = *p;
    const auto st = parseStation(value(station), why);
    if (!st)
        return usage(why);
    o.station = *st;
    const auto l = parseFxLine(value(line), why);
    if (!l)
        return usage(why);
    o.line = *l;
    const auto f = parseFormat(value(format), why);
    if (!f)
        return usage(why);
    o.protocol = {*f, !parser.isSet(noSum)};
    if (parser.isSet(timeout)) {
        const auto t = parseMillis(value(timeout), 1, 60000, why);
        if (!t)
            return usage("--timeout: " + why);
        o.timeout = *t;
    }
    if (parser.isSet(interval)) {
        const auto t = parseMillis(value(interval), 0, 86400000, why);
        if (!t)
            return usage("--interval: " + why);
        o.interval = *t;
    }
    if (parser.isSet(duration)) {
        const auto t = parseSeconds(value(duration), why);
        if (!t)
            return usage("--for: " + why);
        o.duration = *t;
    }
    o.trace = parser.isSet(trace);
    o.yes = parser.isSet(yes);
    o.hex = parser.isSet(hex);
    o.dword = parser.isSet(dword);
    o.csv = parser.isSet(csv);
    for (const auto &t : publishTexts)
        o.publish.*t.field = value(QCommandLineOption(QString::fromLatin1(t.name)));
    o.publish.everySample = parser.isSet(everySample);
    for (const QString &w : parser.values(writable))
        o.publish.writable.push_back(unmarked(w));

    const QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty())
        o.command = unmarked(positional.front());
    for (qsizetype i = 1; i < positional.size(); ++i)
        o.args.push_back(unmarked(positional[i]));
    return out;
}

} // namespace orvane::cli
