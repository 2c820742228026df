#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Number conversions shared by the window, the request builders and the simulator. They keep the
// semantics of the classic Basic conversions the protocol tables were written with, but are
// locale-independent and total: every input gives a defined result.
namespace orvane {

// The number at the start of a text. Blanks, tabs and line feeds are ignored wherever they stand.
// "&H" / "&O" (either case) read hexadecimal / octal digits: a value that fits in 16 bits is a
// signed 16-bit quantity, a larger one a signed 32-bit quantity; digits beyond 32 bits keep only
// the low 32 bits. A decimal reading past the range of a double saturates to the largest finite
// value of that sign; one too small to represent gives 0. No number gives 0.
double ValueOf(std::string_view text);

// Shortest decimal text that reads back as the same double: "-5", "0.5", "123456", "1E+20".
std::string NumText(double x);

// Upper-case hexadecimal / octal text of the value rounded to a whole number (halves to even),
// without leading zeros. -32768..32767 renders as 16-bit two's complement, the rest of the signed
// 32-bit range as 32-bit two's complement; values outside it wrap modulo 2^32, NaN and the
// infinities give "0".
std::string HexText(double x);
std::string OctText(double x);

// The last n characters of n zeros followed by text: fills a short text on the left, cuts a long
// one to its last n characters. Characters are UTF-8 sequences.
std::string ZeroFill(std::string_view text, std::size_t n);

// The low bits of v as width upper-case hexadecimal digits, most significant first: the data
// fields of requests and replies.
std::string hexDigits(std::uint32_t v, std::size_t width);

// Which letters a hexadecimal text may use: stations and clients send upper-case digits only,
// while what a person types may be in either case.
enum class HexLetters { Either, Upper };

// The value of a hexadecimal digit; -1 for any other character.
int hexDigitValue(char c, HexLetters letters = HexLetters::Either);

// The value of one to eight hexadecimal digits, most significant first; nothing for an empty or
// longer text, or one with any other character.
std::optional<std::uint32_t> hexValue(std::string_view digits,
                                      HexLetters letters = HexLetters::Either);

// Bytes of the first UTF-8 character of text (0 for an empty text).
std::size_t firstCharLength(std::string_view text);

// n equals NumText(ValueOf(n)).
bool isCanonicalDecimal(std::string_view n);
// n equals OctText(ValueOf("&o" + n)).
bool isCanonicalOctal(std::string_view n);

} // namespace orvane
