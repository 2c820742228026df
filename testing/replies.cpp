#include "replies.h"

#include "link/protocol.h"

namespace orvane::test {

namespace {
std::string withSum(std::string s)
{
    // The sum of a data reply covers the station through ETX.
    return s + wire::CheckSum(std::string_view(s).substr(1));
}
} // namespace

std::string wordReply(const std::string &station, const std::string &digits)
{
    return withSum("\x02" + station + "FF" + digits + "\x03");
}

std::string bitReply(const std::string &station, char bit)
{
    return withSum("\x02" + station + "FF" + std::string(1, bit) + "\x03");
}

std::string ackReply(const std::string &station)
{
    return "\x06" + station + "FF";
}

} // namespace orvane::test
