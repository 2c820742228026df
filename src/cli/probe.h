#pragma once

#include "cli/session.h"
#include "link/linkclock.h"
#include "link/protocol.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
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
//
// A station may take longer than that to answer: its scan time and the message wait together
// reach kSlowestAnswer. Its answer then comes during a later try, or after the last try of the
// line setting, and is credited to the station it names wherever it lands (ProbeHearing): before
// the port changes to another line setting, the probe listens until the last try's late answer
// would be whole. A station known to be there is asked with that whole allowance at once.
inline constexpr int kSpareChars = 2;
inline constexpr LinkTime kScanAllowance = std::chrono::milliseconds(30);
inline constexpr LinkTime kSlowestAnswer = std::chrono::milliseconds(200);
struct SweepLimits {
    LinkTime firstChar;
    LinkTime whole;
    LinkTime late; // a slow station's whole answer
};
SweepLimits sweepLimits(const ProbeSetting &setting, ProbeAsk ask);

inline constexpr int kProbeStations = 16;

// The least time a sweep over these settings takes when nothing answers: every station's
// first-character limit, and at each change of line setting (and at the end) the wait for the
// last try's late answer. Settings the port does not take are left out.
LinkTime silentSweepTime(const std::vector<ProbeSetting> &order,
                         const std::function<bool(const wire::LineSettings &)> &taken = {});

// The framings to try at a line where a station refused the given one as a protocol error
// (NAK 03h): the other three, format 1 before 4, the sum before none.
std::vector<wire::Protocol> otherFramings(const wire::Protocol &refused);

// One request of the probe: to which station, at which setting, asking what.
struct ProbeTry {
    std::string station;
    ProbeSetting setting;
    ProbeAsk ask = ProbeAsk::Type;
    bool operator==(const ProbeTry &) const = default;
};

// What came back on one line setting, read as the replies it holds, each credited to the try it
// answers. A reply names its station, and each station has at most one ask outstanding at a time,
// so a valid reply answers the latest try to the station it names whose framing it is valid in,
// whenever it arrives: a slow station's answer that lands during another station's try is still
// the slow station's. Bytes that begin no reply to any try, or break off a reply, are stray: they
// come from something at another character format or speed. CR and LF between replies are not
// stray, they end a format 4 station's frames (a refusal read by format 1's length leaves them).
class ProbeHearing {
public:
    struct Credit {
        ProbeTry answered;
        Reply reply; // Data or Nak
    };

    // A request went out.
    void sent(const ProbeTry &t);
    // Characters came back: the replies they complete, in the order they came.
    std::vector<Credit> heard(std::string_view bytes);
    // Whether stray characters came since the last call.
    bool takeStray() { return std::exchange(m_stray, false); }
    // The port changes to another line setting: nothing sent before can be heard any more.
    void clear();

private:
    struct Sent {
        ProbeTry t;
        bool answered = false;
    };
    std::vector<Sent> m_tries;
    std::string m_buffer;
    std::size_t m_at = 0;
    bool m_stray = false;
};

// The body and the data characters of the reply of each ask.
std::string probeBody(std::string_view station, ProbeAsk ask, const wire::Protocol &protocol = {});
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
