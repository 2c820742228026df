#pragma once

#include "poll/errand.h"
#include "poll/points.h"
#include "web/source.h"

#include <QThread>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <memory>
#include <vector>

namespace orvane::test {

// The page's source as the gateway will be to it, for tests and benchmarks: one line polled by
// the poller on the real serial backend (the simulated station on a pseudo-terminal), writes
// served between cycles as errands, the last hour of samples kept in memory for the trends.
class SimSource : public web::Source {
public:
    struct Point {
        std::string name; // empty: unnamed
        int station = 0;
        std::string device;
        poll::ValueType type = poll::ValueType::Int16;
        std::string unit;
        bool writable = false;
        // Where else a gateway would say the point is reached; empty for none.
        std::string topic = {}, modbus = {}, opcua = {};
        std::optional<web::ModbusPlace> modbusPlace = {};
    };
    SimSource(std::string device, std::vector<Point> points, std::string line = "line1");
    ~SimSource() override;

    // Opens the port and polls on a thread of its own; false, with the reason, when the port
    // cannot be opened or the points cannot be planned.
    bool start(std::string &why);
    void stop();
    // Adds recorded samples, as a recording made before the page was opened holds them.
    void record(const web::PointSample &sample);
    // Cycles polled so far, and the wall clock right after each request's reply was read.
    long cycles() const { return m_cycles; }
    struct Read {
        std::chrono::system_clock::time_point at;
        std::string point;
        std::optional<double> value;
    };
    std::vector<Read> reads() const;
    // Kept for benchmarks only.
    void keepReads(bool keep) { m_keepReads = keep; }
    // How much of the polled samples is kept for the trends (an hour unless told): a benchmark
    // of the server's own memory keeps none, since the gateway reads its trends from the
    // recording's file.
    void keepHistory(std::chrono::seconds span) { m_historySpan = span; }
    // Pretends the port is gone (or back), as /healthz and /metrics would see it.
    void setPortOpen(bool open) { m_portOpen = open; }
    // Pretends its recording of a point (its samples and its writes) cannot be read, for the
    // reason given (none: it can again). It keeps no writes otherwise.
    void setRecordFault(const std::string &point, std::string why);

    std::vector<web::PointInfo> points() const override;
    std::vector<web::PointSample> latest() const override;
    std::vector<web::LineState> lines() const override;
    std::vector<web::OutputState> outputs() const override;
    std::optional<std::vector<web::PointSample>>
    history(const std::string &point, web::WallTime since, std::string &why) const override;
    std::optional<std::vector<web::WriteEntry>> writesOf(const std::string &point, std::size_t last,
                                                         std::string &why) const override;
    void setListener(web::Listener listener) override;
    std::optional<std::string> write(const std::string &point, const std::string &value,
                                     const std::string &who,
                                     std::function<void(const web::WriteOutcome &)> done) override;

private:
    void run(std::promise<std::string> &opened);
    std::string idOf(const Point &p) const;

    std::string m_device;
    std::vector<Point> m_points;
    std::string m_line;
    std::vector<poll::Point> m_pollPoints;
    poll::ErrandQueue m_errands;
    std::unique_ptr<QThread> m_thread; // a QThread: Qt Serial Port's notifiers need one
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_portOpen{false};
    std::atomic<bool> m_polling{false};
    std::atomic<long> m_cycles{0};
    std::atomic<bool> m_keepReads{false};
    std::atomic<std::chrono::seconds> m_historySpan{std::chrono::hours(1)};

    mutable std::mutex m_mutex;
    std::map<std::string, web::PointSample> m_latest;
    std::map<std::string, std::deque<web::PointSample>> m_history;
    std::map<int, web::StationState> m_stations;
    double m_cycleSeconds = 0;
    std::vector<Read> m_reads;
    std::map<std::string, std::string> m_recordFaults;

    std::mutex m_listenerMutex;
    web::Listener m_listener;
};

} // namespace orvane::test
