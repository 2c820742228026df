#pragma once

#include "link/protocol.h"
#include "poll/points.h"

#include <cstddef>
#include <string>
#include <vector>

// The point list planned into requests: for each station and each kind of device, the runs of
// wanted numbers are cut or merged so that the cycle takes the least line time, and among plans
// of equal line time, the fewest requests. Bits are read one character each or 16 to a word,
// whichever costs less. Reading a gap between two runs costs its data
// characters; another request costs its frame and its reply's frame. A request never carries
// more than the command takes, and never crosses from one block of a device into the next.
namespace orvane::poll {

// What one request reads.
enum class ReadKind {
    Bits,  // BR: one character a bit point
    Words, // WR: four digits a word
    Wide,  // WR from a counter of the 32-bit range: eight digits a point
    // WR from a bit device: four digits a word of 16 bit points, from a multiple of 16; the
    // cheaper way to read bits that lie close together.
    BitWords,
};

struct PlannedRequest {
    std::string station;
    ReadKind kind = ReadKind::Words;
    device::Address first;
    int count = 0; // bits, words or 32-bit points, as the request's count field says
    // Device numbers the reply covers from first on: count, or 16 a word of bits.
    int covered() const;
    std::string body;
    std::size_t dataChars = 0;
    std::size_t lineChars = 0;       // the request frame and the whole data reply
    std::vector<std::size_t> points; // indices into the plan's points that this request carries
};

struct PollPlan {
    std::vector<Point> points;
    std::vector<PlannedRequest> requests; // station by station, in the order of first mention
    std::size_t lineChars() const;
};

ReadKind kindOf(const Point &point);
// The most a request of the kind may carry (in its own count).
int capacityOf(ReadKind kind, device::Series series = device::kDefaultSeries);
// Characters on the line for one request of the kind and count: its frame and its data reply.
std::size_t requestLineChars(const wire::Protocol &protocol, ReadKind kind, int count);

// Nothing, with the reason, only when points overlap so that no request can hold them (32-bit
// points chained over more registers than one request reads).
// Requests carry no more than the series takes.
// maxLineChars, when not 0, cuts requests so that none takes more characters on the line (a
// request and its reply), unless one point alone needs more: a tighter schedule for other groups
// of the line at the cost of a little line time.
std::optional<PollPlan> plan(const std::vector<Point> &points, const wire::Protocol &protocol,
                             std::string &why, device::Series series = device::kDefaultSeries,
                             std::size_t maxLineChars = 0);

} // namespace orvane::poll
