#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The one layout of every program's --help (the window, orvane-link, the simulated station):
// each option's names in a column as wide as the longest, its help wrapped beside them. The
// manual pages are made from this text, so the three read alike.
namespace orvane::help {

struct Entry {
    std::string names; // "-o, --output <file>"
    std::string help;
};

// The names of one option as the help lists them: "--line <BAUD,PARITY,DATA,STOP>",
// "-o, --output <file>", "--no-sum" (no value name: a flag).
std::string optionNames(std::string_view name, char shortName, std::string_view valueName);

// The width of the names' column: the longest names and one blank.
std::size_t nameWidth(const std::vector<Entry> &entries);

// One option's lines: the names in their column, the help beside them broken at blanks and at a
// newline of its own (a first line within 79 columns, the lines after it within 80).
std::string wrapped(const std::string &names, std::size_t nameWidth, const std::string &text);

// Every option's lines, in order, in one column width.
std::string optionList(const std::vector<Entry> &entries);

// "Usage: PROGRAM [options]", the description, and the options under "Options:".
std::string helpText(std::string_view program, std::string_view description,
                     const std::vector<Entry> &entries);

} // namespace orvane::help
