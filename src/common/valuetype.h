#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the words of a device mean: a 16-bit word, or a 32-bit value in a register pair, as whole
// numbers or an IEEE 754 single. The one home of the register pair's word order. Plain C++, no Qt.
namespace orvane {

enum class ValueType { Int16, UInt16, Int32, UInt32, Float32 };

// Which word of a 32-bit value the first register of the pair holds.
enum class WordOrder { LowFirst, HighFirst };
// An FX PLC keeps the low word in the first (lower-numbered) register.
inline constexpr WordOrder kPlcWordOrder = WordOrder::LowFirst;

// "int16", "uint16", "int32", "uint32", "float32"; the names are read exactly so.
std::string_view valueTypeName(ValueType type);
std::optional<ValueType> valueTypeNamed(std::string_view name);
const std::vector<ValueType> &allValueTypes();
// "low-first", "high-first".
std::string_view wordOrderName(WordOrder order);
std::optional<WordOrder> wordOrderNamed(std::string_view name);

// Registers one value takes: 1 for the 16-bit types, 2 for the others.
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

// The value these bits hold: the low 16 bits for a 16-bit type, two's complement for the signed
// types, IEEE 754 single precision for float32.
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
// same float ("0.1", "-2.5", "1e+20", "nan" for a pattern that is no number).
std::string valueText(const Value &value);
// The bits in hexadecimal, "0x" and four digits for the 16-bit types, eight for the others.
std::string bitsText(const Value &value);

// A value to store as the type, refused unless the type holds it:
//   integer types: decimal, an optional '-' and digits, within the type's range; or 0x / 0X and
//     up to the type's width of hexadecimal digits, taken as the bits (0xFFFF is -1 for int16).
//   float32: decimal with an optional fraction and exponent ("-12.5", "1e-3"), finite, within the
//     range of a float and not so small that it would be stored as zero. Hexadecimal, infinities
//     and NaN are refused.
// Leading zeros are allowed; blanks, '+' and anything else are not. why is worded for a message.
std::optional<Value> parseTypedValue(ValueType type, std::string_view text, std::string &why);
// What parseTypedValue takes, for messages: "-32768..32767 or 0x0000..0xFFFF".
std::string_view valueRangeText(ValueType type);

} // namespace orvane
