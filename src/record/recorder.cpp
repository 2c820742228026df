#include "record/recorder.h"

#include "store/samplestore.h"

namespace orvane::record {

namespace {

// How often the log is made durable: what a power cut may lose at most.
constexpr auto kSyncEvery = std::chrono::seconds(1);
// The most samples waiting for the writer: a disk slower than the line holds up the poll here,
// rather than the memory growing without end. Far more than a line delivers in a second.
constexpr std::size_t kMostQueued = 1 << 16;

} // namespace

std::unique_ptr<Recorder> Recorder::open(const std::string &path, std::string &why)
{
    auto s = store::SampleStore::openForWriting(path, why);
    if (!s)
        return nullptr;
    return std::unique_ptr<Recorder>(new Recorder(std::move(s)));
}

Recorder::Recorder(std::unique_ptr<store::SampleStore> store)
    : m_store(std::move(store)), m_writer([this] { write(); })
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
        if (m_failed)
            return false;
        m_queue.insert(m_queue.end(), samples.begin(), samples.end());
        ++m_queued;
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

void Recorder::write()
{
    auto lastSync = std::chrono::steady_clock::now();
    std::vector<poll::Sample> batch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait_for(lock, kSyncEvery, [&] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty() && m_stop)
            return;
        batch.swap(m_queue);
        const long long appends = m_queued;
        m_queued = 0;
        m_writing = true;
        lock.unlock();
        std::string why;
        bool ok = m_store->append(batch, store::kRecorderSource, why);
        const auto now = std::chrono::steady_clock::now();
        if (ok && now - lastSync >= kSyncEvery) {
            lastSync = now;
            ok = m_store->checkpoint(why);
        }
        // The batch keeps its room for the next one, unless a backlog made it large.
        batch.clear();
        if (batch.capacity() > kMostQueued)
            batch.shrink_to_fit();
        lock.lock();
        m_writing = false;
        if (ok) {
            m_committed += appends;
        } else {
            m_failed = true;
            m_error = why;
            m_queue.clear();
        }
        m_done.notify_all();
        if (m_failed)
            m_stop = true;
    }
}

} // namespace orvane::record
