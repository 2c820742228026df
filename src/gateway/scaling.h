#pragma once

#include "poll/points.h"

#include <optional>
#include <string>

// A point's shown value is its raw value times the scale plus the offset: what is published and
// shown. A write of a shown value goes back to the raw value the device holds, and only when
// that is a value the point's type can hold exactly.
namespace orvane::gateway {

struct Scaling {
    double scale = 1.0;
    double offset = 0.0;
    bool identity() const { return scale == 1.0 && offset == 0.0; }
};

double shownOf(double raw, const Scaling &scaling);
// The raw value for a shown one: nothing, with the reason, when it is not a whole number within
// the range of an integer type (or 0 / 1 for a bit), or outside what a float32 holds.
std::optional<double> rawOf(double shown, const Scaling &scaling, poll::ValueType type,
                            std::string &why);

} // namespace orvane::gateway
