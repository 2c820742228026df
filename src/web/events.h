#pragma once

#include "web/source.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the page is told: the whole state when it connects, then each request's samples, each
// change of a station's availability and each write's outcome, as Server-Sent Events whose data
// is one line of JSON. Times are milliseconds since the epoch, with the gateway's "now" beside
// them, so that a browser whose clock is off still shows the right age.
namespace orvane::web {

// Why writes are not offered, for the page to say: "" (they are), "no-password" (no
// password_file), "plain-http" (not loopback and no certificate).
struct WriteAccess {
    bool allowed = false;
    std::string reason;
};

std::string stateJson(const std::vector<PointInfo> &points, const std::vector<PointSample> &latest,
                      const std::vector<LineState> &lines, const WriteAccess &access, WallTime now);
std::string samplesJson(std::span<const PointSample> samples, WallTime now);
std::string availabilityJson(const std::string &line, int station, bool online);
std::string writeJson(const std::string &point, const std::string &value,
                      const WriteOutcome &outcome, WallTime time);
// The recorded samples as two columns: {"t":[seconds...],"v":[value or null...]}.
std::string historyJson(const std::vector<PointSample> &samples);

// "event: NAME\ndata: JSON\n\n"; the JSON is one line.
std::string sseEvent(std::string_view name, std::string_view json);

// The events for every connected page, kept for a while so that each stream sends them at its
// own pace; a stream that falls further behind than what is kept starts again from the state.
// Safe to use from any thread.
class EventHub {
public:
    explicit EventHub(std::size_t keep = 4096) : m_keep(keep) {}

    void publish(std::string event);

    struct Taken {
        std::vector<std::shared_ptr<const std::string>> events;
        bool lost = false;   // events after the cursor were no longer kept
        bool closed = false; // the hub is closing: end the stream
    };
    // The events after the cursor, which moves past them; waits up to the time for one.
    Taken takeAfter(std::uint64_t &cursor, std::chrono::milliseconds wait);
    // Where a stream starts that wants only what comes from now on.
    std::uint64_t end() const;
    void close();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<const std::string>> m_events;
    std::uint64_t m_first = 0; // the number of the oldest event kept
    std::size_t m_keep;
    bool m_closed = false;
};

} // namespace orvane::web
