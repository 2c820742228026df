#include "exhaustiveplan.h"
#include "poll/planner.h"

#include <QTest>
#include <algorithm>
#include <map>
#include <random>
#include <set>

using namespace orvane;
using poll::ReadKind;

namespace {

using test::handCountedChars;

std::vector<poll::Point> pointsFrom(const QStringList &texts)
{
    auto points = test::pointsOfTexts(texts);
    if (points.empty())
        qFatal("no points in %s", qPrintable(texts.join(' ')));
    return points;
}

// What any plan must be: every point carried by one request that holds all its registers, in
// the command's limits and one block, with the body of the request's station, command, device
// and count.
void checkSound(const poll::PollPlan &plan, const wire::Protocol &protocol)
{
    std::vector<int> carried(plan.points.size(), 0);
    for (const auto &r : plan.requests) {
        const int cap = r.kind == ReadKind::Bits ? 256 : r.kind == ReadKind::Words ? 64 : 32;
        QVERIFY(r.count >= 1 && r.count <= cap);
        // A word of bits is 16 of them, from a multiple of 16.
        const bool bitWords = r.kind == ReadKind::BitWords;
        const int covered = bitWords ? 16 * r.count : r.count;
        QVERIFY(!bitWords || r.first.number % 16 == 0);
        QVERIFY(device::spans(*r.first.type, r.first.number, covered));
        const std::string command = r.kind == ReadKind::Bits ? "FFBR0" : "FFWR0";
        QCOMPARE(r.body.substr(0, 7), r.station + command);
        char count[3];
        std::snprintf(count, sizeof count, "%02X", r.count & 0xFF);
        QCOMPARE(r.body.substr(12), std::string(count));
        QCOMPARE(r.lineChars, handCountedChars(protocol, r.kind, r.count));
        for (std::size_t i : r.points) {
            const auto &p = plan.points[i];
            ++carried[i];
            QCOMPARE(p.station, r.station);
            QCOMPARE(poll::kindOf(p), bitWords ? ReadKind::Bits : r.kind);
            QVERIFY(p.address.type == r.first.type && p.address.part == r.first.part);
            QVERIFY(p.address.number >= r.first.number);
            QVERIFY(p.address.number + p.span() <= r.first.number + covered);
        }
    }
    for (int c : carried)
        QCOMPARE(c, 1);
}

} // namespace

class TestPlanner : public QObject {
    Q_OBJECT
private slots:
    void mergesWhenTheGapCostsLess_data();
    void mergesWhenTheGapCostsLess();
    void noPlanIsCheaper_data();
    void noPlanIsCheaper();
    void overlapsTooLongForOneRequest();
    void requestsCarryTheMessageWait();
    void requestsCutAtALimit_data();
    void requestsCutAtALimit();
};

void TestPlanner::mergesWhenTheGapCostsLess_data()
{
    QTest::addColumn<QStringList>("points");
    QTest::addColumn<QStringList>("bodies");
    // The frames of another request and its reply cost 25 characters, a word of gap four.
    QTest::newRow("D0 D7: a gap of 6 words is cheaper")
        << QStringList{"D0", "D7"} << QStringList{"00FFWR0D000008"};
    QTest::newRow("D0 D8: a gap of 7 words is not")
        << QStringList{"D0", "D8"} << QStringList{"00FFWR0D000001", "00FFWR0D000801"};
    // A bit of gap costs one; a word of bits four characters for 16 of them, from a multiple of
    // 16. Of plans of equal line time the one with fewer requests is taken, and bits as bits.
    QTest::newRow("M0 M2: three bits cost less than a word")
        << QStringList{"M0", "M2"} << QStringList{"00FFBR0M000003"};
    QTest::newRow("M0 M3: four bits cost a word, read as bits")
        << QStringList{"M0", "M3"} << QStringList{"00FFBR0M000004"};
    QTest::newRow("M0 M4: a word costs less")
        << QStringList{"M0", "M4"} << QStringList{"00FFWR0M000001"};
    QTest::newRow("M0 M27: two words") << QStringList{"M0", "M27"} << QStringList{"00FFWR0M000002"};
    QTest::newRow("M10 M20: the words from M0")
        << QStringList{"M10:11"} << QStringList{"00FFWR0M000002"};
    QTest::newRow("M0 M500: a word each rather than the gap")
        << QStringList{"M0:8", "M500:8"} << QStringList{"00FFWR0M000001", "00FFWR0M049601"};
    QTest::newRow("X364:5: the word from X360, numbered in octal")
        << QStringList{"X364:5"} << QStringList{"00FFWR0X036001"};
    QTest::newRow("CS200:8: a word would cross into the 16-bit counters")
        << QStringList{"CS200:8"} << QStringList{"00FFBR0CS20008"};
    QTest::newRow("M0:512 in 32 words") << QStringList{"M0:512"} << QStringList{"00FFWR0M000020"};
    QTest::newRow("D0:100 in 64 and 36")
        << QStringList{"D0:100"} << QStringList{"00FFWR0D000040", "00FFWR0D006424"};
    QTest::newRow("D7998 D8000: never across a block")
        << QStringList{"D7998", "D8000"} << QStringList{"00FFWR0D799801", "00FFWR0D800001"};
    QTest::newRow("C199 C200: 16-bit and 32-bit counters")
        << QStringList{"C199", "C200", "C202"} << QStringList{"00FFWR0CN19901", "00FFWR0CN20003"};
    QTest::newRow("contacts and values apart")
        << QStringList{"TS3", "T3", "T4"} << QStringList{"00FFBR0TS00301", "00FFWR0TN00302"};
    QTest::newRow("a pair is never cut")
        << QStringList{"D0:32:int32", "D64"} << QStringList{"00FFWR0D000040", "00FFWR0D006401"};
    QTest::newRow("stations in the order given")
        << QStringList{"05:D100:4", "M0:16", "01:T3", "05:D200:2:float32"}
        << QStringList{"05FFWR0D010004", "05FFWR0D020004", "00FFWR0M000001", "01FFWR0TN00301"};
}

void TestPlanner::mergesWhenTheGapCostsLess()
{
    QFETCH(QStringList, points);
    QFETCH(QStringList, bodies);
    std::string why;
    const auto plan = poll::plan(pointsFrom(points), {}, why);
    QVERIFY2(plan, why.c_str());
    QStringList got;
    for (const auto &r : plan->requests)
        got << QString::fromStdString(r.body);
    QCOMPARE(got, bodies);
    checkSound(*plan, {});
}

void TestPlanner::noPlanIsCheaper_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("sum");
    QTest::newRow("format 1 with sum") << 1 << true;
    QTest::newRow("format 4 without sum") << 4 << false;
}

// Random small point sets, near the block boundaries and the request limits: the planner's line
// time is the least any plan has, and its request count the fewest among plans of that time.
void TestPlanner::noPlanIsCheaper()
{
    QFETCH(int, format);
    QFETCH(bool, sum);
    const wire::Protocol protocol{static_cast<wire::ControlFormat>(format), sum};
    std::mt19937 rng(20261224);
    for (int trial = 0; trial < 300; ++trial) {
        const QStringList texts = test::randomPointRuns(rng, 10);
        const auto points = pointsFrom(texts);
        std::string why;
        const auto plan = poll::plan(points, protocol, why);
        QVERIFY2(plan, qPrintable(texts.join(' ') + ": " + QString::fromStdString(why)));
        checkSound(*plan, protocol);
        const test::PlanCost best = test::exhaustiveOptimum(points, protocol).leastTime;
        // The remembering search the benchmark uses on large lists finds the same least time.
        QCOMPARE(test::leastLineChars(points, protocol), best.chars);
        QVERIFY2(plan->lineChars() == best.chars,
                 qPrintable(QString("%1: %2 characters, the least is %3")
                                .arg(texts.join(' '))
                                .arg(plan->lineChars())
                                .arg(best.chars)));
        QVERIFY2(plan->requests.size() == best.requests,
                 qPrintable(QString("%1: %2 requests, the fewest is %3")
                                .arg(texts.join(' '))
                                .arg(plan->requests.size())
                                .arg(best.requests)));
    }
}

void TestPlanner::overlapsTooLongForOneRequest()
{
    // Pairs that overlap chain their registers: one request must read them all.
    QStringList texts;
    for (int i = 0; i < 64; ++i)
        texts << QString("D%1:1:int32").arg(i);
    std::string why;
    QVERIFY(!poll::plan(pointsFrom(texts), {}, why));
    QVERIFY2(QString::fromStdString(why).contains("overlap"), why.c_str());
    texts.removeLast();
    QVERIFY(poll::plan(pointsFrom(texts), {}, why));
}

// The wait digit the station is asked for stands in every request the poller sends.
void TestPlanner::requestsCarryTheMessageWait()
{
    wire::Protocol protocol;
    protocol.messageWait = 0xA;
    std::string why;
    const auto plan = poll::plan(pointsFrom({"05:D100:2", "05:M0:3"}), protocol, why);
    QVERIFY2(plan, why.c_str());
    QCOMPARE(plan->requests.size(), std::size_t(2));
    QCOMPARE(plan->requests[0].body, std::string("05FFWRAD010002"));
    QCOMPARE(plan->requests[1].body, std::string("05FFBRAM000003"));
}

void TestPlanner::requestsCutAtALimit_data()
{
    QTest::addColumn<QStringList>("points");
    QTest::addColumn<int>("limit");   // characters a request and its reply may take
    QTest::addColumn<int>("atLeast"); // requests the limit makes
    QTest::newRow("64 words in several") << QStringList{"D0:64"} << 100 << 3;
    QTest::newRow("bits and words") << QStringList{"M0:64", "D0:20", "05:D0:20"} << 40 << 6;
    QTest::newRow("a limit the plan keeps anyway") << QStringList{"D0:4", "M0:2"} << 1000 << 2;
    // One point needs more than the limit: it still gets its request.
    QTest::newRow("one point over the limit") << QStringList{"D0:1:int32", "D10:1:int32"} << 1 << 2;
}

void TestPlanner::requestsCutAtALimit()
{
    QFETCH(QStringList, points);
    QFETCH(int, limit);
    QFETCH(int, atLeast);
    const wire::Protocol protocol;
    std::string why;
    const auto plan =
        poll::plan(pointsFrom(points), protocol, why, device::kDefaultSeries, std::size_t(limit));
    QVERIFY2(plan, why.c_str());
    checkSound(*plan, protocol);
    QVERIFY(plan->requests.size() >= std::size_t(atLeast));
    for (const auto &r : plan->requests)
        QVERIFY2(r.lineChars <= std::size_t(limit) || r.points.size() == 1, r.body.c_str());
    // Cut no further than the limit asks: without one, the plan is never dearer.
    const auto uncut = poll::plan(pointsFrom(points), protocol, why);
    QVERIFY(uncut && uncut->lineChars() <= plan->lineChars());
    if (limit >= 1000)
        QCOMPARE(plan->lineChars(), uncut->lineChars());
}

QTEST_GUILESS_MAIN(TestPlanner)
#include "tst_planner.moc"
