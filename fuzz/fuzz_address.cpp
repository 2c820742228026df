// Address entry: the input is a script, one action a line.
//   k                      key-down in the address box
//   e<station>|<text>      Enter with the 32-bit box clear; E the same with it checked
//   p<station>|<text>|<key> any other key press (also any other first character)
// Every action is checked against the rules restated here, on one state that lives through the
// whole script, so stale fields left by earlier actions are part of what is fuzzed.
#include "check.h"
#include "common/numbers.h"
#include "device/address.h"

#include <cstdint>
#include <string>

using namespace orvane;
using device::AddressState;
using fuzz::takeField;

namespace {

// Gives the length in bytes of the leading UTF-8 character: the first byte plus the continuation
// bytes (10xxxxxx) after it. It does not validate, so a stray continuation byte at the front
// counts as a start. "D100" gives 1, a two-byte letter before "100" gives 2, and empty text gives
// 0.
std::size_t firstChar(std::string_view s)
{
    if (s.empty())
        return 0;
    std::size_t n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

// Compares the fields that only an accepted Enter may change. strDevice and strNumber are left out
// because a refused Enter updates them too.
bool samePollSet(const AddressState &a, const AddressState &b)
{
    return a.strDevNo == b.strDevNo && a.strPollCmd == b.strPollCmd &&
           a.strStateCmd == b.strStateCmd && a.strReplyKind == b.strReplyKind &&
           a.hasPollSet == b.hasPollSet && a.appliedText == b.appliedText &&
           a.appliedStation == b.appliedStation && a.appliedDevice == b.appliedDevice &&
           a.appliedNumber == b.appliedNumber;
}

bool accepts(std::string_view d, const std::string &n)
{
    const double v = ValueOf(n);
    const bool decimal = n == NumText(v);
    // The digits are read as octal here, while the limit for Y below compares v, the value of the
    // same text without the "&o" prefix.
    const bool octal = n == OctText(ValueOf("&o" + n));
    // X takes any number text, even non-ASCII or overlong, so checkAccepted cannot assume that n
    // is made of digits.
    if (d == "X")
        return true;
    if (d == "Y")
        return octal && v < 178;
    if (d == "M")
        return decimal && (v < 1536 || (v > 7999 && v < 8256));
    if (d == "D")
        return decimal && (v < 1000 || (v > 7999 && v < 8256));
    if (d == "T" || d == "C")
        return decimal && v < 256;
    return false;
}

// Rebuilds the expected command from its parts. Station "00", device D, number "100" and check1
// set must give "00FFWR0D010002", whose middle field is "D0100".
void checkAccepted(const AddressState &s, std::string_view d, const std::string &n,
                   std::string_view station, bool check1)
{
    const bool bit = d == "X" || d == "Y" || d == "M";
    const bool timerCounter = d == "T" || d == "C";
    const std::size_t width = timerCounter ? 3 : 4;

    // Must come before the substr below, which throws if the station is longer than the command.
    FUZZ_CHECK(s.strPollCmd.starts_with(station));
    const std::string_view rest = std::string_view(s.strPollCmd).substr(station.size());
    // Five characters of command and two of count; without this check the unsigned size() - 7
    // could wrap around.
    FUZZ_CHECK(rest.size() >= 7);
    FUZZ_CHECK(rest.substr(0, 5) == (bit ? "FFBR0" : "FFWR0"));
    FUZZ_CHECK(rest.substr(rest.size() - 2) == (d == "D" && check1 ? "02" : "01"));
    const std::string_view field = rest.substr(5, rest.size() - 7);
    // Counted in characters, not bytes, because an X number may hold multi-byte text. For
    // malformed text the count means nothing, so it is skipped.
    if (fuzz::isValidUtf8(n))
        FUZZ_CHECK(fuzz::utf8Length(field) == 5);
    if (fuzz::isAscii(n)) {
        // Last `width` characters of zeros and the number.
        const std::string padded = std::string(width, '0') + n;
        // With width 4, "12" becomes "0012" and "12345" is cut to "2345".
        const std::string devNo = padded.substr(padded.size() - width);
        FUZZ_CHECK(s.strDevNo == devNo);
        FUZZ_CHECK(field.size() == 5);
    }
    FUZZ_CHECK(field == std::string(d) + (timerCounter ? "N" : "") + s.strDevNo);
    if (timerCounter)
        FUZZ_CHECK(s.strStateCmd ==
                   std::string(station) + "FFBR0" + std::string(d) + "S" + s.strDevNo + "01");

    // A counter above 199 replies as "2D" although its count stays "01"; check1 matters for D
    // alone.
    const char *kind = bit                            ? "XYM"
                       : d == "D"                     ? (check1 ? "2D" : "D")
                       : d == "C" && ValueOf(n) > 199 ? "2D"
                                                      : "D";
    FUZZ_CHECK(s.strReplyKind == kind);
    FUZZ_CHECK(s.blnMonitor && s.hasPollSet && !s.framesShown);
    FUZZ_CHECK(s.appliedStation == station && s.appliedText == s.strAddress);
    FUZZ_CHECK(s.appliedDevice == d && s.appliedNumber == n);
    FUZZ_CHECK(s.setrstEnabled == (d != "D"));
    FUZZ_CHECK(s.text2Enabled == !bit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view script(reinterpret_cast<const char *>(data), size);
    AddressState s;
    while (!script.empty()) {
        std::string_view line = takeField(script, '\n');
        if (line.empty())
            continue;
        // Copied before the action runs, since the checks below compare against the state it
        // started from.
        const AddressState before = s;
        const char op = line[0];
        line.remove_prefix(1);
        if (op == 'k') {
            device::addressKeyDown(s);
            FUZZ_CHECK(!s.setrstEnabled && !s.blnMonitor && s.framesShown);
            FUZZ_CHECK(samePollSet(s, before) && s.strDevice == before.strDevice);
            continue;
        }
        // A missing separator just leaves the later fields empty, so every non-empty line is a
        // usable action.
        const std::string_view station = takeField(line, '|');
        const std::string_view text = takeField(line, '|');
        const bool enter = op == 'e' || op == 'E';
        const bool check1 = op == 'E';
        const std::string_view key = enter ? std::string_view("\r") : line;

        const bool handled = device::addressKeyPress(s, key, enter, text, station, check1);
        FUZZ_CHECK(handled == enter);
        FUZZ_CHECK(s.strKey == key && s.strAddress == text);
        // A text of the letter alone leaves the number as it was.
        const std::size_t first = firstChar(text);
        // After "D100", the text "M" therefore means M100. The old number has to come from
        // `before`, as s is already updated.
        const std::string n =
            text.size() > first ? std::string(text.substr(first)) : before.strNumber;
        FUZZ_CHECK(s.strNumber == n);

        if (!enter) {
            FUZZ_CHECK(!s.blnMonitor && s.framesShown);
            FUZZ_CHECK(samePollSet(s, before) && s.strDevice == before.strDevice);
            continue;
        }
        const std::string_view d = text.substr(0, first);
        FUZZ_CHECK(s.strDevice == d);
        FUZZ_CHECK(!s.framesShown);
        if (accepts(d, n)) {
            checkAccepted(s, d, n, station, check1);
        } else {
            FUZZ_CHECK(samePollSet(s, before));
            // Checked as true rather than as unchanged: an earlier accepted bit device leaves it
            // false, and a refused Enter turns it back on.
            FUZZ_CHECK(s.text2Enabled);
            FUZZ_CHECK(s.blnMonitor == before.blnMonitor);
            FUZZ_CHECK(s.setrstEnabled == before.setrstEnabled);
        }
    }
    return 0;
}
