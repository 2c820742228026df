// The raw TCP backend against the simulated station's TCP listener and against a tiny server
// that misbehaves as a device server can: it accepts and closes, accepts and says nothing, or is
// not there.
#include "link/exchange.h"
#include "link/netcommport.h"
#include "simprocess.h"
#include "tinyserver.h"

#include <QTest>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

// The request for D10, one word, and the station's answer 1234 (04D2), written out from the
// frame rules: the sum of "00FF04D2" and ETX is 1C9h.
const std::string kReadD10 = "00FFWR0D001001";
const std::string kD10Is1234 = "\x02"
                               "00FF04D2\x03"
                               "C9";

struct Opened {
    NetCommPort port;
    SteadyLinkClock clock;
    Link link{port, clock};
    explicit Opened(const QString &address, bool byPath = true)
    {
        if (byPath)
            port.setDevicePath(address.toStdString());
        port.setSettings("9600,N,8,1");
        link.setReplyLimit(300ms);
    }
    // One read of D10: whether the whole reply came, and what came.
    std::pair<bool, std::string> readD10()
    {
        link.ClearBuffers();
        const LinkTime sent = link.SendRequest(kReadD10);
        const bool whole = link.WaitReply(sent, link.protocol().wordReadWait(4));
        return {whole, link.takeReply()};
    }
    // The same against a server that closes: what was said of the closed connection, by the
    // send that found it closed, or after the wait that it ended.
    QString readD10Closed()
    {
        try {
            const auto [whole, got] = readD10();
            if (whole || !got.empty())
                return "answered";
        } catch (const PortError &e) {
            return e.what();
        }
        return QString::fromStdString(port.failure());
    }
};

} // namespace

class TestNetCommPort : public QObject {
    Q_OBJECT
private slots:
    void exchangesWithTheStation();
    void takenOverConnectionIsMadeAgain();
    void serverThatFails_data();
    void serverThatFails();
    void comNumberMapsToAnAddress();
    void connectTimeOut();
};

void TestNetCommPort::exchangesWithTheStation()
{
    SimProcess sim(SimProcess::Tcp{}, {"--set", "D10=1234"});
    QVERIFY(sim.isReady());
    QVERIFY(sim.link().startsWith("tcp://127.0.0.1:"));
    Opened o(sim.link());
    o.port.setPortOpen(true);
    QVERIFY(o.port.portOpen());
    for (int i = 0; i < 3; ++i)
        QCOMPARE(o.readD10(), std::make_pair(true, kD10Is1234));
    // A write and its acknowledgement, then the value read back.
    o.link.ClearBuffers();
    const LinkTime sent = o.link.SendRequest("00FFWW0D00100104D3");
    QVERIFY(o.link.WaitReply(sent, o.link.protocol().writeWait()));
    QCOMPARE(o.link.takeReply(), std::string("\x06"
                                             "00FF"));
    QCOMPARE(sim.command("get D10"), QString("ok D10=1235"));
}

void TestNetCommPort::takenOverConnectionIsMadeAgain()
{
    // The station serves one client at a time; a second one takes the line over, which closes
    // the first connection as a device server does. The first client's next request connects
    // again and is answered.
    SimProcess sim(SimProcess::Tcp{}, {"--set", "D10=1234"});
    Opened first(sim.link());
    first.port.setPortOpen(true);
    QCOMPARE(first.readD10(), std::make_pair(true, kD10Is1234));
    {
        Opened second(sim.link());
        second.port.setPortOpen(true);
        QCOMPARE(second.readD10(), std::make_pair(true, kD10Is1234));
    }
    QCOMPARE(first.readD10(), std::make_pair(true, kD10Is1234));
    QVERIFY(first.port.failure().empty());
}

void TestNetCommPort::serverThatFails_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected"); // in the open failure, or in failure() after the wait
    QTest::newRow("not there") << -1 << "the connection was refused";
    QTest::newRow("accepts and closes")
        << int(TinyServer::Mode::Close) << "the other end closed the connection";
    QTest::newRow("accepts and says nothing") << int(TinyServer::Mode::Silent) << "";
}

void TestNetCommPort::serverThatFails()
{
    QFETCH(int, kind);
    QFETCH(QString, expected);
    std::unique_ptr<TinyServer> server;
    if (kind >= 0)
        server = std::make_unique<TinyServer>(TinyServer::Mode(kind));
    const ClosedPort closed;
    const QString address = server ? server->address() : closed.address();
    Opened o(address);
    if (!server) {
        try {
            o.port.setPortOpen(true);
            QFAIL("opened a port where nothing listens");
        } catch (const PortError &e) {
            QCOMPARE(QString(e.what()), address + ": " + expected +
                                            ": nothing listens there (check the device server, "
                                            "its address and the port of its raw TCP mode).");
        }
        QVERIFY(!o.port.portOpen());
        return;
    }
    o.port.setPortOpen(true);
    QTRY_COMPARE(server->accepted(), 1);
    if (expected.isEmpty()) {
        // Silent: the request arrives, the wait runs out, and the connection stays as it was.
        QCOMPARE(o.readD10(), std::make_pair(false, std::string()));
        QTRY_VERIFY(server->received() > 0);
        QCOMPARE(o.port.failure(), std::string());
        QCOMPARE(server->accepted(), 1);
    } else {
        QCOMPARE(o.readD10Closed(), address + ": " + expected + ".");
        // The next request connects again, and meets the same end.
        QCOMPARE(o.readD10Closed(), address + ": " + expected + ".");
        QTRY_VERIFY(server->accepted() >= 2);
    }
    QVERIFY(o.port.portOpen());
}

void TestNetCommPort::comNumberMapsToAnAddress()
{
    // ComN names the device server through ORVANE_COM<N>, and the failure says which ComN it was.
    const ClosedPort closed;
    const QString address = closed.address();
    qputenv("ORVANE_COM7", address.toUtf8());
    Opened o(address, false);
    o.port.setCommPort(7);
    QCOMPARE(o.port.deviceName(7), address.toStdString());
    try {
        o.port.setPortOpen(true);
        QFAIL("opened a port where nothing listens");
    } catch (const PortError &e) {
        QVERIFY2(QString(e.what()).startsWith("Com7 (" + address + "): the connection was refused"),
                 e.what());
    }
    qputenv("ORVANE_COM7", "tcp://127.0.0.1:65536");
    try {
        o.port.setPortOpen(true);
        QFAIL("opened a port out of range");
    } catch (const PortError &e) {
        QCOMPARE(QString(e.what()), QString("Com7 (tcp://127.0.0.1:65536): bad address "
                                            "'tcp://127.0.0.1:65536': port 65536 is out of range "
                                            "(1 to 65535)."));
    }
    qunsetenv("ORVANE_COM7");
}

void TestNetCommPort::connectTimeOut()
{
    // A server that never takes the connection: the open gives up at the connect time-out.
    TinyServer server(TinyServer::Mode::Full);
    Opened o(server.address());
    o.port.setConnectTimeout(200ms);
    try {
        o.port.setPortOpen(true);
        QFAIL("opened a port whose connection was never made");
    } catch (const PortError &e) {
        QCOMPARE(QString(e.what()), server.address() +
                                        ": no connection within 200 ms (check the network and "
                                        "the device server).");
    }
    QVERIFY(!o.port.portOpen());
}

QTEST_MAIN(TestNetCommPort)
#include "tst_netcommport.moc"
