#pragma once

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

// One line option. A row without a value name is a flag: apply gets an empty value when it is
// given. apply returns the reason, worded for a usage message and naming the option, for a value
// it does not take, and leaves the setup as it was; an empty text when it took the value.
struct LineOptionRow {
    const char *name;      // without the dashes: "line"
    const char *valueName; // "1|4", or empty for a flag
    std::string help;
    std::function<std::string(LineSetup &, const std::string &value)> apply;
};

// The line options, in the order a program's help lists them.
const std::vector<LineOptionRow> &lineOptionRows();

// BAUD,PARITY,DATA,STOP, one of the settings an FX port takes; nothing, with the reason in why,
// for any other text.
std::optional<wire::LineSettings> parseFxLine(std::string_view text, std::string &why);

// A control format, 1 or 4; nothing, with the reason in why, for any other text.
std::optional<wire::ControlFormat> parseFormat(std::string_view text, std::string &why);

} // namespace orvane
