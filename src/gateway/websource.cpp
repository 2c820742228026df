#include "gateway/websource.h"

#include "common/station.h"
#include "gateway/gateway.h"
#include "gateway/line.h"
#include "gateway/scaling.h"
#include "store/samplestore.h"

namespace orvane::gateway {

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
            out.push_back(std::move(i));
        }
    });
    return out;
}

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
        s.polling = f.portOpen && f.cycles > 0;
        s.cycleSeconds = std::chrono::duration<double>(f.cycleTime).count();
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

std::vector<web::PointSample> WebSource::history(const std::string &point,
                                                 web::WallTime since) const
{
    std::vector<web::PointSample> out;
    const auto file = m_gateway.recordFile();
    if (!file)
        return out;
    std::optional<std::pair<int, std::string>> key;
    Scaling scaling;
    m_gateway.forEachLine([&](const LineService &l) {
        for (const LinePoint &p : l.points())
            if (!key && pointId(l.config().name, p) == point) {
                key = std::pair(p.topic.station, p.topic.device);
                scaling = p.scaling;
            }
    });
    if (!key)
        return out;
    std::string why;
    // The recorder's rows only: the broker's store and forward keeps its own in the same file.
    const auto store = store::SampleStore::openForReading(*file, why);
    if (!store)
        return out;
    store::Query q;
    q.points = {*key};
    q.since = since;
    q.source = std::string(store::kRecorderSource);
    store->read(
        q,
        [&](const store::StoredSample &r) {
            // The recording keeps raw values; the page shows them scaled.
            std::optional<double> v = r.sample.value;
            if (v && !scaling.identity())
                v = shownOf(*v, scaling);
            out.push_back(
                {point, r.sample.time, v, poll::statusText(r.sample.status, r.sample.nakCode)});
            return true;
        },
        why);
    return out;
}

void WebSource::setListener(web::Listener listener)
{
    std::lock_guard lk(m_listening);
    m_listener = std::move(listener);
}

std::optional<std::string> WebSource::write(const std::string &point, const std::string &value,
                                            std::function<void(const web::WriteOutcome &)> done)
{
    std::optional<std::string> refused = "no such point: " + point;
    m_gateway.forEachLine([&](LineService &l) {
        for (const LinePoint &p : l.points())
            if (refused && pointId(l.config().name, p) == point) {
                const auto r = l.writeShown(p, value, WriteOrigin{"page", {}},
                                            [done](const publish::WriteOutcome &o) {
                                                done({o.ok, o.why});
                                            });
                refused = r ? std::optional(r->text) : std::nullopt;
                return;
            }
    });
    return refused;
}

} // namespace orvane::gateway
