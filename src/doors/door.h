#pragma once

#include "link/exchange.h"
#include "poll/errand.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The skeleton every door of a line stands on: it listens, accepts, keeps to its client limit,
// sets TCP keepalive on every accepted socket, closes a client silent for its idle time, puts
// its clients' requests on the line's errand queue and wakes every wait when it stops. A door
// adds only its protocol: a function that serves one client, on a thread of the client's own,
// so that a client stalled mid-frame holds up no other.
namespace orvane::doors {

using Clock = std::chrono::steady_clock;

// How long a client may be silent before its door closes it, unless told otherwise.
inline constexpr std::chrono::seconds kIdleTimeout{60};

struct DoorOptions {
    std::string host = "127.0.0.1"; // loopback unless told otherwise
    int port = 0;                   // 0: any free port (Door::port() says which)
    std::size_t maxClients = 8;
    // A client that sends nothing for this long is closed: a pulled cable or a forgotten
    // connection must not hold one of the door's places for good.
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
};

// What a door did, for /metrics: every refusal and closing that is not the client's own choice
// is counted as well as logged.
struct DoorFigures {
    std::uint64_t open = 0;     // clients connected now
    std::uint64_t accepted = 0; // clients let in
    std::uint64_t refused = 0;  // clients closed at once: the door was full
    std::uint64_t silent = 0;   // clients closed after the idle time
    std::uint64_t dropped = 0;  // clients closed for what they sent (or did not finish)
};

class Door;

// One accepted client as its door's protocol sees it. Used only on the client's own thread.
class Client {
public:
    const std::string &peer() const { return m_peer; } // "127.0.0.1:50312"
    // Who asks, for the line's turns and its log: the door's kind and the peer.
    const std::string &origin() const { return m_origin; }
    int socket() const { return m_fd; }

    enum class Wait {
        Input, // something to receive (or the client closed)
        Idle,  // silent for the idle time: the client is to be closed (the reason is set)
        Late,  // the deadline given has passed
        Stop,  // the door is stopping
    };
    // Waits until there is input, the client's silence has lasted the idle time, `late` has
    // passed or the door stops.
    Wait waitForInput(std::optional<Clock::time_point> late = std::nullopt);
    // What the client sent, without waiting: the count, 0 when it closed, -1 when nothing is
    // there now. A failure of the socket counts as closed.
    long receive(char *to, std::size_t most);
    // Exactly `count` bytes, each within `limit` of the one before; false when the client closed,
    // stalled or the door stopped.
    bool receiveAll(char *to, std::size_t count, Clock::duration limit);
    // The client spoke or was answered: its idle time starts again.
    void heard();
    // Never blocks: a client that does not take its replies is closed rather than holding up
    // its own thread's wait on the line.
    bool send(std::string_view bytes);

    // Puts a request on the line as this client's errand (its origin set here) and waits for
    // the station's reply. Nothing, with the reason, when the line does not take it or the door
    // stops first.
    std::optional<Reply> ask(poll::Errand errand, std::string &why);

    // One line of the door's log about this client.
    void say(const std::string &what) const;
    // How the door will log the client's closing ("closed" unless told otherwise).
    void end(std::string why) { m_end = std::move(why); }
    // The client is closed for what it sent: logged as "dropped: why", and counted.
    void drop(const std::string &why);

private:
    friend class Door;
    Client(int fd, std::string peer, std::string origin, Door &door);

    int m_fd;
    std::string m_peer;
    std::string m_origin;
    Door &m_door;
    Clock::time_point m_heard;
    std::string m_end = "closed";
    bool m_dropped = false;
    bool m_silent = false;
};

class Door {
public:
    // One line a call, without a newline.
    using Log = std::function<void(const std::string &)>;
    // Serves one client until it is to be closed; the door then logs Client::end's reason and
    // closes the socket.
    using Serve = std::function<void(Client &)>;

    // `name` opens every line of the log ("line line1 share"); `kind` opens every errand's
    // origin ("share").
    Door(std::string name, std::string kind, poll::ErrandQueue &queue, DoorOptions options, Log log,
         Serve serve);
    ~Door();
    Door(const Door &) = delete;
    Door &operator=(const Door &) = delete;

    // Listens and accepts on a thread of its own; `about` ends the "listening on" line. False,
    // with the reason, when the endpoint cannot be listened on.
    bool start(std::string &why, const std::string &about = {});
    // Closes the listener and every client and waits for their threads. Errands still queued
    // are answered into nothing.
    void stop();
    int port() const;
    DoorFigures figures() const;
    bool stopping() const;
    void say(const std::string &what) const;

private:
    friend class Client;
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace orvane::doors
