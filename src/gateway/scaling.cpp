/*
 * Converts between the raw values a device holds and the scaled values people see. shownOf()
 * applies scale and offset; rawOf() undoes them and refuses, with a reason, what the point's type
 * cannot take. With scale 0.1 and offset -10, raw 250 shows as 15, and 15 goes back to 250.
 */
#include "gateway/scaling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace orvane::gateway {

namespace {

struct Range {
    double low, high;
};

Range rangeOf(poll::ValueType type)
{
    using T = poll::ValueType;
    switch (type) {
    case T::Bit:
        return {0, 1};
    case T::Int16:
        return {-32768, 32767};
    case T::UInt16:
        return {0, 65535};
    case T::Int32:
        return {-2147483648.0, 2147483647.0};
    case T::UInt32:
        return {0, 4294967295.0};
    case T::Float32:
        break;
    }
    const double f = std::numeric_limits<float>::max();
    return {-f, f};
}

std::string numberText(double v)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.10g", v);
    return s;
}

} // namespace

double shownOf(double raw, const Scaling &s)
{
    return raw * s.scale + s.offset;
}

std::optional<double> rawOf(double shown, const Scaling &s, poll::ValueType type, std::string &why)
{
    if (!std::isfinite(shown) || s.scale == 0.0) {
        why = "no number";
        return std::nullopt;
    }
    double raw = (shown - s.offset) / s.scale;
    const Range r = rangeOf(type);
    if (type != poll::ValueType::Float32) {
        // The division leaves a rounding error of a few units in the last place (12.3 / 0.1);
        // anything further off is a value between two raw steps.
        const double whole = std::round(raw);
        // 12.35 at scale 0.1 gives 123.5, half a step from a whole number, and is refused.
        if (std::fabs(raw - whole) > 1e-9 * std::max(1.0, std::fabs(raw))) {
            why = numberText(shown) + " is not a whole step of " + numberText(s.scale) +
                  (s.offset != 0.0 ? " from " + numberText(s.offset) : std::string());
            return std::nullopt;
        }
        raw = whole;
    }
    // A tiny scale can overflow the division to infinity. The whole-step test lets that through,
    // since infinity minus itself is NaN and compares false, so it is caught here.
    if (!std::isfinite(raw) || raw < r.low || raw > r.high) {
        // A negative scale swaps the ends: an Int16 at scale -1 runs from 32768 down to -32767,
        // hence the min and max.
        const double a = shownOf(r.low, s), b = shownOf(r.high, s);
        why = numberText(shown) + " is outside what the point holds (" +
              numberText(std::min(a, b)) + " to " + numberText(std::max(a, b)) + ")";
        return std::nullopt;
    }
    return raw;
}

} // namespace orvane::gateway
