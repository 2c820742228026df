// Endpoints as typed: device servers, brokers and addresses to listen on, read by the one parser.

#include "link/endpoint.h"

#include <QTest>

using namespace orvane;

// Lets a Scheme travel in a test table's column, from addColumn<Scheme> to QFETCH.
Q_DECLARE_METATYPE(Scheme)

class TestEndpoint : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs each _data slot with its test by name, and runs the test once for every row.
    void parse_data();
    void parse();
    void loopback_data();
    void loopback();
};

void TestEndpoint::loopback_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("127.1.2.3") << "127.1.2.3" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("0.0.0.0") << "0.0.0.0" << false;
    QTest::newRow("::") << "::" << false;
    QTest::newRow("10.1.2.3") << "10.1.2.3" << false;
    QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
    QTest::newRow("::ffff:10.0.0.1") << "::ffff:10.0.0.1" << false;
    // A name that begins like a loopback address is not one by its text.
    QTest::newRow("127.0.0.1.invalid") << "127.0.0.1.invalid" << false;
    QTest::newRow("127.x") << "127.x" << false;
    QTest::newRow("empty") << "" << false;
#ifndef _WIN32
    // A name is what it resolves to: here the hosts file's localhost.
    QTest::newRow("localhost") << "localhost" << true;
#endif
}

void TestEndpoint::loopback()
{
    QFETCH(QString, host);
    QFETCH(bool, loopback);
    // The same answer is wanted from the host's text and, below, from the parsed endpoint.
    QCOMPARE(isLoopback(host.toStdString()), loopback);
    std::string why;
    // A host with colons needs brackets, as ::1 becomes [::1]:0, or its last group could not be
    // told from the port. Port 0 passes because anyPort is true here.
    const auto e =
        parseEndpoint((host.contains(':') ? "[" + host + "]" : host).toStdString() + ":0",
                      {Scheme::None, "address", 0, true}, why);
    // A host that the parser refuses gets only the first check.
    if (e)
        QCOMPARE(isLoopback(*e), loopback);
}

void TestEndpoint::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Scheme>("scheme");
    QTest::addColumn<bool>("anyPort");
    QTest::addColumn<int>("defaultPort");
    QTest::addColumn<QString>("endpoint"); // text() of the result; empty: refused
    QTest::addColumn<int>("userInfo");     // 0 none, 1 a user, 2 a user and a password
    QTest::addColumn<QString>("why");      // part of the reason when refused
    const auto T = Scheme::Tcp, M = Scheme::Mqtt, N = Scheme::None;
    QTest::newRow("tcp://10.0.0.5:4001")
        << "tcp://10.0.0.5:4001" << T << false << 0 << "tcp://10.0.0.5:4001" << 0 << "";
    QTest::newRow("TCP:// in another case")
        << "TCP://plc-gw_1:4001" << T << false << 0 << "tcp://plc-gw_1:4001" << 0 << "";
    QTest::newRow("tcp IPv6") << "tcp://[fe80::1]:502" << T << false << 0 << "tcp://[fe80::1]:502"
                              << 0 << "";
    QTest::newRow("HOST:PORT on any port")
        << "127.0.0.1:0" << N << true << 0 << "127.0.0.1:0" << 0 << "";
    QTest::newRow("HOST:PORT IPv6") << "[::1]:1502" << N << false << 0 << "[::1]:1502" << 0 << "";
    QTest::newRow("HOST:PORT port 0 where it must be given")
        << "127.0.0.1:0" << N << false << 0 << "" << 0
        << "bad X '127.0.0.1:0': port 0 is out of range (1 to 65535)";
    QTest::newRow("a scheme where none is taken")
        << "tcp://h:4001" << N << true << 0 << "" << 0 << "give HOST:PORT";
    QTest::newRow("no scheme where tcp:// is wanted")
        << "h:4001" << T << false << 0 << "" << 0 << "give tcp://HOST:PORT";
    // The host keeps its capitals, while the scheme is written in lower case, as the next row
    // shows. That row also loses its trailing slash.
    QTest::newRow("mqtts:// default port")
        << "mqtts://Broker.plant" << M << false << 8883 << "mqtts://Broker.plant:8883" << 0 << "";
    QTest::newRow("MQTT:// in another case")
        << "MQTT://h/" << M << false << 1883 << "mqtt://h:1883" << 0 << "";
    // The result's text leaves the user out; parse() checks the user through the endpoint's own
    // fields.
    QTest::newRow("broker with a user")
        << "mqtt://plant@h:1884" << M << false << 1883 << "mqtt://h:1884" << 1 << "";
    QTest::newRow("broker with a user and a password")
        << "mqtt://plant:secret@[::1]" << M << false << 1883 << "mqtt://[::1]:1883" << 2 << "";
    // The reason quotes what was typed, so the password has to be replaced by *** while the user
    // stays readable.
    QTest::newRow("a refused broker with a password does not show it")
        << "mqtt://plant:secret@h:99999" << M << false << 1883 << "" << 0
        << "'mqtt://plant:***@h:99999': port 99999 is out of range";
    QTest::newRow("user information on a device server")
        << "tcp://plant@h:4001" << T << false << 0 << "" << 0 << "with a host name or address";
    QTest::newRow("IPv6 unclosed")
        << "[::1:1502" << N << false << 0 << "" << 0 << "an IPv6 address ends with ']'";
    QTest::newRow("a letter in the port")
        << "tcp://h:12a" << T << false << 0 << "" << 0 << "the port is a number (1 to 65535)";
    // 99999999999 does not fit in a 32-bit int, whose largest value is 2147483647. It must still
    // be reported as out of range, not wrap to some other port.
    QTest::newRow("a port past every int")
        << "tcp://h:99999999999" << T << false << 0 << "" << 0 << "is out of range (1 to 65535)";
    QTest::newRow("no port") << "tcp://h" << T << false << 0 << "" << 0
                             << "the port number is missing (tcp://HOST:PORT)";
    QTest::newRow("an empty port")
        << "h:" << N << false << 0 << "" << 0 << "the port number is missing";
}

void TestEndpoint::parse()
{
    QFETCH(QString, text);
    QFETCH(Scheme, scheme);
    QFETCH(bool, anyPort);
    QFETCH(int, defaultPort);
    QFETCH(QString, endpoint);
    QFETCH(int, userInfo);
    QFETCH(QString, why);
    std::string reason;
    const auto e = parseEndpoint(text.toStdString(), {scheme, "X", defaultPort, anyPort}, reason);
    // Checked before the rows part ways, so it holds for accepted and refused texts alike.
    QVERIFY(!QString::fromStdString(reason).contains("secret"));
    if (endpoint.isEmpty()) {
        QVERIFY(!e);
        QVERIFY2(QString::fromStdString(reason).contains(why), reason.c_str());
        // A refused row ends here, because there is no endpoint to read below.
        return;
    }
    QVERIFY2(e, reason.c_str());
    QCOMPARE(QString::fromStdString(e->text()), endpoint);
    // The count in userInfo is cumulative: 1 sets userGiven alone, 2 sets both flags.
    QCOMPARE(e->userGiven, userInfo >= 1);
    QCOMPARE(e->passwordGiven, userInfo == 2);
    if (userInfo >= 1)
        QCOMPARE(e->user, std::string("plant"));
}

QTEST_APPLESS_MAIN(TestEndpoint)
#include "tst_endpoint.moc"
