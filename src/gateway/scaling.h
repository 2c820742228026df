#pragma once

#include "common/valuetype.h"
#include "gateway/writepath.h"
#include "poll/points.h"

#include <optional>
#include <string>
#include <string_view>

// A point's shown value is its raw value times the scale plus the offset: what is published and
// shown. A write of a shown value goes back to the raw value the device holds, and only when
// that is a value the point's type can hold exactly.
namespace orvane::gateway {

struct Scaling {
    double scale = 1.0;
    double offset = 0.0;
    // The decimal places of the scale and the offset: a whole raw value scaled has no more, so
    // the shown value is the decimal number itself, not what the multiplication left
    // (3276.7, not 3276.7000000000003). -1: not rounded (a float32, or no short decimal form).
    int decimals = -1;
    bool identity() const { return scale == 1.0 && offset == 0.0; }
};

// The scaling of a point of the type.
Scaling scalingOf(double scale, double offset, poll::ValueType type);

double shownOf(double raw, const Scaling &scaling);
// The raw value for a shown one: nothing, with the reason (and its kind), when it is not a whole
// number within the range of an integer type (or 0 / 1 for a bit), or outside what a float32
// holds.
std::optional<double> rawOf(double shown, const Scaling &scaling, poll::ValueType type,
                            std::string &why, WriteRefusal::Kind *kind = nullptr);
// The value a shown value's text is written as: the text read as the point's type when it is
// not scaled (hexadecimal too), else as a decimal number scaled back to a raw value. The text
// is read the same under every locale.
std::optional<Value> rawValueOf(std::string_view text, const Scaling &scaling, poll::ValueType type,
                                WriteRefusal &refusal);

} // namespace orvane::gateway
