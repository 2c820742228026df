/*
 * Turns the texts of the line options into line and framing settings. Each row of the table pairs
 * its help with an apply function, which changes the LineSetup only once the value has been
 * accepted; a refused value leaves the reason in why and returns false. Rates and defaults in the
 * help come from the wire types themselves, so the help follows a change made there.
 */
#include "link/lineoptions.h"

namespace orvane {

namespace {

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// Uses the first and last rates, so the list must not be empty and must ascend for this to read as
// a range.
std::string baudRange()
{
    return std::to_string(wire::fxBaudRates().front()) + " to " +
           std::to_string(wire::fxBaudRates().back());
}

std::string baudList()
{
    const std::vector<int> &rates = wire::fxBaudRates();
    std::string text;
    for (std::size_t i = 0; i < rates.size(); ++i)
        text += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string(rates[i]);
    return text;
}

} // namespace

std::optional<wire::LineSettings> parseFxLine(std::string_view text, std::string &why)
{
    const auto line = wire::parseLineSettings(text);
    // A text may parse and still not be a setting the port takes; both cases get the same message.
    // On success why is left untouched.
    if (line && line->isFxSetting())
        return line;
    why = "bad line setting " + quoted(text) +
          ": give BAUD,PARITY,DATA,STOP as an FX port takes them: " + baudList() +
          " baud, parity N, E or O, 7 or 8 data bits, 1 or 2 stop bits (e.g. " +
          wire::LineSettings{}.text() + ")";
    return std::nullopt;
}

std::optional<wire::ControlFormat> parseFormat(std::string_view text, std::string &why)
{
    if (text == "1")
        return wire::ControlFormat::Format1;
    if (text == "4")
        return wire::ControlFormat::Format4;
    why = "bad format " + quoted(text) + ": give 1 or 4";
    return std::nullopt;
}

const std::vector<LineOptionRow> &lineOptionRows()
{
    // A default-constructed protocol, read only for the defaults quoted in the help; it must be
    // initialised before the rows that use it.
    static const wire::Protocol framing;
    // Built once, on the first call, and kept until the program ends, so the row reference that
    // lineRowFor captures stays valid.
    static const std::vector<LineOptionRow> rows = {
        {"line", "baud,parity,data,stop",
         "The serial line as the PLC is set up for it (D8120): BAUD,PARITY,DATA,STOP, " +
             baudRange() + " baud, parity N, E or O, 7 or 8 data bits, 1 or 2 stop bits. Default " +
             wire::LineSettings{}.text() + ".",
         [](LineSetup &s, const std::string &v, std::string &why) {
             const auto line = parseFxLine(v, why);
             if (line)
                 s.line = *line;
             else
                 why = "--line: " + why;
             return line.has_value();
         }},
        {"format", "1|4",
         "The control format of the dedicated protocol: 1, or 4 (every frame ends in CR LF). "
         "Default " +
             std::to_string(int(framing.format)) + ".",
         [](LineSetup &s, const std::string &v, std::string &why) {
             const auto format = parseFormat(v, why);
             if (format)
                 s.protocol.format = *format;
             else
                 why = "--format: " + why;
             return format.has_value();
         }},
        {"no-sum", "", "Frames carry no sum check (the PLC's D8120 has the sum check off).",
         [](LineSetup &s, const std::string &, std::string &) {
             s.protocol.sum = false;
             return true;
         }},
        {"message-wait", "0-F",
         "The wait digit of every request, 0 to F: the PLC waits that many tens of milliseconds "
         "before it answers, and the reply limit grows by as much. Default " +
             std::string(1, framing.waitDigit()) + ".",
         [](LineSetup &s, const std::string &v, std::string &why) {
             const auto wait = wire::parseMessageWait(v);
             // Tests whether a value came back, not whether it is zero, so the digit 0 is
             // accepted. The parser takes no why, so the whole reason is worded here.
             if (!wait) {
                 why = "--message-wait: bad message wait " + quoted(v) +
                       ": give one hexadecimal digit, 0 to F";
                 return false;
             }
             s.protocol.messageWait = *wait;
             return true;
         }},
    };
    return rows;
}

} // namespace orvane
