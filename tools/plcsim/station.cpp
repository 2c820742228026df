#include "plcsim/station.h"

#include "common/numbers.h"
#include "link/protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

namespace orvane::plcsim {

namespace {

using namespace std::chrono_literals;

// Frame lengths count the characters after ENQ: station 2, PC number 2, command 2, wait 1, then
// the command's data, then the sum check 2.
constexpr std::size_t kHeader = 7;
constexpr std::size_t kNotYet = 0;
constexpr std::size_t kUndeterminable = std::numeric_limits<std::size_t>::max();
// Longest frame the length rules can ask for: WW with count FFh of 8-digit points.
constexpr std::size_t kLongestFrame = kHeader + 7 + 0xFF * 8 + 2;
constexpr std::size_t kDiscardChunk = 256;

std::optional<std::uint32_t> hexValue(std::string_view s)
{
    if (s.empty() || s.size() > 8)
        return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

std::string hex(std::uint32_t v, int digits)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4)
        s[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
    return s;
}

// Always two digits on the wire, also for totals below 10h.
std::string sum2(std::string_view body)
{
    return ZeroFill(wire::CheckSum(body), 2);
}

std::string nakReply(std::string_view st, int code)
{
    std::string s(1, wire::NAK);
    s.append(st);
    s.append("FF");
    s.append(hex(static_cast<std::uint32_t>(code), 2));
    return s;
}

std::string stxReply(std::string_view st, std::string_view data)
{
    std::string body(st);
    body.append("FF");
    body.append(data);
    body.push_back(wire::ETX);
    return std::string(1, wire::STX) + body + sum2(body);
}

std::string outcomeOf(const std::string &reply)
{
    if (reply.empty())
        return "silent";
    if (reply[0] == wire::STX)
        return "reply";
    if (reply[0] == wire::ACK)
        return "ack";
    return "nak " + reply.substr(5, 2);
}

// How many characters after ENQ the frame has, once enough of it is in to tell.
std::size_t frameLength(std::string_view f)
{
    if (f.size() < kHeader)
        return kNotYet;
    const std::string_view cmd = f.substr(4, 2);
    if (cmd == "BR" || cmd == "WR")
        return kHeader + 7 + 2;
    if (cmd == "RR" || cmd == "RS")
        return kHeader + 2;
    if (cmd == "TT") {
        if (f.size() < kHeader + 2)
            return kNotYet;
        auto n = hexValue(f.substr(kHeader, 2));
        return n ? kHeader + 2 + *n + 2 : kUndeterminable;
    }
    if (cmd == "BW" || cmd == "WW") {
        if (f.size() < kHeader + 7)
            return kNotYet;
        auto n = hexValue(f.substr(kHeader + 5, 2));
        if (!n)
            return kUndeterminable;
        std::size_t per = 1;
        if (cmd == "WW") {
            auto dev = parseDeviceField(f.substr(kHeader, 5));
            per = dev && isWideCounter(*dev) ? 8 : 4;
        }
        return kHeader + 7 + *n * per + 2;
    }
    return kUndeterminable;
}

Micros charOffset(std::size_t i, int baud)
{
    // 10 bits a character: start, 8 data, stop.
    return Micros((static_cast<std::int64_t>(i) * 10'000'000 + baud / 2) / baud);
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::optional<std::int64_t> parseInteger(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty() || s.size() > 12)
        return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        const int u = std::toupper(static_cast<unsigned char>(c));
        int d;
        if (u >= '0' && u <= '9')
            d = u - '0';
        else if (base == 16 && u >= 'A' && u <= 'F')
            d = u - 'A' + 10;
        else
            return std::nullopt;
        v = v * base + d;
    }
    return negative ? -v : v;
}

} // namespace

std::string jsonLine(const LogEntry &e, Micros origin)
{
    auto quote = [](std::string_view s) {
        std::string q = "\"";
        for (char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                q.push_back('\\');
                q.push_back(ch);
            } else if (c < 0x20 || c >= 0x7F) {
                // Bytes, not text: each one is carried as the code point of the same number.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", c);
                q.append(buf);
            } else {
                q.push_back(ch);
            }
        }
        q.push_back('"');
        return q;
    };
    char t[32];
    std::snprintf(t, sizeof t, "%.6f", static_cast<double>((e.time - origin).count()) / 1e6);
    return std::string("{\"t\":") + t + ",\"dir\":" + quote(e.dir) +
           ",\"bytes\":" + quote(e.bytes) + ",\"station\":" + quote(e.station) +
           ",\"command\":" + quote(e.command) + ",\"device\":" + quote(e.device) +
           ",\"outcome\":" + quote(e.outcome) + "}";
}

Station::Station(Config config) : m_config(std::move(config)) {}

std::vector<Emission> Station::receive(std::string_view bytes, Micros now)
{
    now = std::max(now, m_lastNow);
    m_lastNow = now;
    advance(now);
    std::vector<Emission> out;
    if (m_faults.echo && !bytes.empty()) {
        out.push_back({std::string(bytes), Micros{0}});
        record({now, "tx", std::string(bytes), "", "", "", "echo"});
    }
    for (char c : bytes)
        consume(c, now, out);
    flushDiscarded(now);
    return out;
}

void Station::consume(char c, Micros now, std::vector<Emission> &out)
{
    if (c == wire::EOT || c == wire::CL) {
        flushDiscarded(now);
        std::string seen = m_inFrame ? wire::ENQ + m_frame : std::string();
        record({now, "rx", seen + c, "", "", "", "reset"});
        m_inFrame = false;
        m_frame.clear();
        return;
    }
    if (c == wire::ENQ) {
        flushDiscarded(now);
        if (m_inFrame)
            record({now, "rx", wire::ENQ + m_frame, "", "", "", "discarded"});
        m_inFrame = true;
        m_frame.clear();
        return;
    }
    if (!m_inFrame) {
        m_discarded.push_back(c);
        if (m_discarded.size() >= kDiscardChunk)
            flushDiscarded(now);
        return;
    }
    m_frame.push_back(c);
    const std::size_t need = frameLength(m_frame);
    if (need == kUndeterminable || need > kLongestFrame) {
        refuseEarly(now, out);
    } else if (need != kNotYet && m_frame.size() >= need) {
        complete(now, out);
    } else {
        return;
    }
    m_inFrame = false;
    m_frame.clear();
}

bool Station::answers(std::string_view station) const
{
    auto n = hexValue(station);
    return station.size() == 2 && n &&
           std::find(m_config.stations.begin(), m_config.stations.end(), static_cast<int>(*n)) !=
               m_config.stations.end();
}

// The header shows a command we do not know, or a count that is not hexadecimal, so the end of
// the frame cannot be found: refuse at once and skip everything up to the next ENQ.
// Frames for another station are consumed without a word, and a silent station answers none.
bool Station::unanswered(std::string_view station, LogEntry &rec)
{
    if (answers(station) && !m_faults.silent)
        return false;
    rec.outcome = answers(station) ? "silent" : "ignored";
    record(std::move(rec));
    return true;
}

void Station::refuseEarly(Micros now, std::vector<Emission> &out)
{
    const std::string_view f = m_frame;
    const std::string_view st = f.substr(0, 2);
    const std::string_view cmd = f.substr(4, 2);
    LogEntry rec{now, "rx", wire::ENQ + m_frame, std::string(st), std::string(cmd), "", ""};
    if ((cmd == "BW" || cmd == "WW") && f.size() >= kHeader + 5)
        rec.device = f.substr(kHeader, 5);
    if (unanswered(st, rec))
        return;
    int code = f.substr(2, 2) != "FF" ? 0x0A : 0x06;
    if (m_faults.nak)
        code = *m_faults.nak;
    const auto wait = hexValue(f.substr(6, 1));
    send(nakReply(st, code), wait ? static_cast<int>(*wait) : 0, now, std::move(rec), out);
}

void Station::complete(Micros now, std::vector<Emission> &out)
{
    const std::string_view f = m_frame;
    const std::size_t n = f.size();
    const std::string_view st = f.substr(0, 2);
    const std::string_view cmd = f.substr(4, 2);
    LogEntry rec{now, "rx", wire::ENQ + m_frame, std::string(st), std::string(cmd), "", ""};
    if (cmd == "BR" || cmd == "WR" || cmd == "BW" || cmd == "WW")
        rec.device = f.substr(kHeader, 5);
    if (unanswered(st, rec))
        return;
    const auto wait = hexValue(f.substr(6, 1));
    std::string reply;
    if (m_faults.nak)
        reply = nakReply(st, *m_faults.nak);
    else if (f.substr(n - 2) != sum2(f.substr(0, n - 2)))
        reply = nakReply(st, 0x02);
    else if (f.substr(2, 2) != "FF")
        reply = nakReply(st, 0x0A);
    else if (!wait)
        reply = nakReply(st, 0x06);
    else
        reply = execute(st, cmd, f.substr(kHeader, n - kHeader - 2));
    send(std::move(reply), wait ? static_cast<int>(*wait) : 0, now, std::move(rec), out);
}

std::string Station::execute(std::string_view st, std::string_view cmd, std::string_view data)
{
    if (cmd == "BR")
        return readBits(st, data);
    if (cmd == "WR")
        return readWords(st, data);
    if (cmd == "BW")
        return writeBits(st, data);
    if (cmd == "WW")
        return writeWords(st, data);
    if (cmd == "RR" || cmd == "RS")
        return remote(st, cmd == "RR");
    if (cmd == "TT")
        return loopBack(st, data);
    return nakReply(st, 0x06);
}

std::string Station::readBits(std::string_view st, std::string_view data)
{
    const auto dev = parseDeviceField(data.substr(0, 5));
    const auto count = hexValue(data.substr(5, 2));
    if (!dev || !count || !isBitArea(dev->area))
        return nakReply(st, 0x06);
    // Up to 256 points; count 00 stands for 256.
    const int n = *count == 0 ? 256 : static_cast<int>(*count);
    if (!m_memory.spans(*dev, n))
        return nakReply(st, 0x06);
    std::string bits;
    for (int i = 0; i < n; ++i)
        bits.push_back(m_memory.bit({dev->area, dev->number + i}) ? '1' : '0');
    return stxReply(st, bits);
}

std::string Station::readWords(std::string_view st, std::string_view data)
{
    const auto dev = parseDeviceField(data.substr(0, 5));
    const auto count = hexValue(data.substr(5, 2));
    if (!dev || !count || *count == 0)
        return nakReply(st, 0x06);
    const int n = static_cast<int>(*count);
    std::string words;
    if (isBitArea(dev->area)) {
        // 16 points to a word, the first point in bit 0; up to 32 words.
        if (n > 32 || !m_memory.spans(*dev, 16 * n))
            return nakReply(st, 0x06);
        for (int w = 0; w < n; ++w) {
            std::uint32_t v = 0;
            for (int b = 0; b < 16; ++b)
                if (m_memory.bit({dev->area, dev->number + 16 * w + b}))
                    v |= 1u << b;
            words += hex(v, 4);
        }
    } else {
        if (n > 64 || !m_memory.spans(*dev, n))
            return nakReply(st, 0x06);
        const int digits = isWideCounter(*dev) ? 8 : 4;
        for (int i = 0; i < n; ++i)
            words += hex(m_memory.value({dev->area, dev->number + i}), digits);
    }
    return stxReply(st, words);
}

std::string Station::writeBits(std::string_view st, std::string_view data)
{
    const auto dev = parseDeviceField(data.substr(0, 5));
    const auto count = hexValue(data.substr(5, 2));
    if (!dev || !count || !isBitArea(dev->area))
        return nakReply(st, 0x06);
    const int n = static_cast<int>(*count);
    if (n < 1 || n > 160 || !m_memory.spans(*dev, n))
        return nakReply(st, 0x06);
    const std::string_view bits = data.substr(7);
    if (bits.size() != static_cast<std::size_t>(n) ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c == '0' || c == '1'; }))
        return nakReply(st, 0x07);
    for (int i = 0; i < n; ++i)
        m_memory.setBit({dev->area, dev->number + i}, bits[static_cast<std::size_t>(i)] == '1');
    return wire::ackReply(st);
}

std::string Station::writeWords(std::string_view st, std::string_view data)
{
    const auto dev = parseDeviceField(data.substr(0, 5));
    const auto count = hexValue(data.substr(5, 2));
    if (!dev || !count)
        return nakReply(st, 0x06);
    const int n = static_cast<int>(*count);
    const bool bitWords = isBitArea(dev->area);
    if (n < 1 || n > (bitWords ? 10 : 64) || !m_memory.spans(*dev, bitWords ? 16 * n : n))
        return nakReply(st, 0x06);
    const std::size_t digits = isWideCounter(*dev) ? 8 : 4;
    const std::string_view payload = data.substr(7);
    if (payload.size() != digits * static_cast<std::size_t>(n))
        return nakReply(st, 0x07);
    std::vector<std::uint32_t> values;
    for (int i = 0; i < n; ++i) {
        auto v = hexValue(payload.substr(static_cast<std::size_t>(i) * digits, digits));
        if (!v)
            return nakReply(st, 0x07);
        values.push_back(*v);
    }
    for (int i = 0; i < n; ++i) {
        if (bitWords) {
            for (int b = 0; b < 16; ++b)
                m_memory.setBit({dev->area, dev->number + 16 * i + b}, (values[i] >> b) & 1u);
        } else {
            m_memory.setValue({dev->area, dev->number + i}, values[i]);
        }
    }
    return wire::ackReply(st);
}

std::string Station::loopBack(std::string_view st, std::string_view data)
{
    const auto count = hexValue(data.substr(0, 2));
    if (!count || *count < 1 || *count > 254)
        return nakReply(st, 0x06);
    return stxReply(st, data);
}

std::string Station::remote(std::string_view st, bool run)
{
    if (m_config.runSwitchHeld)
        return nakReply(st, 0x18);
    m_running = run;
    return wire::ackReply(st);
}

void Station::send(std::string reply, int waitDigit, Micros now, LogEntry rec,
                   std::vector<Emission> &out)
{
    rec.outcome = outcomeOf(reply);
    LogEntry sent{now, "tx", "", rec.station, rec.command, rec.device, rec.outcome};
    record(std::move(rec));

    if (m_faults.wrongStation && reply.size() >= 3) {
        const auto st = hexValue(reply.substr(1, 2)).value_or(0);
        reply.replace(1, 2, hex((st + 1) & 0xFF, 2));
        if (reply[0] == wire::STX)
            reply.replace(reply.size() - 2, 2,
                          sum2(std::string_view(reply).substr(1, reply.size() - 3)));
    }
    if (m_faults.badSum && reply[0] == wire::STX) {
        const auto sum = hexValue(reply.substr(reply.size() - 2)).value_or(0);
        reply.replace(reply.size() - 2, 2, hex((sum + 1) & 0xFF, 2));
    }
    reply.append(static_cast<std::size_t>(m_faults.trailing), 'Z');
    if (m_faults.truncate && reply.size() > static_cast<std::size_t>(*m_faults.truncate))
        reply.resize(static_cast<std::size_t>(*m_faults.truncate));

    // The message wait digit asks for that many 10 ms before the reply, on top of the scan time.
    const Micros start =
        std::max(now + m_config.turnaround + waitDigit * Micros(10ms) + m_faults.delay, m_lineFree);
    int baud = m_config.baud;
    if (baud <= 0 && m_faults.bytewise)
        baud = 9600;
    if (!reply.empty()) {
        if (baud <= 0) {
            out.push_back({reply, start - now});
            m_lineFree = start;
        } else {
            for (std::size_t i = 0; i < reply.size(); ++i)
                out.push_back({std::string(1, reply[i]), start + charOffset(i, baud) - now});
            m_lineFree = start + charOffset(reply.size(), baud);
        }
    }
    sent.time = start;
    sent.bytes = std::move(reply);
    record(std::move(sent));
}

void Station::advance(Micros now)
{
    if (!m_config.live)
        return;
    if (!m_liveStart) {
        m_liveStart = now;
        m_liveTicks = 0;
    }
    if (now < *m_liveStart)
        return;
    const std::int64_t ticks = (now - *m_liveStart) / Micros(100ms);
    const std::int64_t step = ticks - m_liveTicks;
    if (step < 0)
        return;
    // D10 counts 100 ms ticks, wrapping at 16 bits.
    const Device d10{Area::D, 10};
    m_memory.setValue(d10, static_cast<std::uint32_t>((m_memory.value(d10) + step) & 0xFFFF));
    // X0 changes every 500 ms.
    if ((ticks / 5 - m_liveTicks / 5) % 2 != 0)
        m_memory.setBit({Area::X, 0}, !m_memory.bit({Area::X, 0}));
    m_liveTicks = ticks;
    // T0 is a 100 ms timer with set value K50: it counts to 50, its contact stays on for 1 s,
    // then it starts again.
    const std::int64_t phase = ticks % 60;
    m_memory.setValue({Area::TN, 0}, static_cast<std::uint32_t>(std::min<std::int64_t>(phase, 50)));
    m_memory.setBit({Area::TS, 0}, phase >= 50);
    // M8013, the 1 s clock: off for 500 ms, on for 500 ms.
    m_memory.setBit({Area::M, 8013}, ticks % 10 >= 5);
}

bool Station::set(std::string_view assignment, std::string *error)
{
    auto fail = [error](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    const auto eq = assignment.find('=');
    if (eq == std::string_view::npos)
        return fail("expected DEVICE=VALUE, got '" + std::string(assignment) + "'");
    const std::string_view name = trim(assignment.substr(0, eq));
    const std::string_view text = trim(assignment.substr(eq + 1));
    const auto dev = parseDeviceName(name);
    if (!dev)
        return fail("unknown device '" + std::string(name) + "'");
    if (!m_memory.exists(*dev))
        return fail("no device " + deviceName(*dev) + " on this station");
    const auto v = parseInteger(text);
    if (!v)
        return fail("'" + std::string(text) + "' is not a number");
    if (isBitArea(dev->area)) {
        if (*v != 0 && *v != 1)
            return fail(deviceName(*dev) + " is a bit: 0 or 1");
        m_memory.setBit(*dev, *v == 1);
        return true;
    }
    const bool wide = isWideCounter(*dev);
    const std::int64_t lo = wide ? -2147483648LL : -32768;
    const std::int64_t hi = wide ? 4294967295LL : 65535;
    if (*v < lo || *v > hi)
        return fail(std::string(text) + " does not fit " + deviceName(*dev) +
                    (wide ? " (32 bits)" : " (16 bits)"));
    m_memory.setValue(*dev, static_cast<std::uint32_t>(*v));
    return true;
}

std::optional<std::int64_t> Station::get(std::string_view device) const
{
    const auto dev = parseDeviceName(trim(device));
    if (!dev || !m_memory.exists(*dev))
        return std::nullopt;
    if (isBitArea(dev->area))
        return m_memory.bit(*dev) ? 1 : 0;
    return m_memory.value(*dev);
}

bool Station::addFault(std::string_view kind, std::string *error)
{
    auto fail = [error, kind](std::string why) {
        if (error)
            *error = "fault '" + std::string(kind) + "': " + why;
        return false;
    };
    kind = trim(kind);
    const auto eq = kind.find('=');
    const std::string_view name = kind.substr(0, eq);
    const bool hasArg = eq != std::string_view::npos;
    const std::string_view arg = hasArg ? kind.substr(eq + 1) : std::string_view();
    auto number = [&](std::int64_t max) -> std::optional<int> {
        auto v = parseInteger(arg);
        if (!v || *v < 0 || *v > max || arg.starts_with('-') || arg.starts_with('+'))
            return std::nullopt;
        return static_cast<int>(*v);
    };

    Faults f = m_faults;
    if (name == "none" || name == "silent" || name == "wrong-station" || name == "bad-sum" ||
        name == "bytewise" || name == "echo") {
        if (hasArg)
            return fail("takes no value");
        if (name == "none")
            f = Faults{};
        else if (name == "silent")
            f.silent = true;
        else if (name == "wrong-station")
            f.wrongStation = true;
        else if (name == "bad-sum")
            f.badSum = true;
        else if (name == "bytewise")
            f.bytewise = true;
        else
            f.echo = true;
    } else if (name == "nak") {
        std::string up;
        for (char c : arg)
            up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        auto code = up.size() <= 2 ? hexValue(up) : std::nullopt;
        if (!code)
            return fail("expected a hex code such as nak=06");
        f.nak = static_cast<int>(*code);
    } else if (name == "trailing") {
        auto n = number(4096);
        if (!n)
            return fail("expected a count 0..4096");
        f.trailing = *n;
    } else if (name == "truncate") {
        auto n = number(4096);
        if (!n)
            return fail("expected a count 0..4096");
        f.truncate = *n;
    } else if (name == "delay") {
        auto n = number(60000);
        if (!n)
            return fail("expected milliseconds 0..60000");
        f.delay = Micros(std::chrono::milliseconds(*n));
    } else {
        return fail("unknown kind (silent, nak=HH, wrong-station, bad-sum, trailing=N, "
                    "truncate=N, bytewise, delay=MS, echo, none)");
    }
    m_faults = f;
    return true;
}

std::vector<LogEntry> Station::takeLog()
{
    std::vector<LogEntry> taken(std::make_move_iterator(m_log.begin()),
                                std::make_move_iterator(m_log.end()));
    m_log.clear();
    return taken;
}

void Station::record(LogEntry entry)
{
    m_log.push_back(std::move(entry));
    while (m_log.size() > kLogLimit)
        m_log.pop_front();
}

void Station::flushDiscarded(Micros now)
{
    if (m_discarded.empty())
        return;
    record({now, "rx", std::move(m_discarded), "", "", "", "discarded"});
    m_discarded.clear();
}

} // namespace orvane::plcsim
