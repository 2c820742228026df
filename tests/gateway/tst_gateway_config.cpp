// The gateway's file: every key with its default, and a table of bad files with the line and
// column of each error.
#include "gateway/config.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace orvane;
using namespace orvane::gateway;
using namespace std::chrono_literals;

// Feeds configuration text to the gateway's parser and checks either the settings that come back
// or the place and wording of the errors. The tests hold their text in strings and call
// parseConfig on it; those that need a file's name or a missing file go through readConfigFile. A
// result carries an optional config and a list of errors, so a test first verifies the config,
// with errorText as the failure message, and then dereferences it. The bad files form a table: Qt
// Test runs errors_data first and then errors once per row. Some tests also pass the parsed config
// on to describe, pollGroups or opcuaPkiDir. No state is shared between the tests.
class TestGatewayConfig : public QObject {
    Q_OBJECT

private slots:
    void defaults();
    void everyKeyGiven();
    void errors_data();
    void errors();
    void allErrorsAtOnce();
    void passwordInBrokerNotEchoed();
    void fileThatCannotBeRead();
    void describesWhatWouldRun();
    void sparkplugNodeAndItsName();
    void listenersOnAnyPort();
    void groupsOfALine();
};

// One good file puts port 0 on the share, the Modbus door and the page at once; three bad lines
// are then tried one by one, each in an otherwise valid [[line]].
void TestGatewayConfig::listenersOnAnyPort()
{
    // Port 0 on a listener takes any free port; elsewhere, and as any other number out of
    // range, it is still an error.
    const auto r = parseConfig("[[line]]\nname = \"l1\"\nport = \"Com2\"\npoints = [\"D0\"]\n"
                               "share = \"127.0.0.1:0\"\n[[modbus]]\nline = \"l1\"\n"
                               "listen = \"127.0.0.1:0\"\n[web]\nlisten = \"[::1]:0\"\n");
    // The checks below dereference r.config. QVERIFY2 leaves the test when it fails, so an empty
    // optional is never reached, and the parser's own errors become the failure message.
    QVERIFY2(r.config, r.errorText("f").c_str());
    QCOMPARE(r.config->lines.at(0).share->port, 0);
    QCOMPARE(r.config->modbus.at(0).listen.port, 0);
    // The brackets belong to the written form of an IPv6 address, not to the host: "[::1]:0"
    // splits into host "::1" and port 0.
    QCOMPARE(r.config->web->listen.host, std::string("::1"));
    QCOMPARE(r.config->web->listen.port, 0);
    for (const char *bad : {"share = \"127.0.0.1:65536\"\n", "share = \"127.0.0.1:\"\n",
                            "port = \"tcp://127.0.0.1:0\"\n"}) {
        // TOML forbids a key twice in one table. The good port line is therefore left out when the
        // bad text itself starts with "port"; with both, the file would fail for the repeated key
        // and show nothing about port 0. rfind with position 0 is a starts-with test.
        const auto b =
            parseConfig(std::string("[[line]]\nname = \"l1\"\npoints = [\"D0\"]\n") +
                        (std::string(bad).rfind("port", 0) == 0 ? "" : "port = \"Com2\"\n") + bad);
        QVERIFY2(!b.config, bad);
    }
}

// Parses four files that give little more than the required keys: a bare line (r), the optional
// tables (o), the OPC UA door (u) and users with a page (w). o is used again near the end, so its
// text matters to the later checks too.
void TestGatewayConfig::defaults()
{
    // Name, port and points are the three things a line cannot do without; the error table has a
    // row for each of them missing.
    const auto r = parseConfig("[[line]]\nname = \"l1\"\nport = \"Com2\"\npoints = [\"D0\"]\n");
    QVERIFY2(r.config, r.errorText("f").c_str());
    const LineConfig &l = r.config->lines.at(0);
    QCOMPARE(l.com, 2);
    QCOMPARE(l.serial.text(), std::string("9600,N,8,1"));
    QCOMPARE(l.protocol, wire::Protocol{});
    QCOMPARE(l.timeout, LinkTime(std::chrono::milliseconds(1000)));
    QCOMPARE(l.series, device::Series::FX3U);
    // Without interval_ms the interval is zero rather than unset, and pollGroups hands the same
    // zero on for the line's own group.
    QCOMPARE(l.interval, LinkTime::zero());
    QCOMPARE(l.station, std::string("00"));
    // "D0" names no station, so the run has taken the line's, which is itself the default "00".
    QCOMPARE(l.runs.at(0).station, std::string("00"));
    QVERIFY(!l.share);
    QVERIFY(!l.shareWrites);
    QVERIFY(!r.config->record && !r.config->publish && !r.config->web);
    QVERIFY(r.config->modbus.empty());

    // Each table is cut down to the keys it must have. [[modbus]] and [web] give no listen, so the
    // addresses checked below come from the parser.
    const auto o = parseConfig("[[line]]\nname = \"l1\"\nport = \"/dev/x\"\n"
                               "[[line.point]]\nname = \"p\"\ndevice = \"M3\"\n"
                               "[record]\nfile = \"r.db\"\n[publish]\nbroker = \"mqtt://h\"\n"
                               "topic = \"t\"\n[[modbus]]\nline = \"l1\"\n[web]\n");
    QVERIFY2(o.config, o.errorText("f").c_str());
    const NamedPoint &p = o.config->lines.at(0).points.at(0);
    // No type is given: the bit type follows from the device, M3 being a bit.
    QCOMPARE(p.run.type, poll::ValueType::Bit);
    // Scale 1 and offset 0 are the neutral pair.
    QCOMPARE(p.scale, 1.0);
    QCOMPARE(p.offset, 0.0);
    QVERIFY(!p.writable);
    QCOMPARE(p.deadband, 0.0);
    QVERIFY(o.config->record->onChange);
    // An absent heartbeat is an empty optional, not a period of 0 seconds.
    QVERIFY(!o.config->record->heartbeat);
    // Zero is a legal value for keep_days as well as its default; the error table refuses only
    // what lies below it.
    QCOMPARE(o.config->record->keepDays, 0);
    QCOMPARE(o.config->publish->qos, 1);
    QVERIFY(!o.config->publish->everySample && !o.config->publish->heartbeat);
    QVERIFY(o.config->publish->discovery.empty());
    QCOMPARE(o.config->publish->backlogMaxMb, 100);
    // Listeners default to loopback: another address must be written in the file.
    QVERIFY(isLoopback(o.config->modbus.at(0).listen));
    QCOMPARE(o.config->modbus.at(0).maxClients, 8);
    QCOMPARE(o.config->modbus.at(0).idle, std::chrono::seconds(60));
    // The idle time is filled in even though this line has no share. Writing idle_timeout_s on
    // such a line is an error all the same, as the row "idle time without share" shows.
    QCOMPARE(o.config->lines.at(0).shareIdle, std::chrono::seconds(60));
    QVERIFY(isLoopback(o.config->web->listen));

    // The OPC UA door: loopback on its usual port, certificates beside the recording, or in
    // the system's state folder without one.
    const auto u = parseConfig("[[line]]\nname = \"l1\"\nport = \"Com1\"\npoints = [\"D0\"]\n"
                               "[record]\nfile = \"/srv/plant/r.db\"\n"
                               "[users]\nfile = \"/etc/orvane/users\"\n[opcua]\n");
    QVERIFY2(u.config, u.errorText("f").c_str());
    QCOMPARE(u.config->opcua->listen.text(), std::string("127.0.0.1:4840"));
    QCOMPARE(u.config->opcua->maxSessions, 16);
    // The folder is taken from the recording's path: "/srv/plant/r.db" loses its file name and
    // gains "opcua". Passing nullopt in the next check stands for a configuration without
    // [record].
    QCOMPARE(opcuaPkiDir(*u.config->opcua, u.config->record), std::string("/srv/plant/opcua"));
    QCOMPARE(opcuaPkiDir(*u.config->opcua, std::nullopt), std::string("/var/lib/orvane/opcua"));
    // Works on a copy, so the parsed configuration keeps its empty pki_dir. The recording is still
    // passed in, which shows that a folder given by name wins over the one derived from it.
    OpcuaConfig named = *u.config->opcua;
    named.pkiDir = "/x/pki";
    QCOMPARE(opcuaPkiDir(named, u.config->record), std::string("/x/pki"));
    QVERIFY(!o.config->users);
    const auto w = parseConfig("[[line]]\nname = \"l1\"\nport = \"Com2\"\npoints = [\"D0\"]\n"
                               "[web]\n[users]\nfile = \"/etc/orvane/users\"\n");
    // [users] is accepted beside [web] alone; it is [opcua] that cannot do without [users], not
    // the other way round.
    QVERIFY2(w.config, w.errorText("f").c_str());
    QCOMPARE(w.config->users->file, std::string("/etc/orvane/users"));
    // The line break in the searched text pins the end of the line, so a path with something added
    // behind it would not match.
    QVERIFY(describe(*w.config).find("users: /etc/orvane/users\n") != std::string::npos);
    // w has no [record] and o has one, which gives the two wordings for where writes are kept.
    QVERIFY(describe(*w.config).find("writes: to the log only (no [record])\n") !=
            std::string::npos);
    QVERIFY(describe(*o.config).find("writes: kept in the writes table of r.db\n") !=
            std::string::npos);
}

// The values differ from the defaults checked above, so a key that is accepted but not stored
// shows up as a default. Some keys exclude each other and cannot be in one file: [publish] leaves
// out heartbeat_s because every_sample is set, and [web] uses password_file, which rules out
// [users] and with it [opcua].
void TestGatewayConfig::everyKeyGiven()
{
    // A raw string keeps the quotes of the TOML text unescaped. The keys of [[line]] must stand
    // before [[line.point]], because a key belongs to the table header last seen above it.
    const auto r = parseConfig(R"([[line]]
name = "line-1"
port = "tcp://10.0.0.5:4001"
serial = "19200,E,7,1"
format = 4
sum = false
timeout_ms = 250
message_wait = 15
series = "FX2N"
interval_ms = 500
station = "0a"
points = ["05:D200:4", "M0:16", "D10:2:float32"]
share = "0.0.0.0:4001"
share_writes = true
idle_timeout_s = 90

[[line.point]]
name = "tank/level"
station = "05"
device = "D100"
type = "uint16"
scale = 0.1
offset = -5
unit = "%"
writable = true
deadband = 0.5

[record]
file = "/var/lib/orvane/plant.db"
on_change = false
heartbeat_s = 60
keep_days = 30

[publish]
broker = "mqtts://broker.plant:8883"
topic = "plant/hall"
username = "gw"
password_file = "/etc/orvane/gw.pw"
cafile = "/etc/ca.pem"
capath = "/etc/ssl/certs"
cert = "/etc/c.pem"
key = "/etc/k.pem"
qos = 0
every_sample = true
discovery = "homeassistant"
backlog_max_mb = 5

[[modbus]]
listen = "0.0.0.0:1502"
line = "line-1"
writable = ["05:D100:10", "M0:16"]
max_clients = 3
idle_timeout_s = 5

[web]
listen = "192.168.1.2:8443"
password_file = "/etc/orvane/web.pw"
cert = "/etc/w.pem"
key = "/etc/w.key"
)");
    QVERIFY2(r.config, r.errorText("f").c_str());
    const LineConfig &l = r.config->lines.at(0);
    QCOMPARE(l.name, std::string("line-1"));
    // The port is a URL, not a Com number, so com stays 0 and the port text is what identifies the
    // line.
    QCOMPARE(l.com, 0);
    QCOMPARE(l.port, std::string("tcp://10.0.0.5:4001"));
    QCOMPARE(l.serial.text(), std::string("19200,E,7,1"));
    QCOMPARE(l.protocol.format, wire::ControlFormat::Format4);
    QVERIFY(!l.protocol.sum);
    // 15 is the top of the accepted range; the error table tries 16.
    QCOMPARE(l.protocol.messageWait, 15);
    QCOMPARE(l.timeout, LinkTime(std::chrono::milliseconds(250)));
    QCOMPARE(l.series, device::Series::FX2N);
    QCOMPARE(l.interval, LinkTime(std::chrono::milliseconds(500)));
    // Written as "0a" in the file: the station is a two-digit hex number and is stored in upper
    // case, so that one station has one spelling.
    QCOMPARE(l.station, std::string("0A"));
    QCOMPARE(l.runs.size(), std::size_t(3));
    // The prefix in "05:D200:4" overrides the line's station for that run alone.
    QCOMPARE(l.runs[0].station, std::string("05"));
    QCOMPARE(l.runs[1].station, std::string("0A")); // the line's station for runs naming none
    // The third part of "D10:2:float32" sets the value type of the run.
    QCOMPARE(l.runs[2].type, poll::ValueType::Float32);
    QCOMPARE(l.share->host, std::string("0.0.0.0"));
    QCOMPARE(l.share->port, 4001);
    QVERIFY(!isLoopback(*l.share));
    QVERIFY(l.shareWrites);
    QCOMPARE(l.shareIdle, std::chrono::seconds(90));
    const NamedPoint &p = l.points.at(0);
    QCOMPARE(p.name, std::string("tank/level"));
    QCOMPARE(p.run.station, std::string("05"));
    QCOMPARE(p.run.first.name(), std::string("D100"));
    // A named point is held as a run like those in the points list, but with a count of 1.
    QCOMPARE(p.run.count, 1);
    QCOMPARE(p.run.type, poll::ValueType::UInt16);
    QCOMPARE(p.scale, 0.1);
    // The file gives the whole number -5; it is accepted where a floating-point value is kept.
    QCOMPARE(p.offset, -5.0);
    QCOMPARE(p.unit, std::string("%"));
    QVERIFY(p.writable);
    QCOMPARE(p.deadband, 0.5);
    QVERIFY(!r.config->record->onChange);
    // The heartbeat is optional, so the expected value is wrapped as well; an unset one would
    // compare unequal instead of being dereferenced.
    QCOMPARE(r.config->record->heartbeat, std::optional(std::chrono::seconds(60)));
    QCOMPARE(r.config->record->keepDays, 30);
    QCOMPARE(r.config->publish->backlogMaxMb, 5);
    const PublishConfig &b = *r.config->publish;
    QCOMPARE(b.topic, std::string("plant/hall"));
    QCOMPARE(b.username, std::string("gw"));
    QCOMPARE(b.passwordFile, std::string("/etc/orvane/gw.pw"));
    QCOMPARE(b.capath, std::string("/etc/ssl/certs"));
    QCOMPARE(b.qos, 0);
    QVERIFY(b.everySample);
    QCOMPARE(b.discovery, std::string("homeassistant"));
    const ModbusConfig &m = r.config->modbus.at(0);
    QCOMPARE(m.listen.port, 1502);
    QCOMPARE(m.line, std::string("line-1"));
    QCOMPARE(m.writable.size(), std::size_t(2));
    // "M0:16" in the writable list names no station and gets the line's "0A", by the same rule as
    // the points. A default of "00" here would open the wrong station's devices.
    QCOMPARE(m.writable[1].station, std::string("0A"));
    QCOMPARE(m.maxClients, 3);
    QCOMPARE(m.idle, std::chrono::seconds(5));
    QCOMPARE(r.config->web->listen.host, std::string("192.168.1.2"));
    QCOMPARE(r.config->web->key, std::string("/etc/w.key"));
}

// One row per bad file: its text, the line and column, both counted from 1, and a piece of the
// reason. A missing key is reported at its table's header, an unknown key at the key itself, and a
// bad value where the value starts. In `serial = "9600,N,8,3"` the key takes columns 1 to 6 and
// the opening quote stands in column 10.
void TestGatewayConfig::errors_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("reason");
    const QString line = "[[line]]\nname = \"l1\"\nport = \"Com1\"\npoints = [\"D0\"]\n";
    // "[[line]" takes columns 1 to 7; the second bracket is missed in column 8, where the line
    // ends.
    QTest::newRow("syntax") << "[[line]\nname = 1" << 1 << 8 << "expected ']'";
    // The missing table has no place of its own in the file, so the error points at the very
    // start.
    QTest::newRow("no line") << "[record]\nfile = \"r.db\"\n" << 1 << 1 << "no [[line]]";
    // The stray key has to come before the valid line, since below the [[line]] header it would
    // count as a key of that table.
    QTest::newRow("unknown key at the top")
        << "polls = 3\n" + line << 1 << 1 << "unknown key 'polls' in the file";
    QTest::newRow("unknown key of a line") << line + "baud = 9600\n"
                                           << 5 << 1 << "unknown key 'baud' in [[line]]";
    QTest::newRow("unknown key of a point")
        << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\nunits = \"%\"\n"
        << 8 << 1 << "unknown key 'units' in [[line.point]]";
    QTest::newRow("unknown key of record") << line + "[record]\nfile = \"r\"\npath = \"x\"\n"
                                           << 7 << 1 << "unknown key 'path' in [record]";
    QTest::newRow("unknown key of publish")
        << line + "[publish]\nbroker = \"mqtt://h\"\ntopic = \"t\"\nretain = true\n"
        << 8 << 1 << "unknown key 'retain' in [publish]";
    QTest::newRow("unknown key of modbus") << line + "[[modbus]]\nline = \"l1\"\nunit = 1\n"
                                           << 7 << 1 << "unknown key 'unit' in [[modbus]]";
    QTest::newRow("unknown key of web") << line + "[web]\nport = 80\n"
                                        << 6 << 1 << "unknown key 'port' in [web]";
    QTest::newRow("users without file") << line + "[users]\n" << 5 << 1 << "[users] needs its file";
    QTest::newRow("unknown key of users") << line + "[users]\nfile = \"u\"\nrole = 1\n"
                                          << 7 << 1 << "unknown key 'role' in [users]";
    QTest::newRow("users and the old password file")
        << line + "[web]\npassword_file = \"pw\"\n[users]\nfile = \"u\"\n"
        << 6 << 17 << "password_file is the old form of [users]";
    QTest::newRow("line without name") << "[[line]]\nport = \"Com1\"\npoints = [\"D0\"]\n"
                                       << 1 << 1 << "needs name";
    QTest::newRow("line without port") << "[[line]]\nname = \"l\"\npoints = [\"D0\"]\n"
                                       << 1 << 1 << "needs port";
    QTest::newRow("line without points") << "[[line]]\nname = \"l\"\nport = \"Com1\"\n"
                                         << 1 << 1 << "has no points";
    QTest::newRow("line name upper case") << "[[line]]\nname = \"Line1\"\nport = \"Com1\"\n"
                                             "points = [\"D0\"]\n"
                                          << 2 << 8 << "line name 'Line1'";
    QTest::newRow("two lines of one name") << line + line << 6 << 8 << "a second line named 'l1'";
    QTest::newRow("port Com11") << "[[line]]\nname = \"l\"\nport = \"Com11\"\npoints = [\"D0\"]\n"
                                << 3 << 8 << "bad port 'Com11'";
    QTest::newRow("tcp port out of range")
        << "[[line]]\nname = \"l\"\nport = \"tcp://h:70000\"\npoints = [\"D0\"]\n"
        << 3 << 8 << "port:";
    QTest::newRow("serial an FX port cannot take") << line + "serial = \"9600,N,8,3\"\n"
                                                   << 5 << 10 << "serial:";
    // Types are not converted: 1 is a legal format, the string "1" is not. The sum row below does
    // the same with 1 in place of true.
    QTest::newRow("format as a string") << line + "format = \"1\"\n"
                                        << 5 << 10 << "format must be a whole number";
    QTest::newRow("format 2") << line + "format = 2\n" << 5 << 10 << "format must be 1 or 4";
    QTest::newRow("sum as a number") << line + "sum = 1\n" << 5 << 7 << "sum must be true or false";
    // The range rows try the value just outside a limit: 0 where 1 is the lowest, 16 where 15 is
    // the highest.
    QTest::newRow("timeout 0") << line + "timeout_ms = 0\n" << 5 << 14 << "1 to 60000";
    QTest::newRow("message wait 16") << line + "message_wait = 16\n" << 5 << 16 << "0 to 15";
    QTest::newRow("series unknown") << line + "series = \"FX5U\"\n" << 5 << 10 << "series must be";
    // Stations are hex, so "10" means 16, one past 0F.
    QTest::newRow("station 10") << line + "station = \"10\"\n" << 5 << 11 << "00 to 0F";
    QTest::newRow("points not a list")
        << "[[line]]\nname = \"l\"\nport = \"Com1\"\npoints = \"D0\"\n"
        << 4 << 10 << "list of strings";
    // An error in a list points at the bad element, not at the list: "D0" starts in column 11 and
    // "Q5" in column 17.
    QTest::newRow("second point run bad")
        << "[[line]]\nname = \"l\"\nport = \"Com1\"\npoints = [\"D0\", \"Q5\"]\n"
        << 4 << 17 << "bad point 'Q5'";
    QTest::newRow("run outside the series")
        << "[[line]]\nname = \"l\"\nport = \"Com1\"\nseries = \"FX1S\"\npoints = [\"M1000:4\"]\n"
        << 5 << 11 << "not every device of it is in an FX1S";
    QTest::newRow("share without a port") << line + "share = \"127.0.0.1\"\n" << 5 << 9 << "share:";
    QTest::newRow("point without device") << line + "[[line.point]]\nname = \"p\"\n"
                                          << 5 << 1 << "needs device";
    QTest::newRow("point name with a space")
        << line + "[[line.point]]\nname = \"tank level\"\ndevice = \"D1\"\n"
        << 6 << 8 << "point name 'tank level'";
    QTest::newRow("two points of one name")
        << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\n"
                  "[[line.point]]\nname = \"p\"\ndevice = \"D2\"\n"
        << 9 << 8 << "a second point named 'p'";
    QTest::newRow("point type bit on a word")
        << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\ntype = \"bit\"\n"
        << 7 << 10 << "device 'D1': D1 is a word";
    QTest::newRow("scale 0") << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\nscale = 0\n"
                             << 8 << 9 << "scale must not be 0";
    QTest::newRow("scale not a number")
        << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\nscale = \"x\"\n"
        << 8 << 9 << "scale must be a finite number";
    // inf is a valid number in TOML, so the syntax lets it through and the check for a finite
    // value has to catch it.
    QTest::newRow("scale infinite")
        << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\nscale = inf\n"
        << 8 << 9 << "finite";
    QTest::newRow("deadband negative")
        << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\ndeadband = -1\n"
        << 8 << 12 << "deadband must not be negative";
    QTest::newRow("record without file") << line + "[record]\non_change = true\n"
                                         << 5 << 1 << "[record] needs file";
    // 86400 is the number of seconds in a day, and the value tried is one more.
    QTest::newRow("record heartbeat over a day")
        << line + "[record]\nfile = \"r\"\nheartbeat_s = 86401\n"
        << 7 << 15 << "0 to 86400";
    QTest::newRow("record heartbeat negative")
        << line + "[record]\nfile = \"r\"\nheartbeat_s = -1\n"
        << 7 << 15 << "0 to 86400";
    QTest::newRow("record keep_days negative")
        << line + "[record]\nfile = \"r\"\nkeep_days = -1\n"
        << 7 << 13 << "keep_days must be a whole number from 0";
    // Unlike keep_days, where 0 is accepted, the backlog must be at least 1.
    QTest::newRow("publish backlog_max_mb 0")
        << line + "[publish]\nbroker = \"mqtt://h\"\ntopic = \"t\"\nbacklog_max_mb = 0\n"
        << 8 << 18 << "backlog_max_mb must be a whole number from 1";
    // + is a wildcard in MQTT subscriptions and cannot be part of a topic that is published to.
    QTest::newRow("publish topic with +")
        << line + "[publish]\nbroker = \"mqtt://h\"\ntopic = \"a/+/b\"\n"
        << 7 << 9 << "topic 'a/+/b'";
    // Topics starting with $ are set aside for the broker's own use.
    QTest::newRow("publish topic $SYS")
        << line + "[publish]\nbroker = \"mqtt://h\"\ntopic = \"$SYS/x\"\n"
        << 7 << 9 << "not starting with $";
    QTest::newRow("publish broker scheme")
        << line + "[publish]\nbroker = \"http://h\"\ntopic = \"t\"\n"
        << 6 << 10 << "broker:";
    QTest::newRow("publish tls file on mqtt")
        << line + "[publish]\nbroker = \"mqtt://h\"\ntopic = \"t\"\ncafile = \"c\"\n"
        << 8 << 10 << "mqtts:// broker only";
    QTest::newRow("publish password without user")
        << line + "[publish]\nbroker = \"mqtt://h\"\ntopic = \"t\"\npassword_file = \"p\"\n"
        << 8 << 17 << "password_file needs username";
    QTest::newRow("publish every sample with heartbeat")
        << line + "[publish]\nbroker = \"mqtt://h\"\ntopic = \"t\"\nheartbeat_s = 5\n"
                  "every_sample = true\n"
        << 9 << 16 << "do not go together";
    QTest::newRow("publish qos 2")
        << line + "[publish]\nbroker = \"mqtt://h\"\ntopic = \"t\"\nqos = 2\n"
        << 8 << 7 << "0 to 1";
    // The Modbus door refers to its line by name, so the name is looked up among the lines of the
    // file.
    QTest::newRow("modbus of no line") << line + "[[modbus]]\nline = \"l2\"\n"
                                       << 6 << 8 << "no [[line]] named 'l2'";
    QTest::newRow("modbus writable bad") << line + "[[modbus]]\nline = \"l1\"\nwritable = [\"D\"]\n"
                                         << 7 << 13 << "bad point 'D'";
    QTest::newRow("modbus clients 0") << line + "[[modbus]]\nline = \"l1\"\nmax_clients = 0\n"
                                      << 7 << 15 << "1 to 1000";
    QTest::newRow("modbus idle 0") << line + "[[modbus]]\nline = \"l1\"\nidle_timeout_s = 0\n"
                                   << 7 << 18 << "1 to 86400";
    QTest::newRow("share idle 0") << line + "share = \"127.0.0.1:4001\"\nidle_timeout_s = 0\n"
                                  << 6 << 18 << "1 to 86400";
    // 30 is within the range, so the refusal is about the missing share and not about the number.
    QTest::newRow("idle time without share") << line + "idle_timeout_s = 30\n"
                                             << 5 << 18 << "it needs share";
    QTest::newRow("web cert without key") << line + "[web]\ncert = \"c.pem\"\n"
                                          << 6 << 8 << "cert and key go together";
    QTest::newRow("web listen bad") << line + "[web]\nlisten = \"host:http\"\n"
                                    << 6 << 10 << "listen:";
    QTest::newRow("opcua without users") << line + "[opcua]\n" << 5 << 1 << "add [users]";
    QTest::newRow("unknown key of opcua")
        << line + "[users]\nfile = \"u\"\n[opcua]\nanonymous = true\n"
        << 8 << 1 << "unknown key 'anonymous' in [opcua]";
    QTest::newRow("opcua sessions 0") << line + "[users]\nfile = \"u\"\n[opcua]\nmax_sessions = 0\n"
                                      << 8 << 16 << "1 to 1000";
    QTest::newRow("opcua pki_dir empty")
        << line + "[users]\nfile = \"u\"\n[opcua]\npki_dir = \"\"\n"
        << 8 << 11 << "must not be empty";
    // What would fail at the start, or mean nothing, is refused where it is written.
    QTest::newRow("two lines on one port")
        << line + "[[line]]\nname = \"l2\"\nport = \"com1\"\npoints = [\"D0\"]\n"
        << 7 << 8 << "line 'l2' is on the port of line 'l1' ('Com1')";
    // Host names do not depend on case, so "Plc" and "plc" on port 5000 are one device server, and
    // two lines would be talking on the same wire.
    QTest::newRow("two lines on one device server")
        << "[[line]]\nname = \"l1\"\nport = \"tcp://Plc:5000\"\npoints = [\"D0\"]\n"
           "[[line]]\nname = \"l2\"\nport = \"tcp://plc:5000\"\npoints = [\"D0\"]\n"
        << 7 << 8 << "on the port of line 'l1'";
    QTest::newRow("share where modbus listens by default")
        << line + "share = \"127.0.0.1:1502\"\n[[modbus]]\nline = \"l1\"\n"
        << 6 << 1 << "127.0.0.1:1502 is where the share of line 'l1' listens (line 5)";
    QTest::newRow("page on any address where modbus listens")
        << line + "[[modbus]]\nline = \"l1\"\nlisten = \"127.0.0.1:8080\"\n[web]\n"
                  "listen = \"0.0.0.0:8080\"\n"
        << 9 << 10 << "0.0.0.0:8080 is where the [[modbus]] of line 'l1' listens (line 7)";
    QTest::newRow("opcua where the page listens")
        << line + "[web]\nlisten = \"127.0.0.1:4840\"\n[users]\nfile = \"u\"\n[opcua]\n"
        << 9 << 1 << "127.0.0.1:4840 is where the [web] page listens (line 6)";
    QTest::newRow("scale on a bit") << line + "[[line.point]]\nname = \"p\"\ndevice = \"M1\"\n"
                                              "scale = 2\n"
                                    << 8 << 9 << "scale on the bit point 'M1'";
    QTest::newRow("offset on a bit") << line + "[[line.point]]\nname = \"p\"\ndevice = \"Y1\"\n"
                                               "offset = 1\n"
                                     << 8 << 10 << "offset on the bit point 'Y1'";
    // X devices are inputs, so marking one writable is refused for a named point and, in the next
    // row, for a run in the Modbus writable list.
    QTest::newRow("writable input") << line + "[[line.point]]\nname = \"p\"\ndevice = \"X1\"\n"
                                              "writable = true\n"
                                    << 8 << 12 << "'X1' is an input";
    QTest::newRow("modbus writable input")
        << line + "[[modbus]]\nline = \"l1\"\nwritable = [\"X0:8\"]\n"
        << 7 << 13 << "'X0:8' is an input";
    QTest::newRow("unit with a NUL") << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\n"
                                               "unit = \"\\u0000C\"\n"
                                     << 8 << 8 << "unit holds a control character";
    QTest::newRow("unit with a line break")
        << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\nunit = \"a\\nb\"\n"
        << 8 << 8 << "unit holds a control character";
    QTest::newRow("point name with a NUL")
        << line + "[[line.point]]\nname = \"p\\u0000\"\ndevice = \"D1\"\n"
        << 6 << 8 << "point name";
    QTest::newRow("line name with a tab") << "[[line]]\nname = \"l\\t1\"\nport = \"Com1\"\n"
                                             "points = [\"D0\"]\n"
                                          << 2 << 8 << "line name";
    // Single brackets make one table where a list of tables is expected; the message tells the
    // right way to write it.
    QTest::newRow("line as a plain table") << "[line]\nname = \"l\"\n"
                                           << 1 << 1 << "must be written [[line]]";
    const QString sp = line + "[sparkplug]\nbroker = \"mqtt://h\"\n";
    QTest::newRow("sparkplug without group_id") << sp << 5 << 1 << "[sparkplug] needs group_id";
    QTest::newRow("sparkplug without broker") << line + "[sparkplug]\ngroup_id = \"g\"\n"
                                              << 5 << 1 << "[sparkplug] needs broker";
    // Sparkplug builds its topics from the group and node names, so a slash would add a level to
    // the topic and + would be a wildcard.
    QTest::newRow("sparkplug group with a slash") << sp + "group_id = \"a/b\"\n"
                                                  << 7 << 12 << "group_id 'a/b': not empty";
    QTest::newRow("sparkplug edge node with +") << sp + "group_id = \"g\"\nedge_node = \"n+\"\n"
                                                << 8 << 13 << "edge_node 'n+'";
    // An empty primary_host is refused although the setting is empty when the key is left out: a
    // key that is written must say something.
    QTest::newRow("sparkplug empty primary host") << sp + "group_id = \"g\"\nprimary_host = \"\"\n"
                                                  << 8 << 16 << "primary_host ''";
    QTest::newRow("sparkplug cafile on plain mqtt")
        << sp + "group_id = \"g\"\ncafile = \"ca.pem\"\n"
        << 8 << 10 << "mqtts:// broker only";
    QTest::newRow("sparkplug password file without user")
        << sp + "group_id = \"g\"\npassword_file = \"p\"\n"
        << 8 << 17 << "password_file needs username";
    QTest::newRow("unknown key of sparkplug") << sp + "group_id = \"g\"\ntopic = \"t\"\n"
                                              << 8 << 1 << "unknown key 'topic' in [sparkplug]";
    // Groups of a line: [[line.group]] from line 5 on.
    const QString fast = "[[line.group]]\nname = \"fast\"\ninterval_ms = 200\n";
    // The points that `line` already has belong to the line's own group; a [[line.group]] needs a
    // name to be told apart from it.
    QTest::newRow("group without name") << line + "[[line.group]]\ninterval_ms = 200\n"
                                        << 5 << 1 << "a [[line.group]] needs name";
    QTest::newRow("group name upper-case")
        << line + "[[line.group]]\nname = \"Fast\"\ninterval_ms = 200\npoints = [\"M0\"]\n"
        << 6 << 8 << "group name 'Fast'";
    QTest::newRow("group named twice")
        << line + fast + "points = [\"M0\"]\n" + fast + "points = [\"M1\"]\n"
        << 10 << 8 << "group 'fast' is named twice";
    QTest::newRow("group without interval")
        << line + "[[line.group]]\nname = \"fast\"\npoints = [\"M0\"]\n"
        << 5 << 1 << "needs interval_ms";
    // 49 is one below the shortest interval; the upper limit, 86400000 ms, is one day.
    QTest::newRow("group interval too short")
        << line + "[[line.group]]\nname = \"fast\"\ninterval_ms = 49\npoints = [\"M0\"]\n"
        << 7 << 15 << "50 to 86400000";
    // Nothing is wrong with the key itself, but the file has no [[line.group]] of that name.
    QTest::newRow("point of no group")
        << line + "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\ngroup = \"fast\"\n"
        << 8 << 9 << "no group 'fast' in line 'l1'";
    QTest::newRow("group without points") << line + fast << 5 << 1 << "group 'fast' has no points";
    // "D0:2" covers D0 and D1, and D0 is already polled by the points of `line`. The message names
    // the single device that overlaps, with its station, not the whole run.
    QTest::newRow("point in the line's group and another")
        << line + fast + "points = [\"D0:2\"]\n"
        << 8 << 11 << "point 00:D0 is in the line's own group and in group 'fast'";
    // The overlap is found between a named point and a run: "D4:2" covers D4 and D5, and p is D5.
    // The group `fast` lists no points here and is valid because p belongs to it.
    QTest::newRow("named point in two groups")
        << line + "[[line.point]]\nname = \"p\"\ndevice = \"D5\"\ngroup = \"fast\"\n" + fast +
               "[[line.group]]\nname = \"slow\"\ninterval_ms = 1000\npoints = [\"D4:2\"]\n"
        << 15 << 11 << "point 00:D5 is in group 'fast' and in group 'slow'";
    QTest::newRow("max request 0") << line + "max_request_ms = 0\n" << 5 << 18 << "1 to 60000";
}

// Runs once per row of errors_data and looks for one error line that has both the right position
// and the right reason.
void TestGatewayConfig::errors()
{
    QFETCH(QString, file);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QString, reason);
    const auto r = parseConfig(file.toStdString());
    QVERIFY(!r.config);
    // The name is just a label put before the position of each error; no file of that name is
    // read.
    const QString text = QString::fromStdString(r.errorText("plant.toml"));
    const QString at = QString("plant.toml:%1:%2: ").arg(line).arg(column);
    // A bad file may give more errors than the one its row is about, so a match on any line is
    // enough. Position and reason must meet on the same line, otherwise two unrelated errors could
    // pass for the wanted one.
    bool found = false;
    for (const QString &l : text.split('\n', Qt::SkipEmptyParts))
        found = found || (l.startsWith(at) && l.contains(reason));
    QVERIFY2(found, qPrintable("wanted " + at + reason + " in:\n" + text));
}

// The exact count also shows that one mistake does not bring on further errors: the line with the
// bad name still has its points checked.
void TestGatewayConfig::allErrorsAtOnce()
{
    // Three mistakes in three tables: each is told, in the order of the file.
    const auto r = parseConfig("[[line]]\nname = \"L\"\nport = \"Com1\"\npoints = [\"D0\"]\n"
                               "[[line.point]]\nname = \"p\"\ndevice = \"D1\"\nscale = 0\n"
                               "[web]\ncert = \"c\"\n");
    QVERIFY(!r.config);
    // Comes before the indexed checks because a failed QCOMPARE ends the test, which keeps them
    // from reading past the end of the list.
    QCOMPARE(r.errors.size(), std::size_t(3));
    QCOMPARE(r.errors[0].line, 2);
    QCOMPARE(r.errors[1].line, 8);
    QCOMPARE(r.errors[2].line, 10);
}

// Other messages quote the value they refuse, as in "bad port 'Com11'". For a broker address with
// a user and password in it, that would put the password into the output, so the error gives the
// position and leaves the value out.
void TestGatewayConfig::passwordInBrokerNotEchoed()
{
    const auto r = parseConfig("[[line]]\nname = \"l\"\nport = \"Com1\"\npoints = [\"D0\"]\n"
                               "[publish]\nbroker = \"mqtt://gw:s3cret@h\"\ntopic = \"t\"\n");
    QVERIFY(!r.config);
    const std::string text = r.errorText("f");
    QVERIFY2(text.find("f:6:10: broker:") != std::string::npos, text.c_str());
    QVERIFY2(text.find("s3cret") == std::string::npos, text.c_str());
}

// A file that cannot be opened gives an ordinary error at 1:1, so a caller can print it like any
// mistake inside a file. The path in the text is the one handed to errorText.
void TestGatewayConfig::fileThatCannotBeRead()
{
    const auto r = readConfigFile("/nonexistent/plant.toml");
    QVERIFY(!r.config);
    QCOMPARE(r.errorText("/nonexistent/plant.toml"),
             std::string("/nonexistent/plant.toml:1:1: the file cannot be read\n"));
}

// Checks the summary in pieces, so that other parts of its wording may change. The 20 points are
// the 4 of "05:D200:4" and the 16 of "M0:16"; "reads only" and the 60 s come from defaults, as the
// file sets neither key.
void TestGatewayConfig::describesWhatWouldRun()
{
    const auto r = parseConfig("[[line]]\nname = \"l1\"\nport = \"/dev/ttyUSB0\"\n"
                               "points = [\"05:D200:4\", \"M0:16\"]\nshare = \"127.0.0.1:4001\"\n"
                               "interval_ms = 200\n[record]\nfile = \"r.db\"\n");
    QVERIFY(r.config);
    const std::string d = describe(*r.config);
    QVERIFY2(d.find("line l1: /dev/ttyUSB0 at 9600,N,8,1") != std::string::npos, d.c_str());
    QVERIFY2(d.find("20 points, every 200 ms") != std::string::npos, d.c_str());
    QVERIFY2(d.find("shared on 127.0.0.1:4001, reads only, a silent client closed after 60 s") !=
                 std::string::npos,
             d.c_str());
    QVERIFY2(d.find("record: r.db, on change") != std::string::npos, d.c_str());
}

// Uses real files because the fallback for the node's name needs a file name, which parseConfig is
// not given.
void TestGatewayConfig::sparkplugNodeAndItsName()
{
    // The text ends inside [sparkplug], so keys added behind it below belong to that table.
    const std::string text = "[[line]]\nname = \"l1\"\nport = \"Com1\"\npoints = [\"D0\"]\n"
                             "[sparkplug]\nbroker = \"mqtts://h\"\ngroup_id = \"plant\"\n"
                             "username = \"gw\"\npassword_file = \"/etc/pw\"\ncafile = \"ca\"\n"
                             "cert = \"c\"\nkey = \"k\"\n";
    QTemporaryDir dir;
    // Writes a file into the temporary folder and returns its full path. The QFile is closed, and
    // its data flushed, when the lambda ends, so the file is complete before readConfigFile opens
    // it. The folder is removed together with `dir` and has to outlive the reads.
    auto write = [&](const QString &name, const std::string &body) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(body.data(), qint64(body.size()));
        return dir.filePath(name).toStdString();
    };
    // Without edge_node the node is named after the file.
    const auto named = readConfigFile(write("hall-2.toml", text));
    QVERIFY(named.config && named.config->sparkplug);
    const SparkplugConfig &c = *named.config->sparkplug;
    QCOMPARE(c.edgeNode, std::string("hall-2"));
    QCOMPARE(c.groupId, std::string("plant"));
    QCOMPARE(c.username, std::string("gw"));
    QCOMPARE(c.passwordFile, std::string("/etc/pw"));
    QCOMPARE(c.cert, std::string("c"));
    QVERIFY(c.primaryHost.empty());
    // [sparkplug] has a broker of its own and does not bring a [publish] part into being.
    QVERIFY(!named.config->publish);
    // The node is shown as group and edge node: "plant" from the file's text and "hall-2" from its
    // name without the extension.
    QVERIFY2(describe(*named.config).find("sparkplug: mqtts://h as plant/hall-2") !=
                 std::string::npos,
             describe(*named.config).c_str());
    // A name of its own wins; a file's name that cannot be one is an error.
    const auto given =
        readConfigFile(write("x.toml", text + "edge_node = \"press\"\nprimary_host = \"scada\"\n"));
    QVERIFY(given.config);
    QCOMPARE(given.config->sparkplug->edgeNode, std::string("press"));
    QCOMPARE(given.config->sparkplug->primaryHost, std::string("scada"));
    // The name would be "a+b", and + is not allowed in a node's name. No key in the file is at
    // fault, so the error stands at 1:1 and asks for edge_node.
    const auto bad = readConfigFile(write("a+b.toml", text));
    QVERIFY(!bad.config);
    QVERIFY2(bad.errorText("a+b.toml").find("a+b.toml:1:1: [sparkplug] needs edge_node") !=
                 std::string::npos,
             bad.errorText("f").c_str());
}

// Follows groups from the file through pollGroups to the requests on the line, then checks the
// summary for a line that can keep up and for one that cannot.
void TestGatewayConfig::groupsOfALine()
{
    // max_request_ms must stand above [[line.point]], because below that header it would be read
    // as a key of the point. The point names its group before the group is declared, which is
    // allowed.
    const std::string file = "[[line]]\nname = \"l1\"\nport = \"Com1\"\npoints = [\"D0:64\"]\n"
                             "max_request_ms = 100\n"
                             "[[line.point]]\nname = \"alarm\"\ndevice = \"M100\"\n"
                             "group = \"alarms\"\n"
                             "[[line.group]]\nname = \"alarms\"\ninterval_ms = 200\n"
                             "points = [\"M0:16\"]\n";
    const auto r = parseConfig(file);
    QVERIFY2(r.config, r.errorText("f").c_str());
    const LineConfig &l = r.config->lines.at(0);
    std::string why;
    const auto groups = pollGroups(l, why);
    QVERIFY2(groups, why.c_str());
    QCOMPARE(groups->size(), std::size_t(2));
    // The line's own group comes first and has no name; the [[line.group]] tables follow it.
    const poll::PollGroup &own = groups->at(0), &alarms = groups->at(1);
    QVERIFY(own.name.empty());
    QCOMPARE(own.plan.points.size(), std::size_t(64));
    QCOMPARE(*own.interval, LinkTime{});
    QCOMPARE(alarms.name, std::string("alarms"));
    QCOMPARE(*alarms.interval, LinkTime(200ms));
    // 16 points from "M0:16" and the named point M100, which joined through its group key. The
    // next check shows that it is placed after the group's own runs.
    QCOMPARE(alarms.plan.points.size(), std::size_t(17));
    QCOMPARE(alarms.plan.points.back().address.name(), std::string("M100"));
    // No request of the line takes more than 100 ms on it, so the 64 words go in several.
    const LinkTime ch = l.serial.characterTime();
    QVERIFY(own.plan.requests.size() > 1);
    for (const auto &q : own.plan.requests)
        QVERIFY2(ch * q.lineChars <= 100ms, q.body.c_str());
    const std::string d = describe(*r.config);
    // Besides the point count, the summary has a part marked "uncut", which is expected here
    // because the limit split the requests. No warning may appear, as this line has time for its
    // groups.
    QVERIFY2(d.find("line l1: group alarms: 17 points") != std::string::npos, d.c_str());
    QVERIFY2(d.find("(uncut: ") != std::string::npos, d.c_str());
    QVERIFY2(d.find("warning") == std::string::npos, d.c_str());

    // A group of 64 words every 100 ms asks for more than the whole line.
    const auto over =
        parseConfig("[[line]]\nname = \"l1\"\nport = \"Com1\"\npoints = [\"D100:8\"]\n"
                    "[[line.group]]\nname = \"alarms\"\ninterval_ms = 1000\npoints = [\"M0:16\"]\n"
                    "[[line.group]]\nname = \"fast\"\ninterval_ms = 100\npoints = [\"D0:64\"]\n");
    // Asking for more than the line can carry is not an error: the file is accepted and the
    // trouble is told by describe. The 256 data characters of the 64 words alone take about 267
    // ms, against an interval of 100 ms.
    QVERIFY2(over.config, over.errorText("f").c_str());
    const std::string w = describe(*over.config);
    // The three pieces are searched separately because the text between them is not pinned down.
    // Both named groups must be listed, including alarms, which is slow and small.
    QVERIFY2(w.find("warning: line l1: the line is oversubscribed: alarms ") != std::string::npos &&
                 w.find(", fast ") != std::string::npos &&
                 w.find("the line's own group gets what is left") != std::string::npos,
             w.c_str());
}

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestGatewayConfig)
#include "tst_gateway_config.moc"
