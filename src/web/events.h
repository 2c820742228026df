#pragma once

#include "web/source.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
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
std::string writeEntryJson(const WriteEntry &entry);
// {"writes": [entry...]}
std::string writeEntriesJson(const std::vector<WriteEntry> &entries);
// The recorded samples as two columns: {"t":[seconds...],"v":[value or null...]}.
std::string historyJson(const std::vector<PointSample> &samples);

// "event: NAME\ndata: JSON\n\n"; the JSON is one line.
std::string sseEvent(std::string_view name, std::string_view json);

// The events for every connected page, kept once for all of them so that each stream sends them
// at its own pace. Each stream joins as a reader with its own cursor, and an event is kept only
// until every reader has taken it, so that with every page caught up (or none open) nothing is
// held; what is kept for a slow reader is bounded in bytes, and a reader that falls further behind
// is told so (and the server ends it). A reader leaves when its stream ends. Safe to use from any
// thread.
class EventHub {
public:
    // An event not yet taken by every reader is kept whatever its size, if it is the newest.
    explicit EventHub(std::size_t keepBytes = kKeepBytes) : m_keepBytes(keepBytes) {}
    static constexpr std::size_t kKeepBytes = 2 * 1024 * 1024;

    void publish(std::string event);

    struct Taken {
        std::vector<std::shared_ptr<const std::string>> events;
        bool lost = false;   // events after the reader's cursor were no longer kept
        bool closed = false; // the hub is closing: end the stream
    };
    using Reader = std::uint64_t;
    // A new reader, whose first events are those published from now on.
    Reader join();
    // The events the reader has not taken yet; waits up to the time for one.
    Taken take(Reader reader, std::chrono::milliseconds wait);
    void leave(Reader reader);
    std::size_t readers() const;
    // The bytes of the events kept now.
    std::size_t keptBytes() const;
    void close();

private:
    // Lets go of what every reader has taken, and of the oldest beyond the bound in bytes.
    void trimLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<const std::string>> m_events;
    std::uint64_t m_first = 0; // the number of the oldest event kept
    std::map<Reader, std::uint64_t> m_cursors;
    Reader m_nextReader = 0;
    std::size_t m_keepBytes;
    std::size_t m_bytes = 0;
    bool m_closed = false;
};

} // namespace orvane::web
