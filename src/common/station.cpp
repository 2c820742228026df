/*
 * Writes and reads station numbers through hexDigits and hexValue, adding the fixed length and the
 * upper bound.
 */
#include "common/station.h"

namespace orvane {

std::string stationText(int station)
{
    return hexDigits(static_cast<std::uint32_t>(station), kStationDigits);
}

std::optional<int> parseStation(std::string_view text, std::string &why, HexLetters letters)
{
    // hexValue would also take "5" or "005", so the length is checked first.
    const auto n = text.size() == kStationDigits ? hexValue(text, letters) : std::nullopt;
    if (n && *n <= kLastStation)
        return static_cast<int>(*n);
    why = "bad station '" + std::string(text) + "': give two hexadecimal digits, 00 to 0F";
    return std::nullopt;
}

} // namespace orvane
