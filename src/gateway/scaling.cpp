#include "gateway/scaling.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvane::gateway {

namespace {

using Kind = WriteRefusal::Kind;

// The most decimal places a shown value is rounded to: a power of ten beyond this is no longer
// exact in a double.
constexpr int kMostDecimals = 15;
constexpr double kExactWhole = 9007199254740992.0; // 2^53

// Decimal places of the shortest text of v: 0.1 has 1, 0.25 has 2, 1e-05 has 5, 20 has 0.
int decimalsOf(double v)
{
    char text[40];
    const auto r = std::to_chars(text, text + sizeof text, v);
    std::string_view t(text, static_cast<std::size_t>(r.ptr - text));
    int exponent = 0;
    if (const auto e = t.find('e'); e != std::string_view::npos) {
        std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), exponent);
        t = t.substr(0, e);
    }
    const auto dot = t.find('.');
    const int fraction = dot == std::string_view::npos ? 0 : static_cast<int>(t.size() - dot - 1);
    return std::max(0, fraction - exponent);
}

// A number as a decimal text, the same under every locale.
std::optional<double> decimalNumber(std::string_view text)
{
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
        return std::nullopt;
    return v;
}

} // namespace

Scaling scalingOf(double scale, double offset, poll::ValueType type)
{
    Scaling s{scale, offset, -1};
    if (type != poll::ValueType::Float32 && std::isfinite(scale) && std::isfinite(offset)) {
        const int d = std::max(decimalsOf(scale), decimalsOf(offset));
        if (d <= kMostDecimals)
            s.decimals = d;
    }
    return s;
}

double shownOf(double raw, const Scaling &s)
{
    const double v = raw * s.scale + s.offset;
    if (s.decimals < 0 || !std::isfinite(v))
        return v;
    // The nearest double to the decimal number: a whole number over an exact power of ten.
    const double p = std::pow(10.0, s.decimals);
    const double steps = v * p;
    if (std::fabs(steps) >= kExactWhole)
        return v;
    return std::round(steps) / p;
}

std::optional<double> rawOf(double shown, const Scaling &s, poll::ValueType type, std::string &why,
                            WriteRefusal::Kind *kind)
{
    auto refuse = [&](Kind k, std::string text) -> std::optional<double> {
        why = std::move(text);
        if (kind)
            *kind = k;
        return std::nullopt;
    };
    if (!std::isfinite(shown) || s.scale == 0.0)
        return refuse(Kind::NotANumber, "no number");
    double raw = (shown - s.offset) / s.scale;
    const ValueRange r = valueRange(type);
    if (type != poll::ValueType::Float32) {
        // One raw step is 1. Reading the decimal text, the subtraction and the division each
        // leave an error of half a unit in the last place of what they handle; anything further
        // from a whole step than those errors and a millionth of a step lies between two steps.
        // However large the numbers, no value is taken that lies a thousandth of a step or more
        // from a raw value: where a double cannot tell that apart, the write is refused.
        constexpr double eps = std::numeric_limits<double>::epsilon();
        const double arithmetic =
            4 * eps *
            ((std::fabs(shown) + std::fabs(s.offset)) / std::fabs(s.scale) + std::fabs(raw));
        const double whole = std::round(raw);
        if (std::fabs(raw - whole) > std::min(1e-6 + arithmetic, 1e-3))
            return refuse(Kind::BetweenSteps,
                          numberText(shown) + " is not a whole step of " + numberText(s.scale) +
                              (s.offset != 0.0 ? " from " + numberText(s.offset) : std::string()));
        raw = whole;
    }
    if (!std::isfinite(raw) || raw < r.low || raw > r.high) {
        const double a = shownOf(r.low, s), b = shownOf(r.high, s);
        return refuse(Kind::OutOfRange, numberText(shown) + " is outside what the point holds (" +
                                            numberText(std::min(a, b)) + " to " +
                                            numberText(std::max(a, b)) + ")");
    }
    return raw;
}

std::optional<Value> rawValueOf(std::string_view text, const Scaling &s, poll::ValueType type,
                                WriteRefusal &refusal)
{
    auto refuse = [&](Kind kind, std::string why) -> std::optional<Value> {
        refusal = {kind, std::move(why)};
        return std::nullopt;
    };
    if (s.identity()) {
        std::string why;
        if (auto v = parseTypedValue(type, text, why))
            return v;
        // A number the type does not hold lies outside it, or between two of its whole values;
        // hexadecimal digits too many for the type are outside it as well.
        const auto number = decimalNumber(text);
        const bool hex =
            text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
            text.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
        if (number && std::isfinite(*number) && type != poll::ValueType::Float32 &&
            *number != std::round(*number))
            return refuse(Kind::BetweenSteps, why);
        return refuse((number && std::isfinite(*number)) ||
                              (hex && type != poll::ValueType::Float32)
                          ? Kind::OutOfRange
                          : Kind::NotANumber,
                      why);
    }
    const auto shown = decimalNumber(text);
    if (!shown)
        return refuse(Kind::NotANumber, "not a number: " + std::string(text));
    std::string why;
    Kind kind = Kind::NotANumber;
    const auto raw = rawOf(*shown, s, type, why, &kind);
    if (!raw)
        return refuse(kind, why);
    return valueOfNumber(type, *raw);
}

} // namespace orvane::gateway
