#pragma once

#include "common/timetext.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// The audit of writes: one row of the recording's `writes` table for every write any door asked
// for, refused or answered, beside the samples in the same file.
//
//  - writes: id (the order asked), asked and answered (ISO 8601 UTC; answered NULL when nothing
//    was sent), door ("page", "set", "modbus", ...), who (the user, the client's address or the
//    topic), line, station 0..15, device, value as asked, words (the data characters sent; empty
//    when nothing was), before (the point's last shown value; NULL when none was read), outcome
//    ("ok", "nak 02", "no answer", "refused: role", ...).
namespace orvane::store {

struct WriteRow {
    TimePoint asked;
    std::optional<TimePoint> answered;
    std::string door;
    std::string who;
    std::string line;
    int station = 0;
    std::string device;
    std::string value;
    std::string words;
    std::optional<double> before;
    std::string outcome;
    bool operator==(const WriteRow &) const = default;
};

class WriteAudit {
public:
    // The recording to add rows to: made when new, refused as the sample store refuses a file
    // that is not a recording of this program. Nothing, with the reason, otherwise.
    static std::unique_ptr<WriteAudit> openForWriting(const std::string &path, std::string &why);
    // To read, changing nothing; a recording without the table has no rows.
    static std::unique_ptr<WriteAudit> openForReading(const std::string &path, std::string &why);
    ~WriteAudit();
    WriteAudit(const WriteAudit &) = delete;
    WriteAudit &operator=(const WriteAudit &) = delete;

    // Safe from any thread. False, with the reason, when the file could not take it.
    bool append(const WriteRow &row, std::string &why);
    // The rows asked from since (inclusive) to until (exclusive) in the order asked, those of one
    // line, station and device only when a device is given; the visitor returns false to stop.
    struct Query {
        std::optional<TimePoint> since, until;
        std::optional<std::string> line;
        std::optional<int> station;
        std::optional<std::string> device;
        std::int64_t lastRows = -1; // only the last this many rows (still oldest first)
    };
    bool read(const Query &query, const std::function<bool(const WriteRow &)> &visit,
              std::string &why);

private:
    explicit WriteAudit(sqlite3 *db) : m_db(db) {}
    std::mutex m_lock; // the one statement, for appends from several lines
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    bool m_hasTable = true;
};

} // namespace orvane::store
