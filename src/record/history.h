#pragma once

#include "poll/sample.h"
#include "record/timetext.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

// The recorder's file read back, by history, plot and the publisher. The file is opened read-only
// and every value that selects rows is bound, never written into the statement.
namespace orvane::record {

struct StoredSample {
    long long id = 0;
    poll::Sample sample;
};

struct Query {
    // (station, device) pairs; empty: every point in the file.
    std::vector<std::pair<int, std::string>> points;
    std::optional<TimePoint> since; // from this time on
    std::optional<TimePoint> until; // before this time
    long long afterId = 0;          // only rows with a greater id
    long long limit = -1;           // at most this many rows; negative: all
};

class History {
public:
    // Nothing, with the reason, for a file that is not there or not a recorder's file.
    static std::unique_ptr<History> open(const std::string &path, std::string &why);
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // The rows the query selects in the order taken. The visitor returns false to stop.
    // False, with the reason, when the file cannot be read.
    bool read(const Query &query, const std::function<bool(const StoredSample &)> &visit,
              std::string &why);
    // The points in the file, by station and device, in the order first recorded.
    std::vector<std::pair<int, std::string>> points(std::string &why);

private:
    explicit History(sqlite3 *db) : m_db(db) {}
    sqlite3 *m_db = nullptr;
};

// A status text of the file ("ok", "timeout", "refused 06", "bad reply") as the poller's status.
poll::SampleStatus statusOf(std::string_view text, int &nakCode);

} // namespace orvane::record
