#pragma once

#include "device/catalogue.h"
#include "doors/door.h"
#include "doors/modbusmap.h"
#include "link/exchange.h"
#include "link/protocol.h"
#include "poll/errand.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct _modbus; // libmodbus's modbus_t

// A Modbus TCP server in front of one line (libmodbus), a door: every request is answered live
// from the station through the line's errand queue, between the line's own requests; nothing is
// cached. Registers carry the devices' raw words: a point's scale and offset are not applied.
namespace orvane::modbus {

// A write a client asked for, once it is answered or refused: for the audit of writes.
struct WriteSeen {
    std::string peer;            // the client's address
    std::optional<int> station;  // none for a unit without a station
    std::string devices, values; // "D108,D109" and "7,8"; a register without a device by number
    std::string words;           // the request bodies sent, empty when nothing was sent
    std::string outcome;         // "ok", or what the log says of a refusal or a failure
    std::chrono::system_clock::time_point asked, answered;
};

struct ServerOptions {
    doors::DoorOptions door; // loopback and any free port unless told otherwise
    Writable writable;       // nothing else is written
    // A client silent this long in the middle of a frame is closed.
    LinkTime frameLimit = kReplyLimit;
    // Called on the client's thread with every write; must not block.
    std::function<void(const WriteSeen &)> onWrite;
};

class Server {
public:
    // One line a call, without a newline.
    using Log = doors::Door::Log;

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
    doors::DoorFigures figures() const;

private:
    void serve(doors::Client &client);
    // False when the client is to be closed.
    bool answer(doors::Client &client, _modbus *ctx, std::uint8_t *query, int length);
    // Sends the requests through the line; the exception the replies earn, or none, with the
    // reason for the log and the outcome as a write's line says it.
    Exception exchange(doors::Client &client, const Mapped &m, std::vector<std::string> &data,
                       std::string &why, std::string &outcome);

    device::Series m_series;
    wire::Protocol m_protocol;
    ServerOptions m_options;
    doors::Door m_door;
};

} // namespace orvane::modbus
