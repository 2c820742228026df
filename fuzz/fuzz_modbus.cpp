// Modbus requests onto the stations. The input is a series byte, the unit, the function, the
// address and the count (two bytes each, high first), then 16-bit values. A request either earns
// an exception with a reason and no frame, or becomes requests that each have exactly the shape
// the protocol description reads back from their bodies (length, reply data, whether they change
// the PLC), a read within its command's limits, and a write only of writable devices; a read's
// items each lie within their request's data, and replies of the right form decode into one
// value an item.
#include "check.h"
#include "device/catalogue.h"
#include "link/protocol.h"
#include "doors/modbusmap.h"

#include <string>
#include <vector>

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 7)
        return 0;
    const auto word = [&](std::size_t at) { return (data[at] << 8) | data[at + 1]; };
    const device::Series series = device::allSeries()[data[0] % device::allSeries().size()];
    modbus::Request r;
    r.unit = data[1];
    r.function = data[2] % 20;
    r.address = word(3);
    r.count = word(5) % 2100;
    for (std::size_t at = 7; at + 1 < size && r.values.size() < 2000; at += 2)
        r.values.push_back(std::uint16_t(word(at)));
    std::string why;
    static const auto writable = modbus::Writable::parse({"00:D100:70", "05:M0:200", "Y0:16"}, why);
    FUZZ_CHECK(writable);
    const wire::Protocol protocol;
    const modbus::Mapped m = modbus::map(r, *writable, series, protocol);
    if (m.exception) {
        FUZZ_CHECK(!m.why.empty() && m.requests.empty() && m.items.empty());
        return 0;
    }
    FUZZ_CHECK(!m.requests.empty());
    const int station = std::stoi(m.station, nullptr, 16);
    FUZZ_CHECK(modbus::stationOfUnit(r.unit) == station);
    for (const auto &q : m.requests) {
        const wire::RequestShape shape = wire::requestShape(q.body, device::isWideField);
        FUZZ_CHECK(shape.length == wire::RequestShape::Length::Known);
        FUZZ_CHECK(shape.bodyLength == q.body.size());
        FUZZ_CHECK(shape.changesPlc == m.write);
        FUZZ_CHECK(shape.dataChars == q.dataChars);
        FUZZ_CHECK(q.body.substr(0, 2) == m.station);
        const auto field = device::parseDeviceField(q.body.substr(wire::kBodyHeader, 5));
        FUZZ_CHECK(field && device::exists(*field->type, field->number, series));
    }
    if (m.write) {
        for (int i = 0; i < r.count; ++i) {
            const auto item = modbus::itemAt(r.function, r.address + i, series);
            FUZZ_CHECK(item && writable->allows(station, item->device));
        }
        return 0;
    }
    FUZZ_CHECK(m.items.size() == std::size_t(r.count));
    std::vector<std::string> replies;
    for (const auto &q : m.requests)
        replies.push_back(std::string(q.dataChars, '1'));
    for (const auto &s : m.items)
        FUZZ_CHECK(s.request < m.requests.size() &&
                   s.at + s.chars <= m.requests[s.request].dataChars);
    const auto values = modbus::decode(m, replies);
    FUZZ_CHECK(values && values->size() == std::size_t(r.count));
    return 0;
}
