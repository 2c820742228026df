#include "publish/setmessage.h"

#include "common/numbers.h"
#include "publish/payload.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <cstdio>

namespace orvane::publish {

bool WritableRun::contains(int st, const device::Address &d) const
{
    return st == station && d.type == first.type && d.part == first.part &&
           d.number >= first.number && d.number - first.number < count;
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The value text of a payload, or nothing with the reason. The text goes into log lines and the
// result, so it must be short printable ASCII.
bool valueOf(std::string_view payload, std::string &value, std::string &why)
{
    const std::string_view p = trimmed(payload);
    std::string text;
    if (!p.empty() && p.front() == '{') {
        QJsonParseError error;
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray(p.data(), static_cast<qsizetype>(p.size())), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            why = "the payload is not a value nor a JSON object with one";
            return false;
        }
        const QJsonObject o = doc.object();
        if (o.size() != 1 || !o.contains(QStringLiteral("value"))) {
            why = "a JSON payload must hold \"value\" and nothing else";
            return false;
        }
        const QJsonValue v = o.value(QStringLiteral("value"));
        if (v.isString()) {
            text = v.toString().toStdString();
        } else if (v.isDouble()) {
            const double d = v.toDouble();
            if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e15) {
                why = "the value is not a whole number";
                return false;
            }
            char s[32];
            std::snprintf(s, sizeof s, "%.0f", d);
            text = s;
        } else {
            why = "the value must be a number or a text";
            return false;
        }
    } else {
        text = std::string(p);
    }
    if (text.empty()) {
        why = "no value given";
        return false;
    }
    if (text.size() > kMaxValueText) {
        why = "the value is too long";
        return false;
    }
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) {
            why = "the value holds characters no value has";
            return false;
        }
    value = std::move(text);
    return true;
}

} // namespace

SetDecision judgeSetMessage(std::string_view prefix, std::string_view topic,
                            std::string_view payload, bool retained,
                            const std::vector<WritableRun> &writable)
{
    SetDecision d;
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix ||
        topic[prefix.size()] != '/')
        return d;
    std::string_view rest = topic.substr(prefix.size() + 1);
    const auto a = rest.find('/');
    if (a == std::string_view::npos)
        return d;
    const std::string_view hh = rest.substr(0, a);
    rest.remove_prefix(a + 1);
    const auto b = rest.find('/');
    if (b == std::string_view::npos || rest.substr(b + 1) != "set")
        return d;
    const std::string_view dev = rest.substr(0, b);

    d.resultTopic = std::string(topic) + "/result";
    d.kind = SetDecision::Kind::Refused;
    // What was sent, for the result and the log, whether or not it is written.
    std::string why;
    const bool hasValue = valueOf(payload, d.value, why);
    if (retained) {
        d.kind = SetDecision::Kind::Ignored;
        d.why = "a retained set message is never written";
        return d;
    }
    if (hh.size() != 2 || hexDigitValue(hh[0]) < 0 || hexDigitValue(hh[1]) < 0) {
        d.why = "the station must be two hexadecimal digits";
        return d;
    }
    d.station = hexDigitValue(hh[0]) * 16 + hexDigitValue(hh[1]);
    const auto address = device::parseAddress(dev);
    if (!address) {
        d.why = "no such device";
        return d;
    }
    d.device = *address;
    bool allowed = false;
    for (const WritableRun &r : writable)
        allowed = allowed || r.contains(d.station, d.device);
    if (!allowed) {
        d.why = d.device.name() + " of station " + stationText(d.station) +
                " is not writable from the broker";
        return d;
    }
    if (!hasValue) {
        d.why = why;
        return d;
    }
    d.kind = SetDecision::Kind::Write;
    return d;
}

} // namespace orvane::publish
