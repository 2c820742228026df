/*
 * Plays the PLC side of a serial line: request bytes go in, timed reply bytes come out, and both
 * directions are logged. receive() feeds characters to the frame reader and passes finished frames
 * to handle(), which has judge() check them, execute() run them against the addressed unit's
 * memory, and send() shape and time the answer. The units, the fault settings and the time the
 * line falls free are shared state, so earlier calls affect later replies. Times passed in are
 * absolute, while each Emission carries a delay counted from the call's now. set(), get() and
 * addFault() let the simulator's user change or look at that state outside the protocol.
 */
#include "plcsim/station.h"

#include "common/numbers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace orvane::plcsim {

namespace {

using namespace std::chrono_literals;
using device::Address;
using wire::kBodyHeader;

// What the station reads on the line: upper-case digits only.
std::optional<std::uint32_t> wireHex(std::string_view s)
{
    return hexValue(s, HexLetters::Upper);
}

std::string hex(std::uint32_t v, int digits)
{
    return hexDigits(v, static_cast<std::size_t>(digits));
}

// When character i of a reply starts, counted from its first, at bits a character and baud.
Micros charOffset(std::size_t i, int bits, int baud)
{
    // Adding baud / 2 before dividing rounds to the nearest microsecond. With 10 bits at 9600
    // baud, character 1 starts at (10000000 + 4800) / 9600 = 1042. Working from the first
    // character each time keeps rounding errors from adding up over a long frame. The baud must
    // not be zero, so callers test it first.
    return Micros((static_cast<std::int64_t>(i) * bits * 1'000'000 + baud / 2) / baud);
}

std::string_view trim(std::string_view s)
{
    // std::isspace is undefined for negative values, which a plain char can hold for bytes from 80
    // up, hence the cast.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Reads decimal, or hex after 0x, with an optional sign in front: "-0x10" gives -16. Anything left
// over, or no digits at all, gives nothing.
std::optional<std::int64_t> parseInteger(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // The size test asks for at least one digit after the prefix. A bare "0x" stays in base 10 and
    // is refused at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    // Twelve digits is the ceiling after sign and prefix are gone. Even twelve hex digits stay
    // below 2^48, so the loop cannot overflow 64 bits.
    if (s.empty() || s.size() > 12)
        return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        const int d = hexDigitValue(c);
        // hexDigitValue knows the letters too, so the base test is what refuses "1F" as a decimal
        // number.
        if (d < 0 || d >= base)
            return std::nullopt;
        v = v * base + d;
    }
    return negative ? -v : v;
}

// The device of a request's data, as the record shows it.
std::string deviceOf(std::string_view body)
{
    const std::string_view cmd = body.substr(wire::kCommandAt, 2);
    // The size test keeps a frame cut short after its command from being logged with part of a
    // device. Other commands carry no device and leave the field empty.
    if ((cmd == "BR" || cmd == "WR" || cmd == "BW" || cmd == "WW") &&
        body.size() >= kBodyHeader + wire::kDeviceField)
        return std::string(body.substr(kBodyHeader, wire::kDeviceField));
    return {};
}

} // namespace

// Builds one object on a single line; control bytes such as line feeds are escaped, so an entry
// cannot break across lines. The time is in seconds from origin: 1500000 microseconds prints as
// 1.500000.
std::string jsonLine(const LogEntry &e, Micros origin)
{
    auto quote = [](std::string_view s) {
        std::string q = "\"";
        for (char ch : s) {
            // Going through unsigned char keeps bytes from 80 up positive; sign extension would
            // print more than four hex digits and overrun the escape.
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

// The reader takes its protocol from m_config, because the parameter has been moved from by then.
// That relies on m_config being declared before m_reader in the class, since declaration order
// sets the order of initialisation.
Station::Station(Config config)
    : m_config(std::move(config)), m_reader(m_config.protocol, device::isWideField)
{
    for (int st : m_config.stations)
        m_units.try_emplace(st, Unit{Memory(m_config.series)});
}

// Picks the speed at which replies are spread out. A configured baud overrides that of the line,
// and zero or less means a reply goes out in one piece. The bytewise fault falls back to the
// line's own baud in that case, so that the reply is still split into characters.
int Station::pacingBaud() const
{
    const int baud = m_config.baud.value_or(m_config.line.baud);
    if (baud <= 0 && m_faults.bytewise)
        return m_config.line.baud;
    return std::max(baud, 0);
}

bool Station::running() const
{
    // With no unit numbers configured there is nothing to have stopped, so the answer is true. A
    // number that is not on the line is likewise reported as running.
    return m_config.stations.empty() || running(m_config.stations.front());
}

bool Station::running(int station) const
{
    const auto it = m_units.find(station);
    return it == m_units.end() || it->second.running;
}

Memory *Station::memory(int station)
{
    const auto it = m_units.find(station);
    return it == m_units.end() ? nullptr : &it->second.memory;
}

const Memory *Station::memory(int station) const
{
    const auto it = m_units.find(station);
    return it == m_units.end() ? nullptr : &it->second.memory;
}

// The reply to a frame is built inside this call, with delays for the caller to honour. An empty
// bytes still moves the live program on and flushes the reader.
std::vector<Emission> Station::receive(std::string_view bytes, Micros now,
                                       const std::optional<wire::LineSettings> &heardAs)
{
    // Time is held at the latest value seen, so a caller whose clock steps back cannot make the
    // log or the live ticks run backwards here.
    now = std::max(now, m_lastNow);
    m_lastNow = now;
    advance(now);
    std::vector<Emission> out;
    // The echo goes out before any frame is examined, so it precedes the reply in both the output
    // and the log, and a silent station echoes too.
    if (m_faults.echo && !bytes.empty()) {
        out.push_back({std::string(bytes), Micros{0}});
        record({now, "tx", std::string(bytes), "", "", "", "echo"});
    }
    // A frame is misheard when any of its bytes, from its ENQ on, came at other settings.
    const bool misheard = heardAs && !(*heardAs == m_config.line);
    Micros heard = now;
    for (char c : bytes) {
        // An ENQ clears the mark left by an earlier frame, then the current chunk's settings are
        // applied. A frame that began in a mismatched chunk stays misheard even if the rest
        // arrives correctly.
        m_misheard = (c == wire::ENQ ? false : m_misheard) || misheard;
        heard = heardAt(now);
        m_reader.take(c, m_events);
        for (FrameEvent &e : m_events)
            handle(std::move(e), heard, now, out);
        m_events.clear();
    }
    // Events released by the flush use the heard time of the last character, or now if there was
    // none.
    m_reader.flush(m_events);
    for (FrameEvent &e : m_events)
        handle(std::move(e), heard, now, out);
    m_events.clear();
    return out;
}

// Gives the time at which the character just received has fully crossed the line. Two characters
// handed over together at time 0, with 10 bits at 9600 baud, are heard at 1042 and 2083
// microseconds. Without line timing, characters count as heard on arrival.
Micros Station::heardAt(Micros now)
{
    if (!m_config.requestLineTime || m_config.line.baud <= 0)
        return now;
    // Characters that arrive while earlier ones are still crossing queue behind them.
    const int bits = m_config.line.bitsPerCharacter();
    // Once the last queued character has finished crossing, the line is idle and a new run starts
    // at now. Otherwise this character joins the run, and its end is counted from the run's start.
    if (!(now < m_crossingSince +
                    charOffset(static_cast<std::size_t>(m_crossing), bits, m_config.line.baud))) {
        m_crossingSince = now;
        m_crossing = 0;
    }
    ++m_crossing;
    return m_crossingSince +
           charOffset(static_cast<std::size_t>(m_crossing), bits, m_config.line.baud);
}

Station::Unit *Station::unitOf(std::string_view station)
{
    const auto n = wireHex(station);
    // The width is tested as well as the digits, so a shortened field such as "1" cannot pass for
    // station 01.
    if (station.size() != 2 || !n)
        return nullptr;
    const auto it = m_units.find(static_cast<int>(*n));
    return it == m_units.end() ? nullptr : &it->second;
}

void Station::handle(FrameEvent e, Micros heard, Micros now, std::vector<Emission> &out)
{
    using Kind = FrameEvent::Kind;
    // These events must leave before the substr calls below, which throw when the body is shorter
    // than the position asked for.
    if (e.kind == Kind::Discarded || e.kind == Kind::CutOff || e.kind == Kind::Reset) {
        record({now, "rx", std::move(e.bytes), "", "", "",
                e.kind == Kind::Reset ? "reset" : "discarded"});
        return;
    }
    const std::string_view body = e.body;
    const std::string station(body.substr(0, wire::kStationField));
    LogEntry rec{now,
                 "rx",
                 std::move(e.bytes),
                 station,
                 std::string(body.substr(wire::kCommandAt, 2)),
                 deviceOf(body),
                 ""};
    // Bytes at another baud rate or character format arrive as noise: nothing in them can be
    // told apart, not even whom they were for.
    Unit *unit = unitOf(station);
    // Leaving here means the command is not carried out either: a silent station does not perform
    // the writes it is sent.
    if (m_misheard || !unit || m_faults.silent) {
        rec.outcome = m_misheard ? "line mismatch" : unit ? "silent" : "ignored";
        record(std::move(rec));
        return;
    }
    // A wait digit that is not hex counts as 0 for timing; judge() reports the bad digit itself
    // unless an earlier check fails first.
    const auto wait = wireHex(body.substr(wire::kWaitAt, 1));
    const Answer answer = judge(e, *unit);
    send(answer, station, wait ? static_cast<int>(*wait) : 0, heard, now, std::move(rec), out);
}

// The checks in the order a station makes them: the framing, the sum check, the PC number,
// the wait digit, then the command itself.
Station::Answer Station::judge(const FrameEvent &e, Unit &unit)
{
    const std::string_view body = e.body;
    // The forced code comes ahead of the checks and of execute(), so a refused write leaves memory
    // as it was.
    if (m_faults.nak)
        return Answer::nak(*m_faults.nak);
    if (e.kind == FrameEvent::Kind::BadEnd)
        return Answer::nak(wire::kNakProtocolError);
    // Worked out before the framing branch because an unframed request is answered differently
    // depending on it. For framed requests the result waits until the sum check has passed.
    const bool pcNumber = body.substr(wire::kStationField, 2) == "FF";
    if (e.kind == FrameEvent::Kind::Unframed)
        return Answer::nak(pcNumber ? wire::kNakCharacterArea : wire::kNakPcNumberError);
    // The trailer as it came, against the one the framing in force gives this body; the reader
    // has already found the terminator in place.
    const wire::Protocol &p = m_config.protocol;
    if (e.sum + std::string(p.terminator()) != p.trailer(body))
        return Answer::nak(wire::kNakSumError);
    if (!pcNumber)
        return Answer::nak(wire::kNakPcNumberError);
    if (!wireHex(body.substr(wire::kWaitAt, 1)))
        return Answer::nak(wire::kNakCharacterArea);
    return execute(unit, body.substr(wire::kCommandAt, 2), body.substr(kBodyHeader));
}

Station::Answer Station::execute(Unit &unit, std::string_view cmd, std::string_view data)
{
    if (cmd == "BR")
        return readBits(unit.memory, data);
    if (cmd == "WR")
        return readWords(unit.memory, data);
    if (cmd == "BW")
        return writeBits(unit.memory, data);
    if (cmd == "WW")
        return writeWords(unit.memory, data);
    if (cmd == "RR" || cmd == "RS")
        return remote(unit, cmd == "RR");
    if (cmd == "TT")
        return loopBack(data);
    if (cmd == "PC")
        return Answer::reply(std::string(device::typeCode(m_config.series)));
    return Answer::nak(wire::kNakCharacterArea);
}

namespace {

// The head device and point count of a read or write; nothing when either is malformed.
struct Span {
    Address head;
    int count;
};

// A count of 0 passes through on purpose: readBits() gives it a meaning, while the other users
// refuse it.
std::optional<Span> spanOf(std::string_view data)
{
    const auto dev = device::parseDeviceField(data.substr(0, wire::kDeviceField));
    const auto count = wireHex(data.substr(wire::kDeviceField, wire::kCountField));
    if (!dev || !count)
        return std::nullopt;
    return Span{*dev, static_cast<int>(*count)};
}

Address plus(Address a, int offset)
{
    a.number += offset;
    return a;
}

} // namespace

Station::Answer Station::readBits(const Memory &memory, std::string_view data)
{
    const auto span = spanOf(data);
    if (!span || !span->head.isBit())
        return Answer::nak(wire::kNakCharacterArea);
    // Count 00 stands for the most points a read may ask for; a series with shorter frames
    // refuses it with the rest that is over its limit.
    const int n = span->count == 0 ? wire::kMaxBitReadPoints : span->count;
    // The limit is tested on the expanded count, and spans() on the whole range, so the loop below
    // reads only points that were checked.
    if (n > device::requestLimits(m_config.series).bitRead || !memory.spans(span->head, n))
        return Answer::nak(wire::kNakCharacterArea);
    std::string bits;
    for (int i = 0; i < n; ++i)
        bits.push_back(memory.bit(plus(span->head, i)) ? '1' : '0');
    return Answer::reply(bits);
}

Station::Answer Station::readWords(const Memory &memory, std::string_view data)
{
    const auto span = spanOf(data);
    if (!span || span->count == 0)
        return Answer::nak(wire::kNakCharacterArea);
    const int n = span->count;
    const Address &head = span->head;
    const device::RequestLimits &limits = device::requestLimits(m_config.series);
    std::string words;
    if (head.isBit()) {
        // 16 points to a word, the first point in bit 0.
        if (n > limits.bitWordRead || !memory.spans(head, 16 * n))
            return Answer::nak(wire::kNakCharacterArea);
        for (int w = 0; w < n; ++w) {
            std::uint32_t v = 0;
            // With only the first and fifth points on, v becomes 1 + 16 and the word goes out as
            // 0011. writeWords() unpacks in the same order, so a word read can be written back
            // unchanged.
            for (int b = 0; b < 16; ++b)
                if (memory.bit(plus(head, 16 * w + b)))
                    v |= 1u << b;
            words += hex(v, 4);
        }
    } else {
        // A wide device holds 32 bits and takes eight digits on the wire, so it has a limit of its
        // own in place of the word limit.
        if (n > (head.isWide() ? limits.wideRead : limits.wordRead) || !memory.spans(head, n))
            return Answer::nak(wire::kNakCharacterArea);
        const int digits = head.isWide() ? 8 : 4;
        for (int i = 0; i < n; ++i)
            words += hex(memory.value(plus(head, i)), digits);
    }
    return Answer::reply(words);
}

Station::Answer Station::writeBits(Memory &memory, std::string_view data)
{
    const auto span = spanOf(data);
    if (!span || !span->head.isBit())
        return Answer::nak(wire::kNakCharacterArea);
    // Unlike in readBits(), a count of 0 has no special meaning here and is refused.
    const int n = span->count;
    if (n < 1 || n > device::requestLimits(m_config.series).bitWrite ||
        !memory.spans(span->head, n))
        return Answer::nak(wire::kNakCharacterArea);
    const std::string_view bits = data.substr(wire::kDeviceField + wire::kCountField);
    // The payload must match the count exactly and hold only 0 and 1. This is settled before the
    // first setBit, so a refused write changes nothing.
    if (bits.size() != static_cast<std::size_t>(n) ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c == '0' || c == '1'; }))
        return Answer::nak(wire::kNakCharacterError);
    for (int i = 0; i < n; ++i)
        memory.setBit(plus(span->head, i), bits[static_cast<std::size_t>(i)] == '1');
    return Answer::ack();
}

// Range problems are answered with the character area code, payload problems with the character
// error code, and the range is checked first.
Station::Answer Station::writeWords(Memory &memory, std::string_view data)
{
    const auto span = spanOf(data);
    if (!span)
        return Answer::nak(wire::kNakCharacterArea);
    const int n = span->count;
    const Address &head = span->head;
    const bool bitWords = head.isBit();
    const device::RequestLimits &limits = device::requestLimits(m_config.series);
    const int most = bitWords        ? limits.bitWordWrite
                     : head.isWide() ? limits.wideWrite
                                     : limits.wordWrite;
    // A word written to bit devices covers 16 points, so the range checked is 16 * n points while
    // the limit still counts words.
    if (n < 1 || n > most || !memory.spans(head, bitWords ? 16 * n : n))
        return Answer::nak(wire::kNakCharacterArea);
    const std::size_t digits = head.isWide() ? 8 : 4;
    const std::string_view payload = data.substr(wire::kDeviceField + wire::kCountField);
    if (payload.size() != digits * static_cast<std::size_t>(n))
        return Answer::nak(wire::kNakCharacterError);
    // All words are decoded before any is stored. A bad digit in the last word therefore refuses
    // the request without leaving a half-finished write.
    std::vector<std::uint32_t> values;
    for (int i = 0; i < n; ++i) {
        auto v = wireHex(payload.substr(static_cast<std::size_t>(i) * digits, digits));
        if (!v)
            return Answer::nak(wire::kNakCharacterError);
        values.push_back(*v);
    }
    for (int i = 0; i < n; ++i) {
        if (bitWords) {
            // Bits that are 0 are written as well: the word 0011 sets the first and fifth points
            // and clears the other fourteen.
            for (int b = 0; b < 16; ++b)
                memory.setBit(plus(head, 16 * i + b), (values[i] >> b) & 1u);
        } else {
            memory.setValue(plus(head, i), values[i]);
        }
    }
    return Answer::ack();
}

Station::Answer Station::loopBack(std::string_view data)
{
    const auto count = wireHex(data.substr(0, wire::kCountField));
    if (!count || *count < 1 || *count > 254)
        return Answer::nak(wire::kNakCharacterArea);
    // The count field goes back along with the characters, as the reply repeats the data whole.
    return Answer::reply(std::string(data));
}

// While the run switch is held, both remote run and remote stop are refused and the unit keeps its
// state. Otherwise the new state is what running() reports.
Station::Answer Station::remote(Unit &unit, bool run)
{
    if (m_config.runSwitchHeld)
        return Answer::nak(wire::kNakRemoteError);
    unit.running = run;
    return Answer::ack();
}

// Logs the request with its outcome, builds the reply, applies the faults, then works out when
// each piece leaves. The request is recorded before the reply, so the log keeps them in that
// order.
void Station::send(const Answer &answer, std::string_view station, int waitDigit, Micros heard,
                   Micros now, LogEntry rec, std::vector<Emission> &out)
{
    rec.outcome = answer.kind == Answer::Data ? "reply"
                  : answer.kind == Answer::Ack
                      ? "ack"
                      : "nak " + hex(static_cast<std::uint32_t>(answer.code), 2);
    // Copies the fields before rec is moved into the log on the next statement. Time and bytes are
    // filled in at the end, once they are known.
    LogEntry sent{now, "tx", "", rec.station, rec.command, rec.device, rec.outcome};
    record(std::move(rec));

    const wire::Protocol &p = m_config.protocol;
    std::string st(station);
    // The wrong number goes in before the reply is framed, so any sum is computed over it and the
    // station number is the only thing amiss. The mask wraps FF to 00.
    if (m_faults.wrongStation)
        st = hex((wireHex(station).value_or(0) + 1) & 0xFF, 2);
    std::string reply = answer.kind == Answer::Data  ? p.dataReply(st, answer.data)
                        : answer.kind == Answer::Ack ? p.ackReply(st)
                                                     : p.nakReply(st, answer.code);
    // Without a sum check there is nothing to spoil.
    if (m_faults.badSum && answer.kind == Answer::Data && p.sum) {
        // The two sum digits sit just before the terminator, hence the step back by its length
        // plus 2. This has to happen before trailing characters are added, or the position would
        // be off. A sum of FF becomes 00.
        const std::size_t at = reply.size() - p.terminator().size() - 2;
        const auto sum = wireHex(reply.substr(at, 2)).value_or(0);
        reply.replace(at, 2, hex((sum + 1) & 0xFF, 2));
    }
    reply.append(static_cast<std::size_t>(m_faults.trailing), 'Z');
    // Truncation comes last, so it can also cut the trailing characters. A value of 0 empties the
    // reply: nothing is sent, but the entry is still logged.
    if (m_faults.truncate && reply.size() > static_cast<std::size_t>(*m_faults.truncate))
        reply.resize(static_cast<std::size_t>(*m_faults.truncate));

    // The message wait digit asks for that many 10 ms before the reply, on top of the scan time.
    const Micros start = std::max(
        heard + m_config.turnaround + waitDigit * Micros(10ms) + m_faults.delay, m_lineFree);
    const int baud = pacingBaud();
    const int bits = m_config.line.bitsPerCharacter();
    // A stall holds back the second half of the reply, as a station busy mid-frame does.
    const std::size_t half = m_faults.stall > Micros{0} ? reply.size() / 2 : reply.size();
    if (!reply.empty()) {
        if (baud <= 0) {
            out.push_back({reply.substr(0, half), start - now});
            if (half < reply.size())
                out.push_back({reply.substr(half), start + m_faults.stall - now});
            m_lineFree = start + (half < reply.size() ? m_faults.stall : Micros{0});
        } else {
            // A character is there for the other side once its stop bit has crossed the line.
            for (std::size_t i = 0; i < reply.size(); ++i)
                out.push_back({std::string(1, reply[i]),
                               start + charOffset(i + 1, bits, baud) +
                                   (i < half ? Micros{0} : m_faults.stall) - now});
            m_lineFree = start + charOffset(reply.size(), bits, baud) +
                         (half < reply.size() ? m_faults.stall : Micros{0});
        }
    }
    sent.time = start;
    sent.bytes = std::move(reply);
    record(std::move(sent));
}

// Brings the live program's devices up to now. The first call only fixes the zero point; later
// calls catch up however many ticks have passed.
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
    // Ticks are counted from the start, not from the previous call, so part ticks are not lost.
    // Calls at 0, 250 and 300 ms give ticks 0, 2 and 3, hence steps of 0, 2 and 1.
    const std::int64_t ticks = (now - *m_liveStart) / Micros(100ms);
    const std::int64_t step = ticks - m_liveTicks;
    if (step < 0)
        return;
    const Address d10{device::deviceType("D"), 10};
    const Address x0{device::deviceType("X"), 0};
    const Address t0{device::deviceType("T"), 0};
    const Address ts0{device::deviceType("T"), 0, device::Part::Contact};
    const Address m8013{device::deviceType("M"), 8013};
    // Every station runs the same program, each on its own memory.
    for (auto &[number, unit] : m_units) {
        Memory &m = unit.memory;
        // D10 counts 100 ms ticks, wrapping at 16 bits.
        m.setValue(d10, static_cast<std::uint32_t>((m.value(d10) + step) & 0xFFFF));
        // X0 changes every 500 ms.
        if ((ticks / 5 - m_liveTicks / 5) % 2 != 0)
            m.setBit(x0, !m.bit(x0));
        // T0 is a 100 ms timer with set value K50: it counts to 50, its contact stays on for
        // 1 s, then it starts again.
        const std::int64_t phase = ticks % 60;
        // At tick 57 the phase is 57, so the value is held at 50 with the contact on; at tick 60
        // both start over.
        m.setValue(t0, static_cast<std::uint32_t>(std::min<std::int64_t>(phase, 50)));
        m.setBit(ts0, phase >= 50);
        // M8013, the 1 s clock: off for 500 ms, on for 500 ms.
        m.setBit(m8013, ticks % 10 >= 5);
    }
    m_liveTicks = ticks;
}

// Splits off an optional hex station prefix and leaves the rest in text: "0A:D10" gives 10 and
// "D10". Without a prefix the first configured station is meant. The error pointer may be null.
std::optional<int> Station::addressed(std::string_view &text, std::string *error) const
{
    auto fail = [error](std::string why) -> std::optional<int> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    text = trim(text);
    int number;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const std::string_view digits = trim(text.substr(0, colon));
        const auto n = digits.size() <= 2 ? hexValue(digits) : std::nullopt;
        if (!n)
            return fail("bad station '" + std::string(text.substr(0, colon)) + "' (00..0F)");
        number = static_cast<int>(*n);
        text = trim(text.substr(colon + 1));
    } else if (m_config.stations.empty()) {
        return fail("no station on this line");
    } else {
        number = m_config.stations.front();
    }
    // set() and get() pass the result to m_units.at(), which throws for an unknown number, so the
    // check here covers them.
    if (!m_units.contains(number))
        return fail("no station " + hex(static_cast<std::uint32_t>(number), 2) + " on this line");
    return number;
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
    std::string_view name = assignment.substr(0, eq);
    const std::string_view text = trim(assignment.substr(eq + 1));
    // addressed() shortens name to the part after the station prefix, so the device can be parsed
    // only after this call.
    const auto station = addressed(name, error);
    if (!station)
        return false;
    Memory &memory = m_units.at(*station).memory;
    const auto dev = device::parseAddress(trim(name));
    if (!dev)
        return fail("unknown device '" + std::string(name) + "'");
    if (!memory.exists(*dev))
        return fail("no device " + dev->name() + " on this station (" +
                    std::string(device::seriesName(memory.series())) + ")");
    const auto v = parseInteger(text);
    if (!v)
        return fail("'" + std::string(text) + "' is not a number");
    if (dev->isBit()) {
        if (*v != 0 && *v != 1)
            return fail(dev->name() + " is a bit: 0 or 1");
        memory.setBit(*dev, *v == 1);
        return true;
    }
    const bool wide = dev->isWide();
    // The range takes in both signed and unsigned readings of the width, so 16 bits allow -32768
    // to 65535. A wide device given -1 is handed FFFFFFFF.
    const std::int64_t lo = wide ? -2147483648LL : -32768;
    const std::int64_t hi = wide ? 4294967295LL : 65535;
    if (*v < lo || *v > hi)
        return fail(std::string(text) + " does not fit " + dev->name() +
                    (wide ? " (32 bits)" : " (16 bits)"));
    memory.setValue(*dev, static_cast<std::uint32_t>(*v));
    return true;
}

std::optional<std::int64_t> Station::get(std::string_view device) const
{
    // Passing no error target means a bad station, a malformed device and a device this series
    // lacks all look alike to the caller: an empty result.
    const auto station = addressed(device, nullptr);
    if (!station)
        return std::nullopt;
    const Memory &memory = m_units.at(*station).memory;
    const auto dev = device::parseAddress(trim(device));
    if (!dev || !memory.exists(*dev))
        return std::nullopt;
    if (dev->isBit())
        return memory.bit(*dev) ? 1 : 0;
    return memory.value(*dev);
}

// Produces the noise characters due by now. The first call after noise is switched on only sets
// the time of the next one. With an interval of 100 ms and a first call at 0, a call at 350
// returns three and leaves the next due at 400.
std::vector<Emission> Station::straysUntil(Micros now)
{
    std::vector<Emission> out;
    // This guard also lets the loop below end, since an interval of zero would not move the due
    // time forward.
    if (m_faults.noise <= Micros{0}) {
        m_nextStray.reset();
        return out;
    }
    if (!m_nextStray)
        m_nextStray = now + m_faults.noise;
    for (; *m_nextStray <= now; *m_nextStray += m_faults.noise) {
        out.push_back({"Z", Micros{0}});
        record({now, "tx", "Z", "", "", "", "noise"});
    }
    return out;
}

// Gives nothing until straysUntil() has run once with noise on, because that call sets the first
// due time.
std::optional<Micros> Station::nextStray() const
{
    if (m_faults.noise <= Micros{0})
        return std::nullopt;
    return m_nextStray;
}

// Faults add up over calls: silent followed by echo leaves both in force, and none clears them
// all.
bool Station::addFault(std::string_view kind, std::string *error)
{
    auto fail = [error, kind](std::string why) {
        if (error)
            *error = "fault '" + std::string(kind) + "': " + why;
        return false;
    };
    kind = trim(kind);
    const auto eq = kind.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole text as the name.
    const std::string_view name = kind.substr(0, eq);
    const bool hasArg = eq != std::string_view::npos;
    const std::string_view arg = hasArg ? kind.substr(eq + 1) : std::string_view();
    auto number = [&](std::int64_t max) -> std::optional<int> {
        auto v = parseInteger(arg);
        // The sign tests refuse forms the range test would let through, such as "+5" and "-0". Hex
        // is accepted, so trailing=0x10 means 16.
        if (!v || *v < 0 || *v > max || arg.starts_with('-') || arg.starts_with('+'))
            return std::nullopt;
        return static_cast<int>(*v);
    };

    // Changes go into a copy that replaces m_faults only at the end, so a refused fault leaves the
    // current ones in force.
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
        auto code = arg.size() <= 2 ? hexValue(arg) : std::nullopt;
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
    } else if (name == "noise") {
        auto n = number(60000);
        // Zero is refused because an interval of 0 means no noise; none is the way to switch it
        // off. Delay and stall do accept 0, which cancels just that fault.
        if (!n || *n == 0)
            return fail("expected milliseconds 1..60000");
        f.noise = Micros(std::chrono::milliseconds(*n));
        // Drops the due time worked out from the old interval, so the new one counts from the next
        // straysUntil() call.
        m_nextStray.reset();
    } else if (name == "delay" || name == "stall") {
        auto n = number(60000);
        if (!n)
            return fail("expected milliseconds 0..60000");
        (name == "delay" ? f.delay : f.stall) = Micros(std::chrono::milliseconds(*n));
    } else {
        return fail("unknown kind (silent, nak=HH, wrong-station, bad-sum, noise=MS, trailing=N, "
                    "truncate=N, bytewise, delay=MS, stall=MS, echo, none)");
    }
    m_faults = f;
    return true;
}

std::vector<LogEntry> Station::takeLog()
{
    std::vector<LogEntry> taken(std::make_move_iterator(m_log.begin()),
                                std::make_move_iterator(m_log.end()));
    // Moving the entries out leaves empty shells in m_log, so it has to be cleared for the next
    // take to start fresh.
    m_log.clear();
    return taken;
}

void Station::record(LogEntry entry)
{
    m_log.push_back(std::move(entry));
    // Drops the oldest entries first, so a log that is not collected stays bounded and keeps the
    // latest traffic.
    while (m_log.size() > kLogLimit)
        m_log.pop_front();
}

} // namespace orvane::plcsim
