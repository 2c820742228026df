#include "record/recorder.h"

#include "record/schema.h"
#include "record/timetext.h"

#include <cmath>
#include <cstring>
#include <sqlite3.h>

namespace orvane::record {

bool hasCurrentSchema(sqlite3 *db)
{
    sqlite3_stmt *version = nullptr;
    const bool same = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='schema_version'",
                                         -1, &version, nullptr) == SQLITE_OK &&
                      sqlite3_step(version) == SQLITE_ROW &&
                      sqlite3_column_int(version, 0) == kSchemaVersion;
    sqlite3_finalize(version);
    return same;
}

namespace {

// How often the log is made durable: what a power cut may lose at most.
constexpr auto kSyncEvery = std::chrono::seconds(1);

std::string messageOf(sqlite3 *db, int rc)
{
    std::string s = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The extended code tells a full disk from a file size limit or a vanished file.
    if (db && sqlite3_system_errno(db) != 0)
        s += " (" + std::string(std::strerror(sqlite3_system_errno(db))) + ")";
    return s;
}

bool exec(sqlite3 *db, const char *sql, std::string &why)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK)
        return true;
    why = err ? err : "unknown error";
    sqlite3_free(err);
    return false;
}

} // namespace

std::unique_ptr<Recorder> Recorder::open(const std::string &path, std::string &why)
{
    sqlite3 *db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        why = "cannot open " + path + ": " + messageOf(db, rc);
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<Recorder> r(new Recorder(db));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 2000);
    std::string err;
    // WAL: a reader (history, plot, the publisher) never blocks the recording; NORMAL: a commit
    // does not wait for the disk, the log is synced once a second below.
    if (!exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", err) ||
        !exec(db, std::string(kSchema).c_str(), err)) {
        why = "cannot record into " + path + ": " + err;
        return nullptr;
    }
    if (!hasCurrentSchema(db)) {
        why = "cannot record into " + path + ": it is a recording of another schema version";
        return nullptr;
    }
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO sample(time, station, device, value, status) "
                           "VALUES(?, ?, ?, ?, ?)",
                           -1, &r->m_insert, nullptr) != SQLITE_OK) {
        why = "cannot record into " + path + ": " + messageOf(db, SQLITE_ERROR);
        return nullptr;
    }
    r->m_lastSync = std::chrono::steady_clock::now();
    return r;
}

Recorder::~Recorder()
{
    sqlite3_finalize(m_insert);
    if (m_db) {
        // The log goes into the file, so that a copy of the file alone holds everything.
        sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        sqlite3_close(m_db);
    }
}

bool Recorder::fail(const char *what)
{
    m_error = std::string(what) + ": " + messageOf(m_db, sqlite3_errcode(m_db));
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

bool Recorder::append(const std::vector<poll::Sample> &samples)
{
    if (samples.empty())
        return true;
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("cannot write");
    for (const auto &s : samples) {
        const std::string time = isoUtc(s.time);
        const std::string status = poll::statusText(s.status, s.nakCode);
        sqlite3_reset(m_insert);
        sqlite3_bind_text(m_insert, 1, time.c_str(), static_cast<int>(time.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int(m_insert, 2, s.station);
        sqlite3_bind_text(m_insert, 3, s.device.c_str(), static_cast<int>(s.device.size()),
                          SQLITE_TRANSIENT);
        // Whole numbers stay integers; a float that is no number has no value to store.
        if (!s.value || !std::isfinite(*s.value))
            sqlite3_bind_null(m_insert, 4);
        else if (*s.value == std::trunc(*s.value) && std::fabs(*s.value) < 9.0e15)
            sqlite3_bind_int64(m_insert, 4, static_cast<sqlite3_int64>(*s.value));
        else
            sqlite3_bind_double(m_insert, 4, *s.value);
        sqlite3_bind_text(m_insert, 5, status.c_str(), static_cast<int>(status.size()),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(m_insert) != SQLITE_DONE) {
            sqlite3_reset(m_insert);
            return fail("cannot write");
        }
    }
    sqlite3_reset(m_insert);
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("cannot write");
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastSync >= kSyncEvery) {
        m_lastSync = now;
        // A checkpoint syncs the log before it copies it into the file.
        const int rc =
            sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            return fail("cannot write");
    }
    return true;
}

long long Recorder::rows()
{
    sqlite3_stmt *st = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sample", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

} // namespace orvane::record
