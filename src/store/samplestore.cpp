#include "store/samplestore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvane::store {

namespace {

// The file's header says which program made it (PRAGMA application_id): "ORVN".
constexpr int kApplicationId = 0x4F52564E;
// How long a writer waits for another one that holds the file (making it, or committing).
constexpr int kBusyMillis = 5000;
constexpr std::string_view kNanText = "nan";

// A publisher reads its own rows after its mark: the id range does the selecting, so the source
// needs no index of its own.
constexpr const char *kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta(key, value) VALUES('schema_version', '2');
CREATE TABLE sample(
    id INTEGER PRIMARY KEY,
    time TEXT NOT NULL,
    station INTEGER NOT NULL,
    device TEXT NOT NULL,
    value NUMERIC,
    status TEXT NOT NULL,
    source TEXT
);
CREATE INDEX sample_point_time ON sample(station, device, time);
CREATE VIEW samples AS SELECT time, station, device, value, status, source FROM sample;
CREATE TABLE forwarded(target TEXT PRIMARY KEY, last_id INTEGER NOT NULL);
PRAGMA application_id = 1330796110;
)sql";

// Version 1 had no source column and no application id.
constexpr const char *kFromVersion1 = R"sql(
ALTER TABLE sample ADD COLUMN source TEXT;
DROP VIEW IF EXISTS samples;
CREATE VIEW samples AS SELECT time, station, device, value, status, source FROM sample;
CREATE TABLE IF NOT EXISTS forwarded(target TEXT PRIMARY KEY, last_id INTEGER NOT NULL);
UPDATE meta SET value = '2' WHERE key = 'schema_version';
PRAGMA application_id = 1330796110;
)sql";
static_assert(kApplicationId == 1330796110);

std::string messageOf(sqlite3 *db)
{
    std::string s = sqlite3_errmsg(db);
    // The system's own reason tells a full disk from a file size limit or a vanished file.
    if (sqlite3_system_errno(db) != 0)
        s += " (" + std::string(std::strerror(sqlite3_system_errno(db))) + ")";
    return s;
}

bool exec(sqlite3 *db, const char *sql, std::string &why)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK)
        return true;
    why = err ? err : messageOf(db);
    sqlite3_free(err);
    return false;
}

// One number from a statement; nothing when it cannot be read.
std::optional<std::int64_t> single(sqlite3 *db, const char *sql, std::string &why)
{
    sqlite3_stmt *st = nullptr;
    std::optional<std::int64_t> out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW)
            out = sqlite3_column_int64(st, 0);
        else if (rc == SQLITE_DONE)
            out = 0;
    }
    if (!out)
        why = messageOf(db);
    sqlite3_finalize(st);
    return out;
}

std::string textOf(sqlite3_stmt *st, int col)
{
    // A file another program changed may hold NULL where this program writes text.
    const auto *t = sqlite3_column_text(st, col);
    return t ? std::string(reinterpret_cast<const char *>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
             : std::string();
}

// What the file is: empty, this program's of a schema version, or something else.
struct Kind {
    bool empty = false;
    bool ours = false;
    int version = 0;
};

std::optional<Kind> kindOf(sqlite3 *db, std::string &why)
{
    const auto objects = single(db, "SELECT count(*) FROM sqlite_schema", why);
    const auto appId = objects ? single(db, "PRAGMA application_id", why) : std::nullopt;
    if (!appId)
        return std::nullopt;
    Kind k;
    k.empty = *objects == 0 && *appId == 0;
    if (k.empty || (*appId != 0 && *appId != kApplicationId))
        return k;
    std::string ignored;
    const auto hasMeta = single(db,
                                "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                "name IN ('meta', 'sample')",
                                ignored);
    if (!hasMeta || *hasMeta != 2)
        return k;
    const auto version =
        single(db, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'schema_version'", ignored);
    k.version = static_cast<int>(version.value_or(0));
    // A file of version 1 carries no application id: its tables and version name it.
    k.ours = *appId == kApplicationId || k.version == 1;
    return k;
}

// A path as an SQLite URI, so that the open can ask for read-only or immutable access.
std::string uriOf(const std::string &path, const char *mode)
{
    std::string uri = "file:";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?" + mode;
}

void bindValue(sqlite3_stmt *st, int at, const std::optional<double> &v)
{
    constexpr double kWholeLimit = 9007199254740992.0; // 2^53
    if (!v)
        sqlite3_bind_null(st, at);
    else if (std::isnan(*v)) // SQLite keeps no NaN: it would store NULL, "nothing read"
        sqlite3_bind_text(st, at, kNanText.data(), static_cast<int>(kNanText.size()),
                          SQLITE_STATIC);
    else if (*v == std::trunc(*v) && std::fabs(*v) < kWholeLimit && !(*v == 0 && std::signbit(*v)))
        sqlite3_bind_int64(st, at, static_cast<sqlite3_int64>(*v)); // whole numbers stay integers
    else
        sqlite3_bind_double(st, at, *v);
}

std::optional<double> valueAt(sqlite3_stmt *st, int col)
{
    switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return sqlite3_column_double(st, col);
    case SQLITE_TEXT:
        if (textOf(st, col) == kNanText)
            return std::numeric_limits<double>::quiet_NaN();
        break;
    default:
        break;
    }
    return std::nullopt;
}

// What the permissions forbid a writer: SQLite reports a folder it may not make the file in as
// a file that is not there, and a file it may not write as one it opens to read only. A writer in
// WAL mode also makes its log beside the file. Nothing when they allow it.
std::optional<std::string> permissionProblem(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    // Only a refusal of the permissions (or of a read-only file system) is named here; anything
    // else is SQLite's to say.
    auto denied = [](const std::string &p, int mode) {
        return ::access(p.c_str(), mode) != 0 && (errno == EACCES || errno == EROFS);
    };
    auto which = [] {
        return errno == EROFS ? std::string("the file system is read-only")
                              : std::string("permission denied");
    };
    const bool exists = ::access(path.c_str(), F_OK) == 0;
    if (exists && denied(path, W_OK))
        return which() + ": this user may not write the file";
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && denied(folder, W_OK | X_OK))
        return which() + ": this user may not make files in " + folder +
               (exists ? " (the recording keeps its log beside the file)" : "");
    return std::nullopt;
}

// The integer in the first column of the row a text key selects, or nothing.
std::optional<std::int64_t> integerByKey(sqlite3 *db, const char *sql, std::string_view key)
{
    sqlite3_stmt *st = nullptr;
    std::optional<std::int64_t> out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return out;
}

// Runs an insert-or-update of a text key (the first parameter) and the value the binder puts
// in the second: false, with the reason, when it was not done.
template <typename Bind>
bool upsertByKey(sqlite3 *db, const char *sql, std::string_view key, Bind bindValue,
                 std::string &why)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        bindValue(st);
        rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        why = messageOf(db);
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<SampleStore> SampleStore::openForWriting(const std::string &path, std::string &why)
{
    if (const auto denied = permissionProblem(path)) {
        why = "cannot record into " + path + ": " + *denied;
        return nullptr;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        why = "cannot open " + path + ": " + (db ? messageOf(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<SampleStore> s(new SampleStore(db, true));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyMillis);
    std::string err;
    // Looking and making in one write transaction: a second program starting at once waits here
    // until the first has made the file, then finds it made. Nothing is written to a file that is
    // refused, and the rollback leaves it as it was.
    if (!exec(db, "BEGIN IMMEDIATE", err)) {
        why = "cannot record into " + path + ": " + err;
        return nullptr;
    }
    const auto kind = kindOf(db, err);
    auto refuse = [&](const std::string &reason) {
        why = "cannot record into " + path + ": " + reason;
        exec(db, "ROLLBACK", err);
        return nullptr;
    };
    if (!kind)
        return refuse(err);
    if (kind->empty) {
        if (!exec(db, kSchema, err))
            return refuse(err);
    } else if (!kind->ours) {
        return refuse("it is not a recording of this program (it holds other tables); give a new "
                      "file");
    } else if (kind->version == 1) {
        if (!exec(db, kFromVersion1, err))
            return refuse(err);
    } else if (kind->version != kSchemaVersion) {
        return refuse("it is a recording of schema version " + std::to_string(kind->version) +
                      ", which this program does not know");
    }
    if (!exec(db, "COMMIT", err))
        return refuse(err);
    // WAL: a reader (history, plot, the publisher) never blocks the recording; NORMAL: a commit
    // does not wait for the disk, the writer's checkpoints sync the log. Two programs switching
    // a new file at once each want it alone, and SQLite answers one of them "busy" at once
    // rather than have both wait: that one tries again.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMillis);
    bool wal = exec(db, "PRAGMA journal_mode=WAL", err);
    while (!wal && (sqlite3_errcode(db) & 0xFF) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        wal = exec(db, "PRAGMA journal_mode=WAL", err);
    }
    if (!wal || !exec(db, "PRAGMA synchronous=NORMAL", err) ||
        sqlite3_prepare_v3(db,
                           "INSERT INTO sample(time, station, device, value, status, source) "
                           "VALUES(?, ?, ?, ?, ?, ?)",
                           -1, SQLITE_PREPARE_PERSISTENT, &s->m_insert, nullptr) != SQLITE_OK) {
        why = "cannot record into " + path + ": " + (err.empty() ? messageOf(db) : err);
        return nullptr;
    }
    return s;
}

bool SampleStore::setCacheKiB(int kib, std::string &why)
{
    return exec(m_db, ("PRAGMA cache_size=-" + std::to_string(std::max(kib, 1))).c_str(), why);
}

std::unique_ptr<SampleStore> SampleStore::openForReading(const std::string &path, std::string &why)
{
    // Read-only first, which sees what a recorder is writing at the time; immutable when the
    // folder cannot take the shared-memory file a read-only open of a WAL file needs.
    std::string err;
    for (const char *mode : {"mode=ro", "immutable=1"}) {
        sqlite3 *db = nullptr;
        const int rc = sqlite3_open_v2(uriOf(path, mode).c_str(), &db,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        if (rc != SQLITE_OK) {
            err = db ? messageOf(db) : sqlite3_errstr(rc);
            sqlite3_close(db);
            if (rc == SQLITE_CANTOPEN && std::strcmp(mode, "mode=ro") == 0)
                continue;
            why = "cannot open " + path + ": " + err;
            return nullptr;
        }
        std::unique_ptr<SampleStore> s(new SampleStore(db, false));
        sqlite3_busy_timeout(db, kBusyMillis);
        const auto kind = kindOf(db, err);
        if (!kind)
            continue;
        if (!kind->ours || (kind->version != 1 && kind->version != kSchemaVersion)) {
            why = path + " is not a recording of this program";
            return nullptr;
        }
        s->m_version = kind->version;
        return s;
    }
    why = "cannot read " + path + ": " + err;
    return nullptr;
}

SampleStore::~SampleStore()
{
    sqlite3_finalize(m_insert);
    if (m_writable) {
        // The log goes into the file, so that a copy of the file alone holds everything.
        sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    sqlite3_close(m_db);
}

bool SampleStore::append(std::span<const poll::Sample> samples, std::string_view source,
                         std::string &why)
{
    if (samples.empty())
        return true;
    if (!m_insert) {
        why = "the file is open for reading only";
        return false;
    }
    std::string err;
    if (!exec(m_db, "BEGIN IMMEDIATE", err)) {
        why = "cannot write: " + err;
        return false;
    }
    for (const auto &s : samples) {
        const std::string time = isoUtc(s.time);
        const std::string status = poll::statusText(s.status, s.nakCode);
        sqlite3_bind_text(m_insert, 1, time.c_str(), static_cast<int>(time.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int(m_insert, 2, s.station);
        sqlite3_bind_text(m_insert, 3, s.device.c_str(), static_cast<int>(s.device.size()),
                          SQLITE_TRANSIENT);
        bindValue(m_insert, 4, s.value);
        sqlite3_bind_text(m_insert, 5, status.c_str(), static_cast<int>(status.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(m_insert, 6, source.data(), static_cast<int>(source.size()),
                          SQLITE_TRANSIENT);
        const int rc = sqlite3_step(m_insert);
        sqlite3_reset(m_insert);
        if (rc != SQLITE_DONE) {
            why = "cannot write: " + messageOf(m_db);
            exec(m_db, "ROLLBACK", err);
            return false;
        }
    }
    if (!exec(m_db, "COMMIT", err)) {
        why = "cannot write: " + err;
        exec(m_db, "ROLLBACK", err);
        return false;
    }
    return true;
}

std::optional<std::string> SampleStore::readerSource(std::string &why)
{
    Query q;
    q.source = std::string(kRecorderSource);
    q.limit = 1;
    bool any = false;
    const bool read = this->read(
        q,
        [&](const StoredSample &) {
            any = true;
            return false;
        },
        why);
    return read && any ? q.source : std::nullopt;
}

bool SampleStore::read(const Query &q, const std::function<bool(const StoredSample &)> &visit,
                       std::string &why)
{
    std::string sql = "SELECT id, time, station, device, value, status, ";
    sql += m_version == 1 ? "NULL" : "source";
    sql += " FROM sample WHERE id > ?";
    if (q.since)
        sql += " AND time >= ?";
    if (q.until)
        sql += " AND time < ?";
    if (q.source)
        sql += m_version == 1 ? " AND 0 AND ? IS NOT NULL" : " AND source = ?";
    if (!q.points.empty()) {
        sql += " AND (station, device) IN (VALUES ";
        for (std::size_t i = 0; i < q.points.size(); ++i)
            sql += i ? ",(?,?)" : "(?,?)";
        sql += ")";
    }
    sql += " ORDER BY id LIMIT ?";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        why = messageOf(m_db);
        return false;
    }
    int at = 1;
    sqlite3_bind_int64(st, at++, q.afterId);
    const std::string since = q.since ? isoUtc(*q.since) : std::string();
    const std::string until = q.until ? isoUtc(*q.until) : std::string();
    if (q.since)
        sqlite3_bind_text(st, at++, since.c_str(), -1, SQLITE_STATIC);
    if (q.until)
        sqlite3_bind_text(st, at++, until.c_str(), -1, SQLITE_STATIC);
    if (q.source)
        sqlite3_bind_text(st, at++, q.source->c_str(), -1, SQLITE_STATIC);
    for (const auto &[station, device] : q.points) {
        sqlite3_bind_int(st, at++, station);
        sqlite3_bind_text(st, at++, device.c_str(), -1, SQLITE_STATIC);
    }
    sqlite3_bind_int64(st, at++, q.limit);
    int rc;
    StoredSample s;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        s.id = sqlite3_column_int64(st, 0);
        s.sample.time = parseIsoUtc(textOf(st, 1)).value_or(TimePoint{});
        s.sample.station = sqlite3_column_int(st, 2);
        s.sample.device = textOf(st, 3);
        s.sample.value = valueAt(st, 4);
        s.sample.status = poll::statusNamed(textOf(st, 5), s.sample.nakCode);
        s.source = textOf(st, 6);
        if (!visit(s)) {
            rc = SQLITE_DONE;
            break;
        }
    }
    if (rc != SQLITE_DONE)
        why = messageOf(m_db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

std::vector<std::pair<int, std::string>> SampleStore::points(std::string &why)
{
    std::vector<std::pair<int, std::string>> out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(m_db,
                           "SELECT station, device FROM sample GROUP BY station, device "
                           "ORDER BY min(id)",
                           -1, &st, nullptr) != SQLITE_OK) {
        why = messageOf(m_db);
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(sqlite3_column_int(st, 0), textOf(st, 1));
    sqlite3_finalize(st);
    return out;
}

std::int64_t SampleStore::lastInserted() const
{
    return sqlite3_last_insert_rowid(m_db);
}

std::int64_t SampleStore::rows()
{
    std::string why;
    return single(m_db, "SELECT count(*) FROM sample", why).value_or(-1);
}

std::int64_t SampleStore::lastId()
{
    std::string why;
    return single(m_db, "SELECT coalesce(max(id), 0) FROM sample", why).value_or(0);
}

std::optional<std::int64_t> SampleStore::mark(std::string_view target)
{
    return integerByKey(m_db, "SELECT last_id FROM forwarded WHERE target = ?", target);
}

bool SampleStore::setMark(std::string_view target, std::int64_t id, std::string &why)
{
    return upsertByKey(
        m_db,
        "INSERT INTO forwarded(target, last_id) VALUES(?, ?) "
        "ON CONFLICT(target) DO UPDATE SET last_id = excluded.last_id",
        target, [id](sqlite3_stmt *st) { sqlite3_bind_int64(st, 2, id); }, why);
}

// A removal never takes the row of the greatest id: SQLite gives a new row the greatest id and
// one, so with it gone an id would be given again, under a publisher's mark, and never forwarded.
std::int64_t SampleStore::prune(TimePoint before, std::int64_t most, std::string &why)
{
    // The first rows by id are the oldest: the recorder's among them that are old enough go.
    // Rows of version 1 (no source) are the recorder's.
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(m_db,
                                "DELETE FROM sample WHERE id IN (SELECT id FROM sample WHERE "
                                "source = ?1 OR source IS NULL ORDER BY id LIMIT ?2) AND time < ?3 "
                                "AND id < (SELECT max(id) FROM sample)",
                                -1, &st, nullptr);
    const std::string cutoff = isoUtc(before);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, kRecorderSource.data(), static_cast<int>(kRecorderSource.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, most);
        sqlite3_bind_text(st, 3, cutoff.c_str(), static_cast<int>(cutoff.size()), SQLITE_STATIC);
        rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        why = messageOf(m_db);
        return -1;
    }
    return sqlite3_changes64(m_db);
}

std::int64_t SampleStore::remove(std::string_view source, std::int64_t afterId, std::int64_t upToId,
                                 std::int64_t most, std::int64_t &lastRemoved, std::string &why)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(m_db,
                                "DELETE FROM sample WHERE id IN (SELECT id FROM sample WHERE id > "
                                "?1 AND id <= ?2 AND source = ?3 ORDER BY id LIMIT ?4) "
                                "AND id < (SELECT max(id) FROM sample) RETURNING id",
                                -1, &st, nullptr);
    std::int64_t removed = 0;
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, afterId);
        sqlite3_bind_int64(st, 2, upToId);
        sqlite3_bind_text(st, 3, source.data(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 4, most);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            lastRemoved = std::max<std::int64_t>(lastRemoved, sqlite3_column_int64(st, 0));
            ++removed;
        }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        why = messageOf(m_db);
        return -1;
    }
    return removed;
}

std::optional<std::int64_t> SampleStore::lastRowOf(std::string_view source)
{
    sqlite3_stmt *st = nullptr;
    std::optional<std::int64_t> out;
    if (sqlite3_prepare_v2(m_db,
                           "SELECT id FROM sample WHERE id = (SELECT max(id) FROM sample) AND "
                           "source = ?",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, source.data(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return out;
}

std::int64_t SampleStore::count(std::string_view source, std::int64_t afterId, std::int64_t upToId)
{
    sqlite3_stmt *st = nullptr;
    std::int64_t out = 0;
    if (sqlite3_prepare_v2(m_db,
                           "SELECT count(*) FROM sample WHERE id > ? AND id <= ? AND source = ?",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, afterId);
        sqlite3_bind_int64(st, 2, upToId);
        sqlite3_bind_text(st, 3, source.data(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return out;
}

bool SampleStore::transaction(const std::function<bool()> &body, std::string &why)
{
    std::string err;
    if (!exec(m_db, "BEGIN IMMEDIATE", err)) {
        why = "cannot write: " + err;
        return false;
    }
    if (!body()) {
        exec(m_db, "ROLLBACK", err);
        return false;
    }
    if (!exec(m_db, "COMMIT", err)) {
        why = "cannot write: " + err;
        exec(m_db, "ROLLBACK", err);
        return false;
    }
    return true;
}

std::optional<std::int64_t> SampleStore::number(std::string_view key)
{
    return integerByKey(m_db, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = ?", key);
}

bool SampleStore::setNumber(std::string_view key, std::int64_t value, std::string &why)
{
    // The meta table keeps text, as the file's other settings are.
    const std::string text = std::to_string(value);
    return upsertByKey(
        m_db,
        "INSERT INTO meta(key, value) VALUES(?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key,
        [&text](sqlite3_stmt *st) {
            sqlite3_bind_text(st, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        },
        why);
}

bool SampleStore::checkpoint(std::string &why)
{
    const int rc =
        sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // A reader in the way only delays the copy; the log is still synced.
    if (rc == SQLITE_OK || rc == SQLITE_BUSY)
        return true;
    why = messageOf(m_db);
    return false;
}

} // namespace orvane::store
