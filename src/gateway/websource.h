#pragma once

#include "gateway/writepath.h"

#include "web/source.h"

#include <map>
#include <mutex>
#include <span>
#include <string>

namespace orvane::poll {
struct Sample;
}

// The page's view of the running gateway: its lines' points, latest samples, states and
// counters, the history of a point from the recording, and writes through the point's line.
// The lines feed it their samples and their stations' availability as they come.
namespace orvane::gateway {

class Gateway;
class LineService;
struct LinePoint;

// A point's id on the page: its name, or LINE/HH:DEVICE for an unnamed one.
std::string pointId(const std::string &line, const LinePoint &point);

class WebSource : public web::Source {
public:
    explicit WebSource(Gateway &gateway) : m_gateway(gateway) {}

    // From a line's thread: one request's samples, shown values.
    void samples(const LineService &line, std::span<const poll::Sample> samples);
    void availability(const std::string &line, int station, bool online);

    std::vector<web::PointInfo> points() const override;
    std::vector<web::PointSample> latest() const override;
    std::vector<web::LineState> lines() const override;
    std::vector<web::OutputState> outputs() const override;
    std::optional<web::OpcuaState> opcua() const override;
    std::optional<std::vector<web::PointSample>>
    history(const std::string &point, web::WallTime since, std::string &why) const override;
    void setListener(web::Listener listener) override;
    bool auditsWrites() const override { return true; }
    std::optional<std::vector<web::WriteEntry>> writesOf(const std::string &point, std::size_t last,
                                                         std::string &why) const override;
    // A write of any door, from the gateway's audit: told to the page.
    void written(const WriteRecord &record);
    void writeRefused(const std::string &point, const std::string &value, const std::string &who,
                      const std::string &why) override;
    std::optional<std::string> write(const std::string &point, const std::string &value,
                                     const std::string &who,
                                     std::function<void(const web::WriteOutcome &)> done) override;

private:
    Gateway &m_gateway;
    mutable std::mutex m_lock; // m_latest
    std::map<std::string, web::PointSample> m_latest;
    // Held while the listener is called, so that none runs once setListener returns.
    std::mutex m_listening;
    web::Listener m_listener;
};

} // namespace orvane::gateway
