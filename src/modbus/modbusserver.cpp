/*
 * Serves Modbus TCP clients by turning each request into computer-link errands for one line. An
 * accept thread gives every admitted client its own thread, which receives a frame, checks and
 * splits it, has it mapped to link requests, pushes these to the errand queue one by one and waits
 * for each reply. The replies are decoded into a small libmodbus mapping from which the answer is
 * framed, or end in an exception. The threads share the client list under one lock and an atomic
 * stop flag; stopping wakes the accept thread first, then the clients, and joins them all.
 */
#include "modbus/modbusserver.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace orvane::modbus {

namespace {

std::string peerOf(const sockaddr_in &a)
{
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// Modbus sends the high byte first: 01h 02h gives 1 * 256 + 2 = 258.
int word(const std::uint8_t *at)
{
    return (at[0] << 8) | at[1];
}

// The request's fields after the MBAP header, as the function lays them out. Nothing for a
// frame whose header or byte count contradicts its length.
std::optional<Request> parse(const std::uint8_t *q, int length, int header)
{
    // The MBAP header: transaction (2), protocol 0 (2), the length of what follows (2), unit.
    if (length < header + 1 || word(q + 2) != 0 || word(q + 4) != length - (header - 1))
        return std::nullopt;
    Request r;
    r.unit = q[header - 1];
    r.function = q[header];
    const std::uint8_t *pdu = q + header + 1;
    // The bytes after the function code. A read of 10 registers is 12 bytes long with a header of
    // 7: its length field must be 12 - 6 = 6, and 12 - 7 - 1 = 4 bytes remain for address and
    // count.
    const int data = length - header - 1;
    switch (r.function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
        if (data != 4)
            return std::nullopt;
        r.address = word(pdu);
        r.count = word(pdu + 2);
        return r;
    case kWriteSingleCoil:
    case kWriteSingleRegister:
        if (data != 4)
            return std::nullopt;
        r.address = word(pdu);
        // The value stays as sent, so a coil switched on arrives here as FF00h and not as 1; count
        // keeps its default of 1.
        r.values = {std::uint16_t(word(pdu + 2))};
        return r;
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters: {
        if (data < 5)
            return std::nullopt;
        r.address = word(pdu);
        r.count = word(pdu + 2);
        const int bytes = pdu[4];
        const bool coils = r.function == kWriteMultipleCoils;
        // The byte count must agree with both the frame and the item count, which keeps the loop
        // below inside the received bytes. Ten coils need (10 + 7) / 8 = 2 bytes, so data is 7;
        // three registers need 6, so data is 11.
        if (bytes != data - 5 || bytes != (coils ? (r.count + 7) / 8 : 2 * r.count))
            return std::nullopt;
        // Coils are packed lowest bit first: coil 9 of the request is bit 1 of the second byte.
        for (int i = 0; i < r.count; ++i)
            r.values.push_back(coils ? std::uint16_t((pdu[5 + i / 8] >> (i % 8)) & 1)
                                     : std::uint16_t(word(pdu + 5 + 2 * i)));
        return r;
    }
    default:
        // Address and count keep their defaults here, so the log shows address 0 and count 1
        // whatever the frame held.
        return r; // a function not in the map: answered with its exception
    }
}

std::string requestText(const Request &r)
{
    return "unit " + std::to_string(r.unit) + " function " + std::to_string(r.function) +
           " address " + std::to_string(r.address) + " count " + std::to_string(r.count);
}

} // namespace

struct Server::Impl {
    struct Client {
        int fd = -1;
        std::string peer;
        std::thread thread;
        bool finished = false; // under the clients' lock
    };

    std::string line;
    device::Series series;
    wire::Protocol protocol;
    // Held by reference: the queue must outlive the server's threads, which push to it.
    poll::ErrandQueue &queue;
    ServerOptions options;
    Log log;
    modbus_t *listener = nullptr;
    int listenFd = -1;
    int boundPort = 0;
    // The accept loop polls the read end; stop writes to the other end to end a poll that has no
    // timeout.
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::mutex clientsMutex;
    // A list, because each client's thread holds a reference to its element, which must stay valid
    // while others are added or spliced out.
    std::list<Client> clients;

    Impl(std::string l, device::Series s, wire::Protocol p, poll::ErrandQueue &q, ServerOptions o,
         Log lg)
        : line(std::move(l)), series(s), protocol(p), queue(q), options(std::move(o)),
          log(std::move(lg))
    {
        if (!log)
            log = [](const std::string &text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    }

    // Called from the accept thread and from every client's thread, so the log function must bear
    // concurrent calls.
    void say(const std::string &what) { log(line + " modbus: " + what); }
    void acceptLoop();
    void reap(bool all);
    void serve(Client &client);
    void answer(modbus_t *ctx, const std::uint8_t *query, int length, const std::string &peer);
    // Sends the requests through the line; the exception the replies earn, or none.
    Exception exchange(const Mapped &m, const std::string &peer, std::vector<std::string> &data,
                       std::string &why);
};

void Server::Impl::acceptLoop()
{
    while (!stopping) {
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (stopping)
            break;
        // After a poll interrupted by a signal both revents are still 0, so the loop simply polls
        // again.
        if (!(fds[1].revents & POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Finished clients go first, so that they do not count against maxClients. This must come
        // before the lock below, which reap takes itself.
        reap(false);
        std::lock_guard lock(clientsMutex);
        if (clients.size() >= options.maxClients) {
            say(peerOf(peer) + ": refused, " + std::to_string(options.maxClients) +
                " clients already");
            ::close(fd);
            continue;
        }
        Client &c = clients.emplace_back();
        c.fd = fd;
        c.peer = peerOf(peer);
        say(c.peer + ": connected");
        // Started while the lock is held: even a client that leaves at once cannot be marked
        // finished before its thread is stored for reap to join.
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

// Moves the clients out under the lock and joins them after releasing it. Serve takes the same
// lock as its last step, so joining while holding it would deadlock. Splicing keeps the elements
// in place, so the threads' references stay good.
void Server::Impl::reap(bool all)
{
    std::list<Client> done;
    {
        std::lock_guard lock(clientsMutex);
        for (auto it = clients.begin(); it != clients.end();) {
            auto next = std::next(it);
            if (all || it->finished)
                done.splice(done.end(), clients, it);
            it = next;
        }
    }
    for (Client &c : done)
        if (c.thread.joinable())
            c.thread.join();
}

void Server::Impl::serve(Client &client)
{
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT); // framing only
    if (ctx) {
        modbus_set_socket(ctx, client.fd);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(options.frameLimit);
        // The limit is split into seconds and microseconds: 1500 ms become 1 and 500000. It
        // applies between the bytes of a frame, so a client that is idle between requests is not
        // dropped.
        modbus_set_byte_timeout(ctx, std::uint32_t(us.count() / 1000000),
                                std::uint32_t(us.count() % 1000000));
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping) {
            const int rc = modbus_receive(ctx, query);
            // Zero means libmodbus ignored the frame; there is nothing to answer.
            if (rc == 0)
                continue;
            if (rc < 0) {
                say(client.peer + ": " +
                    (errno == ECONNRESET || stopping
                         ? std::string("closed")
                         : "dropped: " + std::string(modbus_strerror(errno))));
                break;
            }
            answer(ctx, query, rc, client.peer);
        }
        modbus_free(ctx);
    }
    // Closing and marking happen under the lock, so stop cannot shut down a descriptor number that
    // has been closed and given to something else. modbus_free leaves the socket open, hence the
    // close here.
    std::lock_guard lock(clientsMutex);
    ::close(client.fd);
    client.fd = -1;
    client.finished = true;
}

Exception Server::Impl::exchange(const Mapped &m, const std::string &peer,
                                 std::vector<std::string> &data, std::string &why)
{
    // The requests go out one after another, each waiting for its reply. The first failure ends
    // the loop: later requests are not sent, and earlier writes stay done.
    for (const FxRequest &r : m.requests) {
        // The callback shares ownership of the promise, so a reply that comes after a stop has
        // ended the wait below still finds a promise to set.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        poll::Errand errand;
        errand.station = m.station;
        errand.body = r.body;
        errand.dataChars = r.dataChars;
        errand.changesPlc = m.write;
        errand.origin = "modbus " + peer;
        errand.done = [promise](const Reply &reply) { promise->set_value(reply); };
        if (!queue.push(std::move(errand))) {
            why = "the line's queue is full or closed";
            return kGatewayTargetFailed;
        }
        // However long the line takes, the request is answered in order; a stop ends the wait.
        while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (stopping) {
                why = "stopping";
                return kGatewayTargetFailed;
            }
        const Reply reply = future.get();
        const std::string sent = wire::namedControls(protocol.request(r.body));
        switch (reply.kind) {
        case Reply::Kind::NoAnswer:
            why = "station " + m.station + " did not answer " + sent;
            return kGatewayTargetFailed;
        case Reply::Kind::Nak:
            why = "station " + m.station + " refused " + sent + ": NAK " +
                  wire::nakCodeName(reply.nakCode);
            return kServerFailure;
        case Reply::Kind::Bad:
            why = "station " + m.station + " answered " + sent + " with " +
                  wire::namedControls(reply.received);
            return kServerFailure;
        case Reply::Kind::Ack:
        case Reply::Kind::Data:
            // A write must be answered by an ACK and a read by data; the other way round is a
            // failure.
            if ((reply.kind == Reply::Kind::Ack) != m.write) {
                why = "station " + m.station + " answered " + sent + " with " +
                      wire::namedControls(reply.received);
                return kServerFailure;
            }
            data.push_back(reply.data);
            break;
        }
    }
    return kNoException;
}

void Server::Impl::answer(modbus_t *ctx, const std::uint8_t *query, int length,
                          const std::string &peer)
{
    const int header = modbus_get_header_length(ctx);
    const auto request = parse(query, length, header);
    if (!request) {
        // A frame whose parts disagree leaves the stream out of step: the client is closed.
        say(peer + ": dropped: a malformed frame");
        ::shutdown(modbus_get_socket(ctx), SHUT_RDWR);
        // The socket is only shut down here; serve closes it once its receiving has ended.
        return;
    }
    Mapped m = map(*request, options.writable, series, protocol);
    std::vector<std::string> data;
    std::string why = m.why;
    Exception e = m.exception;
    // Logged before anything is sent, so the log holds the write even when the exchange then
    // fails.
    if (!e && m.write) {
        std::string frames;
        for (const FxRequest &r : m.requests)
            frames += " " + wire::namedControls(protocol.request(r.body));
        say(peer + ": write " + requestText(*request) + ":" + frames);
    }
    if (!e)
        e = exchange(m, peer, data, why);
    std::optional<std::vector<std::uint16_t>> items;
    // Decoding runs only for a read whose exchange succeeded; for a write, items stays empty.
    if (!e && !m.write && !(items = decode(m, data))) {
        e = kServerFailure;
        why = "a reply whose data does not fit its request";
    }
    if (e) {
        say(peer + ": " + requestText(*request) + ": exception " + std::to_string(e) + ": " + why);
        modbus_reply_exception(ctx, query, unsigned(e));
        return;
    }
    const int a = request->address;
    const int n = request->function == kWriteSingleCoil || request->function == kWriteSingleRegister
                      ? 1
                      : request->count;
    // The mapping covers just the requested range. With address 100 and count 3, indexes 0 to 2
    // stand for 100 to 102, and libmodbus subtracts the start address when it looks them up.
    modbus_mapping_t *mapping = nullptr;
    switch (request->function) {
    case kReadCoils:
    case kWriteSingleCoil:
    case kWriteMultipleCoils:
        mapping = modbus_mapping_new_start_address(a, n, 0, 0, 0, 0, 0, 0);
        // A write has no items to copy: libmodbus stores the written value in the mapping itself
        // and echoes the request.
        if (mapping && items)
            for (int i = 0; i < n; ++i)
                mapping->tab_bits[i] = std::uint8_t((*items)[std::size_t(i)]);
        break;
    case kReadDiscreteInputs:
        mapping = modbus_mapping_new_start_address(0, 0, a, n, 0, 0, 0, 0);
        if (mapping)
            for (int i = 0; i < n; ++i)
                mapping->tab_input_bits[i] = std::uint8_t((*items)[std::size_t(i)]);
        break;
    case kReadInputRegisters:
        mapping = modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0, a, n);
        if (mapping)
            for (int i = 0; i < n; ++i)
                mapping->tab_input_registers[i] = (*items)[std::size_t(i)];
        break;
    default:
        mapping = modbus_mapping_new_start_address(0, 0, 0, 0, a, n, 0, 0);
        if (mapping && items)
            for (int i = 0; i < n; ++i)
                mapping->tab_registers[i] = (*items)[std::size_t(i)];
        break;
    }
    if (!mapping) {
        modbus_reply_exception(ctx, query, kServerFailure);
        return;
    }
    // libmodbus frames the answer from the items (a write's from what it echoes).
    modbus_reply(ctx, query, length, mapping);
    modbus_mapping_free(mapping);
}

Server::Server(std::string line, device::Series series, wire::Protocol protocol,
               poll::ErrandQueue &queue, ServerOptions options, Log log)
    : m(std::make_unique<Impl>(std::move(line), series, protocol, queue, std::move(options),
                               std::move(log)))
{
}

// Stopping comes first, since the threads use the Impl that is about to be destroyed.
Server::~Server()
{
    stop();
    if (m->listener)
        modbus_free(m->listener);
}

bool Server::start(std::string &why)
{
    // A second call while serving changes nothing and reports success.
    if (m->acceptThread.joinable())
        return true;
    if (::pipe2(m->wake, O_CLOEXEC) != 0) {
        why = "no pipe for the server's thread";
        return false;
    }
    m->listener = modbus_new_tcp(m->options.host.c_str(), m->options.port);
    if (!m->listener) {
        why = m->options.host + ": " + modbus_strerror(errno);
        return false;
    }
    m->listenFd = modbus_tcp_listen(m->listener, 16);
    if (m->listenFd < 0) {
        why =
            m->options.host + ":" + std::to_string(m->options.port) + ": " + modbus_strerror(errno);
        return false;
    }
    // With port 0 the system picks the port, so the real one is read back from the socket.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(m->listenFd, reinterpret_cast<sockaddr *>(&bound), &len);
    m->boundPort = ntohs(bound.sin_port);
    m->say("listening on " + m->options.host + ":" + std::to_string(m->boundPort) + " (" +
           std::string(device::seriesName(m->series)) + ")");
    m->acceptThread = std::thread([this] { m->acceptLoop(); });
    return true;
}

void Server::stop()
{
    // Only the first call does the work; the destructor's call after an explicit stop returns
    // here.
    if (m->stopping.exchange(true))
        return;
    if (m->wake[1] >= 0) [[maybe_unused]]
        auto n = ::write(m->wake[1], "x", 1);
    // Once the accept thread is gone no client can be added, so the loop below reaches them all.
    if (m->acceptThread.joinable())
        m->acceptThread.join();
    {
        std::lock_guard lock(m->clientsMutex);
        for (Impl::Client &c : m->clients)
            if (c.fd >= 0)
                ::shutdown(c.fd, SHUT_RDWR);
    }
    // Shutdown has ended the receives, and a client waiting for a reply sees the stop flag within
    // about 100 ms, so these joins do not wait for the line.
    m->reap(true);
    if (m->listenFd >= 0)
        ::close(m->listenFd);
    m->listenFd = -1;
    for (int &fd : m->wake)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

// Zero until start has bound the socket; the number is kept after stop.
int Server::port() const
{
    return m->boundPort;
}

} // namespace orvane::modbus
