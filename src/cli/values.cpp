/*
 * Turns command-line texts into a port choice or a duration and refuses any spelling it does not
 * expect. The two time parsers share one digit reader that checks its upper limit while reading;
 * each then adds its own lower bound and writes why only when it refuses. A port's text goes to
 * the link's own parser, whose result is repacked here.
 */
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
        // v is at most limit before each multiplication, so limits of the size used here cannot
        // overflow 64 bits.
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
    const auto p = parsePortName(text, why);
    if (!p)
        return std::nullopt;
    return PortChoice{p->com, p->path};
}

std::optional<LinkTime> parseMillis(std::string_view text, int min, int max, std::string &why)
{
    const auto v = decimalDigits(text, static_cast<std::uint64_t>(max));
    // min must not be negative, since the cast would make it a huge bound that refuses everything.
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
    // Without a dot, find gives npos and whole is the entire text. "10." leaves an empty fraction
    // and ".5" an empty whole, and decimalDigits refuses both.
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == text.npos ? std::string_view() : text.substr(dot + 1);
    const auto s = decimalDigits(whole, kMaxSeconds);
    std::optional<std::uint64_t> ms = std::uint64_t(0);
    if (dot != text.npos) {
        ms = fraction.size() <= 3 ? decimalDigits(fraction, 999) : std::nullopt;
        // Scales a short fraction to milliseconds: in "2.5" the 5 becomes 500, giving 2500 ms in
        // all.
        for (std::size_t i = fraction.size(); ms && i < 3; ++i)
            *ms *= 10;
    }
    // Refuses "0.000", and lets the longest duration pass only without a fraction: 604800 is
    // taken, 604800.001 is not.
    if (s && ms && (*s > 0 || *ms > 0) && (*s < kMaxSeconds || *ms == 0))
        return std::chrono::milliseconds(*s * 1000 + *ms);
    why = "bad duration " + quoted(text) +
          ": give seconds above 0, with up to three decimals (e.g. 10 or 2.5)";
    return std::nullopt;
}

} // namespace orvane::cli
