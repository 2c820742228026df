#include "publish/setmessage.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QString>
#include <cmath>
#include <cstdio>

namespace orvane::publish {

const poll::Point *SetTopics::find(std::string_view topic) const
{
    const auto it = m_points.find(topic);
    return it == m_points.end() ? nullptr : &it->second;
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
            // The number as its shortest text, for the point's type to read: whole numbers in
            // full, so that the type and not the text decides their range.
            const double d = v.toDouble();
            if (d == std::floor(d) && std::fabs(d) < 1e15) {
                char s[32];
                std::snprintf(s, sizeof s, "%.0f", d);
                text = s;
            } else {
                text = QString::number(d, 'g', QLocale::FloatingPointShortest).toStdString();
            }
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

SetDecision judgeSetMessage(std::string_view topic, std::string_view payload, bool retained,
                            const SetTopics &topics)
{
    SetDecision d;
    const std::string_view prefix = topics.prefix();
    constexpr std::string_view kSet = "/set";
    // A writable point published under a topic of its own is ours there too.
    const bool known = topics.find(topic) != nullptr;
    if (!known &&
        (topic.size() <= prefix.size() + kSet.size() || topic.substr(0, prefix.size()) != prefix ||
         topic[prefix.size()] != '/' || topic.substr(topic.size() - kSet.size()) != kSet))
        return d;
    d.resultTopic = std::string(topic) + "/result";
    d.kind = SetDecision::Kind::Refused;
    if (payload.size() > kMaxSetPayload) {
        d.why = "the message is longer than " + std::to_string(kMaxSetPayload) + " bytes";
        return d;
    }
    // What was sent, for the result and the log, whether or not it is written.
    std::string why;
    const bool hasValue = valueOf(payload, d.value, why);
    if (retained) {
        d.kind = SetDecision::Kind::Ignored;
        d.why = "a retained set message is never written";
        return d;
    }
    const poll::Point *point = topics.find(topic);
    if (!point) {
        d.why = "no point writable from the broker is published as " +
                std::string(topic.substr(0, topic.size() - kSet.size()));
        return d;
    }
    d.point = *point;
    if (!hasValue) {
        d.why = why;
        return d;
    }
    d.kind = SetDecision::Kind::Write;
    return d;
}

} // namespace orvane::publish
