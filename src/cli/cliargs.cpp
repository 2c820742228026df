/*
 * Turns the argument list into filled options, a help or version text, or one usage error. A
 * static table of rows drives both directions: parseArguments() registers every row with CLI11 and
 * later applies the values that were given, and helpText() prints the same rows. The row's index
 * ties the table to the parser's own vectors, so they share one order. Values are first collected
 * as plain text and reach the options after help, version and unknown options have been dealt
 * with. Nothing here opens a port or knows whether a command exists.
 */
#include "cli/cliargs.h"

#include "common/station.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "common/help.h"
#include "link/lineoptions.h"
#include "publish/publisher.h"

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must give the project's version"
#endif

namespace orvane::cli {

namespace {

// Follows the usage line in the help; its two closing newlines leave the blank line before the
// list of commands.
const char *const kDescription =
    "Reads and writes the devices of a Mitsubishi FX-series PLC over the FX computer link "
    "(dedicated protocol), on the same core as Orvane's window.\n\n";
// Starts with a newline because the list of commands ends with one, and has none at its end
// because helpText() adds those. The ranges and exit statuses are plain text here: a limit changed
// in the code has to be changed in this text too.
const char *const kAfterCommands =
    "\nDevices: X Y M S T C D and a number, X and Y in octal (X17), T5/C5 the value, "
    "TS5/CS5 the contact; C200 and up are 32-bit.\n"
    "Points (read, watch, record): [HH:]DEV[:COUNT[:TYPE]], several to a command, e.g. "
    "05:D100:4 M0:16 01:T3 05:D200:2:float32; HH the station (default --station), TYPE "
    "bit, int16 (default), uint16, int32, uint32 or float32 (a register pair of D, the "
    "low word first, or a counter from C200).\n"
    "Values: decimal or 0x hexadecimal; 16-bit words take -32768..32767 or "
    "0x0000..0xFFFF, 32-bit values (--dword pairs, C200 and up) "
    "-2147483648..2147483647 or 0x00000000..0xFFFFFFFF, bits 0 or 1; with --type, "
    "uint16 0..65535, uint32 0..4294967295, float32 a decimal number (21.5, 1e-3). A "
    "value the type cannot hold refuses the whole write.\n"
    "Writes, set, reset, run and stop ask for confirmation on a terminal; without one "
    "they are refused unless --yes is given.\n"
    "Exit status: 0 done; 1 the PLC refused or answered something else; 2 usage, or not "
    "confirmed; 3 no answer, or the port could not be opened, or a recording could not be "
    "made, read or written.";

// Returns true so that a flag's row can hand the result straight back as "accepted". The pointer
// to member lets one function serve the flags of Options itself; those inside the publish options
// need their own code.
bool setFlag(bool Options::*flag, Options &o)
{
    o.*flag = true;
    return true;
}

// A millisecond option: its name leads the reason, as the value alone would not tell which.
auto millis(std::optional<LinkTime> Options::*field, const char *name, int min, int max)
{
    // Captures by value because the lambda lives on in the static table, long after this call. The
    // name is kept as a pointer, so it must be a string literal or something that lives as long. A
    // refused value leaves the field untouched.
    return [=](Options &o, const std::string &v, std::string &why) {
        const auto t = parseMillis(v, min, max, why);
        if (!t)
            why = std::string("--") + name + ": " + why;
        else
            o.*field = *t;
        return t.has_value();
    };
}

// A seconds option (2.5 allowed), named in its reason as millis() does.
auto seconds(std::optional<LinkTime> Options::*field, const char *name)
{
    // Unlike millis() it takes no limits: what parseSeconds() accepts is accepted.
    return [=](Options &o, const std::string &v, std::string &why) {
        const auto t = parseSeconds(v, why);
        if (!t)
            why = std::string("--") + name + ": " + why;
        else
            o.*field = *t;
        return t.has_value();
    };
}

// A text the command reads itself (a time, a file name).
auto text(std::string Options::*field)
{
    // Refuses nothing and leaves the reason alone; a bad time or file name shows up when the
    // command uses it.
    return [=](Options &o, const std::string &v, std::string &) {
        o.*field = v;
        return true;
    };
}

// A text of the publish command's, which it checks itself.
auto publishText(std::string PublishOptions::*field)
{
    // The field belongs to the nested publish options, so a pointer to it cannot be applied to
    // Options directly as text() does.
    return [=](Options &o, const std::string &v, std::string &) {
        o.publish.*field = v;
        return true;
    };
}

// A line option of the core's table, applied to the options' line and framing.
OptionRow lineRow(std::string_view name)
{
    const auto &table = lineOptionRows();
    const auto row = std::find_if(table.begin(), table.end(),
                                  [&](const LineOptionRow &r) { return r.name == name; });
    // A name missing from the core's table is a mistake in this program, not in what the user
    // typed, so it is thrown instead of reported as usage. It surfaces at the first call of
    // optionRows(), when the table is built.
    if (row == table.end())
        throw std::logic_error("no line option " + std::string(name));
    return lineRowFor<Options>(*row);
}

} // namespace

// Built once, at the first call. The order of the rows matters beyond the help: values are applied
// in it, so of two bad values the one whose row comes first is reported, wherever they stood on
// the command line.
const std::vector<OptionRow> &optionRows()
{
    // Static like the table and declared before it, so the pointer that c_str() gives to the queue
    // row stays valid as long as the rows do.
    static const std::string queueHelp =
        "publish: messages kept in memory while the broker is away (the oldest are dropped). "
        "Default " +
        std::to_string(publish::kDefaultQueueLimit) + ".";
    static const std::vector<OptionRow> rows = {
        {"port", "P",
#ifdef _WIN32
         "Com1 to Com10 as in the window (ComN is COMN), or a device path. Default Com1.",
#else
         "Com1 to Com10 as in the window (ComN is the device in ORVANE_COM<N>, else "
         "/dev/ttyS<N-1>), a device path, or tcp://HOST:PORT for a serial device server in raw "
         "TCP mode (--line is then the server's serial line). Default Com1.",
#endif
         [](Options &o, const std::string &v, std::string &why) {
             // The reason comes from parsePort(); on failure the port keeps its default.
             const auto p = parsePort(v, why);
             if (p)
                 o.port = *p;
             return p.has_value();
         }},
        {"station", "HH",
         "The PLC's station number (D8121), 00 to 0F, sent upper case. Default 00.",
         [](Options &o, const std::string &v, std::string &why) {
             // Stored as text made again from the parsed number, not as typed, so that different
             // spellings of one station give the same characters in the frames and messages.
             const auto st = orvane::parseStation(v, why);
             if (st)
                 o.station = stationText(*st);
             return st.has_value();
         }},
        lineRow("line"),
        lineRow("format"),
        lineRow("no-sum"),
        {"timeout", "MS",
         "Reply limit in milliseconds, 1 to 60000. Default 1000. Unless this is given, a probe "
         "try waits for the first character of the answer as long as the request and 3 "
         "characters take at the line's speed plus 30 ms, and for the whole answer the request, "
         "the reply and 2 characters plus 30 ms.",
         millis(&Options::timeout, "timeout", 1, 60000)},
        {"trace", "",
         "Every frame on standard error, one a line: seconds since the start, > sent or < "
         "received, control characters named.",
         [](Options &o, const std::string &, std::string &) {
             return setFlag(&Options::trace, o);
         }},
        lineRow("message-wait"),
        {"yes", "", "write, set, reset, run, stop: do not ask.",
         [](Options &o, const std::string &, std::string &) { return setFlag(&Options::yes, o); }},
        {"hex", "", "read, watch: words in hexadecimal (0x007B).",
         [](Options &o, const std::string &, std::string &) { return setFlag(&Options::hex, o); }},
        {"dword", "",
         "read, watch, write: D register pairs as signed 32-bit values, the low word in the "
         "first register; COUNT counts pairs.",
         [](Options &o, const std::string &, std::string &) {
             return setFlag(&Options::dword, o);
         }},
        {"type", "TYPE",
         "read, watch, write: what the words hold: int16 (default), uint16, or for D register "
         "pairs int32 (as --dword), uint32, float32 (IEEE 754 single, printed as the shortest "
         "text that reads back the same); COUNT counts pairs. Counters from C200 on are int32 or "
         "uint32.",
         [](Options &o, const std::string &v, std::string &why) {
             // A name that valueTypeNamed() knows but that is not a word type is dropped again, so
             // it ends in the same refusal as an unknown name.
             o.type = valueTypeNamed(v);
             if (o.type && !isWordType(*o.type))
                 o.type.reset();
             if (!o.type)
                 why = "bad type '" + v + "': give int16, uint16, int32, uint32 or float32";
             return o.type.has_value();
         }},
        {"word-order", "ORDER",
         "read, watch, write: which word of a register pair is in the first register: low-first "
         "(default, as the PLC keeps them) or high-first.",
         [](Options &o, const std::string &v, std::string &why) {
             o.wordOrder = wordOrderNamed(v);
             if (!o.wordOrder)
                 why = "bad word order '" + v + "': give low-first or high-first";
             return o.wordOrder.has_value();
         }},
        {"series", "SERIES",
         "FX1S, FX1N, FX2N or FX3U: the devices that exist and the most points a request "
         "carries (an FX1S takes fewer). Default FX3U.",
         [](Options &o, const std::string &v, std::string &why) {
             // The series is not optional in the options: without this row, or after a refusal,
             // the default stays.
             const auto se = device::seriesNamed(v);
             if (se)
                 o.series = *se;
             else
                 why = "bad series '" + v + "': give FX1S, FX1N, FX2N or FX3U";
             return se.has_value();
         }},
        {"csv", "", "watch: a header time,DEV,... and CSV rows; history: CSV with a header.",
         [](Options &o, const std::string &, std::string &) { return setFlag(&Options::csv, o); }},
        {"writes", "",
         "history: the recording's audit of writes instead of its samples: every write a door of "
         "the gateway was asked for, who asked, what was sent and the outcome.",
         [](Options &o, const std::string &, std::string &) {
             return setFlag(&Options::writes, o);
         }},
        {"interval", "MS",
         "watch, record: milliseconds from one cycle's start to the next. Default 0, as fast as "
         "the line allows.",
         millis(&Options::interval, "interval", 0, 86400000)},
        {"for", "SECONDS",
         "watch, record: stop after this many seconds (2.5 allowed). Default: until interrupted "
         "(Ctrl+C).",
         seconds(&Options::duration, "for")},
        {"on-change", "", "record: a point's sample only when its value or status changed.",
         [](Options &o, const std::string &, std::string &) {
             return setFlag(&Options::onChange, o);
         }},
        {"heartbeat", "SECONDS",
         "record --on-change: a point's sample at least every SECONDS even when it did not "
         "change; publish: an unchanged value sent again after this long (default: on change "
         "only).",
         seconds(&Options::heartbeat, "heartbeat")},
        {"since", "TIME",
         "history, plot: samples from this time on: ISO 8601 (2026-12-24T08:00, local time unless "
         "a zone is given), now, or -90s, -30m, -1h, -2d.",
         text(&Options::since)},
        {"until", "TIME", "history, plot: samples before this time.", text(&Options::until)},
        {"output", "OUT", "plot: the picture, OUT.png or OUT.svg.", text(&Options::output), 'o'},
        {"broker", "URL", "publish: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883).",
         publishText(&PublishOptions::broker)},
        {"topic", "PREFIX", "publish: topics PREFIX/<station>/<device>, and PREFIX/status.",
         publishText(&PublishOptions::topic)},
        {"qos", "0|1", "publish: the MQTT quality of service. Default 1.",
         publishText(&PublishOptions::qos)},
        {"queue", "MESSAGES", queueHelp.c_str(), publishText(&PublishOptions::queue)},
        {"db", "FILE",
         "publish: record every sample in this SQLite file and forward from it what the broker "
         "missed.",
         publishText(&PublishOptions::db)},
        {"username", "NAME", "publish: the user name for the broker.",
         publishText(&PublishOptions::username)},
        {"password-file", "FILE", "publish: the broker password, the first line of FILE.",
         publishText(&PublishOptions::passwordFile)},
        {"cafile", "FILE", "publish: trust the CA certificates in FILE (default: the system's).",
         publishText(&PublishOptions::cafile)},
        {"capath", "DIR", "publish: trust the CA certificates in DIR.",
         publishText(&PublishOptions::capath)},
        {"cert", "FILE", "publish: the client certificate.", publishText(&PublishOptions::cert)},
        {"key", "FILE", "publish: the client certificate's key.",
         publishText(&PublishOptions::key)},
        {"every-sample", "", "publish: every sample, not only changes.",
         [](Options &o, const std::string &, std::string &) {
             // Set by hand because setFlag() reaches members of Options, and this flag lies in the
             // publish options.
             o.publish.everySample = true;
             return true;
         }},
        {"writable", "POINT",
         "publish: PREFIX/<station>/<device>/set writes these points (runs allowed, "
         "repeatable); nothing else is written.",
         [](Options &o, const std::string &v, std::string &) {
             // Adds to the list instead of replacing it. The row is marked repeatable, so this
             // runs once for each value given, in the order of the command line.
             o.publish.writable.push_back(v);
             return true;
         },
         0, true},
    };
    return rows;
}

namespace {

// CLI11 takes every argument that starts with '-' for an option, a negative value too
// ("write D10 -5"). Such arguments are marked before parsing and the mark taken off after.
constexpr char kNegativeMark = '\x01';

// Takes a dash with a digit right after it: "-5" and the time "-90s" count, while "-o", "-" and
// "--type" do not. The cast is needed because isdigit() is undefined for negative char values.
bool looksNegative(const std::string &arg)
{
    return arg.size() > 1 && arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1]));
}

// Takes off one mark at most and passes other text unchanged, so it can be run over every value
// without knowing which ones were marked.
std::string unmarked(std::string s)
{
    if (!s.empty() && s[0] == kNegativeMark)
        s.erase(0, 1);
    return s;
}

// The help and version flags are added by hand, as they have no row: they end the program and set
// no option.
std::string helpText(const std::string &program)
{
    std::vector<help::Entry> entries = {{"-h, --help", "Displays help on commandline options."},
                                        {"-v, --version", "Displays version information."}};
    for (help::Entry &e : options::helpEntries(optionRows()))
        entries.push_back(std::move(e));
    // Measured after all the entries are in, so that both kinds line up; the "command" line at the
    // end uses the same width.
    const std::size_t width = help::nameWidth(entries);
    std::string text = "Usage: " + program + " [options] COMMAND [ARGS]\n" + kDescription +
                       commandsHelp() + kAfterCommands + "\n\nOptions:\n";
    for (const help::Entry &e : entries)
        text += help::wrapped(e.names, width, e.help);
    text += "\nArguments:\n" + help::wrapped("command", width, "What to do (above).");
    return text;
}

} // namespace

// The checks run in a fixed order: parse errors, unknown options, help, version, then the values.
// So "--help --timeout x" prints the help, although x is no number, while "--help --nosuch" is a
// usage error.
ParsedArgs parseArguments(const std::vector<std::string> &arguments)
{
    const std::string program = arguments.empty() ? "orvane-link" : arguments.front();
    ParsedArgs out;
    // Fills the shared result and returns a copy of it. Options applied before the error stay in
    // that copy, so the outcome has to be looked at before the options are used.
    auto usage = [&](const std::string &why) {
        out.outcome = ParsedArgs::Outcome::Usage;
        out.text = why;
        return out;
    };

    CLI::App app;
    // Called without a name, this removes CLI11's built-in help flag. Otherwise "-h,--help" could
    // not be added below as an ordinary flag that is counted after parsing.
    app.set_help_flag();
    app.allow_extras(); // unknown options are named below, as the user wrote them
    auto *help = app.add_flag("-h,--help");
    auto *helpAll = app.add_flag("--help-all"); // what older versions listed; it still answers
    auto *version = app.add_flag("-v,--version");
    std::vector<CLI::Option *> given;
    // Full size from the start: CLI11 keeps references to the elements, and growing the vector
    // later would leave them dangling.
    std::vector<std::string> values(optionRows().size());
    std::vector<std::vector<std::string>> repeated(optionRows().size());
    for (std::size_t i = 0; i < optionRows().size(); ++i) {
        const OptionRow &row = optionRows()[i];
        // Gives CLI11's form of a name, "-o,--output" for a row with a short name and "--port" for
        // one without.
        const std::string name =
            (row.shortName ? "-" + std::string(1, row.shortName) + "," : "") + "--" + row.name;
        // An empty value name makes the row a flag. A repeatable row collects into its own vector;
        // with any other, "--timeout 5 --timeout 9" means 9, where CLI11 would by default raise an
        // error.
        if (*row.valueName && row.repeatable)
            given.push_back(app.add_option(name, repeated[i]));
        else if (*row.valueName)
            given.push_back(app.add_option(name, values[i])
                                ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
        else
            given.push_back(app.add_flag(name));
    }
    // One list takes the command and its arguments, so options may stand before, between or after
    // them.
    std::vector<std::string> positional;
    app.add_option("command", positional);

    std::vector<std::string> marked;
    bool afterDashes = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string &a = arguments[i];
        // After "--" CLI11 takes everything as positional, so no mark is needed from there on.
        afterDashes = afterDashes || a == "--";
        marked.push_back(!afterDashes && looksNegative(a) ? kNegativeMark + a : a);
    }
    std::reverse(marked.begin(), marked.end()); // CLI11 takes a vector last argument first
    // The mismatch is first caught as its own type, as it is also a ParseError. Its option is
    // found by looking for each name in CLI11's message, and the first row that fits wins: "--for"
    // is also part of "--format", so the format row must stay ahead of it in the table.
    try {
        app.parse(marked);
    } catch (const CLI::ArgumentMismatch &e) {
        // The only mismatch an option here can have: its value is missing.
        for (std::size_t i = 0; i < given.size(); ++i)
            if (*optionRows()[i].valueName &&
                std::string(e.what()).find(given[i]->get_name()) != std::string::npos)
                return usage("Missing value after '" + given[i]->get_name() + "'.");
        return usage(e.what());
    } catch (const CLI::ParseError &e) {
        return usage(e.what());
    }
    for (const std::string &extra : app.remaining()) {
        if (extra == "--") // CLI11 keeps the end of the options among what it did not take
            continue;
        std::string name = extra;
        // "--baud=9600" is reported as 'baud'. The min() covers an argument made of dashes alone,
        // where the search finds nothing and the whole text is erased.
        name.erase(0, std::min(name.find_first_not_of('-'), name.size()));
        return usage("Unknown option '" + name.substr(0, name.find('=')) + "'.");
    }
    // Asked before the version, so "-v -h" prints the help.
    if (help->count() > 0 || helpAll->count() > 0) {
        out.outcome = ParsedArgs::Outcome::Help;
        out.text = helpText(program);
        return out;
    }
    if (version->count() > 0) {
        out.outcome = ParsedArgs::Outcome::Version;
        // The pieces are joined by the compiler, so ORVANE_VERSION has to be a string literal.
        out.text = "orvane-link " ORVANE_VERSION "\n";
        return out;
    }

    Options &o = out.options;
    std::string why;
    for (std::size_t i = 0; i < optionRows().size(); ++i) {
        // A row that was not given is left out, which keeps the default in the options.
        if (given[i]->count() == 0)
            continue;
        // A repeatable option applies each value in turn; any other, its last.
        const std::vector<std::string> each =
            optionRows()[i].repeatable ? repeated[i] : std::vector<std::string>{values[i]};
        // A flag has nothing in its values entry, so its apply runs once with an empty text. The
        // first refusal ends the reading.
        for (const std::string &v : each)
            if (!optionRows()[i].apply(o, unmarked(v), why))
                return usage(why);
    }
    // With no positional argument the command stays empty, and the command runner reports that.
    if (!positional.empty())
        o.command = unmarked(positional.front());
    // "write D10 -5" arrives here as "write", "D10" and the marked "-5"; the mark comes off and
    // the arguments become "D10" and "-5".
    for (std::size_t i = 1; i < positional.size(); ++i)
        o.args.push_back(unmarked(positional[i]));
    return out;
}

} // namespace orvane::cli
