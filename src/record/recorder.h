#pragma once

#include "poll/sample.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
namespace orvane::record {

class Recorder {
public:
    // Opens or makes the file (refusing one that is not this program's). Nothing, with the
    // reason, when it cannot be made, read or written.
    static std::unique_ptr<Recorder> open(const std::string &path, std::string &why);
    ~Recorder(); // commits what is still queued
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Queues the samples for the writer. False once the file has failed to take a transaction
    // (a full disk, a file that went away): error() says what happened; everything committed
    // before stays in the file.
    bool append(std::span<const poll::Sample> samples);
    bool append(const std::vector<poll::Sample> &samples)
    {
        return append(std::span<const poll::Sample>(samples));
    }
    // Waits until everything queued is committed; false, as append, after a failure.
    bool flush();
    std::string error() const;
    // How many appends are wholly in the file.
    long long committed() const;
    // Rows in the file so far, after a flush.
    long long rows();

private:
    explicit Recorder(std::unique_ptr<store::SampleStore> store);
    void write();

    std::unique_ptr<store::SampleStore> m_store;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    std::vector<poll::Sample> m_queue;
    long long m_queued = 0, m_committed = 0; // appends
    bool m_writing = false, m_stop = false, m_failed = false;
    std::string m_error;
    std::thread m_writer;
};

} // namespace orvane::record
