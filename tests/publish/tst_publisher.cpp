// The publisher's rules against a scripted broker: what is published, the back-off, the memory
// queue and what it drops, resending after a loss, the clean end, refusals, set messages, and
// store and forward through a real backlog file.
#include "common/valuetype.h"
#include "fakebroker.h"
#include "filesizelimit.h"
#include "publish/backlog.h"
#include "publish/brokeroutput.h"
#include "publish/payload.h"
#include "publish/publisher.h"
#include "record/recorder.h"
#include "store/samplestore.h"

#include <cmath>

#include <QTemporaryDir>
#include <QTest>
#include <sqlite3.h>

using namespace orvane;
using namespace orvane::publish;
using namespace std::chrono_literals;
using orvane::test::FakeBroker;
using K = BrokerEvent::Kind;

namespace {

// Start of the steady clock in these tests. The publisher is told the time in each call, so a wait
// is tested by passing a later moment instead of sleeping. Sample times come from at() and are
// independent of it.
const SteadyTime t0{};

// A fixed wall-clock moment plus ms, so payload times can be compared as text: at(400) is printed
// as 08:00:00.400Z. The optional is dereferenced unchecked because the literal is a valid time.
std::chrono::system_clock::time_point at(int ms)
{
    return *parseIsoUtc("2026-12-24T08:00:00.000Z") + std::chrono::milliseconds(ms);
}

// The defaults give an Ok sample of station 5, which appears in topics as the two-digit "05". A
// sample without a value is made with std::nullopt and a status other than Ok.
poll::Sample sample(const char *device, std::optional<double> value, int ms = 0,
                    poll::SampleStatus status = poll::SampleStatus::Ok, int station = 5)
{
    poll::Sample s;
    s.time = at(ms);
    s.station = station;
    s.device = device;
    s.value = value;
    s.status = status;
    // Only a refusal carries a code. whatIsPublished() passes the same field to statusText() for
    // its expected payload, so both sides use one value.
    if (status == poll::SampleStatus::Refused)
        s.nakCode = 6;
    return s;
}

BrokerEvent ev(K kind, std::string text = {}, int mid = 0)
{
    BrokerEvent e;
    e.kind = kind;
    e.text = std::move(text);
    e.mid = mid;
    return e;
}

BrokerEvent incoming(std::string topic, std::string payload, bool retained = false)
{
    BrokerEvent e = ev(K::Incoming, std::move(topic));
    e.payload = std::move(payload);
    e.retained = retained;
    return e;
}

// A run that does not parse gives an empty list and its reason is discarded, so a mistyped run
// shows up in a test as set messages being refused.
std::vector<poll::Point> pointsOf(const std::vector<std::string> &runs)
{
    std::string why;
    const auto parsed = poll::parsePointRuns(runs, "00", why);
    return parsed ? poll::pointsOf(*parsed) : std::vector<poll::Point>{};
}

// A message the broker turns down arrives as Acked with a reason code, not as Refused. K::Refused
// concerns the connection and ends the publisher, while this concerns one message id.
BrokerEvent refusedAck(int mid)
{
    BrokerEvent e = ev(K::Acked, "Not authorized", mid);
    e.reasonCode = 0x87;
    return e;
}

// Only the prefix is set here. A test that depends on a limit, a window or a wait sets it on its
// own copy, except where it reads the default back, as cleanEnd() does.
Settings settings()
{
    Settings s;
    s.prefix = "plant/l1";
    return s;
}

// Puts a Publisher between a fake broker and callbacks that record what they are given. The test
// plays the outside world: it passes events to pub.handle(), moves time with pub.tick() and then
// reads broker.sent, writes and log. The callbacks capture this, so a Rig must stay where it was
// built, and a backlog passed in must be declared before it to outlive it.
struct Rig {
    explicit Rig(Settings s = settings(), Backlog *backlog = nullptr,
                 const std::vector<std::string> &writable = {})
        : pub(
              std::move(s), broker, backlog, pointsOf(writable),
              [this](const poll::Point &p, const std::string &v) {
                  // The write is noted before its outcome is returned, so writes holds each
                  // attempt that got this far, including those the test makes fail through
                  // writeOutcome.
                  writes.push_back(p.station + ":" + p.address.name() + ":" +
                                   std::string(valueTypeName(p.type)) + "=" + v);
                  return writeOutcome;
              },
              [this](const std::string &line) { log.push_back(QString::fromStdString(line)); })
    {
    }
    void connect(SteadyTime now = t0)
    {
        // A test that has already called start(), or is reconnecting after a loss, gets just the
        // Connected event.
        if (pub.state() == Publisher::State::Idle)
            pub.start(now);
        pub.handle(ev(K::Connected), now);
    }
    // Acknowledges everything sent so far (not what is sent as a result).
    void ackAll(SteadyTime now = t0)
    {
        // The ids are copied and the index moved on before any event is handled, because an
        // acknowledgement frees room in the window and may append to broker.sent. Those new
        // messages are left for the next call, so a test can step through the window one round at
        // a time.
        const std::vector<int> mids = broker.midsFrom(acked);
        acked = broker.sent.size();
        for (int mid : mids)
            pub.handle(ev(K::Acked, {}, mid), now);
        pub.tick(now);
    }
    // The messages sent from the index on, as "topic payload" for the samples' values and
    // "topic=payload" for the rest.
    QStringList sentFrom(std::size_t first) const
    {
        QStringList out;
        for (std::size_t i = first; i < broker.sent.size(); ++i) {
            const Message &m = broker.sent[i].message;
            out << QString::fromStdString(m.topic + "=" + m.payload);
        }
        return out;
    }
    // Only the values of the sample messages sent from the index on.
    QStringList valuesFrom(std::size_t first) const
    {
        QStringList out;
        for (std::size_t i = first; i < broker.sent.size(); ++i) {
            const std::string &p = broker.sent[i].message.payload;
            // The compared prefix is 10 characters long, so the value runs from there to the first
            // comma: {"value": 123, "time"... gives "123". Status texts and set results do not
            // begin this way and are skipped.
            if (p.rfind("{\"value\": ", 0) == 0)
                out << QString::fromStdString(p.substr(10, p.find(',') - 10));
        }
        return out;
    }
    FakeBroker broker;
    std::vector<std::string> writes;
    // The third field is the value reported as written. It is "8" whatever text was sent, so a
    // test can tell the writer's report from an echo of the request.
    WriteOutcome writeOutcome{true, {}, "8"};
    QStringList log;
    // Index in broker.sent of the first message ackAll() has not yet handled. Acknowledgements a
    // test sends by hand do not move it, so a later ackAll() repeats them, and the counts must not
    // change because of that.
    std::size_t acked = 0;
    // Must stay the last member: it is built with a reference to broker and callbacks that use
    // writes, writeOutcome and log, so these have to exist before it and be destroyed after it.
    Publisher pub;
};

} // namespace

class TestPublisher : public QObject {
    Q_OBJECT
private slots:
    void whatIsPublished_data();
    void whatIsPublished();
    void messagesAndConnection();
    void backOff();
    void memoryQueueDropsTheOldest();
    void unacknowledgedGoAgainInOrder();
    void windowLimitsWhatIsInFlight();
    void cleanEnd_data();
    void cleanEnd();
    void refusalEndsIt();
    void setMessagesWriteOnlyWhatIsAllowed();
    void brokerRefusalIsNoDelivery();
    void fullQueueKeepsWhatIsInFlight();
    void outputSendsWithoutThePoll();
    void backlogForwardsInOrder();
    void backlogBoundDropsTheOldest();
    void backlogThatCannotBeWrittenGoesLive();
    void backlogFaultEndsThoughNoSampleComes();
    void backlogResumesWhereItStopped();
    void backlogMarkIsKeptAtItsPace();
    void backlogsSharingAFileForwardTheirOwn();
    void onlyTheUnacknowledgedAreStored();
    void aLongBacklogIsRemovedOnceForwarded();
};

void TestPublisher::whatIsPublished_data()
{
    QTest::addColumn<bool>("every");
    QTest::addColumn<int>("heartbeat"); // ms, 0 for none
    // One point's samples: "ms:value" or "ms:-:timeout" / "ms:-:refused".
    QTest::addColumn<QStringList>("samples");
    QTest::addColumn<QList<int>>("published"); // indices into samples
    // At 400 the status changes and at 600 it changes back, so the last sample goes out although
    // its value 2 is the one last published. The samples at 100, 300 and 500 repeat both value and
    // status.
    QTest::newRow("on change") << false << 0
                               << QStringList{"0:1",           "100:1",         "200:2", "300:2",
                                              "400:-:timeout", "500:-:timeout", "600:2"}
                               << QList<int>{0, 2, 4, 6};
    QTest::newRow("a status change with no value")
        << false << 0 << QStringList{"0:-:timeout", "100:-:refused", "200:-:refused"}
        << QList<int>{0, 1};
    // The interval runs from the last published sample, not on a fixed grid. After 0 the first
    // sample at least 250 ms later is 300, and after 300 it is 600. A grid would have let 500
    // through.
    QTest::newRow("heartbeat") << false << 250 << QStringList{"0:1",   "100:1", "200:1", "300:1",
                                                              "400:1", "500:1", "600:1"}
                               << QList<int>{0, 3, 6};
    // The limit is inclusive: 249 ms is too early and 250 ms is enough.
    QTest::newRow("heartbeat at its limit")
        << false << 250 << QStringList{"0:7", "249:7", "250:7"} << QList<int>{0, 2};
    // A change restarts the interval. Counted from 0, the sample at 300 would be due; counted from
    // the change at 200, the next one due is at 450.
    QTest::newRow("heartbeat after a change")
        << false << 250 << QStringList{"0:1", "200:2", "300:2", "450:2"} << QList<int>{0, 1, 3};
    QTest::newRow("every sample") << true << 0 << QStringList{"0:1", "100:1", "200:1"}
                                  << QList<int>{0, 1, 2};
}

void TestPublisher::whatIsPublished()
{
    QFETCH(bool, every);
    QFETCH(int, heartbeat);
    QFETCH(QStringList, samples);
    QFETCH(QList<int>, published);
    Settings s = settings();
    s.everySample = every;
    if (heartbeat)
        s.heartbeat = Millis(heartbeat);
    Rig rig(s);
    rig.connect();
    // Taken after connecting, so that the "online" message is left out of the comparison.
    const std::size_t first = rig.broker.sent.size();
    QStringList expected;
    for (int i = 0; i < samples.size(); ++i) {
        const QStringList f = samples[i].split(':');
        const bool none = f[1] == "-";
        // The third field exists only where the value is "-", and it is read only on that branch.
        const auto status = !none               ? poll::SampleStatus::Ok
                            : f[2] == "timeout" ? poll::SampleStatus::TimedOut
                                                : poll::SampleStatus::Refused;
        const poll::Sample smp = sample(
            "D100", none ? std::nullopt : std::optional(f[1].toDouble()), f[0].toInt(), status);
        // The steady time stays at t0 for all samples, so the heartbeat rows pass only if the
        // interval is measured with the samples' own times.
        rig.pub.consume({smp}, t0);
        if (published.contains(i))
            expected << QString::fromStdString(
                "plant/l1/05/D100=" +
                samplePayload(smp.value, isoUtc(smp.time), poll::statusText(status, smp.nakCode)));
    }
    QCOMPARE(rig.sentFrom(first), expected);
}

void TestPublisher::messagesAndConnection()
{
    Rig rig;
    rig.pub.start(t0);
    QCOMPARE(rig.broker.connects, 1);
    // Samples before the broker answers wait in the queue.
    rig.pub.consume({sample("D100", 123, 0), sample("M0", 1, 0, poll::SampleStatus::Ok, 1)}, t0);
    QVERIFY(rig.broker.sent.empty());
    // The status has to come first, ahead of samples that were queued before it, so that a
    // subscriber sees "online" before any value.
    rig.pub.handle(ev(K::Connected), t0);
    QCOMPARE(
        rig.sentFrom(0),
        (QStringList{"plant/l1/status=online",
                     "plant/l1/05/D100={\"value\": 123, \"time\": \"2026-12-24T08:00:00.000Z\", "
                     "\"status\": \"ok\"}",
                     "plant/l1/01/M0={\"value\": 1, \"time\": \"2026-12-24T08:00:00.000Z\", "
                     "\"status\": \"ok\"}"}));
    for (const auto &m : rig.broker.sent) {
        QVERIFY(m.message.retain);
        QCOMPARE(m.message.qos, 1);
    }
    // The wildcards stand for station and point. The subscription is made even though this rig has
    // no writable points, so a set message still gets an answer.
    QCOMPARE(rig.broker.subscriptions, std::vector<std::string>{"plant/l1/+/+/set qos 1"});
    rig.ackAll();
    // Three messages were acknowledged but two are counted: the status is not part of the
    // published count.
    QCOMPARE(rig.pub.counts().published, 2u);
    QCOMPARE(rig.pub.queued(), 0u);

    Settings s = settings();
    s.qos = 0;
    Rig q0(s);
    q0.connect();
    q0.pub.consume({sample("D100", 1)}, t0);
    QCOMPARE(q0.broker.sent.back().message.qos, 0);
    // The status is always sent so that it is not lost.
    QCOMPARE(q0.broker.sent.front().message.qos, 1);
}

void TestPublisher::backOff()
{
    Settings s = settings();
    s.firstRetry = 1000ms;
    s.lastRetry = 8000ms;
    Rig rig(s);
    rig.pub.start(t0);
    SteadyTime now = t0;
    // The wait doubles from firstRetry and stops at lastRetry: 1000, 2000, 4000, 8000, and then
    // 8000 again instead of 16000.
    const QList<int> delays = {1000, 2000, 4000, 8000, 8000};
    for (int d : delays) {
        rig.pub.handle(ev(K::Lost, "Connection refused"), now);
        QCOMPARE(rig.pub.state(), Publisher::State::Waiting);
        QCOMPARE(*rig.pub.nextDeadline(), now + Millis(d));
        const int before = rig.broker.connects;
        // One millisecond before the deadline nothing may happen; at the deadline itself exactly
        // one new attempt is made. The next wait is then counted from the moment that attempt
        // fails.
        rig.pub.tick(now + Millis(d) - 1ms);
        QCOMPARE(rig.broker.connects, before);
        now += Millis(d);
        rig.pub.tick(now);
        QCOMPARE(rig.broker.connects, before + 1);
        QCOMPARE(rig.pub.state(), Publisher::State::Connecting);
    }
    QVERIFY(rig.log.last().contains("Connection refused"));
    QVERIFY(rig.log.last().contains("8 s"));
    // A connection that was made starts the back-off again from the first wait.
    rig.pub.handle(ev(K::Connected), now);
    rig.pub.handle(ev(K::Lost, "The connection was lost."), now);
    QCOMPARE(*rig.pub.nextDeadline(), now + 1000ms);
    // The library's sentence is a clause of the message, without a stray full stop before ";".
    QVERIFY2(rig.log.last().contains("broker away: The connection was lost; trying again in 1 s"),
             qPrintable(rig.log.last()));
}

void TestPublisher::memoryQueueDropsTheOldest()
{
    Settings s = settings();
    s.queueLimit = 5;
    Rig rig(s);
    rig.pub.start(t0);
    rig.pub.handle(ev(K::Lost, "Connection refused"), t0);
    for (int i = 1; i <= 8; ++i)
        rig.pub.consume({sample("D100", i, i)}, t0);
    // Of the values 1 to 8 the newest five stay, so 1, 2 and 3 are dropped. The full queue is
    // logged once for the outage, not once for each dropped sample.
    QCOMPARE(rig.pub.queued(), 5u);
    QCOMPARE(rig.pub.counts().dropped, 3u);
    QCOMPARE(rig.log.filter("queue is full").size(), 1);
    rig.pub.tick(t0 + 1s);
    rig.pub.handle(ev(K::Connected), t0 + 1s);
    const QStringList sent = rig.sentFrom(0);
    // The dropped count follows the status and precedes the values, so a reader learns of the gap
    // before the data after it. It is retained, which lets later subscribers see it too.
    QCOMPARE(sent.mid(0, 2), (QStringList{"plant/l1/status=online", "plant/l1/status/dropped=3"}));
    QCOMPARE(rig.valuesFrom(0), (QStringList{"4", "5", "6", "7", "8"}));
    QVERIFY(rig.broker.sent[1].message.retain);
    QCOMPARE(rig.log.filter("3 messages were dropped").size(), 1);
    rig.ackAll();

    // A second outage: the count on the status topic is the total.
    rig.pub.handle(ev(K::Lost, "The connection was lost."), t0 + 2s);
    for (int i = 9; i <= 15; ++i)
        rig.pub.consume({sample("D100", i, i)}, t0 + 2s);
    // Seven samples meet room for five, so 9 and 10 are dropped and the total becomes 3 + 2 = 5.
    // The log line appears once more because this is a new outage.
    QCOMPARE(rig.log.filter("queue is full").size(), 2);
    rig.pub.tick(t0 + 10s);
    const std::size_t mark = rig.broker.sent.size();
    rig.pub.handle(ev(K::Connected), t0 + 10s);
    QCOMPARE(rig.sentFrom(mark).mid(0, 2),
             (QStringList{"plant/l1/status=online", "plant/l1/status/dropped=5"}));
    QCOMPARE(rig.valuesFrom(mark), (QStringList{"11", "12", "13", "14", "15"}));
}

void TestPublisher::unacknowledgedGoAgainInOrder()
{
    Rig rig;
    rig.connect();
    for (int i = 1; i <= 4; ++i)
        rig.pub.consume({sample("D100", i, i)}, t0);
    // The broker acknowledges the status, the first and the third value.
    rig.pub.handle(ev(K::Acked, {}, rig.broker.sent[0].mid), t0);
    rig.pub.handle(ev(K::Acked, {}, rig.broker.sent[1].mid), t0);
    rig.pub.handle(ev(K::Acked, {}, rig.broker.sent[3].mid), t0);
    rig.pub.handle(ev(K::Lost, "The connection was lost."), t0);
    QCOMPARE(rig.pub.queued(), 2u);
    rig.pub.tick(t0 + 1s);
    const std::size_t mark = rig.broker.sent.size();
    rig.pub.handle(ev(K::Connected), t0 + 1s);
    QCOMPARE(rig.valuesFrom(mark), (QStringList{"2", "4"}));
    // An acknowledgement of an id from the broken connection changes nothing.
    rig.pub.handle(ev(K::Acked, {}, rig.broker.sent[2].mid), t0 + 1s);
    QCOMPARE(rig.pub.queued(), 2u);
    // This also repeats the acknowledgements sent by hand above. The total of 4 shows that no
    // value is counted twice.
    rig.ackAll(t0 + 1s);
    QCOMPARE(rig.pub.queued(), 0u);
    QCOMPARE(rig.pub.counts().published, 4u);
}

void TestPublisher::windowLimitsWhatIsInFlight()
{
    Settings s = settings();
    s.window = 3;
    Rig rig(s);
    rig.connect();
    rig.ackAll();
    for (int i = 1; i <= 10; ++i)
        rig.pub.consume({sample("D100", i, i)}, t0);
    QCOMPARE(rig.valuesFrom(0), (QStringList{"1", "2", "3"}));
    rig.ackAll();
    QCOMPARE(rig.valuesFrom(0), (QStringList{"1", "2", "3", "4", "5", "6"}));
    // A connection that cannot take a message holds the rest back until it can.
    rig.broker.refusePublish = true;
    // The acknowledgements of 4 to 6 free three places while the broker takes nothing, so 7 has to
    // stay at the head of the queue. The next consume() starts the sending again, and 11 waits
    // behind 10.
    rig.ackAll();
    rig.broker.refusePublish = false;
    rig.pub.consume({sample("D100", 11, 11)}, t0);
    QCOMPARE(rig.valuesFrom(0).mid(6), (QStringList{"7", "8", "9"}));
}

void TestPublisher::cleanEnd_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("flushed, then offline acknowledged") << "ack";
    QTest::newRow("flush limit passes") << "flush limit";
    QTest::newRow("offline never acknowledged") << "close limit";
    QTest::newRow("broker lost while flushing") << "lost";
    QTest::newRow("broker away at the end") << "away";
}

void TestPublisher::cleanEnd()
{
    QFETCH(QString, how);
    Settings s = settings();
    Rig rig(s);
    rig.connect();
    rig.ackAll();
    rig.pub.consume({sample("D100", 1), sample("D101", 2)}, t0);
    // With no connection there is nobody to flush to, so finish() closes at once, without waiting
    // for a retry, and counts both samples as unsent.
    if (how == "away") {
        rig.pub.handle(ev(K::Lost, "The connection was lost."), t0);
        rig.pub.finish(t0);
        QCOMPARE(rig.pub.state(), Publisher::State::Closed);
        QCOMPARE(rig.broker.disconnects, 1);
        QCOMPARE(rig.pub.counts().unsent, 2u);
        return;
    }
    rig.pub.finish(t0);
    QCOMPARE(rig.pub.state(), Publisher::State::Flushing);
    // While samples are still open, "offline" must not be sent: it would tell subscribers that the
    // values are complete.
    QVERIFY(!rig.sentFrom(0).contains("plant/l1/status=offline"));
    // New samples are not taken any more.
    const std::size_t before = rig.broker.sent.size();
    rig.pub.consume({sample("D100", 9)}, t0);
    QCOMPARE(rig.broker.sent.size(), before);
    // A loss during the flush is final. The publisher closes instead of going back to waiting and
    // reconnecting.
    if (how == "lost") {
        rig.pub.handle(ev(K::Lost, "The connection was lost."), t0);
        QCOMPARE(rig.pub.state(), Publisher::State::Closed);
        QCOMPARE(rig.pub.counts().unsent, 2u);
        return;
    }
    if (how == "flush limit") {
        rig.pub.tick(t0 + s.flushLimit - 1ms);
        QCOMPARE(rig.pub.state(), Publisher::State::Flushing);
        rig.pub.tick(t0 + s.flushLimit);
    } else {
        rig.ackAll();
    }
    QCOMPARE(rig.pub.state(), Publisher::State::Closing);
    const Message &offline = rig.broker.sent.back().message;
    QCOMPARE(offline, (Message{"plant/l1/status", "offline", 1, true}));
    // The connection is kept until "offline" is acknowledged or the close limit passes, because
    // disconnecting at once could lose that message.
    QCOMPARE(rig.broker.disconnects, 0);
    if (how == "ack") {
        rig.ackAll();
    } else {
        // The close limit runs from the sending of "offline", which is the end of the flush: t0 if
        // the samples were acknowledged, t0 plus the flush limit if they were not.
        const SteadyTime sent = how == "flush limit" ? t0 + s.flushLimit : t0;
        rig.pub.tick(sent + s.closeLimit - 1ms);
        QCOMPARE(rig.pub.state(), Publisher::State::Closing);
        rig.pub.tick(sent + s.closeLimit);
    }
    QCOMPARE(rig.pub.state(), Publisher::State::Closed);
    QCOMPARE(rig.broker.disconnects, 1);
    // Only samples count as unsent. In the "close limit" row the "offline" message itself is never
    // acknowledged, and the count is still 0.
    QCOMPARE(rig.pub.counts().unsent, how == "flush limit" ? 2u : 0u);
}

void TestPublisher::refusalEndsIt()
{
    Rig rig;
    rig.pub.start(t0);
    // Unlike Lost, a refused connection is not tried again: there is no next deadline, and a tick
    // an hour later makes no second attempt. The broker's text becomes the failure unchanged.
    rig.pub.handle(ev(K::Refused, "the broker refused the connection: Not authorized"), t0);
    QCOMPARE(rig.pub.state(), Publisher::State::Failed);
    QVERIFY(rig.pub.done());
    QCOMPARE(QString::fromStdString(rig.pub.failure()),
             "the broker refused the connection: Not authorized");
    rig.pub.tick(t0 + 1h);
    QCOMPARE(rig.broker.connects, 1);
    QVERIFY(!rig.pub.nextDeadline());
}

void TestPublisher::setMessagesWriteOnlyWhatIsAllowed()
{
    // The first run covers D100 and D101 as two int16 points. The second is one int32 point named
    // D300, so D301 is not a point of its own and a set message for it is refused.
    Rig rig(settings(), nullptr, {"05:D100:2", "05:D300:1:int32"});
    rig.connect();
    const std::size_t mark = rig.broker.sent.size();
    rig.pub.handle(incoming("plant/l1/05/D101/set", "123"), t0);
    rig.pub.handle(incoming("plant/l1/05/D102/set", "5"), t0);
    // D100 is writable, so the retained flag alone causes this refusal. A broker hands retained
    // messages out again on a new subscription, which would repeat an old write after a reconnect.
    rig.pub.handle(incoming("plant/l1/05/D100/set", "7", true), t0);
    rig.pub.handle(incoming("plant/l1/05/D300/set", "5"), t0);
    rig.pub.handle(incoming("plant/l1/05/D301/set", "5"), t0);
    // Point names are matched with their case, so d100 is not D100.
    rig.pub.handle(incoming("plant/l1/05/d100/set", "5"), t0);
    rig.writeOutcome = {false, "the PLC refused: character area error (06h)", {}};
    rig.pub.handle(incoming("plant/l1/05/D100/set", "8"), t0);
    rig.pub.handle(incoming("plant/l1/05/D100/set", "{}"), t0);
    // Without /set at the end the topic is no request: it gives neither a write nor a result, so
    // nine messages bring eight results.
    rig.pub.handle(incoming("plant/l1/05/D100", "9"), t0);
    // Each write as its point's type: a register pair is written as one value.
    QCOMPARE(rig.writes,
             (std::vector<std::string>{"05:D101:int16=123", "05:D300:int32=5", "05:D100:int16=8"}));
    QStringList results;
    for (std::size_t i = mark; i < rig.broker.sent.size(); ++i) {
        const Message &m = rig.broker.sent[i].message;
        // A result answers one request and is not retained, so later subscribers do not take it
        // for a current one.
        QVERIFY(!m.retain);
        QVERIFY(m.payload.find("\"value\": \"\"") == std::string::npos);
        const QString p = QString::fromStdString(m.payload);
        // Cuts the payload off before its time field, leaving the result, the value and any reason
        // to compare.
        results << QString::fromStdString(m.topic) + " " + p.section(", \"time\"", 0, 0);
    }
    const QString noPoint = "\"reason\": \"no point writable from the broker is published as ";
    QCOMPARE(results,
             (QStringList{
                 // The value as written, which the writer reports, not the text sent.
                 "plant/l1/05/D101/set/result {\"result\": \"ok\", \"value\": \"8\"",
                 "plant/l1/05/D102/set/result {\"result\": \"refused\", \"value\": \"5\", " +
                     noPoint + "plant/l1/05/D102\"",
                 "plant/l1/05/D100/set/result {\"result\": \"refused\", \"value\": \"7\", "
                 "\"reason\": \"a retained set message is never written\"",
                 "plant/l1/05/D300/set/result {\"result\": \"ok\", \"value\": \"8\"",
                 "plant/l1/05/D301/set/result {\"result\": \"refused\", \"value\": \"5\", " +
                     noPoint + "plant/l1/05/D301\"",
                 "plant/l1/05/d100/set/result {\"result\": \"refused\", \"value\": \"5\", " +
                     noPoint + "plant/l1/05/d100\"",
                 "plant/l1/05/D100/set/result {\"result\": \"refused\", \"value\": \"8\", "
                 "\"reason\": \"the PLC refused: character area error (06h)\"",
                 "plant/l1/05/D100/set/result {\"result\": \"refused\", \"value\": null, "
                 "\"reason\": \"a JSON payload must hold \\\"value\\\" and nothing else\"",
             }));
    QCOMPARE(rig.log.filter("write 05:D101=123").size(), 2); // asked, and its outcome
    QVERIFY(rig.log.filter("ignored: a retained").size() == 1);
    // Three writes reached the writer but two are counted, since the one the PLC refused is among
    // the six refusals.
    QCOMPARE(rig.pub.counts().writes, 2u);
    QCOMPARE(rig.pub.counts().refused, 6u);
}

void TestPublisher::brokerRefusalIsNoDelivery()
{
    // Without a backlog: counted as never delivered, said once, and its room freed.
    Settings s = settings();
    s.everySample = true;
    Rig rig(s);
    rig.connect();
    rig.ackAll();
    for (int i = 1; i <= 3; ++i)
        rig.pub.consume({sample("D100", i, i)}, t0);
    // sent[0] is the status and is already settled, so sent[1] to sent[3] are the three values.
    rig.pub.handle(ev(K::Acked, {}, rig.broker.sent[1].mid), t0);
    rig.pub.handle(refusedAck(rig.broker.sent[2].mid), t0);
    rig.pub.handle(refusedAck(rig.broker.sent[3].mid), t0);
    QCOMPARE(rig.pub.counts().published, 1u);
    QCOMPARE(rig.pub.counts().rejected, 2u);
    QCOMPARE(rig.pub.counts().undelivered(), 2u);
    // A refused message leaves the queue and is not tried again in this run.
    QCOMPARE(rig.pub.queued(), 0u);
    QCOMPARE(
        rig.log.filter("the broker refused a message on plant/l1/05/D100: Not authorized").size(),
        1);

    // With a backlog: the mark stays before the refused row, though later rows are delivered,
    // so that the next run sends it again.
    QTemporaryDir dir;
    std::string why;
    auto backlog = Backlog::open(dir.filePath("rec.db").toStdString(), "t", why);
    QVERIFY2(backlog, why.c_str());
    Rig kept(s, backlog.get());
    kept.connect();
    kept.ackAll();
    for (int i = 1; i <= 4; ++i)
        QVERIFY(kept.pub.consume({sample("D100", i, i)}, t0));
    kept.pub.handle(ev(K::Acked, {}, kept.broker.sent[1].mid), t0);
    kept.pub.handle(refusedAck(kept.broker.sent[2].mid), t0);
    kept.pub.handle(ev(K::Acked, {}, kept.broker.sent[3].mid), t0);
    kept.pub.handle(ev(K::Acked, {}, kept.broker.sent[4].mid), t0);
    kept.pub.tick(t0);
    // Row 1 is delivered and row 2 refused, so the mark stays at 1 although rows 3 and 4 were
    // acknowledged. Moving it to 4 would skip row 2 for good.
    QCOMPARE(backlog->forwarded(), 1);
    QCOMPARE(kept.pub.counts().rejected, 1u);
    kept.pub.finish(t0);
    // Besides "offline" this acknowledges the four values again, the refused one included. The
    // mark must still be 1 afterwards.
    kept.ackAll();
    QCOMPARE(kept.pub.state(), Publisher::State::Closed);
    QCOMPARE(backlog->forwarded(), 1);
}

void TestPublisher::fullQueueKeepsWhatIsInFlight()
{
    // Two in flight, one waiting; the next sample finds the queue full: the waiting one goes,
    // never one the broker holds, whose acknowledgement still counts.
    Settings s = settings();
    s.everySample = true;
    s.queueLimit = 3;
    s.window = 2;
    Rig rig(s);
    rig.connect();
    for (int i = 1; i <= 3; ++i)
        rig.pub.consume({sample("D100", i, i)}, t0);
    // The window holds values 1 and 2 although "online" is not acknowledged yet: the status takes
    // no place in it. The queue limit, in contrast, counts what is in flight, so these two and the
    // waiting 3 fill it.
    QCOMPARE(rig.valuesFrom(0), (QStringList{"1", "2"}));
    QCOMPARE(rig.pub.counts().dropped, 0u);
    rig.pub.consume({sample("D100", 4, 4)}, t0);
    QCOMPARE(rig.pub.counts().dropped, 1u);
    QCOMPARE(rig.pub.queued(), 3u);
    // The first round settles 1 and 2 and lets 4 out; the second settles 4. Value 3 was the one
    // dropped, which leaves one undelivered.
    rig.ackAll();
    rig.ackAll();
    QCOMPARE(rig.valuesFrom(0), (QStringList{"1", "2", "4"}));
    QCOMPARE(rig.pub.counts().published, 3u);
    QCOMPARE(rig.pub.queued(), 0u);
    QCOMPARE(rig.pub.counts().undelivered(), 1u);
}

void TestPublisher::outputSendsWithoutThePoll()
{
    // Far more samples than the window, taken at once: the output's own thread sends them all as
    // the acknowledgements come, with nothing more from the poll's side.
    EventQueue events;
    test::AckingBroker broker(events);
    Settings s = settings();
    s.everySample = true;
    s.window = 4;
    Publisher pub(s, broker, nullptr, {}, nullptr, [](const std::string &) {});
    BrokerOutput output(pub, events);
    std::vector<poll::Sample> samples;
    for (int i = 0; i < 100; ++i)
        samples.push_back(sample("D100", i, i));
    output.take(samples);
    // The extra one is the "online" message. With four in flight at a time, the hundred samples
    // need many rounds of acknowledgements, so this count is reached only if the output keeps
    // sending by itself.
    QVERIFY(broker.waitFor(1 + samples.size(), 10000ms));
    QVERIFY(!output.done());
    // What is taken just before the end still goes out, before "offline".
    output.take(std::vector<poll::Sample>{sample("D101", 1)});
    // The publisher is driven by the output's thread, so its state and counts are read only after
    // finish() has returned.
    output.finish();
    QVERIFY(output.done());
    QCOMPARE(pub.state(), Publisher::State::Closed);
    QCOMPARE(pub.counts().published, 101u);
    QCOMPARE(pub.counts().undelivered(), 0u);
    const auto topics = broker.topics();
    // "online", 100 samples, the late D101 and "offline" make 103. The last two positions show
    // that the late sample was not overtaken by the end.
    QCOMPARE(topics.size(), 103u);
    QCOMPARE(QString::fromStdString(topics[topics.size() - 2]), "plant/l1/05/D101");
    QCOMPARE(QString::fromStdString(topics.back()), "plant/l1/status");
}

void TestPublisher::backlogForwardsInOrder()
{
    QTemporaryDir dir;
    std::string why;
    const std::string path = dir.filePath("rec.db").toStdString();
    const std::string target = "mqtt://b:1883 plant/l1";
    // As the gateway keeps it: forwarded rows removed.
    auto backlog = Backlog::open(path, target, why, {0, true});
    QVERIFY2(backlog, why.c_str());
    auto reader = store::SampleStore::openForReading(path, why);
    QVERIFY2(reader, why.c_str());
    auto rowsInFile = [&] { return reader->rows(); };
    Settings s = settings();
    s.window = 4;
    Rig rig(s, backlog.get());
    rig.pub.start(t0);
    rig.pub.handle(ev(K::Lost, "Connection refused"), t0);
    // An outage: D100 counts up, D101 stays. On change, only what is to be sent is kept in the
    // file: five of D100, one of D101.
    for (int i = 0; i < 5; ++i)
        QVERIFY(rig.pub.consume({sample("D100", i, i * 100), sample("D101", 7, i * 100)}, t0));
    QCOMPARE(backlog->after(0, 100).size(), 6u);
    QCOMPARE(backlog->waiting(), 6);
    QCOMPARE(rig.pub.queued(), 6u);
    QVERIFY(rig.broker.sent.empty());
    rig.pub.tick(t0 + 1s);
    rig.pub.handle(ev(K::Connected), t0 + 1s);
    // The window holds four in flight.
    QCOMPARE(rig.valuesFrom(0), (QStringList{"0", "7", "1", "2"}));
    QCOMPARE(backlog->forwarded(), 0);
    QVERIFY(rig.broker.sent[1].message.payload.find("08:00:00.000Z") != std::string::npos);
    rig.ackAll(t0 + 1s);
    QCOMPARE(rig.valuesFrom(0), (QStringList{"0", "7", "1", "2", "3", "4"}));
    // The mark stops before the first row not acknowledged (the row of "3"); what the broker
    // has is gone from the file.
    QCOMPARE(backlog->forwarded(), 4);
    QCOMPARE(rowsInFile(), 2);
    QCOMPARE(backlog->waiting(), 2);
    QVERIFY(rig.broker.sent[6].message.payload.find("08:00:00.400Z") != std::string::npos);
    rig.ackAll(t0 + 1s);
    QCOMPARE(backlog->forwarded(), 6);
    // All but the last row, which keeps the ids growing.
    QCOMPARE(rowsInFile(), 1);
    // Live samples go the same way once the backlog is through; the unchanged D101 is not
    // stored.
    rig.pub.consume({sample("D100", 99, 1000), sample("D101", 7, 1000)}, t0 + 2s);
    QCOMPARE(rowsInFile(), 2);
    QCOMPARE(rig.valuesFrom(0).last(), "99");
    rig.ackAll(t0 + 2s);
    QCOMPARE(backlog->forwarded(), 7);
    QCOMPARE(rowsInFile(), 1);
    rig.pub.finish(t0 + 2s);
    QCOMPARE(rig.pub.state(), Publisher::State::Closing);
}

void TestPublisher::backlogBoundDropsTheOldest()
{
    // A bound of two rows' worth: the oldest waiting rows go, counted and said once; what was
    // already read into the window stays and goes out.
    QTemporaryDir dir;
    std::string why;
    const std::string path = dir.filePath("rec.db").toStdString();
    const std::string target = "mqtt://b:1883 plant/l1";
    auto backlog =
        Backlog::open(path, target, why, {2 * (Backlog::kRowBytes + target.size()), true});
    QVERIFY2(backlog, why.c_str());
    QCOMPARE(backlog->mostWaiting(), 2);
    Settings s = settings();
    s.everySample = true;
    s.window = 1;
    Rig rig(s, backlog.get());
    rig.pub.start(t0);
    rig.pub.handle(ev(K::Lost, "Connection refused"), t0);
    for (int i = 0; i < 6; ++i)
        QVERIFY(rig.pub.consume({sample("D100", i, i)}, t0));
    // "0" was read into the window before the bound was reached and counts in it; of the rest
    // the last stays.
    QCOMPARE(rig.pub.counts().dropped, 4u);
    QCOMPARE(rig.log.filter("the backlog is full (2 messages): dropping the oldest").size(), 1);
    rig.pub.tick(t0 + 1s);
    rig.pub.handle(ev(K::Connected), t0 + 1s);
    for (int i = 0; i < 4; ++i)
        rig.ackAll(t0 + 1s);
    QCOMPARE(rig.valuesFrom(0), (QStringList{"0", "5"}));
    QCOMPARE(backlog->after(backlog->forwarded(), 100).size(), 0u);
    QCOMPARE(rig.pub.counts().undelivered(), 4u);
}

void TestPublisher::backlogThatCannotBeWrittenGoesLive()
{
    // A file size limit stands for a full disk: the backlog file's appends fail with "database or
    // disk is full". The publisher sends from memory meanwhile, counts what it could not store,
    // says so once, and stores again once the file takes rows.
    QTemporaryDir dir;
    std::string why;
    const std::string path = dir.filePath("rec.db").toStdString();
    auto backlog = Backlog::open(path, "mqtt://b:1883 plant/l1", why, {0, true});
    QVERIFY2(backlog, why.c_str());
    Settings s = settings();
    s.everySample = true;
    Rig rig(s, backlog.get());
    rig.connect();
    rig.ackAll();
    test::FileSizeLimit limit;
    SteadyTime now = t0;
    int sent = 0;
    while (rig.pub.fault().empty() && sent < 100000) {
        std::vector<poll::Sample> cycle;
        for (int i = 0; i < 64; ++i)
            cycle.push_back(sample("D100", sent, sent)), ++sent;
        QVERIFY(rig.pub.consume(cycle, now));
        rig.ackAll(now);
    }
    QVERIFY2(rig.pub.fault().find("the backlog file cannot be written") != std::string::npos,
             rig.pub.fault().c_str());
    QCOMPARE(rig.pub.counts().unstored, 64u);
    const auto published = rig.pub.counts().published;
    // While it fails: live, not stored, and tried again a second later, not at every cycle.
    for (int c = 0; c < 3; ++c) {
        std::vector<poll::Sample> cycle;
        for (int i = 0; i < 64; ++i)
            cycle.push_back(sample("D100", sent, sent)), ++sent;
        QVERIFY(rig.pub.consume(cycle, now + 100ms));
        rig.ackAll(now + 100ms);
    }
    QCOMPARE(rig.pub.counts().published, published + 3 * 64);
    QCOMPARE(rig.pub.counts().unstored, 4 * 64u);
    QCOMPARE(rig.pub.state(), Publisher::State::Connected);
    QCOMPARE(rig.log.filter("the backlog file cannot be written").size(), 1);
    limit.lift();
    QVERIFY(rig.pub.consume({sample("D100", -1, sent)}, now + 1100ms));
    rig.ackAll(now + 1100ms);
    QVERIFY(rig.pub.fault().empty());
    QCOMPARE(rig.pub.counts().unstored, 4 * 64u);
    QCOMPARE(rig.valuesFrom(0).last(), "-1");
    QCOMPARE(rig.log.filter("the backlog file takes messages again").size(), 1);
    QCOMPARE(rig.pub.counts().published, static_cast<std::uint64_t>(sent + 1));
}

void TestPublisher::backlogFaultEndsThoughNoSampleComes()
{
    // The file fails, then the line's values stay as they were: nothing comes to be stored, and
    // yet the fault ends once the file takes writes again.
    QTemporaryDir dir;
    std::string why;
    auto backlog = Backlog::open(dir.filePath("rec.db").toStdString(), "mqtt://b:1883 plant/l1",
                                 why, {0, true});
    QVERIFY2(backlog, why.c_str());
    Settings s = settings();
    s.everySample = true;
    Rig rig(s, backlog.get());
    rig.connect();
    const SteadyTime now = t0;
    {
        test::FileSizeLimit limit;
        int sent = 0;
        while (rig.pub.fault().empty() && sent < 100000) {
            std::vector<poll::Sample> cycle;
            for (int i = 0; i < 64; ++i)
                cycle.push_back(sample("D100", sent, sent)), ++sent;
            QVERIFY(rig.pub.consume(cycle, now));
            rig.ackAll(now);
        }
        QVERIFY2(!rig.pub.fault().empty(), "the file never failed");
    }
    const QStringList before = rig.log;
    // Within the interval after the retry was due, samples would have tried the file: none came.
    rig.pub.tick(now + 1500ms);
    QVERIFY(!rig.pub.fault().empty());
    rig.pub.tick(now + 2100ms);
    QVERIFY2(rig.pub.fault().empty(), rig.pub.fault().c_str());
    QCOMPARE(rig.log.mid(before.size()),
             QStringList{QString("the backlog file takes messages again (%1 not stored in all)")
                             .arg(rig.pub.counts().unstored)});
}

void TestPublisher::backlogResumesWhereItStopped()
{
    QTemporaryDir dir;
    std::string why;
    const std::string path = dir.filePath("rec.db").toStdString();
    const std::string target = "mqtt://b:1883 plant/l1";
    Settings s = settings();
    s.everySample = true;
    {
        // The block ends without finish(), as if the program had been stopped. Whatever the next
        // block finds has to come from the file.
        auto backlog = Backlog::open(path, target, why);
        Rig rig(s, backlog.get());
        rig.connect();
        rig.ackAll();
        for (int i = 0; i < 3; ++i)
            rig.pub.consume({sample("D100", i, i)}, t0);
        // Only the first is acknowledged before the program goes.
        rig.pub.handle(ev(K::Acked, {}, rig.broker.sent[1].mid), t0);
        rig.pub.tick(t0);
        QCOMPARE(backlog->forwarded(), 1);
    }
    {
        auto backlog = Backlog::open(path, target, why);
        QCOMPARE(backlog->forwarded(), 1);
        Rig rig(s, backlog.get());
        rig.connect();
        // Rows 2 and 3 were sent in the first run but not acknowledged, so both go out again. A
        // receiver may therefore see a value twice, but none is missing.
        QCOMPARE(rig.valuesFrom(0), (QStringList{"1", "2"}));
    }
    {
        // Another broker or prefix starts after what the file holds.
        auto backlog = Backlog::open(path, "mqtt://other:1883 plant/l1", why);
        // The mark belongs to the target, not to the file. A new target begins at the last row
        // present, 3, so old samples are not sent to a broker that was not being served when they
        // were taken.
        QCOMPARE(backlog->forwarded(), 3);
        Rig rig(s, backlog.get());
        rig.connect();
        QVERIFY(rig.valuesFrom(0).isEmpty());
    }
    // A file that cannot be made says why.
    QVERIFY(!Backlog::open(dir.filePath("no/such/dir/rec.db").toStdString(), target, why));
    QVERIFY(!why.empty());
    // A recording of another schema version is not written into.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Changes the version behind the backlog's back, through a connection of its own. The backlogs
    // above have gone out of scope, so none holds the file open.
    QCOMPARE(sqlite3_exec(db, "UPDATE meta SET value='3' WHERE key='schema_version'", nullptr,
                          nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(db);
    // Emptied because the failed open above left its reason here, and the next check must see a
    // new one.
    why.clear();
    QVERIFY(!Backlog::open(path, target, why));
    QVERIFY2(why.find("schema version") != std::string::npos, why.c_str());
}

void TestPublisher::backlogMarkIsKeptAtItsPace()
{
    // The mark is kept at most every markEvery, whatever the acknowledgements' pace, and at the
    // end whatever the time.
    QTemporaryDir dir;
    std::string why;
    auto backlog = Backlog::open(dir.filePath("rec.db").toStdString(), "t", why, {0, true});
    QVERIFY2(backlog, why.c_str());
    Settings s = settings();
    s.everySample = true;
    s.markEvery = 200ms;
    Rig rig(s, backlog.get());
    rig.connect();
    rig.ackAll();
    rig.pub.consume({sample("D100", 1, 1)}, t0);
    rig.ackAll(t0);
    QCOMPARE(backlog->forwarded(), 1);
    rig.pub.consume({sample("D100", 2, 2)}, t0 + 50ms);
    rig.ackAll(t0 + 100ms);
    QCOMPARE(backlog->forwarded(), 1);
    rig.pub.tick(t0 + 200ms);
    QCOMPARE(backlog->forwarded(), 2);
    rig.pub.consume({sample("D100", 3, 3)}, t0 + 210ms);
    rig.ackAll(t0 + 220ms);
    QCOMPARE(backlog->forwarded(), 2);
    rig.pub.finish(t0 + 230ms);
    rig.ackAll(t0 + 230ms); // "offline"
    QCOMPARE(rig.pub.state(), Publisher::State::Closed);
    QCOMPARE(backlog->forwarded(), 3);
}

void TestPublisher::backlogsSharingAFileForwardTheirOwn()
{
    // Two publishers of two lines and a recorder in one file, their cycles interleaved: each
    // publisher reads back only what it took, and a float's NaN and infinity come back as such.
    QTemporaryDir dir;
    std::string why;
    const std::string path = dir.filePath("shared.db").toStdString();
    auto a = Backlog::open(path, "mqtt://b:1883 line1", why);
    auto b = Backlog::open(path, "mqtt://b:1883 line2", why);
    QVERIFY2(a && b, why.c_str());
    auto recorder = record::Recorder::open(path, why);
    QVERIFY2(recorder, why.c_str());
    for (int i = 0; i < 3; ++i) {
        QVERIFY(a->append({sample("D100", 10 + i, i)}, why));
        // The recorder's samples have the same station and device as those of a, so a can leave
        // them out only by who wrote the row. The flush puts each one in the file before b
        // appends, which keeps the rows interleaved.
        QVERIFY(recorder->append({sample("D100", 30 + i, i)}) && recorder->flush());
        QVERIFY(b->append({sample("D100", 20 + i, i, poll::SampleStatus::Ok, 6)}, why));
    }
    // SQLite stores a NaN bound as a number as NULL, which would read back like a missing value.
    // The "none" in the helper below makes that difference visible.
    QVERIFY(b->append({sample("D200", std::nan(""), 5, poll::SampleStatus::Ok, 6),
                       sample("D202", -HUGE_VAL, 5, poll::SampleStatus::Ok, 6)},
                      why));
    auto values = [](const std::vector<publish::StoredSample> &rows) {
        QStringList out;
        for (const auto &r : rows)
            out << QString::number(r.station) + ":" +
                       (r.value ? QString::fromStdString(numberText(*r.value)) : "none");
        return out;
    };
    QCOMPARE(values(a->after(0, 100)), (QStringList{"5:10", "5:11", "5:12"}));
    QCOMPARE(values(b->after(0, 100)), (QStringList{"6:20", "6:21", "6:22", "6:nan", "6:-inf"}));
    // From a mark on, still its own alone.
    QCOMPARE(values(b->after(3, 2)), (QStringList{"6:21", "6:22"}));
}

void TestPublisher::onlyTheUnacknowledgedAreStored()
{
    // Held back from the file: four messages taken at once, some acknowledged, then the broker
    // perhaps away or refusing one, then the time to store (200 ms) up. What the broker has is
    // never written; what it has not is in the file then, goes again when the broker is back,
    // and after a restart of the program that ended without a word (as a SIGKILL).
    struct Case {
        const char *name;
        std::vector<int> acked;   // acknowledged at 100 ms
        bool lost = false;        // the broker away at 150 ms
        int refused = -1;         // refused at 150 ms
        QStringList stored;       // in the file at 200 ms
        QStringList again;        // sent again once the broker is back
        QStringList afterRestart; // sent by the next run
    };
    const Case cases[] = {
        {"all acknowledged in time", {0, 1, 2, 3}, false, -1, {}, {}, {}},
        {"none acknowledged",
         {},
         false,
         -1,
         {"0", "1", "2", "3"},
         {"0", "1", "2", "3"},
         {"0", "1", "2", "3"}},
        {"some, out of order", {2, 0}, false, -1, {"1", "3"}, {"1", "3"}, {"1", "3"}},
        {"the broker away first", {0}, true, -1, {"1", "2", "3"}, {"1", "2", "3"}, {"1", "2", "3"}},
        {"one refused", {0, 1}, false, 2, {"2", "3"}, {"3"}, {"2", "3"}},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        std::string why;
        const std::string path = dir.filePath("rec.db").toStdString();
        const std::string target = "mqtt://b:1883 plant/l1";
        Settings s = settings();
        s.everySample = true;
        s.markEvery = 200ms;
        s.storeUnacknowledgedOnly = true;
        auto stored = [](Backlog &b) {
            QStringList out;
            for (const StoredSample &r : b.after(0, 100))
                out << QString::fromStdString(numberText(*r.value));
            return out;
        };
        {
            auto backlog = Backlog::open(path, target, why, {0, true});
            QVERIFY2(backlog, why.c_str());
            Rig rig(s, backlog.get());
            rig.connect();
            rig.ackAll();
            const std::size_t first = rig.broker.sent.size();
            QVERIFY(rig.pub.consume({sample("D100", 0, 0), sample("D101", 1, 0),
                                     sample("D102", 2, 0), sample("D103", 3, 0)},
                                    t0));
            QCOMPARE(rig.valuesFrom(first), (QStringList{"0", "1", "2", "3"}));
            for (int i : c.acked)
                rig.pub.handle(ev(K::Acked, {}, rig.broker.sent[first + i].mid), t0 + 100ms);
            rig.pub.tick(t0 + 100ms);
            if (c.lost)
                rig.pub.handle(ev(K::Lost, "Connection refused"), t0 + 150ms);
            if (c.refused >= 0)
                rig.pub.handle(refusedAck(rig.broker.sent[first + c.refused].mid), t0 + 150ms);
            rig.pub.tick(t0 + 150ms);
            // Not yet due: in the file only when the broker went away or refused; the output
            // is woken when it is.
            if (!c.lost && c.refused < 0) {
                QVERIFY2(stored(*backlog).isEmpty(), c.name);
                if (!c.stored.isEmpty())
                    QVERIFY2(rig.pub.nextDeadline() == t0 + 200ms, c.name);
            }
            rig.pub.tick(t0 + 200ms);
            QVERIFY2(stored(*backlog) == c.stored, c.name);
            QVERIFY2(rig.pub.queued() == static_cast<std::size_t>(c.again.size()), c.name);
            // The broker back (or restarted): the same messages again, in order.
            const std::size_t before = rig.broker.sent.size();
            if (!c.lost)
                rig.pub.handle(ev(K::Lost, "Connection reset"), t0 + 300ms);
            rig.pub.tick(t0 + 2s);
            rig.pub.handle(ev(K::Connected), t0 + 2s);
            QVERIFY2(rig.valuesFrom(before) == c.again, c.name);
            QVERIFY2(stored(*backlog) == c.stored, c.name);
        }
        // Nothing acknowledged was ever in the file: a file that never took a row has no id.
        auto reader = store::SampleStore::openForReading(path, why);
        QVERIFY2(reader, why.c_str());
        QVERIFY2((reader->lastId() == 0) == c.stored.isEmpty(), c.name);
        reader.reset();
        auto backlog = Backlog::open(path, target, why, {0, true});
        QVERIFY2(backlog, why.c_str());
        Rig next(s, backlog.get());
        next.connect();
        QVERIFY2(next.valuesFrom(0) == c.afterRestart, c.name);
    }

    // Messages that must wait in the file (the window is full) are stored behind those held
    // back: the file keeps the order they were taken in.
    QTemporaryDir dir;
    std::string why;
    const std::string path = dir.filePath("rec.db").toStdString();
    Settings s = settings();
    s.everySample = true;
    s.markEvery = 200ms;
    s.storeUnacknowledgedOnly = true;
    s.window = 2;
    {
        auto backlog = Backlog::open(path, "t", why, {0, true});
        QVERIFY2(backlog, why.c_str());
        Rig rig(s, backlog.get());
        rig.connect();
        rig.ackAll();
        for (int i = 0; i < 4; ++i)
            QVERIFY(rig.pub.consume({sample("D100", i, i)}, t0));
        QCOMPARE(backlog->after(0, 100).size(), 4u);
    }
    auto backlog = Backlog::open(path, "t", why, {0, true});
    Rig next(s, backlog.get());
    next.connect();
    next.ackAll();
    QCOMPARE(next.valuesFrom(0), (QStringList{"0", "1", "2", "3"}));

    // The memory queue's bound is for what the file cannot keep: a message held back is not
    // dropped for it, nor said to be, and is stored when the broker goes away.
    QTemporaryDir other;
    const std::string otherPath = other.filePath("rec.db").toStdString();
    auto bounded = Backlog::open(otherPath, "t", why, {0, true});
    QVERIFY2(bounded, why.c_str());
    Settings q = s;
    q.window = 512;
    q.queueLimit = 2;
    Rig small(q, bounded.get());
    small.connect();
    small.ackAll();
    for (int i = 0; i < 4; ++i)
        QVERIFY(small.pub.consume({sample("D100", i, i)}, t0));
    QCOMPARE(small.pub.counts().dropped, 0u);
    QVERIFY(small.log.filter("the queue is full").isEmpty());
    small.pub.handle(ev(K::Lost, "Connection refused"), t0);
    QCOMPARE(bounded->after(0, 100).size(), 4u);
}

void TestPublisher::aLongBacklogIsRemovedOnceForwarded()
{
    // An outage longer than one removal's batch: once the broker has it all and new messages
    // no longer touch the file, the forwarded rows still go, a batch at each mark, down to the
    // file's last row.
    QTemporaryDir dir;
    std::string why;
    const std::string path = dir.filePath("rec.db").toStdString();
    auto backlog = Backlog::open(path, "t", why, {0, true});
    QVERIFY2(backlog, why.c_str());
    auto reader = store::SampleStore::openForReading(path, why);
    QVERIFY2(reader, why.c_str());
    Settings s = settings();
    s.everySample = true;
    s.markEvery = 200ms;
    s.storeUnacknowledgedOnly = true;
    Rig rig(s, backlog.get());
    rig.connect();
    rig.ackAll();
    rig.pub.handle(ev(K::Lost, "Connection refused"), t0);
    int v = 0;
    for (int c = 0; c < 50; ++c) {
        std::vector<poll::Sample> cycle;
        for (int i = 0; i < 100; ++i)
            cycle.push_back(sample("D100", v, v)), ++v;
        QVERIFY(rig.pub.consume(cycle, t0));
    }
    QCOMPARE(reader->rows(), 5000);
    SteadyTime now = t0 + 2s;
    rig.pub.tick(now);
    rig.pub.handle(ev(K::Connected), now);
    for (int i = 0; i < 100 && rig.pub.queued() > 0; ++i)
        rig.ackAll(now += 10ms);
    QCOMPARE(rig.pub.queued(), 0u);
    QCOMPARE(rig.pub.counts().published, 5000u);
    // Caught up: live messages acknowledged in time, the mark unchanged.
    for (int i = 0; i < 10; ++i) {
        QVERIFY(rig.pub.consume({sample("D100", v, v)}, now += 200ms));
        ++v;
        rig.ackAll(now);
    }
    QCOMPARE(rig.pub.counts().published, 5010u);
    QCOMPARE(reader->rows(), 1);
}

// No application object is made: the publisher is driven by direct calls, so no event loop is
// needed. The include after this line brings in the meta-object code for a Q_OBJECT class defined
// in a source file.
QTEST_APPLESS_MAIN(TestPublisher)
#include "tst_publisher.moc"
