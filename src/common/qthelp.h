#pragma once

#include "common/help.h"
#include "common/optiontable.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QStringList>

// For the programs that read their options with Qt's parser: an option as the one help layout
// lists it, and an option table read through the parser. Header only, so that the core stays
// free of Qt.
namespace orvane::help {

inline Entry entryOf(const QCommandLineOption &option)
{
    const QStringList names = option.names();
    const bool hasShort = names.size() > 1 && names.first().size() == 1;
    return {optionNames(names.last().toStdString(), hasShort ? names.first().front().toLatin1() : 0,
                        option.valueName().toStdString()),
            option.description().toStdString()};
}

} // namespace orvane::help

namespace orvane::options {

// The parser's options of a table, in its order.
template <class Target> QList<QCommandLineOption> qtOptions(const std::vector<Row<Target>> &rows)
{
    QList<QCommandLineOption> out;
    for (const Row<Target> &row : rows) {
        QStringList names;
        if (row.shortName)
            names << QString(QLatin1Char(row.shortName));
        names << QString::fromLatin1(row.name);
        out << QCommandLineOption(names, QString::fromStdString(row.help),
                                  QString::fromLatin1(row.valueName));
    }
    return out;
}

// Applies what the parser found, row by row in the table's order: the last value of an option,
// every value of a repeatable one, an empty value for a flag. False, with the reason, at the
// first value a row does not take.
template <class Target>
bool applyParsed(const QCommandLineParser &parser, const QList<QCommandLineOption> &options,
                 const std::vector<Row<Target>> &rows, Target &target, std::string &why)
{
    for (qsizetype i = 0; i < options.size(); ++i) {
        const Row<Target> &row = rows[static_cast<std::size_t>(i)];
        if (!parser.isSet(options[i]))
            continue;
        QStringList values = parser.values(options[i]);
        if (!*row.valueName)
            values = QStringList{QString()};
        else if (!row.repeatable)
            values = QStringList{values.last()};
        for (const QString &v : values)
            if (!row.apply(target, v.toStdString(), why))
                return false;
    }
    return true;
}

} // namespace orvane::options
