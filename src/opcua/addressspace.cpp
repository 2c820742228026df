/*
 * Turns a point's place in the plant, its value type and its read or write outcome into the node
 * ids, DataType names and StatusCode names that OPC UA clients see. The functions keep no state,
 * and each enum switch is backed by a general answer after it.
 */
#include "opcua/addressspace.h"

namespace orvane::opcua {

std::string nodePathOf(const PointNode &node)
{
    return node.line + "/" + node.station + "/" + node.name;
}

std::string nodeIdOf(const PointNode &node)
{
    // The server's own namespace is the first after OPC UA's.
    return "ns=1;s=" + nodePathOf(node);
}

std::string_view dataTypeOf(ValueType type, bool scaled)
{
    switch (type) {
    case ValueType::Bit:
        return "Boolean";
    case ValueType::Float32:
        return "Float";
    case ValueType::Int16:
        return scaled ? "Float" : "Int16";
    case ValueType::UInt16:
        return scaled ? "Float" : "UInt16";
    case ValueType::Int32:
        // A Float has 24 significant bits, enough for any 16-bit reading but not for a 32-bit one:
        // 16777217 would become 16777216. Scaled 32-bit points are therefore Double.
        return scaled ? "Double" : "Int32";
    case ValueType::UInt32:
        return scaled ? "Double" : "UInt32";
    }
    return "Double";
}

std::string_view statusOf(poll::SampleStatus status)
{
    switch (status) {
    case poll::SampleStatus::Ok:
        return "Good";
    case poll::SampleStatus::TimedOut:
        return "BadTimeout";
    case poll::SampleStatus::Refused:
        return "BadDeviceFailure";
    case poll::SampleStatus::Bad:
        return "BadCommunicationError";
    }
    return "Bad";
}

std::string_view writeStatusOf(WriteAnswer answer)
{
    switch (answer) {
    case WriteAnswer::Ack:
        return "Good";
    case WriteAnswer::Nak:
        return "BadDeviceFailure";
    case WriteAnswer::NoAnswer:
        return "BadTimeout";
    case WriteAnswer::Other:
        break;
    }
    return "BadCommunicationError";
}

} // namespace orvane::opcua
