/*
 * Turns the gateway's state into compact JSON for the page and hands finished events out to many
 * readers. The JSON functions keep no state: small converters build Qt values and text()
 * serialises them. The hub numbers its events in one running sequence, so event n sits at index n
 * - m_first of the deque, and a reader's cursor is the number of the next event it will take.
 * Publishing appends and wakes the waiting readers, taking copies pointers out and moves the
 * cursor, and whatever all cursors have passed is then trimmed, all under one mutex.
 */
#include "web/events.h"

#include "common/numbers.h"
#include "common/station.h"
#include "link/protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cmath>

namespace orvane::web {

namespace {

double millis(WallTime t)
{
    // A double holds whole milliseconds exactly up to 2^53, far beyond any present time; the cast
    // drops fractions of a millisecond.
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

QString stationText(int station)
{
    return QString::fromStdString(orvane::stationText(station));
}

// JSON has no NaN or infinity: such a value is shown as none.
QJsonValue valueJson(const std::optional<double> &v)
{
    if (!v || !std::isfinite(*v))
        return QJsonValue::Null;
    return *v;
}

QJsonObject sampleObject(const PointSample &s)
{
    return {{"point", q(s.point)},
            {"t", millis(s.time)},
            {"value", valueJson(s.value)},
            {"status", q(s.status)}};
}

QJsonArray samplesArray(std::span<const PointSample> samples)
{
    QJsonArray out;
    for (const PointSample &s : samples)
        out.append(sampleObject(s));
    return out;
}

std::string text(const QJsonObject &o)
{
    // Compact output has no line breaks, and JSON escapes those inside strings, so the result fits
    // the single data line that sseEvent writes.
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

std::string stateJson(const std::vector<PointInfo> &points, const std::vector<PointSample> &latest,
                      const std::vector<LineState> &lines, const WriteAccess &access, WallTime now)
{
    QJsonArray ps;
    for (const PointInfo &p : points) {
        QJsonObject o{{"id", q(p.id)},         {"name", q(p.name)},
                      {"line", q(p.line)},     {"station", stationText(p.station)},
                      {"device", q(p.device)}, {"type", q(p.type)},
                      {"unit", q(p.unit)},     {"writable", p.writable},
                      {"topic", q(p.topic)},   {"modbus", q(p.modbus)},
                      {"opcua", q(p.opcua)}};
        // A point without a place has no such key at all, rather than a null one.
        if (p.modbusPlace)
            o["modbusPlace"] = QJsonObject{{"unit", p.modbusPlace->unit},
                                           {"table", q(p.modbusPlace->table)},
                                           {"address", p.modbusPlace->address}};
        ps.append(o);
    }
    // The stations of all lines go into one flat list, so each entry names its line as well.
    QJsonArray stations;
    for (const LineState &l : lines)
        for (const StationState &s : l.stations)
            stations.append(QJsonObject{
                {"line", q(l.name)}, {"station", stationText(s.station)}, {"online", s.online}});
    return text(
        {{"now", millis(now)},
         {"points", ps},
         {"samples", samplesArray(latest)},
         {"stations", stations},
         {"writes", QJsonObject{{"allowed", access.allowed}, {"reason", q(access.reason)}}}});
}

std::string samplesJson(std::span<const PointSample> samples, WallTime now)
{
    return text({{"now", millis(now)}, {"samples", samplesArray(samples)}});
}

std::string availabilityJson(const std::string &line, int station, bool online)
{
    return text({{"line", q(line)}, {"station", stationText(station)}, {"online", online}});
}

std::string writeJson(const std::string &point, const std::string &value,
                      const WriteOutcome &outcome, WallTime time)
{
    return text({{"point", q(point)},
                 {"value", q(value)},
                 {"written", outcome.written},
                 {"message", q(outcome.message)},
                 {"t", millis(time)}});
}

namespace {

QJsonObject writeEntryObject(const WriteEntry &e)
{
    return {{"t", millis(e.asked)},
            {"door", q(e.door)},
            {"who", q(e.who)},
            {"line", q(e.line)},
            {"station", stationText(e.station)},
            {"device", q(e.device)},
            {"value", q(e.value)},
            {"outcome", q(e.outcome)}};
}

} // namespace

std::string writeEntryJson(const WriteEntry &e)
{
    return text(writeEntryObject(e));
}

std::string writeEntriesJson(const std::vector<WriteEntry> &entries)
{
    QJsonArray a;
    for (const WriteEntry &e : entries)
        a.append(writeEntryObject(e));
    return text({{"writes", a}});
}

std::string historyJson(const std::vector<PointSample> &samples)
{
    // Both columns get one entry per sample, so equal indexes belong together; a missing value is
    // null, not skipped.
    QJsonArray t, v;
    for (const PointSample &s : samples) {
        // Seconds here, unlike the milliseconds of the other messages: 1500 ms becomes 1.5.
        t.append(millis(s.time) / 1000.0);
        v.append(valueJson(s.value));
    }
    return text({{"t", t}, {"v", v}});
}

std::string sseEvent(std::string_view name, std::string_view json)
{
    std::string out;
    // The fixed text is 7 + 7 + 2 = 16 characters, so the string is allocated once.
    out.reserve(name.size() + json.size() + 16);
    out.append("event: ").append(name).append("\ndata: ").append(json).append("\n\n");
    return out;
}

void EventHub::publish(std::string event)
{
    // Made before the lock is taken, to keep the allocation out of it; readers then share this one
    // string.
    auto shared = std::make_shared<const std::string>(std::move(event));
    {
        std::lock_guard lock(m_mutex);
        // Nobody to read it: a reader joining later starts after it anyway.
        if (m_closed || m_cursors.empty()) {
            // The skipped event still uses up a number: with m_first 5 and two events kept, it
            // would have been number 7, so m_first becomes 8.
            m_first += m_events.size() + 1;
            m_events.clear();
            m_bytes = 0;
            return;
        }
        // The size is read before the move, which leaves shared null.
        m_bytes += shared->size();
        m_events.push_back(std::move(shared));
        trimLocked();
    }
    m_wake.notify_all();
}

void EventHub::trimLocked()
{
    // Starting from the number after the newest event means that without readers everything is let
    // go.
    std::uint64_t slowest = m_first + m_events.size();
    for (const auto &[reader, cursor] : m_cursors)
        slowest = std::min(slowest, cursor);
    // With events 10 to 12 and cursors at 11 and 12, event 10 goes at once, while 11 goes only if
    // the bytes exceed the bound. A cursor overtaken that way is left as it is; take() notices it.
    while (!m_events.empty() &&
           (m_first < slowest || (m_events.size() > 1 && m_bytes > m_keepBytes))) {
        m_bytes -= m_events.front()->size();
        m_events.pop_front();
        ++m_first;
    }
    // Popping need not give back the deque's own storage; swapping with an empty one does.
    if (m_events.empty())
        std::deque<std::shared_ptr<const std::string>>().swap(m_events);
}

EventHub::Reader EventHub::join()
{
    std::lock_guard lock(m_mutex);
    const Reader reader = m_nextReader++;
    // This is the number the next published event will get, so nothing already kept is replayed.
    m_cursors.emplace(reader, m_first + m_events.size());
    return reader;
}

EventHub::Taken EventHub::take(Reader reader, std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    Taken taken;
    const auto found = m_cursors.find(reader);
    if (found == m_cursors.end()) {
        // An unknown reader is told to end at once, without waiting.
        taken.closed = true;
        return taken;
    }
    // Other readers joining or leaving do not move a map node, so the reference holds through the
    // wait as long as this reader itself does not leave meanwhile.
    std::uint64_t &cursor = found->second;
    m_wake.wait_for(lock, wait, [&] { return m_closed || cursor < m_first + m_events.size(); });
    taken.closed = m_closed;
    // With the cursor at 4 and m_first at 7, events 4 to 6 are gone; the reader is told and goes
    // on from 7.
    if (cursor < m_first) {
        taken.lost = true;
        cursor = m_first;
    }
    for (; cursor < m_first + m_events.size(); ++cursor)
        taken.events.push_back(m_events[cursor - m_first]);
    // This reader may have been the slowest, so its step can free events.
    trimLocked();
    return taken;
}

void EventHub::leave(Reader reader)
{
    std::lock_guard lock(m_mutex);
    m_cursors.erase(reader);
    // The reader that left may have been the one holding events back.
    trimLocked();
}

std::size_t EventHub::readers() const
{
    std::lock_guard lock(m_mutex);
    return m_cursors.size();
}

std::size_t EventHub::keptBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

void EventHub::close()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so that a reader cannot test the flag, miss the wake-up and sleep
        // on.
        m_closed = true;
    }
    m_wake.notify_all();
}

} // namespace orvane::web
