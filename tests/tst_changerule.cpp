// The one change rule: which samples an output that keeps only changes keeps, under a heartbeat
// and a deadband, at their boundaries.
#include "poll/changerule.h"

#include <QTest>
#include <cmath>

using namespace orvane;
using namespace std::chrono_literals;
using poll::Sample;
using poll::SampleStatus;

Q_DECLARE_METATYPE(poll::Sample)

namespace {

// 2026-12-24T08:00:00Z.
const std::chrono::system_clock::time_point kT0{std::chrono::seconds(1798099200)};

Sample sample(std::chrono::seconds at, const char *device, std::optional<double> v,
              SampleStatus status = SampleStatus::Ok, int nak = 0)
{
    return Sample{kT0 + at, 0, device, v, status, nak};
}

} // namespace

class TestChangeRule : public QObject {
    Q_OBJECT
private slots:
    void pointsApart();
    void rows_data();
    void rows();
};

void TestChangeRule::pointsApart()
{
    // Each point has its own last sample and its own heartbeat.
    poll::ChangeFilter keep(10s);
    auto cycle = [&](std::chrono::seconds at, std::optional<double> d0, SampleStatus st) {
        QStringList kept;
        const std::vector<Sample> samples{sample(at, "D0", d0, st), sample(at, "D1", 7)};
        for (const auto &s : keep.filter(samples))
            kept << QString::fromStdString(s.device);
        return kept.join(' ');
    };
    QCOMPARE(cycle(0s, 1, SampleStatus::Ok), "D0 D1"); // the first of each point
    QCOMPARE(cycle(1s, 1, SampleStatus::Ok), "");
    QCOMPARE(cycle(2s, 2, SampleStatus::Ok), "D0");                  // a new value
    QCOMPARE(cycle(3s, std::nullopt, SampleStatus::TimedOut), "D0"); // no value is a change
    QCOMPARE(cycle(4s, std::nullopt, SampleStatus::TimedOut), "");
    QCOMPARE(cycle(5s, std::nullopt, SampleStatus::Bad), "D0"); // so is another status
    QCOMPARE(cycle(9s, std::nullopt, SampleStatus::Bad), "");
    QCOMPARE(cycle(10s, std::nullopt, SampleStatus::Bad), "D1"); // D1's heartbeat
    QCOMPARE(cycle(15s, std::nullopt, SampleStatus::Bad), "D0"); // and D0's, from its last
}

void TestChangeRule::rows_data()
{
    // One point's readings, and which of them the rule keeps ('k') or drops ('-').
    QTest::addColumn<QList<Sample>>("readings");
    QTest::addColumn<double>("deadband");
    QTest::addColumn<int>("heartbeat"); // seconds; 0: none
    QTest::addColumn<QString>("kept");
    const double nan = std::nan("");
    auto at = [](int s, std::optional<double> v, SampleStatus st = SampleStatus::Ok, int nak = 0) {
        return sample(std::chrono::seconds(s), "D0", v, st, nak);
    };
    auto steady = [&](int seconds, double v) {
        QList<Sample> r;
        for (int s = 0; s <= seconds; ++s)
            r << at(s, v);
        return r;
    };
    QTest::newRow("a NaN that stays NaN")
        << QList<Sample>{at(0, nan), at(1, nan), at(2, -nan), at(3, 1), at(4, nan)} << 0.0 << 0
        << "k--kk";
    QTest::newRow("inf to -inf") << QList<Sample>{at(0, HUGE_VAL), at(1, HUGE_VAL),
                                                  at(2, -HUGE_VAL)}
                                 << 0.0 << 0 << "k-k";
    QTest::newRow("another refusal code")
        << QList<Sample>{at(0, std::nullopt, SampleStatus::Refused, 2),
                         at(1, std::nullopt, SampleStatus::Refused, 2),
                         at(2, std::nullopt, SampleStatus::Refused, 6)}
        << 0.0 << 0 << "k-k";
    QTest::newRow("without a heartbeat, never again")
        << steady(30, 1) << 0.0 << 0 << "k" + QString(30, '-');
    // Kept again exactly when the heartbeat has passed, never a reading later.
    QTest::newRow("heartbeat of 5 s, read every second")
        << steady(11, 1) << 0.0 << 5 << "k----k----k-";
    QTest::newRow("heartbeat counts from the last kept")
        << QList<Sample>{at(0, 1), at(3, 2), at(5, 2), at(7, 2), at(8, 2)} << 0.0 << 5 << "kk--k";
    // A move of exactly the deadband is a change; less is none, however often.
    QTest::newRow("deadband 0.5: its boundary, both ways")
        << QList<Sample>{at(0, 10), at(1, 10.25), at(2, 10.5), at(3, 10.75), at(4, 11), at(5, 10.5)}
        << 0.5 << 0 << "k-k-kk";
    QTest::newRow("deadband: a drift adds up from the last kept")
        << QList<Sample>{at(0, 0), at(1, 0.25), at(2, 0.5), at(3, 0.75)} << 0.5 << 0 << "k-k-";
    QTest::newRow("deadband: no value and NaN are changes")
        << QList<Sample>{at(0, 1), at(1, nan), at(2, 1),
                         at(3, std::nullopt, SampleStatus::TimedOut), at(4, 1)}
        << 0.5 << 0 << "kkkkk";
    QTest::newRow("deadband and heartbeat") << steady(6, 3) << 0.5 << 3 << "k--k--k";
}

void TestChangeRule::rows()
{
    QFETCH(QList<Sample>, readings);
    QFETCH(double, deadband);
    QFETCH(int, heartbeat);
    QFETCH(QString, kept);
    poll::ChangeFilter keep(heartbeat ? std::optional(std::chrono::milliseconds(heartbeat * 1000))
                                      : std::nullopt);
    QString got;
    for (const Sample &s : readings)
        got += keep.keep(s, deadband) ? 'k' : '-';
    QCOMPARE(got, kept);
}

QTEST_GUILESS_MAIN(TestChangeRule)
#include "tst_changerule.moc"
