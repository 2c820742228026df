// The value box's word write. The first byte's low bits choose decimal mode (1) and the 32-bit
// box (2); then device|number|text|station. Whether the write is refused is decided again here
// from the box's rules, and an accepted write is read back the way the monitor will read the
// register afterwards, which must give the value that was typed.
#include "actions/writes.h"
#include "monitor/replydecode.h"
#include "check.h"
#include "common/numbers.h"

#include <cstdint>
#include <optional>
#include <string>

using namespace orvane;
using fuzz::takeField;

namespace {

std::optional<std::int64_t> wholeDecimal(std::string_view t)
{
    if (t.empty())
        return 0; // an empty box means 0
    const bool negative = t[0] == '-';
    if (negative)
        t.remove_prefix(1);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto nonZero = t.find_first_not_of('0');
    t = nonZero == std::string_view::npos ? std::string_view() : t.substr(nonZero);
    if (t.size() > 11)
        return INT64_MAX; // far outside every width
    std::int64_t v = 0;
    for (char c : t)
        v = v * 10 + (c - '0');
    return negative ? -v : v;
}

std::optional<std::uint32_t> hexDigits(std::string_view t)
{
    if (t.empty())
        return 0;
    if (t.size() > 8 || t.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t v = 0;
    for (char c : t)
        v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return v;
}

std::string hexOf(std::uint32_t v, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(v));
    return buf;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool decimal = data[0] & 1;
    const bool check1 = data[0] & 2;
    std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string_view dev = takeField(in, '|');
    const std::string_view number = takeField(in, '|');
    const std::string_view text = takeField(in, '|');
    const std::string_view station = in;

    const auto w = actions::planValueWrite(dev, number, text, decimal, check1, station);
    if (dev != "D" && dev != "T" && dev != "C") {
        FUZZ_CHECK(!w);
        return 0;
    }
    const bool counter32 = dev == "C" && ValueOf(number) > 199;
    const bool register32 = dev == "D" && check1;
    const bool wide = counter32 || register32;

    // What the box means, and the field that carries it: two's complement of the width, most
    // significant digit first.
    std::optional<std::string> expected;
    std::string shown; // what the monitor's display of the register must then read
    if (decimal) {
        const auto v = wholeDecimal(text);
        const std::int64_t lo = wide ? INT32_MIN : INT16_MIN;
        const std::int64_t hi = wide ? INT32_MAX : INT16_MAX;
        if (v && *v >= lo && *v <= hi) {
            expected = hexOf(static_cast<std::uint32_t>(*v) & (wide ? 0xFFFFFFFFu : 0xFFFFu),
                             wide ? 8 : 4);
            shown = std::to_string(*v);
        }
    } else if (const auto u = hexDigits(text)) {
        if (wide) {
            // A 32-bit device takes the digits as typed, zero-extended, as its display shows them.
            expected = hexOf(*u, 8);
        } else {
            // Read as the box always reads hexadecimal: 16 bits when it fits, else 32.
            const std::int64_t v = *u <= 0xFFFFu
                                       ? static_cast<std::int16_t>(*u)
                                       : static_cast<std::int64_t>(static_cast<std::int32_t>(*u));
            if (v >= INT16_MIN && v <= INT16_MAX)
                expected = hexOf(static_cast<std::uint32_t>(v) & 0xFFFFu, 4);
        }
        if (expected)
            shown = *expected;
    }

    FUZZ_CHECK(w.has_value() == expected.has_value());
    if (!w)
        return 0;

    const bool timerCounter = dev != "D";
    FUZZ_CHECK(w->devNo == ZeroFill(number, timerCounter ? 3 : 4));
    const std::string head = std::string(station) + "FFWW0" + std::string(dev) +
                             (timerCounter ? "N" : "") + w->devNo + (register32 ? "02" : "01");
    FUZZ_CHECK(w->body.starts_with(head));
    std::string field = w->body.substr(head.size());
    // A register pair goes low word first.
    const std::string msbFirst = register32 ? field.substr(4, 4) + field.substr(0, 4) : field;
    FUZZ_CHECK(msbFirst == *expected);

    // Read the register back as the monitor would: the station answers with the field as written.
    const std::string reply = std::string(1, '\x02') + "00FF" + field + '\x03';
    if (wide) {
        const std::string dword = monitor::dwordDigits(reply, counter32);
        FUZZ_CHECK(monitor::dwordText(dword, decimal) == shown);
    } else {
        FUZZ_CHECK(monitor::wordText(reply, decimal) == shown);
    }
    return 0;
}
