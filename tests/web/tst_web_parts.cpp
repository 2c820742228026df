/*
 * Checks the building blocks of the web page without a server or a station: logins and rights, the
 * password file, cookies, the JSON and event texts, the event hub and the metrics text. The tests
 * call the web functions directly and compare what comes back, so a failure here points at one
 * function and not at the network. Login is given a clock that the test moves by hand, which lets
 * hours of waiting and session life pass in no time. The hub's test is one long sequence on a
 * single hub, where each step relies on what the steps before it left unread. Just the metrics
 * test needs another program, promtool.
 */
#include "web/events.h"
#include "web/login.h"
#include "web/metrics.h"
#include "web/server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <thread>

using namespace orvane;
using namespace std::chrono_literals;

// QtTest runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the test of the same name.
class TestWebParts : public QObject {
    Q_OBJECT
private slots:
    void wrongPasswordsWaitLonger();
    void sessionsAndTokens();
    void passwordFile_data();
    void passwordFile();
    void accountsAndRights();
    void cookies_data();
    void cookies();
    void stateAndEventTexts();
    void hubKeepsUpAndCatchesUp();
    void metricsPassPromtool();
};

void TestWebParts::wrongPasswordsWaitLonger()
{
    // The lambda holds now by reference, so adding to now is what moves the login's clock. No test
    // of a wait sleeps in real time.
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    web::Login login("right", [&] { return now; });
    using Kind = web::Login::Attempt::Kind;

    // Each wrong password doubles the wait, and during the wait even the right one is not heard.
    std::chrono::seconds expected = web::Login::kFirstWait;
    // Eight rounds double the first wait up to 256 times over, with the longest wait as the cap.
    // The check after the loop therefore also fails if the cap lies beyond what eight wrong
    // passwords reach.
    for (int i = 0; i < 8; ++i) {
        const auto a = login.logIn("operator", "wrong", "10.0.0.1");
        QCOMPARE(a.kind, Kind::Wrong);
        QCOMPARE(a.wait, expected);
        const auto soon = login.logIn("operator", "right", "10.0.0.1");
        // An attempt during the wait is not counted as a failure: the wait it reports is the same,
        // and the next round still finds exactly one doubling.
        QCOMPARE(soon.kind, Kind::TooSoon);
        QVERIFY(soon.session.empty());
        QCOMPARE(soon.wait, expected);
        // One second before the end the peer is still held back. At the exact end it is heard
        // again, or the next round would get TooSoon where it expects Wrong.
        now += expected - 1s;
        QCOMPARE(login.logIn("operator", "right", "10.0.0.1").kind, Kind::TooSoon);
        now += 1s;
        expected = std::min(expected * 2, web::Login::kLongestWait);
    }
    QCOMPARE(expected, web::Login::kLongestWait);
    // Another peer is not held up by the first one's failures.
    QCOMPARE(login.logIn("operator", "right", "10.0.0.2").kind, Kind::Ok);
    // The right password after the wait lets in and starts the count again.
    QCOMPARE(login.logIn("operator", "right", "10.0.0.1").kind, Kind::Ok);
    // This failure follows a success directly, so its wait is the first one again and not the
    // longest one reached in the loop.
    QCOMPARE(login.logIn("operator", "wrong", "10.0.0.1").wait, web::Login::kFirstWait);
    // A near miss is as wrong as anything else.
    now += 1h;
    // The hour outlasts the wait from the failure before it. Without it the answer would be
    // TooSoon, and nothing would be learnt about how the password is compared.
    QCOMPARE(login.logIn("operator", "righ", "10.0.0.1").kind, Kind::Wrong);
    now += 1h;
    // A space after the password counts: what the user typed is not trimmed before it is compared.
    QCOMPARE(login.logIn("operator", "right ", "10.0.0.1").kind, Kind::Wrong);
}

void TestWebParts::sessionsAndTokens()
{
    // The same hand-moved clock, here for the life of sessions and for their order of age.
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    web::Login login("pw", [&] { return now; });
    // Two logins by one user from one peer give two independent sessions. A success puts no wait
    // on the next attempt.
    const auto a = login.logIn("operator", "pw", "p");
    const auto b = login.logIn("operator", "pw", "p");
    QCOMPARE(a.kind, web::Login::Attempt::Kind::Ok);
    QCOMPARE(a.session.size(), std::size_t(64));
    QVERIFY(a.session != b.session && a.token != b.token && a.session != a.token);
    QVERIFY(login.authorised(a.session, a.token));
    QVERIFY(login.authorised(b.session, b.token));
    // A token belongs to its own session only.
    QVERIFY(!login.authorised(a.session, b.token));
    QVERIFY(!login.authorised(a.session, ""));
    // A caller with neither cookie nor token must not pass by having two empty values match each
    // other.
    QVERIFY(!login.authorised("", ""));
    // The first 63 of the token's 64 characters are not enough, so a comparison that stops at the
    // shorter length would be caught here.
    QVERIFY(!login.authorised(a.session, a.token.substr(0, 63)));
    // Session and token are not interchangeable, even when both belong to the same login.
    QVERIFY(!login.authorised(a.token, a.session));
    QCOMPARE(login.tokenOf(a.session).value_or(""), a.token);

    // Logging out ends the named session alone; the same user's other one goes on until its time
    // is up.
    login.logOut(a.session);
    QVERIFY(!login.authorised(a.session, a.token));
    QVERIFY(login.authorised(b.session, b.token));
    // The clock has stood still since the login, so the session is now exactly kSessionLife old.
    // That age already counts as over.
    now += web::Login::kSessionLife;
    QVERIFY(!login.authorised(b.session, b.token));
    QVERIFY(!login.tokenOf(b.session));

    // Past the most sessions the oldest goes first.
    std::vector<web::Login::Attempt> all;
    // The <= makes one login more than the limit: with room for N sessions there are N + 1 logins,
    // so exactly the first must give way and the second must stay.
    for (std::size_t i = 0; i <= web::Login::kMostSessions; ++i) {
        all.push_back(login.logIn("operator", "pw", "p"));
        // A second between logins gives the sessions different ages, so that there is one oldest.
        // The limit in seconds must stay below kSessionLife, or all[1] would have expired by
        // itself before it is checked.
        now += 1s;
    }
    QVERIFY(!login.authorised(all.front().session, all.front().token));
    QVERIFY(login.authorised(all[1].session, all[1].token));
    QVERIFY(login.authorised(all.back().session, all.back().token));
}

void TestWebParts::accountsAndRights()
{
    using Kind = web::Login::Attempt::Kind;
    using web::Right;
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    // Stands in for the configured accounts. An unknown user and a wrong password give the same
    // empty answer, so the login cannot tell them apart.
    const auto accounts = [](std::string_view user,
                             std::string_view password) -> std::optional<Right> {
        if (user == "vi" && password == "v")
            return Right::Read;
        if (user == "op" && password == "o")
            return Right::Write;
        if (user == "ad" && password == "a")
            return Right::Reload;
        return std::nullopt;
    };
    web::Login login(accounts, [&] { return now; });
    // Each login in this part comes from a peer of its own. The back-off is kept by peer, so after
    // the failure from p4 a further try from there would be TooSoon instead of Wrong.
    const auto vi = login.logIn("vi", "v", "p1");
    const auto op = login.logIn("op", "o", "p2");
    const auto ad = login.logIn("ad", "a", "p3");
    QCOMPARE(vi.kind, Kind::Ok);
    QCOMPARE(vi.right, Right::Read);
    QCOMPARE(login.session(op.session)->user, std::string("op"));
    // Each right holds those before it, and no more.
    const struct {
        // A reference, not a copy: vi, op and ad must live as long as the table does.
        const web::Login::Attempt &a;
        bool read, write, reload;
    } rows[] = {{vi, true, false, false}, {op, true, true, false}, {ad, true, true, true}};
    for (const auto &r : rows) {
        // The rights form a ladder of Read, Write and Reload. For op, asking for Read or Write
        // passes and asking for Reload fails, all with the same session and token.
        QCOMPARE(login.authorised(r.a.session, r.a.token, Right::Read), r.read);
        QCOMPARE(login.authorised(r.a.session, r.a.token, Right::Write), r.write);
        QCOMPARE(login.authorised(r.a.session, r.a.token, Right::Reload), r.reload);
    }
    // Another user's password, or a known password under no name, lets nobody in.
    QCOMPARE(login.logIn("vi", "o", "p4").kind, Kind::Wrong);
    QCOMPARE(login.logIn("", "a", "p5").kind, Kind::Wrong);

    // A changed user loses every session at once; the others keep theirs.
    const auto op2 = login.logIn("op", "o", "p6");
    // The lookup is the same as before, so it is the list of names that ends sessions. Both of
    // op's go, though they were opened from different peers.
    login.replaceAccounts(accounts, {"op"});
    QVERIFY(!login.session(op.session) && !login.session(op2.session));
    QVERIFY(login.authorised(ad.session, ad.token, Right::Reload));
    QVERIFY(login.session(vi.session));

    // The password file's one account: operator, by that name or none.
    web::Login file("pw", [&] { return now; });
    // A Login made from a plain password gives Write and not Reload, so that account cannot be
    // used to reload the configuration.
    QCOMPARE(file.logIn("operator", "pw", "p1").right, Right::Write);
    QCOMPARE(file.logIn("", "pw", "p2").kind, Kind::Ok);
    QCOMPARE(file.logIn("admin", "pw", "p3").kind, Kind::Wrong);
    // accepts answers for a password without opening a session, and a mere beginning of it does
    // not pass.
    QVERIFY(file.accepts("pw") && !file.accepts("p"));
}

void TestWebParts::passwordFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("password"); // empty: refused
    // The line end is cut off, but the space inside the password belongs to it.
    QTest::newRow("line end") << QByteArray("s3cret pass\n") << "s3cret pass";
    // Only the first line is the password, and the CR before its line end is cut off as well.
    // Otherwise a file saved with CR LF would hold a password nobody can type.
    QTest::newRow("CR LF") << QByteArray("s3cret\r\nsecond line\n") << "s3cret";
    QTest::newRow("no line end") << QByteArray("s3cret") << "s3cret";
    QTest::newRow("empty") << QByteArray("") << "";
    // The reader does not go on to look for a later line that has text.
    QTest::newRow("empty first line") << QByteArray("\nlater\n") << "";
}

void TestWebParts::passwordFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, password);
    QTemporaryDir dir;
    QFile f(dir.filePath("pw"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    // Closing writes out what QFile still buffers, so the reader finds the whole content.
    f.close();
    std::string why;
    const auto got = web::readPasswordFile(f.fileName().toStdString(), why);
    // A refused file and an empty password look alike after value_or. The next check tells them
    // apart: there is a reason exactly when no password was expected.
    QCOMPARE(QString::fromStdString(got.value_or("")), password);
    QCOMPARE(why.empty(), !password.isEmpty());
    QVERIFY(!web::readPasswordFile(dir.filePath("none").toStdString(), why));
    QVERIFY(QString::fromStdString(why).contains("cannot read"));
}

void TestWebParts::cookies_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("value");
    QTest::newRow("alone") << "orvane_session=abc"
                           << "abc";
    QTest::newRow("among others") << "a=1; orvane_session=abc; b=2"
                                  << "abc";
    // Both names contain the wanted one, at the end or at the start, so a plain search for the
    // text would wrongly return "bad".
    QTest::newRow("a longer name") << "xorvane_session=bad; orvane_session_x=bad"
                                   << "";
    QTest::newRow("none") << ""
                          << "";
    // The name without an equals sign is treated like a missing cookie.
    QTest::newRow("no value") << "orvane_session"
                              << "";
}

void TestWebParts::cookies()
{
    QFETCH(QString, header);
    QFETCH(QString, value);
    QCOMPARE(QString::fromStdString(web::cookieValue(header.toStdString(), "orvane_session")),
             value);
}

void TestWebParts::stateAndEventTexts()
{
    // The odd 123 ms show whether fractions of a second survive: the state carries this time as
    // 1700000000123 in milliseconds, the history as 1700000000.123 in seconds.
    const auto t = std::chrono::system_clock::time_point{} + 1700000000123ms;
    const std::vector<web::PointInfo> points{
        {"tank/level", "tank/level", "line1", 5, "D100", "int16", "%", false},
        {"line1/0A:M0", "", "line1", 10, "M0", "bit", "", true},
    };
    const std::vector<web::PointSample> latest{
        {"tank/level", t, 12.5, "ok"},
        {"line1/0A:M0", t, std::nullopt, "timeout"},
    };
    // The stations are given as numbers, here 5 online and 10 offline. The JSON writes them as two
    // hexadecimal digits, so 10 has to come out as "0A".
    web::LineState line{"line1", true, true, 0.2, {{5, true}, {10, false}}, {}, {}, 0};
    const auto state =
        QJsonDocument::fromJson(QByteArray::fromStdString(web::stateJson(
                                    points, latest, {line}, {false, "plain-http"}, t + 2s)))
            .object();
    QCOMPARE(state["now"].toDouble(), 1700000002123.0);
    const auto p = state["points"].toArray();
    QCOMPARE(p.size(), 2);
    QCOMPARE(p[0]["id"].toString(), "tank/level");
    QCOMPARE(p[0]["unit"].toString(), "%");
    QCOMPARE(p[0]["station"].toString(), "05");
    QCOMPARE(p[1]["station"].toString(), "0A");
    QCOMPARE(p[1]["writable"].toBool(), true);
    QCOMPARE(p[1]["type"].toString(), "bit");
    const auto s = state["samples"].toArray();
    QCOMPARE(s[0]["t"].toDouble(), 1700000000123.0);
    QCOMPARE(s[0]["value"].toDouble(), 12.5);
    QVERIFY(s[1]["value"].isNull());
    QCOMPARE(s[1]["status"].toString(), "timeout");
    const auto st = state["stations"].toArray();
    QCOMPARE(st.size(), 2);
    QCOMPARE(st[1]["station"].toString(), "0A");
    QCOMPARE(st[1]["online"].toBool(), false);
    QCOMPARE(state["writes"]["allowed"].toBool(), false);
    QCOMPARE(state["writes"]["reason"].toString(), "plain-http");

    // A value JSON cannot hold is none, and a text with a line end stays on the one data line.
    const std::vector<web::PointSample> odd{{"a\nb", t, NAN, "ok"}, {"c", t, INFINITY, "ok"}};
    const std::string event = web::sseEvent("samples", web::samplesJson(odd, t));
    QVERIFY(event.rfind("event: samples\ndata: {", 0) == 0);
    QVERIFY(event.ends_with("}\n\n"));
    // One line end closes the event line and two close the data line and the event. A fourth would
    // mean the one in "a\nb" was not escaped, and a browser would cut the data there.
    QCOMPARE(std::count(event.begin(), event.end(), '\n'), 3);
    const auto data =
        QJsonDocument::fromJson(QByteArray::fromStdString(event.substr(event.find("data: ") + 6)))
            .object();
    QCOMPARE(data["samples"][0]["point"].toString(), "a\nb");
    QVERIFY(data["samples"][0]["value"].isNull());
    QVERIFY(data["samples"][1]["value"].isNull());

    const auto h = QJsonDocument::fromJson(QByteArray::fromStdString(web::historyJson(
                                               {{"x", t, 1, "ok"}, {"x", t + 1s, {}, "timeout"}})))
                       .object();
    // Times and values are two lists of equal length. The timed-out sample keeps its place with a
    // null, so the later values still belong to the right times.
    QCOMPARE(h["t"].toArray(), (QJsonArray{1700000000.123, 1700000001.123}));
    QCOMPARE(h["v"].toArray(), (QJsonArray{1, QJsonValue::Null}));
}

void TestWebParts::hubKeepsUpAndCatchesUp()
{
    web::EventHub hub(6); // bytes: three events of two

    // Nobody reading: nothing is kept.
    hub.publish("e");
    QCOMPARE(hub.keptBytes(), std::size_t(0));

    // A reader starts at the present: the "e" published before it joined does not appear among the
    // two events it takes.
    const auto a = hub.join();
    auto b = hub.join();
    for (int i = 0; i < 2; ++i)
        hub.publish("e" + std::to_string(i));
    // A wait of zero only collects what is already there, which keeps these steps independent of
    // timing.
    auto taken = hub.take(a, 0ms);
    QCOMPARE(taken.events.size(), std::size_t(2));
    QCOMPARE(*taken.events[1], std::string("e1"));
    QVERIFY(!taken.lost);
    // Kept for the reader that has not taken them yet, and let go once it has.
    QCOMPARE(hub.keptBytes(), std::size_t(4));
    QCOMPARE(hub.take(b, 0ms).events.size(), std::size_t(2));
    QCOMPARE(hub.keptBytes(), std::size_t(0));

    // A reader that fell behind what is kept is told so and goes on from the oldest kept.
    for (int i = 2; i < 7; ++i) {
        hub.publish("e" + std::to_string(i));
        QCOMPARE(hub.take(a, 0ms).events.size(), std::size_t(1));
    }
    taken = hub.take(b, 0ms);
    QVERIFY(taken.lost);
    // Reader b took nothing while e2 to e6 came in, 10 bytes in all. The bound of 6 leaves room
    // for three, so e2 and e3 are gone and b goes on with e4, e5 and e6.
    QCOMPARE(taken.events.size(), std::size_t(3));
    QCOMPARE(*taken.events[0], std::string("e4"));
    QVERIFY(hub.take(b, 0ms).events.empty());

    // Bounded in bytes whatever the sizes: an event larger than the bound is kept alone, and
    // pushed out by the next.
    hub.publish(std::string(10, 'x'));
    QCOMPARE(hub.keptBytes(), std::size_t(10));
    hub.publish("e9");
    QCOMPARE(hub.keptBytes(), std::size_t(2));
    taken = hub.take(b, 0ms);
    QVERIFY(taken.lost);
    QCOMPARE(*taken.events.at(0), std::string("e9"));

    // A reader that leaves holds nothing back: what only it had not taken is let go, and so is
    // everything after, while nobody reads.
    hub.leave(a);
    QCOMPARE(hub.readers(), std::size_t(1));
    // Reader a had not taken e9, while b had. With a gone nobody needs it, and its two bytes are
    // let go.
    QCOMPARE(hub.keptBytes(), std::size_t(0));
    hub.publish("e10");
    hub.leave(b);
    QCOMPARE(hub.readers(), std::size_t(0));
    QCOMPARE(hub.keptBytes(), std::size_t(0));
    hub.publish("e11");
    QCOMPARE(hub.keptBytes(), std::size_t(0));
    QVERIFY(hub.take(b, 0ms).closed); // a reader that left takes nothing

    // A waiting reader wakes for a new event, and for the close, long before its wait is up.
    b = hub.join();
    // The event may arrive before take begins to wait or during the wait. Both must work, because
    // b joined before the thread was started.
    std::thread later([&] { hub.publish("late"); });
    const auto begun = std::chrono::steady_clock::now();
    taken = hub.take(b, 60s);
    later.join();
    QCOMPARE(taken.events.size(), std::size_t(1));
    std::thread closing([&] { hub.close(); });
    taken = hub.take(b, 60s);
    closing.join();
    QVERIFY(taken.closed);
    // Half of one 60 s wait is the limit for both calls together, so it fails if either of them
    // slept to its end.
    QVERIFY(std::chrono::steady_clock::now() - begun < 30s);
    hub.publish("after");
    QVERIFY(hub.take(b, 0ms).events.empty());
}

void TestWebParts::metricsPassPromtool()
{
    // The first line has a value in all of its counters. The second has a quote and a backslash in
    // its name, which must be escaped in a label or the whole text becomes unreadable to
    // Prometheus.
    const std::vector<web::LineState> lines{
        {"line1",
         true,
         true,
         0.1,
         {{0, true, 100, 2, 1, 3}, {5, false, 7, 7, 0, 0}},
         {{"share", 2, 9, 1, 3, 4}, {"modbus 127.0.0.1:1502", 0, 5, 0, 0, 1}},
         {{"", 12, 5.4, 0, 0}, {"alarms", 300, 0.031, 1.25, 0.2}},
         6},
        {"li\"ne\\2", false, false, 0, {}, {}, {}, 0},
    };
    const std::vector<web::OutputState> outputs{
        {"record", 10, 9, 1, 0, 0, "record: database or disk is full"},
        {"publish", 20, 18, 0, 2, 5, {}}};
    const auto t = std::chrono::system_clock::now();
    // tank/level and tank-level both turn into tank_level as a metric name, so the second gets _2.
    // Two families of one name would be an invalid text.
    const std::vector<web::PointInfo> points{
        {"tank/level", "tank/level", "line1", 0, "D100", "int16", "%", false},
        {"tank-level", "tank-level", "line1", 0, "D101", "int16", "m\\s\nx", false},
        {"line1/00:M0", "", "line1", 0, "M0", "bit", "", true},
        {"pump", "pump", "line1", 5, "M1", "bit", "", true},
    };
    const std::vector<web::PointSample> latest{{"tank/level", t, 42.5, "ok"},
                                               {"pump", t, {}, "timeout"}};
    // The three parts are checked as one text, as a family repeated between them would show only
    // when they are joined.
    const QString text =
        QString::fromStdString(web::metricsText(lines, outputs, points, latest) +
                               web::streamMetricsText(3, 2) + web::unreadMetricsText(4, 1));

    QProcess promtool;
    promtool.start("promtool", {"check", "metrics"});
    QVERIFY2(promtool.waitForStarted(), "promtool (Debian's prometheus package) is needed");
    promtool.write(text.toUtf8());
    // promtool reads its input to the end, so without closing the channel it would go on waiting
    // and the check would time out.
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(30000));
    QVERIFY2(promtool.exitCode() == 0, qPrintable(promtool.readAllStandardOutput() +
                                                  promtool.readAllStandardError() + "\n" + text));

    // The figures differ from one another where they can, so that swapped columns show. For
    // station 00 the row 100, 2, 1, 3 means samples, time-outs, refusals and bad replies; the
    // group with 12 cycles is the line's own and appears as (own).
    const QStringList expected{
        "orvane_line_samples_total{line=\"line1\",station=\"00\"} 100",
        "orvane_line_timeouts_total{line=\"line1\",station=\"05\"} 7",
        "orvane_line_refusals_total{line=\"line1\",station=\"00\"} 1",
        "orvane_line_bad_replies_total{line=\"line1\",station=\"00\"} 3",
        "orvane_station_online{line=\"line1\",station=\"05\"} 0",
        "orvane_line_cycle_seconds{line=\"line1\"} 0.1",
        "orvane_line_owed_answers_dropped_total{line=\"line1\"} 6",
        "orvane_group_cycles_total{line=\"line1\",group=\"(own)\"} 12",
        "orvane_group_cycle_seconds{line=\"line1\",group=\"alarms\"} 0.031",
        "orvane_group_lateness_seconds_total{line=\"line1\",group=\"alarms\"} 1.25",
        "orvane_group_interval_seconds{line=\"line1\",group=\"(own)\"} 0",
        "orvane_line_port_open{line=\"li\\\"ne\\\\2\"} 0",
        "orvane_door_clients{line=\"line1\",door=\"share\"} 2",
        "orvane_door_accepted_total{line=\"line1\",door=\"share\"} 9",
        "orvane_door_refused_total{line=\"line1\",door=\"share\"} 1",
        "orvane_door_closed_silent_total{line=\"line1\",door=\"share\"} 3",
        "orvane_door_dropped_total{line=\"line1\",door=\"modbus 127.0.0.1:1502\"} 1",
        "orvane_output_dropped_total{output=\"record\"} 1",
        "orvane_output_backlog{output=\"publish\"} 2",
        "orvane_output_unstored_total{output=\"publish\"} 5",
        "orvane_output_failing{output=\"record\"} 1",
        "orvane_output_failing{output=\"publish\"} 0",
        "# HELP orvane_point_tank_level Point tank/level in %",
        "orvane_point_tank_level{line=\"line1\",station=\"00\",device=\"D100\"} 42.5",
        "# HELP orvane_point_tank_level_2 Point tank-level in m\\\\s\\nx",
        "orvane_point_pump{line=\"line1\",station=\"05\",device=\"M1\"} NaN",
        "orvane_web_streams 3",
        "orvane_web_streams_dropped_total 2",
        "orvane_web_writes_unread_total 4",
    };
    // The list is compared by whole lines, so a value of 100 is not mistaken for an expected 10.
    const QStringList got = text.split('\n');
    for (const QString &line : expected)
        QVERIFY2(got.contains(line), qPrintable(line + "\n---\n" + text));
    // Unnamed points are in the line's counters, not gauges of their own.
    QVERIFY(!text.contains("M0"));

    // Unhealthy while a line is not polling or an output fails, with each reason.
    const std::vector<web::OutputState> working{outputs[1]};
    // Station 05 is offline and the publisher has a backlog, yet this is healthy: the check looks
    // at the line's port and polling and at an output's current fault.
    QVERIFY(!web::unhealthy({lines[0]}, working));
    QVERIFY(!web::unhealthy({}, {}));
    const auto lineDown = web::unhealthy(lines, working);
    QVERIFY(lineDown &&
            lineDown->find("line li\"ne\\2: the port is not open") != std::string::npos);
    // The port is open but the line is not polling, which has a text of its own.
    const auto notPolling = web::unhealthy({{"l", true, false, 0, {}, {}, {}}}, {});
    QVERIFY(notPolling && notPolling->find("line l: not polling") != std::string::npos);
    const auto full = web::unhealthy({lines[0]}, outputs);
    // Compared in full: the working line and the working output add nothing to the reason.
    QVERIFY(full && *full == "record: database or disk is full\n");
}

QTEST_GUILESS_MAIN(TestWebParts)
#include "tst_web_parts.moc"
