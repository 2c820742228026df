#include "device/address.h"

#include "common/numbers.h"
#include "common/text.h"
#include "link/frame.h"

namespace orvane::device {

namespace {

void showFrames(AddressState &s)
{
    s.framesShown = true;
}

} // namespace

void addressKeyDown(AddressState &s)
{
    s.setrstEnabled = false;
    s.blnMonitor = false;
    s.applied = false;
    showFrames(s);
}

bool addressKeyPress(AddressState &s, std::string_view key, bool enter, std::string_view text,
                     std::string_view station, bool check1)
{
    s.strKey = std::string(key);
    s.strAddress = std::string(text);
    const std::size_t first = firstCharLength(s.strAddress);
    if (s.strAddress.size() > first)
        s.strNumber = s.strAddress.substr(first);
    if (!enter) {
        s.blnMonitor = false;
        s.applied = false;
        showFrames(s);
        return false;
    }

    s.strDevice = s.strAddress.substr(0, first);
    s.text2Enabled = true;
    const std::string &d = s.strDevice;
    const std::string &n = s.strNumber;
    const double v = ValueOf(n);
    const bool decimal = isCanonicalDecimal(n);
    bool accepted = false;

    if (d == "X" || (d == "Y" && isCanonicalOctal(n) && v < 178) ||
        (d == "M" && decimal && (v < 1536 || (v > 7999 && v < 8256)))) {
        s.strDevNo = ZeroFill(n, 4);
        s.strPollCmd = cat({station, wire::kBitRead, d, s.strDevNo, "01"});
        s.strReplyKind = std::string(kKindBit);
        s.text2Enabled = false;
        s.setrstEnabled = true;
        accepted = true;
    }
    if (d == "D" && decimal && (v < 1000 || (v > 7999 && v < 8256))) {
        s.strDevNo = ZeroFill(n, 4);
        s.strPollCmd = cat({station, wire::kWordRead, d, s.strDevNo, check1 ? "02" : "01"});
        s.strReplyKind = std::string(check1 ? kKindDword : kKindWord);
        s.setrstEnabled = false;
        accepted = true;
    }
    if ((d == "T" || d == "C") && decimal && v < 256) {
        s.strDevNo = ZeroFill(n, 3);
        s.strStateCmd = cat({station, wire::kBitRead, d, "S", s.strDevNo, "01"});
        s.strPollCmd = cat({station, wire::kWordRead, d, "N", s.strDevNo, "01"});
        s.strReplyKind = std::string(d == "C" && v > 199 ? kKindDword : kKindWord);
        s.setrstEnabled = true;
        accepted = true;
    }
    if (accepted) {
        s.blnMonitor = true;
        s.applied = true;
        s.appliedStation = std::string(station);
    } else {
        s.applied = false;
    }
    s.framesShown = false;
    return true;
}

} // namespace orvane::device
