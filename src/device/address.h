#pragma once

#include <string>
#include <string_view>

namespace orvane::device {

inline constexpr std::string_view kKindBit = "XYM";
inline constexpr std::string_view kKindWord = "D";
inline constexpr std::string_view kKindDword = "2D";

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
    bool blnMonitor = false;

    bool text2Enabled = true;
    bool setrstEnabled = false;
    bool framesShown = true;
    // The poll set (strDevNo, strPollCmd, strStateCmd, strReplyKind) was made by the last Enter
    // and no key has been typed into the address box since: the device that a write may target.
    bool applied = false;
    // The station text the poll set was built with.
    std::string appliedStation;
};

// Key-down in the address box, for every key.
void addressKeyDown(AddressState &s);

// Key press in the address box (and the click of the 32-bit box, as Enter). key is the typed
// character as typed, text the box's text before the key takes effect, station the station
// text, check1 whether the 32-bit box is checked. Returns true when Enter was handled, which
// selects the whole text of the box.
bool addressKeyPress(AddressState &s, std::string_view key, bool enter, std::string_view text,
                     std::string_view station, bool check1);

} // namespace orvane::device
