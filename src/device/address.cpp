#include "device/address.h"

#include "common/numbers.h"
#include "common/text.h"
#include "device/catalogue.h"
#include "link/protocol.h"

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
        showFrames(s);
        return false;
    }

    s.strDevice = s.strAddress.substr(0, first);
    s.text2Enabled = true;
    const std::string &d = s.strDevice;
    const std::string &n = s.strNumber;
    const double v = ValueOf(n);
    const DeviceType *type = deviceType(d);
    const WindowRule *rule = windowRule(d);
    using Numbering = WindowRule::Numbering;
    const bool accepted = type && rule &&
                          (rule->numbering == Numbering::Any ||
                           (rule->numbering == Numbering::Octal && isCanonicalOctal(n)) ||
                           (rule->numbering == Numbering::Decimal && isCanonicalDecimal(n))) &&
                          rule->accepts(v);

    if (accepted) {
        s.strDevNo = ZeroFill(n, static_cast<std::size_t>(type->fieldDigits));
        if (!type->word) {
            s.strPollCmd = cat({station, wire::kBitRead, d, s.strDevNo, "01"});
            s.strReplyKind = std::string(kKindBit);
            s.text2Enabled = false;
            s.setrstEnabled = true;
        } else if (!type->hasContact) {
            s.strPollCmd = cat({station, wire::kWordRead, d, s.strDevNo, check1 ? "02" : "01"});
            s.strReplyKind = std::string(check1 ? kKindDword : kKindWord);
            s.setrstEnabled = false;
        } else {
            s.strStateCmd = cat({station, wire::kBitRead, d, "S", s.strDevNo, "01"});
            s.strPollCmd = cat({station, wire::kWordRead, d, "N", s.strDevNo, "01"});
            s.strReplyKind =
                std::string(d == "C" && isWideCounterNumber(v) ? kKindDword : kKindWord);
            s.setrstEnabled = true;
        }
    }
    if (accepted) {
        s.blnMonitor = true;
        s.hasPollSet = true;
        s.appliedText = s.strAddress;
        s.appliedStation = std::string(station);
        s.appliedDevice = d;
        s.appliedNumber = n;
    }
    s.framesShown = false;
    return true;
}

} // namespace orvane::device
