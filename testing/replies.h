#pragma once

#include <string>

namespace orvane::test {

// Replies in the station's shapes, with correct sums.
std::string wordReply(const std::string &station, const std::string &digits);
std::string bitReply(const std::string &station, char bit);
std::string ackReply(const std::string &station);

} // namespace orvane::test
