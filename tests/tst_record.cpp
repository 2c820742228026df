/*
 * Runs the recorder, the sample store and the time and status text functions through their visible
 * behaviour, with real SQLite files in a fresh temporary directory for each test that needs one.
 * Samples go in through the recorder or directly through the store. What landed in the file is
 * then checked by two routes: a plain SQLite connection of the tests' own, and the store's reader.
 * A recorder or store is usually confined to a block or reset so that the file is closed before
 * the next one opens it. The tests share just the fixed start time; the one that changes the
 * process time zone puts it back before it checks anything.
 */
#include "common/valuetype.h"
#include "filesizelimit.h"
#include "record/recorder.h"
#include "record/timetext.h"
#include "store/samplestore.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <sqlite3.h>

using namespace orvane;
using namespace std::chrono_literals;
using poll::Sample;
using poll::SampleStatus;
using record::TimePoint;

Q_DECLARE_METATYPE(poll::Sample)

namespace {

// 2026-12-24T08:00:00Z.
const TimePoint kT0{std::chrono::seconds(1798099200)};

// The defaults describe a successful reading, so a call spells out status and code just for a
// failed one. A failed reading passes std::nullopt, which is not the same as a NaN that was read.
Sample sample(TimePoint t, int station, const char *device, std::optional<double> v,
              SampleStatus status = SampleStatus::Ok, int nak = 0)
{
    return Sample{t, station, device, v, status, nak};
}

// Rows of a query on the file as any SQLite client sees them, "|" between columns.
QStringList sql(const QString &path, const char *query)
{
    // An open that fails gives an empty list, while a query that fails gives one "error: ..." row,
    // so the two look different in a failed comparison.
    sqlite3 *db = nullptr;
    QStringList rows;
    // Read-only, so the check cannot change the recording or create a missing file, and it can run
    // while a recorder still has the file open.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                QStringList cols;
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    // SQLite converts the column to text here, and the pointer is good only until
                    // the next step, so it is copied at once. A null pointer stands for SQL NULL
                    // and is spelled out to tell it from an empty text.
                    const auto *t = sqlite3_column_text(st, i);
                    cols << (t ? QString::fromUtf8(reinterpret_cast<const char *>(t))
                               : QString("NULL"));
                }
                rows << cols.join('|');
            }
        else
            rows << QString("error: ") + sqlite3_errmsg(db);
        // Finalizing has to come before closing: sqlite3_close refuses a connection that still has
        // a statement. After a failed prepare the statement is null, which finalize accepts.
        sqlite3_finalize(st);
    }
    // Outside the if on purpose: SQLite normally hands out a connection even when the open fails,
    // and that one has to be closed too.
    sqlite3_close(db);
    return rows;
}

// Reads through the store's own reader and turns each sample into one line, such as "4
// 2026-12-24T08:01:00.000Z 1:D100=11 ok". Failures become lines of the list as well, so a
// comparison that fails shows the reason.
QStringList readBack(const QString &path, const store::Query &q)
{
    std::string why;
    auto h = store::SampleStore::openForReading(path.toStdString(), why);
    if (!h)
        return {QString::fromStdString("cannot open: " + why)};
    QStringList out;
    const bool ok = h->read(
        q,
        [&](const store::StoredSample &s) {
            // The last three texts go into one arg() call, which replaces them in a single pass.
            // Chained calls would look for place markers in text already inserted, so a percent
            // sign in a device name could be taken for one.
            out << QString("%1 %2 %3:%4=%5 %6")
                       .arg(s.id)
                       .arg(QString::fromStdString(isoUtc(s.sample.time)))
                       .arg(s.sample.station)
                       .arg(QString::fromStdString(s.sample.device),
                            s.sample.value ? QString::fromStdString(numberText(*s.sample.value))
                                           : "none",
                            QString::fromStdString(
                                poll::statusText(s.sample.status, s.sample.nakCode)));
            return true;
        },
        why);
    // Samples delivered before the error stay in the list, with the error as its last line.
    if (!ok)
        out << QString::fromStdString("error: " + why);
    return out;
}

} // namespace

// Qt Test calls the private slots in the order declared here, and a slot ending in _data fills the
// table for the slot it is named after. The slot isoUtc hides the function of the same name inside
// the class, which is why the member functions write orvane::isoUtc.
class TestRecord : public QObject {
    Q_OBJECT
private slots:
    void isoUtc();
    void userTimes_data();
    void userTimes();
    void localTimeGap();
    void statusTexts();
    void samplesGoInAndComeBack();
    void anExistingFileIsAddedTo();
    void aFailingFileIsTriedAgainAndResumes();
    void oldRowsArePruned();
    void filesThatAreNoRecording_data();
    void filesThatAreNoRecording();
    void queries();
};

void TestRecord::isoUtc()
{
    // 1797934530 is 164670 seconds before kT0, that is 1 day, 21 hours, 44 minutes and 30 seconds,
    // which leads from 08:00:00 on the 24th back to 10:15:30 on the 22nd.
    QCOMPARE(orvane::isoUtc(TimePoint(std::chrono::seconds(1797934530))),
             std::string("2026-12-22T10:15:30.000Z"));
    // 123 ms and 999 µs still print as .123: the rest below a millisecond is cut off, not rounded
    // up to .124.
    QCOMPARE(orvane::isoUtc(kT0 + 123ms + std::chrono::microseconds(999)),
             std::string("2026-12-24T08:00:00.123Z"));
    // Before 1970 the millisecond still counts forward from the second before.
    QCOMPARE(orvane::isoUtc(TimePoint(-1ms)), std::string("1969-12-31T23:59:59.999Z"));
    // The parser takes back exactly the form that isoUtc writes. The milliseconds and the Z are
    // both required, so the next two texts are refused although they are sound ISO 8601; the
    // looser forms belong to parseUserTime.
    QCOMPARE(parseIsoUtc("2026-12-24T08:00:00.123Z"), std::optional(kT0 + 123ms));
    QVERIFY(!parseIsoUtc("2026-12-24T08:00:00Z"));
    QVERIFY(!parseIsoUtc("2026-12-24T08:00:00.123+01"));
    // A day the month does not have is no time, not the next month's.
    QVERIFY(!parseIsoUtc("2026-02-30T08:00:00.000Z"));
    // Hour 24 is refused rather than read as midnight of the following day.
    QVERIFY(!parseIsoUtc("2026-12-24T24:00:00.000Z"));
}

void TestRecord::userTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("msFromT0"); // from 2026-12-24T08:00:00Z; "now" is T0 itself
    QTest::newRow("now") << "now" << true << qint64(0);
    QTest::newRow("-90s") << "-90s" << true << qint64(-90000);
    QTest::newRow("-30m") << "-30m" << true << qint64(-1800000);
    QTest::newRow("-1h") << "-1h" << true << qint64(-3600000);
    // A fraction is allowed in a relative time: 1.5 h is 5400 s, so -5400000 ms.
    QTest::newRow("-1.5h") << "-1.5h" << true << qint64(-5400000);
    QTest::newRow("-2d") << "-2d" << true << qint64(-172800000);
    QTest::newRow("Z") << "2026-12-24T08:00:00Z" << true << qint64(0);
    QTest::newRow("millis") << "2026-12-24T08:00:00.250Z" << true << qint64(250);
    // 09:30 at one hour ahead of UTC is 08:30Z, half an hour after T0, hence plus 1800000 ms.
    QTest::newRow("offset") << "2026-12-24T09:30:00+01:00" << true << qint64(1800000);
    QTest::newRow("minutes only") << "2026-12-24T07:00Z" << true << qint64(-3600000);
    // From here on the texts are refused, and the 0 in the last column is a filler that the test
    // does not look at. A relative time needs a minus sign, digits on both sides of a point if
    // there is one, and a known unit; an exponent is not taken.
    QTest::newRow("-1x") << "-1x" << false << qint64(0);
    QTest::newRow("-h") << "-h" << false << qint64(0);
    QTest::newRow("-1.h") << "-1.h" << false << qint64(0);
    QTest::newRow("+1h") << "+1h" << false << qint64(0);
    QTest::newRow("-1e3s") << "-1e3s" << false << qint64(0);
    QTest::newRow("month 13") << "2026-13-01" << false << qint64(0);
    QTest::newRow("text") << "yesterday" << false << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0);
}

void TestRecord::userTimes()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(qint64, msFromT0);
    std::string why;
    // kT0 is handed in as the current time, so the relative texts give the same result whenever
    // the test runs.
    const auto t = record::parseUserTime(text.toStdString(), kT0, why);
    QCOMPARE(t.has_value(), ok);
    // The time may be dereferenced only when there is one. For a refused text the message is
    // checked instead: it has to tell the user about the ISO 8601 form.
    if (ok)
        QCOMPARE(std::chrono::duration_cast<std::chrono::milliseconds>(*t - kT0).count(), msFromT0);
    else
        QVERIFY(QString::fromStdString(why).contains("ISO 8601"));
}

void TestRecord::localTimeGap()
{
    // Central European time, by rule, so that no zone database is needed: on 2026-03-29 the
    // clocks go from 02:00 to 03:00.
    const QByteArray oldTz = qgetenv("TZ");
    // In a POSIX rule the sign is reversed, so CET-1 is one hour ahead of UTC. M3.5.0 is the last
    // Sunday of March, at 02:00 by default, and M10.5.0/3 is the last Sunday of October at 03:00.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // The C library has to be told to read TZ again; changing the variable alone need not affect
    // its local time functions.
    tzset();
    std::string why;
    const auto gap = record::parseUserTime("2026-03-29T02:30", kT0, why);
    // Copied now, because the calls below are given the same string and may overwrite the reason.
    const std::string gapWhy = why;
    const auto before = record::parseUserTime("2026-03-29T01:30", kT0, why);
    const auto after = record::parseUserTime("2026-03-29T03:30", kT0, why);
    const auto zoned = record::parseUserTime("2026-03-29T02:30:00+01:00", kT0, why);
    // The zone is restored before the first check, since a failing QCOMPARE or QVERIFY returns
    // from the function and would leave later tests in Central European time. A null array means
    // TZ was not set, which differs from set but empty.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
    QCOMPARE(gap, std::nullopt);
    QVERIFY2(gapWhy.find("daylight saving") != std::string::npos, gapWhy.c_str());
    QVERIFY(before && after && zoned);
    // 01:30 CET and 03:30 CEST are one hour apart, the skipped hour between them.
    QCOMPARE(*after - *before, std::chrono::system_clock::duration(1h));
    // A text with its own offset does not depend on the local clock, so 02:30 is valid there and
    // means 01:30Z, the same instant as 03:30 CEST.
    QCOMPARE(orvane::isoUtc(*zoned), std::string("2026-03-29T01:30:00.000Z"));
}

// Each status is turned into text and back. The refusal code is two hexadecimal digits, so 6 gives
// "refused 06" and 0x18 gives "refused 18".
void TestRecord::statusTexts()
{
    struct Row {
        SampleStatus status;
        int nak;
        const char *text;
    };
    for (const Row &r :
         {Row{SampleStatus::Ok, 0, "ok"}, Row{SampleStatus::TimedOut, 0, "timeout"},
          Row{SampleStatus::Refused, 6, "refused 06"},
          Row{SampleStatus::Refused, 0x18, "refused 18"}, Row{SampleStatus::Bad, 0, "bad reply"}}) {
        QCOMPARE(poll::statusText(r.status, r.nak), std::string(r.text));
        // Starts at a value no row expects, so the comparison with 0 shows that statusNamed sets
        // the code even for a status that carries none.
        int nak = -1;
        QCOMPARE(poll::statusNamed(r.text, nak), r.status);
        QCOMPARE(nak, r.nak);
    }
}

void TestRecord::samplesGoInAndComeBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("run.db");
    std::string why;
    auto rec = record::Recorder::open(path.toStdString(), why);
    QVERIFY2(rec, why.c_str());
    QVERIFY(rec->append({sample(kT0, 5, "D100", 123), sample(kT0, 5, "D101", -5),
                         sample(kT0 + 5ms, 1, "M0", 1), sample(kT0 + 9ms, 1, "D200", 1.5)}));
    // The three failures carry no value, while the NaN was read successfully and has status Ok.
    // SQLite stores a NaN bound as a number as NULL, so it needs another form in the file or it
    // would look like a failed reading.
    QVERIFY(rec->append({sample(kT0 + 1s, 5, "D100", std::nullopt, SampleStatus::TimedOut),
                         sample(kT0 + 1s, 5, "D101", std::nullopt, SampleStatus::Refused, 6),
                         sample(kT0 + 1s, 1, "M0", std::nullopt, SampleStatus::Bad),
                         sample(kT0 + 1s, 1, "D200", std::nan(""))}));
    QVERIFY(rec->append(
        {sample(kT0 + 2s, 1, "D200", HUGE_VAL), sample(kT0 + 2s, 1, "D202", -HUGE_VAL)}));
    QCOMPARE(rec->rows(), 10LL);
    // What any SQLite client sees while the recorder still holds the file: integers stay
    // integers, nothing read is NULL, a NaN read is the text nan and the infinities are SQLite's.
    QCOMPARE(sql(path, "SELECT time, station, device, value, typeof(value), status, source "
                       "FROM samples"),
             (QStringList{"2026-12-24T08:00:00.000Z|5|D100|123|integer|ok|record",
                          "2026-12-24T08:00:00.000Z|5|D101|-5|integer|ok|record",
                          "2026-12-24T08:00:00.005Z|1|M0|1|integer|ok|record",
                          "2026-12-24T08:00:00.009Z|1|D200|1.5|real|ok|record",
                          "2026-12-24T08:00:01.000Z|5|D100|NULL|null|timeout|record",
                          "2026-12-24T08:00:01.000Z|5|D101|NULL|null|refused 06|record",
                          "2026-12-24T08:00:01.000Z|1|M0|NULL|null|bad reply|record",
                          "2026-12-24T08:00:01.000Z|1|D200|nan|text|ok|record",
                          "2026-12-24T08:00:02.000Z|1|D200|Inf|real|ok|record",
                          "2026-12-24T08:00:02.000Z|1|D202|-Inf|real|ok|record"}));
    // The journal mode is kept in the file itself, so this separate connection sees it.
    // Write-ahead logging is what lets other clients read while the recorder holds the file open
    // for writing.
    QCOMPARE(sql(path, "PRAGMA journal_mode"), QStringList{"wal"});
    QCOMPARE(sql(path, "SELECT value FROM meta WHERE key='schema_version'"), QStringList{"2"});
    // The recorder lets go of the file here, so what follows shows what is left after it has
    // ended.
    rec.reset();
    // mid(4) skips the rows of the first append, ids 1 to 4. The store's reader has to give the
    // text nan back as a number and keep it apart from the missing values in rows 5 to 7.
    QCOMPARE(readBack(path, {}).mid(4),
             (QStringList{"5 2026-12-24T08:00:01.000Z 5:D100=none timeout",
                          "6 2026-12-24T08:00:01.000Z 5:D101=none refused 06",
                          "7 2026-12-24T08:00:01.000Z 1:M0=none bad reply",
                          "8 2026-12-24T08:00:01.000Z 1:D200=nan ok",
                          "9 2026-12-24T08:00:02.000Z 1:D200=inf ok",
                          "10 2026-12-24T08:00:02.000Z 1:D202=-inf ok"}));
    QCOMPARE(sql(path, "PRAGMA integrity_check"), QStringList{"ok"});
}

void TestRecord::aFailingFileIsTriedAgainAndResumes()
{
    // The file stops taking transactions (a file size limit for a full disk): the poll is not
    // held up, the samples wait, beyond the queue's bound the oldest are dropped and counted,
    // and once the file takes rows again everything that waited is in it, in order.
    QTemporaryDir dir;
    const QString path = dir.filePath("full.db");
    std::string why;
    record::RecorderOptions options;
    // A short interval, so that the recovery at the end of the test does not take long.
    options.retryEvery = 20ms;
    auto rec = record::Recorder::open(path.toStdString(), why, options);
    QVERIFY2(rec, why.c_str());
    int next = 0;
    // The counter runs on across calls, so a sample's value is its place in the whole sequence and
    // its time is that many milliseconds after kT0. The later checks for gaps, order and the
    // newest sample rest on this.
    auto cycle = [&](int n) {
        std::vector<Sample> c;
        for (int i = 0; i < n; ++i, ++next)
            c.push_back(sample(kT0 + next * 1ms, 0, "D0", next));
        return c;
    };
    {
        // The limit object lives for this block only; waiting for the recovery has to come after
        // the block's end.
        test::FileSizeLimit limit;
        bool failed = false;
        // The upper bound on the samples ends the loop should the limit never take effect; the
        // check after it then fails instead of the test running on forever.
        while (!failed && next < 1000000) {
            // The result of append is not looked at, because flush tells whether the samples have
            // reached the file.
            rec->append(cycle(64));
            failed = !rec->flush();
        }
        QVERIFY(failed);
        QVERIFY2(!rec->error().empty(), rec->error().c_str());
        QVERIFY(rec->figures().failing);
        // While it fails, appends return at once (false: not in the file yet) and wait.
        for (int i = 0; i < 40; ++i)
            QVERIFY(!rec->append(cycle(2048)));
        // 40 appends of 2048 add 81920 samples, enough to overrun the queue. The figures must
        // still balance: each sample taken is waiting, stored or dropped, and none is lost without
        // being counted.
        const auto f = rec->figures();
        QVERIFY2(f.dropped > 0, qPrintable(QString::number(f.dropped)));
        QCOMPARE(f.taken, static_cast<long long>(next));
        QCOMPARE(f.waiting + f.stored + f.dropped, f.taken);
    }
    // flush is called again and again until it succeeds, for at most 10 seconds, because the
    // recorder gets the file back at its own retry and not at once.
    QTRY_VERIFY_WITH_TIMEOUT(rec->flush(), 10000);
    // With the queue empty again, an append must report success as it did before the failure.
    QVERIFY(rec->append(cycle(1)));
    QVERIFY(rec->flush());
    const auto f = rec->figures();
    QVERIFY(!f.failing);
    QCOMPARE(f.waiting, 0LL);
    QCOMPARE(f.stored + f.dropped, static_cast<long long>(next));
    QCOMPARE(rec->rows(), f.stored);
    // Every sample stored is there once, in order, and the newest are among them.
    QCOMPARE(sql(path, "SELECT count(DISTINCT value), max(value) FROM sample"),
             QStringList{QString("%1|%2").arg(f.stored).arg(next - 1)});
    // Pairs each row with the one of the next id and counts the pairs whose value falls. Dropped
    // samples leave gaps in the values but may not disturb their order, so the count has to be 0.
    QCOMPARE(sql(path, "SELECT count(*) FROM sample a JOIN sample b ON b.id = a.id + 1 "
                       "WHERE b.value < a.value"),
             QStringList{"0"});
    QCOMPARE(sql(path, "PRAGMA integrity_check"), QStringList{"ok"});
}

void TestRecord::oldRowsArePruned()
{
    // keep_days: the recorder's rows older than that go, in small batches; a publisher's rows
    // in the same file and the recent ones stay.
    QTemporaryDir dir;
    const QString path = dir.filePath("old.db");
    std::string why;
    // The rows are dated from the real clock, since the recorder is given no time of its own to
    // prune by. Whole milliseconds are what the stored time text can hold.
    const auto now =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    {
        // The old rows are written through the store, where the source can be chosen and no
        // recorder is at work yet. The block closes the store before the recorder opens the file.
        auto s = store::SampleStore::openForWriting(path.toStdString(), why);
        QVERIFY2(s, why.c_str());
        std::vector<Sample> old;
        for (int i = 0; i < 4500; ++i)
            old.push_back(sample(now - 10 * 24h + i * 1ms, 0, "D0", i));
        QVERIFY(s->append(old, store::kRecorderSource, why));
        QVERIFY(
            s->append(std::vector{sample(now - 10 * 24h, 0, "D0", -1)}, "mqtt://b:1883 l1", why));
        QVERIFY(s->append(std::vector{sample(now - 2 * 24h, 0, "D0", -2)}, store::kRecorderSource,
                          why));
    }
    record::RecorderOptions options;
    // Three days lie between the two ages written above: rows 10 days old are past it, the one 2
    // days old is not.
    options.keepDays = 3;
    auto rec = record::Recorder::open(path.toStdString(), why, options);
    QVERIFY2(rec, why.c_str());
    QVERIFY(rec->append({sample(now, 0, "D0", -3)}));
    // Pruning need not be finished when append returns, so the counter is polled. Exactly 4500
    // means that the publisher's row, just as old, was not counted.
    QTRY_COMPARE_WITH_TIMEOUT(rec->figures().pruned, 4500LL, 10000);
    QCOMPARE(sql(path, "SELECT value, source FROM sample ORDER BY id"),
             (QStringList{"-1|mqtt://b:1883 l1", "-2|record", "-3|record"}));
}

void TestRecord::anExistingFileIsAddedTo()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("run.db");
    std::string why;
    // The recorder is destroyed at the end of each round, so each open meets a closed file with
    // the rows of the rounds before. The ids 1, 2, 3 show that numbering goes on and nothing is
    // replaced.
    for (int run = 0; run < 3; ++run) {
        auto rec = record::Recorder::open(path.toStdString(), why);
        QVERIFY2(rec, why.c_str());
        QVERIFY(rec->append({sample(kT0 + run * 1s, 0, "D0", run)}));
    }
    QCOMPARE(sql(path, "SELECT id, value FROM sample"), (QStringList{"1|0", "2|1", "3|2"}));
}

void TestRecord::filesThatAreNoRecording_data()
{
    QTest::addColumn<QString>("content"); // what the file holds before; "dir": a directory
    QTest::addColumn<QString>("path");    // under the temporary directory
    QTest::addColumn<QString>("reason");
    QTest::newRow("not a database") << "hello, this is text and no database file at all.\n"
                                    << "x.db"
                                    << "not a database";
    QTest::newRow("a directory") << "dir"
                                 << "x.db"
                                 << "cannot open";
    QTest::newRow("under a file") << "plain"
                                  << "x.db/run.db"
                                  << "cannot open";
    // Empty content means that nothing is created, so the directory "none" is missing; opening
    // must fail and not create it.
    QTest::newRow("no such directory") << ""
                                       << "none/run.db"
                                       << "cannot open";
}

void TestRecord::filesThatAreNoRecording()
{
    QFETCH(QString, content);
    QFETCH(QString, path);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    // The content goes to x.db whatever path is opened later; in one row that path lies below
    // x.db, which is then a plain file and no directory.
    const QString at = dir.filePath("x.db");
    if (content == "dir") {
        QVERIFY(QDir(dir.path()).mkdir("x.db"));
    } else if (!content.isEmpty()) {
        QFile f(at);
        // The file object goes out of scope with this block, which writes out and closes the file
        // before the recorder tries it.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content.toUtf8());
    }
    std::string why;
    QVERIFY(!record::Recorder::open(dir.filePath(path).toStdString(), why));
    QVERIFY2(QString::fromStdString(why).contains(reason), why.c_str());
    QVERIFY(!store::SampleStore::openForReading(dir.filePath(path).toStdString(), why));

    // A recording of another schema version is neither added to nor read.
    const QString other = dir.filePath("other.db");
    {
        // A valid recording is made and closed first, so that the version number is the only thing
        // wrong with it afterwards.
        auto rec = record::Recorder::open(other.toStdString(), why);
        QVERIFY(rec);
    }
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(other.toUtf8().constData(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, "UPDATE meta SET value='3' WHERE key='schema_version'", nullptr,
                          nullptr, nullptr),
             SQLITE_OK);
    // This connection has to be gone before the recorder opens the file, so that a refusal comes
    // from the version and not from a file in use.
    sqlite3_close(db);
    QVERIFY(!record::Recorder::open(other.toStdString(), why));
    QVERIFY2(QString::fromStdString(why).contains("schema version"), why.c_str());
    QVERIFY(!store::SampleStore::openForReading(other.toStdString(), why));
}

void TestRecord::queries()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("run.db");
    std::string why;
    {
        auto rec = record::Recorder::open(path.toStdString(), why);
        QVERIFY(rec);
        // Each round adds station 5 first and then station 1, so round i has the ids 2i+1 and
        // 2i+2. The results expected below follow from this.
        for (int i = 0; i < 4; ++i)
            QVERIFY(rec->append(
                {sample(kT0 + i * 1min, 5, "D100", i), sample(kT0 + i * 1min, 1, "D100", 10 + i)}));
    }
    store::Query q;
    q.points = {{1, "D100"}};
    q.since = kT0 + 1min;
    // The start is included and the end is not: 08:01 and 08:02 match with ids 4 and 6, while id 8
    // at 08:03 is left out.
    q.until = kT0 + 3min;
    QCOMPARE(readBack(path, q), (QStringList{"4 2026-12-24T08:01:00.000Z 1:D100=11 ok",
                                             "6 2026-12-24T08:02:00.000Z 1:D100=12 ok"}));
    // From an id on, a few at a time: how the publisher catches up.
    store::Query after;
    // The id given is itself excluded: after 6 come 7 and 8, and the limit of one leaves 7.
    after.afterId = 6;
    after.limit = 1;
    QCOMPARE(readBack(path, after), QStringList{"7 2026-12-24T08:03:00.000Z 5:D100=3 ok"});
    // Selecting values are bound, never part of the statement.
    store::Query odd;
    // Pasted into the SQL text, this name would end the string and add a condition true for all
    // rows. As a bound value it is just a device that does not exist, so nothing comes back.
    odd.points = {{5, "D100' OR '1'='1"}};
    QCOMPARE(readBack(path, odd), QStringList());
    auto h = store::SampleStore::openForReading(path.toStdString(), why);
    QVERIFY(h);
    // Eight rows give two points, each listed once. Station 5 comes before station 1, as in the
    // recording, so the list is not sorted by station.
    const auto points = h->points(why);
    QCOMPARE(points, (std::vector<std::pair<int, std::string>>{{5, "D100"}, {1, "D100"}}));
}

// Gives the tests a QCoreApplication without any graphics. The moc file is included below because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestRecord)
#include "tst_record.moc"
