#pragma once

#include "common/valuetype.h"
#include "poll/sample.h"

#include <string>
#include <string_view>

// How the gateway's points appear to OPC UA clients: each point a variable under
// Objects/Orvane/<line>/<station HH>/<point>, typed, with its unit, its access and a status for
// each sample. The sidecar only draws what this says.
namespace orvane::opcua {

struct PointNode {
    std::string line;
    std::string station; // HH
    std::string name;    // the point's name, or HH:DEVICE for an unnamed one
    std::string dataType;
    std::string unit;
    bool writable = false;
    // What the point can show, for EngineeringUnits' range.
    double low = 0, high = 0;
};

// The point's node id in the door's namespace: "ns=1;s=<line>/<HH>/<name>".
std::string nodeIdOf(const PointNode &node);
// Its path, the string part of the id, as the server names the node.
std::string nodePathOf(const PointNode &node);

// The DataType of a point's shown values. A scaled integer point shows fractions: a Float.
std::string_view dataTypeOf(ValueType type, bool scaled);

// The StatusCode a sample is shown with.
std::string_view statusOf(poll::SampleStatus status);
// Every point of a line whose port is away.
inline constexpr std::string_view kPortAway = "BadCommunicationError";

// The StatusCode a client's write ends with: the station's answer as the write path words it.
enum class WriteAnswer { Ack, Nak, NoAnswer, Other };
std::string_view writeStatusOf(WriteAnswer answer);

} // namespace orvane::opcua
