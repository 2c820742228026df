#pragma once

#include "common/numbers.h"

#include <optional>
#include <string>
#include <string_view>

// A station number as it goes into a request, a topic and a message: two hexadecimal digits,
// 00 to 0F, the numbers an FX station takes (D8121). The one reader and writer of that text.
namespace orvane {

inline constexpr int kStationDigits = 2;
inline constexpr int kLastStation = 0x0F;

// Two upper-case digits: "05", "0A".
std::string stationText(int station);

// The station two digits name. A person may type the letters in either case; what a program
// itself printed (a topic) is read in upper case only, so that one station has one name.
// Nothing, with the reason worded for a message, for any other text.
std::optional<int> parseStation(std::string_view text, std::string &why,
                                HexLetters letters = HexLetters::Either);

} // namespace orvane
