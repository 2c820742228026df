/*
 * Runs the web server against a simulated station and talks to it over real HTTP, as a browser or
 * a monitoring system would. A WebFixture brings up the server, the polled source and the
 * simulator. The tests then change the station or the source on one side and look at answers,
 * event stream, metrics and log on the other. Writes are confirmed by asking the simulator for the
 * register, not by trusting the server's reply. The helpers at the top carry a login's cookie and
 * token from one request to the next and cut the event stream into events. Polling runs beside the
 * tests, so they wait for a cycle or an event where they depend on one.
 */
#include "heapfigures.h"
#include "webfixture.h"

#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;
using test::WebFixture;

namespace {

// A text that is not a JSON object gives an empty object. Its fields then read as empty or zero,
// so the comparison in the test fails instead of the helper.
QJsonObject jsonOf(const std::string &text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// One event of the stream, with the moment it came in so that its delay can be measured against
// the sample's own time.
struct Event {
    std::string name;
    QJsonObject data;
    std::chrono::system_clock::time_point received;
};

// Reads the event stream until the judge has seen enough (or the limit passes).
std::vector<Event> readEvents(httplib::Client &client,
                              const std::function<bool(const std::vector<Event> &)> &enough)
{
    std::vector<Event> events;
    std::string buffer;
    // This limits each wait for more data, not the length of the whole stream. The setting stays
    // on the client after the function returns.
    client.set_read_timeout(20, 0);
    client.Get("/events", [&](const char *data, std::size_t n) {
        // The network may split an event over several pieces or put several into one, so pieces
        // are collected and cut at the blank line that ends an event. A rest without one waits for
        // the next piece.
        buffer.append(data, n);
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            const std::string block = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            Event e;
            e.received = std::chrono::system_clock::now();
            std::size_t at = 0;
            while (at < block.size()) {
                // The last line of a block has no line end because the cut removed it. find then
                // gives npos, and min turns that into the end of the block.
                const std::size_t eol = std::min(block.find('\n', at), block.size());
                const std::string line = block.substr(at, eol - at);
                at = eol + 1;
                if (line.rfind("event: ", 0) == 0)
                    e.name = line.substr(7);
                else if (line.rfind("data: ", 0) == 0)
                    e.data = jsonOf(line.substr(6));
            }
            // Blocks without an event line, such as comments sent to keep a stream open, are not
            // passed on.
            if (!e.name.empty())
                events.push_back(std::move(e));
        }
        // The judge sees everything gathered so far, not just what is new. Returning false makes
        // httplib break off the request, which is the normal way out here, so the result of Get is
        // not looked at.
        return !enough(events);
    });
    return events;
}

// What a client must send back after logging in. One made without a login has empty fields and
// serves as a visitor nobody knows.
struct Session {
    std::string cookie; // "orvane_session=..."
    std::string setCookie;
    std::string token;
};

// Logs in with a password and no user name. A refused login gives a session with empty cookie and
// token, so callers that care pass status; without any answer status keeps the value it had.
Session logIn(httplib::Client &client, const std::string &password, int *status = nullptr)
{
    const auto res = client.Post("/login", httplib::Params{{"password", password}});
    Session s;
    if (!res)
        return s;
    if (status)
        *status = res->status;
    s.setCookie = res->get_header_value("Set-Cookie");
    // Only the name and value go back to the server. From "orvane_session=abc; HttpOnly" this
    // keeps "orvane_session=abc".
    s.cookie = s.setCookie.substr(0, s.setCookie.find(';'));
    s.token = jsonOf(res->body)["token"].toString().toStdString();
    return s;
}

// The token is a parameter beside the session, so that a test can send a session with a missing or
// foreign token. An empty one leaves the header out altogether.
httplib::Result writeValue(httplib::Client &client, const Session &s, const std::string &point,
                           const std::string &value, const std::string &token)
{
    httplib::Headers headers{{"Cookie", s.cookie}};
    if (!token.empty())
        headers.emplace("X-CSRF-Token", token);
    // The value travels as a JSON string, even for a number; badRequests shows that a bare 5 is
    // refused.
    const std::string body = QJsonDocument(QJsonObject{{"point", QString::fromStdString(point)},
                                                       {"value", QString::fromStdString(value)}})
                                 .toJson()
                                 .toStdString();
    return client.Post("/api/write", headers, body, "application/json");
}

} // namespace

// Each test sets up its own fixture, so a login back-off, a fault or a changed password in one
// does not reach the next.
class TestWebServer : public QObject {
    Q_OBJECT
private slots:
    void streamCarriesStateThenSamples();
    void streamTellsAStationsAvailability();
    void closedStreamsGiveBackTheirPlaces();
    void writesNeedLoginTokenAndAWritablePoint();
    void wrongPasswordIsSlowedDown();
    void passwordFileReadAgain();
    void rolesOnTheApi();
    void badRequests();
    void metricsAndHealth();
    void unreadableRecordingIsSaid_data();
    void unreadableRecordingIsSaid();
    void httpsWithACertificate();
    void readOnlyOffLoopbackWithoutHttps();
};

void TestWebServer::streamCarriesStateThenSamples()
{
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    QVERIFY(f.sim().command("set D20=77").startsWith("ok"));
    // Taken after the simulator has confirmed the value. Samples requested before this moment may
    // still carry the old one, so the check below skips them.
    const auto setAt = std::chrono::system_clock::now();
    // The state is sent when the stream opens. Without a finished cycle it could not yet say that
    // the station is online.
    QTRY_VERIFY_WITH_TIMEOUT(f.source().cycles() >= 1, 10000);
    httplib::Client client("127.0.0.1", f.port());
    std::vector<double> levels;
    // The levels are collected anew on each call, because the judge is given all events again and
    // would otherwise count the early ones repeatedly.
    const auto events = readEvents(client, [&](const std::vector<Event> &es) {
        levels.clear();
        for (const Event &e : es)
            if (e.name == "samples")
                for (const auto v : e.data["samples"].toArray())
                    if (const QJsonObject s = v.toObject();
                        s["point"] == "tank/level" && s["status"] == "ok")
                        levels.push_back(s["value"].toDouble());
        // Three good samples that also differ, as a value polled faster than it changes may repeat
        // itself.
        return levels.size() >= 3 && levels.front() != levels.back();
    });
    QVERIFY(!events.empty());
    // The page builds its table from the state, so it must come before any samples that refer to
    // its points.
    QCOMPARE(events.front().name, std::string("state"));
    const QJsonObject state = events.front().data;
    const QJsonArray points = state["points"].toArray();
    QCOMPARE(points.size(), 3);
    QCOMPARE(points[0]["id"].toString(), "tank/level");
    QCOMPARE(points[0]["unit"].toString(), "%");
    QCOMPARE(points[0]["writable"].toBool(), false);
    QCOMPARE(points[2]["id"].toString(), "line1/00:M0");
    QCOMPARE(points[2]["device"].toString(), "M0");
    QCOMPARE(state["writes"]["allowed"].toBool(), true);
    QCOMPARE(state["stations"][0]["online"].toBool(), true);
    // The live D10 rises from sample to sample.
    QVERIFY2(levels.size() >= 3, "too few samples");
    QVERIFY(levels.back() > levels.front());
    int setpoints = 0;
    for (const Event &e : events) {
        if (e.name != "samples")
            continue;
        for (const auto v : e.data["samples"].toArray()) {
            const QJsonObject s = v.toObject();
            // Each sample reaches the stream well within a second of its request.
            const auto t = std::chrono::system_clock::time_point{} +
                           std::chrono::milliseconds(qint64(s["t"].toDouble()));
            if (s["point"] == "setpoint" && t > setAt) {
                QCOMPARE(s["value"].toDouble(), 77.0);
                ++setpoints;
            }
            // Both times come from the same machine's system clock, so their difference is the
            // true delay.
            QVERIFY(e.received - t < 1s);
        }
    }
    // Without this the test would pass even if the stream had carried no sample of the setpoint
    // after it was set.
    QVERIFY(setpoints > 0);
}

void TestWebServer::streamTellsAStationsAvailability()
{
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    QTRY_VERIFY_WITH_TIMEOUT(f.source().cycles() >= 1, 10000);
    httplib::Client client("127.0.0.1", f.port());
    // The judge also drives the test: on the first samples it silences the station, on the offline
    // event it restores it, and on the online event after that it ends the stream.
    bool silenced = false, restored = false;
    const auto events = readEvents(client, [&](const std::vector<Event> &es) {
        const Event &e = es.back();
        if (!silenced && e.name == "samples") {
            // The flag is set only if the simulator agreed. Otherwise the next samples event tries
            // again.
            silenced = f.sim().command("fault silent") == "ok";
        } else if (!restored && e.name == "station" && !e.data["online"].toBool()) {
            restored = f.sim().command("fault none") == "ok";
        }
        return restored && e.name == "station" && e.data["online"].toBool();
    });
    std::vector<QJsonObject> changes;
    bool timedOut = false;
    for (const Event &e : events) {
        if (e.name == "station")
            changes.push_back(e.data);
        if (e.name == "samples")
            for (const auto v : e.data["samples"].toArray())
                timedOut |= v.toObject()["status"] == "timeout";
    }
    // A change is told once and not with each failed cycle, so there is one event for going
    // offline and one for coming back.
    QCOMPARE(changes.size(), std::size_t(2));
    QCOMPARE(changes[0]["line"].toString(), "line1");
    QCOMPARE(changes[0]["station"].toString(), "00");
    QCOMPARE(changes[0]["online"].toBool(), false);
    QCOMPARE(changes[1]["online"].toBool(), true);
    // While the station was offline its points carried the time-out, and /metrics counted it.
    QVERIFY(timedOut);
    const std::string metrics = client.Get("/metrics")->body;
    QVERIFY(metrics.find("orvane_line_timeouts_total{line=\"line1\",station=\"00\"} 0\n") ==
            std::string::npos);
}

// Pages that come and go leave nothing behind them: after rounds of streams, plain and
// compressed as a browser asks, each closed by its reader, the server counts none open and holds
// no thread nor allocator arena for them.
void TestWebServer::closedStreamsGiveBackTheirPlaces()
{
    // Linux's count for the whole process, which holds the server as well as the test's own
    // threads. If it cannot be read the result is -1.
    const auto threads = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Threads:", 0) == 0)
                return std::atoi(line.c_str() + 8);
        return -1;
    };
    // Counted before the fixture exists, so that the difference is what the fixture brought with
    // it.
    const int before = threads();
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    // The poll's thread, the server's own and a few more, not one for every page it could serve.
    const int idle = threads();
    QVERIFY2(idle - before < 16,
             qPrintable(QString("%1 threads, %2 before").arg(idle).arg(before)));
    httplib::Client metrics("127.0.0.1", f.port());
    // Reads the gauge of open streams, with -1 for no answer or no such metric, so that neither
    // can pass for a zero.
    const auto open = [&] {
        const auto res = metrics.Get("/metrics");
        if (!res)
            return -1;
        // The line end in front keeps the search off the HELP and TYPE lines, and the space behind
        // it off orvane_web_streams_dropped_total.
        const std::string key = "\norvane_web_streams ";
        const auto at = res->body.find(key);
        return at == std::string::npos ? -1 : std::atoi(res->body.c_str() + at + key.size());
    };
    QCOMPARE(open(), 0);
    // Taken once the server has answered a request, before any stream was opened. The rounds are
    // compared with this figure at the end.
    const int arenas = test::heapFigures().arenas;
    // Three rounds of eight make 24 streams. What a single stream left behind would add up and
    // stand out from the few threads and arenas allowed.
    for (int round = 0; round < 3; ++round) {
        // Each page reads until its first samples, then goes.
        std::atomic<int> samples{0};
        std::vector<std::thread> pages;
        for (int i = 0; i < 8; ++i)
            pages.emplace_back([&, i] {
                httplib::Client client("127.0.0.1", f.port());
                client.set_read_timeout(20, 0);
                // The bytes are handed over as they came from the server, and the search below
                // runs on those.
                client.set_decompress(false);
                httplib::Headers headers;
                // The odd four of the eight ask for compression in a browser's way.
                if (i % 2)
                    headers.emplace("Accept-Encoding", "gzip, deflate, br");
                bool got = false;
                client.Get("/events", headers, [&](const char *data, std::size_t n) {
                    got = std::string_view(data, n).find("event: samples") != std::string::npos;
                    // Returning false ends the request, and the connection closes when the client
                    // goes out of scope.
                    return !got;
                });
                // The pages run side by side, which is why the counter is atomic.
                if (got)
                    ++samples;
            });
        for (auto &p : pages)
            p.join();
        // A page that failed to get samples would also leave no stream behind, and the checks that
        // follow would then prove little.
        QCOMPARE(samples.load(), 8);
        // The server learns that a page has gone when it next writes to it.
        QTRY_COMPARE_WITH_TIMEOUT(open(), 0, 10000);
        // Their threads end with them, and with them the caches of what each one freed.
        QTRY_COMPARE_WITH_TIMEOUT(threads(), idle, 10000);
    }
    // The threads that served them share the allocator's arenas: one each would keep what a
    // stream freed in it, and the server's memory would creep up round after round.
    QVERIFY2(
        test::heapFigures().arenas <= std::max(arenas, 2),
        qPrintable(QString("%1 arenas, %2 before").arg(test::heapFigures().arenas).arg(arenas)));
}

void TestWebServer::writesNeedLoginTokenAndAWritablePoint()
{
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    QVERIFY(f.sim().command("set D20=5").startsWith("ok"));
    httplib::Client client("127.0.0.1", f.port());

    // Without a session, and with a session but a missing or wrong token: refused.
    const Session none;
    // The answer is about the missing login and not about the token, as there is no session the
    // token could belong to.
    auto res = writeValue(client, none, "setpoint", "123", "whatever");
    QCOMPARE(res->status, 403);
    QCOMPARE(jsonOf(res->body)["error"].toString(), "not-logged-in");
    int status = 0;
    const Session s = logIn(client, WebFixture::kPassword, &status);
    QCOMPARE(status, 200);
    QVERIFY(s.setCookie.find("HttpOnly") != std::string::npos);
    QVERIFY(s.setCookie.find("SameSite=Strict") != std::string::npos);
    // This server speaks plain HTTP, and a browser may withhold a cookie marked Secure from it.
    // httpsWithACertificate checks that the mark is there with HTTPS.
    QVERIFY(s.setCookie.find("Secure") == std::string::npos);
    QCOMPARE(s.token.size(), std::size_t(64));
    // Three ways of having the wrong token: none at all, an invented one of the right length, and
    // a real one that belongs to another session.
    QCOMPARE(writeValue(client, s, "setpoint", "123", "")->status, 403);
    QCOMPARE(writeValue(client, s, "setpoint", "123", std::string(64, 'a'))->status, 403);
    const Session other = logIn(client, WebFixture::kPassword);
    QCOMPARE(writeValue(client, s, "setpoint", "123", other.token)->status, 403);
    // A value the type cannot hold, and a point that may not be written: refused with why.
    res = writeValue(client, s, "setpoint", "70000", s.token);
    QCOMPARE(res->status, 400);
    QVERIFY2(jsonOf(res->body)["message"].toString().contains("32767"), res->body.c_str());
    // The page refuses a point that is not writable itself, before the source is asked.
    res = writeValue(client, s, "tank/level", "1", s.token);
    QCOMPARE(res->status, 400);
    QCOMPARE(jsonOf(res->body)["error"].toString(), "not-writable");
    // A point the server does not know is a bad request, not a write passed on to the source.
    QCOMPARE(writeValue(client, s, "nothing", "1", s.token)->status, 400);
    // Asked of the station itself: all the refused attempts above left the register at 5.
    QCOMPARE(f.sim().command("get D20"), QString("ok D20=5"));

    // Logged in, with its own token: written, and logged with the outcome.
    res = writeValue(client, s, "setpoint", "-123", s.token);
    QCOMPARE(res->status, 200);
    QCOMPARE(jsonOf(res->body)["written"].toBool(), true);
    // The station holds 16 bits without a sign, so -123 is stored as 65536 - 123 = 65413.
    QCOMPARE(f.sim().command("get D20"), QString("ok D20=65413"));
    // A point without a name is written by its address, which is its id in the state.
    res = writeValue(client, s, "line1/00:M0", "1", s.token);
    QCOMPARE(jsonOf(res->body)["written"].toBool(), true);
    QCOMPARE(f.sim().command("get M0"), QString("ok M0=1"));
    const QString log = f.log().join('\n');
    QVERIFY2(log.contains("web: write -123 to setpoint from 127.0.0.1 by operator: written"),
             qPrintable(log));
    QVERIFY(log.contains("web: write 70000 to setpoint from 127.0.0.1 by operator refused"));
    // The log covers two logins by now, and the password must not have reached it with either.
    QVERIFY(!log.contains(QString::fromStdString(WebFixture::kPassword)));

    // After logging out the session writes nothing.
    client.Post("/logout", httplib::Headers{{"Cookie", s.cookie}}, "", "text/plain");
    // The cookie and token are the ones that worked a moment ago; the logout on the server is what
    // ends them, not the browser forgetting them.
    QCOMPARE(writeValue(client, s, "setpoint", "9", s.token)->status, 403);
    QCOMPARE(f.sim().command("get D20"), QString("ok D20=65413"));
    // Logging out ended one session and left the other login of the same user alone.
    QCOMPARE(writeValue(client, other, "setpoint", "9", other.token)->status, 200);
}

void TestWebServer::wrongPasswordIsSlowedDown()
{
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    httplib::Client client("127.0.0.1", f.port());
    auto res = client.Post("/login", httplib::Params{{"password", "guess"}});
    QCOMPARE(res->status, 403);
    // The first wait, in whole seconds, so that the page can tell the user how long to hold off.
    QCOMPARE(jsonOf(res->body)["wait"].toInt(), 1);
    QVERIFY(res->get_header_value("Set-Cookie").empty());
    // Even the right password waits its turn.
    res = client.Post("/login", httplib::Params{{"password", WebFixture::kPassword}});
    // 429 means that the password was not judged at all, while 403 means it was wrong. Retry-After
    // carries the wait for clients that do not read the body.
    QCOMPARE(res->status, 429);
    QCOMPARE(res->get_header_value("Retry-After"), std::string("1"));
    QVERIFY(res->get_header_value("Set-Cookie").empty());
    QVERIFY(f.log().join('\n').contains("web: wrong password from 127.0.0.1"));
    // A wrong password is often the right one mistyped, so it must not stand in the log either.
    QVERIFY(!f.log().join('\n').contains("guess"));
}

void TestWebServer::passwordFileReadAgain()
{
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    httplib::Client client("127.0.0.1", f.port());
    // A session is alive if the state, asked with its cookie, gives back its token. The test for
    // an empty token is needed because a dead session and a failed login would otherwise compare
    // equal.
    const auto live = [&](const Session &s) {
        const auto res = client.Get("/api/state", {{"Cookie", s.cookie}});
        return res && jsonOf(res->body)["token"].toString().toStdString() == s.token &&
               !s.token.empty();
    };
    const auto writeFile = [&](const std::string &text) {
        // The stream is a temporary and closes at the end of the statement, so the new text is in
        // the file before reload reads it.
        std::ofstream(f.passwordPath(), std::ios::trunc) << text;
    };
    const Session first = logIn(client, WebFixture::kPassword);
    QVERIFY(live(first));
    std::string why;

    // The same password, even written anew: the session goes on.
    writeFile(WebFixture::kPassword + "\n");
    // What counts is the password read from the file, not that the file was written again. On
    // failure why holds the reason.
    QVERIFY2(f.server().reload(why), why.c_str());
    QVERIFY(live(first));

    // Another password: every session ends, and only the new password logs in.
    writeFile("new password\n");
    QVERIFY2(f.server().reload(why), why.c_str());
    // Whoever logged in with the old password is out at once, for reading the session's state and
    // for writing alike.
    QVERIFY(!live(first));
    QCOMPARE(writeValue(client, first, "setpoint", "5", first.token)->status, 403);
    const Session second = logIn(client, "new password");
    QVERIFY(live(second));
    int status = 0;
    logIn(client, WebFixture::kPassword, &status);
    // Judged and found wrong. This failure also starts a back-off for this address, which matters
    // for the last login of the test.
    QCOMPARE(status, 403);
    QVERIFY(f.log().join('\n').contains("every session ended"));

    // No file: not the old password either; read-only until a reload reads one.
    std::remove(f.passwordPath().c_str());
    // A reload that fails does not keep the previous password: the second session ends and writing
    // is closed.
    QVERIFY(!f.server().reload(why));
    QVERIFY2(why.find("cannot read the password file") != std::string::npos, why.c_str());
    QVERIFY(!live(second));
    QVERIFY(!f.server().access().allowed);
    auto res = client.Post("/login", httplib::Params{{"password", "new password"}});
    QCOMPARE(res->status, 403);
    // The refusal is about the page being read-only, so the user is not led to think the password
    // was mistyped.
    QCOMPARE(jsonOf(res->body)["error"].toString(), QString("read-only"));
    writeFile("third\n");
    QVERIFY2(f.server().reload(why), why.c_str());
    QVERIFY(f.server().access().allowed);
    // The address may still be waiting after the wrong password above. The macro logs in again
    // until the wait is over; one second is the first wait.
    QTRY_VERIFY_WITH_TIMEOUT(live(logIn(client, "third")), 5000);
    QVERIFY(!f.log().join('\n').contains("third"));
}

void TestWebServer::rolesOnTheApi()
{
    using web::Right;
    // The server may call the reload function from a thread of its own. The counter stands before
    // the fixture so that it outlives the server that uses it.
    std::atomic<int> reloads{0};
    WebFixture::Options o;
    // One password for three users, so that what each may do depends on the name alone.
    o.accounts = [](std::string_view user, std::string_view password) -> std::optional<Right> {
        if (password != "pw")
            return std::nullopt;
        if (user == "vi")
            return Right::Read;
        if (user == "op")
            return Right::Write;
        if (user == "ad")
            return Right::Reload;
        return std::nullopt;
    };
    o.reload = [&] { ++reloads; };
    WebFixture f(o);
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    QTRY_VERIFY_WITH_TIMEOUT(f.source().cycles() >= 1, 10000);
    httplib::Client client("127.0.0.1", f.port());
    // Like logIn but with a user name. Any status other than 200 gives an empty session.
    const auto logInAs = [&](const std::string &user) {
        const auto res = client.Post("/login", httplib::Params{{"user", user}, {"password", "pw"}});
        Session s;
        if (!res || res->status != 200)
            return s;
        s.setCookie = res->get_header_value("Set-Cookie");
        s.cookie = s.setCookie.substr(0, s.setCookie.find(';'));
        s.token = jsonOf(res->body)["token"].toString().toStdString();
        return s;
    };
    const auto reload = [&](const Session &s) {
        return client
            .Post("/api/reload", {{"Cookie", s.cookie}, {"X-CSRF-Token", s.token}}, "",
                  "application/json")
            ->status;
    };
    // The state says who is logged in and with what right.
    const struct {
        // For each user the right as the state names it, and the status expected for a write and
        // for a reload: op writes with 200 but gets 403 for a reload.
        const char *user;
        const char *right;
        int write;
        int reload;
    } rows[] = {{"vi", "read", 403, 403}, {"op", "write", 200, 403}, {"ad", "reload", 200, 202}};
    // Counted up before each write, so the three users send 11, 12 and 13. A value found in the
    // station thus tells whose write it was, and the log line checked below is op's 12.
    int value = 10;
    for (const auto &r : rows) {
        const Session s = logInAs(r.user);
        QVERIFY2(!s.token.empty(), r.user);
        const auto state = jsonOf(client.Get("/api/state", {{"Cookie", s.cookie}})->body);
        QCOMPARE(state["session"]["user"].toString(), QString(r.user));
        QCOMPARE(state["session"]["right"].toString(), QString(r.right));
        const int before = reloads;
        const auto w = writeValue(client, s, "setpoint", std::to_string(++value), s.token);
        QVERIFY2(w->status == r.write, (std::string(r.user) + ": " + w->body).c_str());
        if (r.write == 403) {
            // The session and token are good, and the answer says that the user's right is what
            // falls short.
            QCOMPARE(jsonOf(w->body)["error"].toString(), QString("role"));
            QVERIFY(f.sim().command("get D20") != QString("ok D20=%1").arg(value));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(f.sim().command("get D20"), QString("ok D20=%1").arg(value),
                                      5000);
        }
        QCOMPARE(reload(s), r.reload);
        // A 202 must come with exactly one call of the reload function, already made when the
        // answer arrives. A refused request must not have caused any.
        QCOMPARE(reloads - before, r.reload == 202 ? 1 : 0);
    }
    QVERIFY2(f.log().join('\n').contains("web: write 12 to setpoint from 127.0.0.1 by op"),
             qPrintable(f.log().join('\n')));
    QVERIFY(f.log().join('\n').contains("web: vi from 127.0.0.1 may not write"));
    // A user the accounts do not know is a wrong password; the back-off holds for any name.
    auto res = client.Post("/login", httplib::Params{{"user", "nobody"}, {"password", "pw"}});
    QCOMPARE(res->status, 403);
    // The right password for a known user fails here, because the wait from the unknown name
    // applies to the address and not to the user.
    QVERIFY(logInAs("ad").token.empty());
}

void TestWebServer::badRequests()
{
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    httplib::Client client("127.0.0.1", f.port());
    // The server knows a fixed set of paths. A step up out of the folder, something added behind a
    // real file and the history of an unknown point all end in 404.
    for (const char *path : {"/nothing", "/index.html", "/../CMakeLists.txt", "/page.js/x",
                             "/api/history?point=nothing"})
        QVERIFY2(client.Get(path)->status == 404, path);
    // Writing is there for POST only, so following a link can not start one.
    QCOMPARE(client.Get("/api/write")->status, 404);
    QCOMPARE(client.Get("/")->status, 200);
    QVERIFY(client.Get("/uPlot.iife.min.js")->body.size() > 10000);
    // A body over the limit is refused before it is read as anything.
    const std::string big(web::Server::kMostBody + 1, 'x');
    QCOMPARE(client.Post("/login", big, "application/x-www-form-urlencoded")->status, 413);
    // The oversized login above did not count as a wrong password, or this one would be held back
    // and the requests below would fail with 403 instead.
    const Session s = logIn(client, WebFixture::kPassword);
    const httplib::Headers headers{{"Cookie", s.cookie}, {"X-CSRF-Token", s.token}};
    QCOMPARE(client.Post("/api/write", headers, big, "application/json")->status, 413);
    // In order: nothing, broken JSON, JSON that is no object, a missing value, and a value that is
    // a number instead of a string.
    for (const char *body :
         {"", "{", "[1]", "{\"point\":\"setpoint\"}", "{\"point\":\"setpoint\",\"value\":5}"})
        QVERIFY2(client.Post("/api/write", headers, body, "application/json")->status == 400, body);
    // The history of a point is what was recorded in the last hour.
    const auto now = std::chrono::system_clock::now();
    f.source().record({"setpoint", now - 2h, 1, "ok"});
    f.source().record({"setpoint", now - 30min, 2, "ok"});
    const auto h = jsonOf(client.Get("/api/history?point=setpoint")->body);
    // Polling may have recorded samples of its own by now, so the number is open and only the
    // oldest is compared.
    QVERIFY(h["v"].toArray().size() >= 1);
    // The entry from two hours ago lies outside the hour, so the one from 30 minutes ago comes
    // first.
    QCOMPARE(h["v"][0].toDouble(), 2.0);
    // Another range, as the page's 5 min, 8 h and 24 h ask.
    f.source().record({"setpoint", now - 1min, 3, "ok"});
    // 28800 s are 8 hours and reach back to the entry of two hours ago. The 300 s below leave only
    // the one from a minute ago of the three.
    QCOMPARE(
        jsonOf(client.Get("/api/history?point=setpoint&seconds=28800")->body)["v"][0].toDouble(),
        1.0);
    QCOMPARE(jsonOf(client.Get("/api/history?point=setpoint&seconds=300")->body)["v"][0].toDouble(),
             3.0);
    // The range runs from 1 to 86400 s, one day. Text after the number and a parameter without a
    // value are refused too, not replaced by the default hour.
    for (const char *bad : {"0", "86401", "-5", "1h", ""})
        QVERIFY2(client.Get(std::string("/api/history?point=setpoint&seconds=") + bad)->status ==
                     400,
                 bad);
}

void TestWebServer::metricsAndHealth()
{
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    httplib::Client client("127.0.0.1", f.port());
    QTRY_VERIFY_WITH_TIMEOUT(f.source().cycles() >= 2, 10000);
    const auto res = client.Get("/metrics");
    QCOMPARE(res->status, 200);
    // Only the beginning is compared, so that a character set may follow the version.
    QVERIFY(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0) == 0);
    QProcess promtool;
    promtool.start("promtool", {"check", "metrics"});
    QVERIFY(promtool.waitForStarted());
    promtool.write(QByteArray::fromStdString(res->body));
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(30000));
    QVERIFY2(promtool.exitCode() == 0, qPrintable(promtool.readAll() + res->body.c_str()));
    QVERIFY(res->body.find("# HELP orvane_point_tank_level Point tank/level in %") !=
            std::string::npos);
    QVERIFY(res->body.find("orvane_line_port_open{line=\"line1\"} 1") != std::string::npos);

    QCOMPARE(client.Get("/healthz")->status, 200);
    // Health is worked out from the source's state at the time of asking: it turns to 503 with the
    // port closed and recovers by itself once the port is open.
    f.source().setPortOpen(false);
    QCOMPARE(client.Get("/healthz")->status, 503);
    f.source().setPortOpen(true);
    QCOMPARE(client.Get("/healthz")->status, 200);
}

void TestWebServer::unreadableRecordingIsSaid_data()
{
    // The two rows put the write record and the recording through the same test. Columns are the
    // request, the same request for another point, the counter, the error code and the words used
    // in message and log.
    QTest::addColumn<QString>("ask");
    QTest::addColumn<QString>("other");
    QTest::addColumn<QString>("metric");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("what");
    QTest::newRow("writes") << "/api/writes?point=setpoint"
                            << "/api/writes?point=tank%2Flevel"
                            << "orvane_web_writes_unread_total"
                            << "writes-unreadable"
                            << "the record of writes";
    QTest::newRow("history") << "/api/history?point=setpoint"
                             << "/api/history?point=tank%2Flevel"
                             << "orvane_web_history_unread_total"
                             << "history-unreadable"
                             << "the recording";
}

void TestWebServer::unreadableRecordingIsSaid()
{
    QFETCH(QString, ask);
    QFETCH(QString, other);
    QFETCH(QString, metric);
    QFETCH(QString, error);
    QFETCH(QString, what);
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    httplib::Client client("127.0.0.1", f.port());
    const std::string path = ask.toStdString();
    // Reads the counter for this row, or -1 if it is missing. The key begins with a line end so
    // that the HELP and TYPE lines do not match.
    auto unread = [&] {
        const std::string m = client.Get("/metrics")->body;
        const std::string key = "\n" + metric.toStdString() + " ";
        const auto at = m.find(key);
        return at == std::string::npos ? -1 : std::stoi(m.substr(at + key.size()));
    };
    QCOMPARE(client.Get(path)->status, 200);
    QCOMPARE(unread(), 0);
    // Every ask is refused with the reason and counted; the log says it once while it lasts.
    f.source().setRecordFault("setpoint", "database disk image is malformed");
    // Two asks, so that the counter reaches 2 while the log may hold the message just once.
    for (int i = 0; i < 2; ++i) {
        const auto res = client.Get(path);
        QCOMPARE(res->status, 503);
        const QJsonObject body = jsonOf(res->body);
        QCOMPARE(body["error"].toString(), error);
        QCOMPARE(body["message"].toString(),
                 what + " cannot be read: database disk image is malformed");
        QCOMPARE(body["reason"].toString(), QString("database disk image is malformed"));
    }
    QCOMPARE(unread(), 2);
    // Another point's recording is read as before.
    QCOMPARE(client.Get(other.toStdString())->status, 200);
    f.source().setRecordFault("setpoint", "");
    // Asked twice after the fault is gone, because the log must note the recovery with the first
    // good read and stay quiet on the second.
    QCOMPARE(client.Get(path)->status, 200);
    QCOMPARE(client.Get(path)->status, 200);
    const QString log = f.log().join('\n');
    QCOMPARE(log.count("web: " + what + " cannot be read: database disk image is malformed"), 1);
    QCOMPARE(log.count("web: " + what + " is read again"), 1);
    // Good reads leave the counter where it was. It counts failures since the start and does not
    // fall when the fault ends.
    QCOMPARE(unread(), 2);
}

void TestWebServer::httpsWithACertificate()
{
    // The options used here are the address to listen on, whether there is a password and whether
    // there is a certificate, in that order.
    WebFixture f(WebFixture::Options{"127.0.0.1", true, true, {}, {}, 0});
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    QVERIFY(f.server().https());
    httplib::SSLClient client("127.0.0.1", f.port());
    // The fixture's own certificate is given as the authority, so verification can stay switched
    // on and the test also covers that the server presents the right one.
    client.set_ca_cert_path(f.certPath().c_str());
    client.enable_server_certificate_verification(true);
    const auto page = client.Get("/");
    // A failed handshake gives a result without a response, which must be caught before page is
    // used.
    QVERIFY2(page, httplib::to_string(page.error()).c_str());
    QCOMPARE(page->status, 200);
    const auto res = client.Post("/login", httplib::Params{{"password", WebFixture::kPassword}});
    QCOMPARE(res->status, 200);
    QVERIFY(res->get_header_value("Set-Cookie").find("; Secure") != std::string::npos);
    // Nothing is served in the clear on the same port.
    httplib::Client plain("127.0.0.1", f.port());
    // A server expecting a handshake may not answer a plain request at all. The limit keeps the
    // test from hanging on it.
    plain.set_read_timeout(5, 0);
    const auto clear = plain.Get("/");
    // No answer or an error both count as refusal. What must not happen is the page coming back
    // with 200.
    QVERIFY(!clear || clear->status != 200);

    // Off loopback, HTTPS lets the page write.
    WebFixture any(WebFixture::Options{"0.0.0.0", true, true, {}, {}, 0});
    QVERIFY2(any.failure().empty(), any.failure().c_str());
    QVERIFY(any.server().access().allowed);
}

void TestWebServer::readOnlyOffLoopbackWithoutHttps()
{
    WebFixture f(WebFixture::Options{"0.0.0.0", true, false, {}, {}, 0});
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    QVERIFY(!f.server().access().allowed);
    httplib::Client client("127.0.0.1", f.port());
    // Reading needs no login here, and the reason in the state is what lets the page explain why
    // it cannot write.
    const auto state = jsonOf(client.Get("/api/state")->body);
    QCOMPARE(state["writes"]["allowed"].toBool(), false);
    QCOMPARE(state["writes"]["reason"].toString(), "plain-http");
    // The password is the right one, so the refusal comes from the connection and not from the
    // login. Accepting it would mean asking users to send it in the clear over the network.
    auto res = client.Post("/login", httplib::Params{{"password", WebFixture::kPassword}});
    QCOMPARE(res->status, 403);
    QCOMPARE(jsonOf(res->body)["error"].toString(), "read-only");
    QVERIFY(res->get_header_value("Set-Cookie").empty());
    // The write path has its own guard and does not rely on the login having been refused.
    QCOMPARE(writeValue(client, Session{}, "setpoint", "1", "x")->status, 403);
    QVERIFY(f.log().join('\n').contains("read-only (plain-http)"));

    // Without a password file the page is read-only everywhere.
    WebFixture nopw(WebFixture::Options{"127.0.0.1", false, false, {}, {}, 0});
    QVERIFY2(nopw.failure().empty(), nopw.failure().c_str());
    // The address is loopback, where plain HTTP is allowed to write, so the missing password is
    // the one reason left.
    QCOMPARE(nopw.server().access().reason, std::string("no-password"));
}

QTEST_GUILESS_MAIN(TestWebServer)
#include "tst_web_server.moc"
