// Number conversions: the first byte picks a fill width, the rest is the text read.
#include "check.h"
#include "common/numbers.h"
#include "common/valuetype.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using namespace orvane;
using orvane::fuzz::isValidUtf8;
using orvane::fuzz::utf8Length;

namespace {

std::string withoutBlanks(std::string_view t)
{
    std::string out;
    for (char c : t)
        if (c != ' ' && c != '\t' && c != '\n')
            out.push_back(c);
    return out;
}

bool onlyChars(std::string_view s, std::string_view allowed)
{
    return s.find_first_not_of(allowed) == std::string_view::npos;
}

// The 32-bit pattern HexText / OctText render: rounded half to even, two's complement, 16 bits
// for -32768..32767. Written with integer arithmetic so it does not share the code under test.
bool renderedBits(double d, std::uint32_t &bits)
{
    if (std::isnan(d)) {
        bits = 0;
        return true;
    }
    const double r = std::nearbyint(d);
    if (!(std::fabs(r) < 9.2e18))
        return false; // beyond int64: only the form of the text is checked
    const auto i = static_cast<std::int64_t>(r);
    bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) & 0xFFFFFFFFu);
    if (i >= -32768 && i <= 32767)
        bits &= 0xFFFFu;
    return true;
}

void checkRadixTexts(double d)
{
    const std::string hex = HexText(d);
    const std::string oct = OctText(d);
    FUZZ_CHECK(!hex.empty() && hex.size() <= 8 && onlyChars(hex, "0123456789ABCDEF"));
    FUZZ_CHECK(!oct.empty() && oct.size() <= 11 && onlyChars(oct, "01234567"));
    FUZZ_CHECK(hex == "0" || hex[0] != '0');
    FUZZ_CHECK(oct == "0" || oct[0] != '0');

    std::uint32_t bits;
    if (renderedBits(d, bits)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(bits));
        FUZZ_CHECK(hex == buf);
        std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(bits));
        FUZZ_CHECK(oct == buf);

        // Reading the text back gives a 16-bit quantity when it fits in 16 bits, else a 32-bit
        // one; so every whole value of the signed 32-bit range comes back as itself, except
        // 32768..65535, whose four hex digits read as the negative 16-bit value.
        const double back = bits <= 0xFFFFu ? static_cast<std::int16_t>(bits)
                                            : static_cast<double>(static_cast<std::int32_t>(bits));
        FUZZ_CHECK(ValueOf("&H" + hex) == back);
        FUZZ_CHECK(ValueOf("&o" + oct) == back);
        const double r = std::nearbyint(d);
        if (r >= -2147483648.0 && r <= 2147483647.0 && !(r >= 32768.0 && r <= 65535.0))
            FUZZ_CHECK(back == r);
        // The address box's test for octal device numbers accepts whatever OctText writes,
        // except for the values that wrapped into FFFF8000..FFFFFFFF from beyond 32 bits: they
        // read back as small negative numbers, which render in 16 bits.
        if (bits <= 0xFFFFu || back < -32768.0) {
            FUZZ_CHECK(isCanonicalOctal(oct));
            FUZZ_CHECK(HexText(ValueOf("&H" + hex)) == hex);
        }
    }
}

void checkDecimalRoundTrip(double x)
{
    const std::string s = NumText(x);
    FUZZ_CHECK(!s.empty() && onlyChars(s, "-0123456789.E+"));
    FUZZ_CHECK(ValueOf(s) == x);
    FUZZ_CHECK(NumText(ValueOf(s)) == s);
    FUZZ_CHECK(isCanonicalDecimal(s));
}

// Typed values: what a text writes reads back as that text's value in either word order, and every
// finite value a read can show writes back to the same bits.
void checkTypedValues(std::string_view t, std::uint32_t pattern)
{
    for (ValueType type : allValueTypes()) {
        std::string why;
        if (const auto v = parseTypedValue(type, t, why)) {
            if (wordsPerValue(type) == 1)
                FUZZ_CHECK(bitsOf(*v) <= 0xFFFFu);
            for (WordOrder order : {WordOrder::LowFirst, WordOrder::HighFirst}) {
                const auto words = encodeWords(*v, order);
                FUZZ_CHECK(words.size() == std::size_t(wordsPerValue(type)));
                const auto back = decodeWords(type, words, order);
                FUZZ_CHECK(back && bitsOf(*back) == bitsOf(*v));
            }
            const auto again = parseTypedValue(type, valueText(*v), why);
            FUZZ_CHECK(again && bitsOf(*again) == bitsOf(*v));
        } else {
            FUZZ_CHECK(!why.empty());
        }
        const Value read = valueOfBits(type, pattern);
        const std::string shown = valueText(read);
        const auto written = parseTypedValue(type, shown, why);
        const bool finite = type != ValueType::Float32 || std::isfinite(read.real);
        FUZZ_CHECK(written.has_value() == finite);
        if (written)
            FUZZ_CHECK(bitsOf(*written) == bitsOf(read));
        const auto hex = parseTypedValue(type, bitsText(read), why);
        FUZZ_CHECK(hex.has_value() == (type != ValueType::Float32));
        if (hex)
            FUZZ_CHECK(bitsOf(*hex) == bitsOf(read));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t width = data[0] % 16;
    const std::string_view t(reinterpret_cast<const char *>(data + 1), size - 1);

    const double x = ValueOf(t);
    FUZZ_CHECK(std::isfinite(x));
    checkDecimalRoundTrip(x);
    checkRadixTexts(x);
    checkRadixTexts(x + 0.5);

    // Blanks are ignored wherever they stand, also inside a prefix or a number.
    const std::string bare = withoutBlanks(t);
    FUZZ_CHECK(ValueOf(bare) == x);
    std::string spaced(t);
    spaced.insert(t.empty() ? 0 : data[0] % (t.size() + 1), data[0] & 0x10 ? "\t" : " ");
    FUZZ_CHECK(ValueOf(spaced) == x);
    if (bare.size() >= 2 && bare[0] == '&' && std::strchr("HhOo", bare[1]))
        FUZZ_CHECK(x == std::trunc(x) && x >= -2147483648.0 && x <= 2147483647.0);

    std::uint32_t pattern = 0;
    std::memcpy(&pattern, t.data(), std::min(t.size(), sizeof pattern));
    checkTypedValues(t, pattern);

    // The same bytes taken as a double: every pattern, NaN and infinities included.
    if (t.size() >= 8) {
        double raw;
        std::memcpy(&raw, t.data(), sizeof raw);
        checkRadixTexts(raw);
        if (std::isfinite(raw))
            checkDecimalRoundTrip(raw);
    }

    // The address box splits its device letter off with this: a lead byte and the continuation
    // bytes after it, so a letter typed as a multi-byte character stays whole.
    std::size_t lead = t.empty() ? 0 : 1;
    while (lead > 0 && lead < t.size() && (static_cast<unsigned char>(t[lead]) & 0xC0) == 0x80)
        ++lead;
    FUZZ_CHECK(firstCharLength(t) == lead);

    const std::string filled = ZeroFill(t, width);
    const std::string padded = std::string(width, '0') + std::string(t);
    FUZZ_CHECK(padded.ends_with(filled));
    if (isValidUtf8(t)) {
        FUZZ_CHECK(utf8Length(filled) == width);
        FUZZ_CHECK(isValidUtf8(filled));
    }
    return 0;
}
