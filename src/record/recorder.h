#pragma once

#include "poll/sample.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace orvane::store {
class SampleStore;
}

// Samples into the sample store. The poll never waits for the disk: append hands the samples to
// the recorder's writer thread and returns at once; the thread commits whatever has come since
// its last commit in one transaction, so a slow disk makes the transactions larger, not the poll
// slower (until far more is waiting than a line delivers in a second: then append waits). A program
// killed at any moment leaves a whole file holding every transaction that was committed; the log is
// synced at least once a second, so that a power cut loses at most that.
//
// A file that fails to take a transaction (a full disk) either stops the recording for good (a
// command that ends on it) or, with a retry interval, is tried again at that interval with what
// failed and what came meanwhile, until it takes them: a service resumes when the space comes
// back. While it fails the poll is not held up; what waits beyond the queue's bound is dropped,
// oldest first, and counted.
namespace orvane::record {

struct RecorderOptions {
    // How long after a failed transaction the file is tried again; nothing: a failure stops.
    std::optional<std::chrono::milliseconds> retryEvery;
    // Recorded rows older than this many days are pruned, a small batch at a time; 0: kept.
    int keepDays = 0;
    // The most of the file's pages kept in memory; 0: SQLite's own bound (2 MB).
    int cacheKiB = 0;
};

class Recorder {
public:
    struct Figures {
        long long taken = 0;   // samples handed to append
        long long stored = 0;  // samples committed
        long long dropped = 0; // samples given up (a failed file): never stored
        long long waiting = 0; // samples queued, not yet committed
        long long pruned = 0;  // rows removed as older than keep_days
        bool failing = false;  // the last transaction failed; error() says why
    };

    // Opens or makes the file (refusing one that is not this program's). Nothing, with the
    // reason, when it cannot be made, read or written.
    static std::unique_ptr<Recorder> open(const std::string &path, std::string &why,
                                          RecorderOptions options = {});
    ~Recorder(); // commits what is still queued
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Queues the samples for the writer. False once the file has failed to take a transaction
    // (a full disk, a file that went away): error() says what happened; everything committed
    // before stays in the file. With a retry interval the samples are still queued (false says
    // the file is failing at the moment), and true again once it takes them.
    bool append(std::span<const poll::Sample> samples);
    bool append(const std::vector<poll::Sample> &samples)
    {
        return append(std::span<const poll::Sample>(samples));
    }
    // Waits until everything queued is committed; false, as append, while the file fails.
    bool flush();
    std::string error() const;
    Figures figures() const;
    // How many appends are wholly in the file.
    long long committed() const;
    // Rows in the file so far, after a flush.
    long long rows();

private:
    Recorder(std::unique_ptr<store::SampleStore> store, RecorderOptions options);
    void write();
    void prune();

    std::unique_ptr<store::SampleStore> m_store;
    RecorderOptions m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    std::vector<poll::Sample> m_queue;
    long long m_queued = 0, m_committed = 0; // appends
    bool m_writing = false, m_stop = false, m_failed = false;
    std::string m_error;
    Figures m_figures;
    std::chrono::steady_clock::time_point m_nextPrune{};
    std::thread m_writer;
};

} // namespace orvane::record
