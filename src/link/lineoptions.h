#pragma once

#include "common/optiontable.h"
#include "link/protocol.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The options that say how the PLC's port is set up, shared by every program that opens a line:
// each program makes its own options from these rows, so that the names, the help and what each
// value may be are the same everywhere.
namespace orvane {

// What the line options set.
struct LineSetup {
    wire::LineSettings line;
    wire::Protocol protocol;
};

// One line option, a row of the form every program's option table has (apply returns false,
// with the reason worded for a usage message and naming the option, for a value it does not
// take, and leaves the setup as it was).
using LineOptionRow = options::Row<LineSetup>;

// The line options, in the order a program's help lists them.
const std::vector<LineOptionRow> &lineOptionRows();

// A line option as a row of a program's own table, whose options carry the line and the framing
// as members named line and protocol.
template <class Target> options::Row<Target> lineRowFor(const LineOptionRow &row)
{
    return {row.name, row.valueName, row.help,
            [&row](Target &o, const std::string &v, std::string &why) {
                LineSetup setup{o.line, o.protocol};
                if (!row.apply(setup, v, why))
                    return false;
                o.line = setup.line;
                o.protocol = setup.protocol;
                return true;
            }};
}

// BAUD,PARITY,DATA,STOP, one of the settings an FX port takes; nothing, with the reason in why,
// for any other text.
std::optional<wire::LineSettings> parseFxLine(std::string_view text, std::string &why);

// A control format, 1 or 4; nothing, with the reason in why, for any other text.
std::optional<wire::ControlFormat> parseFormat(std::string_view text, std::string &why);

} // namespace orvane
