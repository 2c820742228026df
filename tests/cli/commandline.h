#pragma once

#include <QStringList>
#include <string>
#include <vector>

namespace orvane::test {

// A command line of orvane-link as its main() hands it on: the program name, then the arguments.
inline std::vector<std::string> commandLine(const QStringList &args)
{
    std::vector<std::string> line{"orvane-link"};
    for (const QString &a : args)
        line.push_back(a.toStdString());
    return line;
}

} // namespace orvane::test
