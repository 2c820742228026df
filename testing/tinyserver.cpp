/*
 * Listens on loopback and misbehaves in one chosen way, so that a client can be tested against a
 * failing peer. The constructor binds first and starts the thread last; serve() then loops on
 * poll() over the wake pipe, the listener and the kept connections until the destructor writes to
 * the pipe. The list of connections belongs to that thread until it is joined, while the counters
 * are atomic because callers read them meanwhile. Full mode has neither thread nor pipe.
 */
#include "tinyserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test {

namespace {

// A socket of 127.0.0.1 bound to a free port; the port in `port`.
int boundSocket(int &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, which asks the kernel for a free one; getsockname() reads
    // its number back. If a step fails, `port` keeps the caller's value.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    return fd;
}

QString addressOf(int port)
{
    return QString("tcp://127.0.0.1:%1").arg(port);
}

} // namespace

TinyServer::TinyServer(Mode mode) : m_mode(mode)
{
    m_listener = boundSocket(m_port);
    if (mode == Mode::Full) {
        // The smallest queue, filled by a connection of our own and never accepted: the kernel
        // drops every further request to connect.
        listen(m_listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(m_port));
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(m_filler, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return;
    }
    listen(m_listener, 4);
    if (pipe(m_wake) != 0)
        m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { serve(); });
}

TinyServer::~TinyServer()
{
    if (m_mode == Mode::Full) {
        close(m_filler);
        close(m_listener);
        return;
    }
    const char stop = 1;
    (void)!write(m_wake[1], &stop, 1);
    // The connections are closed after the join, since until then the thread may still read them
    // or add to the list.
    m_thread.join();
    for (int c : m_clients)
        close(c);
    close(m_listener);
    close(m_wake[0]);
    close(m_wake[1]);
}

QString TinyServer::address() const
{
    return addressOf(m_port);
}

void TinyServer::serve()
{
    for (;;) {
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        for (int c : m_clients)
            fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) <= 0)
            continue;
        if (fds[0].revents)
            return;
        // Entries 0 and 1 are the pipe and the listener. The walk goes over the snapshot in fds,
        // so erasing from m_clients does not disturb it.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            char buf[256];
            if (!fds[i].revents || read(fds[i].fd, buf, sizeof buf) <= 0)
                continue;
            ++m_received;
            // The literal is split because a hex escape swallows every hex digit that follows it.
            // sizeof less 1 drops the closing null: seven bytes go out.
            if (m_mode == Mode::HalfReply) {
                // The beginning of a data reply, then the connection goes.
                static constexpr char kHalf[] = "\x02"
                                                "00FF00";
                (void)!write(fds[i].fd, kHalf, sizeof kHalf - 1);
                close(fds[i].fd);
                std::erase(m_clients, fds[i].fd);
            }
        }
        if (fds[1].revents & POLLIN) {
            const int c = accept(m_listener, nullptr, nullptr);
            if (c < 0)
                continue;
            ++m_accepted;
            if (m_mode == Mode::Close)
                close(c);
            else
                m_clients.push_back(c);
        }
    }
}

int unusedPort()
{
    int port = 0;
    close(boundSocket(port));
    return port;
}

ClosedPort::ClosedPort()
{
    m_fd = boundSocket(m_port);
}

ClosedPort::~ClosedPort()
{
    if (m_fd >= 0)
        close(m_fd);
}

QString ClosedPort::address() const
{
    return addressOf(m_port);
}

} // namespace orvane::test
