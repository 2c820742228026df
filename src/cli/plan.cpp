#include "cli/plan.h"

namespace orvane::cli {

using device::Address;

std::optional<Plan> planBit(std::string_view station, const device::Address &bit, bool on,
                            std::string &why, device::Series series, const wire::Protocol &protocol)
{
    if (!bit.type || !bit.isBit()) {
        why = "set and reset take one bit: X, Y, M, S, or the contact of a timer or counter (TS5, "
              "CS5)";
        // A timer or counter given by another part gets a hint that names the contact of the same
        // number.
        if (bit.type && bit.type->hasContact)
            why += "; for the contact of " + bit.name() + " give " +
                   Address{bit.type, bit.number, device::Part::Contact}.name();
        return std::nullopt;
    }
    // An empty Typing is enough: the bit shape makes planWrite read "1" or "0" as a bit.
    return planWrite(station, bit, {on ? "1" : "0"}, Typing{}, why, series, protocol);
}

} // namespace orvane::cli
