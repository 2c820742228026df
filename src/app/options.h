#pragma once

#include "app/language.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace orvane {

// What the command line and the environment ask of the window.
struct Options {
    QString language = i18n::kSourceLanguage; // one of i18n::languages()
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
