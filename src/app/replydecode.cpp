/*
 * Takes replies of the computer link apart by character position: isFramedWordReply checks the
 * frame of a word read, and the digit functions cut out its data for the text functions to show in
 * hexadecimal or decimal. Dword text takes two steps, dwordDigits putting the high word first and
 * dwordText converting.
 */
#include "app/replydecode.h"

#include "common/numbers.h"
#include "link/frame.h"

namespace orvane::monitor {

namespace {
// from1 counts from 1. A start past the end gives an empty view, where substr alone would throw.
std::string_view chars(std::string_view s, std::size_t from1, std::size_t count)
{
    if (from1 - 1 >= s.size())
        return {};
    return s.substr(from1 - 1, count);
}
} // namespace

bool isFramedWordReply(std::string_view reply, std::size_t digits)
{
    // With 4 digits the reply needs 10 characters, ETX at index 9; what follows ETX is not looked
    // at.
    if (reply.size() < 6 + digits || reply[0] != wire::STX || reply[5 + digits] != wire::ETX)
        return false;
    for (char c : reply.substr(5, digits))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::string wordDigits(std::string_view reply)
{
    return std::string(chars(reply, 6, 4));
}

std::string wordText(std::string_view reply, bool decimal)
{
    std::string data = wordDigits(reply);
    if (!decimal)
        return data;
    return NumText(ValueOf("&H" + data));
}

std::string dwordDigits(std::string_view reply, bool counter)
{
    if (counter)
        return std::string(chars(reply, 6, 8));
    // A register pair comes low word first: 5678 then 1234 gives 12345678.
    std::string d(chars(reply, 10, 4));
    d.append(chars(reply, 6, 4));
    return d;
}

std::string dwordText(std::string_view dword, bool decimal)
{
    std::string d(dword);
    if (!decimal)
        return d;
    // A high word of 0000 with a low word from 8000 would read as a negative 16-bit value:
    // shift it one digit up and divide back down.
    if (d.size() >= 5 && d.compare(0, 4, "0000") == 0 && d[4] != '0')
        return NumText(ValueOf("&H" + d + "0") / 16);
    return NumText(ValueOf("&H" + d));
}

BitState bitRule(std::string_view reply, std::string_view station)
{
    std::string_view first = reply.substr(0, 7);
    if (first == wire::bitReplyPrefix(station, '0'))
        return BitState::Off;
    if (first == wire::bitReplyPrefix(station, '1'))
        return BitState::On;
    return BitState::Mismatch;
}

} // namespace orvane::monitor
