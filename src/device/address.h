#pragma once

#include "link/protocol.h"

#include <string>
#include <string_view>

namespace orvane::device {

// The reply kinds the window's state variable strReplyKind names.
inline constexpr std::string_view kKindBit = "XYM";
inline constexpr std::string_view kKindWord = "D";
inline constexpr std::string_view kKindDword = "2D";

// What a poll reads: one bit, a 16-bit value or a 32-bit value; nothing before any address.
enum class PollWidth { None, Bit, Word, Dword };

// What the address box and the 32-bit box decide: the window's state variables that address
// entry writes, and the states of the controls it changes.
struct AddressState {
    std::string strKey;
    std::string strAddress;
    std::string strNumber;
    std::string strDevice;
    std::string strDevNo;
    std::string strPollCmd;
    std::string strStateCmd;
    std::string strReplyKind;
    PollWidth pollWidth = PollWidth::None; // the width strReplyKind names
    bool blnMonitor = false;

    bool text2Enabled = true;
    bool setrstEnabled = false;
    bool framesShown = true;
    // The last accepted address: the poll set (strDevNo, strPollCmd, strStateCmd, strReplyKind)
    // was built from it. The monitor decodes by its device, and a write may go only to it, while
    // the address box still shows its text and the station box the station it was built with.
    bool hasPollSet = false;
    std::string appliedText;
    std::string appliedStation;
    std::string appliedDevice;
    std::string appliedNumber;
};

// Key-down in the address box, for every key.
void addressKeyDown(AddressState &s);

// Key press in the address box (and the click of the 32-bit box, as Enter). key is the typed
// character as typed, text the box's text before the key takes effect, station the station
// text, check1 whether the 32-bit box is checked. Returns true when Enter was handled, which
// selects the whole text of the box.
bool addressKeyPress(AddressState &s, std::string_view key, bool enter, std::string_view text,
                     std::string_view station, bool check1, const wire::Protocol &protocol = {});

} // namespace orvane::device
