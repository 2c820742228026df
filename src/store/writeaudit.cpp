/*
 * Keeps the audit rows of a recording in SQLite and reads them back, over a connection separate
 * from the sample store's. Both ways of opening let the store accept the file first; the writer
 * then creates the table and prepares one insert, while the reader only looks whether the table is
 * there. Appending reuses that insert and reading builds a select for each call, both under one
 * mutex. Failures come back as null or false with the reason in `why`.
 */
#include "store/writeaudit.h"

#include "store/samplestore.h"

#include <sqlite3.h>

#include <cmath>
#include <mutex>

namespace orvane::store {

namespace {

constexpr int kBusyMillis = 5000;

// Run at each opening for writing, so IF NOT EXISTS must leave a table already there untouched.
// The insert names no id: SQLite assigns it.
constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS writes(
    id INTEGER PRIMARY KEY,
    asked TEXT NOT NULL,
    answered TEXT,
    door TEXT NOT NULL,
    who TEXT NOT NULL,
    line TEXT NOT NULL,
    station INTEGER NOT NULL,
    device TEXT NOT NULL,
    value TEXT NOT NULL,
    words TEXT NOT NULL,
    before REAL,
    outcome TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS writes_asked ON writes(asked);
)";

// SQLite keeps only the latest call's error, so fetch this before using the connection for
// anything else.
std::string messageOf(sqlite3 *db)
{
    return sqlite3_errmsg(db);
}

// A NULL column gives a null pointer, which std::string cannot take; it reads as empty.
std::string textAt(sqlite3_stmt *st, int column)
{
    const auto *t = sqlite3_column_text(st, column);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// SQLITE_TRANSIENT makes SQLite copy the text, since callers pass temporaries that are gone before
// the step.
void bindText(sqlite3_stmt *st, int at, const std::string &text)
{
    sqlite3_bind_text(st, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

} // namespace

WriteAudit::~WriteAudit()
{
    // The statement goes first: sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(m_insert);
    sqlite3_close(m_db);
}

std::unique_ptr<WriteAudit> WriteAudit::openForWriting(const std::string &path, std::string &why)
{
    // The sample store decides what file may be written, and makes a new one.
    if (!SampleStore::openForWriting(path, why))
        return nullptr;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        why = "cannot open " + path + ": " + (db ? messageOf(db) : "out of memory");
        // A failed open can still leave a handle, which must be closed; closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // From here the object owns the connection, so the early return below closes it too.
    std::unique_ptr<WriteAudit> a(new WriteAudit(db));
    sqlite3_busy_timeout(db, kBusyMillis);
    char *err = nullptr;
    // The table must exist before the insert can be prepared. Only sqlite3_exec fills err; when
    // the prepare fails, the reason comes from the connection.
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK ||
        sqlite3_prepare_v3(db,
                           "INSERT INTO writes(asked, answered, door, who, line, station, device, "
                           "value, words, before, outcome) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, SQLITE_PREPARE_PERSISTENT, &a->m_insert, nullptr) != SQLITE_OK) {
        why = "cannot keep the writes in " + path + ": " + (err ? err : messageOf(db));
        sqlite3_free(err);
        return nullptr;
    }
    return a;
}

std::unique_ptr<WriteAudit> WriteAudit::openForReading(const std::string &path, std::string &why)
{
    // The store's own check of the file first: only a recording of this program is read.
    if (!SampleStore::openForReading(path, why))
        return nullptr;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        why = "cannot open " + path + ": " + (db ? messageOf(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<WriteAudit> a(new WriteAudit(db));
    sqlite3_busy_timeout(db, kBusyMillis);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'writes'", -1, &st,
                           nullptr) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW) {
        why = "cannot read " + path + ": " + messageOf(db);
        sqlite3_finalize(st);
        return nullptr;
    }
    // The count gives a row even without the table, so absence reads as 0, not as an error.
    a->m_hasTable = sqlite3_column_int(st, 0) > 0;
    sqlite3_finalize(st);
    return a;
}

bool WriteAudit::append(const WriteRow &row, std::string &why)
{
    std::lock_guard lock(m_lock);
    sqlite3_stmt *st = m_insert;
    sqlite3_reset(st);
    // A reset keeps old bindings. Without this, a row with no answer or no previous value would
    // repeat the last row's instead of storing NULL.
    sqlite3_clear_bindings(st);
    bindText(st, 1, isoUtc(row.asked));
    if (row.answered)
        bindText(st, 2, isoUtc(*row.answered));
    bindText(st, 3, row.door);
    bindText(st, 4, row.who);
    bindText(st, 5, row.line);
    sqlite3_bind_int(st, 6, row.station);
    bindText(st, 7, row.device);
    bindText(st, 8, row.value);
    bindText(st, 9, row.words);
    if (row.before && std::isfinite(*row.before))
        sqlite3_bind_double(st, 10, *row.before);
    bindText(st, 11, row.outcome);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
        why = "cannot keep a write: " + messageOf(m_db);
        return false;
    }
    return true;
}

bool WriteAudit::read(const Query &q, const std::function<bool(const WriteRow &)> &visit,
                      std::string &why)
{
    if (!m_hasTable)
        return true;
    std::lock_guard lock(m_lock);
    // WHERE 1 lets each filter start with AND, and the fixed parameter numbers hold whichever
    // filters are left out. Times compare as text.
    std::string sql = "SELECT asked, answered, door, who, line, station, device, value, words, "
                      "before, outcome, id FROM writes WHERE 1";
    if (q.since)
        sql += " AND asked >= ?1";
    if (q.until)
        sql += " AND asked < ?2";
    if (q.line)
        sql += " AND line = ?3";
    if (q.station)
        sql += " AND station = ?4";
    if (q.device)
        sql += " AND device = ?5";
    // With ids 1 to 10 and lastRows 3, the inner select takes 10, 9, 8 and the outer one returns
    // 8, 9, 10.
    if (q.lastRows >= 0)
        sql = "SELECT * FROM (" + sql + " ORDER BY id DESC LIMIT ?6) ORDER BY id";
    else
        sql += " ORDER BY id";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        why = "cannot read the writes: " + messageOf(m_db);
        return false;
    }
    if (q.since)
        bindText(st, 1, isoUtc(*q.since));
    if (q.until)
        bindText(st, 2, isoUtc(*q.until));
    if (q.line)
        bindText(st, 3, *q.line);
    if (q.station)
        sqlite3_bind_int(st, 4, *q.station);
    if (q.device)
        bindText(st, 5, *q.device);
    if (q.lastRows >= 0)
        sqlite3_bind_int64(st, 6, q.lastRows);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        WriteRow r;
        const auto asked = parseIsoUtc(textAt(st, 0));
        r.asked = asked.value_or(TimePoint{});
        if (sqlite3_column_type(st, 1) != SQLITE_NULL)
            r.answered = parseIsoUtc(textAt(st, 1));
        r.door = textAt(st, 2);
        r.who = textAt(st, 3);
        r.line = textAt(st, 4);
        r.station = sqlite3_column_int(st, 5);
        r.device = textAt(st, 6);
        r.value = textAt(st, 7);
        r.words = textAt(st, 8);
        if (sqlite3_column_type(st, 9) != SQLITE_NULL)
            r.before = sqlite3_column_double(st, 9);
        r.outcome = textAt(st, 10);
        // The visitor runs with the lock held, so it must not call append or read on this object.
        if (!visit(r)) {
            // Stopping early counts as success in the check below.
            rc = SQLITE_DONE;
            break;
        }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        why = "cannot read the writes: " + messageOf(m_db);
        return false;
    }
    return true;
}

} // namespace orvane::store
