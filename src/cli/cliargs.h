#pragma once

#include "cli/commands.h"

#include <QStringList>
#include <optional>
#include <string>

// The command line as Qt reads it, into the options of orvane-link.
namespace orvane::cli {

struct ParsedArgs {
    enum class Outcome { Run, Help, Version, Usage } outcome = Outcome::Run;
    Options options;
    std::string text; // the help or version text, or the usage error
};

// arguments as main() has them, the program name first.
ParsedArgs parseArguments(const QStringList &arguments);

} // namespace orvane::cli
