#pragma once

#include "common/help.h"

#include <QCommandLineOption>
#include <QStringList>

// For the programs that read their options with Qt's parser: an option as the one help layout
// lists it. Header only, so that the core stays free of Qt.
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
