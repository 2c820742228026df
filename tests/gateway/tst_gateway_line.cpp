// One line of the gateway in process: its samples through the chain of stages, and the record
// every write attempt leaves, against the simulated station on a pseudo-terminal.
#include "gateway/line.h"
#include "gateway/pipeline.h"
#include "simprocess.h"

#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <mutex>

using namespace orvane;
using namespace orvane::gateway;
using namespace std::chrono_literals;

namespace {

// The seconds set samples apart in time, so a test can feed them in order; samples made with the
// same second belong to one reading.
poll::Sample sample(int second, const char *device, double raw)
{
    poll::Sample s;
    s.time = std::chrono::system_clock::time_point(std::chrono::seconds(1798099200 + second));
    s.device = device;
    s.value = raw;
    return s;
}

// Joins one device's values in arrival order, so a single string checks values, count and order
// together. Each matching sample must hold a value, since it is dereferenced unchecked.
QString valuesOf(const std::vector<poll::Sample> &samples, const char *device)
{
    QStringList out;
    for (const poll::Sample &s : samples)
        if (s.device == device)
            out << QString::fromStdString(numberText(*s.value));
    return out.join(' ');
}

} // namespace

// The class holds no state: each test builds its own lines and stages. Qt Test calls shownRanges
// once for each row that shownRanges_data adds.
class TestGatewayLine : public QObject {
    Q_OBJECT
private slots:
    void shownRanges_data();
    void shownRanges();
    void stagesScaleOnceAndKeepChanges();
    void everyWriteAttemptIsRecorded();
};

void TestGatewayLine::shownRanges_data()
{
    // The lowest and highest shown value of a point (discovery's min and max): its type's range
    // through its scale and offset.
    QTest::addColumn<QString>("point"); // the keys of a [[line.point]] after its name
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::newRow("int16") << "device = \"D0\"" << -32768.0 << 32767.0;
    QTest::newRow("int16 in tenths") << "device = \"D0\"\nscale = 0.1" << -3276.8 << 3276.7;
    // An unsigned 16-bit word runs from 0 to 65535, so an offset of -40 gives -40 to 65495.
    QTest::newRow("uint16 with an offset")
        << "device = \"D0\"\ntype = \"uint16\"\noffset = -40" << -40.0 << 65495.0;
    // The raw low end gives the shown maximum, -32768 * -0.5 = 16384, and 32767 gives the minimum,
    // so the two ends have to be put in order after scaling.
    QTest::newRow("a negative scale turns the ends round")
        << "device = \"D0\"\nscale = -0.5" << -16383.5 << 16384.0;
    QTest::newRow("int32") << "device = \"D0\"\ntype = \"int32\"" << -2147483648.0 << 2147483647.0;
    QTest::newRow("uint32") << "device = \"D0\"\ntype = \"uint32\"" << 0.0 << 4294967295.0;
    // No type is given here: the 32-bit range has to follow from the device C200 itself.
    QTest::newRow("counter of the 32-bit range")
        << "device = \"C200\"" << -2147483648.0 << 2147483647.0;
    // The low end is the negated max(), because numeric_limits<float>::min() is the smallest
    // positive normal value, not the lowest one.
    QTest::newRow("float32") << "device = \"D0\"\ntype = \"float32\""
                             << -double(std::numeric_limits<float>::max())
                             << double(std::numeric_limits<float>::max());
    QTest::newRow("bit") << "device = \"M0\"" << 0.0 << 1.0;
}

void TestGatewayLine::shownRanges()
{
    QFETCH(QString, point);
    QFETCH(double, min);
    QFETCH(double, max);
    const auto parsed = parseConfig(
        ("[[line]]\nname = \"l1\"\nport = \"Com1\"\n[[line.point]]\nname = \"p\"\n" + point + "\n")
            .toStdString());
    QVERIFY2(parsed.config, parsed.errorText("f").c_str());
    std::string why;
    const auto line = LineService::make(
        parsed.config->lines.at(0), {}, [](const std::string &) {}, why);
    QVERIFY2(line, why.c_str());
    const TopicPoint &t = line->points().at(0).topic;
    // QCOMPARE compares doubles with a relative tolerance, so the rounding in 32767 * 0.1 does no
    // harm, but an expected 0 is matched by 0 alone.
    QCOMPARE(t.min, min);
    QCOMPARE(t.max, max);
}

void TestGatewayLine::stagesScaleOnceAndKeepChanges()
{
    // D0 at a scale of 0.1 with a deadband of 0.5 (in shown units), D1 unscaled without one.
    const std::map<std::string, Scaling> scalings{
        {"D0", scalingOf(0.1, 0, poll::ValueType::Int16)}};
    // A null pointer stands for a device without scaling, as D1 here. The pointers lead into the
    // map, which is const and outlives the stage.
    ScaleStage scale([&](int, const std::string &device) -> const Scaling * {
        const auto it = scalings.find(device);
        return it == scalings.end() ? nullptr : &it->second;
    });
    ChangeStage changes(std::nullopt,
                        [](int, const std::string &device) { return device == "D0" ? 0.5 : 0.0; });
    std::vector<poll::Sample> all, kept;
    // A span doesn't own its samples, so both sinks copy them out during the call.
    SinkStage seeAll(
        [&](std::span<const poll::Sample> s) { all.insert(all.end(), s.begin(), s.end()); });
    SinkStage seeKept(
        [&](std::span<const poll::Sample> s) { kept.insert(kept.end(), s.begin(), s.end()); });
    // The scale stage feeds two receivers, and the change stage sits behind it, so the deadband is
    // measured on shown values. On raw ones 100 to 104 would be a step of 4 and would pass 0.5.
    scale.to(seeAll);
    scale.to(changes);
    changes.to(seeKept);

    const double d0[] = {100, 104, 105, 109, 110, 32767};
    const double d1[] = {1, 1, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
        const std::vector<poll::Sample> request{sample(i, "D0", d0[i]), sample(i, "D1", d1[i])};
        scale.take(request);
    }
    QCOMPARE(valuesOf(all, "D0"), "10 10.4 10.5 10.9 11 3276.7");
    // Each value is measured against the last one kept, not the last one seen: 10.4 is 0.4 from 10
    // and is dropped, 10.5 is exactly 0.5 from 10 and is kept, though only 0.1 from 10.4.
    QCOMPARE(valuesOf(kept, "D0"), "10 10.5 11 3276.7");
    // With a deadband of 0 a repeated value is still dropped.
    QCOMPARE(valuesOf(kept, "D1"), "1 2");
}

void TestGatewayLine::everyWriteAttemptIsRecorded()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("line");
    // The raw 7 in D100 is shown as 0.7 at the point's scale of 0.1, which the first record later
    // has as its value before the write.
    test::SimProcess sim({"--station", "05", "--set", "D100=7"}, link);
    QVERIFY(sim.isReady());
    const auto parsed = parseConfig(QString(R"([[line]]
name = "l1"
port = "%1"
station = "05"
timeout_ms = 200

[[line.point]]
name = "setpoint"
device = "D100"
scale = 0.1
writable = true

[[line.point]]
name = "level"
device = "D10"
)")
                                        .arg(link)
                                        .toStdString());
    QVERIFY2(parsed.config, parsed.errorText("f").c_str());
    std::string why;
    auto line = LineService::make(
        parsed.config->lines.at(0), {}, [](const std::string &) {}, why);
    QVERIFY2(line, why.c_str());

    std::mutex lock;
    std::vector<WriteRecord> records;
    std::promise<void> setpointRead;
    // A promise can be set only once and a second set_value throws, while D100 is read again and
    // again. Only the samples callback touches this flag.
    bool readOnce = false;
    line->onWrite([&](const WriteRecord &r) {
        std::lock_guard lk(lock);
        records.push_back(r);
    });
    // Tells the test that 12.5 has been read back; the second write waits for it, so that its
    // record has 12.5 as the value before.
    std::atomic<bool> readWritten{false};
    line->onSamples([&](std::span<const poll::Sample> samples) {
        for (const poll::Sample &s : samples) {
            if (s.device == "D100" && s.value && !readOnce) {
                readOnce = true;
                setpointRead.set_value();
            }
            // An empty value compares unequal to 12.5, so a failed read needs no check of its own.
            if (s.device == "D100" && s.value == 12.5)
                readWritten = true;
        }
    });
    QVERIFY2(line->start(why), why.c_str());
    // Writing before the first read would leave no known value to record as the one before.
    QVERIFY(setpointRead.get_future().wait_for(10s) == std::future_status::ready);

    const LinePoint *setpoint = line->pointAt(5, "D100");
    const LinePoint *level = line->pointAt(5, "D10");
    QVERIFY(setpoint && level);
    std::promise<publish::WriteOutcome> answered;
    // An empty result means the write was accepted and its outcome comes later through the
    // callback; a refusal is returned at once instead.
    const auto refused =
        line->writeShown(*setpoint, "12.5", WriteOrigin{"page", "alice"},
                         [&](const publish::WriteOutcome &o) { answered.set_value(o); });
    QVERIFY2(!refused, refused ? refused->text.c_str() : "");
    auto outcome = answered.get_future();
    QVERIFY(outcome.wait_for(10s) == std::future_status::ready);
    QVERIFY(outcome.get().ok);
    QCOMPARE(sim.command("get 05:D100"), QString("ok 05:D100=125"));
    // A write the station refuses is recorded with the refusal's code, and the value shown
    // before it.
    QTRY_VERIFY_WITH_TIMEOUT(readWritten.load(), 10000);
    QCOMPARE(sim.command("fault nak=02").left(2), QString("ok"));
    std::promise<publish::WriteOutcome> naked;
    // The gateway accepts this write, so nothing is returned; the station's refusal arrives
    // through the callback as an outcome that is not ok.
    QVERIFY(!line->writeShown(*setpoint, "1.5", WriteOrigin{"modbus", "127.0.0.1:40000"},
                              [&](const publish::WriteOutcome &o) { naked.set_value(o); }));
    auto nak = naked.get_future();
    QVERIFY(nak.wait_for(10s) == std::future_status::ready);
    QVERIFY(!nak.get().ok);
    QCOMPARE(sim.command("fault none").left(2), QString("ok"));

    // Refusals, each of its kind, reach the record at once; nothing is sent for them.
    const struct {
        // At a scale of 0.1, 12.55 would be raw 125.5, between two steps, and 3276.8 would be raw
        // 32768, one above the int16 maximum.
        const LinePoint *point;
        const char *value;
        WriteRefusal::Kind kind;
    } refusals[] = {{level, "1", WriteRefusal::Kind::NotWritable},
                    {setpoint, "12.55", WriteRefusal::Kind::BetweenSteps},
                    {setpoint, "3276.8", WriteRefusal::Kind::OutOfRange},
                    {setpoint, "1,5", WriteRefusal::Kind::NotANumber}};
    for (const auto &r : refusals) {
        const auto got = line->writeShown(
            *r.point, r.value, WriteOrigin{"set", "plant/x/set"},
            [](const publish::WriteOutcome &) { QFAIL("a refused write must not be answered"); });
        QVERIFY2(got && got->kind == r.kind, r.value);
    }
    line->requestStop();
    // The callbacks hold references to lock and records, which are declared after line and so
    // would be destroyed before it. The point pointers must not be used from here on.
    line.reset();

    std::lock_guard lk(lock);
    // Two writes that were sent and four refusals. A mismatch ends the test here, so the indexes
    // below stay in range.
    QCOMPARE(records.size(), std::size_t(6));
    const WriteRecord &ok = records[0];
    QCOMPARE(ok.origin.door, std::string("page"));
    QCOMPARE(ok.origin.who, std::string("alice"));
    QCOMPARE(ok.origin.text(), std::string("the page (alice)"));
    QCOMPARE(ok.line, std::string("l1"));
    QCOMPARE(ok.station, 5);
    QCOMPARE(ok.device, std::string("D100"));
    QCOMPARE(ok.value, std::string("12.5"));
    // 12.5 at a scale of 0.1 is raw 125, hex 7D, written as four digits.
    QCOMPARE(ok.words, std::string("007D"));
    // Optionals are compared exactly, without the tolerance for doubles. Plain 7 * 0.1 gives
    // 0.7000000000000001, so the shown value has to be rounded to 0.7 to match.
    QCOMPARE(ok.before, std::optional(0.7));
    QCOMPARE(ok.outcome, std::string("ok"));
    QVERIFY(ok.asked <= ok.answered);
    QCOMPARE(records[1].outcome, std::string("nak 02"));
    // 1.5 is raw 15, hex F; the words are recorded even though the station refused them.
    QCOMPARE(records[1].words, std::string("000F"));
    QCOMPARE(records[1].before, std::optional(12.5));
    QCOMPARE(records[1].origin.text(), std::string("modbus 127.0.0.1:40000"));
    // In the order of the refusals above, whose records start at index 2, hence the i - 2 below.
    const char *outcomes[] = {"refused: not writable", "refused: between steps",
                              "refused: out of range", "refused: not a number"};
    for (std::size_t i = 2; i < records.size(); ++i) {
        QCOMPARE(records[i].outcome, std::string(outcomes[i - 2]));
        // A write refused before sending has no words to record.
        QVERIFY(records[i].words.empty());
        QCOMPARE(records[i].origin.text(), std::string("the broker (plant/x/set)"));
    }
    // The first refusal was the only one aimed at the read-only point, so its record must name
    // that device and not D100.
    QCOMPARE(records[2].device, std::string("D10"));
}

QTEST_GUILESS_MAIN(TestGatewayLine)
#include "tst_gateway_line.moc"
