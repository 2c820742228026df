// orvane-link's command line: the values, devices and counts a user types, and the requests
// planned from them. The first byte chooses what the rest is:
//   0 value:   a width byte (0 bit, 1 word, 2 32-bit), then the text
//   1 device:  the text
//   2 write:   device \n flags ('d': register pairs) \n one value a line
//   3 read:    device \n count \n flags
//   4 options: the text for each of --port, --station, --line, --format, --timeout, --for
// Whether a value is accepted is decided again here from the rules of the help text, an accepted
// one is written back in decimal and in hexadecimal and must read the same, and a write with any
// value refused must plan nothing at all.
#include "check.h"
#include "cli/plan.h"
#include "cli/values.h"
#include "common/station.h"
#include "common/valuetype.h"
#include "device/catalogue.h"
#include "link/protocol.h"
#include "poll/planner.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::cli;
using fuzz::takeField;

namespace {

// The value the text means by the help text's rules, before any range check: an optional '-'
// and decimal digits, or 0x/0X and hexadecimal digits. Saturates far outside every width.
std::optional<std::int64_t> meant(std::string_view t)
{
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const bool negative = !hex && !t.empty() && t[0] == '-';
    std::string_view digits = hex ? t.substr(2) : negative ? t.substr(1) : t;
    if (digits.empty())
        return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * (hex ? 16 : 10) + d;
        if (v > (std::int64_t(1) << 40))
            v = std::int64_t(1) << 40;
    }
    if (hex)
        return v;
    return negative ? -v : v;
}

// The widths a write's value takes: a bit, a word, a register pair.
enum class Width { Bit, Word, Dword };

ValueType typeOf(Width w)
{
    return w == Width::Bit    ? ValueType::Bit
           : w == Width::Word ? ValueType::Int16
                              : ValueType::Int32;
}

// The bits the typed parser of every write stores the text as.
std::optional<std::uint32_t> parseValue(std::string_view text, Width w, std::string &why)
{
    const auto v = parseTypedValue(typeOf(w), text, why);
    return v ? std::optional(bitsOf(*v)) : std::nullopt;
}

bool inRange(std::string_view t, std::int64_t v, Width w)
{
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    switch (w) {
    case Width::Bit:
        return (t == "0" || t == "1");
    case Width::Word:
        return hex ? v <= 0xFFFF : v >= -32768 && v <= 32767;
    case Width::Dword:
        break;
    }
    return hex ? v <= 0xFFFFFFFFll : v >= -2147483648ll && v <= 2147483647ll;
}

void checkValue(std::string_view text, Width w)
{
    std::string why;
    const auto raw = parseValue(text, w, why);
    const auto v = meant(text);
    FUZZ_CHECK(raw.has_value() == (v && inRange(text, *v, w)));
    if (!raw) {
        FUZZ_CHECK(!why.empty());
        return;
    }
    const std::uint32_t mask = w == Width::Dword ? 0xFFFFFFFFu : w == Width::Word ? 0xFFFFu : 1u;
    FUZZ_CHECK((*raw & ~mask) == 0);
    FUZZ_CHECK(*raw == (static_cast<std::uint64_t>(*v) & mask));
    // Written back in either form, the value reads the same.
    char text2[32];
    if (w != Width::Bit) {
        std::snprintf(text2, sizeof text2, "0x%X", static_cast<unsigned>(*raw));
        FUZZ_CHECK(parseValue(text2, w, why) == raw);
    }
    const long long signedValue = w == Width::Dword  ? static_cast<std::int32_t>(*raw)
                                  : w == Width::Word ? static_cast<std::int16_t>(*raw)
                                                     : static_cast<long long>(*raw);
    std::snprintf(text2, sizeof text2, "%lld", signedValue);
    FUZZ_CHECK(parseValue(text2, w, why) == raw);
}

void checkDevice(std::string_view text)
{
    std::string why;
    const auto a = parseDevice(text, why);
    if (!a) {
        FUZZ_CHECK(!why.empty());
        return;
    }
    FUZZ_CHECK(a->type && a->number >= 0);
    const auto again = parseDevice(a->name(), why);
    FUZZ_CHECK(again && *again == *a);
}

std::string countOf(const Request &r)
{
    return r.body.substr(wire::kBodyHeader + wire::kDeviceField, wire::kCountField);
}

void checkPlanShape(const Plan &plan, bool write, std::string_view station)
{
    std::size_t next = 0;
    for (const Request &r : plan.requests) {
        FUZZ_CHECK(r.firstPoint == next && r.points > 0);
        next += r.points;
        FUZZ_CHECK(r.body.starts_with(station));
        const Point &head = plan.points[r.firstPoint];
        const std::string_view command = std::string_view(r.body).substr(station.size(), 5);
        const bool bit = head.shape == Shape::Bit;
        using wire::Command;
        const Command expected = write ? (bit ? Command::BitWrite : Command::WordWrite)
                                       : (bit ? Command::BitRead : Command::WordRead);
        FUZZ_CHECK(command == std::string("FF") + std::string(wire::commandCode(expected)) + "0");
        // The request names its first point, and every point of it lies in one block.
        const auto field =
            device::parseDeviceField(std::string_view(r.body).substr(wire::kBodyHeader, 5));
        FUZZ_CHECK(field && *field == head.address);
        const int words = head.shape == Shape::Pair ? 2 : 1;
        FUZZ_CHECK(device::spans(*head.address.type, head.address.number,
                                 static_cast<int>(r.points) * words, device::Series::FX3U));
        const auto count = wire::countField(static_cast<int>(r.points) * words);
        FUZZ_CHECK(count && countOf(r) == *count);
        for (std::size_t i = 1; i < r.points; ++i)
            FUZZ_CHECK(plan.points[r.firstPoint + i].shape == head.shape);
    }
    FUZZ_CHECK(next == plan.points.size());
}

void checkWrite(std::string_view in)
{
    const std::string_view dev = takeField(in, '\n');
    const bool dword = takeField(in, '\n').find('d') != std::string_view::npos;
    std::vector<std::string> values;
    while (!in.empty() && values.size() < 400)
        values.emplace_back(takeField(in, '\n'));
    std::string why;
    const auto a = parseDevice(dev, why);
    if (!a)
        return;
    const auto plan = planWrite("00", *a, values, dword, why);
    if (!plan) {
        FUZZ_CHECK(!why.empty());
        return;
    }
    FUZZ_CHECK(plan->values.size() == values.size() && plan->points.size() == values.size());
    // Nothing is planned from a value that is refused on its own.
    for (std::size_t i = 0; i < values.size(); ++i)
        FUZZ_CHECK(parseValue(values[i],
                              plan->points[i].shape == Shape::Bit        ? Width::Bit
                              : wordsPerValue(plan->points[i].type) == 1 ? Width::Word
                                                                         : Width::Dword,
                              why) == plan->values[i]);
    checkPlanShape(*plan, true, "00");
}

void checkRead(std::string_view in)
{
    const std::string_view dev = takeField(in, '\n');
    const std::string_view countText = takeField(in, '\n');
    const bool dword = in.find('d') != std::string_view::npos;
    std::string why;
    poll::Typing typing;
    typing.dword = dword;
    const std::vector<std::string> args{std::string(dev), std::string(countText)};
    if (!poll::isDeviceAndCount(args))
        return;
    const auto points = poll::pointList(args, "0F", typing, device::kDefaultSeries, true, why);
    if (!points) {
        FUZZ_CHECK(!why.empty());
        return;
    }
    // COUNT points, or COUNT register pairs, from 1 to the most a run may name.
    FUZZ_CHECK(!points->empty() && points->size() <= std::size_t(poll::kMaxRunPoints));
    const auto plan = poll::plan(*points, {}, why);
    FUZZ_CHECK(plan.has_value());
    // Every point carried by exactly one request of the station's.
    std::vector<int> carried(points->size(), 0);
    for (const auto &r : plan->requests) {
        FUZZ_CHECK(r.body.starts_with("0F"));
        for (std::size_t i : r.points)
            ++carried[i];
    }
    for (int c : carried)
        FUZZ_CHECK(c == 1);
}

void checkOptions(std::string_view t)
{
    std::string why;
    if (const auto p = parsePort(t, why))
        FUZZ_CHECK(p->path.empty() ? p->com >= 1 && p->com <= 10 : p->path == t);
    // 00 to 0F in either case, sent upper case.
    if (const auto s = orvane::parseStation(t, why))
        FUZZ_CHECK(t.size() == 2 && t[0] == '0' && *s >= 0 && *s <= 0x0F &&
                   stationText(*s) == "0" + std::string(1, static_cast<char>(std::toupper(
                                                               static_cast<unsigned char>(t[1])))));
    if (const auto l = parseFxLine(t, why)) {
        FUZZ_CHECK(l->isFxSetting());
        FUZZ_CHECK(parseFxLine(l->text(), why) == l);
    }
    if (const auto f = parseFormat(t, why))
        FUZZ_CHECK(t == "1" || t == "4");
    if (const auto ms = parseMillis(t, 1, 60000, why))
        FUZZ_CHECK(*ms >= std::chrono::milliseconds(1) && *ms <= std::chrono::milliseconds(60000));
    if (const auto s = parseSeconds(t, why))
        FUZZ_CHECK(*s > LinkTime::zero() && *s <= std::chrono::hours(7 * 24));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0] % 5;
    std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (mode) {
    case 0:
        if (!in.empty())
            checkValue(in.substr(1), static_cast<Width>(static_cast<unsigned char>(in[0]) % 3));
        break;
    case 1:
        checkDevice(in);
        break;
    case 2:
        checkWrite(in);
        break;
    case 3:
        checkRead(in);
        break;
    default:
        checkOptions(in);
        break;
    }
    return 0;
}
