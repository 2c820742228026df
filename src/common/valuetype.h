#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a point holds: a bit, a 16-bit word, or a 32-bit value in a register pair, as whole
// numbers or an IEEE 754 single. The one home of the value types and their names, the register
// pair's word order, the typed parser every write goes through, the text every value is shown as
// and the rule of when a reading has changed. Plain C++, no Qt.
namespace orvane {

enum class ValueType { Bit, Int16, UInt16, Int32, UInt32, Float32 };

// Which word of a 32-bit value the first register of the pair holds.
enum class WordOrder { LowFirst, HighFirst };
// An FX PLC keeps the low word in the first (lower-numbered) register.
inline constexpr WordOrder kPlcWordOrder = WordOrder::LowFirst;

// "bit", "int16", "uint16", "int32", "uint32", "float32"; the names are read exactly so.
std::string_view valueTypeName(ValueType type);
std::optional<ValueType> valueTypeNamed(std::string_view name);
const std::vector<ValueType> &allValueTypes();
// What the words of a word device can hold: every type but the bit.
bool isWordType(ValueType type);
// "low-first", "high-first".
std::string_view wordOrderName(WordOrder order);
std::optional<WordOrder> wordOrderNamed(std::string_view name);

// Registers one value takes: 1 for a bit and the 16-bit types, 2 for the others.
int wordsPerValue(ValueType type);

// The eight hexadecimal digits of a 32-bit value, most significant first, in the order of its
// registers' words; the same rearrangement turns the registers' digits back into most
// significant first. Fewer than eight digits keep the same split, short.
std::string pairDigits(std::string_view digits, WordOrder order = kPlcWordOrder);

// The 32 bits of a pair from its registers' words, first register first, and back.
std::uint32_t joinWords(std::uint16_t first, std::uint16_t second, WordOrder order);
std::array<std::uint16_t, 2> splitWords(std::uint32_t bits, WordOrder order);

// A value of a type: the whole-number types exactly, a float32 as its float.
struct Value {
    ValueType type = ValueType::Int16;
    std::int64_t whole = 0; // the integer types
    float real = 0;         // float32
    bool operator==(const Value &) const = default;
};

// The value these bits hold: the lowest bit for a bit, the low 16 bits for a 16-bit type, two's
// complement for the signed types, IEEE 754 single precision for float32.
Value valueOfBits(ValueType type, std::uint32_t bits);
// The bits a value is stored as (the 16-bit types in the low half).
std::uint32_t bitsOf(const Value &value);

// The value from its registers' words, first register first; nothing for a word count other than
// wordsPerValue(type).
std::optional<Value> decodeWords(ValueType type, std::span<const std::uint16_t> words,
                                 WordOrder order = kPlcWordOrder);
// The words its registers take, first register first.
std::vector<std::uint16_t> encodeWords(const Value &value, WordOrder order = kPlcWordOrder);

// Decimal text: whole numbers in full, a float32 as the shortest text that reads back as the
// same float ("0.1", "-2.5", "1e+20"); "nan" for every pattern that is no number, "inf", "-inf".
std::string valueText(const Value &value);
// The same text for a value carried as a double (a sample, a row of the store): whole numbers
// in full, a number a float holds exactly as the float's shortest text, any other as the
// double's. A float32 read and then stored or sent prints as valueText printed it.
std::string numberText(double value);
// The value of a type as a sample carries it, as a double; and back (the bits a float32 had
// survive the round trip, a NaN becoming the one quiet NaN).
double numberOf(const Value &value);
Value valueOfNumber(ValueType type, double number);
// The bits in hexadecimal, "0x" and four digits for the 16-bit types, eight for the others; a
// bit as 0 or 1.
std::string bitsText(const Value &value);

// Whether two readings of a point hold the same value: nothing read equals only nothing read; a
// NaN equals a NaN, so a point that keeps reading NaN has not changed; +0 and -0 differ, as their
// bits do.
bool sameValue(std::optional<double> a, std::optional<double> b);

// A value to store as the type, refused unless the type holds it:
//   bit: 0 or 1.
//   integer types: decimal, an optional '-' and digits, within the type's range; or 0x / 0X and
//     up to the type's width of hexadecimal digits, taken as the bits (0xFFFF is -1 for int16).
//   float32: decimal with an optional fraction and exponent ("-12.5", "1e-3"), finite, within the
//     range of a float and not so small that it would be stored as zero. Hexadecimal, infinities
//     and NaN are refused.
// Leading zeros are allowed; blanks, '+' and anything else are not. why is worded for a message.
std::optional<Value> parseTypedValue(ValueType type, std::string_view text, std::string &why);
// The lowest and highest value of the type (a float32: the largest finite float either way).
struct ValueRange {
    double low, high;
};
ValueRange valueRange(ValueType type);
// What parseTypedValue takes, for messages: "-32768..32767 or 0x0000..0xFFFF".
std::string_view valueRangeText(ValueType type);

} // namespace orvane
