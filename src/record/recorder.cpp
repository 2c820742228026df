#include "record/recorder.h"

#include "store/samplestore.h"

#include <algorithm>

namespace orvane::record {

namespace {

using Clock = std::chrono::steady_clock;

// How often the log is made durable: what a power cut may lose at most.
constexpr auto kSyncEvery = std::chrono::seconds(1);
// The most samples waiting for the writer: a disk slower than the line holds up the poll here,
// rather than the memory growing without end. Far more than a line delivers in a second. While
// the file fails (and is retried) the poll goes on and the oldest beyond this are dropped.
constexpr std::size_t kMostQueued = 1 << 16;
// Pruning removes at most this many rows a transaction, so that the writer's next commit never
// waits long behind it; a full batch is followed by the next on the next turn, a short one ends
// the round until the next minute.
constexpr std::int64_t kPruneBatch = 2000;
constexpr auto kPruneEvery = std::chrono::minutes(1);
// What a transaction takes while the file is tried again after a failure.
constexpr std::size_t kRetryChunk = 4096;

} // namespace

std::unique_ptr<Recorder> Recorder::open(const std::string &path, std::string &why,
                                         RecorderOptions options)
{
    auto s = store::SampleStore::openForWriting(path, why);
    if (!s || (options.cacheKiB > 0 && !s->setCacheKiB(options.cacheKiB, why)))
        return nullptr;
    return std::unique_ptr<Recorder>(new Recorder(std::move(s), options));
}

Recorder::Recorder(std::unique_ptr<store::SampleStore> store, RecorderOptions options)
    : m_store(std::move(store)), m_options(options), m_writer([this] { write(); })
{
}

Recorder::~Recorder()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_writer.join();
}

bool Recorder::append(std::span<const poll::Sample> samples)
{
    {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_failed || m_queue.size() < kMostQueued; });
        if (m_failed && !m_options.retryEvery)
            return false;
        m_figures.taken += static_cast<long long>(samples.size());
        if (m_failed && m_queue.size() + samples.size() > kMostQueued) {
            // The file fails and the poll goes on: the oldest waiting samples give way.
            const std::size_t over =
                std::min(m_queue.size(), m_queue.size() + samples.size() - kMostQueued);
            m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(over));
            m_figures.dropped += static_cast<long long>(over);
        }
        m_queue.insert(m_queue.end(), samples.begin(), samples.end());
        ++m_queued;
        if (m_failed)
            return false;
    }
    m_wake.notify_one();
    return true;
}

bool Recorder::flush()
{
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_failed || (m_queue.empty() && !m_writing); });
    return !m_failed;
}

std::string Recorder::error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

Recorder::Figures Recorder::figures() const
{
    std::lock_guard lock(m_mutex);
    Figures f = m_figures;
    f.failing = m_failed;
    f.waiting = f.taken - f.stored - f.dropped;
    return f;
}

long long Recorder::committed() const
{
    std::lock_guard lock(m_mutex);
    return m_committed;
}

long long Recorder::rows()
{
    flush();
    std::lock_guard lock(m_mutex);
    return m_store->rows();
}

void Recorder::prune()
{
    if (m_options.keepDays <= 0 || Clock::now() < m_nextPrune)
        return;
    const auto cutoff =
        std::chrono::system_clock::now() - std::chrono::hours(24) * m_options.keepDays;
    std::string why;
    const std::int64_t removed = m_store->prune(cutoff, kPruneBatch, why);
    m_nextPrune = removed == kPruneBatch ? Clock::time_point{} : Clock::now() + kPruneEvery;
    if (removed > 0) {
        std::lock_guard lock(m_mutex);
        m_figures.pruned += removed;
    }
}

void Recorder::write()
{
    auto lastSync = Clock::now();
    // What the writer holds: taken from the queue, and kept across a failed attempt.
    std::vector<poll::Sample> batch;
    long long appends = 0;
    bool retrying = false;
    Clock::time_point retryAt{};
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (retrying)
            m_wake.wait_until(lock, retryAt, [&] { return m_stop; });
        else
            m_wake.wait_for(lock, kSyncEvery, [&] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty() && batch.empty() && m_stop)
            return;
        if (batch.empty()) {
            batch.swap(m_queue);
        } else {
            batch.insert(batch.end(), m_queue.begin(), m_queue.end());
            m_queue.clear();
        }
        appends += m_queued;
        m_queued = 0;
        if (batch.size() > kMostQueued) {
            const std::size_t over = batch.size() - kMostQueued;
            batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(over));
            m_figures.dropped += static_cast<long long>(over);
        }
        m_writing = true;
        lock.unlock();
        // While the file fails, what waits goes in a chunk a transaction, so that as much of it
        // as the space freed takes is in, and the rest waits for the next try.
        std::string why;
        std::size_t done = 0;
        bool ok = true;
        while (ok && done < batch.size()) {
            const std::size_t n =
                retrying ? std::min(kRetryChunk, batch.size() - done) : batch.size() - done;
            ok = m_store->append(std::span(batch).subspan(done, n), store::kRecorderSource, why);
            if (ok)
                done += n;
        }
        const auto now = Clock::now();
        // A log that cannot go into the file (no room for it) is a failure to say, but the rows
        // are committed: they are not written again.
        bool synced = true;
        std::string syncWhy;
        if (ok && now - lastSync >= kSyncEvery) {
            lastSync = now;
            synced = m_store->checkpoint(syncWhy);
        }
        if (ok)
            prune();
        lock.lock();
        m_writing = false;
        m_figures.stored += static_cast<long long>(done);
        if (ok) {
            m_committed += appends;
            appends = 0;
            m_failed = !synced;
            if (!synced)
                m_error = syncWhy;
            retrying = false;
            // The batch keeps its room for the next one, unless a backlog made it large.
            batch.clear();
            if (batch.capacity() > kMostQueued)
                batch.shrink_to_fit();
        } else {
            batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
            m_failed = true;
            m_error = why;
            if (m_options.retryEvery && !m_stop) {
                // Tried again with what came meanwhile: the rollback left the file as it was.
                retrying = true;
                retryAt = Clock::now() + *m_options.retryEvery;
            } else {
                m_figures.dropped += static_cast<long long>(batch.size() + m_queue.size());
                batch.clear();
                m_queue.clear();
                m_stop = true;
            }
        }
        m_done.notify_all();
    }
}

} // namespace orvane::record
