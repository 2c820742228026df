/*
 * Works out how to search for a station whose line setting and framing are unknown. probeOrder
 * lists the settings to try, probeBody makes the question, and sweepLimits and silentSweepTime
 * turn message lengths into waiting times. ProbeHearing remembers the tries that were sent and
 * credits arriving bytes to the try whose framing can read them, so a late answer still finds its
 * own setting. The text functions at the end describe what was found.
 */
#include "cli/probe.h"

#include "actions/requests.h"
#include "device/catalogue.h"
#include "link/protocol.h"

#include <algorithm>
#include <cstdio>

namespace orvane::cli {

namespace {

// Eight data bits without parity or seven with even parity, both with one stop bit.
bool commonCharacterFormat(const wire::LineSettings &l)
{
    return (l.dataBits == 8 && l.parity == 'N' && l.stopBits == 1) ||
           (l.dataBits == 7 && l.parity == 'E' && l.stopBits == 1);
}

// The rank in the probe order, lowest first. 9600 baud 8N1 with a sum gives 0, the same without a
// sum gives 1, and any other character format gives 2 whatever its speed or sum.
int group(const ProbeSetting &s)
{
    if (!commonCharacterFormat(s.line))
        return 2;
    return (s.line.baud == 9600 || s.line.baud == 19200) && s.protocol.sum ? 0 : 1;
}

const device::Address kD8000{device::deviceType("D"), device::kSpecialFrom, device::Part::Value};

} // namespace

std::string ProbeSetting::text() const
{
    return line.text() + " " + protocol.text();
}

// Builds every line setting with each of the four framings, sorts them by group and puts the given
// setting in front.
std::vector<ProbeSetting> probeOrder(const wire::LineSettings &line, const wire::Protocol &protocol)
{
    std::vector<ProbeSetting> all;
    for (const auto &l : wire::fxLineSettings())
        for (auto format : {wire::ControlFormat::Format1, wire::ControlFormat::Format4})
            for (bool sum : {true, false}) {
                // Every framing asks the station for the message wait it was given.
                wire::Protocol framing = protocol;
                framing.format = format;
                framing.sum = sum;
                all.push_back({l, framing});
            }
    // The sort must be stable: within a group the settings keep the order of the line table, then
    // format, then sum.
    std::stable_sort(all.begin(), all.end(), [](const ProbeSetting &a, const ProbeSetting &b) {
        return group(a) < group(b);
    });
    // The given setting comes first whatever its group, even if the table does not hold it, and is
    // left out further down so that it is not tried twice.
    const ProbeSetting given{line, protocol};
    std::vector<ProbeSetting> out{given};
    for (const auto &s : all)
        if (!(s == given))
            out.push_back(s);
    return out;
}

std::string probeBody(std::string_view station, ProbeAsk ask, const wire::Protocol &protocol)
{
    switch (ask) {
    case ProbeAsk::Type:
        return actions::typeReadBody(station, protocol);
    case ProbeAsk::D8000:
        // If no such request can be made, the body is empty.
        return actions::readWordsBody(station, kD8000, 1, protocol).value_or(std::string());
    case ProbeAsk::LoopBack:
        break;
    }
    return actions::loopBackBody(station, protocol);
}

// The data length expected in answer to probeBody for the same ask. The two must change together,
// since sweepLimits and heard both measure replies with it.
std::size_t probeDataChars(ProbeAsk ask)
{
    switch (ask) {
    case ProbeAsk::Type:
        return wire::kTypeCodeLength;
    case ProbeAsk::D8000:
        return wire::kWordDigits;
    case ProbeAsk::LoopBack:
        break;
    }
    return wire::kLoopEchoData.size();
}

SweepLimits sweepLimits(const ProbeSetting &setting, ProbeAsk ask)
{
    // The station field's width is all that matters for the lengths.
    const auto request =
        static_cast<long>(setting.protocol.request(probeBody("00", ask, setting.protocol)).size());
    const auto reply = static_cast<long>(setting.protocol.dataReplyLength(probeDataChars(ask)));
    const LinkTime c = setting.line.characterTime();
    // The first limit waits only until a reply could have begun, the other two until a whole reply
    // could be in; the last allows for the slowest answer instead of one scan. With a request of
    // 10 characters and a reply of 15, that is 11 and 25 characters plus the spare ones.
    return {c * (request + 1 + kSpareChars) + kScanAllowance,
            c * (request + reply + kSpareChars) + kScanAllowance,
            c * (request + reply + kSpareChars) + kSlowestAnswer};
}

// The time a sweep takes when nobody answers. Each setting costs the short first-character wait
// for every station, and the rest of the long wait is added once when the line setting changes,
// not once a framing. Two framings on one line setting thus cost two rounds of short waits and one
// remainder.
LinkTime silentSweepTime(const std::vector<ProbeSetting> &order,
                         const std::function<bool(const wire::LineSettings &)> &taken)
{
    LinkTime total{};
    const ProbeSetting *last = nullptr;
    // Adds the remainder for the last setting tried and forgets it, so a second call in a row adds
    // nothing.
    auto lineEnds = [&] {
        if (last) {
            const SweepLimits l = sweepLimits(*last, ProbeAsk::Type);
            total += l.late - l.firstChar;
        }
        last = nullptr;
    };
    for (const ProbeSetting &s : order) {
        // A setting that is not taken costs no time itself but still closes the line setting
        // before it. Without a filter all are taken.
        if (taken && !taken(s.line)) {
            lineEnds();
            continue;
        }
        if (last && !(last->line == s.line))
            lineEnds();
        total += kProbeStations * sweepLimits(s, ProbeAsk::Type).firstChar;
        last = &s;
    }
    // No later setting follows to close the last line setting, so it is closed here.
    lineEnds();
    return total;
}

std::vector<wire::Protocol> otherFramings(const wire::Protocol &refused)
{
    std::vector<wire::Protocol> out;
    for (auto format : {wire::ControlFormat::Format1, wire::ControlFormat::Format4})
        for (bool sum : {true, false}) {
            wire::Protocol framing = refused; // the message wait stays
            framing.format = format;
            framing.sum = sum;
            // A refused framing in Format1 or Format4 leaves the three others.
            if (!(framing == refused))
                out.push_back(framing);
        }
    return out;
}

void ProbeHearing::sent(const ProbeTry &t)
{
    // An earlier try to the same station stays: its answer may still be on its way, and only its
    // own framing reads it.
    m_tries.push_back({t});
}

void ProbeHearing::clear()
{
    m_tries.clear();
    m_buffer.clear();
    m_at = 0;
}

// Takes bytes in pieces of any size and returns the tries they answer. A reply that is not yet
// whole stays in the buffer for the next call.
std::vector<ProbeHearing::Credit> ProbeHearing::heard(std::string_view bytes)
{
    m_buffer += bytes;
    std::vector<Credit> credits;
    auto leads = [](char c) { return c == wire::STX || c == wire::ACK || c == wire::NAK; };
    while (m_at < m_buffer.size()) {
        const std::string_view rest = std::string_view(m_buffer).substr(m_at);
        // Line ends between replies are skipped without counting as stray.
        if (rest[0] == wire::CR || rest[0] == wire::LF) {
            ++m_at;
            continue;
        }
        if (!leads(rest[0])) {
            m_stray = true;
            ++m_at;
            continue;
        }
        // The station is needed to choose among the tries, so a lead character waits until the
        // station field is in.
        if (rest.size() < 1 + wire::kStationField)
            break;
        const std::string_view station = rest.substr(1, wire::kStationField);
        bool pending = false, credited = false;
        // Newest try first: when several framings could read the same bytes, the latest one gets
        // the credit.
        for (auto it = m_tries.rbegin(); it != m_tries.rend() && !credited; ++it) {
            if (it->answered || it->t.station != station)
                continue;
            const wire::Protocol &p = it->t.setting.protocol;
            const std::size_t chars = probeDataChars(it->t.ask);
            const std::size_t length = p.replyLength(rest, chars).value_or(0);
            // No reply holds a lead character after its first: one there breaks this one off.
            const std::size_t seen = std::min(length, rest.size());
            if (std::find_if(rest.begin() + 1, rest.begin() + static_cast<long>(seen), leads) !=
                rest.begin() + static_cast<long>(seen))
                continue;
            // Too short for this framing, but an older try may expect a shorter reply, so the
            // search goes on before waiting is decided.
            if (rest.size() < length) {
                pending = true;
                continue;
            }
            // A probe asks only reads: a data reply or a refusal answers it.
            Reply r = p.judge(rest.substr(0, length), station, chars);
            if (r.kind != Reply::Kind::Data && r.kind != Reply::Kind::Nak)
                continue;
            // An answered try is passed over from now on, so it is credited once at most.
            it->answered = true;
            credits.push_back({it->t, r});
            m_at += length;
            credited = true;
        }
        if (credited)
            continue;
        // m_at still points at the lead character, so the same reply is judged again from its
        // start when more bytes have come.
        if (pending)
            break;
        // No try can read it. Only the lead character is dropped, so a real reply that begins
        // inside these bytes is still found.
        m_stray = true;
        ++m_at;
    }
    // What was read is kept out of the next scan.
    m_buffer.erase(0, m_at);
    m_at = 0;
    return credits;
}

std::string d8120Text(const ProbeSetting &s)
{
    // The same setting has one value for each kind of interface; both must exist, or the text says
    // there is none.
    const auto rs485 = wire::d8120Value(s.line, s.protocol, false);
    const auto rs232 = wire::d8120Value(s.line, s.protocol, true);
    if (!rs485 || !rs232)
        return "no D8120 value (not an FX setting)";
    char text[80];
    // Padded to four hexadecimal digits, so a value of 0x86 is shown as H0086.
    std::snprintf(text, sizeof text, "D8120=H%04X on RS-485/RS-422, H%04X on RS-232C",
                  static_cast<unsigned>(*rs485), static_cast<unsigned>(*rs232));
    return text;
}

std::string foundText(std::string_view station, const ProbeSetting &setting,
                      std::string_view identity)
{
    return "station " + std::string(station) + " at " + setting.text() + ": " +
           std::string(identity) + "; " + d8120Text(setting);
}

std::string typeText(std::string_view code)
{
    if (const auto series = device::seriesOfTypeCode(code))
        return std::string(device::seriesName(*series)) + " (" + std::string(code) + ")";
    // A code that matches no series is still shown, since the station did answer.
    return "unknown (" + wire::namedControls(code) + ")";
}

} // namespace orvane::cli
