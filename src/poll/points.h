#pragma once

#include "common/valuetype.h"
#include "device/catalogue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Point runs as a user gives them: [HH:]DEV[:COUNT[:TYPE]], several to a command, e.g.
// "05:D100:4 M0:16 01:T3 05:D200:2:float32".
namespace orvane::poll {

using orvane::ValueType;

struct PointRun {
    std::string station; // two hexadecimal digits as given, or the default station
    device::Address first;
    int count = 1;
    ValueType type = ValueType::Int16;
    WordOrder order = kPlcWordOrder; // of a register pair
    bool operator==(const PointRun &) const = default;
};

// Most points one run may name.
inline constexpr int kMaxRunPoints = 10000;

// One run. A leading field that begins with a digit is the station (no device begins with one);
// the type defaults to bit for bit devices, int32 for counters of the 32-bit range and int16
// otherwise. Every point of the run must exist in the largest series, and a 32-bit point must
// lie in one block. Nothing, with the reason, for anything else.
std::optional<PointRun> parsePointRun(std::string_view text, std::string_view defaultStation,
                                      std::string &why);
std::optional<std::vector<PointRun>> parsePointRuns(const std::vector<std::string> &texts,
                                                    std::string_view defaultStation,
                                                    std::string &why);

// What the user asked the words of DEV [COUNT] to mean (--type; --dword, int32 of register pairs
// of D; --word-order). Point runs carry their own types: with them it gives the word order only.
struct Typing {
    std::optional<orvane::ValueType> type;
    bool dword = false;
    std::optional<WordOrder> order;
};

// Arguments of the form DEV [COUNT], rather than point runs.
bool isDeviceAndCount(const std::vector<std::string> &args);

// One point of a run: its station, its device (the first register of a 32-bit point) and type.
struct Point {
    std::string station;
    device::Address address;
    ValueType type = ValueType::Int16;
    WordOrder order = kPlcWordOrder; // of a register pair
    bool operator==(const Point &) const = default;
    int stationNumber() const;
    // Device numbers the point covers: two registers for a 32-bit type on D.
    int span() const;
};
// The points of the runs in order, each named once (a point given twice is polled once).
std::vector<Point> pointsOf(const std::vector<PointRun> &runs);

// The one way a command's points are made (read, watch, record, publish and write): COUNT
// points from first under the typing (COUNT register pairs for a 32-bit type of D), or the
// point runs, with the typing checked against what they hold; every point must exist in the
// series and a register pair lie in one block. Nothing, with the reason, otherwise.
std::optional<std::vector<Point>> typedPoints(std::string_view station,
                                              const device::Address &first, int count,
                                              const Typing &typing, device::Series series,
                                              std::string &why);
// args: DEV [COUNT] when deviceAndCount allows that form and the arguments have it; otherwise
// every argument is a point run.
std::optional<std::vector<Point>> pointList(const std::vector<std::string> &args,
                                            std::string_view station, const Typing &typing,
                                            device::Series series, bool deviceAndCount,
                                            std::string &why);
// DEV as a user types it ("D10", "x17", "TS5"); nothing, with the reason, for anything else.
std::optional<device::Address> parseDevice(std::string_view text, std::string &why);

// A point's value from what its registers held on the wire, first register first: one entry for
// a bit (0 or 1), a word or a counter of the 32-bit range, two for a register pair (the first
// register of the pair holds the word the order says). Nothing when the count does not fit the
// type.
std::optional<double> decodeValue(ValueType type, const std::vector<std::uint32_t> &raw,
                                  WordOrder order = kPlcWordOrder);

} // namespace orvane::poll
