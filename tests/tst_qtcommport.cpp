/*
 * Runs a Link and its QtCommPort over a pseudo-terminal, where the test itself answers as the far
 * end. Before each test a new pair is made and its slave path put in an environment variable, so
 * that port number 3 leads to it. Requests are then read and replies written on the master
 * descriptor, while the slave descriptor stays open in the test to read back the line settings the
 * port applied. Time limits are measured on the real clock.
 */
#include "link/exchange.h"
#include "link/qtcommport.h"

#include <QTest>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace orvane;
using namespace std::chrono_literals;

// The Qt Serial Port backend against a real pseudo-terminal pair: this process plays the station
// on the master side.
class TestQtCommPort : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void exchangeOverPseudoTerminal();
    void missingDeviceNamesIt();
    void comNamesFollowTheEnvironment();
    void devicePathReplacesThePortNumber();
    void closedPeerEndsWaitsWithoutSpinning();

private:
    std::string readMaster(std::size_t n);
    int master = -1;
    int slave = -1;
    std::string slavePath;
};

void TestQtCommPort::init()
{
    char name[256];
    termios raw{};
    // Raw mode keeps the terminal layer from echoing, from waiting for a line end and from acting
    // on control characters, so bytes such as 02 and 03 pass as data.
    cfmakeraw(&raw);
    QVERIFY(openpty(&master, &slave, name, &raw, nullptr) == 0);
    slavePath = name;
    qputenv("ORVANE_COM3", QByteArray::fromStdString(slavePath));
}

void TestQtCommPort::cleanup()
{
    // A test that closes a descriptor itself sets it to -1, which keeps it from being closed twice
    // here.
    if (master >= 0)
        ::close(master);
    if (slave >= 0)
        ::close(slave);
    master = slave = -1;
    qunsetenv("ORVANE_COM3");
}

// Collects until n bytes are in or three seconds are over and returns what came, so a missing byte
// fails the caller's comparison instead of hanging the test. It can return more than n, as one
// read takes up to 256.
std::string TestQtCommPort::readMaster(std::size_t n)
{
    std::string got;
    QDeadlineTimer deadline(3000);
    while (got.size() < n && !deadline.hasExpired()) {
        pollfd p{master, POLLIN, 0};
        // Waits in steps of 100 ms, so the deadline is looked at again even when nothing arrives.
        if (::poll(&p, 1, 100) > 0) {
            char buf[256];
            ssize_t r = ::read(master, buf, sizeof buf);
            if (r > 0)
                got.append(buf, static_cast<std::size_t>(r));
        }
    }
    return got;
}

void TestQtCommPort::exchangeOverPseudoTerminal()
{
    QtCommPort port;
    SteadyLinkClock clock;
    Link link(port, clock);
    port.setCommPort(3);
    port.setSettings("9600,N,8,1");
    port.setPortOpen(true);
    QVERIFY(port.portOpen());

    // Line settings belong to the terminal and not to a descriptor, so the test's own slave
    // descriptor shows what the port has set.
    termios t{};
    QVERIFY(tcgetattr(slave, &t) == 0);
    QCOMPARE(cfgetospeed(&t), speed_t(B9600));
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QVERIFY(!(t.c_cflag & PARENB));
    QVERIFY(!(t.c_cflag & CSTOPB));
    QVERIFY(!(t.c_cflag & CRTSCTS));

    link.ClearBuffers();
    LinkTime sent = link.SendRequest("00FFWR0D001001");
    // 17 bytes: the 05, 14 characters and two sum digits. The 14 characters add up to 32B hex, of
    // which 2B is sent. The literal is split after \x05 because the escape would otherwise take in
    // the hex digits that follow.
    QCOMPARE(readMaster(17), std::string("\x05"
                                         "00FFWR0D0010012B"));
    // 12 bytes, the count waited for below. The sum runs from the first 0 through the 03: 1B9 hex,
    // sent as B9.
    const std::string reply = "\x02"
                              "00FF0064\x03"
                              "B9";
    QCOMPARE(::write(master, reply.data(), reply.size()), ssize_t(reply.size()));
    QVERIFY(link.WaitReply(sent, WaitRule::exactly(12)));
    QVERIFY(clock.now() - sent < 500ms);
    QCOMPARE(link.takeReply(), reply);

    // A reply that never completes ends at the one-second limit, not before and not much after.
    sent = link.SendRequest("00FFWR0D001001");
    QCOMPARE(::write(master, reply.data(), 5), ssize_t(5));
    QVERIFY(!link.WaitReply(sent, WaitRule::exactly(12)));
    LinkTime waited = clock.now() - sent;
    QVERIFY2(waited > 1s && waited < 1s + 50ms, qPrintable(QString::number(waited.count())));
}

void TestQtCommPort::missingDeviceNamesIt()
{
    qputenv("ORVANE_COM4", "/dev/orvane-no-such-device");
    QtCommPort port;
    port.setCommPort(4);
    try {
        port.setPortOpen(true);
        QFAIL("open of a missing device succeeded");
    } catch (const PortError &e) {
        QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.contains("Com4") && text.contains("/dev/orvane-no-such-device"), e.what());
    }
    QVERIFY(!port.portOpen());
    qunsetenv("ORVANE_COM4");
}

void TestQtCommPort::comNamesFollowTheEnvironment()
{
    qunsetenv("ORVANE_COM10");
    // Com numbers start at 1 and ttyS numbers at 0, so without a variable Com10 is ttyS9.
    QCOMPARE(comDeviceName(10), std::string("/dev/ttyS9"));
    qputenv("ORVANE_COM10", "/dev/ttyUSB0");
    QCOMPARE(comDeviceName(10), std::string("/dev/ttyUSB0"));
    qunsetenv("ORVANE_COM10");
}

void TestQtCommPort::devicePathReplacesThePortNumber()
{
    QtCommPort port;
    port.setDevicePath(slavePath);
    // Set after the path on purpose: a later port number must not displace it.
    port.setCommPort(7);
    QCOMPARE(port.deviceName(7), slavePath);
    // Reopened at another setting, as a search through the line settings does.
    port.setSettings("19200,N,8,2");
    port.setPortOpen(true);
    termios t{};
    QVERIFY(tcgetattr(slave, &t) == 0);
    QCOMPARE(cfgetospeed(&t), speed_t(B19200));
    QVERIFY(t.c_cflag & CSTOPB);
    port.setPortOpen(false);
    // A pseudo-terminal keeps 8 data bits and no parity whatever it is told: such a setting is
    // refused at the open, with the device named.
    port.setSettings("9600,E,7,1");
    try {
        port.setPortOpen(true);
        QFAIL("a pseudo-terminal took 7 data bits and even parity");
    } catch (const PortError &e) {
        QVERIFY2(QString::fromUtf8(e.what()).startsWith(QString::fromStdString(slavePath)),
                 e.what());
    }
    QVERIFY(!port.portOpen());

    // A path that names nothing is named in the message, with no port number or variable that
    // would not apply to it.
    port.setDevicePath("/dev/orvane-no-such-path");
    try {
        port.setPortOpen(true);
        QFAIL("open of a missing device succeeded");
    } catch (const PortError &e) {
        const QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.startsWith("/dev/orvane-no-such-path: no such device"), e.what());
        QVERIFY2(!text.contains("Com7") && !text.contains("ORVANE_COM"), e.what());
    }
}

void TestQtCommPort::closedPeerEndsWaitsWithoutSpinning()
{
    QtCommPort port;
    SteadyLinkClock clock;
    Link link(port, clock);
    port.setCommPort(3);
    port.setPortOpen(true);
    ::close(master); // the station end goes away, as an unplugged adapter does
    master = -1;
    ::close(slave);
    slave = -1;
    std::clock_t cpu0 = std::clock();
    // Taken before the send, whose own time is lost if it throws.
    LinkTime start = clock.now();
    // The send may fail or not once the peer is gone; both are accepted, as only the wait after it
    // is under test.
    try {
        link.SendRequest("00FFWR0D001001");
    } catch (const PortError &) {
    }
    QVERIFY(!link.WaitReply(start, WaitRule::exactly(12)));
    LinkTime waited = clock.now() - start;
    QVERIFY(waited > 1s && waited < 1s + 100ms);
    // std::clock counts processor time, not elapsed time: a wait that spun through its second
    // would use about 1 s of it, a sleeping one next to none.
    double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    QVERIFY2(cpu < 0.5, qPrintable(QString("the wait used %1 s of CPU").arg(cpu)));
}

QTEST_GUILESS_MAIN(TestQtCommPort)
#include "tst_qtcommport.moc"
