// The publisher's plain units: topics and payloads, broker addresses and the set messages, in
// tables.
#include "poll/points.h"
#include "publish/mosquittoconnection.h"
#include "publish/payload.h"
#include "publish/setmessage.h"

#include <QTest>

using namespace orvane;
using namespace orvane::publish;

// Checks the publisher's functions that need no broker or network: reading and printing times,
// JSON numbers and payloads, building topics, reading broker addresses, judging set messages and
// checking topic prefixes. Qt Test runs each slot that has a twin ending in _data once per row of
// that twin's table, and the slot fetches the columns by name and type, so a column renamed or
// retyped must change in both. The slots share no state. The topic spellings fixed for publishing
// matter again for set messages, where a write counts only under the exact name its point is
// published as.
class TestPublishUnits : public QObject {
    Q_OBJECT
private slots:
    void times_data();
    void times();
    void numbers_data();
    void numbers();
    void payloadsAndTopics();
    void brokerUrls_data();
    void brokerUrls();
    void setMessages_data();
    void setMessages();
    void topicPrefixes_data();
    void topicPrefixes();
};

void TestPublishUnits::times_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("2026-12-24T08:00:00.123Z") << "2026-12-24T08:00:00.123Z" << true;
    // One millisecond before the epoch is a count of -1. Division that rounds toward zero would
    // split it into second 0 and millisecond -1, so printing has to round down to second -1 and
    // millisecond 999.
    QTest::newRow("before 1970") << "1969-12-31T23:59:59.999Z" << true;
    QTest::newRow("leap day") << "2028-02-29T23:59:59.000Z" << true;
    QTest::newRow("no milliseconds") << "2026-12-24T08:00:00Z" << false;
    QTest::newRow("month 13") << "2026-13-01T00:00:00.000Z" << false;
    QTest::newRow("blank for T") << "2026-12-24 08:00:00.123Z" << false;
    QTest::newRow("local time") << "2026-12-24T08:00:00.123" << false;
    // The three characters after the point have the right length, and a number reader that takes a
    // sign would accept "-23". Only digits may pass.
    QTest::newRow("sign") << "2026-12-24T08:00:00.-23Z" << false;
}

void TestPublishUnits::times()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const auto t = parseIsoUtc(text.toStdString());
    QCOMPARE(t.has_value(), valid);
    // The round trip must give back the same text character for character, which also proves that
    // the milliseconds survive. An invalid row has no time to dereference.
    if (valid)
        QCOMPARE(QString::fromStdString(isoUtc(*t)), text);
}

void TestPublishUnits::numbers_data()
{
    QTest::addColumn<bool>("has");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("json");
    QTest::newRow("word") << true << 123.0 << "123";
    QTest::newRow("negative word") << true << -32768.0 << "-32768";
    // Ten digits must come out in full. A format with six significant digits would print
    // 2.14748e+09.
    QTest::newRow("32-bit") << true << 2147483647.0 << "2147483647";
    QTest::newRow("32-bit negative") << true << -2147483648.0 << "-2147483648";
    // A float32 as read prints, not the nine digits of its double.
    QTest::newRow("float32") << true << double(3.14159274f) << "3.1415927";
    // As a double, 0.1f is 0.10000000149..., so the expected text is the short one that still
    // reads back as the same float.
    QTest::newRow("float32 0.1") << true << double(0.1f) << "0.1";
    QTest::newRow("fraction") << true << 0.5 << "0.5";
    // The 0.0 only fills the column: with "has" false the slot passes an empty optional, and a
    // missing value must not print as 0.
    QTest::newRow("no value") << false << 0.0 << "null";
    // JSON has no notation for NaN or infinity, so both print as null, the same as a missing
    // value.
    QTest::newRow("not a number") << true << std::nan("") << "null";
    QTest::newRow("infinity") << true << HUGE_VAL << "null";
}

void TestPublishUnits::numbers()
{
    QFETCH(bool, has);
    QFETCH(double, value);
    QFETCH(QString, json);
    QCOMPARE(QString::fromStdString(jsonNumber(has ? std::optional(value) : std::nullopt)), json);
}

void TestPublishUnits::payloadsAndTopics()
{
    // Payloads are compared as whole strings, so the order of the keys and the blanks after colons
    // and commas are fixed too.
    QCOMPARE(samplePayload(123, "2026-12-24T08:00:00.123Z", "ok"),
             std::string(
                 "{\"value\": 123, \"time\": \"2026-12-24T08:00:00.123Z\", \"status\": \"ok\"}"));
    // A sample without a value keeps its "value" key and holds null there; the status text tells
    // why.
    QCOMPARE(samplePayload(std::nullopt, "2026-12-24T08:00:00.123Z", "refused 06"),
             std::string("{\"value\": null, \"time\": \"2026-12-24T08:00:00.123Z\", \"status\": "
                         "\"refused 06\"}"));
    QCOMPARE(
        resultPayload(false, "7", "say \"no\"\n", "2026-12-24T08:00:00.000Z"),
        std::string(
            "{\"result\": \"refused\", \"value\": \"7\", \"reason\": \"say \\\"no\\\"\\u000a\", "
            "\"time\": \"2026-12-24T08:00:00.000Z\"}"));
    // The unit stands between value and time. Without the fourth argument the key is left out
    // altogether, as in the payloads above. The degree sign goes out as its UTF-8 bytes, not
    // escaped.
    QCOMPARE(samplePayload(21.5, "2026-12-24T08:00:00.123Z", "ok", "°C"),
             std::string("{\"value\": 21.5, \"unit\": \"°C\", \"time\": "
                         "\"2026-12-24T08:00:00.123Z\", \"status\": \"ok\"}"));
    // A result without a value says so, never with an empty text.
    QCOMPARE(resultPayload(false, std::nullopt, "no value given", "2026-12-24T08:00:00.000Z"),
             std::string("{\"result\": \"refused\", \"value\": null, \"reason\": \"no value "
                         "given\", \"time\": \"2026-12-24T08:00:00.000Z\"}"));
    QCOMPARE(pointTopic("plant/line1", 5, "D100"), std::string("plant/line1/05/D100"));
    // The station is two hexadecimal digits in upper case: 15 gives 0F, as 5 gives 05 above.
    QCOMPARE(pointTopic("p", 15, "X17"), std::string("p/0F/X17"));
    QCOMPARE(statusTopic("plant/line1"), std::string("plant/line1/status"));
    // Each + matches exactly one level, here station and device. A topic ending in /set/result has
    // one level more, so the publisher's own results do not come back through this subscription.
    QCOMPARE(setPattern("plant/line1"), std::string("plant/line1/+/+/set"));
}

void TestPublishUnits::brokerUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("mqtt://127.0.0.1:1884")
        << "mqtt://127.0.0.1:1884" << true << false << "127.0.0.1" << 1884;
    // Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts in the next row.
    QTest::newRow("mqtt://broker") << "mqtt://broker" << true << false << "broker" << 1883;
    QTest::newRow("mqtts://broker.plant")
        << "mqtts://broker.plant" << true << true << "broker.plant" << 8883;
    // The brackets keep the address's own colons apart from the one before the port, and are not
    // part of the host.
    QTest::newRow("mqtt://[::1]:1885") << "mqtt://[::1]:1885" << true << false << "::1" << 1885;
    QTest::newRow("trailing slash") << "mqtt://h:1/" << true << false << "h" << 1;
    QTest::newRow("http://h") << "http://h" << false << false << "" << 0;
    QTest::newRow("no host") << "mqtt://" << false << false << "" << 0;
    QTest::newRow("port 0") << "mqtt://h:0" << false << false << "" << 0;
    // Ports run from 1 to 65535. Cut to sixteen bits, 65536 would become 0, so the range must be
    // checked before narrowing.
    QTest::newRow("port 65536") << "mqtt://h:65536" << false << false << "" << 0;
    QTest::newRow("empty port") << "mqtt://h:" << false << false << "" << 0;
    // A number reader that stops at the first letter would take this as port 18; the whole text
    // must be digits.
    QTest::newRow("port with a letter") << "mqtt://h:18a3" << false << false << "" << 0;
    QTest::newRow("blank in the host") << "mqtt://a b" << false << false << "" << 0;
    QTest::newRow("unclosed IPv6") << "mqtt://[::1:1883" << false << false << "" << 0;
    QTest::newRow("a user in the URL") << "mqtt://plant@h" << false << false << "" << 0;
    QTest::newRow("a password in the URL") << "mqtt://plant:secret@h" << false << false << "" << 0;
}

void TestPublishUnits::brokerUrls()
{
    QFETCH(QString, url);
    QFETCH(bool, valid);
    std::string why;
    const auto a = parseBrokerUrl(url.toStdString(), why);
    QCOMPARE(a.has_value(), valid);
    if (!valid) {
        QVERIFY(!why.empty());
        // The reason is text that may be shown or logged, so it must not quote the password from
        // the address. Only the row with "secret" in its URL puts this to the test.
        QVERIFY2(why.find("secret") == std::string::npos, why.c_str());
        // Nothing was parsed, so the comparisons below would dereference an empty result. The tls,
        // host and port columns of refused rows are only fillers.
        return;
    }
    QFETCH(bool, tls);
    QFETCH(QString, host);
    QFETCH(int, port);
    QCOMPARE(a->tls, tls);
    QCOMPARE(QString::fromStdString(a->host), host);
    QCOMPARE(a->port, port);
}

void TestPublishUnits::setMessages_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("retained");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("point"); // station:device:type of the point written
    QTest::addColumn<QString>("value");
    // A part of the expected reason, not all of it. For rows that write it is empty, and the slot
    // then demands an empty reason.
    QTest::addColumn<QString>("why");
    const int write = int(SetDecision::Kind::Write), refused = int(SetDecision::Kind::Refused),
              ignored = int(SetDecision::Kind::Ignored), notSet = int(SetDecision::Kind::NotSet);
    const QString none;
    auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };
    // The slot makes the run 05:D100:4 writable, which is D100 to D103.
    row("first of a run") << "plant/l1/05/D100/set" << QByteArray("123") << false << write
                          << "05:D100:int16"
                          << "123" << none;
    row("last of a run, blanks around")
        << "plant/l1/05/D103/set" << QByteArray(" -5\n") << false << write << "05:D103:int16"
        << "-5" << none;
    // The count in 05:D300:2:int32 is of values, not registers: the two points are D300 and D302,
    // each taking two registers. 70000 would not fit in one.
    row("a register pair at its first register")
        << "plant/l1/05/D302/set" << QByteArray("70000") << false << write << "05:D302:int32"
        << "70000" << none;
    // D301 belongs to the pair that starts at D300 and is no point itself. Writing it alone would
    // change half of a 32-bit value.
    row("the second register of a pair")
        << "plant/l1/05/D301/set" << QByteArray("1") << false << refused << none << "1"
        << "no point writable from the broker is published as "
           "plant/l1/05/D301";
    row("past the run") << "plant/l1/05/D104/set" << QByteArray("1") << false << refused << none
                        << "1"
                        << "published as plant/l1/05/D104";
    row("another station") << "plant/l1/01/D100/set" << QByteArray("1") << false << refused << none
                           << "1"
                           << "published as";
    // Every other spelling of a published point: a broker's rules for the published topic must
    // hold for its writes.
    row("device in lower case") << "plant/l1/05/d101/set" << QByteArray("1") << false << refused
                                << none << "1"
                                << "published as";
    row("leading zero") << "plant/l1/05/D0101/set" << QByteArray("1") << false << refused << none
                        << "1"
                        << "published as";
    row("station in lower case") << "plant/l1/0a/M3/set" << QByteArray("1") << false << refused
                                 << none << "1"
                                 << "published as";
    row("station as published") << "plant/l1/0A/M3/set" << QByteArray("1") << false << write
                                << "0A:M3:bit"
                                << "1" << none;
    row("station of one digit") << "plant/l1/5/D100/set" << QByteArray("1") << false << refused
                                << none << "1"
                                << "published as";
    row("Y7, octal, in the run") << "plant/l1/01/Y7/set" << QByteArray("1") << false << write
                                 << "01:Y7:bit"
                                 << "1" << none;
    // Y numbers are octal: the eight points from Y0 end at Y7, and Y10 is the ninth. Read as
    // decimal, the run's end would be misplaced.
    row("Y10, octal, past it") << "plant/l1/01/Y10/set" << QByteArray("1") << false << refused
                               << none << "1"
                               << "published as";
    row("contact of a writable value")
        << "plant/l1/05/TS5/set" << QByteArray("1") << false << refused << none << "1"
        << "published as";
    row("JSON number") << "plant/l1/05/D100/set" << QByteArray("{\"value\": 42}") << false << write
                       << "05:D100:int16"
                       << "42" << none;
    // The text is passed on without its quotes and otherwise unread.
    row("JSON text") << "plant/l1/05/D100/set" << QByteArray("{\"value\":\"0x1F\"}") << false
                     << write << "05:D100:int16"
                     << "0x1F" << none;
    // The point's type reads the value: a fraction is the writer's to take or refuse.
    row("JSON fraction") << "plant/l1/05/D100/set" << QByteArray("{\"value\": 21.5}") << false
                         << write << "05:D100:int16"
                         << "21.5" << none;
    // 4294967295 is past the largest int32, 2147483647, and the decision is still to write: the
    // range is not judged here.
    row("JSON large number") << "plant/l1/05/D302/set" << QByteArray("{\"value\": 4294967295}")
                             << false << write << "05:D302:int32"
                             << "4294967295" << none;
    // Whole numbers in full from 1000 on too, never as an exponent the type cannot read.
    row("JSON 1000") << "plant/l1/05/D100/set" << QByteArray("{\"value\": 1000}") << false << write
                     << "05:D100:int16"
                     << "1000" << none;
    row("JSON 12345.5") << "plant/l1/05/D100/set" << QByteArray("{\"value\": 12345.5}") << false
                        << write << "05:D100:int16"
                        << "12345.5" << none;
    row("JSON with more") << "plant/l1/05/D100/set" << QByteArray("{\"value\": 1, \"x\": 2}")
                          << false << refused << none << ""
                          << "nothing else";
    row("JSON not an object") << "plant/l1/05/D100/set" << QByteArray("{1}") << false << refused
                              << none << ""
                              << "not a value";
    row("JSON true") << "plant/l1/05/D100/set" << QByteArray("{\"value\": true}") << false
                     << refused << none << ""
                     << "a number or a text";
    row("empty payload") << "plant/l1/05/D100/set" << QByteArray() << false << refused << none << ""
                         << "no value";
    // The leading 1 alone would be a good value. The expected value is empty, so the refused bytes
    // are not carried on in the decision.
    row("escape sequence") << "plant/l1/05/D100/set" << QByteArray("1\x1b[2J") << false << refused
                           << none << ""
                           << "characters no value has";
    // Forty bytes are far below the message limit, so this is the separate limit on the value
    // itself.
    row("long value") << "plant/l1/05/D100/set" << QByteArray(40, '1') << false << refused << none
                      << ""
                      << "too long";
    // A message past the limit is refused by its length: even a value padded with blanks.
    row("over the limit") << "plant/l1/05/D100/set"
                          << QByteArray(" ").repeated(int(kMaxSetPayload)) + "1" << false << refused
                          << none << ""
                          << "longer than 256 bytes";
    // 255 blanks and one digit make exactly 256 bytes, which is still taken; the blanks are then
    // trimmed away.
    row("at the limit") << "plant/l1/05/D100/set"
                        << QByteArray(" ").repeated(int(kMaxSetPayload) - 1) + "1" << false << write
                        << "05:D100:int16"
                        << "1" << none;
    // Point and value are good, so the flag alone decides. A broker hands a retained message to
    // new subscribers, so an old value could otherwise be written again after a reconnect.
    row("retained") << "plant/l1/05/D100/set" << QByteArray("123") << true << ignored << none
                    << "123"
                    << "retained";
    // D104 is not writable and would be refused, but the retained flag is judged first.
    row("retained, not writable") << "plant/l1/05/D104/set" << QByteArray("1") << true << ignored
                                  << none << "1"
                                  << "retained";
    row("a point topic") << "plant/l1/05/D100" << QByteArray("1") << false << notSet << none << none
                         << none;
    row("a result topic") << "plant/l1/05/D100/set/result" << QByteArray("1") << false << notSet
                          << none << none << none;
    // plant/l1x begins with the characters of plant/l1, so the prefix must be compared together
    // with the slash after it.
    row("another prefix") << "plant/l1x/05/D100/set" << QByteArray("1") << false << notSet << none
                          << none << none;
    row("the prefix alone") << "plant/l1" << QByteArray("1") << false << notSet << none << none
                            << none;
    // T5 is published under a name of its own, outside the prefix: its set topic is there, and
    // only there.
    row("a named point") << "plant/timer/set" << QByteArray("3") << false << write << "05:T5:int16"
                         << "3" << none;
    row("a named point by its device")
        << "plant/l1/05/T5/set" << QByteArray("3") << false << refused << none << "3"
        << "published as";
    // Outside the prefix only the set topics of named points count; others are not answered, not
    // even with a refusal.
    row("outside the prefix, no point's")
        << "plant/other/set" << QByteArray("3") << false << notSet << none << none << none;
}

void TestPublishUnits::setMessages()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(bool, retained);
    QFETCH(int, kind);
    QFETCH(QString, point);
    QFETCH(QString, value);
    QFETCH(QString, why);
    std::string error;
    const auto runs = poll::parsePointRuns(
        {"05:D100:4", "0A:M0:16", "01:Y0:8", "05:T5", "05:D300:2:int32"}, "00", error);
    QVERIFY2(runs, error.c_str());
    // The set topics come from the same naming function as the published ones, so a point with a
    // name of its own, like T5, moves its set topic along.
    const SetTopics topics("plant/l1", poll::pointsOf(*runs), [](const poll::Point &p) {
        if (p.address.name() == "T5")
            return std::string("plant/timer");
        return pointTopic("plant/l1", p.stationNumber(), p.address.name());
    });
    const SetDecision d =
        judgeSetMessage(topic.toStdString(), payload.toStdString(), retained, topics);
    QCOMPARE(int(d.kind), kind);
    // For a topic that is no set topic only the kind is checked; there is no result to send.
    if (kind == int(SetDecision::Kind::NotSet))
        return;
    QCOMPARE(QString::fromStdString(d.resultTopic), topic + "/result");
    QCOMPARE(QString::fromStdString(d.value), value);
    QVERIFY2(QString::fromStdString(d.why).contains(why), d.why.c_str());
    // A reason is there exactly when nothing is written. The check above cannot show this, since
    // any text contains an empty one.
    QCOMPARE(d.why.empty(), kind == int(SetDecision::Kind::Write));
    if (!point.isEmpty())
        QCOMPARE(QString::fromStdString(d.point.station + ":" + d.point.address.name() + ":" +
                                        std::string(valueTypeName(d.point.type))),
                 point);
}

void TestPublishUnits::topicPrefixes_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QString>("why"); // empty: taken
    QTest::newRow("plant/line1") << QByteArray("plant/line1") << "";
    QTest::newRow("one level") << QByteArray("p") << "";
    QTest::newRow("UTF-8 letters") << QByteArray("Werk/Halle\xc3\xa4") << "";
    // A '$' is special only as the first character of a topic.
    QTest::newRow("a '$' inside") << QByteArray("plant/$x") << "";
    QTest::newRow("empty") << QByteArray() << "empty";
    QTest::newRow("plus") << QByteArray("plant/+") << "wildcard";
    QTest::newRow("hash") << QByteArray("plant/#") << "wildcard";
    QTest::newRow("hash inside a level") << QByteArray("pl#ant") << "wildcard";
    QTest::newRow("leading slash") << QByteArray("/plant") << "empty level";
    QTest::newRow("trailing slash") << QByteArray("plant/") << "empty level";
    QTest::newRow("empty level inside") << QByteArray("plant//l1") << "empty level";
    QTest::newRow("line feed") << QByteArray("plant\nl1") << "control characters";
    QTest::newRow("escape") << QByteArray("plant\x1b[2J") << "control characters";
    // The length is given because the constructor would otherwise stop at the NUL and leave
    // "plant", a valid prefix.
    QTest::newRow("NUL") << QByteArray("plant\0l1", 8) << "control characters";
    QTest::newRow("DEL") << QByteArray("plant\x7f") << "control characters";
    // These two bytes are valid UTF-8 for U+0085, so the control character shows only once the
    // bytes are decoded.
    QTest::newRow("C1 control") << QByteArray("plant\xc2\x85") << "control characters";
    QTest::newRow("not UTF-8") << QByteArray("plant\xff") << "not UTF-8";
    QTest::newRow("$SYS") << QByteArray("$SYS/x") << "broker's own";
    QTest::newRow("$ alone") << QByteArray("$") << "broker's own";
}

void TestPublishUnits::topicPrefixes()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QString, why);
    // The view takes its length from the array, so a NUL inside the prefix reaches the check.
    const auto problem = topicPrefixProblem(std::string_view(prefix.data(), prefix.size()));
    QCOMPARE(problem.has_value(), !why.isEmpty());
    if (problem)
        QVERIFY2(QString::fromStdString(*problem).contains(why), problem->c_str());
}

// No application object is made, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestPublishUnits)
#include "tst_publish_units.moc"
