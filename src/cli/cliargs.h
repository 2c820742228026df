#pragma once

#include "cli/commands.h"
#include "common/optiontable.h"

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

// One option of the table (the rows of every program have this form): apply runs only for
// options that were given, in the order of the table, after every other row was read.
using OptionRow = options::Row<Options>;

// The options orvane-link takes, in the order --help lists them.
const std::vector<OptionRow> &optionRows();

// arguments as main() has them, the program name first.
ParsedArgs parseArguments(const std::vector<std::string> &arguments);

} // namespace orvane::cli
