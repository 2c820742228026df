#pragma once

#include "device/address.h"
#include "link/protocol.h"

#include <optional>
#include <string>
#include <string_view>

// Requests that change the station, and the judging of their outcomes. Nothing here talks to
// the port or shows anything.
namespace orvane::actions {

// Device numbers above 7999 are the system's special registers and relays.
bool isSystemParameter(std::string_view strDevNo);

// Whether a write may target the polled device: an address has been accepted, the address box
// still shows its text and the station text is the one its poll set was built for.
bool writeTargetsPolledDevice(const device::AddressState &s, std::string_view addressText,
                              std::string_view station);

// The value box's key press switches monitoring off for a register below 1000, or a timer or
// counter below 256, given in canonical form.
bool valueKeyStopsMonitoring(std::string_view strDevice, std::string_view strNumber);

struct ValueWrite {
    std::string devNo; // strDevNo recomputed from strNumber
    std::string body;
};

// The word write for the value box's text; nothing when the value is refused: a text the box
// cannot mean (not a whole decimal number in decimal mode; not one to eight hexadecimal digits
// in hexadecimal mode; an empty box means 0) or a value outside the range of its width.
std::optional<ValueWrite> planValueWrite(std::string_view strDevice, std::string_view strNumber,
                                         std::string_view text, bool decimal, bool check1,
                                         std::string_view station,
                                         const wire::Protocol &protocol = {});

// The bit write for the button's caption: "SET" switches on, "RESET" off; a timer or counter
// writes its contact. Nothing for any other caption or device.
std::optional<std::string> bitWriteBody(std::string_view strDevice, std::string_view strDevNo,
                                        std::string_view strReplyKind, std::string_view caption,
                                        std::string_view station,
                                        const wire::Protocol &protocol = {});

inline constexpr std::string_view kRunCaption = "PLC运行";
inline constexpr std::string_view kStopCaption = "PLC停止";

struct RunStop {
    std::string body;
    std::string nextCaption;
};
RunStop runStopRequest(std::string_view caption, std::string_view station,
                       const wire::Protocol &protocol = {});

enum class RunStopOutcome { CommError, Changed, Refused };
RunStopOutcome judgeRunStop(std::string_view received, std::string_view station,
                            const wire::Protocol &protocol = {});

enum class LoopOutcome { Normal, Mismatch };
LoopOutcome judgeLoopEcho(std::string_view received, std::string_view station);

} // namespace orvane::actions
