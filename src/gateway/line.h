#pragma once

#include "doors/door.h"
#include "doors/modbusmap.h"

#include "gateway/config.h"
#include "gateway/discovery.h"
#include "gateway/outputs.h"
#include "gateway/pipeline.h"
#include "gateway/scaling.h"
#include "gateway/writepath.h"
#include "poll/consumer.h"
#include "poll/errand.h"
#include "poll/planner.h"
#include "poll/poller.h"
#include "poll/runloop.h"
#include "poll/writeplanner.h"
#include "publish/backlog.h"
#include "sparkplug/nodeoutput.h"

#include <QThread>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One [[line]]: its own thread, its own port (opened as orvane-link opens one), its plan, its
// errand queue and its outputs. A port that cannot be opened, or that goes away, takes the
// line's stations offline and is tried again every second; nothing of it reaches the other lines.
namespace orvane::gateway {

struct LineOutputs {
    std::shared_ptr<RecordOutput> record;
    std::optional<PublishConfig> publish;
    std::shared_ptr<Announcer> announcer;
    // The Modbus doors of this line.
    std::vector<ModbusConfig> modbus;
    // A station's PLC type code, read once after its first answer.
    std::function<void(const std::string &line, int station, const std::string &code)> model;
};

// What the line knows of each point of its plan: its name, unit and scale.
struct LinePoint {
    poll::Point point;
    const NamedPoint *named = nullptr; // in the line's config, when the point has a name
    Scaling scaling;
    TopicPoint topic;
};

// What the line knows of a station and of its port, for the page and /metrics.
struct StationFigures {
    bool known = false; // polled at least once
    bool online = false;
    std::uint64_t samples = 0, timeouts = 0, refusals = 0, bad = 0;
};
struct LineFigures {
    bool portOpen = false;
    std::string portFailure;
    std::chrono::milliseconds cycleTime{};
    std::uint64_t cycles = 0;
    std::map<int, StationFigures> stations;
    std::vector<poll::GroupFigures> groups; // the line's own first
    std::uint64_t owedAnswersDropped = 0;
};

class LineService : private poll::Consumer {
    struct Doors;

public:
    // The ports the share and the Modbus doors listen on, once started (for a file that asks
    // for port 0, and for the log).
    int sharePort() const;
    std::vector<int> modbusPorts() const;
    // Each door's figures, named as /metrics names it: "share", "modbus 127.0.0.1:1502".
    std::vector<std::pair<std::string, doors::DoorFigures>> doorFigures() const;

private:
public:
    // Nothing, with the reason, when the points cannot be planned.
    static std::unique_ptr<LineService> make(LineConfig config, LineOutputs outputs, Log log,
                                             std::string &why);
    ~LineService(); // stops and waits for the thread

    // False, with the reason, when a door cannot listen: nothing of the line runs then.
    bool start(std::string &why);
    // Asks the thread to end; the destructor waits for it.
    void requestStop();

    const LineConfig &config() const { return m_config; }
    const std::vector<LinePoint> &points() const { return m_points; }
    poll::ErrandQueue &errands() { return m_errands; }
    // The port has been tried once (opened, or found missing and being retried).
    bool triedOnce() const { return m_triedOnce; }
    // Turns of the line's loop so far: a line that stops turning is stuck.
    std::uint64_t turns() const { return m_turns; }
    // Where else the point is reached: its broker topic, empty when the line publishes nothing;
    // its Modbus unit, table and address, nothing when no Modbus door serves the line.
    std::string topicOf(const LinePoint &point) const;
    struct ModbusReach {
        int unit = 0;
        modbus::Place place;
        std::string text() const; // "unit 2 holding register 100"
    };
    std::optional<ModbusReach> modbusOf(const LinePoint &point) const;
    // A read of the point at once, its sample published whether or not it changed. False when
    // the line has no such point.
    bool get(int station, const std::string &device);
    // The PLC type codes read so far, by station.
    std::map<int, std::string> models() const;
    LineFigures figures() const;
    // The publisher's figures; nothing when the line publishes nothing.
    std::optional<PublishOutput::Figures> publishFigures() const;
    // Called on the line's thread with each request's samples, as shown (scaled), after the
    // outputs had them, and with each change of a station's availability. Set before start().
    void onSamples(std::function<void(std::span<const poll::Sample>)> listener)
    {
        m_listener = std::move(listener);
    }
    void onAvailability(std::function<void(int station, bool online)> listener)
    {
        m_availabilityListener = std::move(listener);
    }
    // Called on the line's thread each time its port cannot be opened or fails, and when the
    // line ends. Set before start().
    void onPortAway(std::function<void()> listener) { m_portAwayListener = std::move(listener); }
    // The edge node this line's samples and availability go to. Set before start().
    void feed(std::shared_ptr<sparkplug::NodeOutput> node);
    // The line's stations as the edge node's devices, their points as metrics, aliases from
    // firstAlias on (the next free one is left there).
    std::vector<sparkplug::NodeDevice> sparkplugDevices(std::uint64_t &firstAlias) const;
    // The point of the line at the station and device, or nothing.
    const LinePoint *pointAt(int station, std::string_view device) const;
    // Writes a shown value to a writable point: the refusal at once when it may not or cannot
    // be written (nothing is sent then); otherwise done is called once, on the line's thread,
    // with the outcome. Logged with its origin and outcome, and handed to the write hook either
    // way.
    std::optional<WriteRefusal> writeShown(const LinePoint &point, const std::string &value,
                                           const WriteOrigin &origin,
                                           std::function<void(const publish::WriteOutcome &)> done);
    // The same with the origin as one text (kept for callers that have no door name).
    std::optional<std::string> writeShown(const LinePoint &point, const std::string &value,
                                          const std::string &origin,
                                          std::function<void(const publish::WriteOutcome &)> done);
    // Every write attempt of the line, refused or answered. Set before start().
    void onWrite(WriteHook hook) { m_writeHook = std::move(hook); }
    // A write refused before it reached the line (a role, a name no point has): handed to the
    // write hook as the line's own refusals are.
    void refusedElsewhere(const WriteOrigin &origin, int station, const std::string &device,
                          const std::string &value, const WriteRefusal &refusal) const;

private:
    LineService(LineConfig config, LineOutputs outputs, Log log);
    void run();
    void take(std::span<const poll::Sample> samples) override;
    void cycleEnd(const poll::Cycle &cycle) override;
    void setAvailability(int station, bool online);
    void allOffline();
    void queueGet(std::size_t point);
    void readModels();
    void buildPipeline();
    // The point's last shown value, for a write's record; none for a device not polled here.
    std::optional<double> lastShownOf(int station, std::string_view device) const;
    // A door's write record with what every door gives: who, when, the line and the station.
    WriteRecord doorRecord(const char *door, const std::string &peer,
                           std::chrono::system_clock::time_point asked,
                           std::chrono::system_clock::time_point answered, int station) const;
    void recordRefusal(const WriteOrigin &origin, int station, const std::string &device,
                       const std::string &value, const WriteRefusal &refusal) const;
    ChangeStage::DeadbandOf deadbandOf() const;
    static std::optional<std::chrono::milliseconds>
    heartbeatOf(const std::optional<std::chrono::seconds> &heartbeat);
    publish::WriteOutcome write(const poll::Point &point, const std::string &value);

    LineConfig m_config;
    LineOutputs m_out;
    Log m_log;
    // The line's polls, handed to its run loop when it starts (each plan holds every point twice
    // over: one copy of them is enough), and which of them poll anything.
    std::vector<poll::PollGroup> m_groups;
    std::vector<bool> m_groupPolls;
    std::vector<int> m_stations; // the line's stations, in the order polled
    std::size_t m_cycleGroup = 0;
    std::vector<LinePoint> m_points;
    // m_points' indices in the order of station and device: a point found by a binary search, one
    // word a point rather than a tree node of its own.
    std::vector<std::size_t> m_byDevice;
    std::optional<std::size_t> indexAt(int station, std::string_view device) const;
    std::unique_ptr<publish::Backlog> m_backlog;
    std::unique_ptr<PublishOutput> m_publish;
    std::unique_ptr<Doors> m_doors;
    std::function<void(std::span<const poll::Sample>)> m_listener;
    std::function<void(int, bool)> m_availabilityListener;
    std::function<void()> m_portAwayListener;
    WriteHook m_writeHook;
    poll::ErrandQueue m_errands;

    // The line's samples on their way to the outputs (on the line's thread): scaled, then each
    // output's change rule, then the output.
    std::unique_ptr<ScaleStage> m_scale;
    std::unique_ptr<ChangeStage> m_recordChanges, m_publishChanges, m_sparkplugChanges;
    std::unique_ptr<SinkStage> m_recordSink, m_listenerSink, m_lastShownSink, m_sparkplugSink;
    std::shared_ptr<sparkplug::NodeOutput> m_sparkplug;

    std::map<int, bool> m_available; // by station, once known
    mutable std::mutex m_lock;       // m_models, m_modelAsked, m_figures, m_lastShown
    std::map<int, std::string> m_models;
    std::map<int, bool> m_modelAsked;               // a type read is queued
    std::vector<std::optional<double>> m_lastShown; // by point: for the write records
    LineFigures m_figures;
    std::chrono::steady_clock::time_point m_cycleStart{};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_triedOnce{false};
    std::atomic<std::uint64_t> m_turns{0};
    // A QThread, not a std::thread: Qt Serial Port's notifiers refuse any other kind.
    std::unique_ptr<QThread> m_thread;
};

// The write a shown value becomes, or the refusal: the text read as the point's type (scaled back
// to its raw value first), within what the type holds. One point, one request.
std::optional<poll::WritePlan> planShownWrite(const LinePoint &point, std::string_view text,
                                              device::Series series, const wire::Protocol &protocol,
                                              WriteRefusal &refusal);

} // namespace orvane::gateway
