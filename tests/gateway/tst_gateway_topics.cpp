// The gateway's topics and Home Assistant's discovery messages, field by field as its MQTT
// discovery documentation names them.
#include "gateway/discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace orvane::gateway;

namespace {

// Builds the sample point that a row names by kind, on line1 at station 5. A kind that matches
// none of the first three strings falls through to the last branch, so a misspelt one yields the
// writable bit Y7.
TopicPoint point(const QString &kind)
{
    TopicPoint p;
    p.line = "line1";
    p.station = 5;
    if (kind == "word") {
        p.device = "D100";
        // The slash stays in the state topic (plant/tank/level) but becomes an underscore in the
        // discovery topic and the unique id (tank_level).
        p.name = "tank/level";
        p.unit = "%";
    } else if (kind == "writable word") {
        p.device = "D101";
        p.name = "tank/setpoint";
        p.unit = "%";
        p.writable = true;
        // The limits are those of a signed 16-bit word times this scale: -32768 * 0.1 = -3276.8
        // and 32767 * 0.1 = 3276.7.
        p.scale = 0.1;
        p.min = -3276.8;
        p.max = 3276.7;
    } else if (kind == "bit") {
        // The name stays unset here, so topics and ids fall back to line, station and device.
        p.device = "X0";
        p.bit = true;
    } else {
        p.device = "Y7";
        p.name = "pump";
        p.bit = true;
        p.writable = true;
    }
    return p;
}

} // namespace

// Qt Test runs the private slots in order and feeds the rows of a slot ending in _data to the slot
// of the same name without that ending.
class TestGatewayTopics : public QObject {
    Q_OBJECT

private slots:
    void discovery_data();
    void discovery();
    void modelOnceRead();
    void topics();
    void getTopics_data();
    void getTopics();
};

void TestGatewayTopics::discovery_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("uniqueId");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("unit");    // empty: the field is absent
    QTest::addColumn<QString>("command"); // empty: the field is absent
    QTest::newRow("sensor") << "word"
                            << "homeassistant/sensor/orvane_line1_05/tank_level/config"
                            << "orvane_line1_05_tank_level"
                            << "tank/level"
                            << "plant/tank/level"
                            << "%"
                            << "";
    QTest::newRow("number") << "writable word"
                            << "homeassistant/number/orvane_line1_05/tank_setpoint/config"
                            << "orvane_line1_05_tank_setpoint"
                            << "tank/setpoint"
                            << "plant/tank/setpoint"
                            << "%"
                            << "plant/tank/setpoint/set";
    // With no name the shown name is station and device joined by a colon, 05:X0, while the state
    // topic puts the line before them.
    QTest::newRow("binary_sensor unnamed")
        << "bit"
        << "homeassistant/binary_sensor/orvane_line1_05/X0/config"
        << "orvane_line1_05_X0"
        << "05:X0"
        << "plant/line1/05/X0"
        << ""
        << "";
    QTest::newRow("switch") << "writable bit"
                            << "homeassistant/switch/orvane_line1_05/pump/config"
                            << "orvane_line1_05_pump"
                            << "pump"
                            << "plant/pump"
                            << ""
                            << "plant/pump/set";
}

void TestGatewayTopics::discovery()
{
    QFETCH(QString, kind);
    QFETCH(QString, topic);
    QFETCH(QString, uniqueId);
    QFETCH(QString, name);
    QFETCH(QString, state);
    QFETCH(QString, unit);
    QFETCH(QString, command);
    const TopicPoint p = point(kind);
    QCOMPARE(QString::fromStdString(discoveryTopic("homeassistant", p)), topic);
    QJsonParseError error;
    const QJsonObject o =
        QJsonDocument::fromJson(QByteArray::fromStdString(discoveryPayload("plant", p, "")), &error)
            .object();
    // Checked before the fields: a document that failed to parse yields an empty object, and the
    // comparisons below would report missing fields instead of the syntax error.
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(o.value("unique_id").toString(), uniqueId);
    QCOMPARE(o.value("name").toString(), name);
    QCOMPARE(o.value("state_topic").toString(), state);
    QCOMPARE(o.value("value_template").toString(), QString("{{ value_json.value }}"));
    // Presence is tested apart from the text, since toString() gives an empty string for a missing
    // key and for an empty value alike.
    QCOMPARE(o.contains("unit_of_measurement"), !unit.isEmpty());
    QCOMPARE(o.value("unit_of_measurement").toString(), unit);
    QCOMPARE(o.contains("command_topic"), !command.isEmpty());
    QCOMPARE(o.value("command_topic").toString(), command);
    // Both must say online: the gateway's status and the station's own availability.
    const QJsonArray a = o.value("availability").toArray();
    // The size comes first because a failed QCOMPARE leaves the function, which keeps the index
    // accesses below within the array.
    QCOMPARE(a.size(), 2);
    QCOMPARE(a[0].toObject().value("topic").toString(), QString("plant/status"));
    QCOMPARE(a[1].toObject().value("topic").toString(), QString("plant/line1/05/availability"));
    QCOMPARE(o.value("availability_mode").toString(), QString("all"));
    const QJsonObject d = o.value("device").toObject();
    // The identifier is built from line and station without the device, so points of one station
    // share it.
    QCOMPARE(d.value("identifiers").toArray().at(0).toString(), QString("orvane_line1_05"));
    QVERIFY(!d.contains("model"));
    // A switch compares its state with state_on and state_off, because its payload_on and
    // payload_off are what it sends as commands; a binary sensor matches its state against
    // payload_on and payload_off.
    if (p.bit) {
        // The template renders the JSON number 1 or 0 as text.
        QCOMPARE(o.value(p.writable ? "state_on" : "payload_on").toString(), QString("1"));
        QCOMPARE(o.value(p.writable ? "state_off" : "payload_off").toString(), QString("0"));
    }
    if (p.writable && !p.bit) {
        // Without them Home Assistant's number offers 1 to 100 in steps of 1.
        QCOMPARE(o.value("min").toDouble(), -3276.8);
        QCOMPARE(o.value("max").toDouble(), 3276.7);
        QCOMPARE(o.value("step").toDouble(), 0.1);
    }
}

void TestGatewayTopics::modelOnceRead()
{
    // The third argument is the model; once it is given the device object carries it, where
    // discovery() requires the key to be absent.
    const QJsonObject d =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(discoveryPayload("plant", point("word"), "F3")))
            .object()
            .value("device")
            .toObject();
    QCOMPARE(d.value("model").toString(), QString("F3"));
}

void TestGatewayTopics::topics()
{
    // A named point is on its name, an unnamed one under its line and station.
    const TopicPoint p = point("word");
    QCOMPARE(stateTopic("plant", p), std::string("plant/tank/level"));
    QCOMPARE(getTopic("plant", p), std::string("plant/tank/level/get"));
    const TopicPoint u = point("bit");
    QCOMPARE(stateTopic("plant", u), std::string("plant/line1/05/X0"));
    QCOMPARE(getTopic("plant", u), std::string("plant/line1/05/X0/get"));
    // Stations print as two hexadecimal digits in upper case, so 15 becomes 0F.
    QCOMPARE(availabilityTopic("plant", "line2", 15), std::string("plant/line2/0F/availability"));
    QCOMPARE(discoveryStatusTopic("homeassistant"), std::string("homeassistant/status"));
}

void TestGatewayTopics::getTopics_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("station");
    QTest::addColumn<QString>("device");
    QTest::newRow("a point") << "plant/hall/line1/05/D100/get" << true << "line1" << 5 << "D100";
    QTest::newRow("station 0F") << "plant/hall/l2/0F/M8000/get" << true << "l2" << 15 << "M8000";
    // Aliases of the printed station would sidestep an ACL written for the published topic.
    QTest::newRow("station in lower case") << "plant/hall/l2/0f/M0/get" << false << "" << 0 << "";
    // Two hexadecimal digits that read as 16, one past 0F.
    QTest::newRow("station 10") << "plant/hall/l2/10/M0/get" << false << "" << 0 << "";
    QTest::newRow("another prefix") << "plant/other/l2/05/M0/get" << false << "" << 0 << "";
    // A plain starts-with test on plant/hall would let this through; the prefix has to end at a
    // slash.
    QTest::newRow("prefix as a part only") << "plant/hallx/l2/05/M0/get" << false << "" << 0 << "";
    QTest::newRow("set, not get") << "plant/hall/l2/05/M0/set" << false << "" << 0 << "";
    QTest::newRow("a part more") << "plant/hall/l2/05/M0/x/get" << false << "" << 0 << "";
    // The number of parts is right here, so counting them is not enough to refuse it.
    QTest::newRow("an empty part") << "plant/hall/l2//M0/get" << false << "" << 0 << "";
}

void TestGatewayTopics::getTopics()
{
    QFETCH(QString, topic);
    QFETCH(bool, ok);
    const auto t = parseGetTopic("plant/hall", topic.toStdString());
    QCOMPARE(t.has_value(), ok);
    // The line, station and device of a refused row are only placeholders and are not fetched.
    if (!ok)
        return;
    QFETCH(QString, line);
    QFETCH(int, station);
    QFETCH(QString, device);
    // The parentheses keep the preprocessor from taking the commas inside the braces as separators
    // between macro arguments.
    QCOMPARE(*t, (GetTarget{line.toStdString(), station, device.toStdString()}));
}

QTEST_GUILESS_MAIN(TestGatewayTopics)
#include "tst_gateway_topics.moc"
