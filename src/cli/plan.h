#pragma once

#include "cli/values.h"
#include "common/valuetype.h"
#include "device/catalogue.h"
#include "link/protocol.h"
#include "poll/points.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What orvane-link sends to write a run of points: the points, made and checked by the poll
// layer's one point list, and the requests that carry their values, in as few requests as the
// series' request limits allow. A request never crosses from one block of a device into the next
// (D7999 and D8000, C199 and C200, M7679 and M8000).
namespace orvane::cli {

// How one point travels.
enum class Shape {
    Bit,  // one character, '0' or '1'
    Word, // one word, four digits
    Pair, // a register pair written as 32 bits: two words, in the plan's word order
    Wide, // a counter of the 32-bit range: one point of eight digits
};

struct Point {
    device::Address address; // the point's (first) device
    Shape shape;
    ValueType type = ValueType::Int16; // what a word, pair or 32-bit counter holds
};

using Typing = poll::Typing;

struct Request {
    std::string body;
    std::size_t firstPoint = 0; // index into the plan's points
    std::size_t points = 0;
};

struct Plan {
    std::vector<Point> points;
    std::vector<Request> requests;
    std::vector<std::uint32_t> values; // one a point: the bits of its type
    WordOrder order = kPlcWordOrder;   // of every register pair in the plan
};

// write DEV VALUE...: one value a point from first, read as the point's type: a 32-bit type fills
// a register pair in the word order given (a float32 its IEEE 754 bits). Every value is read
// before any request is planned; one value that the type cannot hold refuses the whole write.
std::optional<Plan> planWrite(std::string_view station, const device::Address &first,
                              const std::vector<std::string> &values, const Typing &typing,
                              std::string &why, device::Series series = device::kDefaultSeries,
                              const wire::Protocol &protocol = {});
inline std::optional<Plan> planWrite(std::string_view station, const device::Address &first,
                                     const std::vector<std::string> &values, bool dword,
                                     std::string &why, const wire::Protocol &protocol = {})
{
    Typing typing;
    typing.dword = dword;
    return planWrite(station, first, values, typing, why, device::kDefaultSeries, protocol);
}
// set DEV / reset DEV: one bit (X, Y, M, S, or the contact of a timer or counter).
std::optional<Plan> planBit(std::string_view station, const device::Address &bit, bool on,
                            std::string &why, device::Series series = device::kDefaultSeries,
                            const wire::Protocol &protocol = {});

using poll::parseDevice;

} // namespace orvane::cli
