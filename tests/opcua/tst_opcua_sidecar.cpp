// The gateway's side of the OPC UA sidecar against a stand-in process: what it sends first,
// lines it cannot read skipped and counted, a login answered without the password in the log,
// a write answered, the process started again after it dies, and a stranger on the socket
// refused.
#include "opcua/sidecar.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace orvane;

namespace {

// Asks check every 10 ms until it holds or the time is up. The check comes before the look at the
// clock, so it runs at least once even with ms at 0, and the long default costs time only when the
// test fails.
bool eventually(const std::function<bool()> &check, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!check()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A file that does not exist yet reads as an empty string, so eventually() can call this before
// the process has written anything.
std::string fileText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

class TstOpcuaSidecar : public QObject {
    Q_OBJECT
private slots:
    void talksToItsProcess();
};

void TstOpcuaSidecar::talksToItsProcess()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string root = dir.path().toStdString();
    const std::string out = root + "/received";
    // The first three lines are the unreadable ones: no JSON, no "t", and a "t" nobody knows. They
    // come ahead of the good lines, so any answer at all shows that the talk went on after them.
    const char *lines[] = {
        "this is no JSON",
        R"({"no":"kind"})",
        R"({"t":"mystery"})",
        R"({"t":"listening","port":4999})",
        R"({"t":"figures","sessions":2,"subscriptions":3,"rss":1234567})",
        R"({"t":"login","id":7,"user":"op","password":"s3cret-pw"})",
        R"({"t":"login","id":8,"user":"op","password":"wrong-pw"})",
        R"({"t":"write","id":9,"point":1,"value":"12.5","user":"op"})",
        R"({"t":"write","id":10,"point":99,"value":"1","user":"op"})",
    };
    QJsonArray script;
    for (const char *l : lines)
        script.append(QString::fromUtf8(l));
    // A child takes its environment over when it is started, so both variables must be set before
    // sidecar.start().
    qputenv("ORVANE_FAKE_OUT", QByteArray::fromStdString(out));
    qputenv("ORVANE_FAKE_LINES", QJsonDocument(script).toJson(QJsonDocument::Compact));

    opcua::SidecarSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.pkiDir = root + "/pki";
    s.socketPath = s.pkiDir + "/gateway.sock";
    s.script = ORVANE_FAKE_SIDECAR;
    // A point is known by its place in this list: the write to point 1 means "setpoint", and point
    // 99 is beyond the end.
    s.points = {{"l1", "00", "count", "Int16", "pcs", false, -32768, 32767},
                {"l1", "00", "setpoint", "Float", "°C", true, -3276.8, 3276.7}};
    // The test thread only sleeps while it waits, so the callbacks run on other threads. Both log
    // and writes are touched under this lock only.
    std::mutex lock;
    std::vector<std::string> log;
    std::vector<std::tuple<std::size_t, std::string, std::string>> writes;
    opcua::Sidecar sidecar(
        s,
        [](const std::string &user, const std::string &password) -> std::optional<std::string> {
            if (user == "op" && password == "s3cret-pw")
                return "operator";
            return std::nullopt;
        },
        [&](std::size_t point, const std::string &value, const std::string &user,
            opcua::Sidecar::WriteDone done) {
            {
                std::lock_guard lk(lock);
                writes.emplace_back(point, value, user);
            }
            // Answered from another thread, as a line answers.
            std::thread([done] { done("Good"); }).detach();
        },
        [&](const std::string &line) {
            std::lock_guard lk(lock);
            log.push_back(line);
        });
    const auto now = std::chrono::system_clock::now();
    const opcua::NodeValue before{0, 5.0, "Good", now};
    // Given before start(), when there is no process to send it to. The value has to be kept and
    // sent once one runs, which the check for the "values" line relies on.
    sidecar.values({&before, 1});
    std::string why;
    QVERIFY2(sidecar.start(why), why.c_str());

    // The answers come back; every line it cannot read is counted, and none ends the talk.
    QVERIFY(eventually([&] {
        // Both answers are waited for because their order is not fixed: 9 is answered from a
        // thread of its own, while 10 never gets to the write callback.
        const std::string t = fileText(out);
        return t.find(R"("id":10)") != std::string::npos &&
               t.find(R"("id":9)") != std::string::npos;
    }));
    const std::string received = fileText(out);
    // The text up to the first newline is the first message, and it must be the configuration.
    QVERIFY(received.substr(0, received.find('\n')).find(R"("t":"config")") != std::string::npos);
    QVERIFY(received.find(R"("name":"setpoint")") != std::string::npos);
    QVERIFY2(received.find(R"({"t":"values","v":[[0,5,"Good",)") != std::string::npos,
             "the latest value is sent to a process that starts");
    // Compared as text, so the order of the keys and the lack of spaces count as well.
    QVERIFY(received.find(R"({"id":7,"role":"operator","t":"login"})") != std::string::npos);
    QVERIFY(received.find(R"({"id":8,"role":null,"t":"login"})") != std::string::npos);
    QVERIFY(received.find(R"({"id":9,"status":"Good","t":"written"})") != std::string::npos);
    QVERIFY(received.find(R"({"id":10,"status":"BadNodeIdUnknown","t":"written"})") !=
            std::string::npos);
    {
        std::lock_guard lk(lock);
        // One write, not two: point 99 was answered with BadNodeIdUnknown without asking the
        // callback.
        QCOMPARE(writes.size(), 1u);
        QCOMPARE(writes[0],
                 std::make_tuple(std::size_t(1), std::string("12.5"), std::string("op")));
        // Neither the accepted password nor the refused one may show up in a log line.
        for (const std::string &l : log)
            QVERIFY2(l.find("s3cret-pw") == std::string::npos &&
                         l.find("wrong-pw") == std::string::npos,
                     l.c_str());
    }
    auto f = sidecar.figures();
    QCOMPARE(f.badLines, 3u);
    // The configured port was 0; the figure is the port the process reported in its "listening"
    // line.
    QCOMPARE(f.port, 4999);
    QCOMPARE(f.sessions, 2u);
    QCOMPARE(f.subscriptions, 3u);
    QCOMPARE(f.rss, 1234567u);
    QCOMPARE(f.loginsAccepted, 1u);
    QCOMPARE(f.loginsRefused, 1u);
    QCOMPARE(f.writes["Good"], 1u);

    // Only the process it started may talk on the socket.
    const int stranger = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, s.socketPath.c_str());
    // The connection itself succeeds, because the system completes it for a listening socket
    // before the program has looked at the peer. The refusal shows in the read below, which
    // returns 0 for a closed connection.
    QCOMPARE(::connect(stranger, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    char c;
    QCOMPARE(::read(stranger, &c, 1), 0); // closed at once, nothing sent
    ::close(stranger);

    // A process that dies is started again, and is sent the latest values.
    const pid_t first = sidecar.pid();
    // This value is the cue for the process to end; the log must then tell of exit code 3.
    const opcua::NodeValue die{0, 42.0, "Good", now};
    sidecar.values({&die, 1});
    // The pid is 0 while no process runs, so a counted restart alone does not yet mean that the
    // new one is up.
    QVERIFY(eventually([&] { return sidecar.figures().restarts >= 1 && sidecar.pid() != 0; }));
    QVERIFY(sidecar.pid() != first);
    {
        // The callbacks may still be adding lines, so the log is searched under the lock.
        std::lock_guard lk(lock);
        bool said = false;
        for (const std::string &l : log)
            said =
                said || l.find("exit code 3; starting it again in a second") != std::string::npos;
        QVERIFY(said);
        bool refused = false;
        for (const std::string &l : log)
            refused = refused || l.find("not the server, refused") != std::string::npos;
        QVERIFY(refused);
    }
    sidecar.stop();
    QCOMPARE(sidecar.pid(), 0);
}

QTEST_GUILESS_MAIN(TstOpcuaSidecar)
#include "tst_opcua_sidecar.moc"
