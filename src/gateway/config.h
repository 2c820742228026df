#pragma once

#include "device/catalogue.h"
#include "doors/door.h"
#include "link/endpoint.h"
#include "link/linkclock.h"
#include "link/protocol.h"
#include "poll/points.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The gateway's file: its lines with their points, the recording, the broker, the Modbus doors
// and the page, read once into plain values. Every key a table may hold is known here; a key
// that is not is an error, as is a value of the wrong kind, each with the line and column of
// what is wrong, all of a file at once.
namespace orvane::gateway {

// A point with a name, a unit and a scale: one point of one device.
struct NamedPoint {
    std::string name;   // [A-Za-z0-9_/-]+, unique in the file
    poll::PointRun run; // one point: its station, device and type
    double scale = 1.0;
    double offset = 0.0;
    std::string unit;
    bool writable = false;
    double deadband = 0.0;
    bool operator==(const NamedPoint &) const = default;
};

struct LineConfig {
    std::string name; // [a-z0-9_-]+, unique
    std::string port; // as written: a device path, Com1..Com10, or tcp://HOST:PORT
    int com = 0;      // the port number when port is ComN, else 0
    wire::LineSettings serial;
    wire::Protocol protocol;
    LinkTime timeout = std::chrono::milliseconds(1000); // the reply limit before the wait
    device::Series series = device::kDefaultSeries;
    LinkTime interval{}; // start to start; zero: as fast as the line allows
    std::string station = "00";
    std::vector<poll::PointRun> runs; // unnamed points
    std::vector<NamedPoint> points;
    std::optional<Endpoint> share;
    bool shareWrites = false;
    std::chrono::seconds shareIdle = doors::kIdleTimeout; // a silent client of the share is closed
    bool operator==(const LineConfig &) const = default;
    // Everything a poll of the line depends on: the same for two set-ups means the line keeps
    // polling across a reload.
    bool samePolling(const LineConfig &other) const { return *this == other; }
};

struct RecordConfig {
    std::string file;
    bool onChange = true;
    std::optional<std::chrono::seconds> heartbeat;
    bool operator==(const RecordConfig &) const = default;
};

struct PublishConfig {
    std::string broker; // mqtt://HOST[:PORT] or mqtts://
    std::string topic;
    std::string username;
    std::string passwordFile;
    std::string cafile, capath, cert, key;
    int qos = 1;
    std::optional<std::chrono::seconds> heartbeat;
    bool everySample = false;
    std::string discovery; // the discovery prefix; empty: none
    bool operator==(const PublishConfig &) const = default;
};

// A listener's default: loopback, unless the file says otherwise.
inline Endpoint listenOn(int port)
{
    Endpoint e;
    e.host = "127.0.0.1";
    e.port = port;
    return e;
}

struct ModbusConfig {
    Endpoint listen = listenOn(1502);
    std::string line;
    std::vector<poll::PointRun> writable;
    int maxClients = 8;
    std::chrono::seconds idle = doors::kIdleTimeout; // a silent client is closed
    bool operator==(const ModbusConfig &) const = default;
};

struct WebConfig {
    Endpoint listen = listenOn(8080);
    std::string passwordFile;
    std::string cert, key;
    bool operator==(const WebConfig &) const = default;
};

// Who may do what through the doors: the users file (name:role:hash lines).
struct UsersConfig {
    std::string file;
    bool operator==(const UsersConfig &) const = default;
};

struct Config {
    std::vector<LineConfig> lines;
    std::optional<RecordConfig> record;
    std::optional<PublishConfig> publish;
    std::vector<ModbusConfig> modbus;
    std::optional<WebConfig> web;
    std::optional<UsersConfig> users;
};

struct ConfigError {
    int line = 0;
    int column = 0;
    std::string reason;
};

struct ConfigResult {
    std::optional<Config> config; // when there are no errors
    std::vector<ConfigError> errors;
    // "FILE:LINE:COLUMN: reason", one a line.
    std::string errorText(std::string_view file) const;
};

// Reads the text of a file. Nothing is opened: files named in it are only checked for form.
ConfigResult parseConfig(std::string_view text);
// Reads the file; one error at line 1, column 1 when it cannot be read.
ConfigResult readConfigFile(const std::string &path);

// What a set-up would run, for --check: a few lines a line and an output.
std::string describe(const Config &config);

} // namespace orvane::gateway
