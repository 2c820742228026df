/*
 * Renders the gateway's state in the Prometheus text format, and as a short health report. The
 * functions keep no state: each builds a string from the structures passed in. A metric is one
 * HELP and TYPE head followed by its samples, which the format wants in one group, so the loops
 * run over metrics outside and over lines, stations, groups, doors or outputs inside. Most metrics
 * come from small tables that pair a name with a pointer to a member, so a further counter is
 * usually one more row.
 */
#include "web/metrics.h"

#include "common/numbers.h"
#include "common/station.h"
#include "link/protocol.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

namespace orvane::web {

namespace {

std::string escapeLabel(const std::string &s)
{
    std::string out;
    for (char c : s) {
        // Two separate tests: a quote or backslash gets a backslash here and is then itself added
        // by the else below, so a"b becomes a\"b. A line break becomes a backslash and an n.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Help text is not quoted in the format, so a double quote stays as it is, unlike in a label.
std::string escapeHelp(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string number(double v)
{
    // The format spells these NaN, +Inf and -Inf, where to_chars would write nan and inf.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // The shortest text that reads back as the same double: a scaled 0.1 stays "0.1".
    char buf[32];
    // The shortest form of a double needs at most 24 characters, so the buffer suffices and the
    // error code is not looked at. Unlike printf, to_chars ignores the locale, so the decimal sign
    // is always a point.
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

// Writes into the caller's string through a reference, so it must not outlive that string. Call
// head() once for a metric, then sample() for each of its series before the next head().
struct Family {
    std::string &out;
    void head(const std::string &name, const char *type, const std::string &help)
    {
        out += "# HELP " + name + " " + escapeHelp(help) + "\n# TYPE " + name + " " + type + "\n";
    }
    void sample(const std::string &name, const std::string &labels, double v)
    {
        // The labels come ready made from label(), joined by commas; nothing is escaped here.
        out += name + "{" + labels + "} " + number(v) + "\n";
    }
};

std::string label(const char *key, const std::string &value)
{
    // Only the value is escaped, so the key must already be a valid label name.
    return std::string(key) + "=\"" + escapeLabel(value) + "\"";
}

} // namespace

std::string pointMetricName(const std::string &pointName)
{
    // The prefix keeps a name such as "2nd pump" from starting with a digit, which a metric name
    // may not, and keeps points apart from the other metrics written here.
    std::string out = "orvane_point_";
    // "Oil temp-1" ends as "Oil_temp_1". The cast matters because isalnum is undefined for a
    // negative char, which bytes beyond ASCII can be. Different names can give the same result;
    // metricsText sorts that out.
    for (char c : pointName)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    return out;
}

std::string opcuaMetricsText(const OpcuaState &o)
{
    std::string out;
    Family f{out};
    // For a metric with a single series: head and value without labels, hence without the braces
    // that sample() writes.
    auto one = [&](const char *name, const char *type, const char *help, double v) {
        f.head(name, type, help);
        out += std::string(name) + " " + number(v) + "\n";
    };
    one("orvane_opcua_up", "gauge", "1 while the OPC UA server runs and listens", o.serving);
    one("orvane_opcua_sessions", "gauge", "OPC UA sessions open", double(o.sessions));
    one("orvane_opcua_subscriptions", "gauge", "OPC UA subscriptions", double(o.subscriptions));
    one("orvane_opcua_memory_bytes", "gauge", "Resident memory of the OPC UA server process",
        double(o.memoryBytes));
    one("orvane_opcua_restarts_total", "counter",
        "Times the OPC UA server process was started again", double(o.restarts));
    one("orvane_opcua_logins_refused_total", "counter",
        "OPC UA logins refused: an unknown user or a wrong password", double(o.loginsRefused));
    one("orvane_opcua_bad_lines_total", "counter",
        "Lines between the gateway and its OPC UA server that were skipped", double(o.badLines));
    // The head is written even when there have been no writes, so the metric is announced without
    // a series.
    f.head("orvane_opcua_writes_total", "counter", "OPC UA writes by the status the client got");
    for (const auto &[status, n] : o.writes)
        f.sample("orvane_opcua_writes_total", label("status", status), double(n));
    return out;
}

// Nothing means healthy; otherwise the text has one line for each fault found, lines first and
// outputs after them.
std::optional<std::string> unhealthy(const std::vector<LineState> &lines,
                                     const std::vector<OutputState> &outputs)
{
    std::string why;
    // A closed port is named in preference to the polling: a line with neither is reported only as
    // "the port is not open".
    for (const LineState &l : lines)
        if (!l.portOpen || !l.polling)
            why += "line " + l.name + ": " + (l.portOpen ? "not polling" : "the port is not open") +
                   "\n";
    // An empty fault text means the output works, the same test that orvane_output_failing makes
    // below.
    for (const OutputState &o : outputs)
        if (!o.fault.empty())
            why += o.fault + "\n";
    return why.empty() ? std::nullopt : std::optional(why);
}

std::string metricsText(const std::vector<LineState> &lines,
                        const std::vector<OutputState> &outputs,
                        const std::vector<PointInfo> &points,
                        const std::vector<PointSample> &latest)
{
    std::string out;
    Family f{out};
    // The pointer to a member picks which count of a station a row reads, so one loop serves all
    // rows.
    struct Counter {
        const char *name;
        const char *help;
        std::uint64_t StationState::*field;
    };
    const Counter counters[] = {
        {"orvane_line_samples_total", "Samples taken from the station", &StationState::samples},
        {"orvane_line_timeouts_total", "Requests the station did not answer in time",
         &StationState::timeouts},
        {"orvane_line_refusals_total", "Requests the station refused", &StationState::refusals},
        {"orvane_line_bad_replies_total", "Replies that were not the answer",
         &StationState::badReplies},
    };
    // The metric is the outer loop, so that all stations' samples stand under its one head.
    for (const Counter &c : counters) {
        f.head(c.name, "counter", c.help);
        for (const LineState &l : lines)
            for (const StationState &s : l.stations)
                f.sample(c.name,
                         label("line", l.name) + "," + label("station", stationText(s.station)),
                         static_cast<double>(s.*c.field));
    }
    f.head("orvane_station_online", "gauge", "1 while the station answers, 0 after a silent cycle");
    for (const LineState &l : lines)
        for (const StationState &s : l.stations)
            f.sample("orvane_station_online",
                     label("line", l.name) + "," + label("station", stationText(s.station)),
                     s.online ? 1 : 0);
    // Kept for the line as a whole, not for a station, so its only label is the line.
    f.head("orvane_line_owed_answers_dropped_total", "counter",
           "Replies dropped as the late answers owed to earlier requests");
    for (const LineState &l : lines)
        f.sample("orvane_line_owed_answers_dropped_total", label("line", l.name),
                 static_cast<double>(l.owedAnswersDropped));
    f.head("orvane_line_cycle_seconds", "gauge", "Time of the line's last whole poll cycle");
    for (const LineState &l : lines)
        f.sample("orvane_line_cycle_seconds", label("line", l.name), l.cycleSeconds);
    // A row has exactly one of the two pointers set: field for a whole count, seconds for a
    // double. value() tries field first and follows seconds without a test, so a row with neither
    // must not be added.
    struct GroupFigure {
        const char *name;
        const char *type;
        const char *help;
        double value(const GroupState &g) const
        {
            return field ? static_cast<double>(g.*field) : g.*seconds;
        }
        std::uint64_t GroupState::*field;
        double GroupState::*seconds;
    };
    // The last two places are field and then seconds, with nullptr in the one not used.
    const GroupFigure groupFigures[] = {
        {"orvane_group_cycles_total", "counter", "Poll cycles of the group", &GroupState::cycles,
         nullptr},
        {"orvane_group_cycle_seconds", "gauge", "Time of the group's last whole poll cycle",
         nullptr, &GroupState::lastCycleSeconds},
        {"orvane_group_lateness_seconds_total", "counter",
         "Seconds the group's cycles started behind their interval, summed", nullptr,
         &GroupState::latenessSeconds},
        {"orvane_group_interval_seconds", "gauge",
         "The group's interval, start to start; 0 polls in the time the other groups leave",
         nullptr, &GroupState::intervalSeconds},
    };
    // A line without groups adds no samples, but the heads are still there.
    for (const GroupFigure &g : groupFigures) {
        f.head(g.name, g.type, g.help);
        for (const LineState &l : lines)
            for (const GroupState &gs : l.groups)
                // The line's own group has no name of its own; "(own)" is no group's name.
                f.sample(g.name,
                         label("line", l.name) + "," +
                             label("group", gs.name.empty() ? std::string("(own)") : gs.name),
                         g.value(gs));
    }
    f.head("orvane_line_port_open", "gauge", "1 while the line's port is open");
    for (const LineState &l : lines)
        f.sample("orvane_line_port_open", label("line", l.name), l.portOpen ? 1 : 0);
    f.head("orvane_line_polling", "gauge", "1 while the line is polling");
    for (const LineState &l : lines)
        f.sample("orvane_line_polling", label("line", l.name), l.polling ? 1 : 0);

    // The type is a column here because the table mixes a gauge, the clients connected now, with
    // counters that only add up.
    struct DoorCounter {
        const char *name;
        const char *type;
        const char *help;
        std::uint64_t DoorState::*field;
    };
    const DoorCounter doors[] = {
        {"orvane_door_clients", "gauge", "Clients connected to the door now", &DoorState::open},
        {"orvane_door_accepted_total", "counter", "Clients the door let in", &DoorState::accepted},
        {"orvane_door_refused_total", "counter", "Clients refused because the door was full",
         &DoorState::refused},
        {"orvane_door_closed_silent_total", "counter", "Clients closed after the idle time",
         &DoorState::silent},
        {"orvane_door_dropped_total", "counter",
         "Clients closed for what they sent or did not finish", &DoorState::dropped},
    };
    // Doors belong to a line, so the same door name on two lines gives two series, told apart by
    // the line label.
    for (const DoorCounter &c : doors) {
        f.head(c.name, c.type, c.help);
        for (const LineState &l : lines)
            for (const DoorState &d : l.doors)
                f.sample(c.name, label("line", l.name) + "," + label("door", d.door),
                         static_cast<double>(d.*c.field));
    }

    // The same pattern for outputs, which stand beside the lines, so the output's name is the only
    // label.
    struct OutputCounter {
        const char *name;
        const char *type;
        const char *help;
        std::uint64_t OutputState::*field;
    };
    const OutputCounter outs[] = {
        {"orvane_output_queued_total", "counter", "Messages queued for the output",
         &OutputState::queued},
        {"orvane_output_sent_total", "counter", "Messages the output delivered",
         &OutputState::sent},
        {"orvane_output_dropped_total", "counter", "Messages the output dropped",
         &OutputState::dropped},
        {"orvane_output_unstored_total", "counter",
         "Messages the output sent without its store, which could not take them",
         &OutputState::unstored},
        {"orvane_output_backlog", "gauge", "Messages waiting in the output's backlog",
         &OutputState::backlog},
    };
    for (const OutputCounter &c : outs) {
        f.head(c.name, c.type, c.help);
        for (const OutputState &o : outputs)
            f.sample(c.name, label("output", o.name), static_cast<double>(o.*c.field));
    }
    // Derived from the fault text; the text itself is given by unhealthy(), not here.
    f.head("orvane_output_failing", "gauge", "1 while the output fails (a full disk), 0 otherwise");
    for (const OutputState &o : outputs)
        f.sample("orvane_output_failing", label("output", o.name), o.fault.empty() ? 0 : 1);

    // Indexes the samples by point id, so each point below is one lookup. The pointers lead into
    // latest, which outlives this map; of two samples for one point the later in the list counts.
    std::map<std::string, const PointSample *> last;
    for (const PointSample &s : latest)
        last[s.point] = &s;
    std::set<std::string> used;
    for (const PointInfo &p : points) {
        // A point without a name gets no metric, as there is nothing to make the name from.
        if (p.name.empty())
            continue;
        // Two names that differ only in characters a metric name cannot hold get a suffix.
        std::string name = pointMetricName(p.name);
        // "a b" and "a-b" both give orvane_point_a_b, so the second becomes orvane_point_a_b_2.
        // The loop goes on to _3 if a point called "a b 2" already has that name. Who gets the
        // suffix depends on the order of points.
        for (int n = 2; used.count(name); ++n)
            name = pointMetricName(p.name) + "_" + std::to_string(n);
        used.insert(name);
        // The help carries the point's name as configured, so a changed or suffixed metric name
        // can still be traced to its point.
        f.head(name, "gauge",
               "Point " + p.name + (p.unit.empty() ? std::string() : " in " + p.unit));
        const auto s = last.find(p.id);
        // A point with no sample yet, or whose sample has no value, is written as NaN, so that its
        // series is present instead of missing. The iterator is tested before it is followed.
        const double v = s != last.end() && s->second->value ? *s->second->value : NAN;
        f.sample(name,
                 label("line", p.line) + "," + label("station", stationText(p.station)) + "," +
                     label("device", p.device),
                 v);
    }
    return out;
}

// The texts are fixed and need no escaping, so they are written out directly. The result ends with
// a line break, as the format asks of the last line, so other metrics text can follow it.
std::string streamMetricsText(int open, std::uint64_t dropped)
{
    // The line break after the first number opens the next literal; without it the following head
    // would run into the value.
    return "# HELP orvane_web_streams Event streams of the page open now\n"
           "# TYPE orvane_web_streams gauge\n"
           "orvane_web_streams " +
           std::to_string(open) +
           "\n# HELP orvane_web_streams_dropped_total Event streams ended because their reader "
           "fell behind\n"
           "# TYPE orvane_web_streams_dropped_total counter\n"
           "orvane_web_streams_dropped_total " +
           std::to_string(dropped) + "\n";
}

// Both totals are written even at 0, so a series exists before the first failure and a rise from 0
// can be seen.
std::string unreadMetricsText(std::uint64_t writes, std::uint64_t history)
{
    return "# HELP orvane_web_writes_unread_total Asks for a point's writes that found the record "
           "of writes unreadable\n"
           "# TYPE orvane_web_writes_unread_total counter\n"
           "orvane_web_writes_unread_total " +
           std::to_string(writes) +
           "\n"
           "# HELP orvane_web_history_unread_total Asks for a point's history that found the "
           "recording unreadable\n"
           "# TYPE orvane_web_history_unread_total counter\n"
           "orvane_web_history_unread_total " +
           std::to_string(history) + "\n";
}

} // namespace orvane::web
