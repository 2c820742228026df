#include "poll/planner.h"

#include <QTest>
#include <algorithm>
#include <map>
#include <random>
#include <set>

using namespace orvane;
using poll::ReadKind;

namespace {

// Line characters of one read, counted from the frames: ENQ, station (2), PC number (2),
// command (2), wait (1), device (5), count (2), sum (2); STX, station (2), PC number (2), data,
// ETX, sum (2). Format 4 adds CR LF to each, no sum takes the two sum characters off each.
std::size_t handCounted(const wire::Protocol &p, ReadKind kind, int count)
{
    const std::size_t perUnit = kind == ReadKind::Bits ? 1 : kind == ReadKind::Words ? 4 : 8;
    std::size_t request = 1 + 2 + 2 + 2 + 1 + 5 + 2, reply = 1 + 2 + 2 + 1;
    if (p.sum) {
        request += 2;
        reply += 2;
    }
    if (p.format == wire::ControlFormat::Format4) {
        request += 2;
        reply += 2;
    }
    return request + reply + perUnit * static_cast<std::size_t>(count);
}

std::vector<poll::Point> pointsFrom(const QStringList &texts)
{
    std::string why;
    std::vector<std::string> args;
    for (const auto &t : texts)
        args.push_back(t.toStdString());
    const auto runs = poll::parsePointRuns(args, "00", why);
    if (!runs)
        qFatal("%s", why.c_str());
    return poll::pointsOf(*runs);
}

struct Best {
    std::size_t chars = 0, requests = 0;
};

// Every way of cutting one group's wanted numbers into consecutive requests, tried one by one.
// A cut may not fall inside a point; a request may not exceed the command's count or leave the
// block.
Best exhaustive(const std::vector<poll::Point> &group, const wire::Protocol &protocol)
{
    const ReadKind kind = poll::kindOf(group.front());
    const auto &type = *group.front().address.type;
    std::set<int> wanted;
    for (const auto &p : group)
        for (int i = 0; i < p.span(); ++i)
            wanted.insert(p.address.number + i);
    const std::vector<int> units(wanted.begin(), wanted.end());
    const std::size_t m = units.size();
    std::vector<bool> cuttable(m, true); // a cut before units[k]
    for (const auto &p : group)
        for (std::size_t k = 1; k < m; ++k)
            if (units[k] > p.address.number && units[k] <= p.address.number + p.span() - 1)
                cuttable[k] = false;
    const int cap = kind == ReadKind::Bits ? 256 : kind == ReadKind::Words ? 64 : 32;
    std::optional<Best> best;
    for (std::uint32_t cuts = 0; cuts < (1u << (m - 1)); ++cuts) {
        Best b;
        bool valid = true;
        std::size_t start = 0;
        for (std::size_t k = 1; k <= m && valid; ++k) {
            const bool cut = k == m || (cuts >> (k - 1) & 1);
            if (!cut)
                continue;
            if (k < m && !cuttable[k]) {
                valid = false;
                break;
            }
            const int count = units[k - 1] - units[start] + 1;
            valid = count <= cap && device::spans(type, units[start], count);
            b.chars += handCounted(protocol, kind, count);
            ++b.requests;
            start = k;
        }
        if (valid && (!best || b.chars < best->chars ||
                      (b.chars == best->chars && b.requests < best->requests)))
            best = b;
    }
    return best.value_or(Best{});
}

Best exhaustiveAll(const std::vector<poll::Point> &points, const wire::Protocol &protocol)
{
    std::map<std::tuple<std::string, int, char, int>, std::vector<poll::Point>> groups;
    for (const auto &p : points)
        groups[{p.station, static_cast<int>(poll::kindOf(p)), p.address.type->letter,
                static_cast<int>(p.address.part)}]
            .push_back(p);
    Best all;
    for (const auto &[key, g] : groups) {
        const Best b = exhaustive(g, protocol);
        all.chars += b.chars;
        all.requests += b.requests;
    }
    return all;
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
        QVERIFY(device::spans(*r.first.type, r.first.number, r.count));
        const std::string command = r.kind == ReadKind::Bits ? "FFBR0" : "FFWR0";
        QCOMPARE(r.body.substr(0, 7), r.station + command);
        char count[3];
        std::snprintf(count, sizeof count, "%02X", r.count & 0xFF);
        QCOMPARE(r.body.substr(12), std::string(count));
        QCOMPARE(r.lineChars, handCounted(protocol, r.kind, r.count));
        for (std::size_t i : r.points) {
            const auto &p = plan.points[i];
            ++carried[i];
            QCOMPARE(p.station, r.station);
            QCOMPARE(poll::kindOf(p), r.kind);
            QVERIFY(p.address.type == r.first.type && p.address.part == r.first.part);
            QVERIFY(p.address.number >= r.first.number);
            QVERIFY(p.address.number + p.span() <= r.first.number + r.count);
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
};

void TestPlanner::mergesWhenTheGapCostsLess_data()
{
    QTest::addColumn<QStringList>("points");
    QTest::addColumn<QStringList>("bodies");
    // Another word request costs 29 characters against four a word of gap.
    QTest::newRow("D0 D7: a gap of 6 words is cheaper")
        << QStringList{"D0", "D7"} << QStringList{"00FFWR0D000008"};
    QTest::newRow("D0 D8: a gap of 7 words is not")
        << QStringList{"D0", "D8"} << QStringList{"00FFWR0D000001", "00FFWR0D000801"};
    // Another bit request costs 26 characters against one a bit; the tie goes to fewer requests.
    QTest::newRow("M0 M26: equal time, fewer requests")
        << QStringList{"M0", "M26"} << QStringList{"00FFBR0M00001B"};
    QTest::newRow("M0 M27") << QStringList{"M0", "M27"}
                            << QStringList{"00FFBR0M000001", "00FFBR0M002701"};
    QTest::newRow("D0:100 in 64 and 36")
        << QStringList{"D0:100"} << QStringList{"00FFWR0D000040", "00FFWR0D006424"};
    QTest::newRow("M0:256 in one, 00 is 256")
        << QStringList{"M0:256"} << QStringList{"00FFBR0M000000"};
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
        << QStringList{"05FFWR0D010004", "05FFWR0D020004", "00FFBR0M000010", "01FFWR0TN00301"};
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
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int trial = 0; trial < 300; ++trial) {
        QStringList texts;
        const int n = pick(1, 10);
        for (int i = 0; i < n; ++i) {
            const QString st = pick(0, 3) == 0 ? "01:" : "";
            switch (pick(0, 6)) {
            case 0:
                texts << st + QString("D%1").arg(pick(0, 1) ? pick(0, 160) : pick(7960, 8030));
                break;
            case 1:
                texts << st + QString("D%1:1:int32").arg(pick(0, 150));
                break;
            case 2:
                texts << st + QString("M%1").arg(pick(0, 1)   ? pick(0, 700)
                                                 : pick(0, 1) ? pick(7600, 7679)
                                                              : pick(8000, 8050));
                break;
            case 3:
                texts << st + QString("X%1").arg(pick(0, 255), 0, 8);
                break;
            case 4:
                texts << st + QString("C%1").arg(pick(185, 215));
                break;
            case 5:
                texts << st + QString("D%1:%2").arg(pick(0, 100)).arg(pick(1, 4));
                break;
            default:
                texts << st + QString("TS%1").arg(pick(0, 300));
                break;
            }
        }
        const auto points = pointsFrom(texts);
        std::string why;
        const auto plan = poll::plan(points, protocol, why);
        QVERIFY2(plan, qPrintable(texts.join(' ') + ": " + QString::fromStdString(why)));
        checkSound(*plan, protocol);
        const Best best = exhaustiveAll(points, protocol);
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

QTEST_GUILESS_MAIN(TestPlanner)
#include "tst_planner.moc"
