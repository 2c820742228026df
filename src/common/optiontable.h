#pragma once

#include "common/help.h"

#include <functional>
#include <string>
#include <vector>

// A program's options as one table: each row names the option, its value and its help, and
// applies a given value to what the program runs with. The parser and the help are both made
// from the table, so that a row is all there is to an option.
namespace orvane::options {

template <class Target> struct Row {
    const char *name;      // without the dashes: "port"
    const char *valueName; // "P", or empty for a flag
    std::string help;
    // Applies a given value (empty for a flag); false, with the reason in why, for a value it
    // does not take. Runs only for options that were given, in the order of the table.
    std::function<bool(Target &, const std::string &value, std::string &why)> apply;
    char shortName = 0;      // a one-letter name too ("-o"), or none
    bool repeatable = false; // every value given applies, in order, not only the last
};

// The rows as the one help layout lists them.
template <class Target> std::vector<help::Entry> helpEntries(const std::vector<Row<Target>> &rows)
{
    std::vector<help::Entry> entries;
    for (const Row<Target> &row : rows)
        entries.push_back({help::optionNames(row.name, row.shortName, row.valueName), row.help});
    return entries;
}

} // namespace orvane::options
