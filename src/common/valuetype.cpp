/*
 * Converts point values between register words, raw bits, doubles and text. One table holds each
 * type's name, width and range, and the name lookups, word counts and range checks read it, while
 * valueOfBits switches on the type itself. Words read from a device are joined into 32 bits and
 * then interpreted by type; writing goes the other way, from a parsed Value through bitsOf to
 * words. A Value keeps its number in whole or in real depending on its type, so the type has to be
 * looked at before either field.
 */
#include "common/valuetype.h"

#include "common/numbers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace orvane {

namespace {

struct TypeInfo {
    ValueType type;
    std::string_view name;
    int words;
    double low, high; // the values the type holds
    std::string_view range;
};

constexpr double kFloatMax = std::numeric_limits<float>::max();

// The row order is also the order allValueTypes reports, and the first row is what info falls back
// to. The bounds of the whole-number types are exact as doubles, so parseTypedValue can cast them
// back to integers without loss.
constexpr TypeInfo kTypes[] = {
    {ValueType::Bit, "bit", 1, 0, 1, "0 or 1"},
    {ValueType::Int16, "int16", 1, -32768.0, 32767.0, "-32768..32767 or 0x0000..0xFFFF"},
    {ValueType::UInt16, "uint16", 1, 0, 65535.0, "0..65535 or 0x0000..0xFFFF"},
    {ValueType::Int32, "int32", 2, -2147483648.0, 2147483647.0,
     "-2147483648..2147483647 or 0x00000000..0xFFFFFFFF"},
    {ValueType::UInt32, "uint32", 2, 0, 4294967295.0, "0..4294967295 or 0x00000000..0xFFFFFFFF"},
    {ValueType::Float32, "float32", 2, -kFloatMax, kFloatMax,
     "a decimal number within +-3.4028235e+38 (e.g. 21.5, -0.001, 1e6)"},
};

const TypeInfo &info(ValueType t)
{
    for (const auto &i : kTypes)
        if (i.type == t)
            return i;
    // Reached only for an enum value without a row; such a value is then treated as a bit.
    return kTypes[0];
}

// Reads digits of base 10 or 16, with hexadecimal letters in either case. The limit bounds the
// value and not the length, so "000123" passes a limit of 255. Checking after each digit keeps v
// small enough that the next multiplication cannot overflow for limits up to 32 bits.
std::optional<std::uint64_t> digitsOf(std::string_view text, int base, std::uint64_t limit)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        const int d = base == 16 ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0)
            return std::nullopt;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > limit)
            return std::nullopt;
    }
    return v;
}

} // namespace

std::string_view valueTypeName(ValueType type)
{
    return info(type).name;
}

std::optional<ValueType> valueTypeNamed(std::string_view name)
{
    for (const auto &i : kTypes)
        if (i.name == name)
            return i.type;
    return std::nullopt;
}

const std::vector<ValueType> &allValueTypes()
{
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::vector<ValueType> all = [] {
        std::vector<ValueType> types;
        for (const auto &i : kTypes)
            types.push_back(i.type);
        return types;
    }();
    return all;
}

bool isWordType(ValueType type)
{
    return type != ValueType::Bit;
}

std::string_view wordOrderName(WordOrder order)
{
    return order == WordOrder::LowFirst ? "low-first" : "high-first";
}

std::optional<WordOrder> wordOrderNamed(std::string_view name)
{
    if (name == "low-first")
        return WordOrder::LowFirst;
    if (name == "high-first")
        return WordOrder::HighFirst;
    return std::nullopt;
}

int wordsPerValue(ValueType type)
{
    return info(type).words;
}

std::string pairDigits(std::string_view digits, WordOrder order)
{
    if (order == WordOrder::HighFirst)
        return std::string(digits);
    // Swaps the two halves: "12345678" becomes "56781234", and a second pass restores it. The min
    // keeps substr within the text when there are fewer than four digits.
    const std::size_t half = std::min<std::size_t>(4, digits.size());
    return std::string(digits.substr(half)) + std::string(digits.substr(0, half));
}

std::uint32_t joinWords(std::uint16_t first, std::uint16_t second, WordOrder order)
{
    // With the low word first, 0x5678 and 0x1234 join to 0x12345678; splitWords with the same
    // order undoes this.
    const std::uint32_t low = order == WordOrder::LowFirst ? first : second;
    const std::uint32_t high = order == WordOrder::LowFirst ? second : first;
    return high << 16 | low;
}

std::array<std::uint16_t, 2> splitWords(std::uint32_t bits, WordOrder order)
{
    const auto low = static_cast<std::uint16_t>(bits & 0xFFFFu);
    const auto high = static_cast<std::uint16_t>(bits >> 16);
    if (order == WordOrder::LowFirst)
        return {low, high};
    return {high, low};
}

Value valueOfBits(ValueType type, std::uint32_t bits)
{
    Value v;
    v.type = type;
    switch (type) {
    case ValueType::Bit:
        v.whole = bits & 1u;
        break;
    case ValueType::Int16:
        // The cast to a signed 16-bit type extends the sign: 0xFFFF becomes -1, where the UInt16
        // case gives 65535.
        v.whole = static_cast<std::int16_t>(bits & 0xFFFFu);
        break;
    case ValueType::UInt16:
        v.whole = bits & 0xFFFFu;
        break;
    case ValueType::Int32:
        v.whole = static_cast<std::int32_t>(bits);
        break;
    case ValueType::UInt32:
        v.whole = bits;
        break;
    case ValueType::Float32:
        // Reinterprets the bit pattern; a plain cast would convert the integer's numeric value
        // instead.
        v.real = std::bit_cast<float>(bits);
        break;
    }
    return v;
}

std::uint32_t bitsOf(const Value &value)
{
    if (value.type == ValueType::Float32)
        return std::bit_cast<std::uint32_t>(value.real);
    // The conversion wraps modulo 2^32, giving two's complement: -1 becomes 0xFFFFFFFF. The mask
    // then cuts it to 0xFFFF for one-word types, so no sign bits spill into the high half.
    const auto bits = static_cast<std::uint32_t>(value.whole);
    return wordsPerValue(value.type) == 1 ? bits & 0xFFFFu : bits;
}

std::optional<Value> decodeWords(ValueType type, std::span<const std::uint16_t> words,
                                 WordOrder order)
{
    // This check also guards the indexing below, which relies on exactly one or two words.
    if (words.size() != static_cast<std::size_t>(wordsPerValue(type)))
        return std::nullopt;
    if (words.size() == 1)
        return valueOfBits(type, words[0]);
    return valueOfBits(type, joinWords(words[0], words[1], order));
}

std::vector<std::uint16_t> encodeWords(const Value &value, WordOrder order)
{
    const std::uint32_t bits = bitsOf(value);
    if (wordsPerValue(value.type) == 1)
        return {static_cast<std::uint16_t>(bits)};
    const auto pair = splitWords(bits, order);
    return {pair[0], pair[1]};
}

std::string valueText(const Value &value)
{
    if (value.type != ValueType::Float32)
        return std::to_string(value.whole);
    return numberText(static_cast<double>(value.real));
}

std::string numberText(double value)
{
    // The sign of a NaN says nothing a reader could use, and "-nan" reads back as no number in
    // some readers and as an error in others.
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // Every whole number a sample carries (the 32-bit types and below) is printed in full.
    constexpr double kWholeLimit = 9007199254740992.0; // 2^53
    // Room enough for the shortest text of any double, so the to_chars results need no error
    // check.
    char text[40];
    // -0 keeps its sign, as the float's shortest text does.
    if (value == std::trunc(value) && std::fabs(value) < kWholeLimit &&
        !(value == 0 && std::signbit(value)))
        return std::to_string(static_cast<std::int64_t>(value));
    // A float32 widened to double carries extra digits: 0.1f becomes about 0.10000000149. If
    // narrowing gives the same number back, the float's shortest text, "0.1", is printed instead
    // of those digits.
    const auto asFloat = static_cast<float>(value);
    const auto r = static_cast<double>(asFloat) == value
                       ? std::to_chars(text, text + sizeof text, asFloat)
                       : std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the end pointer sets the length.
    return std::string(text, r.ptr);
}

double numberOf(const Value &value)
{
    if (value.type == ValueType::Float32)
        return static_cast<double>(value.real);
    return static_cast<double>(value.whole);
}

// For the whole-number types a fraction is cut toward zero (2.9 gives 2), and NaN or an infinity
// leaves whole at 0. The number is not compared with the type's range, so the caller has to pass
// one that fits.
Value valueOfNumber(ValueType type, double number)
{
    Value v;
    v.type = type;
    if (type == ValueType::Float32)
        v.real = std::isnan(number) ? std::numeric_limits<float>::quiet_NaN()
                                    : static_cast<float>(number);
    else if (std::isfinite(number))
        v.whole = static_cast<std::int64_t>(number);
    return v;
}

std::string bitsText(const Value &value)
{
    if (value.type == ValueType::Bit)
        return value.whole ? "1" : "0";
    // The width follows the type: -1 prints as 0xFFFF for int16 and as 0xFFFFFFFF for int32.
    return "0x" + hexDigits(bitsOf(value), wordsPerValue(value.type) == 1 ? 4 : 8);
}

bool sameValue(std::optional<double> a, std::optional<double> b)
{
    if (!a || !b)
        return a.has_value() == b.has_value();
    // NaN compares unequal even to itself, so it needs its own test before the == below.
    if (std::isnan(*a) || std::isnan(*b))
        return std::isnan(*a) && std::isnan(*b);
    // == takes +0 and -0 as equal; comparing the signs tells them apart.
    return *a == *b && std::signbit(*a) == std::signbit(*b);
}

ValueRange valueRange(ValueType type)
{
    const TypeInfo &t = info(type);
    return {t.low, t.high};
}

std::string_view valueRangeText(ValueType type)
{
    return info(type).range;
}

std::optional<Value> parseTypedValue(ValueType type, std::string_view text, std::string &why)
{
    const TypeInfo &t = info(type);
    auto refuse = [&]() -> std::optional<Value> {
        why = "bad value '" + std::string(text) + "': give " + std::string(t.range);
        return std::nullopt;
    };
    if (type == ValueType::Bit) {
        // The whole text is compared, so "01" is refused for a bit.
        if (text != "0" && text != "1")
            return refuse();
        return valueOfBits(type, static_cast<std::uint32_t>(text[0] - '0'));
    }
    if (type == ValueType::Float32) {
        // from_chars reads no sign but '-', no blanks, no hexadecimal in the general format; the
        // words "inf" and "nan" are refused below.
        float f = 0;
        const auto r =
            std::from_chars(text.data(), text.data() + text.size(), f, std::chars_format::general);
        // from_chars stops at the first character it cannot use, so the end pointer must reach the
        // end of the text; otherwise "1.5x" would pass as 1.5.
        if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() ||
            !std::isfinite(f))
            return refuse();
        // A number that is not zero but would be stored as zero is one the type cannot hold.
        if (f == 0) {
            // Only the digits before the exponent decide: "0e5" is a true zero and passes, while a
            // nonzero digit there means the number shrank to zero.
            for (char c : text) {
                if (c == 'e' || c == 'E')
                    break;
                if (c >= '1' && c <= '9')
                    return refuse();
            }
        }
        Value v;
        v.type = type;
        v.real = f;
        return v;
    }
    const bool wide = t.words == 2;
    const std::uint64_t maxBits = wide ? 0xFFFFFFFFu : 0xFFFFu;
    // A bare "0x" fails the size test, goes on to the decimal branch and is refused at the x. A
    // sign before the prefix ends the same way.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const auto bits = digitsOf(text.substr(2), 16, maxBits);
        if (!bits)
            return refuse();
        return valueOfBits(type, static_cast<std::uint32_t>(*bits));
    }
    const auto most = static_cast<std::int64_t>(t.high);
    const auto least = static_cast<std::int64_t>(t.low);
    std::int64_t whole = 0;
    if (!text.empty() && text[0] == '-') {
        // The magnitude has its own limit because the negative side reaches one further: int16
        // takes "-32768" but not "32768". For unsigned types the limit is 0, so "-0" passes and
        // "-1" does not.
        const auto m = digitsOf(text.substr(1), 10, static_cast<std::uint64_t>(-least));
        if (!m)
            return refuse();
        whole = -static_cast<std::int64_t>(*m);
    } else {
        const auto m = digitsOf(text, 10, static_cast<std::uint64_t>(most));
        if (!m)
            return refuse();
        whole = static_cast<std::int64_t>(*m);
    }
    Value v;
    v.type = type;
    v.whole = whole;
    return v;
}

} // namespace orvane
