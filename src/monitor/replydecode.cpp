#include "monitor/replydecode.h"

#include "common/numbers.h"
#include "common/valuetype.h"
#include "link/protocol.h"

namespace orvane::monitor {

bool isFramedWordReply(std::string_view reply, std::size_t digits)
{
    return wire::isFramedDataReply(reply, digits);
}

std::string wordDigits(std::string_view reply)
{
    return std::string(wire::replyData(reply, wire::kWordDigits));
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
    // Two words, or one 32-bit point: as many digits either way.
    const std::string_view data = wire::replyData(reply, wire::kWideDigits);
    if (counter)
        return std::string(data);
    return pairDigits(data, kPlcWordOrder);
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
    std::string_view first = reply.substr(0, wire::kBitReplyCompared);
    if (first == wire::bitReplyPrefix(station, '0'))
        return BitState::Off;
    if (first == wire::bitReplyPrefix(station, '1'))
        return BitState::On;
    return BitState::Mismatch;
}

} // namespace orvane::monitor
