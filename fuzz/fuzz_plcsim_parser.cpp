// The simulated station's request parser, fed arbitrary bytes.
//
// Input: 7 header bytes, then the byte stream.
//   [0] faults: 1 silent, 2 nak, 4 wrong-station, 8 bad-sum, 16 trailing, 32 truncate,
//       64 bytewise, 128 echo
//   [1] setup: bits 0-1 stations {00} {00,01,0F} {05} {}; bits 2-3 baud 0, 9600, 19200, 300;
//       16 run switch held; 32 live devices; 64 delay; 128 scan time
//   [2] the faults' parameter (nak code, trailing count, truncate length, delay)
//   [3..6] seed of the chunking
// The stream goes to one station in a single call at time 0 and to a second in chunks of
// varying size at increasing times. Every reply must have one of the three legal shapes and
// belong to a request whose record says it deserved it; the two stations must have read the
// same frames and, unless devices change with time, answered the same bytes.
#include "check.h"
#include "link/protocol.h"
#include "plcsim/station.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::plcsim;

namespace {

struct Setup {
    Config config;
    std::vector<std::string> faults;
    Faults expect;
};

std::string hex2(unsigned v)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

bool isUpperHex(std::string_view s)
{
    return s.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

unsigned hexValue(std::string_view s)
{
    unsigned v = 0;
    for (char c : s)
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'A' + 10);
    return v;
}

unsigned byteSum(std::string_view s)
{
    unsigned total = 0;
    for (char c : s)
        total += static_cast<unsigned char>(c);
    return total & 0xFFu;
}

Setup setupFrom(const std::uint8_t *h)
{
    Setup s;
    static const std::vector<int> stationSets[4] = {{0}, {0, 1, 15}, {5}, {}};
    static const int bauds[4] = {0, 9600, 19200, 300};
    s.config.stations = stationSets[h[1] & 3];
    s.config.baud = bauds[(h[1] >> 2) & 3];
    s.config.runSwitchHeld = h[1] & 16;
    s.config.live = h[1] & 32;
    if (h[1] & 128)
        s.config.turnaround = Micros(h[2] * 100);
    const unsigned p = h[2];
    Faults &e = s.expect;
    auto add = [&](std::string kind) { s.faults.push_back(std::move(kind)); };
    if (h[0] & 1) {
        add("silent");
        e.silent = true;
    }
    if (h[0] & 2) {
        add("nak=" + hex2(p));
        e.nak = static_cast<int>(p);
    }
    if (h[0] & 4) {
        add("wrong-station");
        e.wrongStation = true;
    }
    if (h[0] & 8) {
        add("bad-sum");
        e.badSum = true;
    }
    if (h[0] & 16) {
        add("trailing=" + std::to_string(p % 8));
        e.trailing = static_cast<int>(p % 8);
    }
    if (h[0] & 32) {
        add("truncate=" + std::to_string(p % 40));
        e.truncate = static_cast<int>(p % 40);
    }
    if (h[0] & 64) {
        add("bytewise");
        e.bytewise = true;
    }
    if (h[0] & 128) {
        add("echo");
        e.echo = true;
    }
    if (h[1] & 64) {
        add("delay=" + std::to_string(p));
        e.delay = Micros(std::chrono::milliseconds(p));
    }
    return s;
}

Station makeStation(const Setup &setup)
{
    Station st(setup.config);
    for (const std::string &kind : setup.faults) {
        std::string error;
        FUZZ_CHECK(st.addFault(kind, &error));
    }
    FUZZ_CHECK(st.faults() == setup.expect);
    return st;
}

// A string member of a record line, unescaped; nothing if the line does not hold it whole.
std::optional<std::string> jsonString(std::string_view line, std::string_view key)
{
    const std::string open = "\"" + std::string(key) + "\":\"";
    const auto at = line.find(open);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string out;
    for (std::size_t i = at + open.size(); i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"')
            return out;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= line.size())
            return std::nullopt;
        if (line[i] == '"' || line[i] == '\\') {
            out.push_back(line[i]);
        } else if (line[i] == 'u' && i + 4 < line.size() && line.substr(i + 1, 2) == "00" &&
                   isUpperHex(line.substr(i + 3, 2))) {
            out.push_back(static_cast<char>(hexValue(line.substr(i + 3, 2))));
            i += 4;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The record's JSON form is printable ASCII and gives back every byte of what was logged.
void checkJson(const LogEntry &e)
{
    const std::string line = jsonLine(e);
    FUZZ_CHECK(line.starts_with("{\"t\":") && line.ends_with("\"}"));
    FUZZ_CHECK(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
    FUZZ_CHECK(jsonString(line, "bytes") == e.bytes);
    FUZZ_CHECK(jsonString(line, "dir") == e.dir);
    FUZZ_CHECK(jsonString(line, "outcome") == e.outcome);
}

// The record of one station over the whole stream: frames read and replies sent, with
// neighbouring discards joined so that where the chunks happened to end does not show.
struct Transcript {
    std::vector<std::pair<std::string, std::string>> rx; // bytes, outcome
    std::string replies;                                 // every reply byte, in order
    bool complete = true;
    Micros lastAt{0};
};

// One legal reply, with the faults that shape it undone: the station field (shifted by one under
// wrong-station) and the sum check (one more under bad-sum) are checked against the request.
void checkReply(std::string_view request, const LogEntry &tx, const Faults &f)
{
    std::string_view r = tx.bytes;
    if (f.truncate) {
        FUZZ_CHECK(r.size() <= static_cast<std::size_t>(*f.truncate));
        return; // a cut reply has no shape left to check
    }
    FUZZ_CHECK(r.size() >= static_cast<std::size_t>(f.trailing));
    const std::string_view tail = r.substr(r.size() - f.trailing);
    FUZZ_CHECK(tail.find_first_not_of('Z') == std::string_view::npos);
    r.remove_suffix(f.trailing);

    FUZZ_CHECK(request.size() >= 8 && request[0] == wire::ENQ);
    const std::string_view body = request.substr(1);
    const std::string_view st = body.substr(0, 2);
    const std::string_view cmd = body.substr(4, 2);
    const std::string replySt = f.wrongStation ? hex2(hexValue(st) + 1) : std::string(st);
    const bool sumRight =
        body.substr(body.size() - 2) == hex2(byteSum(body.substr(0, body.size() - 2)));

    FUZZ_CHECK(r.size() >= 5 && r.size() <= 1 + 2 + 2 + 512 + 1 + 2);
    FUZZ_CHECK(r.substr(1, 2) == replySt && r.substr(3, 2) == "FF");
    if (tx.outcome == "reply" || tx.outcome == "ack") {
        // Only a well-formed frame for the PC number FF is ever carried out.
        FUZZ_CHECK(!f.nak && sumRight && body.substr(2, 2) == "FF" &&
                   isUpperHex(body.substr(6, 1)));
    }
    if (tx.outcome == "reply") {
        FUZZ_CHECK(r[0] == wire::STX && r.size() >= 8 && r[r.size() - 3] == wire::ETX);
        const std::string_view sum = r.substr(r.size() - 2);
        FUZZ_CHECK(sum == hex2(byteSum(r.substr(1, r.size() - 3)) + (f.badSum ? 1 : 0)));
        const std::string_view data = r.substr(5, r.size() - 8);
        if (cmd == "BR")
            FUZZ_CHECK(!data.empty() && data.find_first_not_of("01") == std::string_view::npos);
        else if (cmd == "WR")
            FUZZ_CHECK(!data.empty() && data.size() % 4 == 0 && isUpperHex(data));
        else if (cmd == "TT")
            FUZZ_CHECK(data == body.substr(7, body.size() - 9));
        else
            FUZZ_CHECK(false);
    } else if (tx.outcome == "ack") {
        FUZZ_CHECK(r.size() == 5 && r[0] == wire::ACK);
        FUZZ_CHECK(cmd == "BW" || cmd == "WW" || cmd == "RR" || cmd == "RS");
    } else {
        FUZZ_CHECK(tx.outcome.starts_with("nak ") && tx.outcome.size() == 6);
        const std::string_view code = std::string_view(tx.outcome).substr(4);
        FUZZ_CHECK(r.size() == 7 && r[0] == wire::NAK && r.substr(5) == code && isUpperHex(code));
        if (f.nak)
            FUZZ_CHECK(code == hex2(static_cast<unsigned>(*f.nak)));
        else
            FUZZ_CHECK(code == "02" || code == "06" || code == "07" || code == "0A" ||
                       code == "18");
        if (!f.nak && code == "02")
            FUZZ_CHECK(!sumRight);
    }
}

void feed(Station &station, std::string_view bytes, Micros now, Transcript &t, bool json)
{
    const Faults &f = station.faults();
    const std::vector<Emission> out = station.receive(bytes, now);
    std::vector<LogEntry> log = station.takeLog();
    FUZZ_CHECK(log.size() <= Station::kLogLimit);
    if (log.size() == Station::kLogLimit)
        t.complete = false; // older entries may have gone

    std::size_t first = 0;
    if (f.echo && !bytes.empty()) {
        FUZZ_CHECK(!out.empty() && out[0].bytes == bytes && out[0].at == Micros{0});
        first = 1;
    }
    const Config &c = station.config();
    const bool paced = c.baud.value_or(c.line.baud) > 0 || f.bytewise;
    std::string sent;
    for (std::size_t i = first; i < out.size(); ++i) {
        const Emission &e = out[i];
        FUZZ_CHECK(e.at >= Micros{0} && !e.bytes.empty());
        FUZZ_CHECK(!paced || e.bytes.size() == 1);
        // Replies queue on the line: nothing goes out before what was queued earlier.
        FUZZ_CHECK(now + e.at >= t.lastAt);
        t.lastAt = now + e.at;
        sent += e.bytes;
    }

    std::string logged;
    std::size_t replies = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const LogEntry &e = log[i];
        if (json)
            checkJson(e);
        if (e.dir == "rx") {
            // What the station holds of a frame stays within the longest frame a header can
            // announce (WW of FFh 8-digit points), with its ENQ and a closing EOT / CL; bytes
            // outside frames are let go 256 at a time.
            FUZZ_CHECK(e.bytes.size() <= 1 + 7 + 7 + 0xFF * 8 + 2 + 1);
            if (e.outcome == "discarded" && !t.rx.empty() && t.rx.back().second == "discarded")
                t.rx.back().first += e.bytes;
            else
                t.rx.emplace_back(e.bytes, e.outcome);
            continue;
        }
        FUZZ_CHECK(e.dir == "tx");
        if (e.outcome == "echo")
            continue;
        // A reply is recorded right after the request it answers.
        FUZZ_CHECK(i > 0 && log[i - 1].dir == "rx" && log[i - 1].outcome == e.outcome);
        FUZZ_CHECK(!f.silent);
        checkReply(log[i - 1].bytes, e, f);
        logged += e.bytes;
        ++replies;
    }
    // Each reply needs a frame that ended in these bytes, so output stays in proportion to input.
    FUZZ_CHECK(replies <= bytes.size());
    if (t.complete)
        FUZZ_CHECK(logged == sent);
    t.replies += sent;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 7)
        return 0;
    const Setup setup = setupFrom(data);
    std::uint32_t rng = (std::uint32_t(data[3]) << 24 | std::uint32_t(data[4]) << 16 |
                         std::uint32_t(data[5]) << 8 | data[6]) |
                        1u;
    const std::string_view stream(reinterpret_cast<const char *>(data + 7), size - 7);
    auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    };

    Station whole = makeStation(setup);
    Transcript a;
    feed(whole, stream, Micros{0}, a, true);

    Station chunked = makeStation(setup);
    Transcript b;
    Micros now{0};
    for (std::size_t pos = 0; pos <= stream.size();) {
        const std::uint32_t r = next();
        const std::size_t len = r & 0x100 ? r % 513 : r % 17;
        feed(chunked, stream.substr(pos, len), now, b, false);
        if (pos == stream.size())
            break;
        pos += std::min(len, stream.size() - pos);
        if ((r >> 10) % 3 != 0)
            now += Micros((r >> 12) % 50000);
    }

    // The operator's fault and assignment texts: a refused one changes nothing.
    const std::string_view line = stream.substr(0, std::min<std::size_t>(stream.find('\n'), 40));
    const Faults before = whole.faults();
    std::string error;
    if (!whole.addFault(line, &error))
        FUZZ_CHECK(whole.faults() == before && !error.empty());
    error.clear();
    if (whole.set(line, &error))
        FUZZ_CHECK(whole.get(line.substr(0, line.find('='))).has_value());
    else
        FUZZ_CHECK(!error.empty());

    if (a.complete && b.complete) {
        FUZZ_CHECK(a.rx == b.rx);
        if (!setup.config.live)
            FUZZ_CHECK(a.replies == b.replies);
    }
    return 0;
}
