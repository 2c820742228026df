#include "doors/modbusmap.h"

#include "actions/requests.h"
#include "common/numbers.h"
#include "common/station.h"
#include "poll/planner.h"
#include "poll/writeplanner.h"

namespace orvane::modbus {

namespace {

using device::Part;

// The counts Modbus itself allows a request of each kind.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;
// A single coil's value field.
constexpr std::uint16_t kCoilOn = 0xFF00;

// The tables' sections: each device letter starts at one of these.
constexpr int kSecondSection = 10000;
constexpr int kThirdSection = 20000;
constexpr int kSectionEnd = 30000;
constexpr int kCountersAt = 1000;
constexpr int kWideCountersAt = 2000;

bool isRead(int function)
{
    return function >= kReadCoils && function <= kReadInputRegisters;
}

bool isWrite(int function)
{
    return function == kWriteSingleCoil || function == kWriteSingleRegister ||
           function == kWriteMultipleCoils || function == kWriteMultipleRegisters;
}

bool isCoilWrite(int function)
{
    return function == kWriteSingleCoil || function == kWriteMultipleCoils;
}

int maxCount(int function)
{
    switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
        return kMaxReadBits;
    case kReadHoldingRegisters:
    case kReadInputRegisters:
        return kMaxReadRegisters;
    case kWriteMultipleCoils:
        return kMaxWriteBits;
    case kWriteMultipleRegisters:
        return kMaxWriteRegisters;
    default:
        return 1;
    }
}

std::string tableName(int function)
{
    switch (function) {
    case kReadCoils:
    case kWriteSingleCoil:
    case kWriteMultipleCoils:
        return "coil";
    case kReadDiscreteInputs:
        return "discrete input";
    case kReadInputRegisters:
        return "input register";
    default:
        return "holding register";
    }
}

std::string itemName(const Item &item)
{
    switch (item.half) {
    case Half::Low:
        return item.device.name() + " (low word)";
    case Half::High:
        return item.device.name() + " (high word)";
    case Half::Whole:
        break;
    }
    return item.device.name();
}

std::optional<Item> deviceItem(const char *letter, int number, Part part = Part::Value,
                               Half half = Half::Whole,
                               device::Series series = device::kDefaultSeries)
{
    const device::DeviceType *type = device::deviceType(letter);
    if (!type || number < 0 || !device::exists(*type, number, series))
        return std::nullopt;
    return Item{{type, number, part}, half};
}

std::size_t charsOf(poll::ReadKind kind)
{
    switch (kind) {
    case poll::ReadKind::Bits:
        return wire::kBitChars;
    case poll::ReadKind::Words:
    case poll::ReadKind::BitWords: // a word of 16 bits is four digits as any word
        return wire::kWordDigits;
    case poll::ReadKind::Wide:
        break;
    }
    return wire::kWideDigits;
}

// The write planner's requests for the items: coils as bits, holding registers as words of their
// 16 bits as sent.
bool writeRequests(Mapped &m, const Request &request, const std::vector<Item> &items,
                   device::Series series, const wire::Protocol &protocol)
{
    const bool coils = isCoilWrite(request.function);
    std::vector<poll::WritePoint> points;
    std::vector<std::uint32_t> values;
    for (std::size_t i = 0; i < items.size(); ++i) {
        points.push_back({items[i].device, coils ? poll::WriteShape::Bit : poll::WriteShape::Word,
                          coils ? poll::ValueType::Bit : poll::ValueType::UInt16});
        values.push_back(request.values[i]);
    }
    const auto plan = poll::planWriteBits(m.station, std::move(points), std::move(values),
                                          kPlcWordOrder, m.why, series, protocol);
    if (!plan) {
        m.exception = kIllegalDataAddress;
        return false;
    }
    for (const poll::WriteRequest &r : plan->requests)
        m.requests.push_back({r.body, 0});
    return true;
}

// The planner's requests for the items, and where in their replies each item is.
bool readRequests(Mapped &m, const std::vector<Item> &items, device::Series series,
                  const wire::Protocol &protocol)
{
    std::vector<poll::Point> points;
    std::vector<std::size_t> pointOf; // for each item
    for (const Item &item : items) {
        // The two registers of a 32-bit counter are one point.
        if (item.half == Half::High && !points.empty() && points.back().address == item.device) {
            pointOf.push_back(points.size() - 1);
            continue;
        }
        poll::Point p;
        p.station = m.station;
        p.address = item.device;
        p.type = item.device.isBit()    ? poll::ValueType::Bit
                 : item.device.isWide() ? poll::ValueType::Int32
                                        : poll::ValueType::Int16;
        points.push_back(p);
        pointOf.push_back(points.size() - 1);
    }
    std::string why;
    const auto plan = poll::plan(points, protocol, why, series);
    if (!plan) {
        m.exception = kIllegalDataAddress;
        m.why = why;
        return false;
    }
    std::vector<ItemSource> sources(points.size());
    for (std::size_t r = 0; r < plan->requests.size(); ++r) {
        const poll::PlannedRequest &req = plan->requests[r];
        const std::size_t chars = charsOf(req.kind);
        for (std::size_t p : req.points) {
            const auto offset = std::size_t(points[p].address.number - req.first.number);
            // Bits the planner reads as words of 16: the word that holds the bit, and the bit.
            if (req.kind == poll::ReadKind::BitWords)
                sources[p] = {r, offset / wire::kBitsPerWord * chars, chars, Half::Whole,
                              int(offset % wire::kBitsPerWord)};
            else
                sources[p] = {r, offset * chars, chars, Half::Whole};
        }
        m.requests.push_back({req.body, req.dataChars});
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        ItemSource s = sources[pointOf[i]];
        s.half = items[i].half;
        m.items.push_back(s);
    }
    return true;
}

} // namespace

std::optional<int> stationOfUnit(int unit)
{
    constexpr int kStations = 16;
    if (unit == 0 || unit == 255)
        return 0;
    if (unit >= 1 && unit <= kStations)
        return unit - 1;
    return std::nullopt;
}

int unitOf(int station)
{
    return station + 1;
}

std::optional<Item> itemAt(int function, int address, device::Series series)
{
    if (address < 0)
        return std::nullopt;
    switch (function) {
    case kReadCoils:
    case kWriteSingleCoil:
    case kWriteMultipleCoils:
        if (address < kSecondSection)
            return deviceItem("M", address, Part::Value, Half::Whole, series);
        if (address < kThirdSection)
            return deviceItem("Y", address - kSecondSection, Part::Value, Half::Whole, series);
        if (address < kSectionEnd)
            return deviceItem("S", address - kThirdSection, Part::Value, Half::Whole, series);
        return std::nullopt;
    case kReadDiscreteInputs:
        if (address < kSecondSection)
            return deviceItem("X", address, Part::Value, Half::Whole, series);
        if (address < kThirdSection)
            return deviceItem("T", address - kSecondSection, Part::Contact, Half::Whole, series);
        if (address < kSectionEnd)
            return deviceItem("C", address - kThirdSection, Part::Contact, Half::Whole, series);
        return std::nullopt;
    case kReadHoldingRegisters:
    case kWriteSingleRegister:
    case kWriteMultipleRegisters:
        return deviceItem("D", address, Part::Value, Half::Whole, series);
    case kReadInputRegisters:
        if (address < kCountersAt)
            return deviceItem("T", address, Part::Value, Half::Whole, series);
        if (address < kCountersAt + device::kWideCounterFrom)
            return deviceItem("C", address - kCountersAt, Part::Value, Half::Whole, series);
        if (address >= kWideCountersAt) {
            // Low word first: the even register of the pair.
            const int n = device::kWideCounterFrom + (address - kWideCountersAt) / 2;
            const Half half = (address - kWideCountersAt) % 2 ? Half::High : Half::Low;
            return deviceItem("C", n, Part::Value, half, series);
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<Place> placeOf(const device::Address &device, device::Series series)
{
    if (!device.type)
        return std::nullopt;
    const int n = device.number;
    const bool contact = device.part == Part::Contact;
    std::optional<Place> place;
    switch (device.type->letter) {
    case 'D':
        place = Place{kReadHoldingRegisters, n};
        break;
    case 'M':
        place = Place{kReadCoils, n};
        break;
    case 'Y':
        place = Place{kReadCoils, kSecondSection + n};
        break;
    case 'S':
        place = Place{kReadCoils, kThirdSection + n};
        break;
    case 'X':
        place = Place{kReadDiscreteInputs, n};
        break;
    case 'T':
        place = contact ? Place{kReadDiscreteInputs, kSecondSection + n}
                        : Place{kReadInputRegisters, n};
        break;
    case 'C':
        if (contact)
            place = Place{kReadDiscreteInputs, kThirdSection + n};
        else if (n < device::kWideCounterFrom)
            place = Place{kReadInputRegisters, kCountersAt + n};
        else
            place =
                Place{kReadInputRegisters, kWideCountersAt + 2 * (n - device::kWideCounterFrom)};
        break;
    default:
        return std::nullopt;
    }
    // Only what the table itself reads back as this device: one rule, read both ways.
    const std::optional<Item> back = itemAt(place->function, place->address, series);
    if (!back || back->device != device)
        return std::nullopt;
    return place;
}

std::string placeText(const Place &place)
{
    return tableText(place) + " " + std::to_string(place.address);
}

std::string tableText(const Place &place)
{
    return tableName(place.function);
}

Writable::Writable(const std::vector<poll::PointRun> &runs)
{
    for (const poll::Point &p : poll::pointsOf(runs))
        for (int k = 0; k < p.span(); ++k)
            m_devices.emplace(p.stationNumber(), p.address.type->letter, int(p.address.part),
                              p.address.number + k);
}

std::optional<Writable> Writable::parse(const std::vector<std::string> &runs, std::string &why)
{
    if (runs.empty())
        return Writable{}; // nothing writable, the default
    const auto parsed = poll::parsePointRuns(runs, "00", why);
    if (!parsed)
        return std::nullopt;
    return Writable(*parsed);
}

bool Writable::allows(int station, const device::Address &device) const
{
    return device.type &&
           m_devices.count({station, device.type->letter, int(device.part), device.number});
}

Mapped map(const Request &request, const Writable &writable, device::Series series,
           const wire::Protocol &protocol)
{
    Mapped m;
    const auto fail = [&](Exception e, std::string why) {
        Mapped f;
        f.exception = e;
        f.why = std::move(why);
        return f;
    };
    const int fn = request.function;
    if (!isRead(fn) && !isWrite(fn))
        return fail(kIllegalFunction, "function " + std::to_string(fn) + " is not mapped");
    const auto station = stationOfUnit(request.unit);
    if (!station)
        return fail(kGatewayPathUnavailable,
                    "unit " + std::to_string(request.unit) + " stands for no station");
    if (request.count < 1 || request.count > maxCount(fn))
        return fail(kIllegalDataValue, "a count of " + std::to_string(request.count));
    if (isWrite(fn) && request.values.size() != std::size_t(request.count))
        return fail(kIllegalDataValue, "values that do not match the count");
    std::vector<Item> items;
    for (int i = 0; i < request.count; ++i) {
        const auto item = itemAt(fn, request.address + i, series);
        if (!item)
            return fail(kIllegalDataAddress,
                        "no device of the " + std::string(device::seriesName(series)) + " at " +
                            tableName(fn) + " " + std::to_string(request.address + i));
        items.push_back(*item);
    }
    m.station = stationText(*station);
    if (isRead(fn)) {
        if (!readRequests(m, items, series, protocol))
            return fail(m.exception, m.why);
        return m;
    }
    m.write = true;
    for (const Item &item : items)
        if (!writable.allows(*station, item.device))
            return fail(kIllegalDataAddress, m.station + ":" + itemName(item) + " is not writable");
    Request values = request;
    if (fn == kWriteSingleCoil) {
        if (request.values[0] != kCoilOn && request.values[0] != 0)
            return fail(kIllegalDataValue, "a coil value that is neither on nor off");
        values.values[0] = request.values[0] == kCoilOn ? 1 : 0;
    }
    if (!writeRequests(m, values, items, series, protocol))
        return fail(m.exception, m.why);
    return m;
}

std::optional<std::vector<std::uint16_t>> decode(const Mapped &mapped,
                                                 const std::vector<std::string> &data)
{
    if (data.size() != mapped.requests.size())
        return std::nullopt;
    std::vector<std::uint16_t> out;
    out.reserve(mapped.items.size());
    for (const ItemSource &s : mapped.items) {
        const std::string &d = data[s.request];
        if (s.at + s.chars > d.size())
            return std::nullopt;
        const std::string_view field = std::string_view(d).substr(s.at, s.chars);
        if (s.chars == wire::kBitChars) {
            if (field != "0" && field != "1")
                return std::nullopt;
            out.push_back(field == "1" ? 1 : 0);
            continue;
        }
        const auto v = hexValue(field);
        if (!v)
            return std::nullopt;
        if (s.bit >= 0) {
            out.push_back(std::uint16_t(*v >> s.bit & 1u));
            continue;
        }
        out.push_back(std::uint16_t(s.half == Half::High ? *v >> 16 : *v & 0xFFFF));
    }
    return out;
}

} // namespace orvane::modbus
