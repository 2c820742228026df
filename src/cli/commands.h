#pragma once

#include "cli/publishoptions.h"
#include "cli/values.h"
#include "common/valuetype.h"
#include "device/catalogue.h"
#include "link/commport.h"
#include "link/protocol.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The commands of orvane-link over any port and clock: the program's main() gives it the real
// serial port and the steady clock, the tests a scripted or simulated one.
namespace orvane::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // the PLC refused, or answered something else
inline constexpr int kExitUsage = 2;    // bad command line, or a write not confirmed
inline constexpr int kExitNoAnswer = 3; // no answer, or the port could not be opened

inline constexpr LinkTime kDefaultTimeout = std::chrono::seconds(1);

struct Options {
    PortChoice port;
    std::string station = "00";
    wire::LineSettings line;
    wire::Protocol protocol;
    std::optional<LinkTime> timeout; // the reply limit when given
    bool trace = false;
    bool yes = false;
    bool hex = false;
    bool dword = false;
    std::optional<ValueType> type;                  // --type
    std::optional<WordOrder> wordOrder;             // --word-order
    device::Series series = device::kDefaultSeries; // its devices and request limits
    bool csv = false;
    std::optional<LinkTime> interval;
    std::optional<LinkTime> duration;  // watch --for
    bool onChange = false;             // record --on-change
    std::optional<LinkTime> heartbeat; // record --heartbeat
    std::string since, until;          // history, plot: as given, read against the wall clock
    bool writes = false;               // history --writes: the audit of writes
    std::string output;                // plot -o
    PublishOptions publish;
    std::string command;
    std::vector<std::string> args;
};

// What a command may touch besides the port and the clock.
struct Io {
    std::function<void(std::string_view)> out; // standard output
    std::function<void(std::string_view)> err; // standard error
    // Asks a yes/no question on the terminal and returns the answer. Empty when there is no
    // terminal to ask on (standard input or standard error is not one).
    std::function<bool(const std::string &question)> confirm;
    // Standard error is a terminal: the probe shows its progress there.
    bool progress = false;
    // SIGINT or SIGTERM came: a watch or a probe ends cleanly.
    std::function<bool()> stopRequested;
    // The wall clock, for the time stamps of watch rows.
    std::function<std::chrono::system_clock::time_point()> wallClock;
    // Where --trace lines go (standard error); false when a line could not be written. Unset,
    // they go to err.
    std::function<bool(std::string_view)> trace;
};

// The commands and the options each one takes, for the help text.
std::string commandsHelp();

// Runs the command: checks it and its arguments (usage errors before the port is opened),
// confirms a write, opens the port (its number from the options; main() points a device path at
// it), and does the exchanges. Returns the exit status; messages go to io.err.
int run(const Options &options, CommPort &port, LinkClock &clock, Io &io);

} // namespace orvane::cli
