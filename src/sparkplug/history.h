#pragma once

#include "publish/backlog.h"
#include "sparkplug/codec.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// What the edge node read while its primary host was away, kept to be sent after the next birth
// marked historical: in memory, or in the recording (publish::Backlog's store and forward, under
// a target of the node's own), where it outlives a restart.
namespace orvane::sparkplug {

struct NodeDevice;

// A reading of one metric of one device (indexes into the node's devices).
struct HeldReading {
    std::size_t device = 0;
    std::size_t metric = 0;
    Reading reading;
};

class History {
public:
    virtual ~History() = default;
    // False, with the reason, when the readings could not be kept.
    virtual bool hold(const std::vector<HeldReading> &readings, std::string &why) = 0;
    // Up to limit of the oldest readings held; next() again for more, until it gives none.
    virtual std::vector<HeldReading> next(std::size_t limit) = 0;
    // Those given by next() have been sent: they go.
    virtual void sent() = 0;
    // Readings dropped for want of room.
    virtual std::uint64_t dropped() const = 0;
};

// Bounded: the oldest go first when full.
class MemoryHistory : public History {
public:
    explicit MemoryHistory(std::size_t limit) : m_limit(limit) {}
    bool hold(const std::vector<HeldReading> &readings, std::string &why) override;
    std::vector<HeldReading> next(std::size_t limit) override;
    void sent() override;
    std::uint64_t dropped() const override { return m_dropped; }

private:
    std::size_t m_limit;
    std::deque<HeldReading> m_held;
    std::size_t m_given = 0;
    std::uint64_t m_dropped = 0;
};

// In the recording: one backlog a line, since stations are numbered within their line.
class RecordedHistory : public History {
public:
    // Nothing, with the reason, when the file cannot be opened. devices must outlive it.
    static std::unique_ptr<RecordedHistory> open(const std::string &path, const std::string &target,
                                                 const std::vector<NodeDevice> &devices,
                                                 std::string &why);
    ~RecordedHistory() override;
    bool hold(const std::vector<HeldReading> &readings, std::string &why) override;
    std::vector<HeldReading> next(std::size_t limit) override;
    void sent() override;
    std::uint64_t dropped() const override { return 0; }

private:
    RecordedHistory(const std::vector<NodeDevice> &devices) : m_devices(devices) {}
    const std::vector<NodeDevice> &m_devices;
    struct Line {
        std::string name;
        std::unique_ptr<publish::Backlog> backlog;
        std::int64_t givenUpTo = 0; // the last row next() gave
    };
    std::vector<Line> m_lines;
};

} // namespace orvane::sparkplug
