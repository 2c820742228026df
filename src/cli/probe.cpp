#include "cli/probe.h"

#include "actions/requests.h"
#include "device/catalogue.h"
#include "link/protocol.h"

#include <algorithm>
#include <cstdio>

namespace orvane::cli {

namespace {

bool commonCharacterFormat(const wire::LineSettings &l)
{
    return (l.dataBits == 8 && l.parity == 'N' && l.stopBits == 1) ||
           (l.dataBits == 7 && l.parity == 'E' && l.stopBits == 1);
}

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

std::vector<ProbeSetting> probeOrder(const wire::LineSettings &line, const wire::Protocol &protocol)
{
    std::vector<ProbeSetting> all;
    for (const auto &l : wire::fxLineSettings())
        for (auto format : {wire::ControlFormat::Format1, wire::ControlFormat::Format4})
            for (bool sum : {true, false})
                all.push_back({l, {format, sum}});
    std::stable_sort(all.begin(), all.end(), [](const ProbeSetting &a, const ProbeSetting &b) {
        return group(a) < group(b);
    });
    const ProbeSetting given{line, protocol};
    std::vector<ProbeSetting> out{given};
    for (const auto &s : all)
        if (!(s == given))
            out.push_back(s);
    return out;
}

std::string probeBody(std::string_view station, ProbeAsk ask)
{
    switch (ask) {
    case ProbeAsk::Type:
        return actions::typeReadBody(station);
    case ProbeAsk::D8000:
        return actions::readWordsBody(station, kD8000, 1).value_or(std::string());
    case ProbeAsk::LoopBack:
        break;
    }
    return actions::loopBackBody(station);
}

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
    const auto request = static_cast<long>(setting.protocol.request(probeBody("00", ask)).size());
    const auto reply = static_cast<long>(setting.protocol.dataReplyLength(probeDataChars(ask)));
    const LinkTime c = setting.line.characterTime();
    return {c * (request + 1 + kSpareChars) + kScanAllowance,
            c * (request + reply + kSpareChars) + kScanAllowance};
}

std::string d8120Text(const ProbeSetting &s)
{
    const auto rs485 = wire::d8120Value(s.line, s.protocol, false);
    const auto rs232 = wire::d8120Value(s.line, s.protocol, true);
    if (!rs485 || !rs232)
        return "no D8120 value (not an FX setting)";
    char text[80];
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
    return "unknown (" + wire::namedControls(code) + ")";
}

} // namespace orvane::cli
