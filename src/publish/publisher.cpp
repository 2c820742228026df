#include "publish/publisher.h"

#include "common/text.h"
#include "common/valuetype.h"
#include "publish/backlog.h"
#include "publish/payload.h"

#include <algorithm>

namespace orvane::publish {

namespace {

// How long after a failed write of the backlog file it is tried again.
constexpr auto kBacklogRetry = std::chrono::seconds(1);

// Cuts to tenths without rounding: 2000 ms is "2 s", 2570 ms is "2.5 s".
std::string secondsText(Millis d)
{
    const auto ms = d.count();
    return std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 / 100) : "") +
           " s";
}

} // namespace

namespace {

// The topic is one that PREFIX/+/+/set takes.
bool matchesSetPattern(std::string_view prefix, std::string_view topic)
{
    // The length test keeps the index in range and leaves at least one character after the slash.
    // With the prefix "plant", "plant/3/pump/set" leaves "3/pump/set", which has two slashes and
    // matches; "plant/pump/set" leaves one slash and does not.
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix ||
        topic[prefix.size()] != '/')
        return false;
    const std::string_view rest = topic.substr(prefix.size() + 1);
    return std::count(rest.begin(), rest.end(), '/') == 2 && rest.ends_with("/set") &&
           rest.find("//") == rest.npos && rest.front() != '/';
}

Settings withTopics(Settings s)
{
    if (!s.topicOf)
        s.topicOf = [prefix = s.prefix](int station, std::string_view device) {
            return pointTopic(prefix, station, device);
        };
    return s;
}

} // namespace

Publisher::Publisher(Settings settings, BrokerConnection &connection, Backlog *backlog,
                     const std::vector<poll::Point> &writable, Writer writer, Log log)
    : m_s(withTopics(std::move(settings))), m_conn(connection), m_backlog(backlog),
      m_setTopics(m_s.prefix, writable,
                  [this](const poll::Point &p) {
                      return m_s.topicOf(p.stationNumber(), p.address.name());
                  }),
      m_writer(std::move(writer)), m_log(std::move(log)), m_retry(m_s.firstRetry)
{
    if (m_backlog) {
        // Reading goes on after the last row marked as forwarded, so rows an earlier run left
        // behind are sent first.
        m_readUpTo = m_backlog->forwarded();
        m_marked = m_readUpTo;
        m_moreRows = true;
    }
}

void Publisher::start(SteadyTime)
{
    if (m_state != State::Idle)
        return;
    m_state = State::Connecting;
    m_conn.connect();
}

bool Publisher::wanted(const std::string &topic, std::optional<double> value,
                       const std::string &status, std::chrono::system_clock::time_point time)
{
    if (m_s.everySample)
        return true;
    int nakCode = 0;
    const poll::SampleStatus kind = poll::statusNamed(status, nakCode);
    poll::ChangeRule rule;
    rule.heartbeat = m_s.heartbeat;
    return m_points[topic].keep(value, kind, nakCode, time, rule);
}

bool Publisher::consume(const std::vector<poll::Sample> &cycle, SteadyTime now)
{
    switch (m_state) {
    case State::Connecting:
    case State::Connected:
    case State::Waiting:
        break;
    case State::Failed:
        return false;
    default:
        // Not started, or ending: no more samples are taken.
        return true;
    }
    m_counts.samples += cycle.size();
    // Only what is to be sent goes on: into the backlog file, or into memory.
    std::vector<poll::Sample> kept;
    std::vector<std::string> topics, statuses;
    for (const poll::Sample &s : cycle) {
        std::string topic = m_s.topicOf(s.station, s.device);
        std::string status = poll::statusText(s.status, s.nakCode);
        if (wanted(topic, s.value, status, s.time)) {
            kept.push_back(s);
            topics.push_back(std::move(topic));
            statuses.push_back(std::move(status));
        }
    }
    // Caught up with the file and room in the window: the messages go from memory at once,
    // each under its row, rather than being read back from the file they were just written to.
    // Otherwise the file keeps them in order until the window reads them.
    const bool direct = !m_moreRows && m_pending.size() + kept.size() <= m_s.window;
    if (direct && holdingBack()) {
        // Into the file only if the broker has not acknowledged them in time.
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const poll::Sample &s = kept[i];
            enqueue(
                {std::move(topics[i]),
                 samplePayload(s.value, isoUtc(s.time), statuses[i], unitOf(s.station, s.device)),
                 m_s.qos, true},
                0, &s, now);
        }
        pump(now);
        return true;
    }
    std::int64_t last = 0;
    const bool stored = m_backlog && store(kept, now, last);
    if (!m_backlog || !stored || direct) {
        const std::int64_t first =
            stored ? last - static_cast<std::int64_t>(kept.size()) + 1 : std::int64_t(0);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const poll::Sample &s = kept[i];
            enqueue(
                {std::move(topics[i]),
                 samplePayload(s.value, isoUtc(s.time), statuses[i], unitOf(s.station, s.device)),
                 m_s.qos, true},
                stored ? first + static_cast<std::int64_t>(i) : 0);
        }
        if (stored && !kept.empty())
            m_readUpTo = last;
    } else if (stored) {
        m_moreRows = true;
    }
    if (stored)
        trim();
    pump(now);
    return true;
}

bool Publisher::store(const std::vector<poll::Sample> &kept, SteadyTime now, std::int64_t &last)
{
    if (kept.empty() && m_heldBack == 0)
        return true;
    if (!m_backlogFault.empty() && now < m_backlogRetry) {
        m_counts.unstored += kept.size();
        return false;
    }
    // The held-back messages are older than these: before them in the file, as in the queue.
    std::vector<poll::Sample> batch;
    std::vector<Entry *> held;
    if (m_heldBack > 0) {
        for (Entry &e : m_pending)
            if (e.unstored && !e.done) {
                batch.push_back(std::move(*e.unstored));
                held.push_back(&e);
            }
        batch.insert(batch.end(), kept.begin(), kept.end());
    }
    std::string why;
    if (!m_backlog->append(held.empty() ? kept : batch, why, &last)) {
        // Those held back stay in memory alone, as any message the file cannot take.
        for (Entry *e : held)
            e->unstored.reset();
        m_heldBack = 0;
        m_counts.unstored += kept.size() + held.size();
        m_backlogRetry = now + kBacklogRetry;
        if (m_backlogFault.empty())
            m_log("the backlog file cannot be written (" + why +
                  "): publishing live, not stored, until it can");
        m_backlogFault = "the backlog file cannot be written: " + why;
        return false;
    }
    if (!held.empty()) {
        const std::int64_t first = last - static_cast<std::int64_t>(batch.size()) + 1;
        for (std::size_t i = 0; i < held.size(); ++i) {
            held[i]->row = first + static_cast<std::int64_t>(i);
            held[i]->unstored.reset();
        }
        m_heldBack = 0;
        // Rows of messages already in the queue: never to be read back into it.
        m_readUpTo = std::max(m_readUpTo, held.back()->row);
    }
    backlogWritten();
    return true;
}

void Publisher::backlogWritten()
{
    if (m_backlogFault.empty())
        return;
    m_log("the backlog file takes messages again (" + std::to_string(m_counts.unstored) +
          " not stored in all)");
    m_backlogFault.clear();
}

bool Publisher::holdingBack() const
{
    return m_s.storeUnacknowledgedOnly && m_backlog && m_backlog->removesForwarded() &&
           m_state == State::Connected && m_backlogFault.empty();
}

const Publisher::Entry *Publisher::oldestHeldBack() const
{
    if (m_heldBack == 0)
        return nullptr;
    for (const Entry &e : m_pending)
        if (e.unstored && !e.done)
            return &e;
    return nullptr;
}

void Publisher::storeHeldBack(SteadyTime now)
{
    if (m_heldBack == 0)
        return;
    std::int64_t last = 0;
    if (store({}, now, last))
        trim();
}

void Publisher::acknowledged(Entry &e)
{
    e.done = true;
    e.message = {};
    if (e.unstored) {
        e.unstored.reset();
        --m_heldBack;
    }
    --m_live;
}

void Publisher::trim()
{
    if (const std::int64_t trimmed = m_backlog->trim(m_readUpTo); trimmed > 0) {
        m_counts.dropped += static_cast<std::uint64_t>(trimmed);
        if (!m_trimmingSaid) {
            m_trimmingSaid = true;
            m_log("the backlog is full (" + std::to_string(m_backlog->mostWaiting()) +
                  " messages): dropping the oldest");
        }
    }
}

std::size_t Publisher::queued() const
{
    // In memory, and in the backlog file beyond what was read from it.
    std::size_t inFile = 0;
    if (m_backlog) {
        const std::int64_t unread =
            m_backlog->waiting() - static_cast<std::int64_t>(m_pending.size());
        inFile = unread > 0 && m_moreRows ? static_cast<std::size_t>(unread) : 0;
    }
    return m_live + inFile;
}

std::string Publisher::fault() const
{
    if (m_state == State::Failed)
        return m_failure;
    return m_backlogFault;
}

void Publisher::enqueue(Message message, std::int64_t row, const poll::Sample *held,
                        SteadyTime taken)
{
    // Only what the backlog file cannot keep counts against the memory queue's bound.
    if ((!m_backlog || (row == 0 && !held)) && m_live >= m_s.queueLimit) {
        // The oldest message that is not with the broker goes; a newer value of the same point
        // is likely behind it.
        for (std::uint64_t seq = std::max(m_nextHand, m_frontSeq);
             seq < m_frontSeq + m_pending.size(); ++seq) {
            Entry &e = m_pending[seq - m_frontSeq];
            if (e.done || e.mid != 0)
                continue;
            acknowledged(e);
            ++m_counts.dropped;
            break;
        }
        if (!m_droppingSaid) {
            m_droppingSaid = true;
            m_log("the queue is full (" + std::to_string(m_s.queueLimit) +
                  " messages): dropping the oldest");
        }
        popDone();
    }
    m_pending.push_back({std::move(message), row, 0, false,
                         held ? std::optional<poll::Sample>(*held) : std::nullopt, taken});
    ++m_live;
    m_heldBack += held != nullptr;
}

void Publisher::refill()
{
    if (!m_backlog || !m_moreRows)
        return;
    while (m_pending.size() < m_s.window) {
        const std::size_t want = m_s.window - m_pending.size();
        const auto rows = m_backlog->after(m_readUpTo, want);
        // Every row was judged worth sending when it was stored.
        for (const StoredSample &r : rows) {
            m_readUpTo = r.id;
            enqueue({m_s.topicOf(r.station, r.device),
                     samplePayload(r.value, r.time, r.status, unitOf(r.station, r.device)), m_s.qos,
                     true},
                    r.id);
        }
        if (rows.size() < want) {
            m_moreRows = false;
            break;
        }
    }
}

void Publisher::popDone()
{
    // Acknowledgements may come out of order. If 8 is done before 7, both stay until 7 is done;
    // then both leave and the front becomes 9.
    while (!m_pending.empty() && m_pending.front().done) {
        m_pending.pop_front();
        ++m_frontSeq;
    }
    m_nextHand = std::max(m_nextHand, m_frontSeq);
}

void Publisher::pump(SteadyTime now)
{
    refill();
    if (m_state == State::Connected || m_state == State::Flushing) {
        // Hands over in sequence until the window is full of unacknowledged messages. When the
        // connection takes no more, m_nextHand stays on that entry, so it is the next to be tried.
        while (m_mids.size() < m_s.window && m_nextHand < m_frontSeq + m_pending.size()) {
            Entry &e = m_pending[m_nextHand - m_frontSeq];
            if (!e.done && e.mid == 0) {
                const int mid = m_conn.publish(e.message);
                if (mid <= 0)
                    break;
                e.mid = mid;
                // The acknowledgement cannot overtake this line: it arrives as an event, handled
                // later on this same thread.
                m_mids[mid] = m_nextHand;
            }
            ++m_nextHand;
        }
    }
    // While flushing, "offline" has to wait for the last acknowledgement and the last backlog row.
    if (m_state == State::Flushing && m_live == 0 && !m_moreRows)
        sendOffline(now);
}

void Publisher::control(const Message &message)
{
    // Goes past the queue: the message takes no place in the window, is not sent again after a
    // loss, and its acknowledgement matches no entry.
    m_conn.publish(message);
}

std::int64_t Publisher::forwardedUpTo() const
{
    std::int64_t upTo = m_readUpTo;
    // Messages sent live (row 0) have no row to keep.
    for (const Entry &e : m_pending)
        if (!e.done && e.row > 0) {
            upTo = e.row - 1;
            break;
        }
    return m_heldAt ? std::min(upTo, *m_heldAt - 1) : upTo;
}

void Publisher::handle(const BrokerEvent &event, SteadyTime now)
{
    using K = BrokerEvent::Kind;
    switch (event.kind) {
    case K::Connected:
        if (m_state != State::Connecting)
            return;
        m_state = State::Connected;
        m_everConnected = true;
        m_retry = m_s.firstRetry;
        control({statusTopic(m_s.prefix), std::string(kOnline), 1, true});
        if (m_counts.dropped > m_droppedReported) {
            m_log(std::to_string(m_counts.dropped - m_droppedReported) +
                  " messages were dropped while the broker was away (" +
                  std::to_string(m_counts.dropped) + " in all)");
            m_droppedReported = m_counts.dropped;
        }
        if (m_counts.dropped > 0)
            control({droppedTopic(m_s.prefix), std::to_string(m_counts.dropped), 1, true});
        m_droppingSaid = false;
        m_trimmingSaid = false;
        m_rejectionSaid = false;
        m_conn.subscribe(setPattern(m_s.prefix), m_s.qos);
        // Points published outside PREFIX/<station>/<device> (under a name of their own) are
        // subscribed to one by one.
        for (const std::string &topic : m_setTopics.topics())
            if (!matchesSetPattern(m_s.prefix, topic))
                m_conn.subscribe(topic, m_s.qos);
        pump(now);
        return;
    case K::Lost:
        lost(event.text, now);
        return;
    case K::Refused:
        if (done())
            return;
        m_failure = event.text;
        m_state = State::Failed;
        return;
    case K::Acked: {
        if (event.mid == m_offlineMid && m_state == State::Closing) {
            close(now);
            return;
        }
        const auto it = m_mids.find(event.mid);
        if (it == m_mids.end())
            return;
        const std::uint64_t seq = it->second;
        m_mids.erase(it);
        if (seq >= m_frontSeq && seq < m_frontSeq + m_pending.size()) {
            Entry &e = m_pending[seq - m_frontSeq];
            if (!e.done && event.reasonCode >= kFirstRefusalCode) {
                // Kept for the next run needs a row.
                if (e.unstored)
                    storeHeldBack(now);
                // Not a delivery: counted, and with a backlog kept for the next run.
                ++m_counts.rejected;
                if (e.row > 0 && !m_heldAt)
                    m_heldAt = e.row;
                if (!m_rejectionSaid) {
                    m_rejectionSaid = true;
                    m_log("the broker refused a message on " + e.message.topic + ": " + event.text +
                          (m_backlog ? "; the backlog keeps it for the next run"
                                     : "; it is not delivered"));
                }
            }
            if (!e.done) {
                if (event.reasonCode < kFirstRefusalCode)
                    ++m_counts.published;
                acknowledged(e);
            }
        }
        popDone();
        pump(now);
        return;
    }
    case K::Incoming:
        incoming(event);
        return;
    case K::Closed:
        if (m_state != State::Failed)
            m_state = State::Closed;
        return;
    }
}

void Publisher::lost(const std::string &why, SteadyTime now)
{
    // What the broker has not acknowledged is kept in the file at once: it may be long away.
    storeHeldBack(now);
    // Whatever was handed over and not acknowledged goes again, in order, on the next
    // connection: at least once.
    for (Entry &e : m_pending)
        e.mid = 0;
    m_mids.clear();
    m_nextHand = m_frontSeq;
    m_offlineMid = -1;
    switch (m_state) {
    case State::Connecting:
    case State::Connected:
        m_state = State::Waiting;
        m_nextAttempt = now + m_retry;
        m_log("broker away: " + std::string(clause(why)) + "; trying again in " +
              secondsText(m_retry));
        m_retry = std::min(m_retry * 2, m_s.lastRetry);
        return;
    case State::Flushing:
    case State::Closing:
        m_log("broker away while ending: " + why);
        close(now);
        return;
    default:
        return;
    }
}

void Publisher::incoming(const BrokerEvent &event)
{
    const SetDecision d = judgeSetMessage(event.text, event.payload, event.retained, m_setTopics);
    using K = SetDecision::Kind;
    if (d.kind == K::NotSet)
        return;
    const std::string at = event.text + " (" + (d.value.empty() ? "no value" : d.value) + ")";
    const std::optional<std::string_view> sent =
        d.value.empty() ? std::nullopt : std::optional<std::string_view>(d.value);
    // Not retained, so that a later subscriber does not take an old outcome for a new one.
    auto answer = [&](bool ok, std::optional<std::string_view> value, const std::string &why) {
        control({d.resultTopic,
                 resultPayload(ok, value, why, isoUtc(std::chrono::system_clock::now())), 1,
                 false});
    };
    // Tested before the writer is called, so nothing is written once the ending has begun.
    if (d.kind == K::Write && m_state != State::Connected) {
        ++m_counts.refused;
        m_log("set " + at + " refused: the publisher is ending");
        answer(false, sent, "the publisher is ending");
        return;
    }
    if (d.kind != K::Write) {
        ++m_counts.refused;
        m_log("set " + at + (d.kind == K::Ignored ? " ignored: " : " refused: ") + d.why);
        answer(false, sent, d.why);
        return;
    }
    const std::string what =
        stationText(d.point.stationNumber()) + ":" + d.point.address.name() + "=" + d.value;
    m_log("write " + what + " from " + event.text);
    // Runs on this thread, so acknowledgements and samples wait until the write returns. A success
    // is answered with the value as written, a refusal with the value as sent.
    const WriteOutcome out = m_writer ? m_writer(d.point, d.value)
                                      : WriteOutcome{false, "writes are not possible here", {}};
    if (out.ok) {
        ++m_counts.writes;
        m_log("write " + what + ": ok");
        answer(true, out.written, {});
    } else {
        ++m_counts.refused;
        m_log("write " + what + " refused: " + out.why);
        answer(false, sent, out.why);
    }
}

void Publisher::sendOffline(SteadyTime now)
{
    m_state = State::Closing;
    m_deadline = now + m_s.closeLimit;
    m_offlineMid = m_conn.publish({statusTopic(m_s.prefix), std::string(kOffline), 1, true});
    if (m_offlineMid <= 0)
        close(now);
}

void Publisher::close(SteadyTime now)
{
    // The backlog file keeps its rows for the next run; what went live from memory is lost.
    storeHeldBack(now);
    m_counts.unsent = 0;
    for (const Entry &e : m_pending)
        m_counts.unsent += !e.done && e.row == 0;
    if (m_backlog)
        m_backlog->setForwarded(m_marked = forwardedUpTo());
    m_state = State::Closed;
    m_conn.disconnect();
}

void Publisher::tick(SteadyTime now)
{
    switch (m_state) {
    case State::Waiting:
        if (now >= m_nextAttempt) {
            m_state = State::Connecting;
            m_conn.connect();
        }
        break;
    case State::Flushing:
        if (now >= m_deadline) {
            m_log("the queue was not flushed within " + secondsText(m_s.flushLimit));
            sendOffline(now);
        }
        break;
    case State::Closing:
        if (now >= m_deadline)
            close(now);
        break;
    default:
        break;
    }
    // The mark (and the removal of what the broker has) at most every markEvery: a transaction
    // of the file each acknowledgement would cost more than the message. A program killed
    // between two sends at most that much again.
    // A message held back that the broker has not acknowledged by now goes into the file: a
    // program killed loses at most that much.
    if (const Entry *e = oldestHeldBack(); e && now - e->taken >= m_s.markEvery && !done())
        storeHeldBack(now);
    if (m_backlog && !done() && (!m_markedAt || now - *m_markedAt >= m_s.markEvery)) {
        const std::int64_t upTo = forwardedUpTo();
        if ((upTo != m_marked || m_backlog->moreToRemove()) && m_backlog->setForwarded(upTo)) {
            m_marked = upTo;
            m_markedAt = now;
        }
    }
    // A file that failed is tried again by the next samples to store. When a whole retry interval
    // has gone by without any (a line whose values stay as they were), the mark is written as it
    // stands instead: else the file would be said to fail long after its space came back. Samples
    // that do come decide by their own append, which a write this small cannot stand for.
    if (m_backlog && !done() && !m_backlogFault.empty() && now >= m_backlogRetry + kBacklogRetry) {
        if (m_backlog->setForwarded(m_marked))
            backlogWritten();
        else
            m_backlogRetry = now;
    }
}

void Publisher::finish(SteadyTime now)
{
    switch (m_state) {
    case State::Connected:
        m_state = State::Flushing;
        m_deadline = now + m_s.flushLimit;
        pump(now);
        return;
    case State::Idle:
        m_state = State::Closed;
        return;
    case State::Connecting:
    case State::Waiting:
        close(now);
        return;
    default:
        return;
    }
}

std::optional<SteadyTime> Publisher::nextDeadline() const
{
    std::optional<SteadyTime> due;
    switch (m_state) {
    case State::Waiting:
        due = m_nextAttempt;
        break;
    case State::Flushing:
    case State::Closing:
        due = m_deadline;
        break;
    default:
        break;
    }
    if (const Entry *e = oldestHeldBack()) {
        const SteadyTime stored = e->taken + m_s.markEvery;
        due = due ? std::min(*due, stored) : stored;
    }
    return due;
}

} // namespace orvane::publish
