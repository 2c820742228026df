#pragma once

#include "common/valuetype.h"
#include "device/catalogue.h"
#include "link/protocol.h"
#include "poll/points.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one write planner, beside the read planner: values of points become the requests that
// carry them, in as few requests as the series' request limits allow. A request carries a run of
// consecutive points of one shape and never crosses from one block of a device into the next
// (D7999 and D8000, C199 and C200, M7679 and M8000). Every write of every program (orvane-link,
// the gateway's doors, the page) is planned here; nothing else builds a write's data.
namespace orvane::poll {

// How one point travels in a write.
enum class WriteShape {
    Bit,  // one character, '0' or '1'
    Word, // one word, four digits
    Pair, // a register pair written as 32 bits: two words, in the plan's word order
    Wide, // a counter of the 32-bit range: one point of eight digits
};

struct WritePoint {
    device::Address address; // the point's (first) device
    WriteShape shape = WriteShape::Word;
    ValueType type = ValueType::Int16; // what a word, pair or 32-bit counter holds
};

struct WriteRequest {
    std::string body;           // as Protocol::body builds it: station to the last data character
    std::string data;           // the data characters the body ends with
    std::size_t firstPoint = 0; // index into the plan's points
    std::size_t points = 0;
};

struct WritePlan {
    std::string station;
    std::vector<WritePoint> points;
    std::vector<WriteRequest> requests;
    std::vector<std::uint32_t> values; // one a point: the bits of its type
    WordOrder order = kPlcWordOrder;   // of every register pair in the plan
};

// The shape a point travels in.
WriteShape writeShapeOf(const Point &point);

// The core: each point with the bits of its value (0 or 1 for a bit, the low 16 bits for a
// word). Consecutive points of one shape share a request as far as the series allows; a point
// that does not follow the one before it starts a request of its own. Nothing, with the reason,
// when a request cannot carry a point.
std::optional<WritePlan> planWriteBits(std::string_view station, std::vector<WritePoint> points,
                                       std::vector<std::uint32_t> values, WordOrder order,
                                       std::string &why,
                                       device::Series series = device::kDefaultSeries,
                                       const wire::Protocol &protocol = {});

// One value a point from first on, each text read as the point's type (parseTypedValue): a
// 32-bit type fills a register pair in the typing's word order (a float32 its IEEE 754 bits).
// Every value is read before any request is planned; one value the type cannot hold refuses the
// whole write, with the device named ("D12: bad value ...").
std::optional<WritePlan> planWrite(std::string_view station, const device::Address &first,
                                   const std::vector<std::string> &values, const Typing &typing,
                                   std::string &why, device::Series series = device::kDefaultSeries,
                                   const wire::Protocol &protocol = {});

// One point of a point list with a value of its type, in the point's own word order.
std::optional<WritePlan> planWrite(const Point &point, const Value &value, std::string &why,
                                   device::Series series = device::kDefaultSeries,
                                   const wire::Protocol &protocol = {});

} // namespace orvane::poll
