#include "poll/poller.h"
#include "simport.h"

#include <QTest>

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
    poll::Poller poller(const QStringList &texts)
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
        return poll::Poller(link, std::move(*plan), wall());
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
};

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
    auto p = r.poller({"D0"});
    std::vector<std::chrono::system_clock::time_point> starts;
    const long cycles = p.run({100ms, 1s, {}}, [&](const poll::Cycle &c) {
        starts.push_back(c.start);
        return true;
    });
    QCOMPARE(cycles, 10L);
    for (std::size_t i = 1; i < starts.size(); ++i)
        QCOMPARE(starts[i] - starts[i - 1], std::chrono::system_clock::duration(100ms));
    // Back to back; a consumer that says no ends it; so does a stop.
    int n = 0;
    QCOMPARE(p.run({0ms, {}, {}}, [&](const poll::Cycle &) { return ++n < 5; }), 5L);
    n = 0;
    QCOMPARE(p.run({0ms, {}, [&] { return n >= 3; }},
                   [&](const poll::Cycle &) {
                       ++n;
                       return true;
                   }),
             3L);
}

QTEST_GUILESS_MAIN(TestPoller)
#include "tst_poller.moc"
