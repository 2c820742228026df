#pragma once

#include "common/valuetype.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Sparkplug B on the wire: the topics of an edge node and its devices, and each message's payload
// through the schema's generated protobuf classes. Values leave as the shown (scaled) numbers the
// rest of the gateway shows.
namespace orvane::sparkplug {

inline constexpr std::string_view kNamespace = "spBv1.0";
inline constexpr std::string_view kRebirth = "Node Control/Rebirth";
inline constexpr std::string_view kBdSeq = "bdSeq";
// seq and bdSeq count modulo this.
inline constexpr std::uint64_t kSeqModulo = 256;

// The schema's data types that points go out as.
enum class DataType : std::uint32_t {
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
};
std::string_view dataTypeName(DataType type);
// A point's type, or Float when a scale or an offset makes its shown values fractional.
DataType dataTypeOf(ValueType type, bool scaled);

// Milliseconds since the epoch, as every timestamp of the payload.
using Millis = std::uint64_t;

struct Reading {
    std::uint64_t alias = 0;
    DataType type = DataType::Float;
    std::optional<double> value; // nothing: the point was not read (is_null)
    Millis time = 0;
    bool historical = false;
};

struct BirthMetric {
    std::string name;
    Reading reading;
    std::string unit; // engUnit; empty: none
};

enum class Kind { NBIRTH, NDEATH, NDATA, NCMD, DBIRTH, DDEATH, DDATA, DCMD };
std::string_view kindName(Kind kind);
// spBv1.0/GROUP/KIND/NODE[/DEVICE]
std::string topic(std::string_view group, Kind kind, std::string_view node,
                  std::string_view device = {});
// spBv1.0/STATE/HOST
std::string stateTopic(std::string_view host);
// Group, edge node and device ids: no '/', '+' or '#', and not empty.
bool validId(std::string_view id);

std::string nodeBirth(Millis now, std::uint64_t seq, std::uint64_t bdSeq);
std::string nodeDeath(Millis now, std::uint64_t bdSeq);
std::string deviceBirth(Millis now, std::uint64_t seq, const std::vector<BirthMetric> &metrics);
std::string deviceData(Millis now, std::uint64_t seq, const std::vector<Reading> &readings);
std::string deviceDeath(Millis now, std::uint64_t seq);

// One metric of an NCMD or DCMD: its name and/or alias, and its value as text in the form a
// write reads ("1" for true, a whole number, a decimal).
struct CommandMetric {
    std::string name;
    std::optional<std::uint64_t> alias;
    std::optional<std::string> value; // nothing: null, or a kind of value no point takes
};
// Nothing, with the reason, when the payload is not one.
std::optional<std::vector<CommandMetric>> decodeCommand(std::string_view payload, std::string &why);

// A primary host's STATE message (the JSON form): whether it says online.
std::optional<bool> hostOnline(std::string_view payload);

} // namespace orvane::sparkplug
