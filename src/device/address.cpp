/*
 * Turns what is typed in the address box into the poll commands and the reply kind the monitor
 * works with. A key-down stops monitoring, a plain key press copies the text into the state, and
 * Enter checks the address against the catalogue's device type and the window's own rule. Only an
 * accepted address builds new commands and renews the applied fields; a refused one leaves the
 * earlier poll set standing.
 */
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
                     std::string_view station, bool check1, const wire::Protocol &protocol)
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
    // The numbering is tested on the text and the limits on the number: Y18 reads as 18, well
    // under the bound, and only the octal test refuses it.
    const bool accepted = type && rule &&
                          (rule->numbering == Numbering::Any ||
                           (rule->numbering == Numbering::Octal && isCanonicalOctal(n)) ||
                           (rule->numbering == Numbering::Decimal && isCanonicalDecimal(n))) &&
                          rule->accepts(v);

    if (accepted) {
        s.strDevNo = ZeroFill(n, static_cast<std::size_t>(type->fieldDigits));
        using wire::Command;
        // Every poll reads one point, but a register pair: two words.
        auto read = [&](Command command, std::string_view head, int count) {
            return *protocol.deviceBody(station, command, cat({d, head, s.strDevNo}), count);
        };
        if (!type->word) {
            s.strPollCmd = read(Command::BitRead, "", 1);
            s.strReplyKind = std::string(kKindBit);
            s.pollWidth = PollWidth::Bit;
            s.text2Enabled = false;
            s.setrstEnabled = true;
        } else if (!type->hasContact) {
            // A checked 32-bit box makes one value of two registers, so the count is 2.
            s.strPollCmd = read(Command::WordRead, "", check1 ? 2 : 1);
            s.strReplyKind = std::string(check1 ? kKindDword : kKindWord);
            s.pollWidth = check1 ? PollWidth::Dword : PollWidth::Word;
            s.setrstEnabled = false;
        } else {
            s.strStateCmd = read(Command::BitRead, "S", 1);
            s.strPollCmd = read(Command::WordRead, "N", 1);
            // A counter from C200 on is one point of 32 bits, so the count above stays 1 and only
            // the decoding width changes; C199 is still a word.
            const bool wide = d == "C" && isWideCounterNumber(v);
            s.strReplyKind = std::string(wide ? kKindDword : kKindWord);
            s.pollWidth = wide ? PollWidth::Dword : PollWidth::Word;
            s.setrstEnabled = true;
        }
    }
    // Written together from one Enter, so that text, station and device describe the commands just
    // built.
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
