// A shown value to write, as a set message or the page gives it, back to the raw value a point
// holds. Input: one character choosing the type ('0' bit, '1' int16, '2' uint16, '3' int32,
// '4' uint32, '5' float32, any other byte taken modulo 6), then SCALE|OFFSET|TEXT. A scale the
// file would refuse (not a finite number, or 0) is passed over.
#include "check.h"
#include "gateway/scaling.h"

#include <charconv>
#include <cmath>
#include <string>

using namespace orvane;
using namespace orvane::gateway;
using fuzz::takeField;

namespace {

std::optional<double> number(std::string_view t)
{
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
        return std::nullopt;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const auto type = static_cast<ValueType>((data[0] - '0' + 600) % 6);
    std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
    const auto scale = number(takeField(in, '|'));
    const auto offset = number(takeField(in, '|'));
    const std::string_view text = in;
    if (!scale || !offset || !std::isfinite(*scale) || !std::isfinite(*offset) || *scale == 0)
        return 0;
    const Scaling s = scalingOf(*scale, *offset, type);
    WriteRefusal refusal;
    const auto v = rawValueOf(text, s, type, refusal);
    if (!v) {
        FUZZ_CHECK(!refusal.text.empty());
        // Unscaled, a value is refused exactly when the type's own parser refuses it.
        std::string why;
        if (s.identity())
            FUZZ_CHECK(!parseTypedValue(type, text, why));
        // Scaled, a text that is a decimal number is never "not a number".
        if (!s.identity() && number(text) && std::isfinite(*number(text)))
            FUZZ_CHECK(refusal.kind != WriteRefusal::Kind::NotANumber);
        return 0;
    }
    FUZZ_CHECK(v->type == type);
    const ValueRange range = valueRange(type);
    if (type == ValueType::Float32) {
        FUZZ_CHECK(std::isfinite(v->real));
        return 0;
    }
    FUZZ_CHECK(v->whole >= static_cast<std::int64_t>(range.low) &&
               v->whole <= static_cast<std::int64_t>(range.high));
    if (s.identity()) {
        std::string why;
        const auto typed = parseTypedValue(type, text, why);
        FUZZ_CHECK(typed && *typed == *v);
        return 0;
    }
    // A scaled value written is the text's number to well within a step: never one rounded to
    // the nearest raw value from between two of them.
    const auto shown = number(text);
    FUZZ_CHECK(shown && std::isfinite(*shown));
    const double exact = (*shown - *offset) / *scale;
    FUZZ_CHECK(std::fabs(exact - static_cast<double>(v->whole)) <= 0.01 + 1e-12 * std::fabs(exact));
    return 0;
}
