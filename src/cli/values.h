#pragma once

#include "link/lineoptions.h"
#include "link/linkclock.h"
#include "link/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The texts a user gives orvane-link, read strictly: every function either returns what the text
// means or nothing, with the reason in `why`, worded for a usage message. No text is trimmed or
// guessed at, so what is refused here never turns into a request.
namespace orvane::cli {

// --port: Com1 to Com10 (either case) as the window numbers them, a device server's address
// tcp://HOST:PORT (checked here: a port out of range is refused), or a device path (any other
// text with a '/').
struct PortChoice {
    int com = 1;      // the port number, when no path is given
    std::string path; // the device, when given as a path
    bool operator==(const PortChoice &) const = default;
};
std::optional<PortChoice> parsePort(std::string_view text, std::string &why);

// --line and --format, read as every program's line options read them.
using orvane::parseFormat;
using orvane::parseFxLine;

// A whole number of milliseconds from min to max, in decimal digits only.
std::optional<LinkTime> parseMillis(std::string_view text, int min, int max, std::string &why);

// --for: seconds, a decimal number above 0 with up to three decimals ("10", "2.5").
std::optional<LinkTime> parseSeconds(std::string_view text, std::string &why);

} // namespace orvane::cli
