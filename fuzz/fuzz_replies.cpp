// What comes back on the line: the station text runs up to the first '|', the reply is the rest.
// Each decoder and judgement is compared with a restatement of its rule written here.
#include "actions/writes.h"
#include "monitor/replydecode.h"
#include "check.h"
#include "link/protocol.h"

#include <charconv>
#include <cstdint>
#include <string>

using namespace orvane;
using monitor::BitState;

namespace {

const std::string kStx(1, '\x02');
const std::string kEtx(1, '\x03');

std::string_view part(std::string_view s, std::size_t from, std::size_t count)
{
    return from < s.size() ? s.substr(from, count) : std::string_view();
}

bool isHex(std::string_view s)
{
    return s.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
}

std::uint32_t hexBits(std::string_view s)
{
    std::uint32_t v = 0;
    for (char c : s)
        v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return v;
}

// A whole decimal number without leading zeros or "+", within lo..hi.
bool isIntegerText(const std::string &t, long long lo, long long hi)
{
    long long v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() && std::to_string(v) == t && v >= lo &&
           v <= hi;
}

void checkWord(std::string_view reply)
{
    const std::string digits = monitor::wordDigits(reply);
    FUZZ_CHECK(digits == part(reply, 5, 4));
    FUZZ_CHECK(monitor::wordText(reply, false) == digits);
    const std::string shown = monitor::wordText(reply, true);
    if (isHex(digits))
        FUZZ_CHECK(shown == std::to_string(static_cast<std::int16_t>(hexBits(digits))));
    else
        FUZZ_CHECK(isIntegerText(shown, -32768, 32767));
}

void checkDword(std::string_view reply, bool counter)
{
    // A register pair sends its low word first; a 32-bit counter is one 8-digit point.
    const std::string dword = counter
                                  ? std::string(part(reply, 5, 8))
                                  : std::string(part(reply, 9, 4)) + std::string(part(reply, 5, 4));
    FUZZ_CHECK(monitor::dwordDigits(reply, counter) == dword);
    FUZZ_CHECK(monitor::dwordText(dword, false) == dword);
    const std::string shown = monitor::dwordText(dword, true);
    if (dword.size() == 8 && isHex(dword))
        FUZZ_CHECK(shown == std::to_string(static_cast<std::int32_t>(hexBits(dword))));
    else if (isHex(dword))
        FUZZ_CHECK(isIntegerText(shown, -2147483648LL, 2147483647LL));
}

// A word reply is taken as framed when STX leads, ETX follows the data digits and those are
// upper-case hexadecimal; station, "FF" and the sum check are not looked at.
void checkFraming(std::string_view reply)
{
    for (std::size_t digits : {std::size_t(4), std::size_t(8)}) {
        const bool framed =
            reply.size() >= 6 + digits && reply[0] == '\x02' && reply[5 + digits] == '\x03' &&
            reply.substr(5, digits).find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
        FUZZ_CHECK(monitor::isFramedWordReply(reply, digits) == framed);
    }
}

void checkBitRule(std::string_view reply, std::string_view station)
{
    const std::string_view first = reply.substr(0, 7);
    const std::string off = kStx + std::string(station) + "FF0" + kEtx;
    const std::string on = kStx + std::string(station) + "FF1" + kEtx;
    const BitState got = monitor::bitRule(reply, station);
    FUZZ_CHECK((got == BitState::Off) == (first == off));
    FUZZ_CHECK((got == BitState::On) == (first == on));
    if (got != BitState::Mismatch && station.size() == 2)
        FUZZ_CHECK(reply.size() >= 7 && reply[0] == '\x02' && reply[6] == '\x03');
}

void checkJudgements(std::string_view received, std::string_view station)
{
    using actions::RunStopOutcome;
    const std::string ack = std::string(1, '\x06') + std::string(station) + "FF";
    const RunStopOutcome rs = actions::judgeRunStop(received, station);
    if (received.size() < 5)
        FUZZ_CHECK(rs == RunStopOutcome::CommError);
    else
        FUZZ_CHECK(rs == (received == ack ? RunStopOutcome::Changed : RunStopOutcome::Refused));

    // Only the first 16 characters are compared: what follows the echo (its sum check, line
    // noise) does not matter.
    const std::string echo = kStx + std::string(station) + "FF08ABCDEFGH" + kEtx;
    const bool normal =
        std::min<std::size_t>(received.size(), 16) == echo.size() && received.starts_with(echo);
    FUZZ_CHECK((actions::judgeLoopEcho(received, station) == actions::LoopOutcome::Normal) ==
               normal);
}

void checkSum(std::string_view body)
{
    unsigned long total = 0;
    for (char c : body)
        total += static_cast<unsigned char>(c);
    char buf[8];
    std::snprintf(buf, sizeof buf, total < 16 ? "%lX" : "%02lX", total < 16 ? total : total % 256);
    FUZZ_CHECK(wire::CheckSum(body) == buf);
    FUZZ_CHECK(wire::requestFrame(body) == "\x05" + std::string(body) + buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    const std::string_view station = fuzz::takeField(rest, '|');
    const std::string_view reply = rest;

    checkWord(reply);
    checkDword(reply, false);
    checkDword(reply, true);
    checkFraming(reply);
    checkBitRule(reply, station);
    checkJudgements(reply, station);
    checkSum(reply);
    return 0;
}
