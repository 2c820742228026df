#pragma once

#include "device/catalogue.h"
#include "link/exchange.h"
#include "link/protocol.h"
#include "poll/errand.h"

#include <functional>
#include <memory>
#include <string>

// The shared line: a listener on which the window and orvane-link reach a line's stations as
// through a serial device server in raw TCP mode. Each client's request frame is read by its
// shape, queued as an errand between the line's own requests, and the station's reply (or
// nothing, when it is silent) goes back to that client alone, byte for byte.
namespace orvane::gateway {

struct ShareOptions {
    std::string host = "127.0.0.1"; // loopback unless told otherwise
    int port = 0;                   // 0: any free port (port() says which)
    bool writes = false;            // requests that change the PLC go through
    // A client that has begun a frame and not finished it within this time is dropped.
    LinkTime replyLimit = kReplyLimit;
    std::size_t maxClients = 8;
};

class ShareServer {
public:
    // One line a call, without a newline: what the share did that an operator should see.
    using Log = std::function<void(const std::string &)>;

    ShareServer(std::string line, device::Series series, wire::Protocol protocol,
                poll::ErrandQueue &queue, ShareOptions options, Log log = {});
    ~ShareServer();
    ShareServer(const ShareServer &) = delete;
    ShareServer &operator=(const ShareServer &) = delete;

    // Listens and serves on a thread of its own; false, with the reason, when the endpoint
    // cannot be listened on.
    bool start(std::string &why);
    // Closes the listener and every client. Errands still queued are answered into nothing.
    void stop();
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace orvane::gateway
