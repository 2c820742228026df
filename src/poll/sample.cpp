/*
 * Turns a sample's status into its stored text and back. The two functions must change together,
 * since text that the second does not recognise reads as a bad reply.
 */
#include "poll/sample.h"

#include "common/numbers.h"

#include <cstdio>

namespace orvane::poll {

std::string statusText(SampleStatus status, int nakCode)
{
    switch (status) {
    case SampleStatus::Ok:
        return "ok";
    case SampleStatus::TimedOut:
        return "timeout";
    case SampleStatus::Refused: {
        char text[16];
        // The mask keeps the code to two digits, so 6 gives "refused 06", which the exact length
        // test in statusNamed relies on.
        std::snprintf(text, sizeof text, "refused %02X", nakCode & 0xFF);
        return text;
    }
    case SampleStatus::Bad:
        break;
    }
    return "bad reply";
}

// The code is zeroed first, so a caller never keeps an old one; "refused 6" is too short and gives
// Bad.
SampleStatus statusNamed(std::string_view text, int &nakCode)
{
    nakCode = 0;
    if (text == "ok")
        return SampleStatus::Ok;
    if (text == "timeout")
        return SampleStatus::TimedOut;
    constexpr std::string_view kRefused = "refused ";
    if (text.size() == kRefused.size() + 2 && text.substr(0, kRefused.size()) == kRefused) {
        if (const auto code = hexValue(text.substr(kRefused.size()))) {
            nakCode = static_cast<int>(*code);
            return SampleStatus::Refused;
        }
    }
    return SampleStatus::Bad;
}

} // namespace orvane::poll
