/*
 * Runs one PLC line: it polls the planned points on a thread of its own and lets other threads
 * read, write and look at them meanwhile. make() checks the settings, lays out the points and
 * joins the first stages; start() opens the doors, joins the remaining outputs and starts the
 * thread last. Samples enter at take(), set the station's availability, then pass through scaling
 * and on to the outputs, some behind a change rule. Writes, single reads and type reads go the
 * other way, as errands on one queue that the run loop serves between polls. m_lock guards what
 * both sides touch, such as figures, models and last shown values, while m_points stays as make()
 * left it.
 */
#include "gateway/line.h"

#include "actions/requests.h"
#include "common/station.h"
#include "common/valuetype.h"
#include "doors/modbusserver.h"
#include "doors/share.h"
#include "link/exchange.h"
#include "link/netcommport.h"
#include "poll/poller.h"
#include "poll/runloop.h"
#include "publish/payload.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <numeric>

namespace orvane::gateway {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The least time a write from the broker waits for its outcome before it is told as failed.
constexpr auto kWriteWaitAtLeast = 10s;
// The publisher's connection to the recording holds only what the broker has not acknowledged
// yet: the pages it keeps in memory are bounded well below SQLite's 2 MB, for each line.
constexpr int kBacklogCacheKiB = 256;

// The audit's words for a reply to a write. A write is confirmed by Ack alone, so a reply that
// carries data falls to the default and reads "no acknowledgement".
std::string answerOutcome(const Reply &r)
{
    switch (r.kind) {
    case Reply::Kind::Ack:
        return "ok";
    case Reply::Kind::Nak:
        return "nak " + stationText(r.nakCode);
    case Reply::Kind::NoAnswer:
        return "no answer";
    default:
        return "no acknowledgement";
    }
}

} // namespace

// Turns a value as shown to users into the request that writes it. Two steps can refuse:
// rawValueOf() fills in the refusal itself, while planWrite() gives a reason in words, wrapped
// here as NotWritable. On nullopt the refusal tells why.
std::optional<poll::WritePlan> planShownWrite(const LinePoint &lp, std::string_view text,
                                              device::Series series, const wire::Protocol &protocol,
                                              WriteRefusal &refusal)
{
    const poll::Point &p = lp.point;
    const auto value = rawValueOf(text, lp.scaling, p.type, refusal);
    if (!value)
        return std::nullopt;
    std::string why;
    auto plan = poll::planWrite(p, *value, why, series, protocol);
    if (!plan)
        refusal = {WriteRefusal::Kind::NotWritable, why};
    return plan;
}

// Builds a line that is ready for start(), or returns null with the reason. No port is opened and
// no thread runs yet, so a bad set-up costs nothing but the object.
std::unique_ptr<LineService> LineService::make(LineConfig config, LineOutputs outputs, Log log,
                                               std::string &why)
{
    // The config is moved into the line first and read through c from there on: each LinePoint
    // keeps a pointer to its NamedPoint, which has to lie in the line's own m_config and not in
    // the argument.
    std::unique_ptr<LineService> l(new LineService(std::move(config), std::move(outputs), log));
    const LineConfig &c = l->m_config;
    std::vector<poll::PointRun> runs = c.runs;
    for (const NamedPoint &n : c.points)
        runs.push_back(n.run);
    for (const GroupConfig &g : c.groups)
        runs.insert(runs.end(), g.runs.begin(), g.runs.end());
    // One plan over the line's own runs, the named points and the groups together. It checks them
    // all and gives the list of points and stations; what is polled comes from pollGroups() below.
    auto plan = poll::plan(poll::pointsOf(runs), c.protocol, why, c.series);
    if (!plan) {
        why = "line " + c.name + ": " + why;
        return nullptr;
    }
    auto groups = pollGroups(c, why);
    if (!groups)
        return nullptr;
    l->m_groups = std::move(*groups);
    // When all points sit in groups, the first poll group is empty and would not stand for the
    // line's cycle, so the next one does. cycleEnd() counts cycles by this index.
    if (l->m_groups.front().plan.points.empty() && l->m_groups.size() > 1)
        l->m_cycleGroup = 1;
    // Noted now because run() moves m_groups into the run loop, after which the plans can no
    // longer be asked whether they hold points.
    for (const poll::PollGroup &g : l->m_groups)
        l->m_groupPolls.push_back(!g.plan.points.empty());
    // The stations in order of their first request, each once; allOffline() walks this list.
    // Requests for stations 0, 0, 2, 0 give 0, 2.
    for (const poll::PlannedRequest &r : plan->requests) {
        std::string unused;
        if (const auto s = parseStation(r.station, unused, HexLetters::Upper);
            s && std::find(l->m_stations.begin(), l->m_stations.end(), *s) == l->m_stations.end())
            l->m_stations.push_back(*s);
    }
    // Points keep the plan's order, and their index is the key to m_lastShown and m_byDevice. The
    // vector is not changed after make(), which is what lets pointAt() hand out plain pointers
    // into it.
    l->m_points.reserve(plan->points.size());
    for (const poll::Point &p : plan->points) {
        LinePoint lp;
        lp.point = p;
        // A name belongs to the first point of its run. The loop goes on after a match, so when
        // two names stand for the same point, the later one in the config wins.
        for (const NamedPoint &n : c.points) {
            const auto named = poll::pointsOf({n.run});
            if (!named.empty() && named.front() == p)
                lp.named = &n;
        }
        if (lp.named)
            lp.scaling = scalingOf(lp.named->scale, lp.named->offset, p.type);
        TopicPoint &t = lp.topic;
        t.line = c.name;
        t.station = p.stationNumber();
        t.device = p.address.name();
        t.bit = p.type == poll::ValueType::Bit;
        if (lp.named) {
            t.name = lp.named->name;
            t.unit = lp.named->unit;
            t.writable = lp.named->writable;
            t.scale = lp.named->scale;
        }
        // The shown range: the raw type's ends through the scale.
        const ValueRange range = valueRange(p.type);
        // A negative scale turns the range round: with a scale of -1 and no offset, raw 0 to 100
        // is shown as 0 to -100, so the ends are sorted before they become min and max.
        const double a = shownOf(range.low, lp.scaling), b = shownOf(range.high, lp.scaling);
        t.min = std::min(a, b);
        t.max = std::max(a, b);
        l->m_points.push_back(std::move(lp));
    }
    // An index of the points sorted by station, then by device name as text, for the binary search
    // in indexAt(). Points (1, D10), (0, D5), (0, D10) give the order 2, 1, 0, since "D10" sorts
    // before "D5" as text. The points themselves are not moved.
    l->m_byDevice.resize(l->m_points.size());
    std::iota(l->m_byDevice.begin(), l->m_byDevice.end(), std::size_t(0));
    std::stable_sort(l->m_byDevice.begin(), l->m_byDevice.end(), [&](std::size_t a, std::size_t b) {
        const TopicPoint &x = l->m_points[a].topic, &y = l->m_points[b].topic;
        return std::tie(x.station, x.device) < std::tie(y.station, y.device);
    });
    // One slot for each point, empty until its first value has come. This has to be in place, like
    // the index above, before samples can flow through the pipeline.
    l->m_lastShown.assign(l->m_points.size(), std::nullopt);
    l->buildPipeline();
    return l;
}

// Samples from the run loop: scaled once, then for each output its change rule, then the output.
// The broker's stage is joined in start(), once the publisher is made.
void LineService::buildPipeline()
{
    // The scaling is looked up by station and device for the stage; a device the line does not
    // have gives null. The pointer stays good because m_points does not change any more.
    m_scale = std::make_unique<ScaleStage>([this](int station, const std::string &device) {
        const LinePoint *p = pointAt(station, device);
        return p ? &p->scaling : nullptr;
    });
    // Remembers each point's latest shown value, which the audit gives as the value before a
    // write. It hangs directly on the scaling, with no change rule between. A sample without a
    // value, such as a timeout, leaves the former value standing.
    m_lastShownSink = std::make_unique<SinkStage>([this](std::span<const poll::Sample> shown) {
        std::lock_guard lk(m_lock);
        for (const poll::Sample &s : shown)
            if (s.value)
                if (const auto i = indexAt(s.station, s.device))
                    m_lastShown[*i] = s.value;
    });
    m_scale->to(*m_lastShownSink);
    if (m_out.record) {
        // The lambda holds its own share of the recording, so the output lives at least as long as
        // this stage. The samples are copied because the span is just a view of them.
        m_recordSink = std::make_unique<SinkStage>(
            [record = m_out.record](std::span<const poll::Sample> samples) {
                record->push(std::vector<poll::Sample>(samples.begin(), samples.end()));
            });
        const RecordConfig &rc = m_out.record->config();
        // With onChange the recording sits behind a change stage of its own, so its heartbeat does
        // not affect what the broker gets; otherwise it takes the scaled samples as they come.
        if (rc.onChange) {
            m_recordChanges =
                std::make_unique<ChangeStage>(heartbeatOf(rc.heartbeat), deadbandOf());
            m_scale->to(*m_recordChanges);
            m_recordChanges->to(*m_recordSink);
        } else {
            m_scale->to(*m_recordSink);
        }
    }
}

// Seconds from the config to the milliseconds the change stage takes: 30 s becomes 30000 ms. No
// heartbeat stays no heartbeat and does not become zero.
std::optional<std::chrono::milliseconds>
LineService::heartbeatOf(const std::optional<std::chrono::seconds> &heartbeat)
{
    if (!heartbeat)
        return std::nullopt;
    return std::chrono::milliseconds(*heartbeat);
}

// The deadband of a point by station and device, 0.0 for a point without a name. The change stages
// sit after the scaling, so the deadband is compared in shown units: 0.5 means half a degree, not
// half a raw count.
ChangeStage::DeadbandOf LineService::deadbandOf() const
{
    return [this](int station, const std::string &device) {
        const LinePoint *p = pointAt(station, device);
        return p && p->named ? p->named->deadband : 0.0;
    };
}

// The line's doors: the shared line and the Modbus servers, each queueing its clients' requests
// on the line's errand queue.
struct LineService::Doors {
    std::unique_ptr<doors::ShareServer> share;
    std::vector<std::unique_ptr<modbus::Server>> modbus;
    // Stops the doors but keeps the objects, so their ports and figures can still be asked for
    // afterwards. It can be reached twice, as when start() fails and the destructor then asks
    // again.
    void stop()
    {
        if (share)
            share->stop();
        for (auto &m : modbus)
            m->stop();
    }
};

// m_doors exists from the start, though still without servers, so sharePort(), modbusPorts() and
// requestStop() can use it without a check before start() was called.
LineService::LineService(LineConfig config, LineOutputs outputs, Log log)
    : m_config(std::move(config)), m_out(std::move(outputs)), m_log(std::move(log)),
      m_doors(std::make_unique<Doors>())
{
}

// The order matters: the line's thread must have ended before the outputs it feeds go away. The
// publisher calls write() and holds a bare pointer to m_backlog, so it is destroyed here, while
// the members it uses are still there. A line that was never started has no thread to wait for.
LineService::~LineService()
{
    requestStop();
    if (m_thread)
        m_thread->wait();
    m_doors.reset();
    m_publish.reset();
}

// Returns 0 without a share. The port comes from the server itself and not from the config, as the
// file may leave the choice open.
int LineService::sharePort() const
{
    return m_doors->share ? m_doors->share->port() : 0;
}

std::vector<int> LineService::modbusPorts() const
{
    std::vector<int> ports;
    for (const auto &m : m_doors->modbus)
        ports.push_back(m->port());
    return ports;
}

// Server i belongs to entry i of m_out.modbus: start() adds them in that order and gives up at the
// first that fails, so the two lists keep step.
std::vector<std::pair<std::string, doors::DoorFigures>> LineService::doorFigures() const
{
    std::vector<std::pair<std::string, doors::DoorFigures>> out;
    if (m_doors->share)
        out.emplace_back("share", m_doors->share->figures());
    for (std::size_t i = 0; i < m_doors->modbus.size(); ++i) {
        // Named by the port it listens on, also when the file asked for any free one.
        Endpoint listen = m_out.modbus.at(i).listen;
        listen.port = m_doors->modbus[i]->port();
        out.emplace_back("modbus " + listen.text(), m_doors->modbus[i]->figures());
    }
    return out;
}

// A binary search over m_byDevice, which must compare just as the sort in make() does.
// lower_bound() gives the first entry not below the key, which may be a neighbour, so station and
// device are compared once more. An unknown device gives nullopt.
std::optional<std::size_t> LineService::indexAt(int station, std::string_view device) const
{
    const auto it =
        std::lower_bound(m_byDevice.begin(), m_byDevice.end(), std::pair(station, device),
                         [&](std::size_t i, const std::pair<int, std::string_view> &key) {
                             const TopicPoint &t = m_points[i].topic;
                             return std::pair<int, std::string_view>(t.station, t.device) < key;
                         });
    if (it == m_byDevice.end() || m_points[*it].topic.station != station ||
        m_points[*it].topic.device != device)
        return std::nullopt;
    return *it;
}

// The pointer is into m_points, so callers can get the index back by subtracting m_points.data().
// It is null for an unknown device.
const LinePoint *LineService::pointAt(int station, std::string_view device) const
{
    const auto i = indexAt(station, device);
    return i ? &m_points[*i] : nullptr;
}

// Opens what can fail first, the doors' ports, and returns false with the reason before a
// publisher or a thread exists; doors already open are stopped again. The thread comes last, since
// all stages must be joined before the first sample.
bool LineService::start(std::string &why)
{
    const std::string name = "line " + m_config.name;
    if (m_config.share) {
        doors::ShareOptions o;
        o.door.host = m_config.share->host;
        o.door.port = m_config.share->port;
        o.door.idleTimeout = m_config.shareIdle;
        o.writes = m_config.shareWrites;
        o.replyLimit = m_config.timeout;
        // Every write through the share is a record of the audit: its device and data are the
        // request's own, as the client framed it.
        o.onWrite = [this](const doors::ShareWrite &w) {
            if (!m_writeHook)
                return;
            std::string why;
            // The station is read from the head of the body as the client sent it; one that cannot
            // be parsed is recorded as -1, so the write is still in the audit.
            WriteRecord r =
                doorRecord("share", w.peer, w.asked, w.answered,
                           parseStation(w.body.substr(0, wire::kStationField), why).value_or(-1));
            // After the station, the PC number, the command and the wait digit.
            constexpr std::size_t kHead = wire::kStationField + 2 + 2 + 1;
            // The device column gets the two command characters and the value everything after the
            // wait digit. With a two-character station field the head is 7 long, so
            // "05FFWW0D0100011234" gives "WW" and "D0100011234". A body no longer than the head
            // gives an empty value.
            r.device = w.body.substr(wire::kStationField + 2, 2);
            r.value = w.body.size() > kHead ? w.body.substr(kHead) : std::string();
            // With a reply the request went out, so its words and the PLC's answer are recorded.
            // Without one it was refused at the door and the words stay empty.
            if (w.reply) {
                r.words = w.body;
                r.outcome = answerOutcome(*w.reply);
            } else {
                r.outcome = "refused: " + w.refused;
            }
            m_writeHook(r);
        };
        m_doors->share = std::make_unique<doors::ShareServer>(
            name, m_config.series, m_config.protocol, m_errands, o, m_log);
        if (!m_doors->share->start(why)) {
            why = name + ": share " + m_config.share->text() + ": " + why;
            m_doors->stop();
            return false;
        }
    }
    for (const ModbusConfig &c : m_out.modbus) {
        modbus::ServerOptions o;
        o.door.host = c.listen.host;
        o.door.port = c.listen.port;
        o.door.maxClients = static_cast<std::size_t>(c.maxClients);
        o.door.idleTimeout = c.idle;
        o.writable = modbus::Writable(c.writable);
        o.frameLimit = m_config.timeout;
        // Every Modbus write is a record of the audit, as the other doors' writes are.
        o.onWrite = [this](const modbus::WriteSeen &w) {
            if (!m_writeHook)
                return;
            WriteRecord r =
                doorRecord("modbus", w.peer, w.asked, w.answered, w.station.value_or(-1));
            r.device = w.devices;
            r.value = w.values;
            r.words = w.words;
            // Looked up by the exact device name, so the value before is known when the text names
            // a single polled point. Station -1 or a text for several devices finds nothing and
            // leaves it empty.
            r.before = lastShownOf(r.station, w.devices);
            r.outcome = w.outcome;
            m_writeHook(r);
        };
        auto server = std::make_unique<modbus::Server>(name, m_config.series, m_config.protocol,
                                                       m_errands, o, m_log);
        // A server joins m_doors after it has started, so one that fails here is just destroyed,
        // and the share and the earlier servers are stopped through m_doors.
        if (!server->start(why)) {
            why = name + ": modbus " + c.listen.text() + ": " + why;
            m_doors->stop();
            return false;
        }
        m_doors->modbus.push_back(std::move(server));
    }
    if (m_out.publish) {
        const PublishConfig &pc = *m_out.publish;
        // Every named point has a set topic: one that is not writable is answered "not
        // writable" by the write path, never left without an answer.
        std::vector<poll::Point> settable;
        for (const LinePoint &p : m_points)
            if (p.named)
                settable.push_back(p.point);
        const std::string prefix = pc.topic;
        // A point of the line has its topic by name or device; another device still gets one under
        // the line's prefix. The prefix is captured by value, as the publisher keeps this function
        // after start() returns.
        auto topicOf = [this, prefix](int station, std::string_view device) {
            if (const LinePoint *p = pointAt(station, device))
                return this->topicOf(*p);
            return publish::pointTopic(linePrefix(prefix, m_config.name), station, device);
        };
        auto unitOf = [this](int station, std::string_view device) -> std::optional<std::string> {
            const LinePoint *p = pointAt(station, device);
            if (!p || !p->named || p->named->unit.empty())
                return std::nullopt;
            return p->named->unit;
        };
        // Store and forward through the recording: what the broker has not acknowledged is in
        // the file and goes out from there after a restart.
        if (m_out.record) {
            std::string why;
            // A backlog that cannot be opened does not stop the line: it is logged and the
            // publisher gets a null pointer. The limit is widened to 64 bits before the
            // multiplication, since 3000 MB is 3,000,000,000 bytes, more than a signed 32-bit
            // number holds.
            m_backlog = publish::Backlog::open(
                m_out.record->config().file, pc.broker + " " + linePrefix(prefix, m_config.name),
                why, {std::uint64_t(pc.backlogMaxMb) * 1000 * 1000, true, kBacklogCacheKiB});
            if (!m_backlog)
                m_log("line " + m_config.name + ": publish: no store and forward: " + why);
        }
        // The publisher gets bare pointers and callbacks into this line, write() among them, and
        // so must not outlive it; the destructor sees to that.
        m_publish = std::make_unique<PublishOutput>(
            pc, m_config.name, topicOf, unitOf, std::move(settable),
            [this](const poll::Point &point, const std::string &v) { return write(point, v); },
            m_backlog.get(), m_log);
    }
    if (m_publish) {
        poll::Consumer &broker = m_publish->consumer();
        // With everySample the broker takes the scaled samples directly. Otherwise they pass a
        // change stage with the publisher's own heartbeat, apart from the recording's.
        if (m_out.publish->everySample) {
            m_scale->to(broker);
        } else {
            m_publishChanges =
                std::make_unique<ChangeStage>(heartbeatOf(m_out.publish->heartbeat), deadbandOf());
            m_scale->to(*m_publishChanges);
            m_publishChanges->to(broker);
        }
    }
    // The listener is joined here for good, so one that is set after start() gets no samples.
    if (m_listener) {
        m_listenerSink = std::make_unique<SinkStage>(m_listener);
        m_scale->to(*m_listenerSink);
    }
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->start();
    return true;
}

// Asks the line to end without waiting for its thread; the destructor waits.
void LineService::requestStop()
{
    // The doors first: no client's request is queued after the queue closes.
    m_doors->stop();
    m_stop = true;
    // Closing answers the errands still queued, on this thread. That frees a publisher waiting in
    // write(), and it means the errands' callbacks run here: they take m_lock, so the caller must
    // not hold it.
    m_errands.close();
    if (m_publish)
        m_publish->requestStop();
}

std::string LineService::topicOf(const LinePoint &point) const
{
    if (!m_out.publish)
        return {};
    return stateTopic(m_out.publish->topic, point.topic);
}

// Where a Modbus client finds the point, or nullopt when the line has no Modbus server or the
// device has no place in the Modbus tables for this PLC series.
std::optional<LineService::ModbusReach> LineService::modbusOf(const LinePoint &point) const
{
    if (m_out.modbus.empty())
        return std::nullopt;
    const auto place = modbus::placeOf(point.point.address, m_config.series);
    if (!place)
        return std::nullopt;
    return ModbusReach{modbus::unitOf(point.topic.station), *place};
}

std::string LineService::ModbusReach::text() const
{
    return "unit " + std::to_string(unit) + " " + modbus::placeText(place);
}

// True means that the point is known and a read was asked for, not that it succeeded; the result
// goes out later as a message.
bool LineService::get(int station, const std::string &device)
{
    const LinePoint *p = pointAt(station, device);
    if (!p)
        return false;
    queueGet(static_cast<std::size_t>(p - m_points.data()));
    return true;
}

// A read of one point on demand: the point's own request as an errand between the poll's
// requests, decoded as the poll decodes it, its sample sent whether or not it changed.
void LineService::queueGet(std::size_t index)
{
    const LinePoint &p = m_points[index];
    std::string why;
    // One point should make exactly one request; if the plan comes out otherwise, nothing is read.
    auto one = poll::plan({p.point}, m_config.protocol, why, m_config.series);
    if (!one || one->requests.size() != 1)
        return;
    // Shared with the callback, which decodes the reply against the same plan long after this
    // method has returned. The errand's station and body are copied out of it.
    auto plan = std::make_shared<poll::PollPlan>(std::move(*one));
    const poll::PlannedRequest &r = plan->requests.front();
    poll::Errand e;
    e.station = r.station;
    e.body = r.body;
    e.dataChars = r.dataChars;
    e.origin = "get message";
    e.done = [this, plan, index](const Reply &reply) {
        const LinePoint &lp = m_points[index];
        poll::Sample s;
        s.time = std::chrono::system_clock::now();
        s.station = lp.topic.station;
        s.device = lp.topic.device;
        switch (reply.kind) {
        case Reply::Kind::Data:
            // The value is scaled here by hand because this sample does not pass through the
            // pipeline: the recording, the change rules and m_lastShown do not see it. A reply
            // that does not decode is sent as Bad, without a value.
            if (const auto values = poll::decodeReply(*plan, 0, reply.data)) {
                s.value = values->front();
                m_scale->scale(s);
            } else {
                s.status = poll::SampleStatus::Bad;
            }
            break;
        case Reply::Kind::Nak:
            s.status = poll::SampleStatus::Refused;
            s.nakCode = reply.nakCode;
            break;
        case Reply::Kind::NoAnswer:
            s.status = poll::SampleStatus::TimedOut;
            break;
        default:
            s.status = poll::SampleStatus::Bad;
        }
        // The sample goes to the point's usual state topic, so it needs both an announcer and a
        // publish section. A refusal or a timeout is sent as well, with its status and no value.
        if (m_out.announcer && m_out.publish)
            m_out.announcer->send(
                stateTopic(m_out.publish->topic, lp.topic),
                publish::samplePayload(s.value, isoUtc(s.time),
                                       poll::statusText(s.status, s.nakCode),
                                       lp.named && !lp.named->unit.empty()
                                           ? std::optional<std::string_view>(lp.named->unit)
                                           : std::nullopt),
                true);
    };
    m_errands.push(std::move(e));
}

std::map<int, std::string> LineService::models() const
{
    std::lock_guard lk(m_lock);
    return m_models;
}

// A copy taken under the lock, as the line's thread changes the figures while others read them.
LineFigures LineService::figures() const
{
    std::lock_guard lk(m_lock);
    return m_figures;
}

std::optional<PublishOutput::Figures> LineService::publishFigures() const
{
    if (!m_publish)
        return std::nullopt;
    return m_publish->figures();
}

// Lets a caller that turned a write down before it reached writeShown() put it in the audit under
// this line's name.
void LineService::refusedElsewhere(const WriteOrigin &origin, int station,
                                   const std::string &device, const std::string &value,
                                   const WriteRefusal &refusal) const
{
    recordRefusal(origin, station, device, value, refusal);
}

void LineService::recordRefusal(const WriteOrigin &origin, int station, const std::string &device,
                                const std::string &value, const WriteRefusal &refusal) const
{
    if (!m_writeHook)
        return;
    WriteRecord r;
    // Nothing was sent, so asked and answered are the same moment. The outcome comes from the kind
    // of refusal; its text is for the caller. lastShownOf() takes m_lock and lets it go before the
    // hook runs.
    r.asked = r.answered = std::chrono::system_clock::now();
    r.origin = origin;
    r.line = m_config.name;
    r.station = station;
    r.device = device;
    r.value = value;
    r.before = lastShownOf(station, device);
    r.outcome = refusedOutcome(refusal.kind);
    m_writeHook(r);
}

// The latest shown value of the point, or nullopt when the device is unknown or has not had a
// value yet.
std::optional<double> LineService::lastShownOf(int station, std::string_view device) const
{
    const LinePoint *p = pointAt(station, device);
    if (!p)
        return std::nullopt;
    std::lock_guard lk(m_lock);
    const auto i = static_cast<std::size_t>(p - m_points.data());
    return i < m_lastShown.size() ? m_lastShown[i] : std::nullopt;
}

// The part of a record that the share and the Modbus doors have in common; the caller adds the
// device, the value, the words and the outcome.
WriteRecord LineService::doorRecord(const char *door, const std::string &peer,
                                    std::chrono::system_clock::time_point asked,
                                    std::chrono::system_clock::time_point answered,
                                    int station) const
{
    WriteRecord r;
    r.asked = asked;
    r.answered = answered;
    r.origin = WriteOrigin{door, peer};
    r.line = m_config.name;
    r.station = station;
    return r;
}

// Checks a write, records it and queues it. nullopt means it is on its way and done() tells the
// outcome later, from another thread as a rule; a refusal is returned at once and is already in
// the audit. The point must be an element of m_points, not a copy, since its index is taken from
// its address.
std::optional<WriteRefusal>
LineService::writeShown(const LinePoint &point, const std::string &value, const WriteOrigin &origin,
                        std::function<void(const publish::WriteOutcome &)> done)
{
    const int station = point.point.stationNumber();
    const std::string device = point.point.address.name();
    const std::string where = stationText(station) + ":" + device;
    // Records the refusal before returning it, so that no refusal built here can miss the audit.
    // The one from planShownWrite() is complete already and is recorded directly below.
    auto refuse = [&](WriteRefusal::Kind kind, std::string text) {
        WriteRefusal r{kind, std::move(text)};
        recordRefusal(origin, station, device, value, r);
        return r;
    };
    if (!point.named || !point.named->writable)
        return refuse(WriteRefusal::Kind::NotWritable, where + " is not writable");
    WriteRefusal refusal;
    const auto plan = planShownWrite(point, value, m_config.series, m_config.protocol, refusal);
    if (!plan) {
        recordRefusal(origin, station, device, value, refusal);
        return refusal;
    }
    // One point is one request.
    const poll::WriteRequest &request = plan->requests.front();

    WriteRecord record;
    record.asked = std::chrono::system_clock::now();
    record.origin = origin;
    record.line = m_config.name;
    record.station = station;
    record.device = device;
    record.value = value;
    record.words = request.data;
    {
        // The value before is taken when the write is asked for, not when it is answered: by then
        // a poll may have read the new value.
        std::lock_guard lk(m_lock);
        const auto i = static_cast<std::size_t>(&point - m_points.data());
        if (i < m_lastShown.size())
            record.before = m_lastShown[i];
    }

    poll::Errand e;
    e.station = point.point.station;
    e.body = request.body;
    e.changesPlc = true;
    e.origin = origin.text();
    const std::string name = "line " + m_config.name + ": ";
    // The captures are copies because this method has long returned when the reply comes; mutable
    // lets the callback complete its own copy of the record. The audit is written first, then the
    // log, and done() is called last.
    e.done = [this, name, where, record, done](const Reply &r) mutable {
        const std::string from = record.origin.text();
        record.answered = std::chrono::system_clock::now();
        record.outcome = answerOutcome(r);
        if (m_writeHook)
            m_writeHook(record);
        if (r.kind == Reply::Kind::Ack) {
            m_log(name + "wrote " + record.value + " to " + where + " from " + from);
            done({true, {}, record.value});
            return;
        }
        const std::string outcome = r.kind == Reply::Kind::Nak
                                        ? "the PLC refused it (" + stationText(r.nakCode) + "h)"
                                    : r.kind == Reply::Kind::NoAnswer ? "no answer"
                                                                      : "a reply that is no answer";
        m_log(name + "write of " + record.value + " to " + where + " from " + from + ": " +
              outcome);
        done({false, outcome, {}});
    };
    // The queue takes nothing once requestStop() has closed it. The caller then gets a refusal
    // that is recorded like the others.
    if (!m_errands.push(std::move(e)))
        return refuse(WriteRefusal::Kind::Unavailable, "the line is not taking requests");
    return std::nullopt;
}

// For callers that have just a text for the origin: the door is left empty, and of the refusal the
// text alone is passed on.
std::optional<std::string>
LineService::writeShown(const LinePoint &point, const std::string &value, const std::string &origin,
                        std::function<void(const publish::WriteOutcome &)> done)
{
    if (auto refused = writeShown(point, value, WriteOrigin{{}, origin}, std::move(done)))
        return std::move(refused->text);
    return std::nullopt;
}

// Writes and waits for the outcome. It must not be called on the line's own thread: that thread
// answers the errand, so it would wait for itself until the limit ran out.
publish::WriteOutcome LineService::write(const poll::Point &target, const std::string &value)
{
    const LinePoint *point = nullptr;
    // The target is a copy held by the publisher, so it is found by its value; writeShown() needs
    // the element of m_points itself.
    for (const LinePoint &p : m_points)
        if (p.point == target)
            point = &p;
    if (!point)
        return {false, "not writable", {}};
    // The publisher's thread waits for the line: the request in progress, the errands before
    // this one, then this one; each errand is answered, so the limit is only for a line that
    // is stuck, which the watchdog then tells.
    auto answered = std::make_shared<std::promise<publish::WriteOutcome>>();
    // The promise is shared with the callback because the wait below may give up first. A late
    // answer then still has a promise to set, though nobody reads it.
    auto outcome = answered->get_future();
    if (const auto refused = writeShown(
            *point, value,
            WriteOrigin{"set", m_out.publish
                                   ? stateTopic(m_out.publish->topic, point->topic) + "/set"
                                   : std::string()},
            [answered](const publish::WriteOutcome &o) { answered->set_value(o); }))
        return {false, refused->text, {}};
    // The limit grows with the line's timeout: 3 s gives 10 + 4 * 3 = 22 s.
    const auto limit = kWriteWaitAtLeast + 4 * m_config.timeout;
    if (outcome.wait_for(limit) != std::future_status::ready) {
        // A line this far behind is stuck; the write may still go out when it moves again,
        // and its outcome is logged then.
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return {false, "the line did not answer within " + std::to_string(s) + " s", {}};
    }
    return outcome.get();
}

// Notes a station's state and tells the outputs when it changes. The first state of a station
// counts as a change, whichever it is. m_available is used without a lock, so this belongs on the
// line's thread, where take() and allOffline() call it. The caller must not hold m_lock.
void LineService::setAvailability(int station, bool online)
{
    auto [it, fresh] = m_available.try_emplace(station, online);
    {
        std::lock_guard lk(m_lock);
        StationFigures &f = m_figures.stations[station];
        f.known = true;
        f.online = online;
    }
    // The figures above are set each time, but a state that is the same as before is not sent
    // again, so a steady station makes no traffic with each poll.
    if (!fresh && it->second == online)
        return;
    it->second = online;
    if (m_availabilityListener)
        m_availabilityListener(station, online);
    // A station that answers from the start is not worth a line in the log. One that is offline at
    // first, goes offline or comes back is.
    if (!fresh || !online)
        m_log("line " + m_config.name + ": station " + stationText(station) +
              (online ? " answers again" : " is offline"));
    if (m_sparkplug)
        m_sparkplug->availability(m_config.name, station, online);
    if (m_out.announcer && m_out.publish)
        m_out.announcer->retain(availabilityTopic(m_out.publish->topic, m_config.name, station),
                                online ? "online" : "offline");
}

// Used when the port fails and when the line ends. Stations already offline are passed over by
// setAvailability(), while the port listener is called each time.
void LineService::allOffline()
{
    for (const int station : m_stations)
        setAvailability(station, false);
    if (m_portAwayListener)
        m_portAwayListener();
}

// One request's samples: the station's availability, then each output as it keeps samples.
void LineService::take(std::span<const poll::Sample> samples)
{
    // The first sample stands for the station below, so an empty span must end here.
    if (samples.empty())
        return;
    // A station is online when it answered anything, even a refusal.
    bool answered = false;
    {
        std::lock_guard lk(m_lock);
        StationFigures &f = m_figures.stations[samples.front().station];
        for (const poll::Sample &s : samples) {
            // One sample that did not time out is enough: Ok, Refused or Bad all show that
            // something came back. If all samples of the request timed out, the station is
            // offline.
            answered = answered || s.status != poll::SampleStatus::TimedOut;
            ++f.samples;
            f.timeouts += s.status == poll::SampleStatus::TimedOut;
            f.refusals += s.status == poll::SampleStatus::Refused;
            f.bad += s.status == poll::SampleStatus::Bad;
        }
    }
    // The availability goes first, so an output hears that a station is back before it gets the
    // station's values. The lock is released by then, because setAvailability() takes it again.
    setAvailability(samples.front().station, answered);

    m_scale->take(samples);
}

// The edge node sends what changed, under the one change rule: a move of the deadband or more,
// or a change of status; a station's birth carries its latest values, so no heartbeat is needed.
void LineService::feed(std::shared_ptr<sparkplug::NodeOutput> node)
{
    // Nothing here is locked and setAvailability() reads m_sparkplug on the line's thread, so the
    // node has to be given before that thread runs.
    m_sparkplug = std::move(node);
    m_sparkplugSink = std::make_unique<SinkStage>([this](std::span<const poll::Sample> samples) {
        m_sparkplug->samples(m_config.name,
                             std::vector<poll::Sample>(samples.begin(), samples.end()));
    });
    m_sparkplugChanges = std::make_unique<ChangeStage>(std::nullopt, deadbandOf());
    m_scale->to(*m_sparkplugChanges);
    m_sparkplugChanges->to(*m_sparkplugSink);
}

// One device for each station and one metric for each point. The alias is a counter the caller
// carries from line to line, so that no two metrics share one: starting at 1, a line of three
// points uses 1, 2 and 3 and leaves 4 for the next.
std::vector<sparkplug::NodeDevice> LineService::sparkplugDevices(std::uint64_t &alias) const
{
    std::vector<sparkplug::NodeDevice> devices;
    std::map<int, std::size_t> byStation;
    for (const LinePoint &p : m_points) {
        const int station = p.topic.station;
        // The map keeps an index and not a pointer, since a later push_back() may move the
        // devices. A fresh station gets the index its device is about to have.
        auto [it, fresh] = byStation.try_emplace(station, devices.size());
        if (fresh) {
            sparkplug::NodeDevice d;
            d.id = m_config.name + "_" + stationText(station);
            d.line = m_config.name;
            d.station = station;
            devices.push_back(std::move(d));
        }
        sparkplug::NodeMetric m;
        m.name = p.named ? p.named->name : p.topic.device;
        m.device = p.topic.device;
        m.alias = alias++;
        // The type depends on the scaling too: a scaled point no longer shows the plain numbers of
        // its raw type.
        m.type = sparkplug::dataTypeOf(p.point.type, !p.scaling.identity());
        m.unit = p.named ? p.named->unit : std::string();
        devices[it->second].metrics.push_back(std::move(m));
    }
    return devices;
}

// The end of any group's cycle is passed on to the stages, but the line's own figures count one
// group alone; otherwise a line with three groups would count three times.
void LineService::cycleEnd(const poll::Cycle &cycle)
{
    m_scale->cycleEnd(cycle);
    // The line's cycle is its own group's, or its first group's when all its points are in
    // groups; each group's own figures are the run loop's.
    if (cycle.group != m_cycleGroup)
        return;
    const auto now = Clock::now();
    {
        std::lock_guard lk(m_lock);
        ++m_figures.cycles;
        // Measured from one end to the next, so the pause between cycles is included: ends at 10.0
        // s and 11.2 s give 1200 ms. The first end has nothing to be measured from and sets no
        // time.
        if (m_cycleStart != Clock::time_point{})
            m_figures.cycleTime =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - m_cycleStart);
    }
    m_cycleStart = now;
    ++m_turns;
    readModels();
}

// Each station's PLC type code, read once after its first answer, as an errand of its own.
void LineService::readModels()
{
    // Stations offline are skipped until they answer. The mark in m_modelAsked is set before the
    // errand is queued, so the next cycle does not ask again while one is still waiting. The lock
    // is let go before the push, as the callback needs it.
    for (const auto &[station, online] : m_available) {
        {
            std::lock_guard lk(m_lock);
            if (!online || m_modelAsked[station])
                continue;
            m_modelAsked[station] = true;
        }
        const std::string st = stationText(station);
        poll::Errand e;
        e.station = st;
        e.body = actions::typeReadBody(st, m_config.protocol);
        e.dataChars = wire::kTypeCodeLength;
        e.origin = "type read";
        const int number = station;
        e.done = [this, number](const Reply &r) {
            // A closing queue answers on the thread that closed it.
            {
                std::lock_guard lk(m_lock);
                if (r.kind != Reply::Kind::Data) {
                    m_modelAsked[number] = false; // asked again after the next answer
                    return;
                }
                m_models[number] = r.data;
            }
            // Called outside the lock, so the receiver may ask this line for its models or figures
            // without blocking on itself.
            if (m_out.model)
                m_out.model(m_config.name, number, r.data);
        };
        m_errands.push(std::move(e));
    }
}

// The line's thread from start to end. The port, the link and the run loop live on its stack, so
// no other thread can touch the port; other threads reach the PLC through m_errands.
void LineService::run()
{
    SteadyLinkClock clock;
    NetCommPort port;
    // A COM number of 0 means that the port is given by its device path instead.
    if (m_config.com == 0)
        port.setDevicePath(m_config.port);
    else
        port.setCommPort(m_config.com);
    Link link(port, clock, m_config.protocol);
    link.setReplyLimit(m_config.timeout);
    const std::string name = "line " + m_config.name + ": ";

    // The run loop opens the port, and tries again every second while it is not there.
    try {
        // Settings the port does not take are logged and the thread goes on, so that the loop
        // still runs, its figures still tell the port's state and queued errands are still served.
        port.setSettings(m_config.serial.text());
        port.setHandshaking(0);
        port.setInputLen(0);
    } catch (const PortError &e) {
        m_log(name + e.what());
    }
    // The run loop keeps the plans from here on: this thread runs once for the line.
    poll::RunLoop loop(link, std::move(m_groups));
    // The line is the loop's consumer: take() and cycleEnd() are called from here on, on this
    // thread.
    loop.add(*this);
    loop.serve(m_errands);
    poll::Schedule schedule;
    schedule.interval = m_config.interval;
    long failures = 0, reopens = 0;
    // The loop asks this again and again to know whether to stop, and the line uses the question
    // as its regular turn: it counts for the watchdog, refreshes the figures and reports what
    // happened to the port.
    schedule.stopRequested = [&] {
        ++m_turns;
        // The port's state as the loop sees it, said once each way.
        const bool down = !loop.portFailure().empty();
        {
            std::lock_guard lk(m_lock);
            m_figures.portOpen = !down;
            m_figures.portFailure = loop.portFailure();
            m_figures.owedAnswersDropped = static_cast<std::uint64_t>(link.owedAnswersDropped());
            // Rebuilt on each turn, leaving out groups without points. With all points in two
            // groups, entries 0, 1 and 2 of the loop become the figures of 1 and 2.
            m_figures.groups.clear();
            const auto groups = loop.groupFigures();
            for (std::size_t i = 0; i < groups.size(); ++i)
                if (m_groupPolls[i])
                    m_figures.groups.push_back(groups[i]);
        }
        // Compared with the count last seen, so a failure is logged once and not on each turn.
        // Before the port has ever been open, the message leaves out "the port failed".
        if (loop.portFailures() != failures) {
            failures = loop.portFailures();
            m_log(name + (reopens == 0 ? "" : "the port failed: ") +
                  messageClause(loop.portFailure()) + "; trying again every second");
            allOffline();
        }
        // The first opening counts as a reopen as well: it is logged as "polling", later ones as
        // "the port is back". The old count decides the wording, so it is updated after the
        // message.
        if (loop.reopens() != reopens) {
            m_log(name + (reopens == 0 ? "polling " : "the port is back: ") + m_config.port);
            reopens = loop.reopens();
        }
        m_triedOnce = true;
        return m_stop.load();
    };
    loop.run(schedule);
    // Reached when the loop has stopped: the stations are reported offline while the outputs are
    // still there to pass it on.
    allOffline();
    // An error while closing changes nothing any more, as the thread is about to end, and it must
    // not leave the thread as an exception.
    try {
        port.setPortOpen(false);
    } catch (const PortError &) {
    }
}

} // namespace orvane::gateway
