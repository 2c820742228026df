/*
 * Turns readings into Sparkplug payload bytes and topic strings, and turns incoming commands and
 * host state messages back into plain values. On the way out, births and data pass each reading
 * through fill, which has setValue choose the payload field by type. On the way in, decodeCommand
 * has valueText render a metric's value as text. No state is kept between calls: the caller
 * supplies the times and sequence numbers and must keep them in order.
 */
#include "sparkplug/codec.h"

#include "sparkplug_b.pb.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>
#include <cmath>

namespace orvane::sparkplug {

namespace {

using Payload = org::eclipse::tahu::protobuf::Payload;
using Metric = Payload::Metric;

// The value must fit the type, because casting an out-of-range double to an integer is undefined.
// A fraction is cut toward zero: 2.7 as Int32 goes out as 2.
void setValue(Metric &m, DataType type, double v)
{
    // Sparkplug 3.0: signed types up to 32 bits in int_value as their two's complement; UInt32
    // and wider in long_value.
    switch (type) {
    case DataType::Boolean:
        m.set_boolean_value(v != 0);
        break;
    case DataType::Int16:
    case DataType::Int32:
        // The step through int32 matters: a negative double cast straight to unsigned is
        // undefined. -5 becomes 4294967291 here, and valueText reverses it with the same cast.
        m.set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
        break;
    case DataType::UInt16:
        m.set_int_value(static_cast<std::uint32_t>(v));
        break;
    case DataType::Int64:
        m.set_long_value(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
        break;
    case DataType::UInt32:
    case DataType::UInt64:
        m.set_long_value(static_cast<std::uint64_t>(v));
        break;
    case DataType::Float:
        m.set_float_value(static_cast<float>(v));
        break;
    case DataType::Double:
        m.set_double_value(v);
        break;
    case DataType::String:
        m.set_string_value(std::to_string(v));
        break;
    }
}

void fill(Metric &m, const Reading &r)
{
    m.set_alias(r.alias);
    m.set_timestamp(r.time);
    m.set_datatype(static_cast<std::uint32_t>(r.type));
    if (r.historical)
        m.set_is_historical(true);
    // A point without a value still carries its alias, time and datatype, so the receiver knows
    // which metric is null.
    if (r.value)
        setValue(m, r.type, *r.value);
    else
        m.set_is_null(true);
}

std::string serialized(const Payload &p)
{
    std::string out;
    p.SerializeToString(&out);
    return out;
}

// Without a format or precision, to_chars writes the shortest text that reads back to the same
// number, whatever the locale. T stays float for a float: 0.1f gives "0.1", where widening it to
// double first would give "0.10000000149011612". 64 characters hold any number this is called
// with.
template <typename T> std::string decimal(T v)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The metric's value as a write reads it, by the type the sender gave (the schema allows the
// datatype to be left out of a command, and then the value's own kind decides).
std::optional<std::string> valueText(const Metric &m)
{
    if (m.is_null())
        return std::nullopt;
    // 0 matches none of the signed types tested below, so an integer without a datatype is read as
    // unsigned.
    const auto type = m.has_datatype() ? m.datatype() : 0;
    switch (m.value_case()) {
    case Metric::kBooleanValue:
        return m.boolean_value() ? "1" : "0";
    case Metric::kIntValue:
        // With one of these types 4294967291 reads as "-5"; without it, as "4294967291".
        if (type == 1 || type == 2 || type == 3) // Int8, Int16, Int32
            return decimal(static_cast<std::int32_t>(m.int_value()));
        return decimal(m.int_value());
    case Metric::kLongValue:
        if (type == 4) // Int64
            return decimal(static_cast<std::int64_t>(m.long_value()));
        return decimal(m.long_value());
    case Metric::kFloatValue:
        // NaN and infinity are no number a point could be set to, so they count as no value.
        if (!std::isfinite(m.float_value()))
            return std::nullopt;
        return decimal(m.float_value());
    case Metric::kDoubleValue:
        if (!std::isfinite(m.double_value()))
            return std::nullopt;
        return decimal(m.double_value());
    case Metric::kStringValue:
        return m.string_value();
    // No value set at all, or a kind such as bytes or a data set.
    default:
        return std::nullopt;
    }
}

} // namespace

std::string_view dataTypeName(DataType type)
{
    switch (type) {
    case DataType::Int16:
        return "Int16";
    case DataType::Int32:
        return "Int32";
    case DataType::Int64:
        return "Int64";
    case DataType::UInt16:
        return "UInt16";
    case DataType::UInt32:
        return "UInt32";
    case DataType::UInt64:
        return "UInt64";
    case DataType::Float:
        return "Float";
    case DataType::Double:
        return "Double";
    case DataType::Boolean:
        return "Boolean";
    case DataType::String:
        return "String";
    }
    // Reached only by a number cast to DataType that is none of its enumerators.
    return "Unknown";
}

DataType dataTypeOf(ValueType type, bool scaled)
{
    // Tested before scaled, so a bit stays Boolean even with a scale. A scaled integer becomes
    // Float: a raw 215 shown as 21.5 would lose its fraction in an integer type.
    if (type == ValueType::Bit)
        return DataType::Boolean;
    if (scaled)
        return DataType::Float;
    switch (type) {
    case ValueType::Int16:
        return DataType::Int16;
    case ValueType::UInt16:
        return DataType::UInt16;
    case ValueType::Int32:
        return DataType::Int32;
    case ValueType::UInt32:
        return DataType::UInt32;
    default:
        return DataType::Float;
    }
}

std::string_view kindName(Kind kind)
{
    // Indexed by the enumerator's number, so the order must stay that of Kind in the header.
    constexpr std::string_view names[] = {"NBIRTH", "NDEATH", "NDATA", "NCMD",
                                          "DBIRTH", "DDEATH", "DDATA", "DCMD"};
    return names[static_cast<int>(kind)];
}

// Group "plant", DDATA, node "gw1" and device "5" give "spBv1.0/plant/DDATA/gw1/5". The ids are
// joined as they are; validId is the test for them.
std::string topic(std::string_view group, Kind kind, std::string_view node, std::string_view device)
{
    std::string t = std::string(kNamespace) + "/" + std::string(group) + "/" +
                    std::string(kindName(kind)) + "/" + std::string(node);
    if (!device.empty())
        t += "/" + std::string(device);
    return t;
}

std::string stateTopic(std::string_view host)
{
    return std::string(kNamespace) + "/STATE/" + std::string(host);
}

// A '/' would add a topic level, and '+' and '#' are MQTT wildcards, which a published topic may
// not contain.
bool validId(std::string_view id)
{
    return !id.empty() && id.find_first_of("/+#") == std::string_view::npos;
}

// The bdSeq must be the one in the session's will, since a host pairs a death with its birth by
// that number.
std::string nodeBirth(Millis now, std::uint64_t seq, std::uint64_t bdSeq)
{
    Payload p;
    p.set_timestamp(now);
    p.set_seq(seq);
    Metric *b = p.add_metrics();
    b->set_name(std::string(kBdSeq));
    b->set_timestamp(now);
    b->set_datatype(static_cast<std::uint32_t>(DataType::Int64));
    b->set_long_value(bdSeq);
    Metric *r = p.add_metrics();
    r->set_name(std::string(kRebirth));
    r->set_timestamp(now);
    r->set_datatype(static_cast<std::uint32_t>(DataType::Boolean));
    // The birth announces the rebirth command as false; a host asks for one by writing true to it.
    r->set_boolean_value(false);
    return serialized(p);
}

// Takes no seq: as a will it is handed over before the session begins, when its place in the count
// cannot be known.
std::string nodeDeath(Millis now, std::uint64_t bdSeq)
{
    Payload p;
    p.set_timestamp(now);
    Metric *b = p.add_metrics();
    b->set_name(std::string(kBdSeq));
    b->set_timestamp(now);
    b->set_datatype(static_cast<std::uint32_t>(DataType::Int64));
    b->set_long_value(bdSeq);
    return serialized(p);
}

// Names go out here beside the aliases, while deviceData sends aliases alone, so a receiver needs
// this message to make sense of later data.
std::string deviceBirth(Millis now, std::uint64_t seq, const std::vector<BirthMetric> &metrics)
{
    Payload p;
    p.set_timestamp(now);
    p.set_seq(seq);
    for (const BirthMetric &b : metrics) {
        Metric *m = p.add_metrics();
        m->set_name(b.name);
        fill(*m, b.reading);
        if (!b.unit.empty()) {
            auto *props = m->mutable_properties();
            // Keys and values are parallel lists, matched by position: each key added needs its
            // value added in the same order.
            props->add_keys("engUnit");
            auto *v = props->add_values();
            v->set_type(static_cast<std::uint32_t>(DataType::String));
            v->set_string_value(b.unit);
        }
    }
    return serialized(p);
}

std::string deviceData(Millis now, std::uint64_t seq, const std::vector<Reading> &readings)
{
    Payload p;
    p.set_timestamp(now);
    p.set_seq(seq);
    for (const Reading &r : readings)
        fill(*p.add_metrics(), r);
    return serialized(p);
}

std::string deviceDeath(Millis now, std::uint64_t seq)
{
    Payload p;
    p.set_timestamp(now);
    p.set_seq(seq);
    return serialized(p);
}

std::optional<std::vector<CommandMetric>> decodeCommand(std::string_view payload, std::string &why)
{
    Payload p;
    if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        why = "not a Sparkplug B payload";
        return std::nullopt;
    }
    std::vector<CommandMetric> out;
    for (const Metric &m : p.metrics()) {
        CommandMetric c;
        c.name = m.name();
        // Alias 0 is a possible alias, so absence is kept apart from it.
        if (m.has_alias())
            c.alias = m.alias();
        // A metric without a usable value stays in the list, so the caller can refuse it by name
        // and still carry out the others.
        c.value = valueText(m);
        out.push_back(std::move(c));
    }
    return out;
}

// Nothing means the message cannot be judged, which is not the same as offline. {"online":true}
// gives true; {"online":"true"} gives nothing, since a string is not a boolean.
std::optional<bool> hostOnline(std::string_view payload)
{
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(
        QByteArray(payload.data(), static_cast<qsizetype>(payload.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const auto online = doc.object().value("online");
    if (!online.isBool())
        return std::nullopt;
    return online.toBool();
}

} // namespace orvane::sparkplug
