/*
 * Lays out an option list as plain text: helpText puts the usage line and the description on top,
 * and optionList measures one column width over the whole list before it wraps each entry to that
 * width, so the help texts line up. Widths are counted in bytes, and nothing is kept between
 * calls.
 */
#include "common/help.h"

#include <algorithm>
#include <cctype>

namespace orvane::help {

std::string optionNames(std::string_view name, char shortName, std::string_view valueName)
{
    // A shortName of 0 means there is none, so the text starts directly with the dashes of the
    // long name.
    std::string names = shortName ? std::string("-") + shortName + ", " : std::string();
    names += "--";
    names += name;
    if (!valueName.empty())
        names += " <" + std::string(valueName) + ">";
    return names;
}

std::size_t nameWidth(const std::vector<Entry> &entries)
{
    // An empty list gives 1, so wrapped's sections of the names are never of zero length when the
    // width comes from here.
    std::size_t width = 0;
    for (const Entry &e : entries)
        width = std::max(width, e.names.size());
    return width + 1;
}

std::string wrapped(const std::string &names, std::size_t nameWidth, const std::string &text)
{
    const std::string indent = "  ";
    // What is left for the help after the indent, the column and one blank: with nameWidth 20 it
    // is 79 - 23 = 56.
    const std::size_t max = 79 - (indent.size() + nameWidth + 1);
    std::string out;
    std::size_t nameAt = 0;
    // Hands out the next nameWidth bytes of the names and moves nameAt on. Once the names are used
    // up it gives an empty text, which the padding below turns into a blank column, so that
    // further help lines stay aligned. The min keeps substr from throwing.
    auto nameSection = [&] {
        std::string s = names.substr(std::min(nameAt, names.size()), nameWidth);
        nameAt += s.size();
        return s;
    };
    std::size_t lineStart = 0;
    std::size_t x = 0;
    bool haveBreak = false;
    std::size_t lastBreak = 0;
    const std::size_t len = text.size();
    for (std::size_t i = 0; i < len; ++i) {
        ++x;
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            haveBreak = true;
            lastBreak = i;
        }
        std::size_t breakAt = 0;
        std::size_t next = 0;
        bool breakHere = true;
        if (x > max && haveBreak) {
            // The line has grown past max, so it ends at the last blank seen, and that blank is
            // dropped.
            breakAt = lastBreak;
            next = lastBreak + 1;
        } else if ((x > max - 1 && !haveBreak) || i == len - 1) {
            // With no blank to break at, the word itself is cut once x reaches max; the end of the
            // text closes its line here too.
            breakAt = i + 1;
            next = breakAt;
        } else if (c == '\n') {
            breakAt = i;
            next = i + 1;
        } else {
            breakHere = false;
        }
        if (!breakHere)
            continue;
        std::string name = nameSection();
        name.resize(std::max(name.size(), nameWidth), ' ');
        out += indent + name + ' ' + text.substr(lineStart, breakAt - lineStart) + '\n';
        x = 0;
        haveBreak = false;
        lineStart = next;
        // Drops one blank at the start of the new line, such as the one after a word that was cut
        // exactly at its end.
        if (lineStart < len && std::isspace(static_cast<unsigned char>(text[lineStart])))
            ++lineStart;
        i = lineStart;
    }
    // Names longer than their help get lines of their own; this also prints the names when the
    // help is empty.
    while (nameAt < names.size())
        out += indent + nameSection() + '\n';
    return out;
}

std::string optionList(const std::vector<Entry> &entries)
{
    const std::size_t width = nameWidth(entries);
    std::string out;
    for (const Entry &e : entries)
        out += wrapped(e.names, width, e.help);
    return out;
}

std::string helpText(std::string_view program, std::string_view description,
                     const std::vector<Entry> &entries)
{
    return "Usage: " + std::string(program) + " [options]\n" + std::string(description) +
           "\n\nOptions:\n" + optionList(entries);
}

} // namespace orvane::help
