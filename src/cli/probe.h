#pragma once

#include "link/linkclock.h"
#include "link/protocol.h"

#include <string>
#include <string_view>
#include <vector>

// The search for a PLC: which line settings and framings are tried in which order, how long each
// try waits, and how a station found is reported.
namespace orvane::cli {

struct ProbeSetting {
    wire::LineSettings line;
    wire::Protocol protocol;
    bool operator==(const ProbeSetting &) const = default;
    // "19200,E,7,1 format 1 with sum"
    std::string text() const;
};

// Every line setting of an FX port with every framing (format 1 and 4, with and without the sum),
// each once, the given one first. The rest come in order of how often a link is set up so: the
// two common character formats (8,N,1 and 7,E,1) at 9600 and 19200 baud with the sum first, then
// those two formats at every rate and with every framing, then everything else; within each group
// by the order of wire::fxLineSettings() and then format 1 before 4, the sum before none.
std::vector<ProbeSetting> probeOrder(const wire::LineSettings &line,
                                     const wire::Protocol &protocol);

// A probe only asks for things that change nothing in the PLC: its type, else D8000 (the watchdog
// register every series has), else the loop-back test.
enum class ProbeAsk { Type, D8000, LoopBack };

// How long one try of the sweep waits for its answer: the request and the reply at the line's
// speed, kSpareChars more characters, and kScanAllowance for the PLC to get to the request in its
// scan. A try whose answer has not begun by the time its first character could have come (the
// request, one character and the same margins) ends there: most tries of a search meet silence,
// and at the low rates the reply is as long again as the request. The default setting's sixteen
// stations then take under a second, and a PLC with an ordinary scan time still answers in time.
inline constexpr int kSpareChars = 2;
inline constexpr LinkTime kScanAllowance = std::chrono::milliseconds(30);
struct SweepLimits {
    LinkTime firstChar;
    LinkTime whole;
};
SweepLimits sweepLimits(const ProbeSetting &setting, ProbeAsk ask);

// The body and the data characters of the reply of each ask.
std::string probeBody(std::string_view station, ProbeAsk ask);
std::size_t probeDataChars(ProbeAsk ask);

// "D8120=H6081 on RS-485/RS-422, H6881 on RS-232C": the value that makes a PLC's port speak this
// setting (interface bits 00 for RS-485 and RS-422 boards, 10 for RS-232C).
std::string d8120Text(const ProbeSetting &setting);

// "station 05 at 19200,E,7,1 format 1 with sum: FX3U (F3); D8120=H6096 on RS-485/RS-422, H6896
// on RS-232C", without a line end.
std::string foundText(std::string_view station, const ProbeSetting &setting,
                      std::string_view identity);

// The series named by a type code: "FX3U (F3)", or "unknown (XX)" for a code no series has.
std::string typeText(std::string_view code);

} // namespace orvane::cli
