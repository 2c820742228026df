/*
 * Drives the Modbus TCP server end to end, with real client sockets on one side and a simulated
 * station on a serial line on the other. Each test builds its own Rig, sends requests through
 * libmodbus, a raw socket or the mbpoll program, and judges the result by the answer, by the
 * device values the simulator holds and by the server's log. The server and the runner share one
 * errand queue, and the server's log lines reach the tests through a list guarded by a mutex. The
 * Rig must outlive the client threads that use it.
 */
#include "doors/modbusserver.h"
#include "errandrunner.h"
#include "programrun.h"
#include "simprocess.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// The simulated station program on a pseudo-terminal (stations 00 and 05), the line's run loop
// on the real serial backend, and the Modbus server in front of it.
struct Rig {
    // Declared first because the runner's initialiser asks it for its link. Members are destroyed
    // in reverse order, so the simulator is also the last to go.
    test::SimProcess sim{{"--station", "00,05", "--set", "D100=1234", "--set", "D101=5678", "--set",
                          "C200=123456", "--set", "M3=1", "--set", "X7=1", "--set", "05:D100=55"}};
    poll::ErrandQueue queue;
    test::ErrandRunner runner{queue,
                              test::ErrandRunner::serial(sim.link().toStdString(), {}, 500ms)};
    // Guards logs, which the server's log callback appends to and log() reads.
    std::mutex logMutex;
    QStringList logs;
    // Held by pointer because the options have to be filled in before the server can be built.
    std::unique_ptr<modbus::Server> server;

    // Eight clients and 60 s of idle time keep the limits out of the way of the ordinary tests.
    // The tests of the limits pass 1 client or 300 ms instead.
    explicit Rig(std::size_t maxClients = 8, std::chrono::milliseconds idle = 60s)
    {
        modbus::ServerOptions options;
        std::string why;
        // The runs are D100 to D109 and M0 to M15 of station 00. Tests write at 109 and at 16 to
        // step just past their ends, so a change here moves those edges.
        options.writable = *modbus::Writable::parse({"00:D100:10", "00:M0:16"}, why);
        options.door.maxClients = maxClients;
        options.door.idleTimeout = idle;
        // With the idle time at 60 s, this shorter limit is what gets a client with a half-sent
        // frame closed within the 5 s that badClientsAreClosedAlone waits.
        options.frameLimit = 300ms;
        server = std::make_unique<modbus::Server>("line1", device::Series::FX3U, wire::Protocol{},
                                                  queue, options, [this](const std::string &line) {
                                                      std::lock_guard lock(logMutex);
                                                      logs << QString::fromStdString(line);
                                                  });
        // A QVERIFY only returns from the function it stands in and could not stop the test from a
        // constructor, so a failed start ends the whole program.
        if (!server->start(why))
            qFatal("modbus: %s", why.c_str());
    }
    // The body runs before any member is destroyed, so the server stops while the queue, the
    // runner and the log it writes to still exist.
    ~Rig() { server->stop(); }
    QString log()
    {
        std::lock_guard lock(logMutex);
        return logs.join('\n');
    }
    // Asks the simulator for its own value, past the Modbus path: get("D105") gives "ok D105=42"
    // after a write of 42. A prefix such as "05:" picks another station.
    QString get(const QString &device) { return sim.command("get " + device); }
    test::ProgramRun mbpoll(const QStringList &args)
    {
        // -0 makes mbpoll count addresses from 0 as the server does, -1 polls once instead of for
        // ever, and -o 3 gives up after 3 s. The port is asked of the running server. Callers put
        // the host after their own options and any values to write behind it.
        return test::runProgram("mbpoll", QStringList{"-m", "tcp", "-0", "-1", "-o", "3", "-p",
                                                      QString::number(server->port())} +
                                              args);
    }
};

// libmodbus's own client.
struct Client {
    // Owned here and released by the destructor, so a Client must not be copied.
    modbus_t *ctx;
    Client(int port, int unit)
    {
        ctx = modbus_new_tcp("127.0.0.1", port);
        // The unit goes into the header of each request. It is the station number plus one: 1
        // reaches station 00 and 6 reaches station 05.
        modbus_set_slave(ctx, unit);
        // Three seconds and no microseconds: the server needs time to find a station silent and
        // answer with an exception before the client reports a timeout of its own.
        modbus_set_response_timeout(ctx, 3, 0);
        if (modbus_connect(ctx) != 0)
            qFatal("no connection: %s", modbus_strerror(errno));
    }
    ~Client()
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // As the server names this client: its address and port.
    QString peer() const
    {
        // The local end of this socket is the remote end seen by the server, so the port the
        // system picked for the client is the one in the log lines.
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(modbus_get_socket(ctx), reinterpret_cast<sockaddr *>(&a), &len);
        return "127.0.0.1:" + QString::number(ntohs(a.sin_port));
    }
    // The values read, or the exception as an errno.
    std::vector<std::uint16_t> registers(int address, int count, bool input = false)
    {
        std::vector<std::uint16_t> v(static_cast<std::size_t>(count));
        // Input registers (function 4) and holding registers (function 3) are separate tables, so
        // the same address means different devices in each.
        const int n = input ? modbus_read_input_registers(ctx, address, count, v.data())
                            : modbus_read_registers(ctx, address, count, v.data());
        // An empty vector stands for failure, which works only while count is above 0. Callers
        // look at errno straight afterwards.
        if (n != count)
            return {};
        return v;
    }
};

} // namespace

// Qt Test runs each private slot as a test, and one with a _data twin once per row of it.
class TestModbus : public QObject {
    Q_OBJECT
private slots:
    void readsFromSeveralClientsAtOnce();
    void writesOnlyWhereWritable();
    void errorsAsExceptions_data();
    void errorsAsExceptions();
    void refusalOfTheStationIsException4();
    void functionsOutsideTheMapKeepTheConnection_data();
    void functionsOutsideTheMapKeepTheConnection();
    void silentClientsAreClosed();
    void mbpollReadsAndWrites();
    void badClientsAreClosedAlone();
    void clientsOverTheLimitAreRefused();
};

void TestModbus::readsFromSeveralClientsAtOnce()
{
    Rig rig;
    const int port = rig.server->port();
    // The client threads only count mismatches. QCOMPARE would merely return from the lambda, so
    // the verdict waits until the threads have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k)
        clients.emplace_back([&, k] {
            Client c(port, k % 2 ? 6 : 1); // stations 05 and 00
            for (int i = 0; i < 5; ++i) {
                const auto d = c.registers(100, 2);
                // Station 05 has only D100 set, to 55, and its D101 reads 0. An answer handed to
                // the wrong client would therefore show in both registers.
                const auto want = k % 2 ? std::vector<std::uint16_t>{55, 0}
                                        : std::vector<std::uint16_t>{1234, 5678};
                if (d != want)
                    ++wrong;
            }
        });
    // The threads hold references to locals of this function, so they are joined before anything
    // can return from it.
    for (auto &t : clients)
        t.join();
    QCOMPARE(wrong.load(), 0);
    Client c(port, 1);
    // C200 = 123456 = 0001E240h: low word first.
    QCOMPARE(c.registers(2000, 2, true), (std::vector<std::uint16_t>{0xE240, 0x0001}));
    std::uint8_t bits[8] = {};
    QCOMPARE(modbus_read_bits(c.ctx, 0, 8, bits), 8);
    // Of M0 to M7 only M3 was set, so only the fourth bit is 1.
    QCOMPARE(QList<int>(bits, bits + 8), (QList<int>{0, 0, 0, 1, 0, 0, 0, 0}));
    QCOMPARE(modbus_read_input_bits(c.ctx, 7, 1, bits), 1);
    QCOMPARE(int(bits[0]), 1);
}

void TestModbus::writesOnlyWhereWritable()
{
    Rig rig;
    Client c(rig.server->port(), 1);
    QCOMPARE(modbus_write_register(c.ctx, 105, 42), 1);
    QCOMPARE(rig.get("D105"), QString("ok D105=42"));
    const std::uint16_t two[] = {7, 8};
    // D108 and D109 are the last two writable registers, so this write ends exactly on the edge of
    // the run.
    QCOMPARE(modbus_write_registers(c.ctx, 108, 2, two), 2);
    QCOMPARE(rig.get("D109"), QString("ok D109=8"));
    QCOMPARE(modbus_write_bit(c.ctx, 1, 1), 1);
    QCOMPARE(rig.get("M1"), QString("ok M1=1"));
    // Outside the runs: refused, nothing sent.
    const int frames = rig.sim.framesReceived();
    // D109 is writable and D110 is not. The request is refused as a whole, not cut down to the
    // part that is allowed.
    QCOMPARE(modbus_write_registers(c.ctx, 109, 2, two), -1);
    QCOMPARE(errno, EMBXILADD);
    QCOMPARE(modbus_write_bit(c.ctx, 16, 1), -1);
    QCOMPARE(errno, EMBXILADD);
    Client other(rig.server->port(), 6); // station 05 has no writable runs
    QCOMPARE(modbus_write_register(other.ctx, 100, 1), -1);
    QCOMPARE(errno, EMBXILADD);
    QCOMPARE(rig.sim.framesReceived(), frames);
    QCOMPARE(rig.get("D110"), QString("ok D110=0"));
    QCOMPARE(rig.get("M16"), QString("ok M16=0"));
    QCOMPARE(rig.get("05:D100"), QString("ok 05:D100=55"));
    // Each write logged as the other doors log theirs, with its outcome.
    const QString from = " from " + c.peer() + ": ";
    const QString log = rig.log();
    // The last entry stops at "refused: " because the wording of the reason is left to the pattern
    // below, which pins only the exception number.
    for (const QString &line :
         {"write 00:D105=42" + from + "ok", "write 00:D108=7,D109=8" + from + "ok",
          "write 00:M1=1" + from + "ok", "write 00:D109=7,D110=8" + from + "refused: "})
        QVERIFY2(log.contains("line1 modbus: " + line), qPrintable(line + "\n" + log));
    QVERIFY2(log.contains(QRegularExpression("write 00:D109=7,D110=8 from .*: refused: .* "
                                             "\\(exception 2\\)")),
             qPrintable(log));
    QVERIFY2(log.contains("write 05:D100=1 from " + other.peer() + ": refused: "), qPrintable(log));
}

void TestModbus::errorsAsExceptions_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("error");    // errno after the read; 0: the read works
    QTest::addColumn<QString>("logs"); // what the log says
    // Unit 3 is station 02, which the simulator does not play. The client gets exception 11, the
    // gateway's word for a target that does not respond.
    QTest::newRow("silent station 02") << 3 << 100 << int(EMBXGTAR) << "did not answer";
    QTest::newRow("D8600") << 1 << 8600 << int(EMBXILADD) << "no device of the FX3U";
    QTest::newRow("unit 0 is station 00") << 0 << 100 << 0 << "";
    // Exception 10 says there is no path to the unit, unlike exception 11, where the station
    // exists as an address but stays silent.
    QTest::newRow("unit 200") << 200 << 100 << int(EMBXGPATH) << "stands for no station";
}

void TestModbus::errorsAsExceptions()
{
    QFETCH(int, unit);
    QFETCH(int, address);
    QFETCH(int, error);
    QFETCH(QString, logs);
    Rig rig;
    Client c(rig.server->port(), unit);
    std::uint16_t v[2];
    const int n = modbus_read_registers(c.ctx, address, 2, v);
    // errno means something only after a failed call, so a full read of two registers counts as 0.
    QCOMPARE(n == 2 ? 0 : errno, error);
    if (!error)
        QCOMPARE(v[0], std::uint16_t(1234));
    QVERIFY(rig.log().contains(logs));
    // The client is served on after an exception.
    modbus_set_slave(c.ctx, 1);
    QCOMPARE(c.registers(100, 1), std::vector<std::uint16_t>{1234});
    // And a function outside the map.
    std::uint8_t id[MODBUS_MAX_PDU_LENGTH];
    QCOMPARE(modbus_report_slave_id(c.ctx, sizeof id, id), -1);
    QCOMPARE(errno, EMBXILFUN);
}

void TestModbus::refusalOfTheStationIsException4()
{
    Rig rig;
    // The fault stays in force for the read and for the write below.
    rig.sim.command("fault nak=06");
    Client c(rig.server->port(), 1);
    QVERIFY(c.registers(100, 1).empty());
    QCOMPARE(errno, EMBXSFAIL);
    QVERIFY(rig.log().contains("NAK character area error (06h)"));
    // A write the station refuses: its log line names the code by number and name.
    QCOMPARE(modbus_write_register(c.ctx, 100, 1), -1);
    QCOMPARE(errno, EMBXSFAIL);
    const QString line = "write 00:D100=1 from " + c.peer() +
                         ": refused: NAK character area error (06h) (exception 4)";
    QVERIFY2(rig.log().contains(line), qPrintable(rig.log()));
}

void TestModbus::functionsOutsideTheMapKeepTheConnection_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("split"); // bytes sent before the rest, or 0: all at once
    QTest::addColumn<QByteArray>("answer");
    // A 7-byte header (transaction 7, protocol 0, length 6, unit 1), then function 8, subfunction
    // 0 and the data 1234h. The size is given because the bytes contain zeros, at which a plain
    // string would end.
    const QByteArray diagnostics("\x00\x07\x00\x00\x00\x06\x01\x08\x00\x00\x12\x34", 12);
    const QByteArray identification("\x00\x07\x00\x00\x00\x05\x01\x2B\x0E\x01\x00", 11);
    // The answer repeats the transaction number. Its function byte is 08h with the top bit set,
    // 88h, followed by exception 1. For function 43 the same rule turns 2Bh into ABh.
    QTest::newRow("function 8, echo 1234h")
        << diagnostics << 0 << QByteArray("\x00\x07\x00\x00\x00\x03\x01\x88\x01", 9);
    // The first 8 bytes are the header and the function code. The 4 that follow late still belong
    // to this request and must not be taken for the next header.
    QTest::newRow("function 8, its data late")
        << diagnostics << 8 << QByteArray("\x00\x07\x00\x00\x00\x03\x01\x88\x01", 9);
    QTest::newRow("function 43, device identification")
        << identification << 0 << QByteArray("\x00\x07\x00\x00\x00\x03\x01\xAB\x01", 9);
}

void TestModbus::functionsOutsideTheMapKeepTheConnection()
{
    QFETCH(QByteArray, request);
    QFETCH(int, split);
    QFETCH(QByteArray, answer);
    Rig rig;
    QTcpSocket s;
    s.connectToHost("127.0.0.1", quint16(rig.server->port()));
    QVERIFY(s.waitForConnected(5000));
    // A read of D100 right behind it, in the same write: the stream must stay in step.
    const QByteArray read("\x00\x08\x00\x00\x00\x06\x01\x03\x00\x64\x00\x01", 12);
    // Two data bytes, 04D2h = 1234.
    const QByteArray readAnswer("\x00\x08\x00\x00\x00\x05\x01\x03\x02\x04\xD2", 11);
    if (split) {
        s.write(request.left(split));
        // Pushes the first part out by itself, so that the rest goes in a later write.
        QVERIFY(s.waitForBytesWritten(5000));
        s.write(request.mid(split) + read);
    } else {
        s.write(request + read);
    }
    QByteArray got;
    // TCP may deliver the two answers in pieces, so bytes are gathered until 9 + 11 = 20 have come
    // or 5 s pass without any.
    while (got.size() < answer.size() + readAnswer.size() && s.waitForReadyRead(5000))
        got += s.readAll();
    QCOMPARE(got, answer + readAnswer);
    QVERIFY(s.state() == QAbstractSocket::ConnectedState);
    QVERIFY(!rig.log().contains("dropped"));
}

void TestModbus::silentClientsAreClosed()
{
    Rig rig(1, 300ms);
    QTcpSocket silent; // holds the one place until its silence ends it
    silent.connectToHost("127.0.0.1", quint16(rig.server->port()));
    QVERIFY(silent.waitForConnected(5000));
    QVERIFY(silent.waitForDisconnected(5000));
    QVERIFY2(rig.log().contains(": closed: silent for 300 ms"), qPrintable(rig.log()));
    // The closed one's place is free again.
    Client next(rig.server->port(), 1);
    QCOMPARE(next.registers(100, 1), std::vector<std::uint16_t>{1234});
}

void TestModbus::mbpollReadsAndWrites()
{
    Rig rig;
    const auto read = rig.mbpoll({"-a", "1", "-t", "4", "-r", "100", "-c", "2", "127.0.0.1"});
    QCOMPARE(read.status, 0);
    QVERIFY2(read.out.contains("[100]: \t1234") && read.out.contains("[101]: \t5678"),
             qPrintable(read.out));
    const auto input = rig.mbpoll({"-a", "1", "-t", "3", "-r", "2000", "-c", "2", "127.0.0.1"});
    // C200 = 123456 = 0001E240h, low word first.
    QVERIFY2(input.out.contains("[2000]: \t57920 (-7616)\n[2001]: \t1\n"), qPrintable(input.out));
    const auto write = rig.mbpoll({"-a", "1", "-t", "4", "-r", "101", "127.0.0.1", "777"});
    QCOMPARE(write.status, 0);
    QCOMPARE(rig.get("D101"), QString("ok D101=777"));
    // D200 lies outside the writable run, so the tool must report the exception and the device
    // must keep its 0.
    const auto refused = rig.mbpoll({"-a", "1", "-t", "4", "-r", "200", "127.0.0.1", "9"});
    QVERIFY(refused.status != 0);
    QVERIFY2((refused.out + refused.err).contains("Illegal data address"),
             qPrintable(refused.out + refused.err));
    QCOMPARE(rig.get("D200"), QString("ok D200=0"));
}

void TestModbus::badClientsAreClosedAlone()
{
    Rig rig;
    QTcpSocket stalled, garbage;
    for (QTcpSocket *s : {&stalled, &garbage}) {
        s->connectToHost("127.0.0.1", quint16(rig.server->port()));
        QVERIFY(s->waitForConnected(5000));
    }
    stalled.write(QByteArray("\x00\x01\x00", 3)); // the start of an MBAP header, then nothing
    // The third and fourth bytes are the protocol number, 0 in Modbus TCP. Here they are "ll".
    garbage.write("hello world, this is no frame\r\n");
    // No event loop runs in this test, so without the flush the bytes could wait in Qt's buffer.
    stalled.flush();
    garbage.flush();
    Client good(rig.server->port(), 1);
    QCOMPARE(good.registers(100, 1), std::vector<std::uint16_t>{1234});
    // waitForDisconnected returns false on a socket that is already closed, so the state is looked
    // at first.
    for (QTcpSocket *s : {&stalled, &garbage})
        QVERIFY(s->state() == QAbstractSocket::UnconnectedState || s->waitForDisconnected(5000));
    QCOMPARE(good.registers(101, 1), std::vector<std::uint16_t>{5678});
    QVERIFY(rig.log().contains("dropped"));
}

void TestModbus::clientsOverTheLimitAreRefused()
{
    Rig rig(1);
    Client first(rig.server->port(), 1);
    // The answered read shows that the first client holds the one place before the second one
    // connects.
    QCOMPARE(first.registers(100, 1), std::vector<std::uint16_t>{1234});
    // The connection itself must succeed, or Client would end the program. The refusal shows only
    // when the read gets no answer.
    Client second(rig.server->port(), 1);
    QVERIFY(second.registers(100, 1).empty());
    QVERIFY(rig.log().contains("refused, 1 clients already"));
    QCOMPARE(first.registers(101, 1), std::vector<std::uint16_t>{5678});
}

// Gives the tests a QCoreApplication for sockets and processes, but needs no display.
QTEST_GUILESS_MAIN(TestModbus)
#include "tst_modbus.moc"
