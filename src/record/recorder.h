#pragma once

#include "poll/sample.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Samples into the recorder's file (schema.h): made when it is not there, added to when it is.
// The file is in WAL mode and every cycle is one transaction, so that a program killed at any
// moment leaves a whole file holding every cycle it committed; the log is made durable at least
// once a second, so that a power cut loses at most that.
namespace orvane::record {

class Recorder {
public:
    // Opens or makes the file and checks that it is a recorder's file of this schema. Nothing,
    // with the reason, when it cannot be made, read or written.
    static std::unique_ptr<Recorder> open(const std::string &path, std::string &why);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // One cycle's samples in one transaction. False when the file could not take them (a full
    // disk, a file that went away): nothing of the cycle is in the file then, everything
    // committed before stays, and error() says what happened.
    bool append(const std::vector<poll::Sample> &samples);
    const std::string &error() const { return m_error; }
    // Rows in the file so far.
    long long rows();

private:
    explicit Recorder(sqlite3 *db) : m_db(db) {}
    bool fail(const char *what);

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    std::string m_error;
    std::chrono::steady_clock::time_point m_lastSync{};
};

} // namespace orvane::record
