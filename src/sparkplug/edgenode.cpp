/*
 * Keeps one Sparkplug edge node's session with a broker: it connects, announces the node and its
 * devices, sends their readings and passes commands on to be written. Broker events enter through
 * handle, poll results through samples and availability, and the passing of time through tick,
 * which the caller should run by the time nextDeadline gives. m_state follows the connection,
 * while m_born says whether data may go out at all. A node birth comes before any device birth,
 * and a device's birth before its data; a lost session clears them all. With a primary host set,
 * births wait until it is online, and readings taken meanwhile go to a history that is sent after
 * them.
 */
#include "sparkplug/edgenode.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace orvane::sparkplug {

namespace {

using publish::BrokerEvent;

// A missing file, text that is no number and a negative number all give nothing, and attempt then
// starts from 0.
std::optional<std::uint64_t> readBdSeq(const std::string &path)
{
    std::ifstream in(path);
    long long v = -1;
    if (!(in >> v) || v < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// Payload times come from the wall clock; deadlines use SteadyTime, so setting the system clock
// does not move them.
Millis systemMillis()
{
    return static_cast<Millis>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

Millis millisOf(std::chrono::system_clock::time_point t)
{
    return static_cast<Millis>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

} // namespace

EdgeNode::EdgeNode(NodeSettings settings, std::vector<NodeDevice> devices,
                   publish::BrokerConnection &connection,
                   std::function<void(const publish::Message &)> setWill, CommandWrite write,
                   publish::Log log, std::function<Millis()> wallClock)
    : m_s(std::move(settings)), m_devices(std::move(devices)), m_conn(connection),
      m_setWill(std::move(setWill)), m_write(std::move(write)), m_log(std::move(log)),
      m_wallClock(wallClock ? std::move(wallClock) : systemMillis), m_retry(m_s.firstRetry)
{
    // m_dev runs parallel to m_devices, and latest and fresh parallel to a device's metrics. The
    // index pairs in the maps rely on this, so none of these lists may be reordered or resized
    // alone.
    m_dev.resize(m_devices.size());
    for (std::size_t d = 0; d < m_devices.size(); ++d) {
        const NodeDevice &dev = m_devices[d];
        m_byStation[{dev.line, dev.station}] = d;
        DeviceState &st = m_dev[d];
        for (std::size_t m = 0; m < dev.metrics.size(); ++m) {
            const NodeMetric &ms = dev.metrics[m];
            Reading r;
            r.alias = ms.alias;
            r.type = ms.type;
            st.latest.push_back(r);
            // Keyed by alias alone, so aliases must be unique across the whole node, not just
            // within a device; a repeated one would replace the earlier entry.
            m_byAlias[ms.alias] = {d, m};
            m_byDevice[{d, ms.device}] = m;
        }
        st.fresh.assign(dev.metrics.size(), false);
    }
    // Without a primary host m_history stays null, and hold, sendHistory and counts test for that.
    if (m_s.primaryHost.empty())
        return;
    if (!m_s.historyPath.empty()) {
        std::string why;
        m_history = RecordedHistory::open(
            m_s.historyPath, "sparkplug " + m_s.group + "/" + m_s.node, m_devices, why);
        if (!m_history)
            m_log("sparkplug: what the primary host misses cannot be kept in " + m_s.historyPath +
                  ": " + why + "; kept in memory instead");
    }
    // Reached with no path set as well as after a failed open.
    if (!m_history)
        m_history = std::make_unique<MemoryHistory>(m_s.historyLimit);
}

EdgeNode::Counts EdgeNode::counts() const
{
    Counts c = m_counts;
    // The history counts its own losses; they are added to the copy only, so asking twice does not
    // count them twice.
    if (m_history)
        c.dropped += m_history->dropped();
    return c;
}

bool EdgeNode::allRead(const DeviceState &d)
{
    return std::all_of(d.fresh.begin(), d.fresh.end(), [](bool f) { return f; });
}

Millis EdgeNode::wallNow() const
{
    return m_wallClock();
}

// The earliest of the times that tick acts on, or nothing when no timer runs. The conditions here
// must match those in tick, or the caller would sleep past a deadline or wake for nothing.
std::optional<SteadyTime> EdgeNode::nextDeadline() const
{
    std::optional<SteadyTime> next;
    auto consider = [&](SteadyTime t) { next = next ? std::min(*next, t) : t; };
    if (m_state == State::Waiting)
        consider(m_nextAttempt);
    if (m_state == State::Closing)
        consider(m_closeBy);
    // Device births are timed only while the node is born. Otherwise a due time already past would
    // keep waking the caller, with tick unable to act on it.
    if (m_born)
        for (const DeviceState &d : m_dev)
            if (d.birthDue)
                consider(*d.birthDue);
    return next;
}

void EdgeNode::start(SteadyTime now)
{
    if (m_state == State::Idle)
        attempt(now);
}

// Each attempt is a new session: its bdSeq, one higher than the last one this node used (in
// this run or, through the state file, in the one before), goes into the will first.
void EdgeNode::attempt(SteadyTime now)
{
    (void)now;
    // The file is read once a run; later attempts count on from memory, even if it could not be
    // written. A file holding 7 gives 8, and one holding 255 gives 256 % 256 = 0.
    if (!m_bdSeqRead) {
        m_bdSeqRead = true;
        const auto last = m_s.statePath.empty() ? std::nullopt : readBdSeq(m_s.statePath);
        m_bdSeq = last ? (*last + 1) % kSeqModulo : 0;
    } else {
        m_bdSeq = (m_bdSeq + 1) % kSeqModulo;
    }
    if (!m_s.statePath.empty()) {
        // Stored before connecting, so that a run which ends abruptly has already recorded its
        // number.
        std::ofstream out(m_s.statePath, std::ios::trunc);
        out << m_bdSeq << "\n";
        if (!out)
            m_log("sparkplug: bdSeq cannot be kept in " + m_s.statePath +
                  ": the next run may repeat it");
    }
    publish::Message will;
    will.topic = topic(m_s.group, Kind::NDEATH, m_s.node);
    will.payload = nodeDeath(wallNow(), m_bdSeq);
    will.qos = 1;
    will.retain = false;
    // MQTT carries the will in the connect request itself, so it must be set before connect.
    m_setWill(will);
    m_state = State::Connecting;
    m_conn.connect();
}

// Each call uses up a number, so it must be called exactly once for each message that carries one,
// in sending order. After 255 comes 0.
std::uint64_t EdgeNode::nextSeq()
{
    const std::uint64_t s = m_seq;
    m_seq = (m_seq + 1) % kSeqModulo;
    return s;
}

// Counts the message whether or not the connection takes it. The result is the message id, which
// finish compares with later acknowledgements; 0 means that none will come.
int EdgeNode::send(Kind kind, const std::string &device, std::string payload, int qos)
{
    publish::Message m;
    m.topic = topic(m_s.group, kind, m_s.node, device);
    m.payload = std::move(payload);
    m.qos = qos;
    m.retain = false;
    ++m_counts.messages;
    m_counts.bytes += m.payload.size();
    // A message the connection cannot take is lost with the session; a Lost event follows and
    // the next session begins with births.
    return m_conn.publish(m);
}

// Serves both a new session and a rebirth within one: seq restarts at 0 with the NBIRTH, while
// bdSeq stays that of the connection's will.
void EdgeNode::birthAll()
{
    m_seq = 0;
    send(Kind::NBIRTH, {}, nodeBirth(wallNow(), nextSeq(), m_bdSeq));
    ++m_counts.births;
    m_born = true;
    // An online device still inside its birth wait with metrics unread is passed over; samples or
    // tick births it later.
    for (std::size_t d = 0; d < m_dev.size(); ++d)
        if (m_dev[d].online && (!m_dev[d].birthDue || allRead(m_dev[d])))
            birthDevice(d);
}

// A metric not read in time goes out with what latest holds: null if it was never read, otherwise
// its last reading under that reading's own time.
void EdgeNode::birthDevice(std::size_t d)
{
    DeviceState &st = m_dev[d];
    const NodeDevice &dev = m_devices[d];
    std::vector<BirthMetric> metrics;
    metrics.reserve(dev.metrics.size());
    for (std::size_t m = 0; m < dev.metrics.size(); ++m)
        metrics.push_back({dev.metrics[m].name, st.latest[m], dev.metrics[m].unit});
    send(Kind::DBIRTH, dev.id, deviceBirth(wallNow(), nextSeq(), metrics));
    ++m_counts.births;
    st.born = true;
    // Ends the wait, so that tick does not give the device a second birth.
    st.birthDue.reset();
}

void EdgeNode::deathDevice(std::size_t d)
{
    send(Kind::DDEATH, m_devices[d].id, deviceDeath(wallNow(), nextSeq()));
    ++m_counts.deaths;
    m_dev[d].born = false;
}

// Without a session for the primary host, a reading is kept to go out after the next birth,
// marked historical.
void EdgeNode::hold(const std::vector<HeldReading> &readings)
{
    if (!m_history || readings.empty())
        return;
    std::string why;
    if (!m_history->hold(readings, why)) {
        // A failed hold counts the whole batch as dropped.
        m_counts.dropped += readings.size();
        m_log("sparkplug: readings for the primary host cannot be kept: " + why);
    }
}

void EdgeNode::samples(const std::string &line, const std::vector<poll::Sample> &samples,
                       SteadyTime now)
{
    (void)now;
    // One request's samples are of one station; grouped anyway, in their order.
    std::map<std::size_t, std::vector<Reading>> changed;
    std::vector<HeldReading> held;
    for (const poll::Sample &s : samples) {
        const auto it = m_byStation.find({line, s.station});
        // Stations and points that this node does not publish are skipped without a count.
        if (it == m_byStation.end())
            continue;
        const std::size_t d = it->second;
        const auto found = m_byDevice.find({d, s.device});
        if (found == m_byDevice.end())
            continue;
        const std::size_t m = found->second;
        Reading &r = m_dev[d].latest[m];
        // A failed read clears the value yet still counts as read below, so one bad point goes
        // into the birth as null instead of holding it up.
        r.value = s.status == poll::SampleStatus::Ok ? s.value : std::nullopt;
        r.time = millisOf(s.time);
        m_dev[d].fresh[m] = true;
        changed[d].push_back(r);
        if (!m_born)
            held.push_back({d, m, r});
    }
    for (auto &[d, readings] : changed) {
        DeviceState &st = m_dev[d];
        if (!m_born) {
            // With a primary host these readings are in held and are not lost, so only a node
            // without one counts them as unsent.
            if (m_s.primaryHost.empty())
                m_counts.unsent += readings.size();
            continue;
        }
        // An offline device's failed reads are no data: its death said so.
        if (!st.online)
            continue;
        if (!st.born) {
            // The birth carries every metric: it waits until each has been read once.
            if (allRead(st))
                birthDevice(d);
            // These readings get no DDATA of their own: if the birth went out just now it carried
            // them from latest, and if not, a later one will.
            continue;
        }
        send(Kind::DDATA, m_devices[d].id, deviceData(wallNow(), nextSeq(), readings));
        ++m_counts.data;
    }
    // After the loops, held has entries only if the node was not born, so a live reading is never
    // stored as well.
    hold(held);
}

void EdgeNode::availability(const std::string &line, int station, bool online, SteadyTime now)
{
    const auto it = m_byStation.find({line, station});
    if (it == m_byStation.end())
        return;
    const std::size_t d = it->second;
    DeviceState &st = m_dev[d];
    // A repeated report changes nothing; otherwise each one would push the birth deadline back.
    if (st.online == online)
        return;
    st.online = online;
    if (online) {
        // Readings from before the outage do not count towards the new birth: each metric must be
        // read again, or birthWait must run out.
        st.fresh.assign(st.fresh.size(), false);
        st.birthDue = now + m_s.birthWait;
        return;
    }
    // A device that drops out during its wait is not born at the deadline.
    st.birthDue.reset();
    if (m_born && st.born)
        deathDevice(d);
    st.born = false;
}

// Publishes a written value at once instead of waiting for the next poll. The value comes from
// outcome.written, not from the command.
void EdgeNode::written(std::size_t device, std::size_t metric, const publish::WriteOutcome &outcome)
{
    if (device >= m_devices.size() || metric >= m_devices[device].metrics.size())
        return;
    if (!outcome.ok)
        return; // the line said why
    ++m_counts.writes;
    Reading &r = m_dev[device].latest[metric];
    char *end = nullptr;
    const double v = std::strtod(outcome.written.c_str(), &end);
    // strtod leaves end at the start when the text holds no number; latest then keeps its old
    // reading.
    if (end == outcome.written.c_str())
        return;
    // Stored even when nothing can be sent now, so the next birth carries the written value.
    r.value = v;
    r.time = wallNow();
    if (m_born && m_dev[device].born) {
        send(Kind::DDATA, m_devices[device].id, deviceData(wallNow(), nextSeq(), {r}));
        ++m_counts.data;
    }
}

void EdgeNode::handle(const BrokerEvent &e, SteadyTime now)
{
    switch (e.kind) {
    case BrokerEvent::Kind::Connected: {
        // A connection that completes after finish has begun closing must not start births.
        if (m_state != State::Connecting)
            return;
        m_state = State::Connected;
        // The next loss starts again from the shortest wait.
        m_retry = m_s.firstRetry;
        m_log("sparkplug: connected as " + m_s.group + "/" + m_s.node + ", bdSeq " +
              std::to_string(m_bdSeq));
        // Subscribed before any birth goes out, so a command sent in answer to one is not missed.
        m_conn.subscribe(topic(m_s.group, Kind::NCMD, m_s.node), 1);
        // '+' matches exactly one topic level, which suits device ids, as they hold no '/'.
        m_conn.subscribe(topic(m_s.group, Kind::DCMD, m_s.node) + "/+", 1);
        if (m_s.primaryHost.empty()) {
            m_hostOnline = true;
            birthAll();
        } else {
            // Reset for each session, so that the host's first online message counts as a change
            // and sets off the births.
            m_hostOnline = false;
            m_conn.subscribe(stateTopic(m_s.primaryHost), 1);
        }
        return;
    }
    case BrokerEvent::Kind::Lost:
        lost(e.text, now);
        return;
    case BrokerEvent::Kind::Refused:
        m_log("sparkplug: " + e.text + "; not trying again");
        m_born = false;
        // Unlike Waiting, Failed has no timer, so tick makes no further attempt.
        m_state = State::Failed;
        return;
    case BrokerEvent::Kind::Closed:
        if (m_state == State::Closing)
            m_state = State::Closed;
        return;
    case BrokerEvent::Kind::Acked:
        // The node's death has reached the broker, so the connection can close now. The test
        // against 0 keeps an event without an id from matching.
        if (m_state == State::Closing && m_deathMid != 0 && e.mid == m_deathMid) {
            m_deathMid = 0;
            m_conn.disconnect();
        }
        if (e.reasonCode >= publish::kFirstRefusalCode)
            m_log("sparkplug: the broker refused a message: " + e.text);
        return;
    case BrokerEvent::Kind::Incoming:
        if (m_state == State::Connected)
            incoming(e);
        return;
    }
}

void EdgeNode::lost(const std::string &why, SteadyTime now)
{
    // A loss while closing is the end that was wanted, so no retry follows.
    if (m_state == State::Closing) {
        m_state = State::Closed;
        return;
    }
    if (m_state == State::Closed || m_state == State::Failed)
        return;
    m_log("sparkplug: " + why + "; trying again in " + std::to_string(m_retry.count()) + " ms");
    m_born = false;
    // Only the births are undone. online stays as it was, so birthAll can announce the same
    // devices in the next session.
    for (DeviceState &d : m_dev)
        d.born = false;
    m_state = State::Waiting;
    m_nextAttempt = now + m_retry;
    // Doubled after use, up to lastRetry: with 1 s and 5 s as the limits, the waits are 1, 2, 4,
    // 5, 5 s.
    m_retry = std::min(m_retry * 2, m_s.lastRetry);
}

void EdgeNode::incoming(const BrokerEvent &e)
{
    if (!m_s.primaryHost.empty() && e.text == stateTopic(m_s.primaryHost)) {
        const auto online = hostOnline(e.payload);
        if (!online) {
            m_log("sparkplug: the STATE of " + m_s.primaryHost + " is not one");
            return;
        }
        // A repeated state sets off no second round of births.
        if (*online == m_hostOnline)
            return;
        m_hostOnline = *online;
        m_log("sparkplug: primary host " + m_s.primaryHost + (*online ? " online" : " offline"));
        if (*online) {
            // Births first: sendHistory drops the readings of any device that is not born.
            birthAll();
            sendHistory();
        } else {
            // Quiet until the host is back; what is read meanwhile is held for it.
            m_born = false;
            for (DeviceState &d : m_dev)
                d.born = false;
        }
        return;
    }
    std::string why;
    const auto metrics = decodeCommand(e.payload, why);
    if (!metrics) {
        // The metrics could not be counted, so the whole message is one refusal.
        ++m_counts.refused;
        m_log("sparkplug: " + e.text + ": " + why + "; ignored");
        return;
    }
    if (e.text == topic(m_s.group, Kind::NCMD, m_s.node)) {
        nodeCommand(*metrics);
        return;
    }
    const std::string prefix = topic(m_s.group, Kind::DCMD, m_s.node) + "/";
    // rfind from position 0 tests only the start of the topic; what follows the prefix is the
    // device id.
    if (e.text.rfind(prefix, 0) == 0) {
        const std::string id = e.text.substr(prefix.size());
        for (std::size_t d = 0; d < m_devices.size(); ++d)
            if (m_devices[d].id == id) {
                deviceCommand(d, *metrics);
                return;
            }
        m_counts.refused += metrics->size();
        m_log("sparkplug: DCMD for " + id + ": no such device; refused, nothing sent");
    }
}

void EdgeNode::nodeCommand(const std::vector<CommandMetric> &metrics)
{
    for (const CommandMetric &c : metrics) {
        ++m_counts.commands;
        // decodeCommand gives "1" for true. A rebirth written as false falls through and is
        // refused.
        if (c.name == kRebirth && c.value == "1") {
            if (!m_born) {
                m_log("sparkplug: rebirth asked while the primary host is offline; held");
                // No request is stored, and none needs to be: the host coming online runs birthAll
                // anyway.
                continue;
            }
            m_log("sparkplug: rebirth asked");
            birthAll();
            continue;
        }
        ++m_counts.refused;
        m_log("sparkplug: NCMD " +
              (c.name.empty() ? "alias " + std::to_string(c.alias.value_or(0)) : c.name) +
              ": not a command of this node; refused");
    }
}

void EdgeNode::deviceCommand(std::size_t d, const std::vector<CommandMetric> &metrics)
{
    const NodeDevice &dev = m_devices[d];
    for (const CommandMetric &c : metrics) {
        ++m_counts.commands;
        std::optional<std::size_t> index;
        // An alias, when given, decides alone and the name is not looked at. The map covers the
        // whole node, so an alias belonging to another device is refused here.
        if (c.alias) {
            const auto it = m_byAlias.find(*c.alias);
            if (it != m_byAlias.end() && it->second.first == d)
                index = it->second.second;
        } else {
            for (std::size_t m = 0; m < dev.metrics.size(); ++m)
                if (dev.metrics[m].name == c.name)
                    index = m;
        }
        const std::string what =
            "DCMD " + dev.id + " " +
            (c.alias ? "alias " + std::to_string(*c.alias) : "'" + c.name + "'");
        std::string refusal;
        // The order matters: m_write runs only once both the metric and its value are known to
        // exist. It returns the reason when it refuses, and nothing when it accepts. Each metric
        // is judged alone, so one refusal does not stop the rest.
        if (!index)
            refusal = "no such metric";
        else if (!c.value)
            refusal = "no value a point can take";
        else if (const auto why = m_write(d, *index, *c.value))
            refusal = *why;
        if (!refusal.empty()) {
            ++m_counts.refused;
            m_log("sparkplug: " + what + ": " + refusal + "; refused, nothing sent");
        }
    }
}

// What was held goes out in order, in DDATA messages of a bounded size, for each device that is
// born again; a device still offline cannot carry data, and its readings go.
void EdgeNode::sendHistory()
{
    if (!m_history)
        return;
    constexpr std::size_t kPerMessage = 256;
    while (true) {
        // A batch can mix devices, so it is split below into one message for each, none larger
        // than the batch. The loop ends on an empty batch and so relies on next moving forward by
        // itself.
        const auto batch = m_history->next(kPerMessage);
        if (batch.empty())
            break;
        std::map<std::size_t, std::vector<Reading>> byDevice;
        for (const HeldReading &h : batch) {
            if (!m_dev[h.device].born) {
                ++m_counts.dropped;
                continue;
            }
            Reading r = h.reading;
            // Set on a copy, which makes fill mark the metric so that the host does not take it
            // for a current value.
            r.historical = true;
            byDevice[h.device].push_back(r);
        }
        for (auto &[d, rs] : byDevice) {
            send(Kind::DDATA, m_devices[d].id, deviceData(wallNow(), nextSeq(), rs));
            ++m_counts.data;
            m_counts.historical += rs.size();
        }
    }
    // Told once, after the last batch has been handed to the connection.
    m_history->sent();
}

void EdgeNode::tick(SteadyTime now)
{
    if (m_state == State::Waiting && now >= m_nextAttempt)
        attempt(now);
    if (m_state == State::Closing && now >= m_closeBy) {
        // The broker did not finish the close within closeLimit, so the node stops waiting for it.
        m_state = State::Closed;
        return;
    }
    // At the deadline the birth goes out even with metrics unread, so a point that is never polled
    // cannot keep its device unannounced.
    if (m_born)
        for (std::size_t d = 0; d < m_dev.size(); ++d)
            if (m_dev[d].birthDue && now >= *m_dev[d].birthDue && m_dev[d].online && !m_dev[d].born)
                birthDevice(d);
}

void EdgeNode::finish(SteadyTime now)
{
    switch (m_state) {
    case State::Connected:
        // A clean close sends no will: the death goes out as the node's last message, and the
        // close waits until the broker has it, so that nothing of the session is still being
        // read when the close is written.
        m_deathMid = send(Kind::NDEATH, {}, nodeDeath(wallNow(), m_bdSeq), 1);
        // Nothing may follow the death, so later readings are held or counted as unsent.
        m_born = false;
        // The death was not taken, so no acknowledgement will come to start the disconnect.
        if (m_deathMid == 0)
            m_conn.disconnect();
        m_state = State::Closing;
        m_closeBy = now + m_s.closeLimit;
        return;
    // No birth has gone out yet, so there is no death to send.
    case State::Connecting:
        m_conn.disconnect();
        m_state = State::Closing;
        m_closeBy = now + m_s.closeLimit;
        return;
    case State::Closing:
    case State::Closed:
    case State::Failed:
        return;
    // Idle and Waiting have no connection to close; leaving Waiting also cancels the pending
    // retry.
    default:
        m_state = State::Closed;
    }
}

} // namespace orvane::sparkplug
