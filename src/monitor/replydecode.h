#pragma once

#include <string>
#include <string_view>

// Turning poll replies into what the value box and the SET/RESET button show. Positions count
// from 1: STX, station (2), "FF", then the data at position 6.
namespace orvane::monitor {

// Whether a word reply is framed as one: STX first, then station and "FF", the given number of
// hexadecimal data digits, and ETX. Bytes that come after a reply the wait has already taken
// (noise, extra characters) can slip past the clearing of the next poll and shift its reply by a
// few characters; such a shifted text carries no value and must not be shown as one. Station and
// sum check stay unexamined.
bool isFramedWordReply(std::string_view reply, std::size_t digits);

// Characters 6 to 9 of a one-word reply.
std::string wordDigits(std::string_view reply);
// The same as a a signed 16-bit number in decimal, or as they are.
std::string wordText(std::string_view reply, bool decimal);

// The eight data digits of a two-word reply, high word first. A register pair sends its low word
// first, so the words are swapped; a 32-bit counter sends one point, most significant digit
// first, and is taken as received.
std::string dwordDigits(std::string_view reply, bool counter);

// The eight digits as a signed 32-bit number in decimal, or as they are.
std::string dwordText(std::string_view dword, bool decimal);

enum class BitState { Off, On, Mismatch };

// The first seven characters against STX + station + "FF0"/"FF1" + ETX.
BitState bitRule(std::string_view reply, std::string_view station);

} // namespace orvane::monitor
