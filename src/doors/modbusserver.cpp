/*
 * Turns each client's Modbus TCP frames into computer-link errands and the replies back into
 * Modbus answers. The door runs serve for a client, which loops over waiting for input, letting
 * libmodbus receive a frame and handing it to answer. There the frame is completed if need be,
 * parsed, mapped to link requests, exchanged with the station, decoded and sent back through a
 * libmodbus mapping built for that one reply. A request that cannot be met earns an exception and
 * the client stays, while a malformed frame ends the connection. Each client has its own libmodbus
 * context and buffer; the series, protocol and options are shared and are not changed here after
 * construction.
 */
#include "doors/modbusserver.h"

#include "common/station.h"

#include <modbus/modbus.h>

#include <sys/socket.h>

#include <cerrno>

namespace orvane::modbus {

namespace {

// Reads a Modbus field, high byte first: 01h 2Ch gives 300. The bytes widen to int before the
// shift, so the result is 0 to 65535 and never negative.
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
    // The unit is the last byte of the header and the function code the first byte after it.
    r.unit = q[header - 1];
    r.function = q[header];
    const std::uint8_t *pdu = q + header + 1;
    // Bytes after the function code. A 12-byte read request with a 7-byte header leaves 4: address
    // and count.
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
        // count keeps its default of 1. The value is stored as sent, so a coil value other than
        // FF00h or 0 is still there for map to refuse.
        r.address = word(pdu);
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
        // The byte count must match both the frame and the item count: 10 coils need (10 + 7) / 8
        // = 2 bytes, 10 registers need 20. The loop below relies on this to stay inside the frame.
        if (bytes != data - 5 || bytes != (coils ? (r.count + 7) / 8 : 2 * r.count))
            return std::nullopt;
        // Coils are packed lowest bit first: the tenth (i = 9) is bit 1 of the second data byte.
        for (int i = 0; i < r.count; ++i)
            r.values.push_back(coils ? std::uint16_t((pdu[5 + i / 8] >> (i % 8)) & 1)
                                     : std::uint16_t(word(pdu + 5 + 2 * i)));
        return r;
    }
    default:
        // Address and count stay at their defaults here, so the log line shows address 0 and count
        // 1 whatever the client sent.
        return r; // a function not in the map: answered with its exception
    }
}

std::string requestText(const Request &r)
{
    return "unit " + std::to_string(r.unit) + " function " + std::to_string(r.function) +
           " address " + std::to_string(r.address) + " count " + std::to_string(r.count);
}

// Decides whether a request is logged and reported as a write. Any other function, 22 and 23
// included, is logged as an ordinary request when it earns an exception.
bool isWrite(int function)
{
    return function == kWriteSingleCoil || function == kWriteSingleRegister ||
           function == kWriteMultipleCoils || function == kWriteMultipleRegisters;
}

// What a write asks: each item's device (by its Modbus address, where the series has none) and
// value, a coil's as 0 or 1.
std::vector<std::pair<std::string, int>> writeItems(const Request &r, device::Series series)
{
    std::vector<std::pair<std::string, int>> items;
    const bool coils = r.function == kWriteSingleCoil || r.function == kWriteMultipleCoils;
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        const int address = r.address + int(i);
        const auto item = itemAt(r.function, address, series);
        int value = r.values[i];
        // Only the two legal values are turned into 1 and 0. An illegal one stays as sent, so that
        // the log and the audit show what the client asked.
        if (r.function == kWriteSingleCoil && (value == 0xFF00 || value == 0))
            value = value ? 1 : 0;
        items.emplace_back(item ? item->device.name()
                                : (coils ? "coil " : "register ") + std::to_string(address),
                           value);
    }
    return items;
}

// A write as the other doors log theirs: "05:D100=16", "00:D108=7,D109=8", "00:M1=1".
std::string writeText(const Request &r, device::Series series)
{
    const std::optional<int> station = stationOfUnit(r.unit);
    std::string text = station ? stationText(*station) : "unit " + std::to_string(r.unit);
    bool first = true;
    for (const auto &[device, value] : writeItems(r, series)) {
        text += std::string(first ? ":" : ",") + device + "=" + std::to_string(value);
        first = false;
    }
    return text;
}

// stationText serves here only to format the code's digits; the number is a NAK code, not a
// station.
std::string nakText(int code)
{
    return "NAK " + wire::nakCodeName(code) + " (" + stationText(code) + "h)";
}

// The MBAP header's length field: what follows it, the unit included.
constexpr int kLengthField = 4;

// The functions whose requests libmodbus reads whole; of any other it reads the function code
// alone (their rest is not its to know).
bool framedByLibmodbus(int function)
{
    return function <= kWriteSingleRegister || function == kWriteMultipleCoils ||
           function == kWriteMultipleRegisters || function == 22 || function == 23;
}

} // namespace

// m_options is declared before m_door and so is already filled when the door takes its options
// from it; the parameter has been moved from by then. The callback holds this object's address,
// which is one reason a Server cannot be copied.
Server::Server(std::string line, device::Series series, wire::Protocol protocol,
               poll::ErrandQueue &queue, ServerOptions options, Log log)
    : m_series(series), m_protocol(protocol), m_options(std::move(options)),
      m_door(line + " modbus", "modbus", queue, m_options.door, std::move(log),
             [this](doors::Client &c) { serve(c); })
{
}

Server::~Server()
{
    // The client threads run serve on this object, so they must end before its members go.
    stop();
}

bool Server::start(std::string &why)
{
    return m_door.start(why, std::string(device::seriesName(m_series)));
}

void Server::stop()
{
    m_door.stop();
}

int Server::port() const
{
    return m_door.port();
}

doors::DoorFigures Server::figures() const
{
    return m_door.figures();
}

void Server::serve(doors::Client &client)
{
    // Nothing connects to this address: the context is given the accepted socket below.
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT); // framing only
    if (!ctx) {
        client.end("closed: no libmodbus context: " + std::string(modbus_strerror(errno)));
        return;
    }
    modbus_set_socket(ctx, client.socket());
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(m_options.frameLimit);
    // libmodbus takes whole seconds and the remaining microseconds apart: 2.5 s becomes 2 and
    // 500000.
    modbus_set_byte_timeout(ctx, std::uint32_t(us.count() / 1000000),
                            std::uint32_t(us.count() % 1000000));
    // Room for the rest of a frame of a function libmodbus does not frame.
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    // libmodbus waits for a request's first byte without a limit: the door's wait, which knows
    // the idle time and the stop, comes first.
    while (client.waitForInput() == doors::Client::Wait::Input) {
        const int rc = modbus_receive(ctx, query);
        // Zero is libmodbus's sign for a request to ignore, so nothing is answered.
        if (rc == 0)
            continue;
        if (rc < 0) {
            // libmodbus reports a client that closed its end as ECONNRESET. That is an ordinary
            // end, as is a stop of the door, and neither is a reason to drop.
            if (errno != ECONNRESET && !m_door.stopping())
                client.drop(modbus_strerror(errno));
            break;
        }
        client.heard();
        if (!answer(client, ctx, query, rc))
            break;
        client.heard();
    }
    // Frees the context only; modbus_free does not close the socket, which came from the client
    // object.
    modbus_free(ctx);
}

// Sends the requests one after another and stops at the first that fails. Parts of a split write
// that were acknowledged before the failure stay written, though the client gets an exception for
// the whole.
Exception Server::exchange(doors::Client &client, const Mapped &m, std::vector<std::string> &data,
                           std::string &why, std::string &outcome)
{
    for (const FxRequest &r : m.requests) {
        poll::Errand errand;
        errand.station = m.station;
        errand.body = r.body;
        errand.dataChars = r.dataChars;
        errand.changesPlc = m.write;
        const std::optional<Reply> reply = client.ask(std::move(errand), why);
        if (!reply) {
            outcome = why;
            return kGatewayTargetFailed;
        }
        // Only for the messages below: the request as framed for the line, with its control
        // characters named.
        const std::string sent = wire::namedControls(m_protocol.request(r.body));
        switch (reply->kind) {
        case Reply::Kind::NoAnswer:
            why = "station " + m.station + " did not answer " + sent;
            outcome = "no answer";
            return kGatewayTargetFailed;
        case Reply::Kind::Nak:
            why = "station " + m.station + " refused " + sent + ": " + nakText(reply->nakCode);
            outcome = "refused: " + nakText(reply->nakCode);
            return kServerFailure;
        case Reply::Kind::Bad:
            why = "station " + m.station + " answered " + sent + " with " +
                  wire::namedControls(reply->received);
            outcome = "a reply that is no answer: " + wire::namedControls(reply->received);
            return kServerFailure;
        case Reply::Kind::Ack:
        case Reply::Kind::Data:
            // A write must be answered by an ACK and a read by data. An ACK to a read, or data to
            // a write, counts as a failure.
            if ((reply->kind == Reply::Kind::Ack) != m.write) {
                why = "station " + m.station + " answered " + sent + " with " +
                      wire::namedControls(reply->received);
                outcome = "a reply that is no answer: " + wire::namedControls(reply->received);
                return kServerFailure;
            }
            // One entry a request, in request order, because decode finds an item's data by the
            // request's index.
            data.push_back(reply->data);
            break;
        }
    }
    return kNoException;
}

// Returns false only where the stream can no longer be followed or the client failed to finish a
// frame. Every exception returns true, so the client may go on asking.
bool Server::answer(doors::Client &client, modbus_t *ctx, std::uint8_t *query, int length)
{
    const int header = modbus_get_header_length(ctx);
    // libmodbus frames only the functions it knows; of any other it reads the function code
    // alone. The rest, as long as the header says, is read here so that the stream stays in
    // step and the function gets its exception.
    if (length == header + 1 && !framedByLibmodbus(query[header])) {
        const int declared = word(query + kLengthField);
        // The declared length counts the unit and the function code, both already read: a declared
        // 6 leaves 4 bytes to fetch. Below 2 the header is impossible, and the upper bound keeps
        // the rest within serve's buffer.
        const int rest = declared - 2;
        if (rest < 0 || length + rest > MODBUS_TCP_MAX_ADU_LENGTH) {
            client.drop("a malformed frame");
            return false;
        }
        if (rest > 0 && !client.receiveAll(reinterpret_cast<char *>(query + length),
                                           std::size_t(rest), m_options.frameLimit)) {
            if (!m_door.stopping())
                client.drop("a frame begun and not finished within the reply limit");
            return false;
        }
        // parse compares the length with the header's field, so it must cover the bytes just read.
        length += rest;
    }
    const auto request = parse(query, length, header);
    if (!request) {
        // A frame whose parts disagree leaves the stream out of step: the client is closed.
        client.drop("a malformed frame");
        return false;
    }
    const bool write = isWrite(request->function);
    const std::string what =
        write ? "write " + writeText(*request, m_series) + " from " + client.peer() : "";
    Mapped m = map(*request, m_options.writable, m_series, m_protocol);
    std::vector<std::string> data;
    std::string why = m.why;
    std::string outcome = "refused: " + m.why;
    const auto asked = std::chrono::system_clock::now();
    Exception e = m.exception;
    // A request that map refused never reaches the line; why and outcome then keep the reason map
    // gave.
    if (!e)
        e = exchange(client, m, data, why, outcome);
    // Runs for refused and failed writes too, and before the reply is sent, so time spent in the
    // callback delays the client's answer.
    if (write && m_options.onWrite) {
        WriteSeen seen;
        seen.peer = client.peer();
        seen.station = stationOfUnit(request->unit);
        for (const auto &[device, value] : writeItems(*request, m_series)) {
            seen.devices += (seen.devices.empty() ? "" : ",") + device;
            seen.values += (seen.values.empty() ? "" : ",") + std::to_string(value);
        }
        if (!m.exception)
            for (const FxRequest &r : m.requests)
                seen.words += (seen.words.empty() ? "" : " ") + r.body;
        seen.outcome = e ? outcome : "ok";
        seen.asked = asked;
        seen.answered = std::chrono::system_clock::now();
        m_options.onWrite(seen);
    }
    std::optional<std::vector<std::uint16_t>> items;
    // Only a read whose requests were all answered is decoded. Past the exception branch below, a
    // read therefore has its items and a write has none.
    if (!e && !m.write && !(items = decode(m, data))) {
        e = kServerFailure;
        why = "a reply whose data does not fit its request";
    }
    if (write)
        m_door.say(what + ": " +
                   (e ? outcome + " (exception " + std::to_string(e) + ")" : std::string("ok")));
    if (e) {
        if (!write)
            client.say(requestText(*request) + ": exception " + std::to_string(e) + ": " + why);
        modbus_reply_exception(ctx, query, unsigned(e));
        return true;
    }
    const int a = request->address;
    const int n = request->function == kWriteSingleCoil || request->function == kWriteSingleRegister
                      ? 1
                      : request->count;
    // The mapping covers just the range asked for, because modbus_reply checks addresses against
    // it. For 4 registers at 100 it starts at 100 and entry 0 is register 100.
    modbus_mapping_t *mapping = nullptr;
    switch (request->function) {
    case kReadCoils:
    case kWriteSingleCoil:
    case kWriteMultipleCoils:
        mapping = modbus_mapping_new_start_address(a, n, 0, 0, 0, 0, 0, 0);
        // For a write there are no items: modbus_reply stores the client's values in this
        // throwaway mapping and builds the echo, after the station has already acknowledged.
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
        // Holding registers: functions 3, 6 and 16. Functions outside the map have left with their
        // exception by now.
        mapping = modbus_mapping_new_start_address(0, 0, 0, 0, a, n, 0, 0);
        if (mapping && items)
            for (int i = 0; i < n; ++i)
                mapping->tab_registers[i] = (*items)[std::size_t(i)];
        break;
    }
    if (!mapping) {
        modbus_reply_exception(ctx, query, kServerFailure);
        return true;
    }
    // libmodbus frames the answer from the items (a write's from what it echoes).
    modbus_reply(ctx, query, length, mapping);
    modbus_mapping_free(mapping);
    return true;
}

} // namespace orvane::modbus
