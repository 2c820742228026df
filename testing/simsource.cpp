/*
 * Polls the points of one serial line on a thread of its own and serves the samples through the
 * web::Source interface. start() parses the points, launches the thread and blocks until run()
 * reports the port open or a reason why not. The thread then alternates queued writes with poll
 * cycles until stop(). Each cycle's samples go into the latest values, the history and the station
 * counts under m_mutex, which the methods reading these take while they copy. The listener is
 * called afterwards, under a mutex of its own. write() only queues an errand; its outcome comes
 * later through a callback.
 */
#include "simsource.h"

#include "actions/requests.h"
#include "common/numbers.h"
#include "common/station.h"
#include "link/linkclock.h"
#include "link/qtcommport.h"
#include "poll/planner.h"
#include "poll/poller.h"
#include "poll/writeplanner.h"

#include <algorithm>
#include <cstdio>

namespace orvane::test {

namespace {

// run() finds a sample's point by this text, idOf() builds the id of an unnamed point from it and
// write() has it parsed as a point run, so a change of its form touches all three.
std::string key(int station, const std::string &device)
{
    return stationText(station) + ":" + device;
}

// Empty text belongs to Ack alone; every other kind of reply gives a reason to show.
std::string answerText(const Reply &reply)
{
    switch (reply.kind) {
    case Reply::Kind::Ack:
        return {};
    case Reply::Kind::Nak:
        return "the station refused it (" + stationText(reply.nakCode) + ")";
    case Reply::Kind::NoAnswer:
        return "the station did not answer";
    default:
        return "the station's reply was not the answer";
    }
}

} // namespace

SimSource::SimSource(std::string device, std::vector<Point> points, std::string line)
    : m_device(std::move(device)), m_points(std::move(points)), m_line(std::move(line))
{
}

SimSource::~SimSource()
{
    stop();
}

// Samples, history and recording faults are stored under this id. Two points given the same name
// would therefore share one history.
std::string SimSource::idOf(const Point &p) const
{
    return p.name.empty() ? m_line + "/" + key(p.station, p.device) : p.name;
}

bool SimSource::start(std::string &why)
{
    std::vector<poll::PointRun> runs;
    for (const Point &p : m_points) {
        const auto run = poll::parsePointRun(stationText(p.station) + ":" + p.device +
                                                 ":1:" + std::string(valueTypeName(p.type)),
                                             "00", why);
        if (!run)
            return false;
        runs.push_back(*run);
        // The entry is made before polling begins, so lines() lists a station even before its
        // first sample.
        m_stations[p.station].station = p.station;
    }
    m_pollPoints = poll::pointsOf(runs);
    // The promise lives on this stack and the thread holds a reference to it, so start() must not
    // return before run() has answered. An empty text means the port is open.
    std::promise<std::string> opened;
    auto result = opened.get_future();
    m_thread.reset(QThread::create([this, &opened] { run(opened); }));
    m_thread->start();
    why = result.get();
    if (!why.empty()) {
        // run() returns right after reporting a failure, so this wait is short.
        m_thread->wait();
        return false;
    }
    return true;
}

// The flag is set before the queue is closed, so the loop ends at its next check, after any cycle
// under way. The flag stays set: a start() after this would open the port and leave the loop at
// once.
void SimSource::stop()
{
    m_stop = true;
    m_errands.close();
    if (m_thread)
        m_thread->wait();
}

// Every path must set opened exactly once, or start() would block for good.
void SimSource::run(std::promise<std::string> &opened)
{
    // The port is made and used on this thread alone: Qt Serial Port is used without an event
    // loop, with blocking waits.
    QtCommPort port;
    port.setDevicePath(m_device);
    SteadyLinkClock clock;
    Link link(port, clock);
    std::string why;
    const auto plan = poll::plan(m_pollPoints, link.protocol(), why);
    if (!plan) {
        opened.set_value(why);
        return;
    }
    try {
        port.setSettings("9600,N,8,1");
        port.setPortOpen(true);
    } catch (const PortError &e) {
        opened.set_value(e.what());
        return;
    }
    // Both flags are set before start() is released, so its caller already sees the line open and
    // polling.
    m_portOpen = true;
    m_polling = true;
    opened.set_value({});
    // Samples carry a station and a device but no name, so this table leads them back to the ids.
    std::map<std::string, std::string> ids;
    for (const Point &p : m_points)
        ids[key(p.station, p.device)] = idOf(p);
    poll::Poller poller(link, *plan);
    while (!m_stop) {
        try {
            // A write queued during a cycle waits for that cycle to end and goes out before the
            // next one.
            while (auto errand = m_errands.take())
                poll::serve(link, *errand);
            const auto begun = std::chrono::steady_clock::now();
            const poll::Cycle cycle = poller.cycle();
            // Taken once after the cycle, so all reads kept from it carry the same time.
            const auto read = std::chrono::system_clock::now();
            std::vector<web::PointSample> samples;
            std::vector<std::pair<int, bool>> changed;
            {
                std::lock_guard lock(m_mutex);
                m_cycleSeconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
                std::map<int, bool> answered;
                for (const poll::Sample &s : cycle.samples) {
                    web::PointSample out{ids[key(s.station, s.device)], s.time, s.value,
                                         poll::statusText(s.status, s.nakCode)};
                    web::StationState &st = m_stations[s.station];
                    ++st.samples;
                    st.timeouts += s.status == poll::SampleStatus::TimedOut;
                    st.refusals += s.status == poll::SampleStatus::Refused;
                    st.badReplies += s.status == poll::SampleStatus::Bad;
                    // One sample other than a timeout shows the station is there, even a refusal.
                    // Timed out, refused, timed out gives false, true, true: online.
                    answered[s.station] |= s.status != poll::SampleStatus::TimedOut;
                    m_latest[out.point] = out;
                    auto &h = m_history[out.point];
                    h.push_back(out);
                    // Age is measured from the new sample, not from the clock. With a span of one
                    // hour, a sample of 12:00 drops those before 11:00 and keeps one of exactly
                    // 11:00.
                    while (!h.empty() && h.front().time < s.time - m_historySpan.load())
                        h.pop_front();
                    if (m_keepReads)
                        m_reads.push_back({read, out.point, out.value});
                    // Moved last, as the latest value, the history and the kept reads all copy
                    // from it first.
                    samples.push_back(std::move(out));
                }
                for (const auto &[station, any] : answered) {
                    web::StationState &st = m_stations[station];
                    // Only a change of state is passed on, so the listener is not told the same
                    // thing every cycle.
                    if (st.online != any) {
                        st.online = any;
                        changed.emplace_back(station, any);
                    }
                }
            }
            ++m_cycles;
            // m_mutex is free by now, so a listener may call latest() or lines(). It must not call
            // setListener(), which would wait for the mutex held here.
            std::lock_guard lock(m_listenerMutex);
            if (m_listener.samples)
                m_listener.samples(samples);
            if (m_listener.availability)
                for (const auto &[station, online] : changed)
                    m_listener.availability(m_line, station, online);
        } catch (const PortError &) {
            // An exception out of the cycle skips the storing above, so no partial cycle is kept.
            // The pause keeps a dead port from spinning the loop.
            m_portOpen = false;
            m_polling = false;
            m_errands.waitFor(std::chrono::milliseconds(100));
        }
    }
    m_polling = false;
}

void SimSource::record(const web::PointSample &sample)
{
    std::lock_guard lock(m_mutex);
    auto &h = m_history[sample.point];
    // Keeps the history in time order, which the trimming from the front in run() relies on. A
    // sample of an equal time goes after those present: 20 put into 10, 20, 30 lands just before
    // 30.
    h.insert(std::upper_bound(h.begin(), h.end(), sample,
                              [](const auto &a, const auto &b) { return a.time < b.time; }),
             sample);
}

std::vector<SimSource::Read> SimSource::reads() const
{
    std::lock_guard lock(m_mutex);
    return m_reads;
}

std::vector<web::PointInfo> SimSource::points() const
{
    // No lock is taken, since m_points does not change after construction.
    std::vector<web::PointInfo> out;
    for (const Point &p : m_points)
        out.push_back({idOf(p), p.name, m_line, p.station, p.device,
                       std::string(valueTypeName(p.type)), p.unit, p.writable, p.topic, p.modbus,
                       p.opcua, p.modbusPlace});
    return out;
}

// Points without a sample yet are left out; the rest come in the order of their ids.
std::vector<web::PointSample> SimSource::latest() const
{
    std::lock_guard lock(m_mutex);
    std::vector<web::PointSample> out;
    for (const auto &[id, s] : m_latest)
        out.push_back(s);
    return out;
}

std::vector<web::LineState> SimSource::lines() const
{
    std::lock_guard lock(m_mutex);
    web::LineState l{m_line, m_portOpen, m_polling, m_cycleSeconds, {}, {}, {}, 0};
    for (const auto &[n, s] : m_stations)
        l.stations.push_back(s);
    return {l};
}

std::vector<web::OutputState> SimSource::outputs() const
{
    // No outputs of its own: the recording is the history kept here.
    return {};
}

std::optional<std::vector<web::PointSample>>
SimSource::history(const std::string &point, web::WallTime since, std::string &why) const
{
    // An unknown point gives an empty list; nullopt is kept for a recording fault.
    std::lock_guard lock(m_mutex);
    if (const auto fault = m_recordFaults.find(point); fault != m_recordFaults.end()) {
        why = fault->second;
        return std::nullopt;
    }
    std::vector<web::PointSample> out;
    const auto h = m_history.find(point);
    if (h != m_history.end())
        for (const auto &s : h->second)
            if (s.time >= since)
                out.push_back(s);
    return out;
}

void SimSource::setRecordFault(const std::string &point, std::string why)
{
    std::lock_guard lock(m_mutex);
    if (why.empty())
        m_recordFaults.erase(point);
    else
        m_recordFaults[point] = std::move(why);
}

std::optional<std::vector<web::WriteEntry>> SimSource::writesOf(const std::string &point,
                                                                std::size_t, std::string &why) const
{
    std::lock_guard lock(m_mutex);
    const auto fault = m_recordFaults.find(point);
    if (fault == m_recordFaults.end())
        return std::vector<web::WriteEntry>{};
    why = fault->second;
    return std::nullopt;
}

void SimSource::setListener(web::Listener listener)
{
    // Waits out a callback in progress, so the old listener is not called again once this returns.
    std::lock_guard lock(m_listenerMutex);
    m_listener = std::move(listener);
}

// A returned text means nothing was queued and done is not called. nullopt means the errand was
// queued and its outcome comes through done.
std::optional<std::string> SimSource::write(const std::string &point, const std::string &value,
                                            const std::string &,
                                            std::function<void(const web::WriteOutcome &)> done)
{
    const Point *p = nullptr;
    for (const Point &candidate : m_points)
        if (idOf(candidate) == point)
            p = &candidate;
    if (!p || !p->writable)
        return "'" + point + "' is not a writable point";
    std::string why;
    // The run is parsed without a type, so the point's own type is set on the target below, before
    // the write is planned.
    const auto run = poll::parsePointRun(key(p->station, p->device), "00", why);
    if (!run)
        return why;
    const std::string st = stationText(p->station);
    poll::Point target = poll::pointsOf({*run}).front();
    target.type = p->type;
    const auto typed = parseTypedValue(p->type, value, why);
    if (!typed)
        return why;
    const auto plan = poll::planWrite(target, *typed, why);
    if (!plan)
        return why;
    const std::string body = plan->requests.front().body;
    poll::Errand errand;
    errand.station = st;
    errand.body = body;
    errand.changesPlc = true;
    errand.origin = "web";
    // done is captured by copy because the answer comes after write() has returned.
    errand.done = [done](const Reply &reply) {
        done(web::WriteOutcome{reply.kind == Reply::Kind::Ack, answerText(reply)});
    };
    if (!m_errands.push(std::move(errand)))
        return "the line is not taking writes";
    return std::nullopt;
}

} // namespace orvane::test
