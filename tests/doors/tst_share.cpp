#include "doors/share.h"
#include "errandrunner.h"
#include "fakeport.h"
#include "programrun.h"
#include "simport.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

#include <future>
#include <memory>
#include <mutex>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// The line: the in-process station on the fake port, its run loop serving errands with one
// request of its own (a read of D0) before each, and the share in front of it.
struct Rig {
    test::FakeClock clock;
    test::FakePort port{clock};
    test::SimLine sim{port, clock};
    poll::ErrandQueue queue;
    std::mutex logMutex;
    QStringList logs;
    std::unique_ptr<doors::ShareServer> share;
    std::unique_ptr<test::ErrandRunner> runner;

    explicit Rig(doors::ShareOptions options = {})
    {
        sim.station().set("D10=0x1234");
        sim.station().set("D20=0x42");
        share =
            std::make_unique<doors::ShareServer>("line1", device::Series::FX3U, wire::Protocol{},
                                                 queue, options, [this](const std::string &line) {
                                                     std::lock_guard lock(logMutex);
                                                     logs << QString::fromStdString(line);
                                                 });
        std::string why;
        if (!share->start(why))
            qFatal("share: %s", why.c_str());
        runner = std::make_unique<test::ErrandRunner>(
            queue, test::ErrandRunner::over(port, clock), [](Link &link) {
                link.exchange("00", wire::Protocol{}.body("00", wire::Command::WordRead, "D000001"),
                              4);
            });
    }
    ~Rig()
    {
        share->stop();
        runner->stop();
    }
    // What went out on the line (after the runner has stopped).
    QStringList sent()
    {
        runner->stop();
        QStringList out;
        for (const std::string &t : runner->trace())
            if (t[0] == '>')
                out << QString::fromStdString(t.substr(1));
        return out;
    }
    QString log()
    {
        std::lock_guard lock(logMutex);
        return logs.join('\n');
    }
};

struct Client {
    QTcpSocket socket;
    explicit Client(int port)
    {
        socket.connectToHost("127.0.0.1", quint16(port));
        if (!socket.waitForConnected(5000))
            qFatal("no connection to the share");
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.waitForBytesWritten(5000);
    }
    // Reads until n bytes are in or 5 s have passed (a failing test, not a fixed wait).
    QByteArray read(int n)
    {
        QByteArray got;
        while (got.size() < n && (socket.bytesAvailable() || socket.waitForReadyRead(5000)))
            got += socket.readAll();
        return got;
    }
    // The state is looked at first because waitForDisconnected() returns false on a socket that is
    // already unconnected.
    bool closedByPeer()
    {
        return socket.state() == QAbstractSocket::UnconnectedState ||
               socket.waitForDisconnected(5000);
    }
};

// The literals are split after \x05 and \x03 because a hex digit follows, which would otherwise
// become part of the escape.
const QByteArray kOwn = "\x05"
                        "00FFWR0D0000012A";
const QByteArray kReadD10 = "\x05"
                            "00FFWR0D0010012B";
// The sum of a reply takes in ETX but not STX: 00FF1234 adds up to 1B6h, and 03h more makes 1B9h,
// so B9.
const QByteArray kD10Reply = "\x02"
                             "00FF1234\x03"
                             "B9";
const QByteArray kReadD20 = "\x05"
                            "00FFWR0D0020012C";
const QByteArray kD20Reply = "\x02"
                             "00FF0042\x03"
                             "B5";

} // namespace

class TestShare : public QObject {
    Q_OBJECT
private slots:
    void twoClientsBetweenTheLinesOwnRequests();
    void silentStationAnswersNothing();
    void cutOffAndGarbageClientsAreDropped();
    void changesOfThePlc_data();
    void changesOfThePlc();
    void wrongSumNeverReachesTheLine();
    void clientsOverTheLimitAreRefused();
    void silenceClosesAClientItsAgeDoesNot();
    void acceptedSocketsKeepAlive();
    void stopEndsAWaitOnTheLine();
};

// Two client requests make four frames: own, errand, own, errand. Which client is served first is
// not fixed, so the two errands are sorted before they are compared.
void TestShare::twoClientsBetweenTheLinesOwnRequests()
{
    Rig rig;
    Client a(rig.share->port());
    Client b(rig.share->port());
    a.send(kReadD10);
    b.send(kReadD20);
    QCOMPARE(a.read(kD10Reply.size()), kD10Reply);
    QCOMPARE(b.read(kD20Reply.size()), kD20Reply);
    // Each errand went out after one of the line's own requests, whole and alone.
    const QStringList sent = rig.sent();
    QCOMPARE(sent.size(), 4);
    QCOMPARE(sent[0], QString(kOwn));
    QCOMPARE(sent[2], QString(kOwn));
    QStringList errands{sent[1], sent[3]};
    errands.sort();
    QCOMPARE(errands, (QStringList{QString(kReadD10), QString(kReadD20)}));
}

void TestShare::silentStationAnswersNothing()
{
    Rig rig;
    Client a(rig.share->port());
    // Station 05 is not on the line; its request and the next one go out in order, and the
    // client gets only the second reply.
    a.send("\x05"
           "05FFWR0D00100130" +
           kReadD10);
    QCOMPARE(a.read(kD10Reply.size()), kD10Reply);
    QVERIFY(!a.socket.waitForReadyRead(100)); // nothing more behind it
    // The unanswered request was sent too: own, station 05, own, D10.
    QCOMPARE(rig.sent().size(), 4);
}

void TestShare::cutOffAndGarbageClientsAreDropped()
{
    doors::ShareOptions options;
    options.replyLimit = 300ms;
    Rig rig(options);
    Client cut(rig.share->port());
    Client garbage(rig.share->port());
    Client flood(rig.share->port());
    Client good(rig.share->port());
    cut.send("\x05"
             "00FFWR0D00");
    garbage.send("hello\r\n");
    flood.send(kReadD10.repeated(100)); // far more ahead of its answers than the share keeps
    good.send(kReadD10);
    QCOMPARE(good.read(kD10Reply.size()), kD10Reply);
    QVERIFY(garbage.closedByPeer());
    QVERIFY(cut.closedByPeer());
    QVERIFY(flood.closedByPeer());
    // The one that stays is served on after the others went.
    good.send(kReadD20);
    QCOMPARE(good.read(kD20Reply.size()), kD20Reply);
    QVERIFY(rig.log().contains("not finished within the reply limit"));
    QVERIFY(rig.log().contains("not a request frame"));
    QVERIFY(rig.log().contains("more requests sent ahead than the share keeps"));
    QCOMPARE(rig.share->figures().dropped, std::uint64_t(3));
    for (const QString &frame : rig.sent())
        QVERIFY2(frame == QString(kOwn) || frame == QString(kReadD10) || frame == QString(kReadD20),
                 qPrintable(frame));
}

// Each change is tried with writes off and on. The after column is the device's value at the end:
// D10 keeps 1234h from the Rig when refused and becomes 5 when allowed. An empty device marks the
// remote stop, which is judged by whether the station still runs.
void TestShare::changesOfThePlc_data()
{
    QTest::addColumn<bool>("writes");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("device");
    QTest::addColumn<qint64>("after");
    const QByteArray ww = "\x05"
                          "00FFWW0D0010010005F5";
    const QByteArray bw = "\x05"
                          "00FFBW0M000001154";
    const QByteArray rs = "\x05"
                          "00FFRS0C1";
    const QByteArray refused = "\x15"
                               "00FF7E";
    const QByteArray ack = "\x06"
                           "00FF";
    QTest::newRow("refused 00FFWW0D0010010005") << false << ww << refused << "D10" << 0x1234LL;
    QTest::newRow("refused 00FFBW0M0000011") << false << bw << refused << "M0" << 0LL;
    QTest::newRow("refused 00FFRS0") << false << rs << refused << "" << 0LL;
    QTest::newRow("allowed 00FFWW0D0010010005") << true << ww << ack << "D10" << 5LL;
    QTest::newRow("allowed 00FFBW0M0000011") << true << bw << ack << "M0" << 1LL;
    QTest::newRow("allowed 00FFRS0") << true << rs << ack << "" << 0LL;
}

void TestShare::changesOfThePlc()
{
    QFETCH(bool, writes);
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, reply);
    QFETCH(QString, device);
    QFETCH(qint64, after);
    doors::ShareOptions options;
    options.writes = writes;
    Rig rig(options);
    Client a(rig.share->port());
    a.send(frame);
    QCOMPARE(a.read(reply.size()), reply);
    // A read behind it shows the line is still served, and orders the checks after the write.
    a.send(kReadD10);
    a.read(kD10Reply.size());
    const QStringList sent = rig.sent();
    QCOMPARE(sent.contains(QString(frame)), writes);
    if (!device.isEmpty())
        QCOMPARE(*rig.sim.station().get(device.toStdString()), after);
    else
        QCOMPARE(rig.sim.station().running(), !writes);
    QCOMPARE(rig.log().contains("refused"), !writes);
}

void TestShare::wrongSumNeverReachesTheLine()
{
    doors::ShareOptions options;
    options.writes = true;
    Rig rig(options);
    Client a(rig.share->port());
    a.send("\x05"
           "00FFWW0D0010010005F6");
    QCOMPARE(a.read(7), QByteArray("\x15"
                                   "00FF02"));
    a.send(kReadD10);
    QCOMPARE(a.read(kD10Reply.size()), kD10Reply);
    QCOMPARE(rig.sent().size(), 2);
}

void TestShare::clientsOverTheLimitAreRefused()
{
    doors::ShareOptions options;
    options.door.maxClients = 2;
    Rig rig(options);
    Client a(rig.share->port());
    Client b(rig.share->port());
    for (Client *c : {&a, &b}) {
        c->send(kReadD10);
        QCOMPARE(c->read(kD10Reply.size()), kD10Reply);
    }
    Client over(rig.share->port());
    QVERIFY(over.closedByPeer());
    QVERIFY(rig.log().contains("refused, 2 clients already"));
    QCOMPARE(rig.share->figures().refused, std::uint64_t(1));
    QCOMPARE(rig.share->figures().open, std::uint64_t(2));
    // A client that leaves gives its place to the next.
    a.socket.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(rig.log().count(": closed") == 1, 5000);
    Client next(rig.share->port());
    next.send(kReadD20);
    QCOMPARE(next.read(kD20Reply.size()), kD20Reply);
    b.send(kReadD20);
    QCOMPARE(b.read(kD20Reply.size()), kD20Reply);
}

void TestShare::silenceClosesAClientItsAgeDoesNot()
{
    doors::ShareOptions options;
    options.door.idleTimeout = 1s;
    Rig rig(options);
    Client talking(rig.share->port());
    Client silent(rig.share->port());
    // The talking client asks on and on, until it has been connected for twice the idle time
    // after the silent one went: only silence counts, not how long a client has been there.
    QElapsedTimer sinceSilentWent;
    int answered = 0;
    while (!sinceSilentWent.isValid() || sinceSilentWent.elapsed() < 2000) {
        talking.send(kReadD10);
        if (talking.read(kD10Reply.size()) != kD10Reply)
            QFAIL(qPrintable("no answer after " + QString::number(answered) + "\n" + rig.log()));
        ++answered;
        if (!sinceSilentWent.isValid()) {
            if (silent.socket.state() != QAbstractSocket::UnconnectedState)
                silent.socket.waitForDisconnected(0);
            if (silent.socket.state() == QAbstractSocket::UnconnectedState)
                sinceSilentWent.start();
        }
    }
    QCOMPARE(talking.socket.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(rig.log().count("closed: silent for 1 s"), 1);
    QCOMPARE(rig.share->figures().silent, std::uint64_t(1));
}

void TestShare::acceptedSocketsKeepAlive()
{
    Rig rig;
    Client a(rig.share->port());
    a.send(kReadD10); // answered: accepted and set up
    QCOMPARE(a.read(kD10Reply.size()), kD10Reply);
    const test::ProgramRun ss =
        test::runProgram("ss", {"-tnoH", "state", "established",
                                "( sport = :" + QString::number(rig.share->port()) + " )"});
    QCOMPARE(ss.status, 0);
    QVERIFY2(ss.out.contains("keepalive"), qPrintable(ss.out));
}

void TestShare::stopEndsAWaitOnTheLine()
{
    // A line that never serves its queue: the client's request waits on it until the stop.
    poll::ErrandQueue queue;
    doors::ShareServer share("line1", device::Series::FX3U, wire::Protocol{}, queue, {},
                             [](const std::string &) {});
    std::string why;
    QVERIFY2(share.start(why), why.c_str());
    Client a(share.port());
    a.send(kReadD10);
    QTRY_COMPARE_WITH_TIMEOUT(queue.size(), std::size_t(1), 5000);
    auto stopped = std::async(std::launch::async, [&] { share.stop(); });
    const bool ended = stopped.wait_for(5s) == std::future_status::ready;
    if (!ended)
        queue.close(); // answers the errand, so that the failure is reported rather than hung
    QVERIFY(ended);
    QVERIFY(a.closedByPeer());
}

// The sockets need an application object, but no GUI.
QTEST_GUILESS_MAIN(TestShare)
#include "tst_share.moc"
