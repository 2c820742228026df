#pragma once

#include "device/catalogue.h"
#include "doors/door.h"
#include "link/endpoint.h"
#include "link/linkclock.h"
#include "link/protocol.h"
#include "poll/points.h"
#include "poll/runloop.h"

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
    std::string group; // a [[line.group]] of its line; empty: the line's own group
    bool operator==(const NamedPoint &) const = default;
};

// Points of a line polled at an interval of their own.
struct GroupConfig {
    std::string name; // [a-z0-9_-]+, unique in its line
    LinkTime interval{};
    std::vector<poll::PointRun> runs;
    bool operator==(const GroupConfig &) const = default;
};

struct LineConfig {
    std::string name; // [a-z0-9_-]+, unique
    std::string port; // as written: a device path, Com1..Com10, or tcp://HOST:PORT
    int com = 0;      // the port number when port is ComN, else 0
    wire::LineSettings serial;
    wire::Protocol protocol;
    LinkTime timeout = std::chrono::milliseconds(1000); // the reply limit before the wait
    device::Series series = device::kDefaultSeries;
    LinkTime interval{}; // start to start of the line's own group; zero: in what groups leave
    std::optional<LinkTime> maxRequest; // the longest a request and its reply may take
    std::string station = "00";
    std::vector<poll::PointRun> runs; // unnamed points
    std::vector<NamedPoint> points;
    std::vector<GroupConfig> groups;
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
    int keepDays = 0; // rows older than this are pruned; 0: kept for good
    bool operator==(const RecordConfig &) const = default;
};

// A broker and how to reach it, as [publish] and [sparkplug] both name one.
struct BrokerOptions {
    std::string broker; // mqtt://HOST[:PORT] or mqtts://
    std::string username;
    std::string passwordFile;
    std::string cafile, capath, cert, key;
    bool operator==(const BrokerOptions &) const = default;
};

struct PublishConfig : BrokerOptions {
    std::string topic;
    int qos = 1;
    std::optional<std::chrono::seconds> heartbeat;
    bool everySample = false;
    std::string discovery;  // the discovery prefix; empty: none
    int backlogMaxMb = 100; // the store and forward's bound in the recording, per line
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

// The gateway as a Sparkplug B edge node: each station of each line a device.
struct SparkplugConfig : BrokerOptions {
    std::string groupId;
    std::string edgeNode;    // the file's name without .toml when the file does not say
    std::string primaryHost; // empty: none
    bool operator==(const SparkplugConfig &) const = default;
};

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

// The gateway's users: a file of name:role:hash lines, read again on a reload.
struct UsersConfig {
    std::string file;
    bool operator==(const UsersConfig &) const = default;
};

// The OPC UA server, a sidecar the gateway starts and feeds. Its users are the gateway's.
struct OpcuaConfig {
    Endpoint listen = listenOn(4840);
    std::string pkiDir; // empty: beside the recording, or the system's state folder
    int maxSessions = 16;
    bool operator==(const OpcuaConfig &) const = default;
};

// Where the OPC UA server keeps its certificate and those of the clients it trusts or refused.
std::string opcuaPkiDir(const OpcuaConfig &opcua, const std::optional<RecordConfig> &record);

struct Config {
    std::vector<LineConfig> lines;
    std::optional<RecordConfig> record;
    std::optional<PublishConfig> publish;
    std::optional<SparkplugConfig> sparkplug;
    std::vector<ModbusConfig> modbus;
    std::optional<WebConfig> web;
    std::optional<UsersConfig> users;
    std::optional<OpcuaConfig> opcua;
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
// Reads the file; one error at line 1, column 1 when it cannot be read. An edge node that the
// file does not name is named after the file.
ConfigResult readConfigFile(const std::string &path);

// An address for a listener is on this machine's loopback only.
bool isLoopback(const Endpoint &address);

// A line's points as the run loop polls them: the line's own group first (its unnamed runs and
// the named points of no group, at the line's interval), then each [[line.group]] with its runs
// and named points; each planned, with requests cut at max_request_ms. Nothing, with the reason,
// when a group cannot be planned.
std::optional<std::vector<poll::PollGroup>> pollGroups(const LineConfig &line, std::string &why);
// The characters a request may take on the line, from max_request_ms; 0 without a limit.
std::size_t maxLineChars(const LineConfig &line);

// What a set-up would run, for --check: a few lines a line and an output.
std::string describe(const Config &config);

} // namespace orvane::gateway
