#pragma once

#include <QString>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace orvane::test {

// A device server that fails: a listener on a free port of 127.0.0.1, on a thread of its own, that
// accepts each connection and then closes it at once, or keeps it and reads without ever
// answering; or one so busy that it never accepts, its queue full, so that a connection is never
// made; or one that answers each request with the first characters of a reply and then closes.
class TinyServer {
public:
    enum class Mode { Close, Silent, Full, HalfReply };
    explicit TinyServer(Mode mode);
    ~TinyServer();
    TinyServer(const TinyServer &) = delete;
    TinyServer &operator=(const TinyServer &) = delete;

    // tcp://127.0.0.1:PORT
    QString address() const;
    int accepted() const { return m_accepted; }
    // Reads that brought bytes.
    std::size_t received() const { return m_received; }

private:
    void serve();

    Mode m_mode;
    int m_listener = -1;
    int m_wake[2] = {-1, -1}; // written to on destruction, so the thread ends without polling
    int m_filler = -1;        // Full: the connection that fills the queue
    int m_port = 0;
    std::vector<int> m_clients;
    std::atomic<int> m_accepted{0};
    std::atomic<std::size_t> m_received{0};
    std::thread m_thread;
};

// A port of 127.0.0.1 where nothing listens, for as long as this lives: it is held bound and never
// listened on, so every connection to it is refused, and no other program (a test running beside
// this one, a client given it as its own end) can take it meanwhile, as one given back could be.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    int port() const { return m_port; }
    // tcp://127.0.0.1:PORT
    QString address() const;

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port of 127.0.0.1 that nobody listens on now, given back at once: for a program of the
// test's own to listen on. Another program may take it first; whoever binds it must cope.
int unusedPort();

} // namespace orvane::test
