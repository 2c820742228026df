/*
 * Converts between numbers and text without state or locale, on top of from_chars and to_chars.
 * ValueOf removes blanks, then hands the text to radixValue or decimalValue by its prefix; HexText
 * and OctText both go through radixText, which rounds and wraps by way of wrap32. The two
 * isCanonical checks convert a text to a number and back, so they depend on both directions
 * agreeing.
 */
#include "numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

std::string withoutBlanks(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!isBlank(c))
            out.push_back(c);
    return out;
}

int digitValue(char c)
{
    const int d = hexDigitValue(c);
    // 99 is above either radix, so the one test d >= radix in radixValue stops at a non-digit as
    // well as at an '8' in an octal number.
    return d < 0 ? 99 : d;
}

double radixValue(std::string_view digits, int radix)
{
    std::uint32_t v = 0;
    for (char c : digits) {
        int d = digitValue(c);
        if (d >= radix)
            break;
        // Unsigned arithmetic wraps, which is what keeps the low 32 bits of an overlong number.
        v = v * static_cast<std::uint32_t>(radix) + static_cast<std::uint32_t>(d);
    }
    // The value decides the width, not the count of digits: FFFF and 0000FFFF both give -1, 8000
    // gives -32768, while 10000 gives 65536.
    if (v <= 0xFFFFu)
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    return static_cast<std::int32_t>(v);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

double decimalValue(const std::string &s)
{
    // Take the longest prefix of the form [sign] digits [. digits] [exponent [sign] digits].
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::size_t mantStart = i;
    std::size_t intDigits = 0, fracDigits = 0;
    while (i < s.size() && isDigit(s[i])) {
        ++i;
        ++intDigits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) {
            ++i;
            ++fracDigits;
        }
    }
    if (intDigits + fracDigits == 0)
        return 0.0;
    // The sign stays out of the text because from_chars does not accept a '+'; it is applied to
    // the result at the end.
    std::string number(s, mantStart, i - mantStart);
    // D marks an exponent as E does and is rewritten to 'e' for from_chars: "1D3" gives 1000. A
    // mark without digits after it is ignored, so "1E+" gives 1.
    if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
        std::size_t j = i + 1;
        std::string exponent = "e";
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            exponent.push_back(s[j++]);
        std::size_t expDigits = j;
        while (j < s.size() && isDigit(s[j]))
            exponent.push_back(s[j++]);
        if (j > expDigits)
            number += exponent;
    }
    double v = 0.0;
    auto res = std::from_chars(number.data(), number.data() + number.size(), v,
                               std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars leaves v untouched. The power of ten of the first significant digit plus the
        // exponent tells an overflow from an underflow.
        long long place = 0;
        std::size_t pos = 0;
        // pos counts digits and skips the point. In "0.001e-400" the first significant digit is at
        // pos 3 with one integer digit, so place is -3.
        for (std::size_t k = 0; k < number.size() && number[k] != 'e'; ++k) {
            if (number[k] == '.')
                continue;
            if (number[k] != '0') {
                place = pos < intDigits ? static_cast<long long>(intDigits - pos) - 1
                                        : -static_cast<long long>(pos - intDigits) - 1;
                break;
            }
            ++pos;
        }
        long long exp = 0;
        std::size_t e = number.find('e');
        if (e != std::string::npos) {
            std::size_t k = e + 1;
            bool eneg = k < number.size() && number[k] == '-';
            if (k < number.size() && (number[k] == '-' || number[k] == '+'))
                ++k;
            // The bound stops exp growing long before it could overflow, however many digits the
            // exponent has.
            for (; k < number.size() && exp < 1000000000; ++k)
                exp = exp * 10 + (number[k] - '0');
            if (eneg)
                exp = -exp;
        }
        // The limits of a double lie near 1e308 and 1e-308, so the sign of the sum is enough:
        // "1e400" gives 0 + 400 and saturates, "0.001e-400" gives -403 and becomes 0.
        v = place + exp > 0 ? std::numeric_limits<double>::max() : 0.0;
    }
    return negative ? -v : v;
}

std::uint32_t wrap32(double x)
{
    // An infinity has no remainder modulo 2^32 (fmod gives NaN), and converting NaN is undefined.
    if (!std::isfinite(x))
        return 0;
    double r = std::nearbyint(x);
    // Converting a negative double straight to unsigned is undefined, so the signed range goes
    // through int32: -1 becomes FFFFFFFF.
    if (r >= -2147483648.0 && r <= 2147483647.0)
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(r));
    // fmod keeps the sign of its dividend, hence the correction: -2147483649 becomes 2147483647,
    // and 4294967297 becomes 1.
    double m = std::fmod(r, 4294967296.0);
    if (m < 0)
        m += 4294967296.0;
    return static_cast<std::uint32_t>(m);
}

std::string radixText(double x, int radix)
{
    std::uint32_t v = wrap32(x);
    double r = std::isnan(x) ? 0.0 : std::nearbyint(x);
    // Tests the rounded number, not the wrapped bits, so -1 is cut to FFFF while -32769 stays
    // FFFF7FFF.
    if (r >= -32768.0 && r <= 32767.0)
        v &= 0xFFFFu;
    // Enough for the longest result, the 11 octal digits of a 32-bit value.
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v, radix);
    std::string out(buf, res.ptr);
    for (char &c : out)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace

std::string hexDigits(std::uint32_t v, std::size_t width)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s(width, '0');
    // Fills from the right, four bits at a time: 0x1234 at width 2 gives "34". Past eight digits v
    // is 0 and the rest stay zeros.
    for (std::size_t i = width; i-- > 0; v >>= 4)
        s[i] = kDigits[v & 0xF];
    return s;
}

int hexDigitValue(char c, HexLetters letters)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (letters == HexLetters::Either && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<std::uint32_t> hexValue(std::string_view digits, HexLetters letters)
{
    // Eight digits fill 32 bits exactly, so the shift below never loses one. Unlike radixValue,
    // this refuses a text with a stray character instead of stopping there.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
        const int d = hexDigitValue(c, letters);
        if (d < 0)
            return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

double ValueOf(std::string_view text)
{
    std::string s = withoutBlanks(text);
    if (s.size() >= 2 && s[0] == '&') {
        if (s[1] == 'H' || s[1] == 'h')
            return radixValue(std::string_view(s).substr(2), 16);
        if (s[1] == 'O' || s[1] == 'o')
            return radixValue(std::string_view(s).substr(2), 8);
    }
    // An '&' with another letter after it ends up here too and gives 0, since no digit starts the
    // text.
    return decimalValue(s);
}

std::string NumText(double x)
{
    if (std::isnan(x))
        return "0";
    // Negative zero compares equal to 0.0, so its sign is dropped.
    if (x == 0.0)
        return "0";
    char buf[64];
    double a = std::fabs(x);
    // Plain notation from 0.00001 to just below 1E+15, exponent notation outside that range.
    if (a >= 1e-5 && a < 1e15) {
        auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        return std::string(buf, res.ptr);
    }
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // "1e+20" -> "1E+20"; "1.5e-07" -> "1.5E-07"
    for (char &c : s)
        if (c == 'e')
            c = 'E';
    return s;
}

std::string HexText(double x)
{
    return radixText(x, 16);
}

std::string OctText(double x)
{
    return radixText(x, 8);
}

std::string ZeroFill(std::string_view text, std::size_t n)
{
    // The n zeros in front guarantee n characters to take: "5" with n 3 becomes "0005", then
    // "005".
    std::string s(n, '0');
    s.append(text);
    // Count characters, not bytes: a UTF-8 sequence is never cut.
    std::size_t start = s.size();
    for (std::size_t chars = 0; chars < n && start > 0;) {
        --start;
        // Bytes of the form 10xxxxxx continue a character; only the others are counted, so the cut
        // falls on a character's first byte.
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80)
            ++chars;
    }
    return s.substr(start);
}

std::size_t firstCharLength(std::string_view text)
{
    if (text.empty())
        return 0;
    std::size_t len = 1;
    while (len < text.size() && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80)
        ++len;
    return len;
}

bool isCanonicalDecimal(std::string_view n)
{
    // Refuses other spellings of a number, such as "007", "+5", "1.50" or an empty text, which
    // comes back as "0".
    return n == NumText(ValueOf(n));
}

bool isCanonicalOctal(std::string_view n)
{
    std::string prefixed = "&o";
    prefixed.append(n);
    // The 16-bit folding cancels out on the way back: "177777" reads as -1 and prints as "177777".
    // "08" stops at the 8, comes back as "0" and is refused.
    return n == OctText(ValueOf(prefixed));
}

} // namespace orvane
