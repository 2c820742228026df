#pragma once

#include "cli/values.h"
#include "device/catalogue.h"
#include "link/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What orvane-link sends for a run of points: the points themselves, and the requests that carry
// them, in as few requests as the protocol allows. A request never crosses from one block of a
// device into the next (D7999 and D8000, C199 and C200, M7679 and M8000), and never names a
// device that an FX3U, the largest series, does not have: such a run is refused before anything
// is sent. A series with fewer devices refuses the request itself.
namespace orvane::cli {

// How one point travels.
enum class Shape {
    Bit,  // one character, '0' or '1'
    Word, // one word, four digits
    Pair, // a register pair read as 32 bits: two words, the low word first
    Wide, // a counter of the 32-bit range: one point of eight digits
};
Width widthOf(Shape shape);

struct Point {
    device::Address address; // the point's (first) device
    Shape shape;
};

struct Request {
    std::string body;
    std::size_t firstPoint = 0; // index into the plan's points
    std::size_t points = 0;
    std::size_t dataChars = 0; // data characters of the reply to a read; 0 for a write
};

struct Plan {
    std::vector<Point> points;
    std::vector<Request> requests;
    std::vector<std::uint32_t> values; // a write's values, one a point, as on the wire
};

// read DEV COUNT (and watch): count points from first. With dword, count register pairs of D.
std::optional<Plan> planRead(std::string_view station, const device::Address &first, int count,
                             bool dword, std::string &why, const wire::Protocol &protocol = {});
// write DEV VALUE...: one value a point from first. With dword, each value fills a register pair.
// Every value is read before any request is planned; one bad value refuses the whole write.
std::optional<Plan> planWrite(std::string_view station, const device::Address &first,
                              const std::vector<std::string> &values, bool dword, std::string &why,
                              const wire::Protocol &protocol = {});
// set DEV / reset DEV: one bit (X, Y, M, S, or the contact of a timer or counter).
std::optional<Plan> planBit(std::string_view station, const device::Address &bit, bool on,
                            std::string &why, const wire::Protocol &protocol = {});

// The values of a read request's points from the data of its reply, as on the wire; nothing
// when a character is not what the point's shape allows.
std::optional<std::vector<std::uint32_t>> decodeRead(const Plan &plan, const Request &request,
                                                     std::string_view data);

// DEV as a user types it ("D10", "x17", "TS5"); nothing, with the reason, for anything else.
std::optional<device::Address> parseDevice(std::string_view text, std::string &why);

} // namespace orvane::cli
