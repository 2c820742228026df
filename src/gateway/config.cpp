/*
 * Turns the gateway's TOML file into a Config, and a Config into poll plans and a readable
 * summary. readConfigFile loads the bytes and hands them to parseConfig, which parses them and
 * lets one Reader walk the tree from file() down through line(), point(), group() and the other
 * tables. The Reader does not stop at a mistake: it notes the place and reason and reads on, so
 * one run reports many errors. A Config is handed out only when no error was noted. pollGroups,
 * describe and the smaller helpers work on such a Config, and describe uses pollGroups to work out
 * how much of each line its groups take.
 */
#include "gateway/config.h"

#include "common/station.h"
#include "common/valuetype.h"
#include "link/lineoptions.h"
#include "publish/mosquittoconnection.h"
#include "publish/payload.h"
#include "sparkplug/codec.h"

#include <toml++/toml.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace orvane::gateway {

namespace {

using namespace std::chrono_literals;

std::string quoted(std::string_view s)
{
    return "'" + std::string(s) + "'";
}

// False for an empty string, so a name checked here need not be tested for that separately. The
// ranges are compared directly, so accented letters do not pass in any locale; extra lists the
// further characters allowed.
bool allOf(std::string_view s, std::string_view extra, bool upper)
{
    if (s.empty())
        return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        (upper && c >= 'A' && c <= 'Z') || extra.find(c) != extra.npos;
        if (!ok)
            return false;
    }
    return true;
}

// Collects the errors of one file; every check reports at the node it is about.
class Reader {
public:
    // Kept in the order the checks ran, which is not the order of the file; parseConfig sorts
    // them. A single entry is enough for the whole Config to be withheld.
    std::vector<ConfigError> errors;

    // Line and column count from 1, as toml++ gives them. The place is copied out, so the error
    // outlives the parsed tree.
    void error(const toml::source_region &at, std::string reason)
    {
        errors.push_back({static_cast<int>(at.begin.line), static_cast<int>(at.begin.column),
                          std::move(reason)});
    }

    // Every key of the table must be one of these.
    void onlyKeys(const toml::table &t, std::string_view where,
                  std::initializer_list<std::string_view> known)
    {
        // An unknown key is reported at the key itself and not at its value. A key that a reading
        // method starts to use must also be added to the list that method passes here, or files
        // that use it are refused.
        for (auto &&[k, v] : t) {
            bool found = false;
            for (const auto name : known)
                found = found || k.str() == name;
            if (!found)
                error(k.source(), "unknown key " + quoted(k.str()) + " in " + std::string(where));
        }
    }

    // Like the other readers of a single value, this gives nothing both for a missing key and for
    // a value of the wrong type, but only the second has been reported. That is why callers that
    // require a key test t.get(key) again before saying it is needed: otherwise port = 5 would be
    // called both wrong and missing.
    std::optional<std::string> text(const toml::table &t, std::string_view key)
    {
        const toml::node *n = t.get(key);
        if (!n)
            return std::nullopt;
        if (const auto s = n->value<std::string>(); s && n->is_string())
            return *s;
        error(n->source(), std::string(key) + " must be a string");
        return std::nullopt;
    }

    std::optional<bool> flag(const toml::table &t, std::string_view key)
    {
        const toml::node *n = t.get(key);
        if (!n)
            return std::nullopt;
        // The type is checked first because value<bool>() in toml++ also converts integers: sum =
        // 1 is an error here, not true.
        if (n->is_boolean())
            return n->value<bool>();
        error(n->source(), std::string(key) + " must be true or false");
        return std::nullopt;
    }

    // A whole number from min to max.
    std::optional<long long> whole(const toml::table &t, std::string_view key, long long min,
                                   long long max)
    {
        const toml::node *n = t.get(key);
        if (!n)
            return std::nullopt;
        // Only a TOML integer is taken, so 100.0 is refused although its value is whole. The
        // limits are inclusive, and those of the callers that cast the result to int all fit an
        // int.
        const auto v = n->is_integer() ? n->value<long long>() : std::nullopt;
        if (!v || *v < min || *v > max) {
            error(n->source(), std::string(key) + " must be a whole number from " +
                                   std::to_string(min) + " to " + std::to_string(max));
            return std::nullopt;
        }
        return v;
    }

    // A finite number; a whole number is taken as one.
    std::optional<double> number(const toml::table &t, std::string_view key)
    {
        const toml::node *n = t.get(key);
        if (!n)
            return std::nullopt;
        const auto v =
            (n->is_floating_point() || n->is_integer()) ? n->value<double>() : std::nullopt;
        // TOML can write inf and nan as floats; both are refused here, so callers can compare the
        // result without thinking of them.
        if (!v || !std::isfinite(*v)) {
            error(n->source(), std::string(key) + " must be a finite number");
            return std::nullopt;
        }
        return v;
    }

    // A list of strings, each with where it stands.
    std::vector<std::pair<std::string, toml::source_region>> texts(const toml::table &t,
                                                                   std::string_view key)
    {
        std::vector<std::pair<std::string, toml::source_region>> out;
        const toml::node *n = t.get(key);
        // A missing list is the same as an empty one and no error; a caller that needs entries has
        // to check for that itself.
        if (!n)
            return out;
        const toml::array *a = n->as_array();
        if (!a) {
            error(n->source(), std::string(key) + " must be a list of strings");
            return out;
        }
        for (const toml::node &e : *a) {
            if (!e.is_string()) {
                error(e.source(), std::string(key) + " must be a list of strings");
                // A wrong element is reported and left out, and the rest are still returned, so
                // that mistakes in them are found in the same run.
                continue;
            }
            out.emplace_back(*e.value<std::string>(), e.source());
        }
        return out;
    }

    // The tables of an array of tables ([[line]]); an error for anything else under the key.
    std::vector<const toml::table *> tables(const toml::table &t, std::string_view key)
    {
        std::vector<const toml::table *> out;
        const toml::node *n = t.get(key);
        if (!n)
            return out;
        const toml::array *a = n->as_array();
        // Once this test has passed, each element is a table, so the pointers returned are not
        // null. They point into the parsed tree and hold only as long as it does.
        if (!a || !a->is_array_of_tables()) {
            error(n->source(), std::string(key) + " must be written [[" + std::string(key) + "]]");
            return out;
        }
        for (const toml::node &e : *a)
            out.push_back(e.as_table());
        return out;
    }

    // Null both when the key is missing and when it is not a table; only the second is an error,
    // since the tables read this way are optional.
    const toml::table *table(const toml::table &t, std::string_view key)
    {
        const toml::node *n = t.get(key);
        if (!n)
            return nullptr;
        if (!n->is_table()) {
            error(n->source(), std::string(key) + " must be a table [" + std::string(key) + "]");
            return nullptr;
        }
        return n->as_table();
    }

    // Falls back to the table's own place when the key is missing, so a check can name a key
    // without first making sure it was written.
    const toml::source_region &at(const toml::table &t, std::string_view key)
    {
        const toml::node *n = t.get(key);
        return n ? n->source() : t.source();
    }

    std::optional<Endpoint> endpoint(const toml::table &t, std::string_view key)
    {
        const auto s = text(t, key);
        if (!s)
            return std::nullopt;
        std::string why;
        // Every address here is one the gateway listens on: port 0 takes any free port, and the
        // log says which.
        auto a = parseEndpoint(*s, EndpointForm{Scheme::None, "address", 0, true}, why);
        if (!a)
            error(at(t, key), std::string(key) + ": " + why + " (give HOST:PORT)");
        return a;
    }

    // A heartbeat of 0 is the same as none at all, so later code has only the empty optional to
    // test and does not meet an interval of zero.
    std::optional<std::chrono::seconds> heartbeat(const toml::table &t)
    {
        const auto s = whole(t, "heartbeat_s", 0, 86400);
        if (!s || *s == 0)
            return std::nullopt;
        return std::chrono::seconds(*s);
    }

    // Named files must at least be named; whether they can be read is for the start.
    void needsNonEmpty(const toml::table &t, std::string_view key, const std::string &value)
    {
        if (value.empty())
            error(at(t, key), std::string(key) + " must not be empty");
    }

    // A point run, or the one point of a [[line.point]] written as a run (shown as its device
    // in messages).
    std::optional<poll::PointRun> run(const std::string &text, const toml::source_region &where,
                                      std::string_view station, device::Series series,
                                      std::string_view shownAs = {})
    {
        // Parses the run, then checks that all its devices exist in the series. The two failures
        // are worded apart, but both give nothing, so a caller adds only runs that passed both
        // checks.
        std::string why;
        auto r = poll::parsePointRun(text, station, why);
        const std::string what =
            shownAs.empty() ? "bad point " + quoted(text) : "device " + quoted(shownAs);
        if (!r) {
            // point() puts the run's text together itself, so the user never wrote it. For device
            // D100 at station 00 the text is 00:D100:1, and a reason that starts with "bad point
            // '00:D100:1'" is changed to start with "device 'D100'". A reason that starts
            // otherwise is passed on as it is, and for a plain run both leads are the same.
            const std::string lead = "bad point " + quoted(text);
            if (why.rfind(lead, 0) == 0)
                why = what + why.substr(lead.size());
            error(where, why);
            return std::nullopt;
        }
        // The number of consecutive devices one value takes. A wide device holds a value by
        // itself; otherwise the type decides. A run of 3 values of a two-word type from D0 takes 3
        // * 2 = 6 devices, so D0 to D5 must all be in the series, not just D0 to D2.
        const int step = r->first.isWide() ? 1 : wordsPerValue(r->type);
        if (!device::spans(*r->first.type, r->first.number, r->count * step, series)) {
            error(where, what + ": not every device of it is in an " +
                             std::string(device::seriesName(series)));
            return std::nullopt;
        }
        return r;
    }

    // The station is parsed to a number and written back by stationText, so the Config holds the
    // form that function gives and not the user's spelling.
    std::optional<std::string> station(const toml::table &t)
    {
        const auto s = text(t, "station");
        if (!s)
            return std::nullopt;
        std::string why;
        if (const auto n = parseStation(*s, why))
            return stationText(*n);
        error(at(t, "station"), "station: " + why);
        return std::nullopt;
    }

    void port(const toml::table &t, LineConfig &line)
    {
        const auto p = text(t, "port");
        if (!p) {
            if (!t.get("port"))
                error(t.source(), "a [[line]] needs port");
            return;
        }
        line.port = *p;
        std::string why;
        if (isTcpName(*p)) {
            if (!parseEndpoint(*p, EndpointForm{Scheme::Tcp, "port", 0, false}, why))
                error(at(t, "port"), "port: " + why);
            return;
        }
        if (p->find('/') != std::string::npos)
            return;
        // Any mix of case is accepted for Com names, while line.port keeps the user's spelling.
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char can hold for bytes outside ASCII.
        const std::string lower = [&] {
            std::string s = *p;
            for (char &c : s)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        }();
        // Whole names are compared rather than digits parsed, so com0, com01 and com11 match
        // nothing and end in the error below.
        for (int n = 1; n <= 10; ++n)
            if (lower == "com" + std::to_string(n)) {
                line.com = n;
                return;
            }
        error(at(t, "port"), "bad port " + quoted(*p) +
                                 ": give Com1 to Com10, a device path such as /dev/ttyUSB0, or "
                                 "tcp://HOST:PORT");
    }

    // Reads line.station and line.series as defaults and limits, so line() must have set them
    // before. A point with mistakes is still returned: checkGroups and file() pair points with
    // their tables by index, and leaving one out would move later errors to the wrong table.
    NamedPoint point(const toml::table &t, const LineConfig &line)
    {
        onlyKeys(t, "[[line.point]]",
                 {"name", "station", "device", "type", "scale", "offset", "unit", "writable",
                  "deadband", "group"});
        NamedPoint p;
        if (const auto n = text(t, "name")) {
            p.name = *n;
            // allOf must come first: it fails for an empty name, and front() and back() are
            // undefined on an empty string. The other tests allow '/' only between two parts, so
            // press/oil-temp passes and /press, press/ and press//oil do not.
            if (!allOf(p.name, "_/-", true) || p.name.front() == '/' || p.name.back() == '/' ||
                p.name.find("//") != std::string::npos)
                error(at(t, "name"), "point name " + quoted(p.name) +
                                         ": letters, digits, '_', '-' and '/' between them");
        } else if (!t.get("name")) {
            error(t.source(), "a [[line.point]] needs name");
        }
        const std::string st = station(t).value_or(line.station);
        const auto dev = text(t, "device");
        if (!dev) {
            if (!t.get("device"))
                error(t.source(), "a [[line.point]] needs device");
        } else {
            // The point is written as a run of one value so that it goes through the same parser
            // and checks as the entries of points. With station 05 and device D100 this is
            // 05:D100:1, and a type, when given, follows after another colon.
            std::string runText = st + ":" + *dev + ":1";
            if (const auto ty = text(t, "type"))
                runText += ":" + *ty;
            if (auto r = run(runText, at(t, "device"), line.station, line.series, *dev))
                p.run = *r;
        }
        p.scale = number(t, "scale").value_or(1.0);
        if (p.scale == 0.0)
            error(at(t, "scale"), "scale must not be 0: a shown value could not be written back");
        p.offset = number(t, "offset").value_or(0.0);
        p.unit = text(t, "unit").value_or("");
        p.writable = flag(t, "writable").value_or(false);
        p.deadband = number(t, "deadband").value_or(0.0);
        if (p.deadband < 0)
            error(at(t, "deadband"), "deadband must not be negative");
        p.group = text(t, "group").value_or("");
        return p;
    }

    // where: the place of each of the group's runs, as read.
    GroupConfig group(const toml::table &t, const LineConfig &line,
                      std::vector<toml::source_region> &where)
    {
        // Needs the line's station and series to be read already, as point() does.
        onlyKeys(t, "[[line.group]]", {"name", "interval_ms", "points"});
        GroupConfig g;
        if (const auto n = text(t, "name")) {
            g.name = *n;
            if (!allOf(g.name, "_-", false))
                error(at(t, "name"),
                      "group name " + quoted(g.name) + ": lower-case letters, digits, '_' and '-'");
        } else if (!t.get("name")) {
            error(t.source(), "a [[line.group]] needs name");
        }
        // Unlike a line's interval, a group's cannot be 0: a group polled in whatever time is left
        // is only possible as the line's own group.
        if (const auto ms = whole(t, "interval_ms", 50, 86400000))
            g.interval = std::chrono::milliseconds(*ms);
        else if (!t.get("interval_ms"))
            error(t.source(), "a [[line.group]] needs interval_ms");
        // Within the loop, text and at are the two parts of the entry and hide the methods of the
        // same names.
        for (const auto &[text, at] : texts(t, "points"))
            if (auto r = run(text, at, line.station, line.series)) {
                // The run and its place are added together and only when the run was good, so
                // index k means the same entry in both lists when checkGroups reports a clash.
                g.runs.push_back(*r);
                where.push_back(at);
            }
        return g;
    }

    // Each group named once, each point's group one of the line's, no group without points and
    // no point in two groups (the line's own one of them).
    // The places of the line's runs and of each group's runs, as read, and the tables.
    void checkGroups(const LineConfig &l, const std::vector<const toml::table *> &pointTables,
                     const std::vector<const toml::table *> &groupTables,
                     const std::vector<toml::source_region> &lineRuns,
                     const std::vector<std::vector<toml::source_region>> &groupRuns)
    {
        // The non-empty group names of this line. Groups without a name are passed over here and
        // below, since the missing or empty name has been reported already.
        std::set<std::string> names;
        for (std::size_t i = 0; i < l.groups.size() && i < groupTables.size(); ++i)
            if (!l.groups[i].name.empty() && !names.insert(l.groups[i].name).second)
                error(at(*groupTables[i], "name"), "group " + quoted(l.groups[i].name) +
                                                       " is named twice in line " + quoted(l.name));
        std::map<std::string, int> named; // points a group has by name
        // All points are counted, also those without a group, which go under the empty name. The
        // check for groups without points skips that name, so they do not count for a group that
        // lacks one.
        for (std::size_t i = 0; i < l.points.size() && i < pointTables.size(); ++i) {
            const std::string &g = l.points[i].group;
            if (!g.empty() && !names.count(g))
                error(at(*pointTables[i], "group"),
                      "no group " + quoted(g) + " in line " + quoted(l.name));
            ++named[g];
        }
        for (std::size_t i = 0; i < l.groups.size() && i < groupTables.size(); ++i)
            if (l.groups[i].runs.empty() && named[l.groups[i].name] == 0 &&
                !l.groups[i].name.empty())
                error(groupTables[i]->source(),
                      "group " + quoted(l.groups[i].name) +
                          " has no points: give points or a [[line.point]] with group = " +
                          quoted(l.groups[i].name));
        // Where each device is polled: the group's name, empty for the line's own.
        std::map<std::pair<std::string, std::string>, std::string> owner;
        // Enters each device of the run under the group that polls it; the first to claim a device
        // owns it. Naming a device twice within one group is allowed, only a second group is an
        // error.
        auto claim = [&](const poll::PointRun &run, const std::string &group,
                         const toml::source_region &where) {
            if (!run.first.type)
                return; // not read: its own error is said
            for (const poll::Point &p : poll::pointsOf({run})) {
                // The station is part of the key, since the same device name at two stations is
                // two different devices.
                const auto key = std::pair(p.station, p.address.name());
                const auto [it, fresh] = owner.try_emplace(key, group);
                if (fresh || it->second == group)
                    continue;
                auto shown = [](const std::string &g) {
                    return g.empty() ? std::string("the line's own group") : "group " + quoted(g);
                };
                error(where, "point " + p.station + ":" + p.address.name() + " is in " +
                                 shown(it->second) + " and in " + shown(group));
                // One error a run is enough. If the line polls D0 to D9 and a group D5 to D14,
                // five devices clash, but only the first found is reported.
                return;
            }
        };
        // The order of the three passes decides who is blamed: the line's own runs claim first,
        // then the single points, then the runs of the groups, and the error stands at the later
        // claim.
        for (std::size_t i = 0; i < l.runs.size() && i < lineRuns.size(); ++i)
            claim(l.runs[i], {}, lineRuns[i]);
        for (std::size_t i = 0; i < l.points.size() && i < pointTables.size(); ++i)
            claim(l.points[i].run, l.points[i].group, at(*pointTables[i], "device"));
        for (std::size_t i = 0; i < l.groups.size() && i < groupRuns.size(); ++i)
            for (std::size_t k = 0; k < l.groups[i].runs.size() && k < groupRuns[i].size(); ++k)
                claim(l.groups[i].runs[k], l.groups[i].name, groupRuns[i][k]);
    }

    // Reads one [[line]] in an order its parts depend on: station and series come before any
    // points, because those fall back on the line's station and are checked against its series.
    // The result is complete in shape even when errors were found, so that file() can match lines
    // to tables by index.
    LineConfig line(const toml::table &t)
    {
        onlyKeys(t, "[[line]]",
                 {"name", "port", "serial", "format", "sum", "timeout_ms", "message_wait", "series",
                  "interval_ms", "station", "points", "share", "share_writes", "idle_timeout_s",
                  "point", "group", "max_request_ms"});
        LineConfig l;
        if (const auto n = text(t, "name")) {
            l.name = *n;
            if (!allOf(l.name, "_-", false))
                error(at(t, "name"),
                      "line name " + quoted(l.name) + ": lower-case letters, digits, '_' and '-'");
        } else if (!t.get("name")) {
            error(t.source(), "a [[line]] needs name");
        }
        port(t, l);
        std::string why;
        if (const auto s = text(t, "serial")) {
            if (const auto ls = parseFxLine(*s, why))
                l.serial = *ls;
            else
                error(at(t, "serial"), "serial: " + why);
        }
        // The range catches wrong types and numbers far off, and the test inside leaves out 2 and
        // 3. So 5 is told the range, and 3 is told that only 1 and 4 will do.
        if (const auto f = whole(t, "format", 1, 4)) {
            if (*f == 1 || *f == 4)
                l.protocol.format = static_cast<wire::ControlFormat>(*f);
            else
                error(at(t, "format"), "format must be 1 or 4");
        }
        // The check sum is on unless the file turns it off.
        l.protocol.sum = flag(t, "sum").value_or(true);
        if (const auto w = whole(t, "message_wait", 0, 15))
            l.protocol.messageWait = static_cast<int>(*w);
        if (const auto ms = whole(t, "timeout_ms", 1, 60000))
            l.timeout = std::chrono::milliseconds(*ms);
        if (const auto s = text(t, "series")) {
            if (const auto se = device::seriesNamed(*s))
                l.series = *se;
            else
                error(at(t, "series"), "series must be FX1S, FX1N, FX2N or FX3U");
        }
        // 0 is allowed and means no fixed interval: the line's own group is polled as fast as the
        // line allows, or in the time its other groups leave.
        if (const auto ms = whole(t, "interval_ms", 0, 86400000))
            l.interval = std::chrono::milliseconds(*ms);
        if (const auto st = station(t))
            l.station = *st;
        std::vector<toml::source_region> lineRuns;
        for (const auto &[text, where] : texts(t, "points"))
            if (auto r = run(text, where, l.station, l.series)) {
                l.runs.push_back(*r);
                lineRuns.push_back(where);
            }
        l.share = endpoint(t, "share");
        l.shareWrites = flag(t, "share_writes").value_or(false);
        if (const auto s = whole(t, "idle_timeout_s", 1, 86400)) {
            l.shareIdle = std::chrono::seconds(*s);
            if (!l.share)
                error(at(t, "idle_timeout_s"), "idle_timeout_s is the share's: it needs share");
        }
        // A limit on the line time of one request. It stays unset when the key is missing;
        // maxLineChars turns it into characters for the planner.
        if (const auto ms = whole(t, "max_request_ms", 1, 60000))
            l.maxRequest = std::chrono::milliseconds(*ms);
        const auto pointTables = tables(t, "point");
        for (const toml::table *p : pointTables)
            l.points.push_back(point(*p, l));
        const auto groupTables = tables(t, "group");
        // Sized before the loop, one list for each table, because group() fills its list through a
        // reference.
        std::vector<std::vector<toml::source_region>> groupRuns(groupTables.size());
        for (std::size_t i = 0; i < groupTables.size(); ++i)
            l.groups.push_back(group(*groupTables[i], l, groupRuns[i]));
        // Runs only when both points and groups are complete: a point may name a group, and
        // clashes show only when everything the line polls is known.
        checkGroups(l, pointTables, groupTables, lineRuns, groupRuns);
        bool grouped = false;
        for (const GroupConfig &g : l.groups)
            grouped = grouped || !g.runs.empty();
        // Any one of the three sources of points is enough, so a line may be polled through its
        // groups alone.
        if (l.runs.empty() && l.points.empty() && !grouped)
            error(t.source(), "line " + quoted(l.name) +
                                  " has no points: give points or a "
                                  "[[line.point]]");
        return l;
    }

    RecordConfig record(const toml::table &t)
    {
        onlyKeys(t, "[record]", {"file", "on_change", "heartbeat_s", "keep_days"});
        RecordConfig r;
        if (const auto f = text(t, "file"))
            r.file = *f;
        else if (!t.get("file"))
            error(t.source(), "[record] needs file");
        needsNonEmpty(t, "file", r.file);
        r.onChange = flag(t, "on_change").value_or(true);
        r.heartbeat = heartbeat(t);
        if (const auto d = whole(t, "keep_days", 0, 36500))
            r.keepDays = static_cast<int>(*d);
        return r;
    }

    // broker, username, password_file and the TLS files, read the same way for every table
    // that names a broker; where is the table's name for its messages.
    void brokerOptions(const toml::table &t, std::string_view where, BrokerOptions &p)
    {
        std::string why;
        // Stays empty when the address is missing or refused. The checks of the TLS files below
        // then have nothing to compare with and keep quiet, so one bad address does not bring
        // further errors about each file.
        std::optional<publish::BrokerAddress> broker;
        if (const auto b = text(t, "broker")) {
            p.broker = *b;
            // Whatever stands before an '@' may be a password: it is refused without being
            // repeated.
            if (b->find('@') != std::string::npos) {
                error(at(t, "broker"), "broker: give the user as username and the password in "
                                       "password_file, not in the address");
            } else {
                broker = publish::parseBrokerUrl(*b, why);
                if (!broker)
                    error(at(t, "broker"), "broker: " + why);
            }
        } else if (!t.get("broker")) {
            error(t.source(), std::string(where) + " needs broker");
        }
        p.username = text(t, "username").value_or("");
        p.passwordFile = text(t, "password_file").value_or("");
        if (!p.passwordFile.empty() && p.username.empty())
            error(at(t, "password_file"), "password_file needs username");
        // The two arrays are matched by index and the loop counts to 4. A further file needs an
        // entry in both, a new count, and its key in the lists that publish() and sparkplug() give
        // to onlyKeys.
        const char *files[] = {"cafile", "capath", "cert", "key"};
        std::string *values[] = {&p.cafile, &p.capath, &p.cert, &p.key};
        for (int i = 0; i < 4; ++i) {
            *values[i] = text(t, files[i]).value_or("");
            if (!values[i]->empty() && broker && !broker->tls)
                error(at(t, files[i]),
                      std::string(files[i]) + " applies to an mqtts:// broker only");
        }
        // True when exactly one of the two is given, and the error is placed at that one, since
        // the other has no place in the file.
        if (p.cert.empty() != p.key.empty())
            error(at(t, p.cert.empty() ? "key" : "cert"), "cert and key go together");
    }

    PublishConfig publish(const toml::table &t)
    {
        onlyKeys(t, "[publish]",
                 {"broker", "topic", "username", "password_file", "cafile", "capath", "cert", "key",
                  "qos", "heartbeat_s", "every_sample", "discovery", "backlog_max_mb"});
        PublishConfig p;
        brokerOptions(t, "[publish]", p);
        if (const auto s = text(t, "topic")) {
            p.topic = *s;
            if (!topicPrefixOk(p.topic))
                error(at(t, "topic"), "topic " + quoted(p.topic) +
                                          ": a prefix such as plant/line1, without + or #, "
                                          "not starting with $ and without a '/' at either end");
        } else if (!t.get("topic")) {
            error(t.source(), "[publish] needs topic");
        }
        if (const auto q = whole(t, "qos", 0, 1))
            p.qos = static_cast<int>(*q);
        p.heartbeat = heartbeat(t);
        if (const auto mb = whole(t, "backlog_max_mb", 1, 1000000))
            p.backlogMaxMb = static_cast<int>(*mb);
        p.everySample = flag(t, "every_sample").value_or(false);
        // heartbeat_s = 0 has already become no heartbeat, so it may stand beside every_sample =
        // true.
        if (p.everySample && p.heartbeat)
            error(at(t, "every_sample"),
                  "every_sample and heartbeat_s do not go together: every sample is published");
        if (const auto d = text(t, "discovery")) {
            p.discovery = *d;
            if (!topicPrefixOk(p.discovery))
                error(at(t, "discovery"), "discovery " + quoted(p.discovery) +
                                              ": a topic prefix such as homeassistant");
        }
        return p;
    }

    SparkplugConfig sparkplug(const toml::table &t)
    {
        onlyKeys(t, "[sparkplug]",
                 {"broker", "username", "password_file", "cafile", "capath", "cert", "key",
                  "group_id", "edge_node", "primary_host"});
        SparkplugConfig c;
        brokerOptions(t, "[sparkplug]", c);
        // Leaves out untouched when the key is missing, so which keys are required is decided by
        // the caller: group_id is, the other two are not.
        auto id = [&](std::string_view key, std::string &out) {
            if (const auto v = text(t, key)) {
                out = *v;
                if (!orvane::sparkplug::validId(out))
                    error(at(t, key), std::string(key) + " " + quoted(out) +
                                          ": not empty, and without '/', '+' or '#'");
            }
        };
        id("group_id", c.groupId);
        if (!t.get("group_id"))
            error(t.source(), "[sparkplug] needs group_id");
        // When it is missing, edgeNode stays empty and readConfigFile fills it from the file's
        // name. A caller of parseConfig has no file name and must expect it empty.
        id("edge_node", c.edgeNode);
        id("primary_host", c.primaryHost);
        return c;
    }

    // Looks up the line it serves among those already read, so the lines must be complete before
    // this is called. served points into that vector and is used only within this call.
    ModbusConfig modbus(const toml::table &t, const std::vector<LineConfig> &lines)
    {
        onlyKeys(t, "[[modbus]]", {"listen", "line", "writable", "max_clients", "idle_timeout_s"});
        ModbusConfig m;
        if (const auto a = endpoint(t, "listen"))
            m.listen = *a;
        const LineConfig *served = nullptr;
        if (const auto l = text(t, "line")) {
            m.line = *l;
            for (const LineConfig &c : lines)
                if (c.name == *l)
                    served = &c;
            if (!served)
                error(at(t, "line"), "no [[line]] named " + quoted(*l));
        } else if (!t.get("line")) {
            error(t.source(), "a [[modbus]] needs line");
        }
        // With no line found, the runs are still read, against station 00 and the default series,
        // so that mistakes in their form are reported together with the wrong line name.
        for (const auto &[text, where] : texts(t, "writable"))
            if (auto r = run(text, where, served ? served->station : "00",
                             served ? served->series : device::kDefaultSeries))
                m.writable.push_back(*r);
        if (const auto n = whole(t, "max_clients", 1, 1000))
            m.maxClients = static_cast<int>(*n);
        if (const auto s = whole(t, "idle_timeout_s", 1, 86400))
            m.idle = std::chrono::seconds(*s);
        return m;
    }

    WebConfig web(const toml::table &t)
    {
        onlyKeys(t, "[web]", {"listen", "password_file", "cert", "key"});
        WebConfig w;
        if (const auto a = endpoint(t, "listen"))
            w.listen = *a;
        w.passwordFile = text(t, "password_file").value_or("");
        w.cert = text(t, "cert").value_or("");
        w.key = text(t, "key").value_or("");
        if (w.cert.empty() != w.key.empty())
            error(at(t, w.cert.empty() ? "key" : "cert"), "cert and key go together");
        return w;
    }

    UsersConfig users(const toml::table &t)
    {
        onlyKeys(t, "[users]", {"file"});
        UsersConfig u;
        u.file = text(t, "file").value_or("");
        if (!t.get("file"))
            error(t.source(), "[users] needs file");
        else
            needsNonEmpty(t, "file", u.file);
        return u;
    }

    OpcuaConfig opcua(const toml::table &t)
    {
        onlyKeys(t, "[opcua]", {"listen", "pki_dir", "max_sessions"});
        OpcuaConfig o;
        if (const auto a = endpoint(t, "listen"))
            o.listen = *a;
        // An empty pki_dir is refused because opcuaPkiDir takes an empty text to mean that none
        // was given; it would otherwise be replaced by a default without a word.
        if (t.get("pki_dir")) {
            o.pkiDir = text(t, "pki_dir").value_or("");
            needsNonEmpty(t, "pki_dir", o.pkiDir);
        }
        if (const auto n = whole(t, "max_sessions", 1, 1000))
            o.maxSessions = static_cast<int>(*n);
        return o;
    }

    static bool topicPrefixOk(const std::string &t) { return !publish::topicPrefixProblem(t); }

    // Reads the lines first, because modbus() looks them up by name, and the users before opcua,
    // which requires them. Apart from that the order of the tables does not matter, as the errors
    // are sorted later.
    Config file(const toml::table &root)
    {
        onlyKeys(root, "the file",
                 {"line", "record", "publish", "sparkplug", "modbus", "web", "users", "opcua"});
        Config c;
        const auto lineTables = tables(root, "line");
        for (const toml::table *t : lineTables)
            c.lines.push_back(line(*t));
        // The second test keeps a line key of the wrong form, which tables() has reported, from
        // also being called missing.
        if (c.lines.empty() && !root.get("line"))
            error(root.source(), "no [[line]]: the file must name at least one line");
        // Both sets cover the whole file: two points may not share a name even when they are on
        // different lines.
        std::set<std::string> lineNames, pointNames;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const LineConfig &l = c.lines[i];
            if (!l.name.empty() && !lineNames.insert(l.name).second)
                error(at(*lineTables[i], "name"), "a second line named " + quoted(l.name));
            // The Config does not keep the tables its points came from, so they are collected
            // again to place the error. The index fits because line() added one point for each
            // table in this same array; when the array held anything else, l.points is empty and
            // the pointers are not used.
            std::vector<const toml::table *> pointTables;
            if (const toml::array *a = lineTables[i]->get_as<toml::array>("point"))
                for (const toml::node &e : *a)
                    pointTables.push_back(e.as_table());
            for (std::size_t j = 0; j < l.points.size(); ++j)
                if (!l.points[j].name.empty() && !pointNames.insert(l.points[j].name).second)
                    error(at(*pointTables[j], "name"),
                          "a second point named " + quoted(l.points[j].name));
        }
        if (const toml::table *t = table(root, "record"))
            c.record = record(*t);
        if (const toml::table *t = table(root, "publish"))
            c.publish = publish(*t);
        if (const toml::table *t = table(root, "sparkplug"))
            c.sparkplug = sparkplug(*t);
        for (const toml::table *t : tables(root, "modbus"))
            c.modbus.push_back(modbus(*t, c.lines));
        if (const toml::table *t = table(root, "web"))
            c.web = web(*t);
        if (const toml::table *t = table(root, "users"))
            c.users = users(*t);
        if (const toml::table *t = table(root, "opcua")) {
            c.opcua = opcua(*t);
            // No anonymous door: every OPC UA session is one of the gateway's users.
            if (!c.users)
                error(t->source(), "[opcua] takes its users from [users] file: add [users]");
        }
        return c;
    }
};

} // namespace

// One line for each error in the form file:line:column: reason, such as gateway.toml:12:3:
// followed by the reason. Empty when there are no errors.
std::string ConfigResult::errorText(std::string_view file) const
{
    std::string s;
    for (const ConfigError &e : errors)
        s += std::string(file) + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) +
             ": " + e.reason + "\n";
    return s;
}

// The result holds either a Config or errors, not both. The tree in root must stay alive while the
// Reader works, since it passes pointers into the tree around.
ConfigResult parseConfig(std::string_view text)
{
    ConfigResult result;
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error &e) {
        // A syntax error ends the reading here: there is no tree to check, so it is the only error
        // reported.
        result.errors.push_back({static_cast<int>(e.source().begin.line),
                                 static_cast<int>(e.source().begin.column),
                                 std::string(e.description())});
        return result;
    }
    Reader r;
    Config c = r.file(root);
    // Checks across lines and groups run late but may concern early lines, so the errors are put
    // in file order. The sort is stable so that several errors at one place stay in the order they
    // were found.
    std::stable_sort(r.errors.begin(), r.errors.end(), [](const auto &a, const auto &b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    result.errors = std::move(r.errors);
    if (result.errors.empty())
        result.config = std::move(c);
    return result;
}

ConfigResult readConfigFile(const std::string &path)
{
    // Binary mode leaves the line ends as they are, so the parser sees the bytes of the file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        ConfigResult r;
        r.errors.push_back({1, 1, "the file cannot be read"});
        return r;
    }
    ConfigResult r = parseConfig(text.str());
    // Empty here means the key was not written, as an empty edge_node is an error in sparkplug()
    // and leaves no Config. The file's name then serves as the node's: /etc/orvane/plant1.toml
    // gives plant1.
    if (r.config && r.config->sparkplug && r.config->sparkplug->edgeNode.empty()) {
        // Without a '/' find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
        // taken as the name.
        std::string name = path.substr(path.find_last_of('/') + 1);
        // The name must be longer than the ending, so a file called just .toml keeps its name
        // instead of ending up with an empty one.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0)
            name.resize(name.size() - 5);
        if (!orvane::sparkplug::validId(name)) {
            r.errors.push_back({1, 1,
                                "[sparkplug] needs edge_node: the file's name " + quoted(name) +
                                    " cannot be one"});
            // Keeps the rule that a result with errors has no Config. The error stands at 1:1
            // because it concerns the file's name and no place within it.
            r.config.reset();
            return r;
        }
        r.config->sparkplug->edgeNode = name;
    }
    return r;
}

// Takes the first that applies: pki_dir, a directory opcua beside the record file, or a fixed
// path. A record in /data/r.db gives /data/opcua, r.db without a directory gives ./opcua, and
// /r.db gives /opcua, as the part before its slash is empty.
std::string opcuaPkiDir(const OpcuaConfig &opcua, const std::optional<RecordConfig> &record)
{
    if (!opcua.pkiDir.empty())
        return opcua.pkiDir;
    if (record) {
        const auto slash = record->file.rfind('/');
        return (slash == std::string::npos ? std::string(".") : record->file.substr(0, slash)) +
               "/opcua";
    }
    return "/var/lib/orvane/opcua";
}

// Compares the text of the host and resolves nothing, so another name for this machine gives
// false.
bool isLoopback(const Endpoint &a)
{
    return a.host == "localhost" || a.host == "::1" || a.host.rfind("127.", 0) == 0;
}

// How many characters fit in the longest request time allowed; 0 means there is no limit. The
// division drops the fraction: 40 ms at 1.04 ms a character gives 38. A limit shorter than one
// character would come out as 0 and so lift the limit, which is why the result is at least 1.
std::size_t maxLineChars(const LineConfig &line)
{
    if (!line.maxRequest)
        return 0;
    return std::max<std::size_t>(
        1, static_cast<std::size_t>(*line.maxRequest / line.serial.characterTime()));
}

// The first entry is the line's own group, with an empty name, and it is there even when it has no
// points; the others follow in the order of l.groups. describeGroups relies on both. Nothing is
// returned as soon as one group cannot be planned, and why then says which.
std::optional<std::vector<poll::PollGroup>> pollGroups(const LineConfig &l, std::string &why)
{
    std::vector<poll::PollGroup> out;
    auto add = [&](const std::string &name, std::vector<poll::PointRun> runs, LinkTime interval) {
        // Adds the single points that name this group. A point without a group has an empty name
        // there, which matches the line's own.
        for (const NamedPoint &n : l.points)
            if (n.group == name)
                runs.push_back(n.run);
        auto plan = poll::plan(poll::pointsOf(runs), l.protocol, why, l.series, maxLineChars(l));
        if (!plan) {
            // The planner is given neither name, so the line and the group are put before its
            // reason here.
            why = "line " + l.name + (name.empty() ? "" : " group " + name) + ": " + why;
            return false;
        }
        out.push_back({name, std::move(*plan), interval});
        return true;
    };
    if (!add({}, l.runs, l.interval))
        return std::nullopt;
    for (const GroupConfig &g : l.groups)
        if (!add(g.name, g.runs, g.interval))
            return std::nullopt;
    return out;
}

namespace {

std::string msText(LinkTime t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms",
                  std::chrono::duration<double, std::milli>(t).count());
    return text;
}

// Takes a fraction and rounds to whole percent: 0.256 gives 26 %.
std::string percent(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f %%", share * 100);
    return text;
}

// What the groups of a line take of it, from the planner: each group's line time a cycle (its
// requests and replies at the line's settings) and its longest request, its share of the line at
// its interval, and the sum, with a warning when the sum is above the whole line.
std::string describeGroups(const LineConfig &l)
{
    // With neither groups nor a request limit there is nothing to add to the line's summary, and
    // no plan is made.
    if (l.groups.empty() && !l.maxRequest)
        return {};
    std::string why;
    const auto groups = pollGroups(l, why);
    if (!groups)
        return "line " + l.name + ": " + why + "\n";
    // A copy of the line without the limit, planned as well to show what cutting the requests
    // costs. Both plans list the same groups in the same order, so one index serves for both. If
    // the second plan fails, only the comparison is left out.
    LineConfig uncut = l;
    uncut.maxRequest.reset();
    const auto whole = l.maxRequest ? pollGroups(uncut, why) : std::nullopt;
    const LinkTime ch = l.serial.characterTime();
    std::string s;
    double sum = 0;
    std::string shares;
    for (std::size_t i = 0; i < groups->size(); ++i) {
        const poll::PollGroup &g = (*groups)[i];
        // Usually the line's own group when all points are in named groups; its entry is skipped
        // but keeps its index.
        if (g.plan.points.empty())
            continue;
        std::size_t longest = 0;
        for (const auto &r : g.plan.requests)
            longest = std::max(longest, r.lineChars);
        // Line time is the number of characters of the requests and replies times the time of one
        // character.
        const LinkTime cycle = ch * g.plan.lineChars();
        const std::string name = g.name.empty() ? "the line's own group" : "group " + g.name;
        s += "line " + l.name + ": " + name + ": " + std::to_string(g.plan.points.size()) +
             " points, " + std::to_string(g.plan.requests.size()) +
             (g.plan.requests.size() == 1 ? " request, " : " requests, ") + msText(cycle) +
             " of line time a cycle, the longest request " + msText(ch * longest);
        if (whole) {
            std::size_t longestUncut = 0;
            for (const auto &r : (*whole)[i].plan.requests)
                longestUncut = std::max(longestUncut, r.lineChars);
            s += " (uncut: " + msText(ch * (*whole)[i].plan.lineChars()) +
                 " a cycle, the longest " + msText(ch * longestUncut) + ")";
        }
        const LinkTime every = g.interval.value_or(l.interval);
        // A group without an interval has no share that could be worked out, and dividing by its
        // interval would be dividing by zero. It is left out of the sum, since it takes only what
        // the others leave.
        if (every == LinkTime{}) {
            s += ", in the line time the other groups leave\n";
            continue;
        }
        // Both times are turned into seconds as doubles, so the quotient is a plain fraction: 120
        // ms of line time every 500 ms is 0.24, shown as 24 %.
        const double share = std::chrono::duration<double>(cycle).count() /
                             std::chrono::duration<double>(every).count();
        sum += share;
        shares += (shares.empty() ? "" : ", ") + (g.name.empty() ? std::string("own") : g.name) +
                  " " + percent(share);
        s += ", every " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(every).count()) +
             " ms: " + percent(share) + " of the line\n";
    }
    s += "line " + l.name + ": the groups with an interval take " + percent(sum) + " of the line\n";
    // Shares of 70 % and 45 % add up to 115 % and give the warning, while exactly 100 % does not.
    // Looking at the first group needs no check, as pollGroups puts the line's own group there
    // even when it is empty; it is mentioned only when it has points and no interval of its own.
    if (sum > 1)
        s += "warning: line " + l.name + ": the line is oversubscribed: " + shares +
             (l.interval == LinkTime{} && !(*groups)[0].plan.points.empty()
                  ? "; the line's own group gets what is left"
                  : "") +
             "; late cycles are counted\n";
    return s;
}

} // namespace

// Meant for a Config that was read without errors; it checks nothing again. The text ends each
// entry with a line break and leaves out the tables the file does not have.
std::string describe(const Config &c)
{
    std::string s;
    for (const LineConfig &l : c.lines) {
        // Counts the values as the file names them, before planning, so a device named twice
        // counts twice.
        std::size_t points = l.points.size();
        for (const poll::PointRun &r : l.runs)
            points += static_cast<std::size_t>(r.count);
        for (const GroupConfig &g : l.groups)
            for (const poll::PointRun &r : g.runs)
                points += static_cast<std::size_t>(r.count);
        s += "line " + l.name + ": " + l.port + " at " + l.serial.text() + " " + l.protocol.text() +
             ", " + std::string(device::seriesName(l.series)) + ", " + std::to_string(points) +
             " points, " +
             (l.interval == LinkTime::zero()
                  ? std::string(l.groups.empty() ? "as fast as the line allows"
                                                 : "in groups (below)")
                  : "every " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(l.interval)
                                .count()) +
                        " ms") +
             "\n";
        // Adds nothing for a line without groups or a request limit, so the words "in groups
        // (below)" appear only where these lines follow.
        s += describeGroups(l);
        if (l.share)
            s += "line " + l.name + ": shared on " + l.share->text() +
                 (l.shareWrites ? ", writes allowed" : ", reads only") +
                 ", a silent client closed after " + std::to_string(l.shareIdle.count()) + " s\n";
    }
    if (c.record)
        s += "record: " + c.record->file + (c.record->onChange ? ", on change" : ", every sample") +
             "\n";
    // The address is printed as written; brokerOptions has refused one with an '@', where a
    // password could stand.
    if (c.publish)
        s += "publish: " + c.publish->broker + " under " + c.publish->topic +
             (c.publish->discovery.empty() ? "" : ", discovery under " + c.publish->discovery) +
             "\n";
    if (c.sparkplug)
        s +=
            "sparkplug: " + c.sparkplug->broker + " as " + c.sparkplug->groupId + "/" +
            c.sparkplug->edgeNode +
            (c.sparkplug->primaryHost.empty() ? "" : ", primary host " + c.sparkplug->primaryHost) +
            "\n";
    for (const ModbusConfig &m : c.modbus)
        s += "modbus: " + m.listen.text() + " for line " + m.line +
             ", a silent client closed after " + std::to_string(m.idle.count()) + " s\n";
    if (c.web)
        s += "web: " + c.web->listen.text() + "\n";
    if (c.users)
        s += "users: " + c.users->file + "\n";
    // Shows the directory opcuaPkiDir settles on, so the user sees it also when pki_dir was not
    // given.
    if (c.opcua)
        s += "opcua: " + c.opcua->listen.text() +
             ", Basic256Sha256 sign and encrypt, certificates in " +
             opcuaPkiDir(*c.opcua, c.record) + "\n";
    return s;
}

} // namespace orvane::gateway
