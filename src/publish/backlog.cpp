/*
 * Keeps a publisher's samples in the store under its target, which serves both as the source name
 * of its rows and as the key of its forwarding mark.
 */
#include "publish/backlog.h"

#include "common/timetext.h"
#include "store/samplestore.h"

namespace orvane::publish {

std::unique_ptr<Backlog> Backlog::open(const std::string &path, const std::string &target,
                                       std::string &why)
{
    std::unique_ptr<Backlog> b(new Backlog);
    b->m_target = target;
    b->m_store = store::SampleStore::openForWriting(path, why);
    if (!b->m_store)
        return nullptr;
    // The mark is written back at once. If a new target opens a file whose last id is 500, 500 is
    // stored, so rows from 501 on are still found after a restart that comes before any
    // acknowledgement.
    b->m_forwarded = b->m_store->mark(target).value_or(b->m_store->lastId());
    if (!b->setForwarded(b->m_forwarded)) {
        why = path + ": " + b->m_error;
        return nullptr;
    }
    return b;
}

Backlog::~Backlog() = default;

bool Backlog::append(const std::vector<poll::Sample> &cycle, std::string &why)
{
    return m_store->append(cycle, m_target, why);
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
    // The store comes first: if it fails, the position in memory stays at the old mark.
    if (!m_store->setMark(m_target, id, m_error))
        return false;
    m_forwarded = id;
    return true;
}

} // namespace orvane::publish
