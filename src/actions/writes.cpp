/*
 * Turns what the operator enters into request bodies for the PLC, and sorts the replies into
 * outcomes. A word write goes from text to a checked number, then to fixed-width hexadecimal
 * digits, and last into the protocol's device body; a text that fails a check yields no request.
 * Bit writes and run/stop requests are chosen by the button's caption. Nothing is kept between
 * calls, so the caller must supply the station and protocol again when judging a reply.
 */
#include "actions/writes.h"

#include "common/numbers.h"
#include "common/text.h"
#include "common/valuetype.h"
#include "device/catalogue.h"
#include "link/protocol.h"

#include <cstdint>

namespace orvane::actions {

namespace {

// Only a leading minus is allowed: a plus sign, a blank or a decimal point is refused. Emptiness
// is tested after the sign is removed, so "-" alone fails too.
bool isWholeDecimal(std::string_view t)
{
    if (!t.empty() && t[0] == '-')
        t.remove_prefix(1);
    if (t.empty())
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isHexDigits(std::string_view t, std::size_t maxDigits)
{
    if (t.empty() || t.size() > maxDigits)
        return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string upper(std::string_view t)
{
    std::string s(t);
    for (char &c : s)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The value must already lie in the int32 range, because converting a double outside it is
// undefined; planValueWrite checks that first. For example, -2 becomes FFFFFFFE.
std::string hex32(double v)
{
    // Full 32-bit two's complement, so that a negative value shown by the monitor writes back
    // unchanged.
    return hexDigits(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), wire::kWideDigits);
}

} // namespace

bool isSystemParameter(std::string_view strDevNo)
{
    return device::isSpecialNumber(ValueOf(strDevNo));
}

// The address is compared as text, so another spelling of the same device does not match.
bool writeTargetsPolledDevice(const device::AddressState &s, std::string_view addressText,
                              std::string_view station)
{
    return s.hasPollSet && s.appliedText == addressText && s.appliedStation == station;
}

bool valueKeyStopsMonitoring(std::string_view strDevice, std::string_view strNumber)
{
    // The first range the address box accepts for a register, a timer or a counter.
    const device::DeviceType *type = device::deviceType(strDevice);
    const device::WindowRule *rule = device::windowRule(strDevice);
    if (!type || !type->word || !rule || !isCanonicalDecimal(strNumber))
        return false;
    // The end of the first accepted range is exclusive here: the number equal to it does not stop
    // monitoring.
    return ValueOf(strNumber) < rule->accepted.front().second;
}

std::optional<ValueWrite> planValueWrite(std::string_view strDevice, std::string_view strNumber,
                                         std::string_view text, bool decimal, bool check1,
                                         std::string_view station, const wire::Protocol &protocol)
{
    const device::DeviceType *type = device::deviceType(strDevice);
    if (!type || !type->word)
        return std::nullopt; // a bit device has no value to write

    enum Case { Counter32, Register32, Register16, TimerCounter16 };
    // The order matters: a counter's width comes from its number alone, and check1 widens only D.
    Case c = strDevice == "C" && device::isWideCounterNumber(ValueOf(strNumber)) ? Counter32
             : strDevice == "D" && check1                                        ? Register32
             : strDevice == "D"                                                  ? Register16
                                                                                 : TimerCounter16;
    const bool wide = c == Counter32 || c == Register32;
    const std::size_t width = wide ? 8 : 4;

    std::string data;
    if (decimal) {
        if (!text.empty() && !isWholeDecimal(text))
            return std::nullopt;
        const double v = ValueOf(text);
        const ValueRange r = valueRange(wide ? ValueType::Int32 : ValueType::Int16);
        if (v < r.low || v > r.high)
            return std::nullopt;
        data = wide ? hex32(v) : ZeroFill(HexText(v), wire::kWordDigits);
    } else {
        if (!text.empty() && !isHexDigits(text, 8))
            return std::nullopt;
        // Five to eight digits read as a 32-bit value; only the last four are sent, so a
        // 16-bit device must refuse any value those four would not carry, negative ones too.
        const double v = ValueOf("&H" + std::string(text));
        const ValueRange r = valueRange(ValueType::Int16);
        // With FFFF8000 the value is -32768 and passes, and its last four digits, 8000, still mean
        // -32768. 00018000 is 98304 and is refused. A wide device skips the test because eight
        // digits always fit 32 bits.
        if (!wide && (v < r.low || v > r.high))
            return std::nullopt;
        // Padding is with zeros, not the sign: FFFF for a wide device is sent as 0000FFFF, which
        // is 65535 and not -1.
        data = ZeroFill(upper(text), width);
    }
    // A register pair travels low word first, so 12345678 becomes 56781234. A 32-bit counter is a
    // single point and keeps its most significant digit first.
    if (c == Register32)
        data = pairDigits(data, kPlcWordOrder);

    ValueWrite w;
    w.devNo = ZeroFill(strNumber, static_cast<std::size_t>(type->fieldDigits));
    std::string_view head = type->hasContact ? "N" : "";
    w.body = *protocol.deviceBody(station, wire::Command::WordWrite,
                                  cat({strDevice, head, w.devNo}), c == Register32 ? 2 : 1, data);
    return w;
}

std::optional<std::string> bitWriteBody(std::string_view strDevice, std::string_view strDevNo,
                                        std::string_view strReplyKind, std::string_view caption,
                                        std::string_view station, const wire::Protocol &protocol)
{
    const bool set = caption == "SET";
    if (!set && caption != "RESET")
        return std::nullopt;
    const std::string_view value = set ? "1" : "0";
    auto write = [&](std::string_view head) {
        return protocol.deviceBody(station, wire::Command::BitWrite,
                                   cat({strDevice, head, strDevNo}), 1, value);
    };
    // Timers and counters are settled before the reply kind is looked at, so their contact is
    // written whatever kind is passed in.
    if (strDevice == "T" || strDevice == "C")
        return write("S");
    if (strReplyKind == device::kKindBit)
        return write("");
    return std::nullopt;
}

// Any caption other than the run one requests a stop. The next caption is handed back with the
// request, before the station has answered.
RunStop runStopRequest(std::string_view caption, std::string_view station,
                       const wire::Protocol &protocol)
{
    if (caption == kRunCaption)
        return {protocol.body(station, wire::Command::RemoteRun), std::string(kStopCaption)};
    return {protocol.body(station, wire::Command::RemoteStop), std::string(kRunCaption)};
}

RunStopOutcome judgeRunStop(std::string_view received, std::string_view station,
                            const wire::Protocol &protocol)
{
    // Fewer characters than an acknowledgement is no answer at all.
    if (received.size() < protocol.ackLength())
        return RunStopOutcome::CommError;
    // The whole reply must match, so an acknowledgement from another station or one with extra
    // characters counts as refused.
    return received == protocol.ackReply(station) ? RunStopOutcome::Changed
                                                  : RunStopOutcome::Refused;
}

LoopOutcome judgeLoopEcho(std::string_view received, std::string_view station)
{
    // Taking a prefix from position 0 is valid even for an empty reply, so a short one is compared
    // as it stands. Characters beyond the compared length are ignored.
    return received.substr(0, wire::kLoopEchoCompared) == wire::loopEchoPrefix(station)
               ? LoopOutcome::Normal
               : LoopOutcome::Mismatch;
}

} // namespace orvane::actions
