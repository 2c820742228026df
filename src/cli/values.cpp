#include "cli/values.h"

#include "common/numbers.h"
#include "link/endpoint.h"

#include <limits>

namespace orvane::cli {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits only, up to a limit; nothing for anything else or a value past the limit.
std::optional<std::uint64_t> decimalDigits(std::string_view text, std::uint64_t limit)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > limit)
            return std::nullopt;
    }
    return v;
}

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

} // namespace

std::optional<PortChoice> parsePort(std::string_view text, std::string &why)
{
    if (isTcpName(text)) {
        if (!parseEndpoint(text, {Scheme::Tcp, "address"}, why))
            return std::nullopt;
        return PortChoice{0, std::string(text)};
    }
    if (text.find('/') != text.npos)
        return PortChoice{0, std::string(text)};
    if (text.size() > 3) {
        const std::string_view com = text.substr(0, 3);
        const bool isCom = (com[0] == 'C' || com[0] == 'c') && (com[1] == 'O' || com[1] == 'o') &&
                           (com[2] == 'M' || com[2] == 'm');
        const auto n = decimalDigits(text.substr(3), 99);
        if (isCom && n && *n >= 1 && *n <= 10 && text[3] != '0')
            return PortChoice{static_cast<int>(*n), {}};
    }
    why = "bad port " + quoted(text) +
          ": give Com1 to Com10, a device path such as /dev/ttyUSB0, or tcp://HOST:PORT";
    return std::nullopt;
}

std::optional<std::string> parseStation(std::string_view text, std::string &why)
{
    // An FX station number is set by D8121 to 00..0F; anything else can only reach another
    // device, or none.
    if (text.size() == 2 && text[0] == '0' && hexDigitValue(text[1]) >= 0)
        return hexDigits(static_cast<std::uint32_t>(hexDigitValue(text[1])), 2);
    why = "bad station " + quoted(text) + ": give two hexadecimal digits, 00 to 0F";
    return std::nullopt;
}

std::optional<LinkTime> parseMillis(std::string_view text, int min, int max, std::string &why)
{
    const auto v = decimalDigits(text, static_cast<std::uint64_t>(max));
    if (v && *v >= static_cast<std::uint64_t>(min))
        return std::chrono::milliseconds(*v);
    why = "bad time " + quoted(text) + ": give whole milliseconds from " + std::to_string(min) +
          " to " + std::to_string(max);
    return std::nullopt;
}

std::optional<LinkTime> parseSeconds(std::string_view text, std::string &why)
{
    // A week is far more than any recording needs, and keeps every reading of the clock in range.
    constexpr std::uint64_t kMaxSeconds = 7 * 24 * 3600;
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == text.npos ? std::string_view() : text.substr(dot + 1);
    const auto s = decimalDigits(whole, kMaxSeconds);
    std::optional<std::uint64_t> ms = std::uint64_t(0);
    if (dot != text.npos) {
        ms = fraction.size() <= 3 ? decimalDigits(fraction, 999) : std::nullopt;
        for (std::size_t i = fraction.size(); ms && i < 3; ++i)
            *ms *= 10;
    }
    if (s && ms && (*s > 0 || *ms > 0) && (*s < kMaxSeconds || *ms == 0))
        return std::chrono::milliseconds(*s * 1000 + *ms);
    why = "bad duration " + quoted(text) +
          ": give seconds above 0, with up to three decimals (e.g. 10 or 2.5)";
    return std::nullopt;
}

std::optional<int> parseCount(std::string_view text, std::string &why)
{
    const auto v = decimalDigits(text, kMaxCount);
    if (v && *v >= 1)
        return static_cast<int>(*v);
    why = "bad count " + quoted(text) + ": give a whole number of points from 1 to " +
          std::to_string(kMaxCount);
    return std::nullopt;
}

std::string_view valueRangeText(Width width)
{
    switch (width) {
    case Width::Bit:
        return "0 or 1";
    case Width::Word:
        return "-32768..32767 or 0x0000..0xFFFF";
    case Width::Dword:
        break;
    }
    return "-2147483648..2147483647 or 0x00000000..0xFFFFFFFF";
}

std::optional<std::uint32_t> parseValue(std::string_view text, Width width, std::string &why)
{
    const bool wide = width == Width::Dword;
    const std::uint64_t maxRaw = wide ? 0xFFFFFFFFu : 0xFFFFu;
    const std::uint64_t maxPositive = wide ? 0x7FFFFFFFu : 0x7FFFu;
    std::optional<std::uint32_t> raw;
    if (width == Width::Bit) {
        if (text == "0" || text == "1")
            raw = static_cast<std::uint32_t>(text[0] - '0');
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint64_t v = 0;
        bool ok = true;
        for (char c : text.substr(2)) {
            const int d = hexDigitValue(c);
            ok = ok && d >= 0;
            if (!ok)
                break;
            v = v * 16 + static_cast<unsigned>(d);
            ok = v <= maxRaw;
            if (!ok)
                break;
        }
        if (ok)
            raw = static_cast<std::uint32_t>(v);
    } else if (!text.empty() && text[0] == '-') {
        // The magnitude of the most negative value is one more than the largest positive one.
        const auto v = decimalDigits(text.substr(1), maxPositive + 1);
        if (v)
            raw = static_cast<std::uint32_t>((maxRaw + 1 - *v) & maxRaw);
    } else {
        const auto v = decimalDigits(text, maxPositive);
        if (v)
            raw = static_cast<std::uint32_t>(*v);
    }
    if (!raw)
        why = "bad value " + quoted(text) + ": give " + std::string(valueRangeText(width));
    return raw;
}

} // namespace orvane::cli
