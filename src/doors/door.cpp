#include "doors/door.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace orvane::doors {

namespace {

// A peer that vanished without a word (a pulled cable, a host switched off) is found within
// about a minute even while its request is on the line and the idle time does not run.
constexpr int kKeepIdleS = 30;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepProbes = 3;

std::string addressText(const sockaddr_storage &a)
{
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (a.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto *in = reinterpret_cast<const sockaddr_in6 *>(&a);
        ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

int portOf(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port);
    return 0;
}

void keepAlive(int fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
}

std::string durationText(std::chrono::milliseconds d)
{
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// The replies the line's thread hands over. It outlives the door while an errand it answers is
// still queued: the line's thread then answers into a slot nobody waits on.
struct Replies {
    std::mutex mutex;
    std::condition_variable arrived;
    bool stopping = false;
};

} // namespace

struct Door::Impl {
    struct Place {
        std::unique_ptr<Client> client;
        std::thread thread;
        bool finished = false; // under the places' lock
    };

    std::string name;
    std::string kind;
    poll::ErrandQueue &queue;
    DoorOptions options;
    Log log;
    Serve serve;
    int listenFd = -1;
    int boundPort = 0;
    int wake[2] = {-1, -1}; // written once at stop and never drained: every poll on it returns
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> accepted{0}, refused{0}, silent{0}, dropped{0};
    std::shared_ptr<Replies> replies = std::make_shared<Replies>();
    std::thread acceptThread;
    std::mutex placesMutex;
    std::list<Place> places;

    Impl(std::string n, std::string k, poll::ErrandQueue &q, DoorOptions o, Log l, Serve s)
        : name(std::move(n)), kind(std::move(k)), queue(q), options(std::move(o)),
          log(std::move(l)), serve(std::move(s))
    {
        if (!log)
            log = [](const std::string &text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    }
    bool listen(std::string &why);
    void acceptLoop(Door &door);
    void reap(bool all);
};

bool Door::Impl::listen(std::string &why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(options.port);
    if (int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        why = options.host + ": " + ::gai_strerror(rc);
        return false;
    }
    why = "no address for " + options.host;
    for (addrinfo *a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
            listenFd = fd;
            break;
        }
        why = options.host + ":" + port + ": " + std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (listenFd < 0)
        return false;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&bound), &len);
    boundPort = portOf(bound);
    return true;
}

void Door::Impl::acceptLoop(Door &door)
{
    while (!stopping) {
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (stopping)
            break;
        if (!(fds[1].revents & POLLIN))
            continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::string who = addressText(peer);
        reap(false);
        std::lock_guard lock(placesMutex);
        const auto open =
            std::count_if(places.begin(), places.end(), [](const Place &p) { return !p.finished; });
        if (std::size_t(open) >= options.maxClients) {
            ++refused;
            door.say(who + ": refused, " + std::to_string(options.maxClients) + " clients already");
            ::close(fd);
            continue;
        }
        keepAlive(fd);
        ++accepted;
        Place &place = places.emplace_back();
        place.client.reset(new Client(fd, who, kind + " " + who, door));
        door.say(who + ": connected");
        place.thread = std::thread([this, &place] {
            Client &c = *place.client;
            serve(c);
            {
                // The place is free before the closing is said or seen, so that a client that
                // saw it and comes back is let in.
                std::lock_guard lock(placesMutex);
                place.finished = true;
            }
            if (c.m_dropped)
                ++dropped;
            else if (c.m_silent)
                ++silent;
            c.say(c.m_end);
            ::close(c.m_fd);
        });
    }
}

void Door::Impl::reap(bool all)
{
    std::list<Place> done;
    {
        std::lock_guard lock(placesMutex);
        for (auto it = places.begin(); it != places.end();) {
            auto next = std::next(it);
            if (all || it->finished)
                done.splice(done.end(), places, it);
            it = next;
        }
    }
    for (Place &p : done)
        if (p.thread.joinable())
            p.thread.join();
}

Client::Client(int fd, std::string peer, std::string origin, Door &door)
    : m_fd(fd), m_peer(std::move(peer)), m_origin(std::move(origin)), m_door(door),
      m_heard(Clock::now())
{
}

Client::Wait Client::waitForInput(std::optional<Clock::time_point> late)
{
    const Door::Impl &d = *m_door.m;
    for (;;) {
        if (d.stopping)
            return Wait::Stop;
        const auto idleAt = m_heard + d.options.idleTimeout;
        const auto until = late ? std::min(*late, idleAt) : idleAt;
        const auto now = Clock::now();
        if (late && *late <= now)
            return Wait::Late;
        if (idleAt <= now) {
            end("closed: silent for " + durationText(d.options.idleTimeout));
            m_silent = true;
            return Wait::Idle;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd fds[2] = {{d.wake[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, int(std::min<long long>(left, 60'000)));
        if (rc < 0 && errno != EINTR)
            return Wait::Stop;
        if (fds[0].revents)
            return Wait::Stop;
        if (fds[1].revents)
            return Wait::Input;
    }
}

long Client::receive(char *to, std::size_t most)
{
    const ssize_t n = ::recv(m_fd, to, most, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return -1;
    return n < 0 ? 0 : long(n);
}

bool Client::receiveAll(char *to, std::size_t count, Clock::duration limit)
{
    while (count > 0) {
        if (waitForInput(Clock::now() + limit) != Wait::Input)
            return false;
        const long n = receive(to, count);
        if (n == 0)
            return false;
        if (n > 0) {
            to += n;
            count -= std::size_t(n);
        }
    }
    return true;
}

void Client::drop(const std::string &why)
{
    end("dropped: " + why);
    m_dropped = true;
}

void Client::heard()
{
    m_heard = Clock::now();
}

bool Client::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

std::optional<Reply> Client::ask(poll::Errand errand, std::string &why)
{
    const std::shared_ptr<Replies> box = m_door.m->replies;
    auto slot = std::make_shared<std::optional<Reply>>();
    errand.origin = m_origin;
    errand.done = [box, slot](const Reply &reply) {
        std::lock_guard lock(box->mutex);
        *slot = reply;
        box->arrived.notify_all();
    };
    if (!m_door.m->queue.push(std::move(errand))) {
        why = "the line's queue is full or closed";
        return std::nullopt;
    }
    // However long the line takes, the request is answered in order; a stop ends the wait.
    std::unique_lock lock(box->mutex);
    box->arrived.wait(lock, [&] { return slot->has_value() || box->stopping; });
    if (!slot->has_value()) {
        why = "stopping";
        return std::nullopt;
    }
    return **slot;
}

void Client::say(const std::string &what) const
{
    m_door.say(m_peer + ": " + what);
}

Door::Door(std::string name, std::string kind, poll::ErrandQueue &queue, DoorOptions options,
           Log log, Serve serve)
    : m(std::make_unique<Impl>(std::move(name), std::move(kind), queue, std::move(options),
                               std::move(log), std::move(serve)))
{
}

Door::~Door()
{
    stop();
    for (int &fd : m->wake)
        if (fd >= 0)
            ::close(fd);
}

bool Door::start(std::string &why, const std::string &about)
{
    if (m->acceptThread.joinable())
        return true;
    if (m->wake[0] < 0 && ::pipe2(m->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = "no pipe for the door's threads";
        return false;
    }
    if (!m->listen(why))
        return false;
    say("listening on " + m->options.host + ":" + std::to_string(m->boundPort) +
        (about.empty() ? std::string() : " (" + about + ")"));
    m->acceptThread = std::thread([this] { m->acceptLoop(*this); });
    return true;
}

void Door::stop()
{
    if (m->stopping.exchange(true))
        return;
    if (m->wake[1] >= 0) [[maybe_unused]]
        auto n = ::write(m->wake[1], "x", 1);
    {
        std::lock_guard lock(m->replies->mutex);
        m->replies->stopping = true;
        m->replies->arrived.notify_all();
    }
    if (m->acceptThread.joinable())
        m->acceptThread.join();
    {
        // A library reading a frame waits on the socket alone: shutting it down ends that wait.
        std::lock_guard lock(m->placesMutex);
        for (Impl::Place &p : m->places)
            if (!p.finished)
                ::shutdown(p.client->socket(), SHUT_RDWR);
    }
    m->reap(true);
    if (m->listenFd >= 0)
        ::close(m->listenFd);
    m->listenFd = -1;
}

int Door::port() const
{
    return m->boundPort;
}

DoorFigures Door::figures() const
{
    DoorFigures f;
    {
        std::lock_guard lock(m->placesMutex);
        f.open = std::uint64_t(std::count_if(m->places.begin(), m->places.end(),
                                             [](const Impl::Place &p) { return !p.finished; }));
    }
    f.accepted = m->accepted;
    f.refused = m->refused;
    f.silent = m->silent;
    f.dropped = m->dropped;
    return f;
}

bool Door::stopping() const
{
    return m->stopping;
}

void Door::say(const std::string &what) const
{
    m->log(m->name + ": " + what);
}

} // namespace orvane::doors
