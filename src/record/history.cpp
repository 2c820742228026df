/*
 * Reads a recording back from its SQLite file, opened read-only. A History is handed out only once
 * the schema check has passed, and it owns the connection until it is destroyed. Queries turn each
 * row into a sample, with the status text parsed back into a status and refusal code, and pass it
 * to a callback in id order.
 */
#include "record/history.h"

#include "common/numbers.h"
#include "record/schema.h"

#include <sqlite3.h>

namespace orvane::record {

namespace {

std::string textOf(sqlite3_stmt *st, int col)
{
    // Null for an SQL NULL, which becomes an empty string. The text is fetched before its byte
    // count, so the count is that of the UTF-8 form.
    const auto *t = sqlite3_column_text(st, col);
    return t ? std::string(reinterpret_cast<const char *>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
             : std::string();
}

} // namespace

// Reverses poll::statusText: "refused 1F" has 10 characters and gives code 1 * 16 + 15 = 31. Any
// text not recognised counts as Bad, with code 0.
poll::SampleStatus statusOf(std::string_view text, int &nakCode)
{
    nakCode = 0;
    if (text == "ok")
        return poll::SampleStatus::Ok;
    if (text == "timeout")
        return poll::SampleStatus::TimedOut;
    if (text.size() == 10 && text.substr(0, 8) == "refused " && hexDigitValue(text[8]) >= 0 &&
        hexDigitValue(text[9]) >= 0) {
        nakCode = hexDigitValue(text[8]) * 16 + hexDigitValue(text[9]);
        return poll::SampleStatus::Refused;
    }
    return poll::SampleStatus::Bad;
}

std::unique_ptr<History> History::open(const std::string &path, std::string &why)
{
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        why = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // A failed open can still leave a handle to release; closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // From here h owns db, so the early return below closes it too.
    std::unique_ptr<History> h(new History(db));
    sqlite3_busy_timeout(db, 2000);
    const bool ok = hasCurrentSchema(db);
    const std::string err = sqlite3_errmsg(db);
    if (!ok) {
        why = path + " is not a recording of this program" +
              (err == "not an error" ? std::string() : " (" + err + ")");
        return nullptr;
    }
    return h;
}

History::~History()
{
    sqlite3_close(m_db);
}

bool History::read(const Query &q, const std::function<bool(const StoredSample &)> &visit,
                   std::string &why)
{
    // The time range includes since and excludes until. A caller can page by passing the last id
    // it saw as afterId.
    std::string sql = "SELECT id, time, station, device, value, status FROM sample WHERE id > ?";
    if (q.since)
        sql += " AND time >= ?";
    if (q.until)
        sql += " AND time < ?";
    if (!q.points.empty()) {
        sql += " AND (station, device) IN (VALUES ";
        for (std::size_t i = 0; i < q.points.size(); ++i)
            sql += i ? ",(?,?)" : "(?,?)";
        sql += ")";
    }
    sql += " ORDER BY id LIMIT ?";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(m_db);
        return false;
    }
    // Binding must follow the order of the placeholders above: with since and one point, afterId
    // is 1, since 2, station 3, device 4 and limit 5.
    int at = 1;
    sqlite3_bind_int64(st, at++, q.afterId);
    // SQLITE_STATIC makes no copy, so these strings must live until the statement is finalized.
    const std::string since = q.since ? isoUtc(*q.since) : std::string();
    const std::string until = q.until ? isoUtc(*q.until) : std::string();
    if (q.since)
        sqlite3_bind_text(st, at++, since.c_str(), -1, SQLITE_STATIC);
    if (q.until)
        sqlite3_bind_text(st, at++, until.c_str(), -1, SQLITE_STATIC);
    for (const auto &[station, device] : q.points) {
        sqlite3_bind_int(st, at++, station);
        sqlite3_bind_text(st, at++, device.c_str(), -1, SQLITE_STATIC);
    }
    sqlite3_bind_int64(st, at++, q.limit);
    int rc;
    StoredSample s;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        s.id = sqlite3_column_int64(st, 0);
        const auto t = parseIsoUtc(textOf(st, 1));
        s.sample.time = t.value_or(TimePoint{});
        s.sample.station = sqlite3_column_int(st, 2);
        s.sample.device = textOf(st, 3);
        // s is reused for each row; without the reset a NULL would keep the previous row's value.
        s.sample.value.reset();
        if (sqlite3_column_type(st, 4) != SQLITE_NULL)
            s.sample.value = sqlite3_column_double(st, 4);
        s.sample.status = statusOf(textOf(st, 5), s.sample.nakCode);
        if (!visit(s)) {
            // Stopping at the visitor's request counts as success.
            rc = SQLITE_DONE;
            break;
        }
    }
    if (rc != SQLITE_DONE)
        why = sqlite3_errmsg(m_db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

std::vector<std::pair<int, std::string>> History::points(std::string &why)
{
    std::vector<std::pair<int, std::string>> out;
    sqlite3_stmt *st = nullptr;
    // Points come in the order they first appear in the recording.
    if (sqlite3_prepare_v2(m_db,
                           "SELECT station, device FROM sample GROUP BY station, device "
                           "ORDER BY min(id)",
                           -1, &st, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(m_db);
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(sqlite3_column_int(st, 0), textOf(st, 1));
    sqlite3_finalize(st);
    return out;
}

} // namespace orvane::record
