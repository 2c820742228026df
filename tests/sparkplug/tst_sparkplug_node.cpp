// The edge node's session logic against a scripted broker: what it publishes, in which order and
// with which seq and bdSeq, for each event a line or the broker hands it. Payloads are read back
// through the schema's generated classes.
#include "fakebroker.h"
#include "sparkplug/edgenode.h"
#include "sparkplug_b.pb.h"

#include <QTemporaryDir>
#include <QTest>
#include <fstream>

using namespace orvane;
using namespace orvane::sparkplug;
using Payload = org::eclipse::tahu::protobuf::Payload;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One station of one line: a bit, a scaled writable word and a plain word.
std::vector<NodeDevice> devices()
{
    // Aliases run from 1 to 3 while the metrics' indices run from 0 to 2. Messages use the alias,
    // but written() and the write callback use the index, so the setpoint is alias 2 and index 1.
    // Reordering the metrics breaks the tests that name either.
    NodeDevice d;
    d.id = "line1_05";
    d.line = "line1";
    d.station = 5;
    d.metrics = {{"M0", "M0", 1, DataType::Boolean, ""},
                 {"tank/setpoint", "D100", 2, DataType::Float, "l/min"},
                 {"count", "D10", 3, DataType::Int16, "pcs"}};
    return {d};
}

// One read of station 5. An empty value together with a status other than Ok stands for a read
// that failed.
poll::Sample sample(const std::string &device, std::optional<double> value,
                    poll::SampleStatus status = poll::SampleStatus::Ok)
{
    poll::Sample s;
    // A fixed time, so that a test can compare the timestamp a metric is published with.
    s.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
    s.station = 5;
    s.device = device;
    s.value = value;
    s.status = status;
    return s;
}

Payload decoded(const publish::Message &m)
{
    Payload p;
    p.ParseFromString(m.payload);
    return p;
}

// The payload of an NCMD or DCMD with one metric. An empty name or an alias of 0 leaves that field
// out, so a command can address its metric by name alone or by alias alone.
std::string command(const std::string &name, std::uint64_t alias, DataType type, double value)
{
    Payload p;
    auto *m = p.add_metrics();
    if (!name.empty())
        m->set_name(name);
    if (alias)
        m->set_alias(alias);
    m->set_datatype(static_cast<std::uint32_t>(type));
    switch (type) {
    case DataType::Boolean:
        m->set_boolean_value(value != 0);
        break;
    case DataType::Float:
        m->set_float_value(static_cast<float>(value));
        break;
    default:
        // int_value is an unsigned 32-bit field, so a negative number goes in as its two's
        // complement: -5 becomes 4294967291. The step through int32 matters, because converting a
        // negative double straight to an unsigned type is undefined.
        m->set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
    }
    return p.SerializeAsString();
}

// A node wired to the scripted broker, with all it hands out recorded. The node's callbacks hold
// this Rig's address, so a Rig must stay where it was built. The node is declared last and so is
// destroyed first, while the broker and the records still exist.
struct Rig {
    test::FakeBroker broker;
    publish::Message will;
    std::vector<std::string> log;
    std::vector<std::string> writes; // "metric=value"
    std::optional<std::string> refuseWrites;
    // The test's own clock. It moves only when a test adds to it, so waits and retries are checked
    // without sleeping.
    SteadyTime now = Clock::time_point(1h);
    std::unique_ptr<EdgeNode> node;

    // Settings without a group become plant/hall. A test that passes its own settings must fill in
    // both group and node, since the defaults are then not applied.
    explicit Rig(NodeSettings s = {}, std::vector<NodeDevice> d = devices())
    {
        if (s.group.empty()) {
            s.group = "plant";
            s.node = "hall";
        }
        // The will callback keeps only the latest will. The write callback answers with nothing
        // when it takes a write and with the reason when it refuses one.
        node = std::make_unique<EdgeNode>(
            s, std::move(d), broker, [this](const publish::Message &m) { will = m; },
            [this](std::size_t dev, std::size_t metric,
                   const std::string &v) -> std::optional<std::string> {
                // The line's guarded path decides; here only the setpoint may be written.
                const std::string name = node->devices()[dev].metrics[metric].name;
                if (name != "tank/setpoint")
                    return name + " is not a writable point";
                // Checked after the writable test, so a point that is not writable keeps its own
                // reason. A refused write is not recorded in writes.
                if (refuseWrites)
                    return refuseWrites;
                writes.push_back(name + "=" + v);
                return std::nullopt;
            },
            [this](const std::string &l) { log.push_back(l); }, [] { return Millis(42); });
    }
    // Hands the node one broker event at the current test time. The second argument is the topic
    // of an incoming message, or the reason when a session is lost.
    void event(publish::BrokerEvent::Kind kind, const std::string &topic = {},
               const std::string &payload = {})
    {
        publish::BrokerEvent e;
        e.kind = kind;
        e.text = topic;
        e.payload = payload;
        node->handle(e, now);
    }
    // The test has to report the connection itself after start(). By then the node has already
    // handed over its will.
    void connect()
    {
        node->start(now);
        event(publish::BrokerEvent::Kind::Connected);
    }
    // Online with every metric read: born.
    void bornDevice()
    {
        // The three samples come in one call and cover every metric, so the birth goes out within
        // this call if the node may publish.
        node->availability("line1", 5, true, now);
        node->samples("line1", {sample("M0", 1), sample("D100", 12.5), sample("D10", 7)}, now);
    }
    // The topics sent from the given index on. Passing the number of messages already checked
    // leaves only the new ones.
    std::vector<std::string> topics(std::size_t from = 0) const
    {
        std::vector<std::string> out;
        for (std::size_t i = from; i < broker.sent.size(); ++i)
            out.push_back(broker.sent[i].message.topic);
        return out;
    }
    // Needs at least one message sent before it is called.
    const publish::Message &last() const { return broker.sent.back().message; }
    // Looks for the text in every line since the Rig was built, so a match may stem from an
    // earlier step of the same test.
    bool logged(const std::string &text) const
    {
        for (const auto &l : log)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

using Topics = std::vector<std::string>;

} // namespace

// Each test builds its own Rig, so no node, broker or clock is shared between them.
class TestSparkplugNode : public QObject {
    Q_OBJECT

private slots:
    void birthsWaitForEveryMetricAndDataGoesByAlias();
    void aBirthDoesNotWaitForeverForAMetric();
    void seqCountsOverEveryMessageAndWraps();
    void deathsAndBirthsFollowAvailability();
    void bdSeqIsKeptAcrossSessionsAndRuns();
    void commandsWriteOrAreRefused();
    void rebirthSendsEveryBirthAgain();
    void primaryHostHoldsDataUntilOnline();
    void memoryHoldDropsTheOldest();
    void aCleanEndSendsTheDeath();
};

void TestSparkplugNode::birthsWaitForEveryMetricAndDataGoesByAlias()
{
    Rig r;
    r.connect();
    QCOMPARE(r.broker.connects, 1);
    QCOMPARE(r.broker.subscriptions, (std::vector<std::string>{"spBv1.0/plant/NCMD/hall qos 1",
                                                               "spBv1.0/plant/DCMD/hall/+ qos 1"}));
    QCOMPARE(r.topics(), Topics{"spBv1.0/plant/NBIRTH/hall"});
    const Payload nbirth = decoded(r.last());
    QCOMPARE(nbirth.seq(), 0u);
    QCOMPARE(nbirth.metrics(0).name(), std::string("bdSeq"));
    QCOMPARE(nbirth.metrics(1).name(), std::string("Node Control/Rebirth"));
    QCOMPARE(nbirth.metrics(1).boolean_value(), false);

    r.node->availability("line1", 5, true, r.now);
    r.node->samples("line1", {sample("M0", 1), sample("D100", 12.5)}, r.now);
    QCOMPARE(r.broker.sent.size(), 1u); // count not read yet
    r.node->samples("line1", {sample("D10", -3)}, r.now);
    QCOMPARE(r.topics(1), Topics{"spBv1.0/plant/DBIRTH/hall/line1_05"});
    const Payload birth = decoded(r.last());
    QCOMPARE(birth.metrics_size(), 3);
    QCOMPARE(birth.metrics(0).name(), std::string("M0"));
    QCOMPARE(birth.metrics(0).boolean_value(), true);
    QCOMPARE(birth.metrics(1).alias(), 2u);
    QCOMPARE(birth.metrics(1).float_value(), 12.5f);
    QCOMPARE(birth.metrics(1).properties().keys(0), std::string("engUnit"));
    QCOMPARE(birth.metrics(1).properties().values(0).string_value(), std::string("l/min"));
    QCOMPARE(birth.metrics(2).datatype(), 2u); // Int16
    // The cast back gives -3 only if the sign was extended to 32 bits. A value cut to 16 bits
    // would read as 65533.
    QCOMPARE(static_cast<std::int32_t>(birth.metrics(2).int_value()), -3);
    // The time is that of the read, not of the birth.
    QCOMPARE(birth.metrics(2).timestamp(), 1700000000000u);

    // A value and a read that failed: by alias, without names, the failure as is_null.
    r.node->samples("line1",
                    {sample("D10", 4), sample("D100", std::nullopt, poll::SampleStatus::Refused)},
                    r.now);
    // One call of samples() makes one DDATA, with its metrics in the order of the samples: alias
    // 3, then alias 2.
    QCOMPARE(r.topics(2), Topics{"spBv1.0/plant/DDATA/hall/line1_05"});
    const Payload data = decoded(r.last());
    QCOMPARE(data.metrics_size(), 2);
    QCOMPARE(data.metrics(0).alias(), 3u);
    QVERIFY(!data.metrics(0).has_name());
    QCOMPARE(data.metrics(0).int_value(), 4u);
    QCOMPARE(data.metrics(1).alias(), 2u);
    QVERIFY(data.metrics(1).is_null());
    // Samples of a station the node does not have change nothing.
    poll::Sample stranger = sample("D10", 1);
    stranger.station = 6;
    r.node->samples("line1", {stranger}, r.now);
    QCOMPARE(r.broker.sent.size(), 3u);
}

void TestSparkplugNode::aBirthDoesNotWaitForeverForAMetric()
{
    NodeSettings s;
    s.group = "plant";
    s.node = "hall";
    s.birthWait = 1000ms;
    Rig r(s);
    r.connect();
    r.node->availability("line1", 5, true, r.now);
    r.node->samples("line1", {sample("M0", 1)}, r.now);
    // The station came online and was first read at the same moment, so a wait of 1000 ms is not
    // over at 999 ms. The node names the last millisecond as its next deadline, and the tick at
    // that time sends the birth.
    r.now += 999ms;
    r.node->tick(r.now);
    QCOMPARE(r.broker.sent.size(), 1u);
    QCOMPARE(r.node->nextDeadline(), std::optional<SteadyTime>(r.now + 1ms));
    r.now += 1ms;
    r.node->tick(r.now);
    QCOMPARE(r.topics(1), Topics{"spBv1.0/plant/DBIRTH/hall/line1_05"});
    const Payload birth = decoded(r.last());
    QVERIFY(!birth.metrics(0).is_null());
    // The metrics not read yet are still listed in the birth, as null.
    QVERIFY(birth.metrics(1).is_null());
    QVERIFY(birth.metrics(2).is_null());
}

void TestSparkplugNode::seqCountsOverEveryMessageAndWraps()
{
    Rig r;
    r.connect();
    r.bornDevice();
    // Each call makes a message of its own. With the NBIRTH and the DBIRTH that is 302 messages,
    // enough to pass 256 once: message 255 has seq 255, message 256 has 0 and the last, 301, has
    // 45.
    for (int i = 0; i < 300; ++i)
        r.node->samples("line1", {sample("D10", i)}, r.now);
    QCOMPARE(r.broker.sent.size(), 302u);
    for (std::size_t i = 0; i < r.broker.sent.size(); ++i)
        QCOMPARE(decoded(r.broker.sent[i].message).seq(), i % 256);
}

void TestSparkplugNode::deathsAndBirthsFollowAvailability()
{
    Rig r;
    r.connect();
    r.bornDevice();
    r.node->availability("line1", 5, false, r.now);
    QCOMPARE(r.topics(2), Topics{"spBv1.0/plant/DDEATH/hall/line1_05"});
    // The death takes a number of its own, after 0 for the NBIRTH and 1 for the DBIRTH.
    QCOMPARE(decoded(r.last()).seq(), 2u);
    // Offline: its failed reads are not data.
    r.node->samples("line1", {sample("D10", std::nullopt, poll::SampleStatus::TimedOut)}, r.now);
    // Being told twice that the station is offline gives no second DDEATH.
    r.node->availability("line1", 5, false, r.now);
    QCOMPARE(r.broker.sent.size(), 3u);
    r.bornDevice();
    QCOMPARE(r.topics(3), Topics{"spBv1.0/plant/DBIRTH/hall/line1_05"});
    // A device's new birth counts on from the death before it.
    QCOMPARE(decoded(r.last()).seq(), 3u);

    // A lost session: nothing until the next, which begins with births.
    r.event(publish::BrokerEvent::Kind::Lost, "connection lost");
    QCOMPARE(r.node->state(), EdgeNode::State::Waiting);
    r.node->samples("line1", {sample("D10", 99)}, r.now);
    QCOMPARE(r.broker.sent.size(), 4u);
    // The read is counted as unsent, yet its value is kept: the 99 turns up in the DBIRTH of the
    // next session.
    QCOMPARE(r.node->counts().unsent, 1u);
    // tick() is what starts the new connection, here one second after the loss.
    r.now += 1s;
    r.node->tick(r.now);
    QCOMPARE(r.broker.connects, 2);
    r.event(publish::BrokerEvent::Kind::Connected);
    QCOMPARE(r.topics(4),
             (Topics{"spBv1.0/plant/NBIRTH/hall", "spBv1.0/plant/DBIRTH/hall/line1_05"}));
    QCOMPARE(decoded(r.last()).metrics(2).int_value(), 99u);
}

void TestSparkplugNode::bdSeqIsKeptAcrossSessionsAndRuns()
{
    QTemporaryDir dir;
    NodeSettings s;
    s.group = "plant";
    s.node = "hall";
    s.statePath = dir.filePath("state").toStdString();
    // bdSeq is the first metric of both the NBIRTH and the NDEATH, so one accessor serves for
    // either.
    auto bdSeqOf = [](const publish::Message &m) { return decoded(m).metrics(0).long_value(); };
    {
        Rig r(s);
        r.connect();
        // The will is the death of this very session.
        QCOMPARE(r.will.topic, std::string("spBv1.0/plant/NDEATH/hall"));
        QCOMPARE(r.will.qos, 1);
        QVERIFY(!r.will.retain);
        QCOMPARE(bdSeqOf(r.will), 0u);
        QCOMPARE(bdSeqOf(r.last()), 0u);
        r.event(publish::BrokerEvent::Kind::Lost, "gone");
        r.now += 1s;
        r.node->tick(r.now);
        // The will already has the new number before the broker reports the connection, and the
        // NBIRTH that follows must carry the same one.
        QCOMPARE(bdSeqOf(r.will), 1u);
        r.event(publish::BrokerEvent::Kind::Connected);
        QCOMPARE(bdSeqOf(r.last()), 1u);
    }
    {
        // A new node on the same state file stands for the next run. The first run used 0 and 1,
        // so this one has 2.
        Rig r(s);
        r.connect();
        QCOMPARE(bdSeqOf(r.will), 2u);
        QCOMPARE(bdSeqOf(r.last()), 2u);
    }
    // The file holds the last number used, so 255 is followed by 0. The temporary stream is closed
    // at the end of this statement, before the next node reads the file.
    std::ofstream(s.statePath) << "255\n";
    Rig wrapped(s);
    wrapped.connect();
    QCOMPARE(bdSeqOf(wrapped.will), 0u);
}

void TestSparkplugNode::commandsWriteOrAreRefused()
{
    Rig r;
    r.connect();
    r.bornDevice();
    const std::string dcmd = "spBv1.0/plant/DCMD/hall/line1_05";
    using K = publish::BrokerEvent::Kind;
    r.event(K::Incoming, dcmd, command("tank/setpoint", 0, DataType::Float, 12.5));
    // Addressed by alias alone, and with an integer type although the metric is a Float. The value
    // reaches the write callback as the text -5.
    r.event(K::Incoming, dcmd, command("", 2, DataType::Int16, -5));
    QCOMPARE(r.writes, (std::vector<std::string>{"tank/setpoint=12.5", "tank/setpoint=-5"}));

    struct Refusal {
        std::string topic, payload, said;
    };
    const Refusal refusals[] = {
        {dcmd, command("count", 0, DataType::Int16, 5), "count is not a writable point"},
        {dcmd, command("", 1, DataType::Boolean, 1), "M0 is not a writable point"},
        {dcmd, command("", 77, DataType::Int16, 5), "alias 77: no such metric"},
        {dcmd, command("nothing", 0, DataType::Int16, 5), "'nothing': no such metric"},
        {"spBv1.0/plant/DCMD/hall/line1_06", command("count", 0, DataType::Int16, 5),
         "no such device"},
        {dcmd, "\xff\xff\xff", "not a Sparkplug B payload"},
        {"spBv1.0/plant/NCMD/hall", command("Node Control/Reboot", 0, DataType::Boolean, 1),
         "not a command of this node"},
    };
    for (const Refusal &f : refusals) {
        r.event(K::Incoming, f.topic, f.payload);
        QVERIFY2(r.logged(f.said), f.said.c_str());
    }
    // The guarded path's own refusal is passed on.
    r.refuseWrites = "12.55 is not a step of 0.1";
    r.event(K::Incoming, dcmd, command("tank/setpoint", 0, DataType::Float, 12.55f));
    QVERIFY(r.logged("12.55 is not a step of 0.1; refused, nothing sent"));
    QCOMPARE(r.writes.size(), 2u);
    // The seven rows above and the refusal by the write path make eight.
    QCOMPARE(r.node->counts().refused, std::size(refusals) + 1);

    // The station's acknowledgement: the value goes out as DDATA.
    const auto before = r.broker.sent.size();
    // Device index 0 and metric index 1, the setpoint. A write that failed publishes nothing.
    r.node->written(0, 1, {false, "no answer", {}});
    QCOMPARE(r.broker.sent.size(), before);
    r.node->written(0, 1, {true, {}, "12.5"});
    QCOMPARE(r.topics(before), Topics{"spBv1.0/plant/DDATA/hall/line1_05"});
    QCOMPARE(decoded(r.last()).metrics(0).alias(), 2u);
    QCOMPARE(decoded(r.last()).metrics(0).float_value(), 12.5f);
}

void TestSparkplugNode::rebirthSendsEveryBirthAgain()
{
    Rig r;
    r.connect();
    r.bornDevice();
    r.node->samples("line1", {sample("D10", 8)}, r.now);
    r.event(publish::BrokerEvent::Kind::Incoming, "spBv1.0/plant/NCMD/hall",
            command("Node Control/Rebirth", 0, DataType::Boolean, 1));
    // Index 3 skips the NBIRTH, the DBIRTH and the DDATA with the 8.
    QCOMPARE(r.topics(3),
             (Topics{"spBv1.0/plant/NBIRTH/hall", "spBv1.0/plant/DBIRTH/hall/line1_05"}));
    QCOMPARE(decoded(r.broker.sent[3].message).seq(), 0u);
    QCOMPARE(decoded(r.last()).seq(), 1u);
    // The birth carries the latest values.
    QCOMPARE(decoded(r.last()).metrics(2).int_value(), 8u);
    // The rebirth happens within the same connection.
    QCOMPARE(r.broker.connects, 1);
}

void TestSparkplugNode::primaryHostHoldsDataUntilOnline()
{
    NodeSettings s;
    s.group = "plant";
    s.node = "hall";
    s.primaryHost = "scada";
    Rig r(s);
    r.connect();
    QCOMPARE(r.broker.subscriptions.back(), std::string("spBv1.0/STATE/scada qos 1"));
    r.bornDevice();
    r.node->samples("line1", {sample("D10", 8)}, r.now);
    r.node->samples("line1", {sample("D10", 9)}, r.now);
    QVERIFY(r.broker.sent.empty());
    using K = publish::BrokerEvent::Kind;
    // Neither an offline state nor a text that cannot be read as a state releases the births.
    r.event(K::Incoming, "spBv1.0/STATE/scada", "{\"online\": false, \"timestamp\": 1}");
    r.event(K::Incoming, "spBv1.0/STATE/scada", "not json");
    QVERIFY(r.broker.sent.empty());
    r.event(K::Incoming, "spBv1.0/STATE/scada", "{\"online\": true, \"timestamp\": 2}");
    // The births go first, because the held data names its metrics by alias only.
    QCOMPARE(r.topics(), (Topics{"spBv1.0/plant/NBIRTH/hall", "spBv1.0/plant/DBIRTH/hall/line1_05",
                                 "spBv1.0/plant/DDATA/hall/line1_05"}));
    const Payload held = decoded(r.last());
    // Everything read while the host was away, in order: the birth's three, then 8 and 9.
    QCOMPARE(held.metrics_size(), 5);
    QCOMPARE(held.metrics(3).int_value(), 8u);
    QCOMPARE(held.metrics(4).int_value(), 9u);
    for (const auto &m : held.metrics())
        QVERIFY(m.is_historical());
    // The count is of metrics, not of messages: all five went out in one DDATA.
    QCOMPARE(r.node->counts().historical, 5u);
    // Live data after it is not historical; the host going away silences the node again.
    r.node->samples("line1", {sample("D10", 10)}, r.now);
    QVERIFY(!decoded(r.last()).metrics(0).is_historical());
    r.event(K::Incoming, "spBv1.0/STATE/scada", "{\"online\": false, \"timestamp\": 3}");
    const auto quiet = r.broker.sent.size();
    r.node->samples("line1", {sample("D10", 11)}, r.now);
    QCOMPARE(r.broker.sent.size(), quiet);
}

void TestSparkplugNode::memoryHoldDropsTheOldest()
{
    NodeSettings s;
    s.group = "plant";
    s.node = "hall";
    s.primaryHost = "scada";
    s.historyLimit = 4;
    Rig r(s);
    r.connect();
    r.bornDevice();
    for (int v = 8; v <= 10; ++v)
        r.node->samples("line1", {sample("D10", v)}, r.now);
    // The limit counts single reads. The birth's three and the values 8, 9 and 10 make six, two
    // more than the four allowed.
    QCOMPARE(r.node->counts().dropped, 2u);
    r.event(publish::BrokerEvent::Kind::Incoming, "spBv1.0/STATE/scada", "{\"online\": true}");
    const Payload held = decoded(r.last());
    QCOMPARE(held.metrics_size(), 4);
    // The birth's bit and setpoint went; the count's four remain.
    QCOMPARE(held.metrics(0).int_value(), 7u);
    QCOMPARE(held.metrics(3).int_value(), 10u);
}

void TestSparkplugNode::aCleanEndSendsTheDeath()
{
    Rig r;
    r.connect();
    // A broker discards the will when a client disconnects properly, so the node has to publish
    // its death itself.
    r.node->finish(r.now);
    QCOMPARE(r.last().topic, std::string("spBv1.0/plant/NDEATH/hall"));
    QCOMPARE(decoded(r.last()).metrics(0).long_value(), r.node->bdSeq());
    QCOMPARE(r.last().qos, 1);
    // The close once the broker has the death.
    QCOMPARE(r.broker.disconnects, 0);
    publish::BrokerEvent acked;
    acked.kind = publish::BrokerEvent::Kind::Acked;
    // The acknowledgement is matched by message id, so it must carry the id the broker gave the
    // NDEATH.
    acked.mid = r.broker.sent.back().mid;
    r.node->handle(acked, r.now);
    QCOMPARE(r.broker.disconnects, 1);
    // Asking for the disconnect is not the end yet. The node is done only when the broker reports
    // the connection closed.
    QCOMPARE(r.node->state(), EdgeNode::State::Closing);
    r.event(publish::BrokerEvent::Kind::Closed);
    QVERIFY(r.node->done());
}

QTEST_GUILESS_MAIN(TestSparkplugNode)
#include "tst_sparkplug_node.moc"
