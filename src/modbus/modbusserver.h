#pragma once

#include "device/catalogue.h"
#include "link/exchange.h"
#include "link/protocol.h"
#include "modbus/modbusmap.h"
#include "poll/errand.h"

#include <functional>
#include <memory>
#include <string>

// A Modbus TCP server in front of one line (libmodbus): every request is answered live from the
// station through the line's errand queue, between the line's own requests; nothing is cached.
// Each client is served on a thread of its own, so a client that stalls mid-frame holds up no
// other; the line itself takes their requests one at a time, in the order they come.
namespace orvane::modbus {

struct ServerOptions {
    std::string host = "127.0.0.1"; // an IPv4 address; loopback unless told otherwise
    int port = 0;                   // 0: any free port (port() says which)
    Writable writable;              // nothing else is written
    std::size_t maxClients = 8;
    // A client silent this long in the middle of a frame is closed.
    LinkTime frameLimit = kReplyLimit;
};

class Server {
public:
    // One line a call, without a newline.
    using Log = std::function<void(const std::string &)>;

    Server(std::string line, device::Series series, wire::Protocol protocol,
           poll::ErrandQueue &queue, ServerOptions options, Log log = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens and serves; false, with the reason, when the endpoint cannot be listened on.
    bool start(std::string &why);
    // Closes the listener and every client, and waits for their threads.
    void stop();
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace orvane::modbus
