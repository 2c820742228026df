/*
 * Keeps one OPC UA sidecar in step with the gateway's lines. apply() turns the lines' points into
 * nodes and a parallel list of addresses; a node's place in that list is its number in both
 * directions. Samples from the lines are given that number and passed to the sidecar, while a
 * client's write arrives with the number and is sent to the line it belongs to, whose answer
 * becomes an OPC UA status. Sidecar, settings, users and addresses share one lock, which is let go
 * before a sidecar is started or stopped and before the gateway's lines are gone through.
 */
#include "gateway/opcuasource.h"

#include "common/station.h"
#include "gateway/gateway.h"
#include "gateway/line.h"
#include "gateway/scaling.h"
#include "gateway/writepath.h"

#include <filesystem>
#include <limits>
#include <unistd.h>

namespace orvane::gateway {

namespace {

// The raw ends of each type, before scaling; a double holds every 32-bit integer exactly. Float32
// uses the shared return, with -max() as its low end because min() of a float is the smallest
// positive normal value.
std::pair<double, double> rawRange(poll::ValueType type)
{
    switch (type) {
    case poll::ValueType::Bit:
        return {0, 1};
    case poll::ValueType::Int16:
        return {-32768, 32767};
    case poll::ValueType::UInt16:
        return {0, 65535};
    case poll::ValueType::Int32:
        return {-2147483648.0, 2147483647.0};
    case poll::ValueType::UInt32:
        return {0, 4294967295.0};
    case poll::ValueType::Float32:
        break;
    }
    return {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
}

// The views point at string literals, so callers may keep them. The switch has no default label,
// which lets a compiler warn about a kind added later; Unavailable takes the last return.
std::string_view refusalStatus(WriteRefusal::Kind kind)
{
    switch (kind) {
    case WriteRefusal::Kind::NotWritable:
        return "BadNotWritable";
    case WriteRefusal::Kind::OutOfRange:
    case WriteRefusal::Kind::BetweenSteps:
        return "BadOutOfRange";
    case WriteRefusal::Kind::NotANumber:
        return "BadTypeMismatch";
    case WriteRefusal::Kind::Role:
        return "BadUserAccessDenied";
    case WriteRefusal::Kind::NoSuchPoint:
        return "BadNodeIdUnknown";
    case WriteRefusal::Kind::Unavailable:
        break;
    }
    return "BadResourceUnavailable";
}

// The write path says how the station answered in words only.
opcua::WriteAnswer answerOf(const publish::WriteOutcome &o)
{
    if (o.ok)
        return opcua::WriteAnswer::Ack;
    // This rests on the exact words: "no answer" must match whole, while "the PLC refused" may be
    // followed by more, as only the start is compared. Rewording either in the write path would
    // turn the answer into Other.
    if (o.why == "no answer")
        return opcua::WriteAnswer::NoAnswer;
    if (o.why.rfind("the PLC refused", 0) == 0)
        return opcua::WriteAnswer::Nak;
    return opcua::WriteAnswer::Other;
}

} // namespace

opcua::PointNode pointNode(const std::string &line, const LinePoint &p)
{
    opcua::PointNode n;
    n.line = line;
    n.station = stationText(p.topic.station);
    // A point without a name goes by its address: station text "3" and device "D100" give
    // "3:D100". Its unit and access stay as PointNode sets them.
    n.name = p.named ? p.named->name : n.station + ":" + p.topic.device;
    n.dataType = std::string(opcua::dataTypeOf(p.point.type, !p.scaling.identity()));
    if (p.named) {
        n.unit = p.named->unit;
        n.writable = p.named->writable;
    }
    auto [low, high] = rawRange(p.point.type);
    low = shownOf(low, p.scaling);
    high = shownOf(high, p.scaling);
    // A falling scaling turns the ends round: if raw 0 is shown as 100 and raw 65535 as 0, low
    // comes out as 100 and high as 0, and the node needs them in order.
    n.low = std::min(low, high);
    n.high = std::max(low, high);
    return n;
}

std::string opcuaScript()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Two levels up from the program: /usr/local/bin/orvane-gateway looks for
        // /usr/local/share/orvane/opcua/sidecar.js. If that is not there, the path compiled in is
        // returned without a check that it exists.
        const auto installed = exe.parent_path().parent_path() / "share/orvane/opcua/sidecar.js";
        if (std::filesystem::exists(installed, ec))
            return installed.string();
    }
    return ORVANE_OPCUA_SCRIPT;
}

bool OpcuaSource::apply(const Config &config, std::string &why)
{
    // config.users must be set whenever config.opcua is. The file is read before anything is
    // touched, so when it cannot be had the running sidecar and its users stay as they were.
    std::optional<Users> users;
    if (config.opcua) {
        std::string usersWhy;
        users = Users::read(config.users->file, usersWhy);
        if (!users) {
            why = "opcua: " + usersWhy;
            return false;
        }
    }
    std::vector<opcua::PointNode> nodes;
    // Must be filled in step with nodes, so that keys[i] is the address of nodes[i]. One entry too
    // many or too few would shift the later numbers and send writes to the wrong device.
    std::vector<std::tuple<std::string, int, std::string>> keys;
    if (config.opcua)
        m_gateway.forEachLine([&](const LineService &l) {
            for (const LinePoint &p : l.points()) {
                nodes.push_back(pointNode(l.config().name, p));
                keys.emplace_back(l.config().name, p.topic.station, p.topic.device);
            }
        });

    std::shared_ptr<opcua::Sidecar> ending;
    {
        std::lock_guard lk(m_lock);
        const bool same = m_sidecar && config.opcua && m_config == config.opcua && keys == m_keys;
        if (same) {
            // The same door: only the users may have changed.
            std::vector<std::string> gone = users->changedSince(m_users);
            // The comparison above needs the old list, so it comes before this. The sessions are
            // ended last: whoever logs in again is then checked against the new list.
            m_users = std::move(*users);
            m_sidecar->forget(gone);
            return true;
        }
        // From here m_sidecar is null until a new one has started, so samples() and portAway()
        // return at once. With no keys, a write that arrives meanwhile is answered with
        // BadNodeIdUnknown.
        ending = std::move(m_sidecar);
        m_config.reset();
        m_keys.clear();
        m_index.clear();
    }
    // Stopped with the lock free, because the sidecar's login and write callbacks take it, and
    // before the new one starts, which may want the same port and socket path.
    if (ending) {
        ending->stop();
        ending.reset();
    }
    if (!config.opcua)
        return true;

    opcua::SidecarSettings s;
    s.host = config.opcua->listen.host;
    s.port = config.opcua->listen.port;
    s.pkiDir = opcuaPkiDir(*config.opcua, config.record);
    s.maxSessions = config.opcua->maxSessions;
    s.socketPath = s.pkiDir + "/gateway.sock";
    s.script = opcuaScript();
    if (const char *node = std::getenv("ORVANE_NODE"))
        s.node = node;
#ifdef ORVANE_VERSION
    s.version = ORVANE_VERSION;
#endif
    s.points = std::move(nodes);
    auto sidecar = std::make_shared<opcua::Sidecar>(
        std::move(s),
        [this](const std::string &user, const std::string &password) -> std::optional<std::string> {
            // The hash is worked out with no lock held: the lines' samples wait for none.
            Users users;
            {
                std::lock_guard lk(m_lock);
                users = m_users;
            }
            const std::optional<Role> role = users.check(user, password);
            if (!role)
                return std::nullopt;
            return roleText(*role);
        },
        [this](std::size_t point, const std::string &value, const std::string &user,
               opcua::Sidecar::WriteDone done) { write(point, value, user, std::move(done)); },
        m_log);
    {
        // Stored before start(): a login or a write can come as soon as the sidecar runs, and both
        // callbacks read these.
        std::lock_guard lk(m_lock);
        m_users = std::move(*users);
        m_keys = keys;
        for (std::size_t i = 0; i < m_keys.size(); ++i)
            m_index.emplace(m_keys[i], i);
        m_config = config.opcua;
    }
    // m_sidecar is still null on failure, so the next apply() cannot take the "same door" path and
    // tries a full start again, even for an unchanged file.
    if (!sidecar->start(why)) {
        why = "opcua: " + why;
        std::lock_guard lk(m_lock);
        m_config.reset();
        return false;
    }
    std::lock_guard lk(m_lock);
    m_sidecar = std::move(sidecar);
    return true;
}

void OpcuaSource::stop()
{
    // Moved out under the lock and stopped outside it. A second call finds null and does nothing,
    // so the destructor may follow an explicit stop().
    std::shared_ptr<opcua::Sidecar> ending;
    {
        std::lock_guard lk(m_lock);
        ending = std::move(m_sidecar);
        m_config.reset();
    }
    if (ending)
        ending->stop();
}

void OpcuaSource::samples(const LineService &line, std::span<const poll::Sample> samples)
{
    // Held through values(): the numbers looked up here must belong to the same set-up as the
    // sidecar that gets them, and apply() changes both under this lock.
    std::lock_guard lk(m_lock);
    if (!m_sidecar)
        return;
    std::vector<opcua::NodeValue> out;
    out.reserve(samples.size());
    const std::string &name = line.config().name;
    // A request that found no port is no station's silence.
    std::optional<bool> portAway;
    for (const poll::Sample &s : samples) {
        const auto it = m_index.find(std::tuple(name, s.station, s.device));
        if (it == m_index.end())
            continue;
        std::string_view status = opcua::statusOf(s.status);
        if (s.status == poll::SampleStatus::TimedOut) {
            // Asked once a batch at most, at the first time-out: ten timed-out samples cost one
            // figures() call. If the port is open, the time-out keeps its own status.
            if (!portAway)
                portAway = !line.figures().portOpen;
            if (*portAway)
                status = opcua::kPortAway;
        }
        out.push_back({it->second, s.value, status, s.time});
    }
    m_sidecar->values(out);
}

void OpcuaSource::portAway(const LineService &line)
{
    std::lock_guard lk(m_lock);
    if (!m_sidecar)
        return;
    std::vector<opcua::NodeValue> out;
    const auto now = std::chrono::system_clock::now();
    // The line's points on all its stations are marked with no value and one common time; points
    // of other lines are passed over.
    for (std::size_t i = 0; i < m_keys.size(); ++i)
        if (std::get<0>(m_keys[i]) == line.config().name)
            out.push_back({i, std::nullopt, opcua::kPortAway, now});
    m_sidecar->values(out);
}

void OpcuaSource::write(std::size_t point, const std::string &value, const std::string &user,
                        opcua::Sidecar::WriteDone done)
{
    std::tuple<std::string, int, std::string> key;
    std::optional<Role> role;
    std::weak_ptr<opcua::Sidecar> sidecar;
    {
        std::lock_guard lk(m_lock);
        if (point >= m_keys.size()) {
            done("BadNodeIdUnknown");
            return;
        }
        key = m_keys[point];
        // Looked up at each write and not remembered from the login, so a role changed by a reload
        // counts for sessions already open. A user no longer in the list has no role and is
        // refused below.
        if (const User *u = m_users.find(user))
            role = u->role;
        // Weak, so that a write still waiting for its PLC does not keep a stopped sidecar alive.
        sidecar = m_sidecar;
    }
    const auto &[lineName, station, device] = key;
    const WriteOrigin origin{"opcua", user};
    // Stands if no line has this name or the line no longer has the point. A line that takes the
    // write clears it, and done is then left to the line's answer; otherwise done is called at the
    // end.
    std::optional<std::string_view> refused = "BadNodeIdUnknown";
    m_gateway.forEachLine([&](LineService &l) {
        if (l.config().name != lineName)
            return;
        const LinePoint *p = l.pointAt(station, device);
        if (!p)
            return;
        // The comparison relies on Role being declared in rising order, with the viewer below
        // Operator.
        if (!role || *role < Role::Operator) {
            const WriteRefusal r{WriteRefusal::Kind::Role,
                                 user + " may not write: the role is " +
                                     (role ? roleText(*role) : std::string("none"))};
            l.refusedElsewhere(origin, station, device, value, r);
            refused = refusalStatus(r.kind);
            return;
        }
        // The answer comes on the line's thread, perhaps after this door was replaced.
        auto answered = [sidecar, done](const publish::WriteOutcome &o) {
            if (const auto s = sidecar.lock())
                done(opcua::writeStatusOf(answerOf(o)));
        };
        if (const auto r = l.writeShown(*p, value, origin, answered))
            refused = refusalStatus(r->kind);
        else
            refused.reset();
    });
    if (refused) {
        if (*refused == "BadUserAccessDenied")
            m_log("opcua: write of " + value + " to " + lineName + "/" + stationText(station) +
                  ":" + device + " by " + user + " refused: the role may not write");
        done(*refused);
    }
}

std::optional<opcua::Sidecar::Figures> OpcuaSource::figures() const
{
    std::lock_guard lk(m_lock);
    if (!m_sidecar)
        return std::nullopt;
    return m_sidecar->figures();
}

std::shared_ptr<opcua::Sidecar> OpcuaSource::sidecar() const
{
    std::lock_guard lk(m_lock);
    return m_sidecar;
}

} // namespace orvane::gateway
