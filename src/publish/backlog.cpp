#include "publish/backlog.h"

#include "publish/payload.h"
#include "record/schema.h"

#include <sqlite3.h>

namespace orvane::publish {

std::unique_ptr<Backlog> Backlog::open(const std::string &path, const std::string &target,
                                       std::string &why)
{
    std::unique_ptr<Backlog> b(new Backlog);
    b->m_target = target;
    if (sqlite3_open_v2(path.c_str(), &b->m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        why = path + ": " + (b->m_db ? sqlite3_errmsg(b->m_db) : "cannot be opened");
        return nullptr;
    }
    sqlite3_busy_timeout(b->m_db, 5000);
    const std::string schema(record::kSchema);
    if (!b->exec("PRAGMA journal_mode=WAL") || !b->exec("PRAGMA synchronous=NORMAL") ||
        !b->exec(schema.c_str())) {
        why = path + ": " + b->m_error;
        return nullptr;
    }
    if (!record::hasCurrentSchema(b->m_db)) {
        why = path + ": it is a recording of another schema version";
        return nullptr;
    }
    auto prepare = [&](const char *sql, sqlite3_stmt **st) {
        return sqlite3_prepare_v3(b->m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) ==
               SQLITE_OK;
    };
    if (!prepare("INSERT INTO sample(time, station, device, value, status) VALUES(?,?,?,?,?)",
                 &b->m_insert) ||
        !prepare("SELECT id, time, station, device, value, status FROM sample WHERE id > ? "
                 "ORDER BY id LIMIT ?",
                 &b->m_after) ||
        !prepare("INSERT INTO forwarded(target, last_id) VALUES(?, ?) "
                 "ON CONFLICT(target) DO UPDATE SET last_id = excluded.last_id",
                 &b->m_mark)) {
        why = path + ": " + sqlite3_errmsg(b->m_db);
        return nullptr;
    }
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(b->m_db,
                       "SELECT coalesce((SELECT last_id FROM forwarded WHERE target = ?1), "
                       "(SELECT max(id) FROM sample), 0)",
                       -1, &q, nullptr);
    sqlite3_bind_text(q, 1, target.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) == SQLITE_ROW)
        b->m_forwarded = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    if (!b->setForwarded(b->m_forwarded)) {
        why = path + ": " + b->m_error;
        return nullptr;
    }
    return b;
}

Backlog::~Backlog()
{
    sqlite3_finalize(m_insert);
    sqlite3_finalize(m_after);
    sqlite3_finalize(m_mark);
    sqlite3_close(m_db);
}

bool Backlog::exec(const char *sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    m_error = msg ? msg : sqlite3_errmsg(m_db);
    sqlite3_free(msg);
    return false;
}

bool Backlog::append(const std::vector<poll::Sample> &cycle, std::string &why)
{
    if (cycle.empty())
        return true;
    if (!exec("BEGIN")) {
        why = m_error;
        return false;
    }
    for (const poll::Sample &s : cycle) {
        const std::string time = isoUtc(s.time);
        const std::string status = poll::statusText(s.status, s.nakCode);
        sqlite3_bind_text(m_insert, 1, time.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(m_insert, 2, s.station);
        sqlite3_bind_text(m_insert, 3, s.device.c_str(), -1, SQLITE_TRANSIENT);
        if (s.value)
            sqlite3_bind_double(m_insert, 4, *s.value);
        else
            sqlite3_bind_null(m_insert, 4);
        sqlite3_bind_text(m_insert, 5, status.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(m_insert);
        sqlite3_reset(m_insert);
        if (rc != SQLITE_DONE) {
            why = sqlite3_errmsg(m_db);
            exec("ROLLBACK");
            return false;
        }
    }
    if (!exec("COMMIT")) {
        why = m_error;
        exec("ROLLBACK");
        return false;
    }
    return true;
}

namespace {

// A file that another program changed may hold NULL where the recorder writes text.
std::string textAt(sqlite3_stmt *st, int column)
{
    const unsigned char *t = sqlite3_column_text(st, column);
    return t ? reinterpret_cast<const char *>(t) : "";
}

} // namespace

std::vector<StoredSample> Backlog::after(std::int64_t id, std::size_t limit)
{
    std::vector<StoredSample> rows;
    sqlite3_bind_int64(m_after, 1, id);
    sqlite3_bind_int64(m_after, 2, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(m_after) == SQLITE_ROW) {
        StoredSample r;
        r.id = sqlite3_column_int64(m_after, 0);
        r.time = textAt(m_after, 1);
        r.station = sqlite3_column_int(m_after, 2);
        r.device = textAt(m_after, 3);
        if (sqlite3_column_type(m_after, 4) != SQLITE_NULL)
            r.value = sqlite3_column_double(m_after, 4);
        r.status = textAt(m_after, 5);
        rows.push_back(std::move(r));
    }
    sqlite3_reset(m_after);
    return rows;
}

bool Backlog::setForwarded(std::int64_t id)
{
    sqlite3_bind_text(m_mark, 1, m_target.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(m_mark, 2, id);
    const int rc = sqlite3_step(m_mark);
    sqlite3_reset(m_mark);
    if (rc != SQLITE_DONE) {
        m_error = sqlite3_errmsg(m_db);
        return false;
    }
    m_forwarded = id;
    return true;
}

} // namespace orvane::publish
