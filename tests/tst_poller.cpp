#include "poll/poller.h"
#include "poll/runloop.h"
#include "simport.h"

#include <QTest>
#include <atomic>
#include <future>
#include <map>
#include <thread>

using namespace orvane;
using namespace orvane::test;
using namespace std::chrono_literals;
using poll::SampleStatus;

namespace {

// The poller over the in-process station on the fake port; the wall clock runs with the fake one.
struct Rig {
    FakeClock clock;
    FakePort port{clock};
    SimLine sim;
    Link link{port, clock};
    LinkTime origin = clock.now();

    explicit Rig(plcsim::Config config = {}) : sim(port, clock, std::move(config))
    {
        port.setPortOpen(true);
        link.setReplyLimit(200ms);
    }
    poll::WallClock wall()
    {
        return [this] {
            return std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.now() -
                                                                                origin));
        };
    }
    poll::PollPlan planOf(const QStringList &texts)
    {
        std::vector<std::string> args;
        for (const auto &t : texts)
            args.push_back(t.toStdString());
        std::string why;
        const auto runs = poll::parsePointRuns(args, "00", why);
        if (!runs)
            qFatal("%s", why.c_str());
        auto plan = poll::plan(poll::pointsOf(*runs), link.protocol(), why);
        if (!plan)
            qFatal("%s", why.c_str());
        return *plan;
    }
    poll::Poller poller(const QStringList &texts)
    {
        return poll::Poller(link, planOf(texts), wall());
    }
    int framesTo(const std::string &station) const
    {
        int n = 0;
        for (const auto &w : port.writes())
            n += w.substr(1, 2) == station;
        return n;
    }
};

QString show(const poll::Sample &s)
{
    return QString("%1:%2=%3 %4")
        .arg(s.station, 2, 16, QChar('0'))
        .arg(QString::fromStdString(s.device),
             s.value ? QString::number(*s.value, 'g', 9) : QString("none"),
             QString::fromStdString(poll::statusText(s.status, s.nakCode)));
}

QStringList show(const poll::Cycle &c)
{
    QStringList out;
    for (const auto &s : c.samples)
        out << show(s);
    return out;
}

} // namespace

class TestPoller : public QObject {
    Q_OBJECT
private slots:
    void valuesOfEveryType();
    void aSilentStationCostsOneTimeout();
    void refusalsAreTheirPointsOnly();
    void aReplyOfOtherCharactersIsBad();
    void noiseNeverGivesAWrongValue();
    void timesAreWhenEachRequestWent();
    void runsStartToStart();
    void runEndsAtItsDuration_data();
    void runEndsAtItsDuration();
    void samplesGoOutAsEachReplyIsRead();
    void errandsGoBetweenRequests();
    void errandsAreServedAtOnceWhenIdle();
    void aPortThatGoesIsOpenedAgain();
    void errandsTakeTurnsByOrigin_data();
    void errandsTakeTurnsByOrigin();
    void oneErrandInEachGap();
    void errandsWhileThePortIsDown();
    void groupsShareTheLine_data();
    void groupsShareTheLine();
};

namespace {

// Every sample as it came, and the cycles' ends, with the link clock at each.
struct Tally final : poll::Consumer {
    FakeClock *clock = nullptr;
    std::vector<std::pair<LinkTime, std::string>> taken;
    std::vector<poll::Cycle> cycles;
    std::function<void()> onTake;
    void take(std::span<const poll::Sample> samples) override
    {
        for (const auto &s : samples)
            taken.emplace_back(clock ? clock->now() : LinkTime{}, s.device);
        if (onTake)
            onTake();
    }
    void cycleEnd(const poll::Cycle &c) override { cycles.push_back(c); }
};

} // namespace

void TestPoller::valuesOfEveryType()
{
    Rig r;
    for (const char *set : {"D10=65535", "D11=65535", "D20=57920", "D21=1", "D30=0", "D31=16320",
                            "C200=4294967294", "M3=1", "X17=1", "TS5=1", "T5=30"})
        QVERIFY(r.sim.station().set(set));
    auto p = r.poller({"D10", "D11:1:uint16", "D20:1:int32", "D30:1:float32", "C200", "M2:2", "X17",
                       "TS5", "T5"});
    const auto c = p.cycle();
    QCOMPARE(show(c), (QStringList{"00:D10=-1 ok", "00:D11=65535 ok", "00:D20=123456 ok",
                                   "00:D30=1.5 ok", "00:C200=-2 ok", "00:M2=0 ok", "00:M3=1 ok",
                                   "00:X17=1 ok", "00:TS5=1 ok", "00:T5=30 ok"}));
}

void TestPoller::aSilentStationCostsOneTimeout()
{
    // Station 05 is not on the line: its requests go unanswered.
    Rig r;
    QVERIFY(r.sim.station().set("D0=7"));
    QVERIFY(r.sim.station().set("M1=1"));
    auto p = r.poller({"05:D100:4", "05:M0:8", "05:X0", "D0:2", "M0:2"});
    QCOMPARE(p.plan().requests.size(), std::size_t(5));
    for (int cycle = 0; cycle < 3; ++cycle) {
        r.port.clearWrites();
        const LinkTime start = r.clock.now();
        const auto c = p.cycle();
        // One time-out for station 05 however many requests it has.
        QCOMPARE(r.framesTo("05"), 1);
        QCOMPARE(r.framesTo("00"), 2);
        // Its time-out, and from the second cycle on the rest of the time its late answer to the
        // cycle before could still take, before it is asked again; station 00 waits for neither.
        const LinkTime took = r.clock.now() - start;
        QVERIFY(took < (cycle == 0 ? 1 : 2) * r.link.replyLimit() + 100ms);
        QVERIFY(c.anyTimedOut());
        QVERIFY(!c.allTimedOut());
        for (const auto &s : c.samples)
            if (s.station == 5)
                QCOMPARE(show(s).section(' ', 1), QString("timeout"));
        QCOMPARE(show(c).mid(13),
                 (QStringList{"00:D0=7 ok", "00:D1=0 ok", "00:M0=0 ok", "00:M1=1 ok"}));
    }
}

void TestPoller::refusalsAreTheirPointsOnly()
{
    // An FX1S has D0 to D255: the station refuses D300 with a character area error.
    plcsim::Config config;
    config.series = device::Series::FX1S;
    Rig r(config);
    QVERIFY(r.sim.station().set("D1=5"));
    auto p = r.poller({"D1", "D300", "M0"});
    auto c = p.cycle();
    QCOMPARE(show(c), (QStringList{"00:D1=5 ok", "00:D300=none refused 06", "00:M0=0 ok"}));
    QVERIFY(!c.anyBad());
    // A refusal for a sum error, as noise makes, counts as a bad reply.
    QVERIFY(r.sim.station().addFault("nak=02"));
    c = p.cycle();
    QCOMPARE(show(c).first(), "00:D1=none refused 02");
    QVERIFY(c.anyBad());
}

void TestPoller::aReplyOfOtherCharactersIsBad()
{
    Rig r;
    auto p = r.poller({"D1"});
    // A whole data reply with its sum right, whose data is no word: STX 00FF G000 ETX C6.
    r.port.onWrite = [&](const std::string &) {
        r.port.deliver("\x02"
                       "00FFG000\x03"
                       "C6");
    };
    const auto c = p.cycle();
    QCOMPARE(show(c), QStringList{"00:D1=none bad reply"});
    QVERIFY(c.anyBad());
    QVERIFY(!c.anyTimedOut());
}

void TestPoller::noiseNeverGivesAWrongValue()
{
    Rig r;
    for (int i = 0; i < 8; ++i)
        QVERIFY(r.sim.station().set(QString("D%1=%2").arg(i).arg(1000 + i).toStdString()));
    QVERIFY(r.sim.station().set("M5=1"));
    auto p = r.poller({"D0:8", "M0:8", "05:D0"});
    // A stray character now and then, into requests and replies alike.
    r.port.noiseEvery(150ms);
    int ok = 0, bad = 0, timeouts = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        const auto c = p.cycle();
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            const auto &s = c.samples[i];
            switch (s.status) {
            case SampleStatus::Ok: {
                ++ok;
                const double want = s.station == 5       ? -1
                                    : s.device[0] == 'D' ? 1000 + (s.device[1] - '0')
                                                         : s.device == "M5";
                QVERIFY2(s.value && *s.value == want, qPrintable(show(s)));
                break;
            }
            case SampleStatus::TimedOut:
                ++timeouts;
                QVERIFY(!s.value);
                break;
            default:
                ++bad;
                QVERIFY(!s.value);
            }
        }
    }
    // Polling went on through it: most samples came back, and the noise did hit some.
    QVERIFY2(ok > 200 * 16 / 2, qPrintable(QString("%1 ok, %2 bad").arg(ok).arg(bad)));
    QVERIFY2(bad + timeouts > 200,
             qPrintable(QString("%1 bad, %2 time-outs").arg(bad).arg(timeouts)));
}

void TestPoller::timesAreWhenEachRequestWent()
{
    Rig r;
    auto p = r.poller({"D0", "M0"});
    const auto c = p.cycle();
    // Requests go in the order their points were first named.
    QCOMPARE(c.start, c.samples[0].time);
    // The second request went after the first one's reply (at 9600 baud, tens of milliseconds).
    QVERIFY(c.samples[1].time - c.samples[0].time > 20ms);
}

void TestPoller::runsStartToStart()
{
    Rig r;
    poll::RunLoop loop(r.link, r.planOf({"D0"}), r.wall());
    Tally t;
    loop.add(t);
    QCOMPARE(loop.run({100ms, 1s, {}}), 10L);
    QCOMPARE(t.cycles.size(), std::size_t(10));
    for (std::size_t i = 1; i < t.cycles.size(); ++i)
        QCOMPARE(t.cycles[i].start - t.cycles[i - 1].start,
                 std::chrono::system_clock::duration(100ms));
    // Back to back until a stop, which is seen between cycles.
    t.cycles.clear();
    QCOMPARE(loop.run({0ms, {}, [&] { return t.cycles.size() >= 3; }}), 3L);
}

void TestPoller::runEndsAtItsDuration_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("forMs");
    QTest::addColumn<long>("cycles");
    QTest::newRow("interval longer than the run") << 5000 << 1000 << 1L;
    QTest::newRow("interval a third of the run") << 300 << 1000 << 4L;
    QTest::newRow("interval the whole run") << 1000 << 1000 << 1L;
}

void TestPoller::runEndsAtItsDuration()
{
    QFETCH(int, intervalMs);
    QFETCH(int, forMs);
    QFETCH(long, cycles);
    Rig r;
    poll::RunLoop loop(r.link, r.planOf({"D0"}), r.wall());
    const LinkTime begin = r.clock.now();
    QCOMPARE(
        loop.run({std::chrono::milliseconds(intervalMs), std::chrono::milliseconds(forMs), {}}),
        cycles);
    // Not a moment past the end, however long the wait for the next cycle would have been.
    QCOMPARE(r.clock.now() - begin, LinkTime(std::chrono::milliseconds(forMs)));
}

void TestPoller::samplesGoOutAsEachReplyIsRead()
{
    // Three requests (words, bits, the 32-bit counters): each one's samples are handed out when
    // its reply is in, before the next request is sent.
    Rig r;
    poll::RunLoop loop(r.link, r.planOf({"D0:2", "C200", "X0"}), r.wall());
    Tally t;
    t.clock = &r.clock;
    std::vector<long> framesAtTake;
    t.onTake = [&] { framesAtTake.push_back(r.port.framesWritten()); };
    loop.add(t);
    QCOMPARE(loop.run({0ms, {}, [&] { return !t.cycles.empty(); }}), 1L);
    QCOMPARE(framesAtTake, (std::vector<long>{1, 2, 3}));
    QCOMPARE(t.taken.size(), std::size_t(4));
    QVERIFY(t.taken[0].first < t.taken[2].first);
    QCOMPARE(t.cycles.front().samples.size(), std::size_t(4));
}

void TestPoller::errandsGoBetweenRequests()
{
    Rig r;
    QVERIFY(r.sim.station().set("D100=42"));
    poll::RunLoop loop(r.link, r.planOf({"D0", "M0"}), r.wall());
    poll::ErrandQueue queue;
    loop.serve(queue);
    Tally t;
    std::optional<Reply> answer;
    bool queued = false;
    // Queued while the first request's reply is being handed out: sent before the second.
    t.onTake = [&] {
        if (queued)
            return;
        queued = true;
        poll::Errand e{"00",  "00FFWR0D010001", 4,
                       false, "test",           [&](const Reply &rep) {
                           answer = rep; }};
        QVERIFY(queue.push(std::move(e)));
    };
    loop.add(t);
    QCOMPARE(loop.run({0ms, {}, [&] { return !t.cycles.empty(); }}), 1L);
    QVERIFY(answer);
    QCOMPARE(answer->kind, Reply::Kind::Data);
    QCOMPARE(QString::fromStdString(answer->data), QString("002A"));
    QCOMPARE(r.port.writes().size(), std::size_t(3));
    QVERIFY(QString::fromStdString(r.port.writes()[1]).contains("WR0D0100"));
    QVERIFY(QString::fromStdString(r.port.writes()[2]).contains("BR0M0000"));
}

void TestPoller::errandsAreServedAtOnceWhenIdle()
{
    // A line without points, on the real clock: an errand queued from another thread while the
    // loop waits is answered at once, and a stop ends the wait soon.
    FakeClock fake;
    FakePort port(fake);
    SteadyLinkClock steady;
    Link link(port, steady);
    port.setPortOpen(true);
    port.onWrite = [&](const std::string &) {
        port.deliver("\x06"
                     "00FF");
    };
    poll::RunLoop loop(link, poll::PollPlan{}, {});
    poll::ErrandQueue queue;
    loop.serve(queue);
    std::atomic<bool> stop = false;
    std::thread runner([&] { loop.run({1h, {}, [&] { return stop.load(); }}); });
    std::promise<Reply> answered;
    const auto sent = std::chrono::steady_clock::now();
    QVERIFY(queue.push(
        {"00", "00FFRR0", 0, true, "test", [&](const Reply &rep) { answered.set_value(rep); }}));
    auto future = answered.get_future();
    QVERIFY(future.wait_for(5s) == std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - sent;
    QCOMPARE(future.get().kind, Reply::Kind::Ack);
    stop = true;
    const auto stopAt = std::chrono::steady_clock::now();
    runner.join();
    const auto stopTook = std::chrono::steady_clock::now() - stopAt;
    // Within the loop's step of waiting, not the hour of its interval.
    QVERIFY2(took < 1s, qPrintable(QString::number(took.count() / 1000000) + " ms"));
    QVERIFY2(stopTook < 1s, qPrintable(QString::number(stopTook.count() / 1000000) + " ms"));
}

void TestPoller::aPortThatGoesIsOpenedAgain()
{
    // The device goes away and cannot be opened for three seconds: its points time out, the run
    // goes on, and the port is open again within a second of its return.
    Rig r;
    QVERIFY(r.sim.station().set("D0=9"));
    poll::RunLoop loop(r.link, r.planOf({"D0", "M0"}), r.wall());
    Tally t;
    LinkTime gone{}, back{};
    t.onTake = [&] {
        if (t.cycles.size() == 2 && gone == LinkTime{}) {
            r.port.unplug();
            r.port.failOpenWith = "fake port: no such device";
            gone = r.clock.now();
        }
        if (gone != LinkTime{} && back == LinkTime{} && r.clock.now() - gone >= 3s) {
            r.port.failOpenWith.clear();
            back = r.clock.now();
        }
    };
    loop.add(t);
    loop.run({200ms, 8s, {}});
    QVERIFY(back != LinkTime{});
    QCOMPARE(loop.portFailures(), 1L);
    QCOMPARE(loop.reopens(), 1L);
    QVERIFY(loop.portFailure().empty());
    // The cycles while it was gone came at least a second apart and timed out.
    int down = 0;
    std::optional<std::chrono::system_clock::time_point> firstBack;
    for (const auto &c : t.cycles) {
        if (c.allTimedOut()) {
            ++down;
            continue;
        }
        QCOMPARE(show(c).first(), QString("00:D0=9 ok"));
        if (down > 0 && !firstBack)
            firstBack = c.start;
    }
    QVERIFY2(down >= 3 && down <= 5, qPrintable(QString::number(down)));
    QVERIFY(firstBack);
    const auto backWall = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(back - r.origin));
    QVERIFY(*firstBack - backWall <= std::chrono::system_clock::duration(1s));
}

void TestPoller::errandsTakeTurnsByOrigin_data()
{
    // Errands named origin + its own number, queued in this order; then the order taken.
    QTest::addColumn<QStringList>("queued");
    QTest::addColumn<QStringList>("taken");
    QTest::newRow("one origin keeps its order")
        << QStringList{"a1", "a2", "a3"} << QStringList{"a1", "a2", "a3"};
    QTest::newRow("a greedy origin waits its turn")
        << QStringList{"a1", "a2", "a3", "b1", "c1", "b2"}
        << QStringList{"a1", "b1", "c1", "a2", "b2", "a3"};
    QTest::newRow("a newcomer goes after those waiting")
        << QStringList{"a1", "a2", "b1", "b2", "c1"} << QStringList{"a1", "b1", "c1", "a2", "b2"};
}

void TestPoller::errandsTakeTurnsByOrigin()
{
    QFETCH(QStringList, queued);
    QFETCH(QStringList, taken);
    poll::ErrandQueue queue(queued.size());
    for (const QString &q : queued)
        QVERIFY(queue.push({"00", q.toStdString(), 0, false, q.left(1).toStdString(), {}}));
    // The capacity counts every origin's errands.
    QVERIFY(!queue.push({"00", "z1", 0, false, "z", {}}));
    QStringList got;
    while (auto e = queue.take())
        got << QString::fromStdString(e->body);
    QCOMPARE(got, taken);
    QCOMPARE(queue.size(), std::size_t(0));

    // Closing answers every origin's waiting errands.
    int answered = 0;
    for (const QString &q : queued)
        QVERIFY(queue.push({"00", q.toStdString(), 0, false, q.left(1).toStdString(),
                            [&](const Reply &r) { answered += r.kind == Reply::Kind::NoAnswer; }}));
    queue.close();
    QCOMPARE(answered, int(queued.size()));
}

void TestPoller::oneErrandInEachGap()
{
    // Two clients that each keep three reads waiting and ask again as soon as one is answered:
    // between two of the poll's requests goes exactly one of them, the two in turn.
    Rig r;
    poll::RunLoop loop(r.link, r.planOf({"D0", "M0", "X0"}), r.wall());
    poll::ErrandQueue queue;
    loop.serve(queue);
    std::map<std::string, int> left{{"a", 20}, {"b", 20}};
    std::function<void(const std::string &)> ask = [&](const std::string &who) {
        if (left[who]-- <= 0)
            return;
        const std::string body = who == "a" ? "00FFWR0D010001" : "00FFWR0D020001";
        QVERIFY(queue.push({"00", body, 4, false, who, [&, who](const Reply &) { ask(who); }}));
    };
    for (int i = 0; i < 3; ++i) {
        ask("a");
        ask("b");
    }
    Tally t;
    loop.add(t);
    QCOMPARE(loop.run({0ms, {}, [&] { return t.cycles.size() >= 20; }}), 20L);
    QString order;
    for (const std::string &w : r.port.writes())
        order += w.find("WR0D0100") != std::string::npos   ? 'a'
                 : w.find("WR0D0200") != std::string::npos ? 'b'
                                                           : '.';
    // Forty errands, one before each of the first forty poll requests, then the poll alone.
    QString want;
    for (int i = 0; i < 40; ++i)
        want += QString(i % 2 ? "b." : "a.");
    want += QString(20, '.');
    QCOMPARE(order, want);
}

void TestPoller::errandsWhileThePortIsDown()
{
    // The port is not there at the start: the loop opens it, and until it can, every errand is
    // answered at once with no answer and the points time out; then it polls.
    Rig r;
    QVERIFY(r.sim.station().set("D0=7"));
    r.port.setPortOpen(false);
    r.port.failOpenWith = "fake port: no such device";
    poll::RunLoop loop(r.link, r.planOf({"D0"}), r.wall());
    poll::ErrandQueue queue;
    loop.serve(queue);
    std::vector<std::pair<LinkTime, Reply::Kind>> answers;
    auto errand = [&] {
        return poll::Errand{
            "00",   "00FFWR0D010001",
            4,      false,
            "test", [&](const Reply &rep) {
                                answers.emplace_back(r.clock.now(), rep.kind); }};
    };
    QVERIFY(queue.push(errand()));
    Tally t;
    LinkTime queuedAt{};
    bool askedWhenBack = false;
    t.onTake = [&] {
        if (t.cycles.size() == 2 && queuedAt == LinkTime{}) {
            queuedAt = r.clock.now();
            QVERIFY(queue.push(errand()));
        }
        if (t.cycles.size() == 4)
            r.port.failOpenWith.clear();
        if (loop.reopens() == 1 && !askedWhenBack) {
            askedWhenBack = true;
            QVERIFY(queue.push(errand()));
        }
    };
    loop.add(t);
    loop.run({200ms, 8s, {}});
    QCOMPARE(loop.portFailures(), 1L);
    QCOMPARE(loop.reopens(), 1L);
    QVERIFY(loop.portFailure().empty());
    QCOMPARE(answers.size(), std::size_t(3));
    // Answered without waiting for the port, a reply limit or the next cycle.
    QCOMPARE(answers[0], std::pair(r.origin, Reply::Kind::NoAnswer));
    QCOMPARE(answers[1], std::pair(queuedAt, Reply::Kind::NoAnswer));
    QCOMPARE(answers.back().second, Reply::Kind::Data);
    QVERIFY(t.cycles.front().allTimedOut());
    QCOMPARE(show(t.cycles.back()).first(), QString("00:D0=7 ok"));
}

void TestPoller::groupsShareTheLine_data()
{
    // Each group: "NAME INTERVAL_MS RUN..."; interval 0 is the line's own group, polled in what
    // the others leave. late: the groups that cannot keep their interval.
    QTest::addColumn<QStringList>("groups");
    QTest::addColumn<QStringList>("late");
    QTest::addColumn<bool>("errands");
    QTest::newRow("two groups") << QStringList{"own 0 D0:64", "alarms 200 M0:16"} << QStringList{}
                                << false;
    QTest::newRow("three groups") << QStringList{"own 0 D0:64 D200:64", "alarms 200 M0:16",
                                                 "mid 1000 D100:8 X0:8"}
                                  << QStringList{} << false;
    QTest::newRow("oversubscribed")
        << QStringList{"own 0 D300:4", "alarms 100 M0:16", "slow 200 D0:64"}
        << QStringList{"alarms", "slow"} << false;
    QTest::newRow("a silent station")
        << QStringList{"own 0 D0:8", "alarms 200 M0:16", "far 500 05:D0:8"} << QStringList{}
        << false;
    QTest::newRow("errands between")
        << QStringList{"own 0 D0:64", "alarms 200 M0:16"} << QStringList{} << true;
}

void TestPoller::groupsShareTheLine()
{
    QFETCH(QStringList, groups);
    QFETCH(QStringList, late);
    QFETCH(bool, errands);
    Rig r;
    const LinkTime charTime = LineSettings{}.characterTime();
    std::vector<poll::PollGroup> plans;
    for (const QString &g : groups) {
        QStringList words = g.split(' ');
        const QString name = words.takeFirst();
        const int ms = words.takeFirst().toInt();
        plans.push_back({name.toStdString(), r.planOf(words),
                         ms ? std::optional<LinkTime>(std::chrono::milliseconds(ms))
                            : std::optional<LinkTime>(LinkTime{})});
    }
    // The longest a request keeps the line: its characters, or the reply limit of a station
    // that does not answer.
    auto longest = [&](const poll::PollPlan &p) {
        LinkTime most{};
        for (const auto &q : p.requests) {
            const LinkTime t = q.station == "05" ? 200ms + LinkTime(charTime * q.body.size())
                                                 : LinkTime(charTime * q.lineChars);
            most = std::max(most, t);
        }
        return most;
    };
    std::vector<LinkTime> longestOf;
    for (const auto &g : plans)
        longestOf.push_back(longest(g.plan));
    const auto planned = plans;
    poll::RunLoop loop(r.link, std::move(plans), r.wall());
    poll::ErrandQueue queue;
    // A client that asks again as soon as it is answered, for the whole run.
    std::function<void()> ask = [&] {
        queue.push({"00", "00FFWR0D050004", 16, false, "client", [&](const Reply &) { ask(); }});
    };
    LinkTime errandTime{};
    if (errands) {
        loop.serve(queue);
        ask();
        errandTime = charTime * poll::requestLineChars(r.link.protocol(), poll::ReadKind::Words, 4);
    }
    Tally t;
    loop.add(t);
    const LinkTime runFor = 30s;
    loop.run({0ms, runFor, {}});
    const auto figures = loop.groupFigures();
    QCOMPARE(figures.size(), planned.size());

    // A cycle's own line time, from its plan.
    auto lineTime = [&](const poll::PollPlan &p) {
        LinkTime sum{};
        for (const auto &q : p.requests)
            sum += q.station == "05" ? 200ms + LinkTime(charTime * q.body.size())
                                     : LinkTime(charTime * q.lineChars);
        return sum;
    };
    LinkTime othersBusy{};
    for (std::size_t g = 0; g < planned.size(); ++g) {
        const auto &f = figures[g];
        const QString name = QString::fromStdString(f.name);
        if (f.interval == LinkTime{})
            continue;
        QVERIFY2(f.cycles > 0, qPrintable(name));
        othersBusy += lineTime(planned[g].plan) * f.cycles;
        if (late.contains(name)) {
            QVERIFY2(f.lateness > LinkTime{}, qPrintable(name));
            continue;
        }
        std::vector<double> starts;
        for (const auto &c : t.cycles)
            if (c.group == g)
                starts.push_back(std::chrono::duration<double>(c.start.time_since_epoch()).count());
        double most = 0;
        for (std::size_t i = 1; i < starts.size(); ++i)
            most = std::max(most, starts[i] - starts[i - 1]);
        const double interval = std::chrono::duration<double>(f.interval).count();
        const double mean = (starts.back() - starts.front()) / double(starts.size() - 1);
        // Late cycles are caught up: the mean keeps the interval.
        QVERIFY2(std::abs(mean - interval) <= 0.05 * interval,
                 qPrintable(QString("%1: mean %2 s").arg(name).arg(mean)));
        // It waits at most for one request of another group and one errand, with the quiet gap
        // the line keeps before it after a station's time-out.
        LinkTime other{};
        for (std::size_t o = 0; o < planned.size(); ++o)
            if (o != g)
                other = std::max(other, longestOf[o]);
        const double bound =
            interval +
            std::chrono::duration<double>(other + errandTime + r.link.quietGap() + 1ms).count();
        QVERIFY2(
            most <= bound,
            qPrintable(QString("%1: longest %2 s, bound %3 s").arg(name).arg(most).arg(bound)));
    }
    // The line's own group has the line time the others leave (when they leave any).
    if (!errands && late.isEmpty()) {
        const auto &own = figures.front();
        const LinkTime busy = lineTime(planned.front().plan) * own.cycles;
        const LinkTime left = runFor - othersBusy;
        QVERIFY2(busy >= 0.9 * left, qPrintable(QString("%1 cycles, %2 ms of %3 ms left")
                                                    .arg(own.cycles)
                                                    .arg(busy.count() / 1e6)
                                                    .arg(left.count() / 1e6)));
    }
}

QTEST_GUILESS_MAIN(TestPoller)
#include "tst_poller.moc"
