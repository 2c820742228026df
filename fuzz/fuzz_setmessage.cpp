// Set messages from the broker: which may become a write. The first byte's low bit says whether
// the message was retained; the rest is the topic, a newline, and the payload. The prefix and
// the writable runs are fixed: plant/l1, station 05 D100..D103 and station 0A M0..M15.
// What must hold, restated here rather than taken from the code under test:
//   - a retained message never becomes a write;
//   - a write comes only from PREFIX/HH/DEV/set with HH two hexadecimal digits, for a device
//     inside a writable run, with a value of 1 to 32 printable characters and no blank, and it
//     names the station and device of the topic;
//   - every answered message's result goes to its own topic with /result added;
//   - a value that becomes a write is then checked as the write command checks it, and only a
//     value that command accepts is one the station would get.
#include "check.h"
#include "common/station.h"
#include "common/valuetype.h"
#include "device/catalogue.h"
#include "poll/points.h"
#include "publish/setmessage.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::publish;

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool retained = data[0] & 1;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string_view topic = fuzz::takeField(rest, '\n');
    const std::string_view payload = rest;

    static const SetTopics writable = [] {
        std::string why;
        const auto runs = poll::parsePointRuns({"05:D100:4", "0A:M0:16"}, "00", why);
        // Each point published as plant/l1/HH/DEV, the station in upper-case digits.
        return SetTopics("plant/l1", poll::pointsOf(*runs), [](const poll::Point &p) {
            return "plant/l1/" + stationText(p.stationNumber()) + "/" + p.address.name();
        });
    }();
    const SetDecision d = judgeSetMessage(topic, payload, retained, writable);
    const int station = d.point.stationNumber();
    const device::Address &device = d.point.address;

    // The shape of a set topic, by hand.
    const std::string_view head = "plant/l1/";
    bool shaped = topic.size() > head.size() && topic.substr(0, head.size()) == head;
    std::vector<std::string_view> parts;
    if (shaped) {
        std::string_view t = topic.substr(head.size());
        while (true) {
            const auto at = t.find('/');
            parts.push_back(t.substr(0, at));
            if (at == std::string_view::npos)
                break;
            t.remove_prefix(at + 1);
        }
        shaped = parts.size() == 3 && parts[2] == "set";
    }
    FUZZ_CHECK((d.kind == SetDecision::Kind::NotSet) == !shaped);
    if (d.kind == SetDecision::Kind::NotSet)
        return 0;
    FUZZ_CHECK(d.resultTopic == std::string(topic) + "/result");
    if (retained)
        FUZZ_CHECK(d.kind == SetDecision::Kind::Ignored);
    if (d.kind != SetDecision::Kind::Write)
        return 0;

    FUZZ_CHECK(!retained);
    FUZZ_CHECK(parts[0].size() == 2 && hexValue(parts[0][0]) >= 0 && hexValue(parts[0][1]) >= 0);
    FUZZ_CHECK(station == hexValue(parts[0][0]) * 16 + hexValue(parts[0][1]));
    const auto named = device::parseAddress(parts[1]);
    FUZZ_CHECK(named && *named == device);
    const bool inRun =
        (station == 5 && device.type->letter == 'D' && device.part == device::Part::Value &&
         device.number >= 100 && device.number <= 103) ||
        (station == 10 && device.type->letter == 'M' && device.number >= 0 && device.number <= 15);
    FUZZ_CHECK(inRun);
    FUZZ_CHECK(!d.value.empty() && d.value.size() <= kMaxValueText);
    for (const char c : d.value)
        FUZZ_CHECK(static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7F);

    // The write command's own check of the value: whatever it accepts fits the device.
    std::string why;
    const ValueType type = device.isBit() ? ValueType::Bit : ValueType::Int16;
    const auto raw = parseTypedValue(type, d.value, why);
    if (raw)
        FUZZ_CHECK(type == ValueType::Bit ? bitsOf(*raw) <= 1 : bitsOf(*raw) <= 0xFFFF);
    else
        FUZZ_CHECK(!why.empty());
    return 0;
}
