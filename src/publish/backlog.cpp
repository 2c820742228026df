#include "publish/backlog.h"

#include "common/timetext.h"
#include "store/samplestore.h"

#include <algorithm>
#include <limits>

namespace orvane::publish {

namespace {

// Forwarded rows removed in one statement: a file of an older version holds every sample the
// publisher ever took, and their removal must not hold up the recorder's commits.
constexpr std::int64_t kCleanBatch = 2000;
constexpr std::int64_t kLastId = std::numeric_limits<std::int64_t>::max();

} // namespace

std::unique_ptr<Backlog> Backlog::open(const std::string &path, const std::string &target,
                                       std::string &why, BacklogOptions options)
{
    std::unique_ptr<Backlog> b(new Backlog);
    b->m_target = target;
    b->m_removeForwarded = options.removeForwarded;
    const std::uint64_t maxBytes = options.maxBytes;
    b->m_store = store::SampleStore::openForWriting(path, why);
    if (!b->m_store || (options.cacheKiB > 0 && !b->m_store->setCacheKiB(options.cacheKiB, why)))
        return nullptr;
    const auto mark = b->m_store->mark(target);
    b->m_forwarded = mark.value_or(b->m_store->lastId());
    // How far the forwarded rows are removed: a target the file has not seen has none yet; a
    // file that never said holds them all.
    b->m_cleaned = mark ? b->m_store->number(b->removedKey()).value_or(0) : b->m_forwarded;
    b->m_waiting = b->m_store->count(target, b->m_forwarded);
    if (maxBytes > 0)
        b->m_mostWaiting = std::max<std::int64_t>(
            1, static_cast<std::int64_t>(maxBytes / (kRowBytes + target.size())));
    if (!b->setForwarded(b->m_forwarded)) {
        why = path + ": " + b->m_error;
        return nullptr;
    }
    return b;
}

Backlog::~Backlog() = default;

bool Backlog::append(const std::vector<poll::Sample> &cycle, std::string &why, std::int64_t *lastId)
{
    if (!m_store->append(cycle, m_target, why))
        return false;
    if (lastId)
        *lastId = m_store->lastInserted();
    m_waiting += static_cast<std::int64_t>(cycle.size());
    return true;
}

std::int64_t Backlog::trim(std::int64_t keepUpTo)
{
    if (m_mostWaiting <= 0 || m_waiting <= m_mostWaiting)
        return 0;
    std::int64_t last = 0;
    const std::int64_t removed = m_store->remove(m_target, std::max(keepUpTo, m_forwarded), kLastId,
                                                 m_waiting - m_mostWaiting, last, m_error);
    if (removed <= 0)
        return 0;
    m_waiting -= removed;
    return removed;
}

std::vector<StoredSample> Backlog::after(std::int64_t id, std::size_t limit)
{
    std::vector<StoredSample> rows;
    store::Query q;
    q.afterId = id;
    q.limit = static_cast<std::int64_t>(limit);
    q.source = m_target;
    std::string why;
    if (!m_store->read(
            q,
            [&](const store::StoredSample &s) {
                rows.push_back({s.id, isoUtc(s.sample.time), s.sample.station, s.sample.device,
                                s.sample.value,
                                poll::statusText(s.sample.status, s.sample.nakCode)});
                return true;
            },
            why))
        m_error = why;
    // A failed read returns the rows gathered so far, so an empty result alone does not mean that
    // nothing is waiting.
    return rows;
}

bool Backlog::setForwarded(std::int64_t id)
{
    // The mark, the removal and where it got to in one transaction: one write of the log.
    std::int64_t waiting = m_waiting, cleaned = m_cleaned;
    bool more = false;
    const bool kept = m_store->transaction(
        [&] {
            // No longer waiting: the rows newly forwarded (a short range: what the window held).
            if (id > m_forwarded)
                waiting =
                    std::max<std::int64_t>(0, waiting - m_store->count(m_target, m_forwarded, id));
            if (!m_store->setMark(m_target, id, m_error))
                return false;
            if (!m_removeForwarded || cleaned >= id)
                return true;
            // What the broker has is removed, a batch at a time: after a run of an older version
            // the file holds every row the publisher ever took.
            std::int64_t last = cleaned;
            const std::int64_t removed =
                m_store->remove(m_target, cleaned, id, kCleanBatch, last, m_error);
            if (removed < 0)
                return false;
            if (removed == kCleanBatch) {
                cleaned = last;
                more = true;
            } else {
                // All gone but perhaps the file's last row, which stays until a newer one is
                // there.
                const auto lastRow = m_store->lastRowOf(m_target);
                cleaned = lastRow && *lastRow > cleaned && *lastRow <= id ? *lastRow - 1 : id;
            }
            // Where the next run goes on removing.
            return m_store->setNumber(removedKey(), cleaned, m_error);
        },
        m_error);
    if (!kept)
        return false;
    m_waiting = waiting;
    m_cleaned = cleaned;
    m_moreToRemove = more;
    m_forwarded = id;
    return true;
}

} // namespace orvane::publish
