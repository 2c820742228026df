/*
 * Assembles the link's texts between control characters: a request that carries its own sum, and
 * reply texts to compare against, which carry none.
 */
#include "frame.h"

#include "common/numbers.h"

#include <cstdint>

namespace orvane::wire {

std::string CheckSum(std::string_view body)
{
    std::int64_t total = 0;
    // Where char is signed, a byte above 0x7F would lower the total without this cast.
    for (char c : body)
        total += static_cast<unsigned char>(c);
    std::string hex = HexText(static_cast<double>(total));
    // The bytes of FFBR0 add up to 336, hex 150, so 50 is kept.
    return hex.size() <= 2 ? hex : hex.substr(hex.size() - 2);
}

std::string requestFrame(std::string_view body)
{
    std::string frame;
    frame.reserve(body.size() + 3);
    frame.push_back(ENQ);
    frame.append(body);
    frame.append(CheckSum(body));
    return frame;
}

std::string bitReplyPrefix(std::string_view station, char bit)
{
    std::string s(1, STX);
    s.append(station);
    s.append("FF");
    s.push_back(bit);
    s.push_back(ETX);
    return s;
}

std::string ackReply(std::string_view station)
{
    std::string s(1, ACK);
    s.append(station);
    s.append("FF");
    return s;
}

std::string loopEchoPrefix(std::string_view station)
{
    std::string s(1, STX);
    s.append(station);
    s.append("FF08ABCDEFGH");
    s.push_back(ETX);
    return s;
}

} // namespace orvane::wire
