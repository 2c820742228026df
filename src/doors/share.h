#pragma once

#include "device/catalogue.h"
#include "doors/door.h"
#include "link/exchange.h"
#include "link/framereader.h"
#include "link/protocol.h"
#include "poll/errand.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The shared line: a door on which the window and orvane-link reach a line's stations as
// through a serial device server in raw TCP mode. Each client's request frame is read by its
// shape, queued as an errand between the line's own requests, and the station's reply (or
// nothing, when it is silent) goes back to that client alone, byte for byte.
namespace orvane::doors {

// A request of a client's that changes the PLC, once answered or refused: for the audit of
// writes.
struct ShareWrite {
    std::string peer;           // the client's address
    std::string body;           // the request's body, station to the last data character
    std::optional<Reply> reply; // what the station answered; none when it was not sent
    std::string refused;        // why it was not sent
    std::chrono::system_clock::time_point asked, answered;
};

struct ShareOptions {
    DoorOptions door;    // loopback and any free port unless told otherwise
    bool writes = false; // requests that change the PLC go through
    // A client that has begun a frame and not finished it within this time is dropped.
    LinkTime replyLimit = kReplyLimit;
    // Called on the client's thread with every request that changes the PLC; must not block.
    std::function<void(const ShareWrite &)> onWrite;
};

class ShareServer {
public:
    using Log = Door::Log;

    ShareServer(std::string line, device::Series series, wire::Protocol protocol,
                poll::ErrandQueue &queue, ShareOptions options, Log log = {});
    ~ShareServer();
    ShareServer(const ShareServer &) = delete;
    ShareServer &operator=(const ShareServer &) = delete;

    // Listens and serves; false, with the reason, when the endpoint cannot be listened on.
    bool start(std::string &why);
    // Closes the listener and every client. Errands still queued are answered into nothing.
    void stop();
    int port() const;
    DoorFigures figures() const;

private:
    void serve(Client &client);
    // False when the client is to be closed.
    bool handle(Client &client, const wire::FrameEvent &event);

    device::Series m_series;
    wire::Protocol m_protocol;
    ShareOptions m_options;
    Door m_door;
};

} // namespace orvane::doors
