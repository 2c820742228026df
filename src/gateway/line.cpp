#include "gateway/line.h"

#include "actions/requests.h"
#include "common/valuetype.h"
#include "link/exchange.h"
#include "link/netcommport.h"
#include "poll/poller.h"
#include "publish/payload.h"

#include <cmath>
#include <cstdlib>
#include <future>

namespace orvane::gateway {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a port that is missing or gone is tried again.
constexpr auto kReopenEvery = 1s;
// The longest the line waits on its queue before it looks at its stop flag and its reads on
// demand again.
constexpr auto kIdleStep = 50ms;

std::string stationName(int station)
{
    return publish::stationText(station);
}

// The run loop's one turn: every request of the plan once, the samples handed on, then the
// errands that came in meanwhile. Throws PortError when the port cannot send.
void runCycle(poll::Poller &poller, poll::ErrandQueue &errands, Link &link,
              const std::function<void(const poll::Cycle &)> &consume)
{
    consume(poller.cycle());
    while (auto e = errands.take())
        poll::serve(link, *e);
}

} // namespace

// Keeps a point with a deadband only when its shown value moved by the deadband or more, its
// status changed, or the heartbeat came due; every other point passes.
class LineService::ChangeFilter {
public:
    explicit ChangeFilter(std::optional<std::chrono::seconds> heartbeat) : m_heartbeat(heartbeat) {}
    bool keep(std::size_t index, const LinePoint &p, const poll::Sample &s, double deadband)
    {
        if (deadband <= 0)
            return true;
        auto [it, fresh] = m_kept.try_emplace(index);
        Kept &k = it->second;
        const bool moved = k.value.has_value() != s.value.has_value() ||
                           (s.value && std::fabs(shownOf(*s.value, p.scaling) -
                                                 shownOf(*k.value, p.scaling)) >= deadband);
        const bool due = m_heartbeat && s.time - k.time >= *m_heartbeat;
        if (!fresh && !moved && k.status == s.status && !due)
            return false;
        k = {s.value, s.status, s.time};
        return true;
    }

private:
    std::optional<std::chrono::seconds> m_heartbeat;
    std::map<std::size_t, Kept> m_kept;
};

std::optional<std::string> writeBody(const LinePoint &lp, const std::string &text,
                                     const wire::Protocol &protocol, std::string &why)
{
    const poll::Point &p = lp.point;
    if (p.type == poll::ValueType::Bit) {
        if (text != "0" && text != "1") {
            why = "a bit takes 0 or 1";
            return std::nullopt;
        }
        return actions::writeBitsBody(p.station, p.address, text, protocol);
    }
    const orvane::ValueType type = *poll::wordType(p.type);
    std::optional<Value> value;
    if (lp.scaling.identity()) {
        value = parseTypedValue(type, text, why);
    } else {
        char *end = nullptr;
        const double shown = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size()) {
            why = "not a number: " + text;
            return std::nullopt;
        }
        if (const auto raw = rawOf(shown, lp.scaling, p.type, why)) {
            Value v;
            v.type = type;
            if (type == orvane::ValueType::Float32)
                v.real = static_cast<float>(*raw);
            else
                v.whole = static_cast<std::int64_t>(*raw);
            value = v;
        }
    }
    if (!value)
        return std::nullopt;
    std::vector<std::uint32_t> words;
    if (p.address.isWide()) {
        words.push_back(bitsOf(*value));
    } else {
        for (const std::uint16_t w : encodeWords(*value, p.order))
            words.push_back(w);
    }
    auto body = actions::writeWordsBody(p.station, p.address, words, protocol);
    if (!body)
        why = "no request carries this write";
    return body;
}

std::unique_ptr<LineService> LineService::make(LineConfig config, LineOutputs outputs, Log log,
                                               std::string &why)
{
    std::unique_ptr<LineService> l(new LineService(std::move(config), std::move(outputs), log));
    const LineConfig &c = l->m_config;
    std::vector<poll::PointRun> runs = c.runs;
    for (const NamedPoint &n : c.points)
        runs.push_back(n.run);
    auto plan = poll::plan(poll::pointsOf(runs), c.protocol, why, c.series);
    if (!plan) {
        why = "line " + c.name + ": " + why;
        return nullptr;
    }
    l->m_plan = std::move(*plan);
    for (const poll::Point &p : l->m_plan.points) {
        LinePoint lp;
        lp.point = p;
        for (const NamedPoint &n : c.points) {
            const auto named = poll::pointsOf({n.run});
            if (!named.empty() && named.front() == p)
                lp.named = &n;
        }
        if (lp.named)
            lp.scaling = {lp.named->scale, lp.named->offset};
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
        std::string ignored;
        // The shown range: the raw type's ends through the scale.
        const double ends[2][2] = {{-32768, 32767}, {0, 65535}};
        const bool unsignedWord = p.type == poll::ValueType::UInt16;
        double lo = ends[unsignedWord][0], hi = ends[unsignedWord][1];
        if (poll::wordsOf(p.type) == 2 || p.address.isWide()) {
            lo = p.type == poll::ValueType::UInt32 ? 0 : -2147483648.0;
            hi = p.type == poll::ValueType::UInt32 ? 4294967295.0 : 2147483647.0;
        }
        const double a = shownOf(lo, lp.scaling), b = shownOf(hi, lp.scaling);
        t.min = std::min(a, b);
        t.max = std::max(a, b);
        l->m_points.push_back(std::move(lp));
    }
    if (l->m_out.record && l->m_out.record->config().onChange) {
        const auto &heartbeat = l->m_out.record->config().heartbeat;
        l->m_recordFilter = std::make_unique<ChangeFilter>(heartbeat);
        l->m_recordChanges = std::make_unique<record::OnChange>(
            heartbeat ? std::optional<std::chrono::milliseconds>(*heartbeat) : std::nullopt);
    }
    if (l->m_out.publish && !l->m_out.publish->everySample)
        l->m_publishFilter = std::make_unique<ChangeFilter>(l->m_out.publish->heartbeat);
    return l;
}

LineService::LineService(LineConfig config, LineOutputs outputs, Log log)
    : m_config(std::move(config)), m_out(std::move(outputs)), m_log(std::move(log))
{
}

LineService::~LineService()
{
    requestStop();
    if (m_thread)
        m_thread->wait();
    m_publish.reset();
}

void LineService::start()
{
    if (m_out.publish) {
        std::vector<publish::WritableRun> writable;
        for (const LinePoint &p : m_points)
            if (p.named && p.named->writable)
                writable.push_back({p.point.stationNumber(), p.point.address, 1});
        m_publish = std::make_unique<PublishOutput>(
            *m_out.publish, m_config.name, std::move(writable),
            [this](int station, const device::Address &d, const std::string &v) {
                return write(station, d, v);
            },
            m_log);
    }
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->start();
}

void LineService::requestStop()
{
    m_stop = true;
    m_errands.close();
    if (m_publish)
        m_publish->requestStop();
}

bool LineService::get(int station, const std::string &device)
{
    for (std::size_t i = 0; i < m_points.size(); ++i)
        if (m_points[i].topic.station == station && m_points[i].topic.device == device) {
            std::lock_guard lk(m_lock);
            m_gets.push_back(i);
            return true;
        }
    return false;
}

std::map<int, std::string> LineService::models() const
{
    std::lock_guard lk(m_lock);
    return m_models;
}

publish::WriteOutcome LineService::write(int station, const device::Address &device,
                                         const std::string &value)
{
    const LinePoint *point = nullptr;
    for (const LinePoint &p : m_points)
        if (p.named && p.named->writable && p.point.stationNumber() == station &&
            p.point.address == device)
            point = &p;
    if (!point)
        return {false, "not a writable point"};
    std::string why;
    const auto body = writeBody(*point, value, m_config.protocol, why);
    if (!body)
        return {false, why};
    auto answered = std::make_shared<std::promise<Reply>>();
    auto reply = answered->get_future();
    poll::Errand e;
    e.station = point->point.station;
    e.body = *body;
    e.changesPlc = true;
    e.origin = "broker";
    e.done = [answered](const Reply &r) { answered->set_value(r); };
    if (!m_errands.push(std::move(e)))
        return {false, "the line is not taking requests"};
    // The errand waits for the cycle in progress, then for its own reply.
    const Reply r = reply.get();
    if (r.kind == Reply::Kind::Ack) {
        m_log("line " + m_config.name + ": wrote " + value + " to " + stationName(station) + ":" +
              device.name() + " from the broker");
        return {true, {}};
    }
    const std::string outcome =
        r.kind == Reply::Kind::Nak ? "the PLC refused it (" + publish::stationText(r.nakCode) + "h)"
        : r.kind == Reply::Kind::NoAnswer ? "no answer"
                                          : "a reply that is no answer";
    m_log("line " + m_config.name + ": write of " + value + " to " + stationName(station) + ":" +
          device.name() + " from the broker: " + outcome);
    return {false, outcome};
}

void LineService::setAvailability(int station, bool online)
{
    auto [it, fresh] = m_available.try_emplace(station, online);
    if (!fresh && it->second == online)
        return;
    it->second = online;
    if (!fresh || !online)
        m_log("line " + m_config.name + ": station " + stationName(station) +
              (online ? " answers again" : " is offline"));
    if (m_out.announcer && m_out.publish)
        m_out.announcer->retain(availabilityTopic(m_out.publish->topic, m_config.name, station),
                                online ? "online" : "offline");
}

void LineService::allOffline()
{
    for (const poll::PlannedRequest &r : m_plan.requests)
        setAvailability(std::stoi(r.station, nullptr, 16), false);
}

void LineService::consume(const poll::Cycle &cycle)
{
    // A station is online when it answered anything in the cycle, even a refusal.
    std::map<int, bool> answered;
    for (const poll::Outcome &o : cycle.outcomes) {
        const int st = std::stoi(m_plan.requests[o.request].station, nullptr, 16);
        answered[st] = answered[st] || o.reply.kind != Reply::Kind::NoAnswer;
    }
    for (const auto &[st, any] : answered)
        setAvailability(st, any);

    std::vector<poll::Sample> recorded, published;
    for (std::size_t i = 0; i < cycle.samples.size(); ++i) {
        const poll::Sample &s = cycle.samples[i];
        const LinePoint &p = m_points[i];
        const double deadband = p.named ? p.named->deadband : 0.0;
        if (m_out.record && (!m_recordFilter || m_recordFilter->keep(i, p, s, deadband)))
            recorded.push_back(s);
        if (m_publish && (!m_publishFilter || m_publishFilter->keep(i, p, s, deadband))) {
            poll::Sample shown = s;
            if (shown.value && !p.scaling.identity())
                shown.value = shownOf(*shown.value, p.scaling);
            published.push_back(std::move(shown));
        }
    }
    if (m_out.record)
        m_out.record->push(m_recordChanges ? m_recordChanges->filter(recorded)
                                           : std::move(recorded));
    if (m_publish)
        m_publish->push(std::move(published));
}

void LineService::serveGets(Link &link)
{
    std::vector<std::size_t> gets;
    {
        std::lock_guard lk(m_lock);
        gets.swap(m_gets);
    }
    for (const std::size_t i : gets) {
        const LinePoint &p = m_points[i];
        std::string why;
        auto plan = poll::plan({p.point}, m_config.protocol, why, m_config.series);
        if (!plan)
            continue;
        poll::Poller one(link, std::move(*plan));
        poll::Sample s = one.cycle().samples.front();
        if (s.value && !p.scaling.identity())
            s.value = shownOf(*s.value, p.scaling);
        if (m_out.announcer && m_out.publish)
            m_out.announcer->send(stateTopic(m_out.publish->topic, p.topic),
                                  publish::samplePayload(s.value, publish::isoUtc(s.time),
                                                         poll::statusText(s.status, s.nakCode)),
                                  true);
    }
}

void LineService::readModels(Link &link)
{
    for (const auto &[station, online] : m_available) {
        if (!online)
            continue;
        {
            std::lock_guard lk(m_lock);
            if (m_models.count(station))
                continue;
        }
        const std::string st = stationName(station);
        const Reply r =
            link.exchange(st, actions::typeReadBody(st, m_config.protocol), wire::kTypeCodeLength);
        if (r.kind != Reply::Kind::Data)
            continue;
        {
            std::lock_guard lk(m_lock);
            m_models[station] = r.data;
        }
        if (m_out.model)
            m_out.model(m_config.name, station, r.data);
    }
}

void LineService::waitBetweenCycles(Link &link, Clock::time_point until)
{
    do {
        while (auto e = m_errands.take())
            poll::serve(link, *e);
        serveGets(link);
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero() || m_stop)
            break;
        m_errands.waitFor(std::min<Clock::duration>(left, kIdleStep));
    } while (!m_stop);
}

void LineService::run()
{
    SteadyLinkClock clock;
    NetCommPort port;
    if (m_config.com == 0)
        port.setDevicePath(m_config.port);
    else
        port.setCommPort(m_config.com);
    Link link(port, clock, m_config.protocol);
    link.setReplyLimit(m_config.timeout);
    poll::Poller poller(link, m_plan);
    bool failureSaid = false; // until the port opens again
    bool everOpen = false;
    const std::string name = "line " + m_config.name + ": ";

    while (!m_stop) {
        ++m_turns;
        if (!port.portOpen()) {
            try {
                port.setSettings(m_config.serial.text());
                port.setHandshaking(0);
                port.setInputLen(0);
                port.setPortOpen(true);
                m_log(name + (everOpen ? "the port is back: " : "polling ") + m_config.port);
                everOpen = true;
                failureSaid = false;
            } catch (const PortError &e) {
                m_triedOnce = true;
                // Logged once, not every second, until the port has been open again.
                if (!failureSaid)
                    m_log(name + e.what() + "; trying again every second");
                failureSaid = true;
                allOffline();
                // Nothing queued for the line can be sent meanwhile.
                const auto until = Clock::now() + kReopenEvery;
                while (!m_stop && Clock::now() < until) {
                    while (auto q = m_errands.take())
                        if (q->done)
                            q->done(Reply{});
                    m_errands.waitFor(std::min<Clock::duration>(until - Clock::now(), kIdleStep));
                }
                continue;
            }
        }
        m_triedOnce = true;
        const auto start = Clock::now();
        try {
            runCycle(poller, m_errands, link, [this](const poll::Cycle &c) { consume(c); });
            readModels(link);
            waitBetweenCycles(link, start + m_config.interval);
        } catch (const PortError &e) {
            m_log(name + "the port failed: " + e.what() + "; trying again every second");
            failureSaid = true;
            allOffline();
            try {
                port.setPortOpen(false);
            } catch (const PortError &) {
            }
        }
    }
    allOffline();
    if (port.portOpen()) {
        try {
            port.setPortOpen(false);
        } catch (const PortError &) {
        }
    }
}

} // namespace orvane::gateway
