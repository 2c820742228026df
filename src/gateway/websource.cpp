/*
 * Answers the page's questions from the running gateway and passes samples, availability and
 * writes on to one listener. Points, lines and outputs are gathered afresh at each call, while the
 * newest sample of a point is kept here under its id. Lookups by id walk the lines and compare
 * pointId's result, so what it builds must stay the same for feed and lookup. m_lock covers the
 * kept samples, m_listening the listener and its calls. A listener runs on the feeding thread with
 * m_listening held, so it must not call setListener.
 */
#include "gateway/websource.h"

#include "common/station.h"
#include "doors/modbusmap.h"
#include "gateway/gateway.h"
#include "gateway/line.h"
#include "gateway/opcuasource.h"
#include "opcua/addressspace.h"
#include "store/samplestore.h"
#include "store/writeaudit.h"

namespace orvane::gateway {

// The line goes into the id only when the point has no name: D100 of station 1 on line l1 becomes
// l1/01:D100.
std::string pointId(const std::string &line, const LinePoint &point)
{
    if (point.named)
        return point.named->name;
    return line + "/" + stationText(point.topic.station) + ":" + point.topic.device;
}

void WebSource::samples(const LineService &line, std::span<const poll::Sample> samples)
{
    std::vector<web::PointSample> out;
    out.reserve(samples.size());
    for (const poll::Sample &s : samples) {
        const LinePoint *p = line.pointAt(s.station, s.device);
        if (!p)
            continue;
        out.push_back({pointId(line.config().name, *p), s.time, s.value,
                       poll::statusText(s.status, s.nakCode)});
    }
    {
        // This block ends before the listener is called, so a listener may call latest() and will
        // already find these samples there. With two samples of one point in the batch, the later
        // one stays.
        std::lock_guard lk(m_lock);
        for (const web::PointSample &s : out)
            m_latest[s.point] = s;
    }
    std::lock_guard lk(m_listening);
    if (m_listener.samples && !out.empty())
        m_listener.samples(out);
}

void WebSource::availability(const std::string &line, int station, bool online)
{
    std::lock_guard lk(m_listening);
    if (m_listener.availability)
        m_listener.availability(line, station, online);
}

std::vector<web::PointInfo> WebSource::points() const
{
    std::vector<web::PointInfo> out;
    const bool opcua = m_gateway.opcuaFigures().has_value();
    m_gateway.forEachLine([&](const LineService &l) {
        for (const LinePoint &p : l.points()) {
            web::PointInfo i;
            i.id = pointId(l.config().name, p);
            i.line = l.config().name;
            i.station = p.topic.station;
            i.device = p.topic.device;
            i.type = std::string(valueTypeName(p.point.type));
            if (p.named) {
                i.name = p.named->name;
                i.unit = p.named->unit;
                i.writable = p.named->writable;
            }
            i.topic = l.topicOf(p);
            if (const auto m = l.modbusOf(p)) {
                i.modbus = m->text();
                i.modbusPlace =
                    web::ModbusPlace{m->unit, modbus::tableText(m->place), m->place.address};
            }
            if (opcua)
                i.opcua = opcua::nodeIdOf(pointNode(l.config().name, p));
            out.push_back(std::move(i));
        }
    });
    return out;
}

// Returns copies in the order of their ids, which is the map's order; a point that has had no
// sample yet is missing.
std::vector<web::PointSample> WebSource::latest() const
{
    std::lock_guard lk(m_lock);
    std::vector<web::PointSample> out;
    for (const auto &[id, s] : m_latest)
        out.push_back(s);
    return out;
}

std::vector<web::LineState> WebSource::lines() const
{
    std::vector<web::LineState> out;
    m_gateway.forEachLine([&](const LineService &l) {
        const LineFigures f = l.figures();
        web::LineState s;
        s.name = l.config().name;
        s.portOpen = f.portOpen;
        // An open port counts as polling only once a cycle has been counted.
        s.polling = f.portOpen && f.cycles > 0;
        s.cycleSeconds = std::chrono::duration<double>(f.cycleTime).count();
        s.owedAnswersDropped = f.owedAnswersDropped;
        for (const auto &[station, st] : f.stations)
            s.stations.push_back(
                {station, st.online, st.samples, st.timeouts, st.refusals, st.bad});
        for (const auto &[door, d] : l.doorFigures())
            s.doors.push_back({door, d.open, d.accepted, d.refused, d.silent, d.dropped});
        auto seconds = [](LinkTime t) { return std::chrono::duration<double>(t).count(); };
        for (const poll::GroupFigures &g : f.groups)
            s.groups.push_back({g.name, static_cast<std::uint64_t>(g.cycles), seconds(g.lastCycle),
                                seconds(g.lateness), seconds(g.interval)});
        out.push_back(std::move(s));
    });
    return out;
}

// Gathers the recorder, then an entry for each line that publishes, then Sparkplug. An output
// without figures has no entry, rather than one full of zeros.
std::vector<web::OutputState> WebSource::outputs() const
{
    std::vector<web::OutputState> out;
    if (const auto r = m_gateway.recording()) {
        const record::Recorder::Figures f = r->figures();
        web::OutputState o;
        o.name = "record";
        o.queued = static_cast<std::uint64_t>(f.taken);
        o.sent = static_cast<std::uint64_t>(f.stored);
        o.dropped = static_cast<std::uint64_t>(f.dropped);
        // Clamped before the cast, since a waiting count of -1 would otherwise become a huge
        // unsigned number.
        o.backlog = static_cast<std::uint64_t>(std::max(0LL, f.waiting));
        o.fault = r->fault();
        out.push_back(std::move(o));
    }
    m_gateway.forEachLine([&](const LineService &l) {
        const auto f = l.publishFigures();
        if (!f)
            return;
        web::OutputState o;
        o.name = "broker " + l.config().name;
        // Queued: every sample handed to the publisher; the backlog: what waits for the broker
        // now, in memory or in the recording.
        o.queued = f->counts.samples;
        o.sent = f->counts.published;
        o.dropped = f->counts.dropped + f->counts.rejected + f->counts.unsent;
        o.unstored = f->counts.unstored;
        o.backlog = f->queued;
        // The prefix tells the faults of several lines' brokers apart. An empty fault stays empty,
        // as the prefix alone would look like a fault.
        o.fault = f->fault.empty() ? std::string() : "broker " + l.config().name + ": " + f->fault;
        out.push_back(std::move(o));
    });
    if (const auto f = m_gateway.sparkplugFigures()) {
        // Messages handed to the broker (births, deaths and data); dropped: readings that found
        // no session to go out in, or that the primary host's hold had no room for.
        web::OutputState o;
        o.name = "sparkplug";
        o.queued = f->counts.messages;
        o.sent = f->counts.messages;
        o.dropped = f->counts.unsent + f->counts.dropped;
        out.push_back(std::move(o));
    }
    return out;
}

std::optional<web::OpcuaState> WebSource::opcua() const
{
    const auto f = m_gateway.opcuaFigures();
    if (!f)
        return std::nullopt;
    web::OpcuaState o;
    o.serving = f->connected && f->port > 0;
    o.sessions = f->sessions;
    o.subscriptions = f->subscriptions;
    o.memoryBytes = f->rss;
    o.restarts = f->restarts;
    o.loginsRefused = f->loginsRefused;
    o.badLines = f->badLines;
    o.writes = f->writes;
    return o;
}

// Three results to keep apart: the rows; an empty list when nothing is recorded or no line has the
// point; and no list at all when the recording could not be opened or read.
std::optional<std::vector<web::PointSample>>
WebSource::history(const std::string &point, web::WallTime since, std::string &why) const
{
    std::vector<web::PointSample> out;
    const auto file = m_gateway.recordFile();
    if (!file)
        return out;
    std::optional<std::pair<int, std::string>> key;
    // The recording is asked by station and device, so the id is first turned back into that pair.
    // The walk is not cut short at a match; the test of key keeps the first one.
    m_gateway.forEachLine([&](const LineService &l) {
        for (const LinePoint &p : l.points())
            if (!key && pointId(l.config().name, p) == point) {
                key = std::pair(p.topic.station, p.topic.device);
            }
    });
    if (!key)
        return out;
    // The recorder's rows only: the broker's store and forward keeps its own in the same file.
    const auto store = store::SampleStore::openForReading(*file, why);
    if (!store)
        return std::nullopt;
    store::Query q;
    q.points = {*key};
    q.since = since;
    q.source = std::string(store::kRecorderSource);
    const bool read = store->read(
        q,
        [&](const store::StoredSample &r) {
            // The recording keeps the shown values, as the line's scaling left them.
            out.push_back({point, r.sample.time, r.sample.value,
                           poll::statusText(r.sample.status, r.sample.nakCode)});
            return true;
        },
        why);
    // Rows collected before the read failed are thrown away, so that part of a history is not
    // taken for the whole.
    if (!read)
        return std::nullopt;
    return out;
}

// Waits for a listener call in progress before the swap. The new listener may leave functions
// empty, as each is tested before it is called.
void WebSource::setListener(web::Listener listener)
{
    std::lock_guard lk(m_listening);
    m_listener = std::move(listener);
}

std::optional<std::vector<web::WriteEntry>>
WebSource::writesOf(const std::string &point, std::size_t last, std::string &why) const
{
    std::vector<web::WriteEntry> out;
    const auto file = m_gateway.recordFile();
    std::optional<store::WriteAudit::Query> q;
    m_gateway.forEachLine([&](const LineService &l) {
        for (const LinePoint &p : l.points())
            if (!q && pointId(l.config().name, p) == point) {
                q.emplace();
                q->line = l.config().name;
                q->station = p.topic.station;
                q->device = p.topic.device;
                q->lastRows = static_cast<std::int64_t>(last);
            }
    });
    // A missing recording and an unknown point both give an empty list, not a failure, and leave
    // why untouched.
    if (!file || !q)
        return out;
    const auto audit = store::WriteAudit::openForReading(*file, why);
    if (!audit)
        return std::nullopt;
    if (!audit->read(
            *q,
            [&](const store::WriteRow &r) {
                out.push_back(
                    {r.asked, r.door, r.who, r.line, r.station, r.device, r.value, r.outcome});
                return true;
            },
            why))
        return std::nullopt;
    return out;
}

// Runs on the thread that reports the write, which for a refusal is the one that asked. A listener
// should therefore not start a write itself: the refusal could come back here while m_listening is
// still held.
void WebSource::written(const WriteRecord &r)
{
    std::lock_guard lk(m_listening);
    if (m_listener.write)
        m_listener.write({r.asked, r.origin.door, r.origin.who, r.line, r.station, r.device,
                          r.value, r.outcome});
}

// For a write turned down before it got to a line. The point's line is told all the same, with the
// station and device in place of the id.
void WebSource::writeRefused(const std::string &point, const std::string &value,
                             const std::string &who, const std::string &why)
{
    m_gateway.forEachLine([&](LineService &l) {
        for (const LinePoint &p : l.points())
            if (pointId(l.config().name, p) == point)
                l.refusedElsewhere(WriteOrigin{"page", who}, p.topic.station, p.topic.device, value,
                                   WriteRefusal{WriteRefusal::Kind::Role, why});
    });
}

// Returning nothing means that the line took the write, not that it succeeded: the outcome comes
// through done, which may run after this has returned. A returned text is the reason for a
// refusal.
std::optional<std::string> WebSource::write(const std::string &point, const std::string &value,
                                            const std::string &who,
                                            std::function<void(const web::WriteOutcome &)> done)
{
    // Starts as the answer for an unknown point and is replaced by the line's own. It also guards
    // the loop: once a line has accepted, it is empty and no further point is tried, so one
    // request is not sent twice.
    std::optional<std::string> refused = "no such point: " + point;
    bool found = false;
    m_gateway.forEachLine([&](LineService &l) {
        for (const LinePoint &p : l.points())
            if (refused && pointId(l.config().name, p) == point) {
                found = true;
                const auto r = l.writeShown(p, value, WriteOrigin{"page", who},
                                            [done](const publish::WriteOutcome &o) {
                                                done({o.ok, o.why});
                                            });
                refused = r ? std::optional(r->text) : std::nullopt;
                return;
            }
    });
    // found separates the two refusals: one from writeShown already went through a line, while an
    // id that matched nothing has no line or address and goes to the gateway as it was given.
    if (refused && !found)
        m_gateway.refusedWrite(WriteOrigin{"page", who}, point, value,
                               WriteRefusal{WriteRefusal::Kind::NoSuchPoint, *refused});
    return refused;
}

} // namespace orvane::gateway
