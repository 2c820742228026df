// The sample store against real SQLite files: other programs' files left exactly as they were,
// two programs making one file at once, a reader who may not write, the rows of each program
// apart, and a recording of the first schema version read and carried on.
#include "store/samplestore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

const TimePoint kT0{std::chrono::seconds(1798099200)}; // 2026-12-24T08:00:00Z

// Times are offsets in milliseconds from kT0, so a test controls the time order of its rows. An
// empty v makes a sample without a value.
poll::Sample sample(int ms, const char *device, std::optional<double> v)
{
    return poll::Sample{
        kT0 + std::chrono::milliseconds(ms), 0, device, v, poll::SampleStatus::Ok, 0};
}

// sqlite3_open creates a missing file, and sqlite3_exec runs all the statements in sql, so one
// call can build a whole database. The handle is closed after a failure too, because SQLite may
// hand one out even when opening fails.
bool run(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Gives the first row as text, columns joined by '|' and SQL nulls as NULL. Opening read-only
// means that looking at a file neither creates nor changes it. A failed open, a bad statement and
// an empty result all come back as "(no row)".
QString firstRow(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    QString out = "(no row)";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        QStringList cols;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto *t = sqlite3_column_text(st, i);
            cols << (t ? QString::fromUtf8(reinterpret_cast<const char *>(t)) : "NULL");
        }
        out = cols.join('|');
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

QByteArray digest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Lists the device names in the order read delivers the rows, which lets the tests check order and
// selection in one comparison. The reason in why is dropped, so a failed read shows only as a list
// that differs.
QStringList devicesOf(store::SampleStore &s, const store::Query &q)
{
    QStringList out;
    std::string why;
    s.read(
        q,
        [&](const store::StoredSample &r) {
            out << QString::fromStdString(r.sample.device);
            return true;
        },
        why);
    return out;
}

// What the first schema version made, as the recorder of that version wrote it.
constexpr const char *kVersion1 = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta(key, value) VALUES('schema_version', '1');
CREATE TABLE sample(id INTEGER PRIMARY KEY, time TEXT NOT NULL, station INTEGER NOT NULL,
    device TEXT NOT NULL, value NUMERIC, status TEXT NOT NULL);
CREATE INDEX sample_point_time ON sample(station, device, time);
CREATE VIEW samples AS SELECT time, station, device, value, status FROM sample;
CREATE TABLE forwarded(target TEXT PRIMARY KEY, last_id INTEGER NOT NULL);
INSERT INTO sample(time, station, device, value, status)
    VALUES('2026-12-24T08:00:00.000Z', 5, 'D100', 123, 'ok'),
          ('2026-12-24T08:00:01.000Z', 5, 'D100', NULL, 'refused 06');
)sql";

} // namespace

// Each test works in a QTemporaryDir of its own, so no file or permission carries over from one
// test to the next.
class TestStore : public QObject {
    Q_OBJECT
private slots:
    void anotherProgramsFileIsLeftAlone_data();
    void anotherProgramsFileIsLeftAlone();
    void twoProgramsMakeOneFileAtOnce();
    void aReaderWhoMayNotWrite();
    void eachProgramItsOwnRows();
    void aFirstVersionRecording();
};

void TestStore::anotherProgramsFileIsLeftAlone_data()
{
    QTest::addColumn<QString>("sql"); // what the other program made
    QTest::newRow("a users table") << "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT);"
                                      "INSERT INTO users(name) VALUES('ann');";
    // The table names and the schema_version row look like a recording, so the foreign
    // application_id is what has to give this file away.
    QTest::newRow("tables named as ours, another program's id")
        << "CREATE TABLE meta(key TEXT, value TEXT); CREATE TABLE sample(id INTEGER);"
           "INSERT INTO meta VALUES('schema_version', '2'); PRAGMA application_id = 42;";
    QTest::newRow("only another program's id") << "PRAGMA application_id = 42;";
    // With no table in the file, a check that looked at tables alone would take it for an empty
    // one.
    QTest::newRow("a view alone") << "CREATE VIEW v AS SELECT 1;";
}

void TestStore::anotherProgramsFileIsLeftAlone()
{
    QFETCH(QString, sql);
    QTemporaryDir dir;
    const QString path = dir.filePath("theirs.db");
    QVERIFY(run(path, sql.toUtf8().constData()));
    // Taken after run() has closed its connection, so the bytes on disk are final.
    const QByteArray before = digest(path);
    const QString tables = firstRow(path, "SELECT group_concat(name) FROM sqlite_schema");
    std::string why;
    QVERIFY(!store::SampleStore::openForWriting(path.toStdString(), why));
    QVERIFY2(why.find("not a recording of this program") != std::string::npos, why.c_str());
    QVERIFY(!store::SampleStore::openForReading(path.toStdString(), why));
    // Not a byte changed, no table added, not switched to WAL, no log left beside it.
    QCOMPARE(digest(path), before);
    QCOMPARE(firstRow(path, "SELECT group_concat(name) FROM sqlite_schema"), tables);
    // WAL mode is recorded in the database file and would still show on this new connection;
    // delete is SQLite's default.
    QCOMPARE(firstRow(path, "PRAGMA journal_mode"), QString("delete"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"theirs.db"});
}

// Whether the two openings collide depends on timing, so the race is run 50 times, each on a file
// that does not exist yet.
void TestStore::twoProgramsMakeOneFileAtOnce()
{
    QTemporaryDir dir;
    for (int round = 0; round < 50; ++round) {
        const std::string path = dir.filePath(QString("new%1.db").arg(round)).toStdString();
        std::atomic<int> ready{0};
        std::string why[2];
        bool ok[2] = {false, false};
        auto start = [&](int i) {
            // Each thread reports in and spins until the other has too, so both reach
            // openForWriting at nearly the same moment. They write to separate elements of why and
            // ok, which are read after both joins.
            ++ready;
            while (ready < 2) {
            }
            auto s = store::SampleStore::openForWriting(path, why[i]);
            const poll::Sample one = sample(i, i ? "D1" : "D0", i);
            ok[i] = s && s->append(std::span(&one, 1), i ? "b" : "a", why[i]);
        };
        std::thread a(start, 0), b(start, 1);
        a.join();
        b.join();
        QVERIFY2(ok[0], why[0].c_str());
        QVERIFY2(ok[1], why[1].c_str());
        // Two rows mean that neither thread's setting up of the file cost the other its sample.
        QCOMPARE(firstRow(QString::fromStdString(path), "SELECT count(*) FROM sample"),
                 QString("2"));
    }
}

// The store is closed at the end of the inner block, before the modes change. QTemporaryDir makes
// its folder for the owner alone, so that folder is opened to 0755 to let a child running as
// another user reach the file below it.
void TestStore::aReaderWhoMayNotWrite()
{
    QTemporaryDir dir;
    const QString sub = dir.filePath("service");
    QVERIFY(QDir().mkdir(sub));
    const std::string path = (sub + "/run.db").toStdString();
    {
        std::string why;
        auto s = store::SampleStore::openForWriting(path, why);
        QVERIFY2(s, why.c_str());
        const std::vector<poll::Sample> rows{sample(0, "D0", 1), sample(1, "D1", 2)};
        QVERIFY2(s->append(rows, store::kRecorderSource, why), why.c_str());
    }
    // The file and its folder as a service leaves them for an operator: readable, not writable.
    QCOMPARE(::chmod(dir.path().toUtf8().constData(), 0755), 0);
    QCOMPARE(::chmod(path.c_str(), 0444), 0);
    // Without write permission on the folder, SQLite cannot create a log or shared-memory file
    // beside the database, so the reader has to manage without.
    QCOMPARE(::chmod(sub.toUtf8().constData(), 0555), 0);
    // Run the reader as an unprivileged user (root may write anything).
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, since a process that has given up root may no longer change
        // it. The child leaves through _exit on each path, so it never runs the parent's cleanup
        // or the remaining tests. Its codes: 3 the user could not be changed, 1 the file did not
        // open, 2 wrong rows, 0 as expected.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        std::string why;
        auto s = store::SampleStore::openForReading(path, why);
        if (!s) {
            std::fprintf(stderr, "%s\n", why.c_str());
            ::_exit(1);
        }
        ::_exit(devicesOf(*s, {}) == QStringList{"D0", "D1"} ? 0 : 2);
    }
    int status = -1;
    // Once the child is done the folder becomes writable again, ahead of the checks below, which
    // return from the test when they fail; QTemporaryDir could not delete run.db from a read-only
    // folder.
    QCOMPARE(::waitpid(child, &status, 0), child);
    ::chmod(sub.toUtf8().constData(), 0755);
    // A child killed by a signal has no exit code, so this comes before WEXITSTATUS.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(QDir(sub).entryList(QDir::Files), QStringList{"run.db"});
}

void TestStore::eachProgramItsOwnRows()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("shared.db").toStdString();
    std::string why;
    auto a = store::SampleStore::openForWriting(path, why);
    auto b = store::SampleStore::openForWriting(path, why);
    QVERIFY(a && b);
    // The times interleave on purpose: A0 at 0 ms, B0 at 1, A1 at 2, R0 at 3. The unfiltered read
    // below expects A0, A1, B0, R0, which is the order of writing, not of time.
    const std::vector<poll::Sample> ofA{sample(0, "A0", 1), sample(2, "A1", 2)};
    const std::vector<poll::Sample> ofB{sample(1, "B0", 3)};
    const std::vector<poll::Sample> ofRecorder{sample(3, "R0", 4)};
    QVERIFY(a->append(ofA, "mqtt://h:1883 a", why));
    QVERIFY(b->append(ofB, "mqtt://h:1883 b", why));
    // A reader shows every row of a file only publishers wrote, and only the recorder's rows of
    // a file it writes too (a publisher storing and forwarding there repeats its samples).
    QCOMPARE(a->readerSource(why), std::nullopt);
    QVERIFY(a->append(ofRecorder, store::kRecorderSource, why));
    QCOMPARE(a->readerSource(why), std::optional<std::string>(store::kRecorderSource));
    store::Query q;
    // Each source is read through the store object that did not write it, so the selection must
    // rest on what the row holds and not on who asks.
    q.source = "mqtt://h:1883 a";
    QCOMPARE(devicesOf(*b, q), (QStringList{"A0", "A1"}));
    q.source = "mqtt://h:1883 b";
    QCOMPARE(devicesOf(*a, q), QStringList{"B0"});
    QCOMPARE(devicesOf(*a, {}), (QStringList{"A0", "A1", "B0", "R0"}));
    // Each publisher's mark is its own.
    QCOMPARE(a->mark("mqtt://h:1883 a"), std::nullopt);
    // The second call for a replaces 3 with 4, and b's mark of 2 set in between stays. Reading
    // each through the other store shows that the marks are shared through the file.
    QVERIFY(a->setMark("mqtt://h:1883 a", 3, why));
    QVERIFY(b->setMark("mqtt://h:1883 b", 2, why));
    QVERIFY(a->setMark("mqtt://h:1883 a", 4, why));
    QCOMPARE(b->mark("mqtt://h:1883 a"), std::optional<std::int64_t>(4));
    QCOMPARE(a->mark("mqtt://h:1883 b"), std::optional<std::int64_t>(2));
}

void TestStore::aFirstVersionRecording()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("old.db");
    QVERIFY(run(path, kVersion1));
    std::string why;
    {
        auto r = store::SampleStore::openForReading(path.toStdString(), why);
        QVERIFY2(r, why.c_str());
        QCOMPARE(devicesOf(*r, {}), (QStringList{"D100", "D100"}));
        store::Query mine;
        // The old rows carry no source, so asking for one publisher's rows finds none of them.
        mine.source = "mqtt://h:1883 a";
        QCOMPARE(devicesOf(*r, mine), QStringList());
    }
    // The first writer carries it on to the current version; what it held stays as it was.
    auto w = store::SampleStore::openForWriting(path.toStdString(), why);
    QVERIFY2(w, why.c_str());
    // SQLite turns a NaN bound as a number into NULL. The store has to keep it another way, or it
    // could not be told from a sample without a value.
    const std::vector<poll::Sample> more{sample(5000, "D101", std::nan(""))};
    QVERIFY(w->append(more, store::kRecorderSource, why));
    QCOMPARE(firstRow(path, "SELECT value FROM meta WHERE key = 'schema_version'"), QString("2"));
    // Joining text with NULL gives NULL in SQL, and group_concat skips NULLs; without coalesce the
    // old rows would vanish from the result.
    QCOMPARE(firstRow(path, "SELECT group_concat(device || '=' || coalesce(value, 'NULL') || ' ' "
                            "|| status || ' ' || coalesce(source, 'NULL'), '; ') FROM samples"),
             QString("D100=123 ok NULL; D100=NULL refused 06 NULL; D101=nan ok record"));
    // Each row overwrites this, so after the read it holds the value of the last one, D101.
    std::optional<double> nanRead;
    w->read(
        {},
        [&](const store::StoredSample &s) {
            nanRead = s.sample.value;
            return true;
        },
        why);
    // NaN never equals itself, so the value is tested with isnan; the first half rules out an
    // empty optional.
    QVERIFY(nanRead && std::isnan(*nanRead));
}

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
