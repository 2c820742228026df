#pragma once

#include "common/timetext.h"
#include "poll/sample.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The one file of samples under the recorder, history, plot and the publisher's backlog: one
// SQLite database that any SQLite client can read, and the only SQL in the product.
//
// The file's tables (schema version 2):
//  - sample: one row a point a reading, in the order taken (id). time is ISO 8601 UTC with
//    milliseconds; station 0..15; value NULL where nothing was read, the text 'nan' for a NaN
//    read, a number otherwise (±inf as SQLite's infinities); status as poll::statusText gives it;
//    source the program that took the sample ("record", or a publisher's name), so that a
//    publisher forwards only what it took itself.
//  - samples: the view that readers are given.
//  - meta: schema_version and what else the file says about itself.
//  - forwarded: how far each publisher has forwarded its samples to its broker (the last id).
// A file of version 1 (no source) is read as it is and brought to version 2 by the first writer.
namespace orvane::store {

inline constexpr int kSchemaVersion = 2;
// Which program the rows of a file of version 1 came from: only the recorder wrote it alone.
inline constexpr std::string_view kRecorderSource = "record";

struct StoredSample {
    std::int64_t id = 0;
    poll::Sample sample;
    std::string source;
};

struct Query {
    // (station, device) pairs; empty: every point in the file.
    std::vector<std::pair<int, std::string>> points;
    std::optional<TimePoint> since;    // from this time on
    std::optional<TimePoint> until;    // before this time
    std::int64_t afterId = 0;          // only rows with a greater id
    std::int64_t limit = -1;           // at most this many rows; negative: all
    std::optional<std::string> source; // only the rows this program took
};

class SampleStore {
public:
    // Makes the file, or opens one this program made, to add to. A file that holds anything else
    // (another program's tables, no database at all) is refused before anything in it is
    // changed. Two programs making one new file at once both get it: the second waits for the
    // first. Nothing, with the reason, otherwise.
    static std::unique_ptr<SampleStore> openForWriting(const std::string &path, std::string &why);
    // Opens the file to read, as a user who may not write it or its folder: nothing in it or
    // beside it is changed.
    static std::unique_ptr<SampleStore> openForReading(const std::string &path, std::string &why);
    ~SampleStore();
    SampleStore(const SampleStore &) = delete;
    SampleStore &operator=(const SampleStore &) = delete;

    // The samples in one transaction, all or none. False, with the reason, when the file could
    // not take them; everything committed before stays.
    bool append(std::span<const poll::Sample> samples, std::string_view source, std::string &why);
    // The rows the query selects in id order; the visitor returns false to stop. False, with the
    // reason, when the file cannot be read.
    bool read(const Query &query, const std::function<bool(const StoredSample &)> &visit,
              std::string &why);
    // The rows a reader of the file shows: the recorder's, when the file holds any (a publisher
    // that stores and forwards through the same file keeps a second row of each sample it took);
    // otherwise every row (nothing).
    std::optional<std::string> readerSource(std::string &why);
    // The points in the file, by station and device, in the order first recorded.
    std::vector<std::pair<int, std::string>> points(std::string &why);
    // The id of the last row this connection added.
    std::int64_t lastInserted() const;
    // The most this connection keeps of the file's pages in memory (SQLite's page cache, 2 MB
    // unless set).
    bool setCacheKiB(int kib, std::string &why);
    // Rows in the file, and the last id (0 for none).
    std::int64_t rows();
    std::int64_t lastId();

    // How far a publisher has forwarded: nothing for one the file has not seen.
    std::optional<std::int64_t> mark(std::string_view target);
    bool setMark(std::string_view target, std::int64_t id, std::string &why);

    // Removes up to most of the recorder's rows taken before the time, the oldest first (in id
    // order: a small transaction that never holds up a writer for long). Neither removal takes
    // the file's last row: ids only ever grow. How many went; -1, with
    // the reason, when the file would not.
    std::int64_t prune(TimePoint before, std::int64_t most, std::string &why);
    // Removes up to most of the source's rows with ids in (afterId, upToId], the oldest first;
    // lastRemoved is the greatest id removed. How many went; -1, with the reason, on a failure.
    std::int64_t remove(std::string_view source, std::int64_t afterId, std::int64_t upToId,
                        std::int64_t most, std::int64_t &lastRemoved, std::string &why);
    // The id of the file's last row, when the source took it.
    std::optional<std::int64_t> lastRowOf(std::string_view source);
    // The source's rows with ids in (afterId, upToId].
    std::int64_t count(std::string_view source, std::int64_t afterId,
                       std::int64_t upToId = std::numeric_limits<std::int64_t>::max());

    // The body's statements in one write transaction (one commit, one write of the log): kept
    // when the body returns true, rolled back otherwise. False, with the reason, when the file
    // would not begin or keep it.
    bool transaction(const std::function<bool()> &body, std::string &why);
    // A number the file keeps about itself (in meta), for a writer that goes on from it.
    std::optional<std::int64_t> number(std::string_view key);
    bool setNumber(std::string_view key, std::int64_t value, std::string &why);

    // Copies the log into the file, which syncs it to the disk first.
    bool checkpoint(std::string &why);

private:
    explicit SampleStore(sqlite3 *db, bool writable) : m_db(db), m_writable(writable) {}
    sqlite3 *m_db = nullptr;
    bool m_writable = false;
    int m_version = kSchemaVersion;
    sqlite3_stmt *m_insert = nullptr;
};

} // namespace orvane::store
