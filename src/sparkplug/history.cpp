/*
 * Holds readings until they can be sent, on one cycle in both classes: hold() adds, next() hands
 * out batches and remembers how far it got, sent() lets go of what was handed out. The memory
 * class counts the given readings at the front of its deque; the recorded one keeps the last given
 * row id for each line and moves the backlog's forwarded mark. Memory keeps device and metric
 * indexes, while the recording stores station and device name, which next() matches back to the
 * indexes.
 */
#include "sparkplug/history.h"

#include "common/timetext.h"
#include "publish/backlog.h"
#include "sparkplug/edgenode.h"

#include <algorithm>

namespace orvane::sparkplug {

bool MemoryHistory::hold(const std::vector<HeldReading> &readings, std::string &)
{
    for (const HeldReading &r : readings) {
        m_held.push_back(r);
        if (m_held.size() > m_limit) {
            m_held.pop_front();
            // The reading dropped was the first of those given, if any were, so the count moves
            // with the front. With a limit of 3 and two of a, b, c given, holding d drops a and
            // leaves a count of 1: next() still goes on at c.
            m_given = m_given > 0 ? m_given - 1 : 0;
            ++m_dropped;
        }
    }
    return true;
}

std::vector<HeldReading> MemoryHistory::next(std::size_t limit)
{
    const std::size_t n = std::min(limit, m_held.size() - m_given);
    std::vector<HeldReading> out(m_held.begin() + static_cast<std::ptrdiff_t>(m_given),
                                 m_held.begin() + static_cast<std::ptrdiff_t>(m_given + n));
    m_given += n;
    return out;
}

void MemoryHistory::sent()
{
    // Only the given ones at the front go; readings held since the last next() stay for the
    // following batch.
    m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(m_given));
    m_given = 0;
}

std::unique_ptr<RecordedHistory> RecordedHistory::open(const std::string &path,
                                                       const std::string &target,
                                                       const std::vector<NodeDevice> &devices,
                                                       std::string &why)
{
    std::unique_ptr<RecordedHistory> h(new RecordedHistory(devices));
    for (const NodeDevice &d : devices) {
        if (std::any_of(h->m_lines.begin(), h->m_lines.end(),
                        [&](const Line &l) { return l.name == d.line; }))
            continue;
        Line l;
        l.name = d.line;
        l.backlog = publish::Backlog::open(path, target + " " + d.line, why);
        if (!l.backlog)
            return nullptr;
        // Starts at the stored mark, so rows given in an earlier run but never confirmed by sent()
        // are given again.
        l.givenUpTo = l.backlog->forwarded();
        h->m_lines.push_back(std::move(l));
    }
    return h;
}

RecordedHistory::~RecordedHistory() = default;

bool RecordedHistory::hold(const std::vector<HeldReading> &readings, std::string &why)
{
    for (Line &l : m_lines) {
        std::vector<poll::Sample> samples;
        for (const HeldReading &r : readings) {
            const NodeDevice &d = m_devices[r.device];
            if (d.line != l.name)
                continue;
            poll::Sample s;
            s.time = std::chrono::system_clock::time_point(
                std::chrono::milliseconds(static_cast<std::int64_t>(r.reading.time)));
            s.station = d.station;
            // The metric's own device name, not the node device's id: next() finds the metric
            // again by it.
            s.device = d.metrics[r.metric].device;
            s.value = r.reading.value;
            s.status = r.reading.value ? poll::SampleStatus::Ok : poll::SampleStatus::Bad;
            samples.push_back(std::move(s));
        }
        if (!samples.empty() && !l.backlog->append(samples, why))
            return false;
    }
    return true;
}

std::vector<HeldReading> RecordedHistory::next(std::size_t limit)
{
    std::vector<HeldReading> out;
    for (Line &l : m_lines) {
        if (out.size() >= limit)
            break;
        for (const publish::StoredSample &s : l.backlog->after(l.givenUpTo, limit - out.size())) {
            // Moved before the matching, so a row that fits no metric now configured is not
            // fetched again.
            l.givenUpTo = s.id;
            for (std::size_t d = 0; d < m_devices.size(); ++d) {
                const NodeDevice &dev = m_devices[d];
                if (dev.line != l.name || dev.station != s.station)
                    continue;
                for (std::size_t m = 0; m < dev.metrics.size(); ++m) {
                    if (dev.metrics[m].device != s.device)
                        continue;
                    HeldReading h;
                    h.device = d;
                    h.metric = m;
                    h.reading.alias = dev.metrics[m].alias;
                    h.reading.type = dev.metrics[m].type;
                    h.reading.value = s.value;
                    h.reading.historical = true;
                    if (const auto t = parseIsoUtc(s.time))
                        h.reading.time = static_cast<Millis>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                t->time_since_epoch())
                                .count());
                    out.push_back(std::move(h));
                }
            }
        }
    }
    return out;
}

void RecordedHistory::sent()
{
    // The mark is written only for lines where next() has gone beyond it.
    for (Line &l : m_lines)
        if (l.givenUpTo > l.backlog->forwarded())
            l.backlog->setForwarded(l.givenUpTo);
}

} // namespace orvane::sparkplug
