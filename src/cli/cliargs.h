#pragma once

#include "cli/commands.h"

#include <functional>
#include <string>
#include <vector>

// The command line of orvane-link, read by CLI11 into its options. The options are rows of one
// table (cliargs.cpp): each row names the option, its value and its help, and applies a given
// value to the options; the parser and the help text are both made from that table.
namespace orvane::cli {

struct ParsedArgs {
    enum class Outcome { Run, Help, Version, Usage } outcome = Outcome::Run;
    Options options;
    std::string text; // the help or version text, or the usage error
};

// One option of the table. A row without a value name is a flag: apply gets an empty value when
// it is given. apply returns false with the reason in why for a value it does not take; it runs
// only for options that were given, in the order of the table, after every other row was read.
struct OptionRow {
    const char *name;      // without the dashes: "port"
    const char *valueName; // "P", or empty for a flag
    const char *help;
    std::function<bool(Options &, const std::string &value, std::string &why)> apply;
    char shortName = 0;      // a one-letter name too ("-o"), or none
    bool repeatable = false; // every value given applies, in order, not only the last
};

// The options orvane-link takes, in the order --help lists them.
const std::vector<OptionRow> &optionRows();

// arguments as main() has them, the program name first.
ParsedArgs parseArguments(const std::vector<std::string> &arguments);

} // namespace orvane::cli
