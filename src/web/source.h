#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What the page and /metrics need from the lines behind them: the points, their latest and past
// samples, each station's availability, the counters, and a way to write a shown value. The
// gateway answers it from its run loops and its recording; nothing here polls or opens a port.
// Every call may come from any thread.
namespace orvane::web {

using WallTime = std::chrono::system_clock::time_point;

// Where a Modbus client reaches a point, in parts, for a page to say in its own language.
struct ModbusPlace {
    int unit = 0;
    std::string table; // "coil", "discrete input", "input register", "holding register"
    int address = 0;
};

struct PointInfo {
    std::string id;   // unique among the points: the name, or "LINE/HH:DEVICE" for an unnamed one
    std::string name; // empty for an unnamed point
    std::string line;
    int station = 0;
    std::string device; // "D10", "M0"
    std::string type;   // "bit", "int16", ... as in the file
    std::string unit;
    bool writable = false;
    // Where else the point is reached; each empty while that door does not run.
    std::string topic = {};                      // the broker topic of its samples
    std::string modbus = {};                     // "unit 2 holding register 100"
    std::string opcua = {};                      // "ns=1;s=LINE/01/NAME"
    std::optional<ModbusPlace> modbusPlace = {}; // the Modbus address's parts, with modbus
};

struct PointSample {
    std::string point; // PointInfo::id
    WallTime time;
    std::optional<double> value; // the shown value; none when the station gave none
    std::string status;          // "ok", "timeout", "refused 06", "bad reply"
};

struct StationState {
    int station = 0;
    bool online = false;
    std::uint64_t samples = 0, timeouts = 0, refusals = 0, badReplies = 0;
};

// One door of a line: the share or a Modbus server.
struct DoorState {
    std::string door; // "share", "modbus 127.0.0.1:1502"
    std::uint64_t open = 0, accepted = 0, refused = 0, silent = 0, dropped = 0;
};

// One group of a line's points, polled at an interval of its own.
struct GroupState {
    std::string name; // empty: the line's own group
    std::uint64_t cycles = 0;
    double lastCycleSeconds = 0;
    double latenessSeconds = 0; // its cycles' starts behind their due times, summed
    double intervalSeconds = 0; // 0: in the line time the other groups leave
};

struct LineState {
    std::string name;
    bool portOpen = false;
    bool polling = false;
    double cycleSeconds = 0; // the last whole cycle
    std::vector<StationState> stations;
    std::vector<DoorState> doors;
    std::vector<GroupState> groups; // those with points
    // Whole replies the line's wait dropped as the answers owed to earlier requests.
    std::uint64_t owedAnswersDropped = 0;
};

// One output of the samples (the recording, the broker).
struct OutputState {
    std::string name;
    std::uint64_t queued = 0, sent = 0, dropped = 0;
    std::uint64_t backlog = 0;  // messages waiting in the store
    std::uint64_t unstored = 0; // sent without the store, which could not take them
    std::string fault;          // why the output fails now; empty while it works
};

// The OPC UA door, while it runs.
struct OpcuaState {
    bool serving = false; // its server process is connected and listening
    std::uint64_t sessions = 0, subscriptions = 0, memoryBytes = 0, restarts = 0;
    std::uint64_t loginsRefused = 0, badLines = 0;
    std::map<std::string, std::uint64_t> writes; // by the StatusCode the client was given
};

struct WriteOutcome {
    bool written = false;
    std::string message; // why not, when not written
};

// One write any door asked for, as the audit of writes keeps it.
struct WriteEntry {
    WallTime asked;
    std::string door; // "page", "set", "modbus", ...
    std::string who;  // the user, the client's address or the topic
    std::string line;
    int station = 0;
    std::string device;
    std::string value;
    std::string outcome; // "ok", "nak 02", "refused: role", ...
};

struct Listener {
    // The samples of one request, on a line's thread; must return at once.
    std::function<void(std::span<const PointSample>)> samples;
    // A station went offline or came back.
    std::function<void(const std::string &line, int station, bool online)> availability;
    // A write of any door was answered or refused (sources that audit writes).
    std::function<void(const WriteEntry &)> write;
};

class Source {
public:
    virtual ~Source() = default;
    // The last writes of the point that the source keeps, oldest first; none where it keeps
    // no record of writes. Nothing, with the reason, when its record cannot be read.
    virtual std::optional<std::vector<WriteEntry>>
    writesOf(const std::string &point, std::size_t last, std::string &why) const
    {
        (void)point, (void)last, (void)why;
        return std::vector<WriteEntry>{};
    }
    // The source tells every door's writes to the listener: the page's own outcomes need not
    // be told again.
    virtual bool auditsWrites() const { return false; }
    // A write the page refused itself (the user's role may not write): kept with the writes the
    // line refuses. A source that keeps no record of writes has nothing to do.
    virtual void writeRefused(const std::string &point, const std::string &value,
                              const std::string &who, const std::string &why)
    {
        (void)point, (void)value, (void)who, (void)why;
    }
    virtual std::vector<PointInfo> points() const = 0;
    virtual std::vector<PointSample> latest() const = 0;
    virtual std::vector<LineState> lines() const = 0;
    virtual std::vector<OutputState> outputs() const = 0;
    // Nothing while the gateway has no OPC UA door.
    virtual std::optional<OpcuaState> opcua() const { return std::nullopt; }
    // The point's recorded samples since the time, oldest first; none where nothing is
    // recorded. Nothing, with the reason, when the recording cannot be read.
    virtual std::optional<std::vector<PointSample>>
    history(const std::string &point, WallTime since, std::string &why) const = 0;
    // Replaces the listener; an empty one stops the calls (none is running once this returns).
    virtual void setListener(Listener listener) = 0;
    // Writes the shown value to the point for who (the user, or the peer's address without one):
    // the reason at once when the point is not writable or
    // its type cannot hold the value, and then nothing is sent; otherwise nothing, and done is
    // called once, on any thread, with what the station answered.
    virtual std::optional<std::string> write(const std::string &point, const std::string &value,
                                             const std::string &who,
                                             std::function<void(const WriteOutcome &)> done) = 0;
};

} // namespace orvane::web
