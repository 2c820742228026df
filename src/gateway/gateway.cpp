#include "gateway/gateway.h"

#include "common/numbers.h"
#include "common/station.h"
#include "store/writeaudit.h"
#include "web/server.h"

#include "gateway/discovery.h"

#include <fstream>
#include <utility>

namespace orvane::gateway {

namespace {

bool sameOutputs(const Config &a, const Config &b)
{
    // The edge node's devices are the lines' stations: a new node is born with the new lines.
    return a.record == b.record && a.publish == b.publish && a.modbus == b.modbus && !a.sparkplug &&
           !b.sparkplug;
}

// A file that does not exist gives an empty set, since the first getline already fails; a first
// run therefore has nothing to withdraw.
std::set<std::string> readTopics(const std::string &path)
{
    std::set<std::string> topics;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            topics.insert(line);
    return topics;
}

web::Right rightOf(Role role)
{
    switch (role) {
    case Role::Viewer:
        return web::Right::Read;
    case Role::Operator:
        return web::Right::Write;
    case Role::Admin:
        return web::Right::Reload;
    }
    return web::Right::Read;
}

// The page's accounts: the users of one reading of the file, each with the right of its role.
web::CheckAccount accountsOf(std::shared_ptr<const Users> users)
{
    return [users](std::string_view name, std::string_view password) -> std::optional<web::Right> {
        const auto role = users->check(name, password);
        if (!role)
            return std::nullopt;
        return rightOf(*role);
    };
}

} // namespace

Gateway::~Gateway()
{
    stop();
}

std::string Gateway::discoveryStatePath(const std::string &recordFile)
{
    return recordFile + ".discovery";
}

Gateway::Gateway(Log log) : m_log(std::move(log)), m_webSource(*this), m_opcua(*this, m_log)
{
    m_writeHook = [this](const WriteRecord &r) {
        audit(r);
        if (m_extraWriteHook)
            m_extraWriteHook(r);
    };
}

void Gateway::audit(const WriteRecord &r)
{
    const auto time = [](const std::optional<TimePoint> &t) { return t ? isoUtc(*t) : "-"; };
    std::shared_ptr<store::WriteAudit> audit;
    {
        std::lock_guard lk(m_auditLock);
        audit = m_audit;
    }
    const store::WriteRow row{
        r.asked,       r.words.empty() ? std::nullopt : std::optional(r.answered),
        r.origin.door, r.origin.who,
        r.line,        r.station,
        r.device,      r.value,
        r.words,       r.before,
        r.outcome};
    // Told to the page as it is kept. The gateway's lock may be held by the caller (a refusal
    // found while visiting the lines): nothing here takes it.
    m_webSource.written(r);
    std::string why;
    if (audit && audit->append(row, why))
        return;
    // Without a recording, or when it cannot take the row, the log keeps it whole.
    m_log("audit: write " + row.value + " to " + row.line + " " + stationText(row.station) + ":" +
          row.device + " by " + r.origin.text() + ", asked " + isoUtc(row.asked) + ", answered " +
          time(row.answered) + ", words " + (row.words.empty() ? "-" : row.words) + ", before " +
          (row.before ? NumText(*row.before) : "-") + ": " + row.outcome +
          (why.empty() ? "" : " (" + why + ")"));
}
std::string Gateway::sparkplugStatePath(const std::string &recordFile)
{
    return recordFile + ".sparkplug";
}

std::optional<sparkplug::NodeOutput::Figures> Gateway::sparkplugFigures() const
{
    std::lock_guard lk(m_lock);
    if (!m_sparkplug)
        return std::nullopt;
    return m_sparkplug->figures();
}

std::shared_ptr<sparkplug::NodeOutput>
Gateway::makeNode(const Config &config, const std::vector<std::unique_ptr<LineService>> &lines)
{
    const SparkplugConfig &c = *config.sparkplug;
    sparkplug::NodeSettings s;
    s.group = c.groupId;
    s.node = c.edgeNode;
    s.primaryHost = c.primaryHost;
    if (config.record) {
        s.statePath = sparkplugStatePath(config.record->file);
        s.historyPath = config.record->file;
    } else
        m_log("sparkplug: no [record] to keep bdSeq beside: each start begins at 0");
    std::vector<sparkplug::NodeDevice> devices;
    std::uint64_t alias = 1;
    for (const auto &l : lines)
        if (l)
            for (auto &d : l->sparkplugDevices(alias))
                devices.push_back(std::move(d));
    // A client id of each node's own: the broker would take a reload's new session under the old
    // one's id for the old one lost, and publish its will after its own death.
    auto connection = connectionFor(c, "sparkplug", {}, m_log);
    connection.clientId += "-" + std::to_string(++m_nodesMade);
    return std::make_shared<sparkplug::NodeOutput>(
        std::move(s), std::move(devices), std::move(connection),
        [this](const sparkplug::NodeDevice &d, const sparkplug::NodeMetric &m,
               const std::string &value, std::function<void(const publish::WriteOutcome &)> done) {
            return nodeWrite(d, m, value, std::move(done));
        },
        m_log);
}

std::optional<std::string>
Gateway::nodeWrite(const sparkplug::NodeDevice &device, const sparkplug::NodeMetric &metric,
                   const std::string &value,
                   std::function<void(const publish::WriteOutcome &)> done)
{
    std::lock_guard lk(m_lock);
    for (const auto &l : m_lines) {
        if (l->config().name != device.line)
            continue;
        const LinePoint *p = l->pointAt(device.station, metric.device);
        if (!p)
            break;
        const WriteOrigin origin{
            "sparkplug", sparkplug::topic(m_config.sparkplug->groupId, sparkplug::Kind::DCMD,
                                          m_config.sparkplug->edgeNode, device.id)};
        if (const auto refused = l->writeShown(*p, value, origin, std::move(done)))
            return refused->text;
        return std::nullopt;
    }
    return "the line is not running";
}

void Gateway::forEachLine(const std::function<void(LineService &)> &visit) const
{
    // The lock is held while visit runs and is not recursive, so a callback that calls recordFile,
    // ready or another locking method of this class would deadlock.
    std::lock_guard lk(m_lock);
    for (const auto &l : m_lines)
        visit(*l);
}

std::optional<std::string> Gateway::recordFile() const
{
    std::lock_guard lk(m_lock);
    if (!m_config.record)
        return std::nullopt;
    return m_config.record->file;
}

std::shared_ptr<const RecordOutput> Gateway::recording() const
{
    std::lock_guard lk(m_lock);
    return m_record;
}

int Gateway::webPort() const
{
    return m_web ? m_web->port() : 0;
}

std::shared_ptr<const Users> Gateway::users() const
{
    std::lock_guard lk(m_lock);
    return m_users;
}

bool Gateway::startWeb(const Config &before, const Config &config,
                       const std::shared_ptr<const Users> &users, std::string &why)
{
    if (m_web && before.web == config.web && before.users.has_value() == config.users.has_value()) {
        // The same page: only its accounts are read again. A user removed, or with another
        // role or password, loses every session at once.
        if (users) {
            const std::shared_ptr<const Users> old = this->users();
            m_web->replaceAccounts(accountsOf(users),
                                   old ? users->changedSince(*old) : std::vector<std::string>{});
            return true;
        }
        if (!m_web->reload(why)) {
            why = "web: " + why;
            return false;
        }
        return true;
    }
    if (m_web) {
        m_web->stop();
        m_web.reset();
    }
    if (!config.web)
        return true;
    web::Settings s;
    const Endpoint &a = config.web->listen;
    s.listen = a.text();
    s.passwordFile = config.web->passwordFile;
    if (users)
        s.accounts = accountsOf(users);
    s.reload = [this] { m_reloadAsked = true; };
    s.cert = config.web->cert;
    s.key = config.web->key;
    // The server's lines already say that they are the page's.
    auto server = std::make_unique<web::Server>(m_webSource, s, m_log);
    if (!server->start(why)) {
        why = "web: " + why;
        return false;
    }
    m_web = std::move(server);
    return true;
}

// Takes the recording and the announcer from the members, not from config, so reload must have
// exchanged them before it makes a line.
LineOutputs Gateway::outputsFor(const Config &config, const std::string &line)
{
    LineOutputs o;
    for (const ModbusConfig &m : config.modbus)
        if (m.line == line)
            o.modbus.push_back(m);
    o.record = m_record;
    o.publish = config.publish;
    o.announcer = m_announcer;
    // Runs on the line's thread and takes m_lock in onModel. Whoever waits for a line to end must
    // therefore not hold m_lock.
    o.model = [this](const std::string &line, int station, const std::string &code) {
        onModel(line, station, code);
    };
    return o;
}

bool Gateway::start(const Config &config, std::string &why)
{
    return reload(config, why);
}

bool Gateway::reload(const Config &config, std::string &why)
{
    const bool first = m_lines.empty() && !m_record && !m_announcer;
    const Config before = m_config;
    // The users first: a file that cannot be read changes nothing of the running set-up.
    std::shared_ptr<const Users> users;
    if (config.users) {
        auto read = Users::read(config.users->file, why);
        if (!read) {
            why = "users: " + why;
            return false;
        }
        users = std::make_shared<const Users>(std::move(*read));
    }
    std::shared_ptr<RecordOutput> record = m_record;
    if (!config.record) {
        record.reset();
    } else if (first || !(m_config.record == config.record)) {
        record = RecordOutput::open(*config.record, m_log, why);
        if (!record) {
            why = "record: " + why;
            return false;
        }
    }
    std::shared_ptr<store::WriteAudit> audit;
    if (config.record) {
        std::lock_guard lk(m_auditLock);
        audit = m_audit;
    }
    if (config.record && (first || !(m_config.record == config.record) || !audit)) {
        audit = store::WriteAudit::openForWriting(config.record->file, why);
        if (!audit) {
            why = "record: " + why;
            return false;
        }
    }
    std::shared_ptr<Announcer> announcer = m_announcer;
    if (!config.publish) {
        announcer.reset();
    } else if (first || !(m_config.publish == config.publish)) {
        std::vector<std::string> subscriptions{config.publish->topic + "/+/+/+/get"};
        // A named point's get topic is under its name.
        for (const LineConfig &l : config.lines)
            for (const NamedPoint &n : l.points) {
                TopicPoint t;
                t.name = n.name;
                subscriptions.push_back(getTopic(config.publish->topic, t));
            }
        if (!config.publish->discovery.empty())
            subscriptions.push_back(discoveryStatusTopic(config.publish->discovery));
        announcer = std::make_shared<Announcer>(
            *config.publish, std::move(subscriptions),
            [this](const std::string &topic, const std::string &payload) {
                incoming(topic, payload);
            },
            m_log);
    }

    // Lines whose settings and outputs stay keep running; the others end before the new ones
    // start, since a new line may open the port an old one holds.
    std::vector<std::unique_ptr<LineService>> kept(config.lines.size());
    std::vector<std::unique_ptr<LineService>> ending;
    {
        std::lock_guard lk(m_lock);
        for (auto &old : m_lines) {
            bool keep = false;
            if (!first && sameOutputs(m_config, config))
                for (std::size_t i = 0; i < config.lines.size() && !keep; ++i)
                    if (!kept[i] && old->config().samePolling(config.lines[i])) {
                        kept[i] = std::move(old);
                        keep = true;
                    }
            if (!keep)
                ending.push_back(std::move(old));
        }
        m_lines.clear();
    }
    for (auto &l : ending)
        l->requestStop();
    ending.clear();

    // The old outputs end after the lock is given back: the announcer's thread may be waiting
    // for it.
    std::shared_ptr<RecordOutput> oldRecord;
    std::shared_ptr<Announcer> oldAnnouncer;
    {
        std::lock_guard lk(m_lock);
        oldRecord = std::exchange(m_record, record);
        oldAnnouncer = std::exchange(m_announcer, announcer);
        m_config = config;
    }
    {
        std::lock_guard lk(m_auditLock);
        m_audit = audit;
    }
    std::vector<std::unique_ptr<LineService>> lines;
    std::string failed;
    // Every line is planned before any starts: the edge node is made from all of their points,
    // and is there before the first sample.
    std::vector<std::unique_ptr<LineService>> made(config.lines.size());
    for (std::size_t i = 0; i < config.lines.size(); ++i) {
        if (kept[i])
            continue;
        std::string planWhy;
        made[i] = LineService::make(config.lines[i], outputsFor(config, config.lines[i].name),
                                    m_log, planWhy);
        if (!made[i])
            // The config check plans every line, so this is a file changed under our feet.
            m_log(planWhy);
    }
    // The old node ends before the new one connects: its death goes out before the new birth,
    // and the new session does not take the old one's place under the same client id.
    std::shared_ptr<sparkplug::NodeOutput> oldNode;
    {
        std::lock_guard lk(m_lock);
        oldNode = std::exchange(m_sparkplug, nullptr);
    }
    if (oldNode)
        oldNode->finish();
    oldNode.reset();
    std::shared_ptr<sparkplug::NodeOutput> node;
    if (config.sparkplug) {
        node = makeNode(config, made);
        for (auto &l : made)
            if (l)
                l->feed(node);
    }
    {
        std::lock_guard lk(m_lock);
        m_sparkplug = node;
    }
    for (std::size_t i = 0; i < config.lines.size(); ++i) {
        if (kept[i]) {
            lines.push_back(std::move(kept[i]));
            continue;
        }
        auto l = std::move(made[i]);
        if (!l)
            continue;
        if (m_writeHook)
            l->onWrite(m_writeHook);
        {
            const LineService *raw = l.get();
            const std::string name = config.lines[i].name;
            const bool web = config.web.has_value();
            l->onSamples([this, raw, web](std::span<const poll::Sample> samples) {
                if (web)
                    m_webSource.samples(*raw, samples);
                m_opcua.samples(*raw, samples);
            });
            if (web)
                l->onAvailability([this, name](int station, bool online) {
                    m_webSource.availability(name, station, online);
                });
            l->onPortAway([this, raw] { m_opcua.portAway(*raw); });
        }
        std::string doorWhy;
        if (!l->start(doorWhy)) {
            // A door that cannot listen: at the start the gateway does not run without it; on a
            // reload the line stays down and says why.
            m_log(doorWhy);
            if (first && failed.empty())
                failed = doorWhy;
            continue;
        }
        lines.push_back(std::move(l));
    }
    {
        std::lock_guard lk(m_lock);
        m_lines = std::move(lines);
        m_seenTurns.assign(m_lines.size(), 0);
    }
    // The page after the lines: it shows what they poll. A page that cannot listen ends the
    // start; on a reload the old page goes on.
    if (failed.empty()) {
        std::string webWhy;
        if (!startWeb(before, config, users, webWhy)) {
            m_log(webWhy);
            if (first)
                failed = webWhy;
        } else {
            std::lock_guard lk(m_lock);
            m_users = users;
        }
    }
    // The OPC UA door after the lines: its address space is their points. Its failure ends the
    // start; on a reload the gateway goes on without it and says why.
    if (failed.empty()) {
        std::string opcuaWhy;
        if (!m_opcua.apply(config, opcuaWhy)) {
            m_log(opcuaWhy);
            if (first)
                failed = opcuaWhy;
        }
    }
    if (!failed.empty()) {
        stop();
        why = failed;
        return false;
    }
    announceDiscovery(false);
    return true;
}

void Gateway::refusedWrite(const WriteOrigin &origin, const std::string &name,
                           const std::string &value, const WriteRefusal &refusal) const
{
    if (!m_writeHook)
        return;
    WriteRecord r;
    r.asked = r.answered = std::chrono::system_clock::now();
    r.origin = origin;
    r.device = name;
    r.value = value;
    r.outcome = refusedOutcome(refusal.kind);
    m_writeHook(r);
}

void Gateway::stop()
{
    // The doors first: none of their streams or writes reaches a line that is ending.
    m_opcua.stop();
    if (m_web) {
        m_web->stop();
        m_web.reset();
    }
    std::vector<std::unique_ptr<LineService>> lines;
    {
        std::lock_guard lk(m_lock);
        lines.swap(m_lines);
    }
    // Every line is asked first, so that they end together rather than one after another.
    for (auto &l : lines)
        l->requestStop();
    lines.clear();
    if (m_record)
        m_record->flush();
    std::shared_ptr<RecordOutput> record;
    std::shared_ptr<Announcer> announcer;
    std::shared_ptr<sparkplug::NodeOutput> node;
    {
        std::lock_guard lk(m_lock);
        record.swap(m_record);
        announcer.swap(m_announcer);
        node.swap(m_sparkplug);
    }
    // After the lines: the node's death is its last message.
    if (node)
        node->finish();
}

bool Gateway::ready() const
{
    // With no lines at all this is true.
    std::lock_guard lk(m_lock);
    for (const auto &l : m_lines)
        if (!l->triedOnce())
            return false;
    return true;
}

bool Gateway::allTurned()
{
    // The remembered counts move only when the answer is true. If A goes from 5 to 9 while B stays
    // at 3, the answer is false and 5 and 3 stay; the next call then needs just B to move.
    std::lock_guard lk(m_lock);
    bool all = true;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        const auto t = m_lines[i]->turns();
        all = all && t != m_seenTurns[i];
    }
    if (all)
        for (std::size_t i = 0; i < m_lines.size(); ++i)
            m_seenTurns[i] = m_lines[i]->turns();
    return all;
}

void Gateway::announceDiscovery(bool again)
{
    std::lock_guard lk(m_lock);
    if (!m_announcer || !m_config.publish || m_config.publish->discovery.empty())
        return;
    const PublishConfig &p = *m_config.publish;
    std::set<std::string> now;
    for (const auto &l : m_lines) {
        // A station whose type code is not read yet gets an empty model here; onModel sends its
        // messages again once the code arrives.
        const auto models = l->models();
        for (const LinePoint &lp : l->points()) {
            const std::string topic = discoveryTopic(p.discovery, lp.topic);
            const auto m = models.find(lp.topic.station);
            const std::string payload =
                discoveryPayload(p.topic, lp.topic, m == models.end() ? "" : m->second);
            if (again)
                m_announcer->send(topic, payload, true);
            else
                m_announcer->retain(topic, payload);
            now.insert(topic);
        }
    }
    // The set in memory covers earlier reloads, the file covers an earlier run. With A and B from
    // before and B and C now, A is withdrawn.
    std::set<std::string> before = m_configTopics;
    const std::string state =
        m_config.record ? discoveryStatePath(m_config.record->file) : std::string();
    if (!state.empty())
        before.merge(readTopics(state));
    for (const std::string &t : before)
        if (!now.count(t))
            m_announcer->retain(t, ""); // an empty retained message removes the entity
    m_configTopics = now;
    if (!state.empty()) {
        std::ofstream out(state, std::ios::trunc);
        for (const std::string &t : now)
            out << t << "\n";
        if (!out)
            m_log("publish: the list of discovery messages cannot be kept in " + state);
    }
}

void Gateway::onModel(const std::string &line, int station, const std::string &code)
{
    // A line that reports during a reload, before it is in m_lines, matches nothing here. Its code
    // is not lost: the line stores it before calling, and announceDiscovery reads it through
    // models.
    std::lock_guard lk(m_lock);
    if (!m_announcer || !m_config.publish || m_config.publish->discovery.empty())
        return;
    for (const auto &l : m_lines) {
        if (l->config().name != line)
            continue;
        for (const LinePoint &lp : l->points())
            if (lp.topic.station == station)
                m_announcer->retain(discoveryTopic(m_config.publish->discovery, lp.topic),
                                    discoveryPayload(m_config.publish->topic, lp.topic, code));
    }
}

void Gateway::incoming(const std::string &topic, const std::string &payload)
{
    // The settings are copied and the lock released, because announceDiscovery takes the same lock
    // itself.
    std::optional<PublishConfig> publish;
    {
        std::lock_guard lk(m_lock);
        publish = m_config.publish;
    }
    if (!publish)
        return;
    const PublishConfig &p = *publish;
    if (!p.discovery.empty() && topic == discoveryStatusTopic(p.discovery)) {
        if (payload == "online")
            announceDiscovery(true);
        return;
    }
    std::lock_guard lk(m_lock);
    // Named points are compared by their full topic first, since a name with slashes could look
    // like line, station and device. The lock may be held over get, which queues the read and does
    // not wait for the PLC.
    for (const auto &l : m_lines)
        for (const LinePoint &lp : l->points())
            if (lp.named && topic == getTopic(p.topic, lp.topic)) {
                l->get(lp.topic.station, lp.topic.device);
                return;
            }
    // This form also reaches a named point by its device. A line that does not know the device
    // returns false, and the topic ends up in the log.
    const auto target = parseGetTopic(p.topic, topic);
    if (!target)
        return;
    for (const auto &l : m_lines)
        if (l->config().name == target->line && l->get(target->station, target->device))
            return;
    m_log("publish: " + topic + " names no point of this gateway");
}

} // namespace orvane::gateway
