// The publisher's plain units: topics and payloads, broker addresses and the set messages, in
// tables.
#include "publish/mosquittoconnection.h"
#include "publish/payload.h"
#include "publish/setmessage.h"

#include <QTest>

using namespace orvane;
using namespace orvane::publish;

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
};

void TestPublishUnits::times_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("2026-12-24T08:00:00.123Z") << "2026-12-24T08:00:00.123Z" << true;
    QTest::newRow("before 1970") << "1969-12-31T23:59:59.999Z" << true;
    QTest::newRow("leap day") << "2028-02-29T23:59:59.000Z" << true;
    QTest::newRow("no milliseconds") << "2026-12-24T08:00:00Z" << false;
    QTest::newRow("month 13") << "2026-13-01T00:00:00.000Z" << false;
    QTest::newRow("blank for T") << "2026-12-24 08:00:00.123Z" << false;
    QTest::newRow("local time") << "2026-12-24T08:00:00.123" << false;
    QTest::newRow("sign") << "2026-12-24T08:00:00.-23Z" << false;
}

void TestPublishUnits::times()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const auto t = parseIsoUtc(text.toStdString());
    QCOMPARE(t.has_value(), valid);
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
    QTest::newRow("32-bit") << true << 2147483647.0 << "2147483647";
    QTest::newRow("32-bit negative") << true << -2147483648.0 << "-2147483648";
    QTest::newRow("float32") << true << double(3.14159274f) << "3.14159274";
    QTest::newRow("fraction") << true << 0.5 << "0.5";
    QTest::newRow("no value") << false << 0.0 << "null";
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
    QCOMPARE(samplePayload(123, "2026-12-24T08:00:00.123Z", "ok"),
             std::string(
                 "{\"value\": 123, \"time\": \"2026-12-24T08:00:00.123Z\", \"status\": \"ok\"}"));
    QCOMPARE(samplePayload(std::nullopt, "2026-12-24T08:00:00.123Z", "refused 06"),
             std::string("{\"value\": null, \"time\": \"2026-12-24T08:00:00.123Z\", \"status\": "
                         "\"refused 06\"}"));
    QCOMPARE(
        resultPayload(false, "7", "say \"no\"\n", "2026-12-24T08:00:00.000Z"),
        std::string(
            "{\"result\": \"refused\", \"value\": \"7\", \"reason\": \"say \\\"no\\\"\\u000a\", "
            "\"time\": \"2026-12-24T08:00:00.000Z\"}"));
    QCOMPARE(pointTopic("plant/line1", 5, "D100"), std::string("plant/line1/05/D100"));
    QCOMPARE(pointTopic("p", 15, "X17"), std::string("p/0F/X17"));
    QCOMPARE(statusTopic("plant/line1"), std::string("plant/line1/status"));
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
    QTest::newRow("mqtt://broker") << "mqtt://broker" << true << false << "broker" << 1883;
    QTest::newRow("mqtts://broker.plant")
        << "mqtts://broker.plant" << true << true << "broker.plant" << 8883;
    QTest::newRow("mqtt://[::1]:1885") << "mqtt://[::1]:1885" << true << false << "::1" << 1885;
    QTest::newRow("trailing slash") << "mqtt://h:1/" << true << false << "h" << 1;
    QTest::newRow("http://h") << "http://h" << false << false << "" << 0;
    QTest::newRow("no host") << "mqtt://" << false << false << "" << 0;
    QTest::newRow("port 0") << "mqtt://h:0" << false << false << "" << 0;
    QTest::newRow("port 65536") << "mqtt://h:65536" << false << false << "" << 0;
    QTest::newRow("empty port") << "mqtt://h:" << false << false << "" << 0;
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
        QVERIFY2(why.find("secret") == std::string::npos, why.c_str());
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
    QTest::addColumn<int>("station");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("why");
    const int write = int(SetDecision::Kind::Write), refused = int(SetDecision::Kind::Refused),
              ignored = int(SetDecision::Kind::Ignored), notSet = int(SetDecision::Kind::NotSet);
    auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };
    row("first of a run") << "plant/l1/05/D100/set" << QByteArray("123") << false << write << 5
                          << "D100"
                          << "123"
                          << "";
    row("last of a run, blanks around")
        << "plant/l1/05/D103/set" << QByteArray(" -5\n") << false << write << 5 << "D103"
        << "-5"
        << "";
    row("past the run") << "plant/l1/05/D104/set" << QByteArray("1") << false << refused << 5
                        << "D104"
                        << "1"
                        << "not writable";
    row("before the run") << "plant/l1/05/D99/set" << QByteArray("1") << false << refused << 5
                          << "D99"
                          << "1"
                          << "not writable";
    row("another station") << "plant/l1/01/D100/set" << QByteArray("1") << false << refused << 1
                           << "D100"
                           << "1"
                           << "not writable";
    row("device in lower case") << "plant/l1/05/d101/set" << QByteArray("0x1F") << false << write
                                << 5 << "D101"
                                << "0x1F"
                                << "";
    row("station in lower case") << "plant/l1/0a/M3/set" << QByteArray("1") << false << write << 10
                                 << "M3"
                                 << "1"
                                 << "";
    row("Y7, octal, in the run") << "plant/l1/01/Y7/set" << QByteArray("1") << false << write << 1
                                 << "Y7"
                                 << "1"
                                 << "";
    row("Y10, octal, past it") << "plant/l1/01/Y10/set" << QByteArray("1") << false << refused << 1
                               << "Y10"
                               << "1"
                               << "not writable";
    row("contact of a writable value")
        << "plant/l1/05/TS5/set" << QByteArray("1") << false << refused << 5 << "TS5"
        << "1"
        << "not writable";
    row("JSON number") << "plant/l1/05/D100/set" << QByteArray("{\"value\": 42}") << false << write
                       << 5 << "D100"
                       << "42"
                       << "";
    row("JSON text") << "plant/l1/05/D100/set" << QByteArray("{\"value\":\"0x1F\"}") << false
                     << write << 5 << "D100"
                     << "0x1F"
                     << "";
    row("JSON fraction") << "plant/l1/05/D100/set" << QByteArray("{\"value\": 1.5}") << false
                         << refused << 5 << "D100"
                         << ""
                         << "whole number";
    row("JSON with more") << "plant/l1/05/D100/set" << QByteArray("{\"value\": 1, \"x\": 2}")
                          << false << refused << 5 << "D100"
                          << ""
                          << "nothing else";
    row("JSON not an object") << "plant/l1/05/D100/set" << QByteArray("{1}") << false << refused
                              << 5 << "D100"
                              << ""
                              << "not a value";
    row("JSON true") << "plant/l1/05/D100/set" << QByteArray("{\"value\": true}") << false
                     << refused << 5 << "D100"
                     << ""
                     << "number or a text";
    row("empty payload") << "plant/l1/05/D100/set" << QByteArray() << false << refused << 5
                         << "D100"
                         << ""
                         << "no value";
    row("escape sequence") << "plant/l1/05/D100/set" << QByteArray("1\x1b[2J") << false << refused
                           << 5 << "D100"
                           << ""
                           << "characters";
    row("long payload") << "plant/l1/05/D100/set" << QByteArray(40, '1') << false << refused << 5
                        << "D100"
                        << ""
                        << "too long";
    row("retained") << "plant/l1/05/D100/set" << QByteArray("123") << true << ignored << 0 << ""
                    << "123"
                    << "retained";
    row("retained, not writable") << "plant/l1/05/D104/set" << QByteArray("1") << true << ignored
                                  << 0 << ""
                                  << "1"
                                  << "retained";
    row("station of one digit") << "plant/l1/5/D100/set" << QByteArray("1") << false << refused << 0
                                << ""
                                << "1"
                                << "two hexadecimal digits";
    row("no such device") << "plant/l1/05/Q1/set" << QByteArray("1") << false << refused << 5 << ""
                          << "1"
                          << "no such device";
    row("a point topic") << "plant/l1/05/D100" << QByteArray("1") << false << notSet << 0 << ""
                         << ""
                         << "";
    row("a result topic") << "plant/l1/05/D100/set/result" << QByteArray("1") << false << notSet
                          << 0 << ""
                          << ""
                          << "";
    row("another prefix") << "plant/l1x/05/D100/set" << QByteArray("1") << false << notSet << 0
                          << ""
                          << ""
                          << "";
    row("the prefix alone") << "plant/l1" << QByteArray("1") << false << notSet << 0 << ""
                            << ""
                            << "";
}

void TestPublishUnits::setMessages()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(bool, retained);
    QFETCH(int, kind);
    QFETCH(int, station);
    QFETCH(QString, device);
    QFETCH(QString, value);
    QFETCH(QString, why);
    auto at = [](const char *text) { return *device::parseAddress(text); };
    const std::vector<WritableRun> writable = {
        {5, at("D100"), 4}, {10, at("M0"), 16}, {1, at("Y0"), 8}, {5, at("T5"), 1}};
    const SetDecision d =
        judgeSetMessage("plant/l1", topic.toStdString(), payload.toStdString(), retained, writable);
    QCOMPARE(int(d.kind), kind);
    if (kind == int(SetDecision::Kind::NotSet))
        return;
    QCOMPARE(QString::fromStdString(d.resultTopic), topic + "/result");
    QCOMPARE(QString::fromStdString(d.value), value);
    QVERIFY2(QString::fromStdString(d.why).contains(why), d.why.c_str());
    if (!device.isEmpty()) {
        QCOMPARE(d.station, station);
        QCOMPARE(QString::fromStdString(d.device.name()), device);
    }
}

QTEST_APPLESS_MAIN(TestPublishUnits)
#include "tst_publish_units.moc"
