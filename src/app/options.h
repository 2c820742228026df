#pragma once

#include "app/language.h"
#include "link/protocol.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace orvane {

// What the command line and the environment ask of the window.
struct Options {
    QString language = i18n::kSourceLanguage; // one of i18n::languages()
    // The line and the framing the PLC is set up for (its D8120); 9600,N,8,1 in format 1 with
    // the sum unless asked otherwise.
    wire::LineSettings line;
    wire::Protocol protocol;
    // Where every frame sent and received is written, one a line; empty for none.
    QString traceFile;
};

inline constexpr int kExitUsage = 2;

// How the command line was read: the options to run with, or, for help, version and usage
// errors, the end of the program with its exit status and what it prints.
struct CommandLine {
    Options options;
    std::optional<int> exitCode;
    QString standardOutput;
    QString standardError;
};

// Reads the arguments (as QCoreApplication::arguments() gives them, the program first) and the
// environment. Needs no display, so that --help and --version answer anywhere.
CommandLine parseCommandLine(const QStringList &arguments, const QProcessEnvironment &environment);

} // namespace orvane
