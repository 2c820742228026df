/*
 * Runs the OPC UA server as a child process and talks to it over a Unix socket in lines of JSON.
 * One thread starts the child, waits for its end and starts it again; a second owns the socket,
 * sends what is queued and handles what arrives. Other threads hand in values and answers, which
 * are put in m_out under m_lock and announced through a pipe that wakes the socket thread. The
 * latest value of each point is kept across restarts, so a new child begins with the configuration
 * and a full picture. start() must succeed before anything is served, and stop() ends the child
 * before it ends the threads.
 */
#include "opcua/sidecar.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace orvane::opcua {

namespace {

// A process that does not serve and does not end within this time of SIGTERM is killed.
constexpr auto kStopLimit = std::chrono::seconds(3);
// A process that died is started again after this pause, so that one that dies at once does
// not spin.
constexpr auto kRestartPause = std::chrono::seconds(1);
// What waits for a process that reads nothing: beyond it, values are dropped (the next change
// of each point carries it again), never the answers to logins and writes.
constexpr std::size_t kMaxQueued = 16u << 20;

// Takes the raw status from waitpid, not an exit code: on Linux a raw 256 reads as exit code 1,
// and a raw 9 as killed by signal 9.
std::string exitText(int status)
{
    if (WIFEXITED(status))
        return "ended with exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("was killed by signal ") + std::to_string(WTERMSIG(status));
    return "ended";
}

// Compact JSON has no line breaks of its own, and one inside a string is escaped, so the newline
// added here marks the end of a message.
std::string jsonLine(const QJsonObject &o)
{
    std::string s = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    s += '\n';
    return s;
}

} // namespace

// Some log calls are made with m_lock held, so the log callback must not call back into figures(),
// pid() or values(), nor wait for a thread that needs that lock.
Sidecar::Sidecar(SidecarSettings settings, Login login, Write write, Log log)
    : m_settings(std::move(settings)), m_login(std::move(login)), m_write(std::move(write)),
      m_log(std::move(log))
{
    // One slot for each configured point, empty until its first value. The size stays fixed from
    // here on, and a point's index is the same here, in the configuration sent and in the messages
    // both ways.
    m_latest.resize(m_settings.points.size());
}

Sidecar::~Sidecar()
{
    stop();
}

bool Sidecar::start(std::string &why)
{
    std::error_code ec;
    std::filesystem::create_directories(m_settings.pkiDir, ec);
    if (ec) {
        why = "cannot make the folder " + m_settings.pkiDir + ": " + ec.message();
        return false;
    }
    // The private key is made in it on the first start.
    ::chmod(m_settings.pkiDir.c_str(), 0700);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit as well, hence >=: with the 108 bytes Linux gives sun_path,
    // the longest path taken has 107 characters. The copy below relies on this check for its
    // size() + 1 bytes.
    if (m_settings.socketPath.size() >= sizeof addr.sun_path) {
        why = "the socket path " + m_settings.socketPath + " is too long";
        return false;
    }
    std::memcpy(addr.sun_path, m_settings.socketPath.c_str(), m_settings.socketPath.size() + 1);
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen < 0) {
        why = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(m_settings.socketPath.c_str());
    // Made with no access for others from the first moment, not chmod-ed after.
    const mode_t old = ::umask(0177);
    // The mask 0177 leaves the socket file with mode 0600. The mask belongs to the whole process,
    // so the old one is put back right after the bind.
    const int bound = ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(m_listen, 4) != 0) {
        why = "cannot listen on " + m_settings.socketPath + ": " + std::strerror(errno);
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    // Both ends are non-blocking: the reader empties the pipe until a read fails, and a writer
    // must not hang when it is full. On failure m_listen goes back to -1, which makes a later
    // stop() return at once.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    m_server = std::thread([this] { serve(); });
    m_supervisor = std::thread([this] { supervise(); });
    return true;
}

// Does nothing if start() did not succeed or a stop has already begun. m_stopping stays set, and
// start() does not clear it, so one object serves for one run.
void Sidecar::stop()
{
    {
        std::unique_lock lk(m_lock);
        if (m_stopping || m_listen < 0)
            return;
        m_stopping = true;
        if (m_pid > 0)
            ::kill(m_pid, SIGTERM);
        // The wait releases m_lock, which the supervisor needs to report the end by setting m_pid
        // to 0. With no child running the condition already holds and there is no wait.
        if (!m_changed.wait_for(lk, kStopLimit, [&] { return m_pid == 0; }) && m_pid > 0) {
            m_log("opcua: the server did not end within " + std::to_string(kStopLimit.count()) +
                  " s of SIGTERM: killed");
            ::kill(m_pid, SIGKILL);
        }
        // Wakes a supervisor that is in its restart pause, so that it sees m_stopping now and not
        // when the pause ends.
        m_changed.notify_all();
    }
    if (m_supervisor.joinable())
        m_supervisor.join();
    // Comes after the supervisor has been joined: serve() leaves its loop once m_stopping is set
    // and m_pid is 0, and it may be asleep in poll with nothing else to wake it. The descriptors
    // are closed after both threads are done with them.
    wake();
    if (m_server.joinable())
        m_server.join();
    ::close(m_listen);
    m_listen = -1;
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::unlink(m_settings.socketPath.c_str());
}

// Returns 0 with the reason when the process cannot be started. The caller holds m_lock
// throughout, so stop() cannot come between the start of a child and the recording of its pid.
pid_t Sidecar::spawn(std::string &why)
{
    const std::string env = "ORVANE_OPCUA_SOCKET=" + m_settings.socketPath;
    std::vector<char *> envp;
    // An inherited setting of the same name is left out, so that the child finds one value, ours.
    // The 20 is the length of the name with its equals sign. envp holds bare pointers, so env has
    // to live until the spawn call returns.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "ORVANE_OPCUA_SOCKET=", 20) != 0)
            envp.push_back(*e);
    envp.push_back(const_cast<char *>(env.c_str()));
    envp.push_back(nullptr);
    std::vector<char *> argv{const_cast<char *>(m_settings.node.c_str()),
                             const_cast<char *>(m_settings.script.c_str()), nullptr};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The gateway keeps its signals blocked for one thread to take: the child must not inherit
    // that, or SIGTERM would never reach it.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Signals that a parent ignores stay ignored across an exec. Setting these back to their
    // default makes SIGTERM end a child that installs no handler for it.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // What the library prints goes where the gateway's own log goes.
    posix_spawn_file_actions_adddup2(&files, 2, 1);
    pid_t pid = 0;
    const int rc =
        ::posix_spawnp(&pid, m_settings.node.c_str(), &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number, so the text comes from rc and not from errno.
    if (rc != 0) {
        why = "cannot start " + m_settings.node + ": " + std::strerror(rc);
        return 0;
    }
    return pid;
}

// Holds m_lock except while it pauses or waits for the child to end. A connection from a child
// that is very quick to connect therefore finds m_pid already set when accepted() checks it.
void Sidecar::supervise()
{
    std::unique_lock lk(m_lock);
    bool first = true;
    while (!m_stopping) {
        if (!first) {
            // A pause that stop() cuts short.
            if (m_changed.wait_for(lk, kRestartPause, [&] { return m_stopping; }))
                break;
            // Counts attempts: a start that fails goes round the loop again, pauses and is counted
            // as well. The very first start has neither pause nor count.
            ++m_figures.restarts;
            m_log("opcua: starting the server again");
        }
        first = false;
        std::string why;
        const pid_t pid = spawn(why);
        if (pid == 0) {
            m_log("opcua: " + why);
            continue;
        }
        m_pid = pid;
        m_log("opcua: the server runs as process " + std::to_string(pid));
        // The child may run for days; the lock is given up meanwhile so that values, figures and
        // stop() can go on.
        lk.unlock();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        lk.lock();
        m_pid = 0;
        m_changed.notify_all();
        if (!m_stopping)
            m_log("opcua: the server (process " + std::to_string(pid) + ") " + exitText(status) +
                  "; starting it again in a second");
    }
}

// A write that fails because the pipe is full loses nothing, since the bytes already in it will
// wake the poll.
void Sidecar::wake()
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(m_wake[1], &c, 1);
}

// For answers and notices, which have no size limit here, unlike values(). Without a connection
// the line is dropped: a new process is given the configuration and the latest values, not old
// messages.
void Sidecar::queue(std::string line)
{
    {
        std::lock_guard lk(m_lock);
        if (!m_connected)
            return;
        m_out += line;
    }
    wake();
}

// Writes one entry as [point,value,"status",milliseconds], for example
// [3,21.5,"Good",1700000000000]. The number has the fewest digits that read back to the same
// value, with a point whatever the locale. The status goes in unescaped, so it must hold no quotes
// or backslashes.
void Sidecar::appendValue(std::string &out, const NodeValue &v)
{
    char buf[64];
    out += '[';
    auto r = std::to_chars(buf, buf + sizeof buf, v.point);
    out.append(buf, r.ptr);
    out += ',';
    // JSON has no NaN or infinity; they are sent as null, like a value that is absent.
    if (v.value && std::isfinite(*v.value)) {
        r = std::to_chars(buf, buf + sizeof buf, *v.value);
        out.append(buf, r.ptr);
    } else {
        out += "null";
    }
    out += ",\"";
    out += v.status;
    out += "\",";
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(v.time.time_since_epoch()).count();
    r = std::to_chars(buf, buf + sizeof buf, ms);
    out.append(buf, r.ptr);
    out += ']';
}

void Sidecar::values(std::span<const NodeValue> values)
{
    std::string line = "{\"t\":\"values\",\"v\":[";
    bool any = false;
    {
        std::lock_guard lk(m_lock);
        for (const NodeValue &v : values) {
            if (v.point >= m_latest.size())
                continue;
            // Only changes cross: a value read again unchanged keeps the time it took that
            // value, as a source timestamp does, and a line polling flat out does not flood the
            // server with its repeats.
            std::optional<NodeValue> &last = m_latest[v.point];
            if (last && last->value == v.value && last->status == v.status)
                continue;
            // Recorded before the connection is looked at, so that values which come while no
            // process is connected are in the picture accepted() sends.
            last = v;
            if (any)
                line += ',';
            appendValue(line, v);
            any = true;
        }
        if (!any || !m_connected)
            return;
        line += "]}\n";
        // Either the whole line goes in or none of it, so the stream stays made of complete
        // messages. A batch left out is counted in badLines.
        if (m_out.size() + line.size() > kMaxQueued) {
            ++m_figures.badLines;
            return;
        }
        m_out += line;
    }
    wake();
}

void Sidecar::forget(const std::vector<std::string> &users)
{
    if (users.empty())
        return;
    QJsonArray names;
    for (const std::string &u : users)
        names.append(QString::fromStdString(u));
    queue(jsonLine(QJsonObject{{"t", "forget"}, {"users", names}}));
}

// The order of the points matters: their position in this array is the number that value entries
// and write requests carry. The port is the one last reported as listening, once there has been
// such a report.
std::string Sidecar::configLine() const
{
    QJsonArray points;
    for (const PointNode &p : m_settings.points)
        points.append(QJsonObject{{"line", QString::fromStdString(p.line)},
                                  {"station", QString::fromStdString(p.station)},
                                  {"name", QString::fromStdString(p.name)},
                                  {"path", QString::fromStdString(nodePathOf(p))},
                                  {"type", QString::fromStdString(p.dataType)},
                                  {"unit", QString::fromStdString(p.unit)},
                                  {"writable", p.writable},
                                  {"low", p.low},
                                  {"high", p.high}});
    return jsonLine(QJsonObject{{"t", "config"},
                                {"host", QString::fromStdString(m_settings.host)},
                                {"port", m_settings.port},
                                {"pki", QString::fromStdString(m_settings.pkiDir)},
                                {"maxSessions", m_settings.maxSessions},
                                {"version", QString::fromStdString(m_settings.version)},
                                {"points", points}});
}

void Sidecar::accepted(int fd)
{
    // Only the process started here may feed the clients and ask for writes.
    ucred peer{};
    socklen_t len = sizeof peer;
    pid_t expected = 0;
    {
        std::lock_guard lk(m_lock);
        expected = m_pid;
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || expected == 0 ||
        peer.pid != expected) {
        m_log("opcua: a connection to the socket from process " + std::to_string(peer.pid) +
              ", not the server, refused");
        ::close(fd);
        return;
    }
    // An authenticated newcomer replaces the connection there was. Bytes of an unfinished line
    // from the old one are cleared too, or they would be joined to the first line of the new one.
    closeConnection();
    m_conn = fd;
    m_in.clear();
    std::string first = configLine();
    first += "{\"t\":\"values\",\"v\":[";
    // Held from the copying of the latest values until m_connected is set. A value that arrives
    // meanwhile waits in values() and is then queued behind this picture, so none falls between
    // the two. The configuration stands first in m_out because point numbers mean nothing without
    // it.
    std::lock_guard lk(m_lock);
    bool any = false;
    for (const auto &v : m_latest)
        if (v) {
            if (any)
                first += ',';
            appendValue(first, *v);
            any = true;
        }
    first += "]}\n";
    m_out = std::move(first);
    m_connected = true;
}

// Runs on the serving thread, which alone changes m_conn. What was still unsent is discarded, and
// the figures that describe the live server go to zero, while the counts of logins, writes and
// restarts go on.
void Sidecar::closeConnection()
{
    if (m_conn < 0)
        return;
    ::close(m_conn);
    m_conn = -1;
    std::lock_guard lk(m_lock);
    m_connected = false;
    m_out.clear();
    m_figures.connected = false;
    m_figures.sessions = m_figures.subscriptions = 0;
    m_figures.port = 0;
}

void Sidecar::serve()
{
    char buf[65536];
    for (;;) {
        {
            std::lock_guard lk(m_lock);
            // While the child is still ending after SIGTERM its connection goes on being served;
            // the loop ends when the supervisor has seen it go.
            if (m_stopping && m_pid == 0)
                break;
        }
        bool sending = false;
        {
            std::lock_guard lk(m_lock);
            sending = m_conn >= 0 && !m_out.empty();
        }
        pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}, {m_conn, POLLIN, 0}};
        // POLLOUT is asked for when there is something to send. A socket with room is always ready
        // for writing, and the loop would otherwise spin.
        if (sending)
            fds[2].events |= POLLOUT;
        const nfds_t n = m_conn >= 0 ? 3 : 2;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            m_log(std::string("opcua: poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN)
            while (::read(m_wake[0], buf, sizeof buf) > 0) {
            }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0)
                accepted(fd);
        }
        // With n at 2 the connection was not polled in this round, even if one has just been
        // accepted; its events come with the next poll.
        if (m_conn < 0 || n < 3)
            continue;
        if (fds[2].revents & POLLOUT) {
            std::lock_guard lk(m_lock);
            // The socket may take just a part; the rest stays at the front of m_out for the next
            // round. MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE, and
            // the read below finds the end of the connection.
            const ssize_t w = ::send(m_conn, m_out.data(), m_out.size(), MSG_NOSIGNAL);
            if (w > 0)
                m_out.erase(0, static_cast<std::size_t>(w));
        }
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::read(m_conn, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                closeConnection();
                continue;
            }
            if (r > 0) {
                m_in.append(buf, static_cast<std::size_t>(r));
                // A read may end anywhere. If m_in holds two whole lines and the start of a third,
                // the two are handled and the start is kept until its newline comes.
                std::size_t start = 0;
                for (std::size_t nl; (nl = m_in.find('\n', start)) != std::string::npos;
                     start = nl + 1)
                    handle(m_in.substr(start, nl - start));
                m_in.erase(0, start);
                if (m_in.size() > kMaxQueued) {
                    m_log("opcua: a line from the server longer than any it sends: skipped");
                    m_in.clear();
                }
            }
        }
    }
    closeConnection();
}

// Runs on the serving thread without m_lock, so the branches take the lock themselves. A slow
// login or write callback holds up sending and receiving for as long as it runs.
void Sidecar::handle(const std::string &line)
{
    if (line.empty())
        return;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &err);
    const QJsonObject m = doc.object();
    const std::string kind = m.value("t").toString().toStdString();
    if (err.error != QJsonParseError::NoError || kind.empty()) {
        std::lock_guard lk(m_lock);
        ++m_figures.badLines;
        m_log("opcua: a line from the server that is not a message skipped");
        return;
    }
    const QJsonValue id = m.value("id");
    if (kind == "listening") {
        std::lock_guard lk(m_lock);
        m_figures.port = m.value("port").toInt();
        m_figures.connected = true;
        // A server started again listens where its clients found the first one.
        m_settings.port = m_figures.port;
        m_log("opcua: listening on " + m_settings.host + ":" + std::to_string(m_figures.port) +
              " (Basic256Sha256, sign and encrypt)");
    } else if (kind == "figures") {
        std::lock_guard lk(m_lock);
        m_figures.sessions = static_cast<std::uint64_t>(m.value("sessions").toInteger());
        m_figures.subscriptions = static_cast<std::uint64_t>(m.value("subscriptions").toInteger());
        m_figures.rss = static_cast<std::uint64_t>(m.value("rss").toInteger());
    } else if (kind == "login") {
        const std::string user = m.value("user").toString().toStdString();
        // Without a login callback every login is refused. A null role in the answer means
        // refused, and the id is sent back as it came so that the server can match the answer to
        // its request.
        const auto role =
            m_login ? m_login(user, m.value("password").toString().toStdString()) : std::nullopt;
        {
            std::lock_guard lk(m_lock);
            ++(role ? m_figures.loginsAccepted : m_figures.loginsRefused);
        }
        // Never the password: the name and the outcome.
        m_log("opcua: user " + user + (role ? " logged in as " + *role : ": login refused"));
        queue(jsonLine(QJsonObject{{"t", "login"},
                                   {"id", id},
                                   {"role", role ? QJsonValue(QString::fromStdString(*role))
                                                 : QJsonValue(QJsonValue::Null)}}));
    } else if (kind == "write") {
        // A missing or non-numeric point gives -1, which becomes the largest size_t and fails the
        // range check below, as does any negative number.
        const auto point = static_cast<std::size_t>(m.value("point").toInteger(-1));
        const std::string user = m.value("user").toString().toStdString();
        const std::string value = m.value("value").toString().toStdString();
        // May be called later and from another thread, since it takes the lock and goes through
        // queue(). It holds this, so the write callback must not call it once the Sidecar is gone.
        // The outcome is counted by status name even if the connection has closed and the answer
        // is dropped.
        auto done = [this, id](std::string_view status) {
            {
                std::lock_guard lk(m_lock);
                ++m_figures.writes[std::string(status)];
            }
            queue(
                jsonLine(QJsonObject{{"t", "written"},
                                     {"id", id},
                                     {"status", QString::fromUtf8(status.data(), status.size())}}));
        };
        if (point >= m_settings.points.size() || !m_write)
            done("BadNodeIdUnknown");
        else
            m_write(point, value, user, std::move(done));
    } else if (kind == "log") {
        m_log("opcua: " + m.value("text").toString().toStdString());
    } else {
        std::lock_guard lk(m_lock);
        ++m_figures.badLines;
        m_log("opcua: a message of unknown kind " + kind + " from the server skipped");
    }
}

Sidecar::Figures Sidecar::figures() const
{
    std::lock_guard lk(m_lock);
    return m_figures;
}

// 0 while no child runs: before the first start, in a restart pause and after the end.
pid_t Sidecar::pid() const
{
    std::lock_guard lk(m_lock);
    return m_pid;
}

} // namespace orvane::opcua
