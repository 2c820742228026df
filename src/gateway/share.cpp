/*
 * Relays request frames from TCP clients onto one line's errand queue and sends the stations'
 * replies back. A single thread, begun by start(), runs a poll loop that accepts clients, reads
 * and checks their frames and queues them; the client table belongs to that thread and so has no
 * lock. Replies return through a mailbox, keyed by client id, whose pipe wakes the loop. A client
 * has at most one errand on the line, and its further frames wait behind it. stop() sets the flag,
 * wakes the loop and joins it before closing the listener.
 */
#include "gateway/share.h"

#include "link/framereader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvane::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Whole frames a client may send ahead of its answers; a client that sends more is dropped.
constexpr std::size_t kMostWaiting = 16;

// Replies handed over by the line's thread. It outlives the server while an errand it answers
// is still queued: the line's thread then writes into a mailbox nobody reads.
struct Mailbox {
    std::mutex mutex;
    std::vector<std::pair<long, std::string>> replies; // client id, bytes to relay
    int wake[2] = {-1, -1};                            // a byte written wakes the server

    Mailbox()
    {
        if (::pipe(wake) == 0) {
            ::fcntl(wake[0], F_SETFL, O_NONBLOCK);
            ::fcntl(wake[1], F_SETFL, O_NONBLOCK);
        }
    }
    ~Mailbox()
    {
        for (int fd : wake)
            if (fd >= 0)
                ::close(fd);
    }
    // The reply goes into the list before the wake byte is written. The other way round, the
    // server could wake, find nothing and sleep again with the reply left behind.
    void post(long client, std::string bytes)
    {
        {
            std::lock_guard lock(mutex);
            replies.emplace_back(client, std::move(bytes));
        }
        poke();
    }
    // The write end does not block. When the pipe is full this byte is lost without harm: those
    // already in it wake the server, and one wake collects all the replies.
    void poke() { [[maybe_unused]] auto n = ::write(wake[1], "x", 1); }
    // Reads until the pipe is empty, which the non-blocking read end reports as an error and so
    // ends the loop.
    void drain()
    {
        char buf[64];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
    }
};

std::string peerText(const sockaddr_storage &a)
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

// Never blocks: a client that does not take its replies fills its buffer and is dropped, rather
// than holding up the others.
bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

} // namespace

struct ShareServer::Impl {
    struct Client {
        int fd = -1;
        std::string peer;
        wire::FrameReader reader;
        // True from the queuing of an errand until relay() gets its reply, even an empty one.
        // Outside relay(), frames stand in waiting only while this is true.
        bool inFlight = false;
        std::deque<wire::FrameEvent> waiting; // whole frames behind the one in flight
        // Set while a frame is partly read, empty between frames. It is not enforced while a
        // request is in flight, because the client is not being read then.
        std::optional<Clock::time_point> frameDeadline;
    };

    std::string line;
    device::Series series;
    wire::Protocol protocol;
    // Held by reference, so the queue must outlive the server.
    poll::ErrandQueue &queue;
    ShareOptions options;
    Log log;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    int listenFd = -1;
    int boundPort = 0;
    bool stopping = false; // read by the server's thread after a poke
    std::mutex stopMutex;
    std::map<long, Client> clients;
    // Ids are not reused, while the system does reuse descriptor numbers. A late reply for a
    // client that has gone therefore cannot reach a newer one on the same descriptor.
    long nextId = 1;
    std::thread thread;

    Impl(std::string l, device::Series s, wire::Protocol p, poll::ErrandQueue &q, ShareOptions o,
         Log lg)
        : line(std::move(l)), series(s), protocol(p), queue(q), options(std::move(o)),
          log(std::move(lg))
    {
        if (!log)
            log = [](const std::string &text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    }

    void say(const std::string &what) { log(line + " share: " + what); }

    bool listen(std::string &why);
    void run();
    bool stopAsked()
    {
        std::lock_guard lock(stopMutex);
        return stopping;
    }
    void accept();
    void readFrom(long id);
    void handle(long id, wire::FrameEvent event);
    void relay(long id, const std::string &bytes);
    void drop(long id, const std::string &why);
};

bool ShareServer::Impl::listen(std::string &why)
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
    // The first address that can be bound and listened on is taken and the rest are ignored, so a
    // name that resolves to both IPv6 and IPv4 is served on one of them only.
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
    // With port 0 the system picks the port, so it is read back from the socket. The number
    // follows the last colon, since an IPv6 address has colons of its own: "::1:4000" gives 4000.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&bound), &len);
    const std::string text = peerText(bound);
    boundPort = std::stoi(text.substr(text.rfind(':') + 1));
    say("listening on " + options.host + ":" + std::to_string(boundPort) + " (" +
        std::string(device::seriesName(series)) + ", " + protocol.text() + ", writes " +
        (options.writes ? "shared" : "refused") + ")");
    return true;
}

void ShareServer::Impl::run()
{
    std::vector<pollfd> fds;
    std::vector<long> ids;
    while (!stopAsked()) {
        // Slots 0 and 1 are the pipe and the listener, and clients follow from 2 with their ids at
        // the same index. Both lists are rebuilt on each pass, since clients come and go and their
        // inFlight changes.
        fds.assign({{mailbox->wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}});
        ids.assign(2, 0);
        auto soonest = Clock::time_point::max();
        for (auto &[id, c] : clients) {
            // A client with a request on the line is not read until it has its answer: its
            // requests are answered one at a time, in order.
            fds.push_back({c.fd, short(c.inFlight ? 0 : POLLIN), 0});
            ids.push_back(id);
            if (c.frameDeadline && !c.inFlight)
                soonest = std::min(soonest, *c.frameDeadline);
        }
        int timeout = -1;
        if (soonest != Clock::time_point::max()) {
            // Rounded up, so that poll does not wake just before the deadline and spin: 1.2 ms
            // left waits 2 ms. A deadline already past gives 0, and without one poll waits until
            // something happens.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
            timeout = int(std::max<long long>(0, left));
        }
        // After EINTR the revents are still the zeros set above, so such a pass only looks at the
        // deadlines.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            // Drained before the replies are taken. In the other order, a reply posted between the
            // two steps would lose its wake byte and wait for some later event.
            mailbox->drain();
            std::vector<std::pair<long, std::string>> replies;
            {
                std::lock_guard lock(mailbox->mutex);
                replies.swap(mailbox->replies);
            }
            for (auto &[id, bytes] : replies)
                relay(id, bytes);
        }
        if (fds[1].revents & POLLIN)
            accept();
        // A client may have been dropped by relay() earlier in this pass, hence the lookup by id.
        // Hang-ups and errors are reported even for a client polled for nothing, so one that
        // disconnects during its request is still noticed.
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents && clients.count(ids[i]))
                readFrom(ids[i]);
        const auto now = Clock::now();
        // Collected first and dropped afterwards, because drop() erases from the map this loop
        // walks.
        std::vector<long> late;
        for (auto &[id, c] : clients)
            if (c.frameDeadline && !c.inFlight && *c.frameDeadline <= now)
                late.push_back(id);
        for (long id : late)
            drop(id, "dropped: a frame begun and not finished within the reply limit");
    }
    for (auto &[id, c] : clients)
        ::close(c.fd);
    clients.clear();
}

void ShareServer::Impl::accept()
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    const std::string who = peerText(peer);
    // A client over the limit is accepted and closed at once; left in the backlog, it would keep
    // the listener readable and the loop spinning.
    if (clients.size() >= options.maxClients) {
        say(who + ": refused, " + std::to_string(options.maxClients) + " clients already");
        ::close(fd);
        return;
    }
    const long id = nextId++;
    clients.emplace(
        id,
        Client{fd, who, wire::FrameReader(protocol, device::isWideField), false, {}, std::nullopt});
    say(who + ": connected");
}

void ShareServer::Impl::readFrom(long id)
{
    Client &c = clients.at(id);
    char buf[512];
    // Accepted sockets are in blocking mode, so each recv and send asks not to wait; a blocked
    // call would stop the share for all its clients.
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(id, "closed");
        return;
    }
    if (n < 0)
        return;
    std::vector<wire::FrameEvent> events;
    for (ssize_t i = 0; i < n; ++i)
        c.reader.take(buf[i], events);
    // The deadline runs from the first bytes of a frame and is not extended by more bytes of the
    // same frame, so a client cannot hold on by trickling. It restarts only when this read
    // finished a request and left another begun.
    const bool finished = std::any_of(events.begin(), events.end(), [](const auto &e) {
        return e.kind == wire::FrameEvent::Kind::Request;
    });
    if (c.reader.state() == wire::FrameReader::State::Idle) {
        c.reader.flush(events);
        c.frameDeadline.reset();
    } else if (!c.frameDeadline || finished) {
        c.frameDeadline = Clock::now() + options.replyLimit;
    }
    for (wire::FrameEvent &e : events) {
        // handle() may have dropped the client for an earlier event, and the reference c is then
        // dangling.
        if (!clients.count(id))
            return;
        handle(id, std::move(e));
    }
}

void ShareServer::Impl::handle(long id, wire::FrameEvent e)
{
    using Kind = wire::FrameEvent::Kind;
    Client &c = clients.at(id);
    if (e.kind == Kind::Reset)
        return; // EOT or CL: the client abandoned its frame, as a station allows
    if (e.kind != Kind::Request) {
        drop(id, "dropped: not a request frame: " + wire::namedControls(e.bytes));
        return;
    }
    if (c.inFlight) {
        // With one request in flight and 16 waiting, the next one drops the client.
        if (c.waiting.size() >= kMostWaiting) {
            drop(id, "dropped: more requests sent ahead than the share keeps");
            return;
        }
        c.waiting.push_back(std::move(e));
        return;
    }
    const std::string station = e.body.substr(0, wire::kStationField);
    // A request whose sum does not match would be sent with a right one: refused here as the
    // station refuses it, so that a frame damaged on its way never reaches the line.
    if (protocol.sum && e.sum != wire::CheckSum(e.body)) {
        say(c.peer + ": sum error in " + wire::namedControls(e.bytes));
        if (!sendAll(c.fd, protocol.nakReply(station, wire::kNakSumError)))
            drop(id, "closed");
        return;
    }
    const wire::RequestShape shape = wire::requestShape(e.body, device::isWideField);
    if (shape.changesPlc && !options.writes) {
        say(c.peer + ": refused " + wire::namedControls(e.bytes) + " (writes are not shared)");
        if (!sendAll(c.fd, protocol.nakReply(station, wire::kNakWritesNotShared)))
            drop(id, "closed");
        return;
    }
    if (shape.changesPlc)
        say(c.peer + ": write " + wire::namedControls(e.bytes));
    poll::Errand errand;
    errand.station = station;
    errand.body = e.body;
    errand.dataChars = shape.dataChars;
    errand.changesPlc = shape.changesPlc;
    errand.origin = "share " + c.peer;
    // Runs on the line's thread, perhaps after the client or the whole server has gone. It
    // therefore holds the mailbox by shared pointer and the client by id, and touches neither this
    // object nor the client table.
    errand.done = [box = mailbox, id](const Reply &reply) { box->post(id, reply.received); };
    if (!queue.push(std::move(errand))) {
        // A line that cannot take it answers as a silent station would: with nothing.
        say(c.peer + ": the line's queue is full or closed: " + wire::namedControls(e.bytes));
        return;
    }
    // Setting this after the push is in time even if the line answers at once: the reply stays in
    // the mailbox until this same thread is back in run().
    c.inFlight = true;
}

void ShareServer::Impl::relay(long id, const std::string &bytes)
{
    auto it = clients.find(id);
    if (it == clients.end())
        return; // gone while its request was on the line
    Client &c = it->second;
    c.inFlight = false;
    // The time the line took is not the client's: a frame it had begun gets its full limit again.
    if (c.frameDeadline)
        c.frameDeadline = Clock::now() + options.replyLimit;
    // Empty bytes mean the station was silent. Nothing is sent, so the client sees the same
    // silence, but its next request may now go.
    if (!bytes.empty() && !sendAll(c.fd, bytes)) {
        drop(id, "closed");
        return;
    }
    // handle() can settle a frame without using the line, by a NAK for a bad sum or a refused
    // write, or when the queue will not take it. No reply would then come to move the rest along,
    // so the loop goes on until an errand is queued or none is left.
    while (!c.inFlight && !c.waiting.empty()) {
        wire::FrameEvent next = std::move(c.waiting.front());
        c.waiting.pop_front();
        handle(id, std::move(next));
        if (!clients.count(id))
            return;
    }
}

void ShareServer::Impl::drop(long id, const std::string &why)
{
    auto it = clients.find(id);
    if (it == clients.end())
        return;
    // Erasing destroys the Client, so its peer and descriptor are used first, and callers must not
    // touch their reference after drop().
    say(it->second.peer + ": " + why);
    ::close(it->second.fd);
    clients.erase(it);
}

ShareServer::ShareServer(std::string line, device::Series series, wire::Protocol protocol,
                         poll::ErrandQueue &queue, ShareOptions options, Log log)
    : m(std::make_unique<Impl>(std::move(line), series, protocol, queue, std::move(options),
                               std::move(log)))
{
}

ShareServer::~ShareServer()
{
    stop();
}

bool ShareServer::start(std::string &why)
{
    if (m->thread.joinable())
        return true;
    // Without the pipe neither a reply nor stop() could wake the thread out of poll.
    if (m->mailbox->wake[0] < 0) {
        why = "no pipe for the share's thread";
        return false;
    }
    if (!m->listen(why))
        return false;
    m->thread = std::thread([this] { m->run(); });
    return true;
}

void ShareServer::stop()
{
    {
        std::lock_guard lock(m->stopMutex);
        m->stopping = true;
    }
    // Poked after the flag is set, so that the woken loop sees it. A second call, or one without a
    // start, finds no thread to join and no listener to close.
    m->mailbox->poke();
    if (m->thread.joinable())
        m->thread.join();
    if (m->listenFd >= 0)
        ::close(m->listenFd);
    m->listenFd = -1;
}

int ShareServer::port() const
{
    return m->boundPort;
}

} // namespace orvane::gateway
