#pragma once

#include "cli/values.h"
#include "common/valuetype.h"
#include "device/catalogue.h"
#include "link/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What orvane-link sends for a run of points: the points themselves, and the requests that carry
// them, in as few requests as the series' request limits allow. A request never crosses from one
// block of a device into the next (D7999 and D8000, C199 and C200, M7679 and M8000), and never
// names a device that the series (an FX3U, the largest, unless told) does not have: such a run is
// refused before anything is sent.
namespace orvane::cli {

// How one point travels.
enum class Shape {
    Bit,  // one character, '0' or '1'
    Word, // one word, four digits
    Pair, // a register pair read as 32 bits: two words, in the plan's word order
    Wide, // a counter of the 32-bit range: one point of eight digits
};

struct Point {
    device::Address address; // the point's (first) device
    Shape shape;
    ValueType type = ValueType::Int16; // what a word, pair or 32-bit counter holds
};

// What the user asked the words to mean (--type, --word-order; --dword is int32). Without a type,
// words are int16 and counters from C200 on int32.
struct Typing {
    std::optional<ValueType> type;
    WordOrder order = kPlcWordOrder;
    bool orderGiven = false; // --word-order was given: the run must be of register pairs
    bool dword = false;      // the type came as --dword, which names register pairs of D alone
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
    std::vector<std::uint32_t> values; // a write's values, one a point: the bits of its type
    WordOrder order = kPlcWordOrder;   // of every register pair in the plan
};

// read DEV COUNT (and watch): count points from first. With a 32-bit type, count register pairs
// of D (or 32-bit counters from C200 on, int32 or uint32); with a 16-bit type, words of D, T or C
// below C200. A type does not apply to bits.
std::optional<Plan> planRead(std::string_view station, const device::Address &first, int count,
                             const Typing &typing, std::string &why,
                             device::Series series = device::kDefaultSeries,
                             const wire::Protocol &protocol = {});
// write DEV VALUE...: one value a point from first, read as the point's type: a 32-bit type fills
// a register pair in the word order given (a float32 its IEEE 754 bits). Every value is read
// before any request is planned; one value that the type cannot hold refuses the whole write.
std::optional<Plan> planWrite(std::string_view station, const device::Address &first,
                              const std::vector<std::string> &values, const Typing &typing,
                              std::string &why, device::Series series = device::kDefaultSeries,
                              const wire::Protocol &protocol = {});
// The same with dword for --type int32 in the PLC's word order.
inline Typing dwordTyping(bool dword)
{
    return dword ? Typing{ValueType::Int32, kPlcWordOrder, false, true} : Typing{};
}
inline std::optional<Plan> planRead(std::string_view station, const device::Address &first,
                                    int count, bool dword, std::string &why,
                                    const wire::Protocol &protocol = {})
{
    return planRead(station, first, count, dwordTyping(dword), why, device::kDefaultSeries,
                    protocol);
}
inline std::optional<Plan> planWrite(std::string_view station, const device::Address &first,
                                     const std::vector<std::string> &values, bool dword,
                                     std::string &why, const wire::Protocol &protocol = {})
{
    return planWrite(station, first, values, dwordTyping(dword), why, device::kDefaultSeries,
                     protocol);
}
// set DEV / reset DEV: one bit (X, Y, M, S, or the contact of a timer or counter).
std::optional<Plan> planBit(std::string_view station, const device::Address &bit, bool on,
                            std::string &why, device::Series series = device::kDefaultSeries,
                            const wire::Protocol &protocol = {});

// The values of a read request's points from the data of its reply: the bits of each point's
// type (a register pair joined in the plan's word order); nothing when a character is not what
// the point's shape allows.
std::optional<std::vector<std::uint32_t>> decodeRead(const Plan &plan, const Request &request,
                                                     std::string_view data);

// DEV as a user types it ("D10", "x17", "TS5"); nothing, with the reason, for anything else.
std::optional<device::Address> parseDevice(std::string_view text, std::string &why);

} // namespace orvane::cli
