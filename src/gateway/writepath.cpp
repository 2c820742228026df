/*
 * Puts the origin of a write and the reason for a refusal into the words used by the log and the
 * audit.
 */
#include "gateway/writepath.h"

namespace orvane::gateway {

std::string WriteOrigin::text() const
{
    // The page and the broker are named as the log has always named them.
    std::string name = door == "page" ? "the page" : door == "set" ? "the broker" : door;
    if (who.empty())
        return name;
    if (name.empty())
        return who;
    // Only the page and the broker put who in brackets: door "share" with who "bob" gives "share
    // bob".
    return door == "page" || door == "set" ? name + " (" + who + ")" : name + " " + who;
}

std::string_view refusalName(WriteRefusal::Kind kind)
{
    using K = WriteRefusal::Kind;
    switch (kind) {
    case K::NotWritable:
        return "not writable";
    case K::OutOfRange:
        return "out of range";
    case K::BetweenSteps:
        return "between steps";
    case K::NotANumber:
        return "not a number";
    case K::Role:
        return "role";
    case K::NoSuchPoint:
        return "no such point";
    case K::Unavailable:
        return "unavailable";
    }
    // Reached only by a value outside the enumeration; a new kind needs its own case above.
    return "refused";
}

std::string refusedOutcome(WriteRefusal::Kind kind)
{
    return "refused: " + std::string(refusalName(kind));
}

} // namespace orvane::gateway
