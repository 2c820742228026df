#include "cli/commands.h"

#include "actions/requests.h"
#include "cli/output.h"
#include "cli/plan.h"
#include "cli/probe.h"
#include "cli/publishcmd.h"
#include "cli/session.h"
#include "device/catalogue.h"
#include "link/exchange.h"

#include <algorithm>
#include <cstdio>

namespace orvane::cli {

namespace {

using namespace std::chrono_literals;

// Each command: its arguments, and the options that only some commands take.
struct CommandShape {
    std::string_view name;
    std::string_view args;
    int minArgs;
    int maxArgs; // -1: any number
    bool hex, dword, csv, interval, duration, yes;
    std::string_view what;
};

constexpr CommandShape kCommands[] = {
    {"read", "DEV [COUNT]", 1, 2, true, true, false, false, false, false,
     "read COUNT points from DEV (default 1): DEV=VALUE a line"},
    {"write", "DEV VALUE...", 2, -1, false, true, false, false, false, true,
     "write consecutive words or bits from DEV, after confirmation"},
    {"set", "DEV", 1, 1, false, false, false, false, false, true,
     "switch one bit on (X, Y, M, S, or a contact TSn/CSn), after confirmation"},
    {"reset", "DEV", 1, 1, false, false, false, false, false, true,
     "switch one bit off, after confirmation"},
    {"run", "", 0, 0, false, false, false, false, false, true,
     "switch the PLC to RUN, after confirmation"},
    {"stop", "", 0, 0, false, false, false, false, false, true,
     "switch the PLC to STOP, after confirmation"},
    {"loop", "", 0, 0, false, false, false, false, false, false, "the loop-back test of the link"},
    {"type", "", 0, 0, false, false, false, false, false, false,
     "read the PLC's type: its series and code"},
    {"watch", "DEV [COUNT]", 1, 2, true, true, true, true, true, false,
     "poll COUNT points until interrupted or for --for seconds, one time-stamped row a sample"},
    {"probe", "", 0, 0, false, false, false, false, false, false,
     "find the PLC: every line setting, framing and station 00-0F"},
    {"publish", "POINT...", 1, -1, false, false, false, true, true, false,
     "poll [HH:]DEV[:COUNT] runs and publish them to an MQTT broker (--broker, --topic)"},
};

const CommandShape *commandNamed(std::string_view name)
{
    for (const auto &c : kCommands)
        if (c.name == name)
            return &c;
    return nullptr;
}

class Runner {
public:
    Runner(const Options &o, CommPort &port, LinkClock &clock, Io &io)
        : m_o(o), m_port(port), m_clock(clock), m_io(io), m_link(port, clock, o.protocol),
          m_session(m_link, o.station)
    {
        m_start = clock.now();
        m_link.setReplyLimit(o.timeout.value_or(kDefaultTimeout));
        if (o.trace)
            m_link.trace = [this](char dir, std::string_view bytes, LinkTime at) {
                m_io.err(traceLine(dir, bytes, at, m_start) + "\n");
            };
    }

    int run();

private:
    int usage(const std::string &why)
    {
        m_io.err("orvane-link: " + why + "\nTry 'orvane-link --help' for more.\n");
        return kExitUsage;
    }
    int fail(int status, const std::string &why)
    {
        m_io.err("orvane-link: " + why + "\n");
        return status;
    }
    // The exit status for a reply that is not the one wanted.
    int failReply(const Reply &r, const std::string &what)
    {
        return fail(r.kind == Reply::Kind::NoAnswer ? kExitNoAnswer : kExitRefused,
                    what + ": " + describe(r, m_link.replyLimit()) + noAnswerHint(r));
    }
    std::string noAnswerHint(const Reply &r) const
    {
        if (r.kind != Reply::Kind::NoAnswer)
            return {};
        return " from station " + m_o.station + " at " + m_o.line.text() + " " +
               m_o.protocol.text() +
               " (check the cable, the port, the station number and the PLC's D8120 and D8121; "
               "'orvane-link probe' searches for the PLC)";
    }
    bool stopRequested() const { return m_io.stopRequested && m_io.stopRequested(); }

    int checkOptions(const CommandShape &shape);
    std::optional<int> confirm(const std::string &question);
    std::optional<int> open(const wire::LineSettings &line);
    // Closes the port and opens it again at another setting; false when the port cannot take it.
    bool reopen(const wire::LineSettings &line);
    std::optional<Reply> exchange(std::string_view body, std::size_t dataChars, int &status);

    int read(const Plan &plan);
    int write(const Plan &plan, const std::string &done);
    int remote(bool run);
    int loop();
    int type();
    int watch(const Plan &plan);
    int probe();
    // Pauses until the time has come, in short steps so that a stop request is seen soon.
    void sleepUntil(LinkTime until);

    const Options &m_o;
    CommPort &m_port;
    LinkClock &m_clock;
    Io &m_io;
    Link m_link;
    Session m_session;
    LinkTime m_start{};
};

int Runner::checkOptions(const CommandShape &shape)
{
    const int n = static_cast<int>(m_o.args.size());
    if (n < shape.minArgs || (shape.maxArgs >= 0 && n > shape.maxArgs))
        return usage("usage: orvane-link [OPTIONS] " + std::string(shape.name) +
                     (shape.args.empty() ? "" : " ") + std::string(shape.args));
    struct {
        bool given, allowed;
        const char *name;
    } const checks[] = {
        {m_o.hex, shape.hex, "--hex"},
        {m_o.dword, shape.dword, "--dword"},
        {m_o.csv, shape.csv, "--csv"},
        {m_o.interval.has_value(), shape.interval, "--interval"},
        {m_o.duration.has_value(), shape.duration, "--for"},
        {m_o.yes, shape.yes, "--yes"},
    };
    for (const auto &c : checks)
        if (c.given && !c.allowed)
            return usage(std::string(c.name) + " does not apply to " + std::string(shape.name));
    return kExitOk;
}

std::optional<int> Runner::confirm(const std::string &question)
{
    if (m_o.yes)
        return std::nullopt;
    if (!m_io.confirm)
        return usage("not writing without confirmation: there is no terminal to ask on (give "
                     "--yes to write anyway)");
    if (!m_io.confirm(question + " [y/N] "))
        return fail(kExitUsage, "not confirmed: nothing was sent");
    return std::nullopt;
}

std::optional<int> Runner::open(const wire::LineSettings &line)
{
    try {
        if (m_port.portOpen())
            m_port.setPortOpen(false);
        m_port.setCommPort(m_o.port.com > 0 ? m_o.port.com : 1);
        m_port.setSettings(line.text());
        m_port.setHandshaking(0);
        m_port.setInputLen(0);
        m_port.setPortOpen(true);
    } catch (const PortError &e) {
        return fail(kExitNoAnswer, e.what());
    }
    return std::nullopt;
}

bool Runner::reopen(const wire::LineSettings &line)
{
    try {
        m_port.setPortOpen(false);
        m_port.setSettings(line.text());
        m_port.setPortOpen(true);
        return true;
    } catch (const PortError &) {
        return false;
    }
}

std::optional<Reply> Runner::exchange(std::string_view body, std::size_t dataChars, int &status)
{
    try {
        return m_session.exchange(body, dataChars);
    } catch (const PortError &e) {
        status = fail(kExitNoAnswer, e.what());
        return std::nullopt;
    }
}

std::string rangeName(const Plan &plan, const Request &r)
{
    const std::string first = plan.points[r.firstPoint].address.name();
    if (r.points == 1)
        return first;
    return first + ".." + plan.points[r.firstPoint + r.points - 1].address.name();
}

int Runner::read(const Plan &plan)
{
    std::vector<std::uint32_t> values;
    for (const Request &r : plan.requests) {
        int status = kExitOk;
        const auto reply = exchange(r.body, r.dataChars, status);
        if (!reply)
            return status;
        if (reply->kind != Reply::Kind::Data)
            return failReply(*reply, "read of " + rangeName(plan, r));
        const auto v = decodeRead(plan, r, reply->data);
        if (!v)
            return fail(kExitRefused, "read of " + rangeName(plan, r) +
                                          ": the data is not what the points hold: " +
                                          wire::namedControls(reply->data));
        values.insert(values.end(), v->begin(), v->end());
    }
    m_io.out(readLines(plan, values, m_o.hex));
    return kExitOk;
}

int Runner::write(const Plan &plan, const std::string &done)
{
    std::size_t written = 0;
    for (const Request &r : plan.requests) {
        int status = kExitOk;
        const auto reply = exchange(r.body, 0, status);
        std::string what = "write of " + rangeName(plan, r);
        if (written > 0)
            what += " (" + std::to_string(written) + " points before it were written)";
        if (!reply)
            return status;
        if (reply->kind != Reply::Kind::Ack)
            return failReply(*reply, what);
        written += r.points;
    }
    m_io.out(done + "\n");
    return kExitOk;
}

int Runner::remote(bool run)
{
    int status = kExitOk;
    const auto reply = exchange(actions::remoteBody(m_o.station, run), 0, status);
    if (!reply)
        return status;
    if (reply->kind != Reply::Kind::Ack)
        return failReply(*reply, run ? "RUN" : "STOP");
    m_io.out(run ? "PLC switched to RUN\n" : "PLC switched to STOP\n");
    return kExitOk;
}

int Runner::loop()
{
    int status = kExitOk;
    const auto reply =
        exchange(actions::loopBackBody(m_o.station), wire::kLoopEchoData.size(), status);
    if (!reply)
        return status;
    if (reply->kind == Reply::Kind::Data && reply->data == wire::kLoopEchoData) {
        m_io.out("loop ok\n");
        return kExitOk;
    }
    if (reply->kind == Reply::Kind::NoAnswer || reply->kind == Reply::Kind::Nak)
        return failReply(*reply, "loop test");
    return fail(kExitRefused, "loop test: wrong echo: " + wire::namedControls(reply->received));
}

int Runner::type()
{
    int status = kExitOk;
    const auto reply = exchange(actions::typeReadBody(m_o.station), wire::kTypeCodeLength, status);
    if (!reply)
        return status;
    if (reply->kind != Reply::Kind::Data)
        return failReply(*reply, "type read");
    m_io.out(typeText(reply->data) + "\n");
    return kExitOk;
}

void Runner::sleepUntil(LinkTime until)
{
    for (LinkTime now = m_clock.now(); now < until && !stopRequested(); now = m_clock.now())
        m_port.pause(std::min<LinkTime>(until - now, 100ms));
}

int Runner::watch(const Plan &plan)
{
    if (m_o.csv)
        m_io.out(csvHeader(pointNames(plan)));
    const LinkTime interval = m_o.interval.value_or(LinkTime::zero());
    const LinkTime begin = m_clock.now();
    long samples = 0, timeouts = 0, bad = 0, answered = 0;
    int status = kExitOk;
    auto ended = [&] {
        return stopRequested() || (m_o.duration && m_clock.now() - begin >= *m_o.duration);
    };
    while (status == kExitOk && !ended()) {
        const LinkTime sampleStart = m_clock.now();
        const std::string stamp =
            isoLocalTime(m_io.wallClock ? m_io.wallClock() : std::chrono::system_clock::now());
        std::vector<std::optional<std::uint32_t>> values;
        bool timedOut = false, badReply = false;
        for (const Request &r : plan.requests) {
            const auto reply = exchange(r.body, r.dataChars, status);
            if (!reply)
                break;
            std::optional<std::vector<std::uint32_t>> v;
            if (reply->kind == Reply::Kind::Data)
                v = decodeRead(plan, r, reply->data);
            if (v) {
                values.insert(values.end(), v->begin(), v->end());
                continue;
            }
            values.resize(values.size() + r.points);
            if (reply->kind == Reply::Kind::NoAnswer) {
                timedOut = true;
            } else if (reply->kind == Reply::Kind::Nak && reply->nakCode != 0x02) {
                // Any refusal but a sum error (a request hit by noise) will come again on every
                // sample: say so and end.
                status = failReply(*reply, "read of " + rangeName(plan, r));
                break;
            } else {
                badReply = true;
            }
        }
        if (status != kExitOk)
            break;
        ++samples;
        timeouts += timedOut;
        bad += badReply;
        answered += !timedOut;
        m_io.out(watchRow(stamp, plan, values, m_o.hex, m_o.csv));
        LinkTime next = sampleStart + interval;
        if (m_o.duration)
            next = std::min(next, begin + *m_o.duration);
        sleepUntil(next);
    }
    m_io.err("watch: " + std::to_string(samples) + " samples, " + std::to_string(timeouts) +
             " time-outs, " + std::to_string(bad) + " bad replies\n");
    if (status == kExitOk && samples > 0 && answered == 0)
        return kExitNoAnswer;
    return status;
}

int Runner::probe()
{
    const auto order = probeOrder(m_o.line, m_o.protocol);
    constexpr int kStations = 16;
    const std::size_t tries = order.size() * kStations;
    const LinkTime begin = m_clock.now();
    std::size_t tried = 0, found = 0;
    std::vector<wire::LineSettings> untaken;
    bool interrupted = false;
    const wire::LineSettings *opened = nullptr;

    auto clearProgress = [&] {
        if (m_io.progress)
            m_io.err("\r\x1b[K");
    };
    for (std::size_t si = 0; si < order.size() && !interrupted; ++si) {
        const ProbeSetting &setting = order[si];
        if (!opened || !(*opened == setting.line)) {
            // A closed and reopened port takes the new setting from a clean start; a setting the
            // port refuses is passed over, unless it is the first, whose failure is the answer.
            opened = nullptr;
            if (si == 0) {
                if (const auto failed = open(setting.line))
                    return *failed;
            } else if (std::find(untaken.begin(), untaken.end(), setting.line) != untaken.end()) {
                continue;
            } else if (!reopen(setting.line)) {
                untaken.push_back(setting.line);
                continue;
            }
            opened = &setting.line;
        }
        m_link.setProtocol(setting.protocol);
        std::size_t foundHere = 0;
        for (int st = 0; st < kStations; ++st, ++tried) {
            if (stopRequested()) {
                interrupted = true;
                break;
            }
            char station[3];
            std::snprintf(station, sizeof station, "%02X", st);
            if (m_io.progress)
                m_io.err("\rprobe: " + setting.text() + ", station " + station + " (try " +
                         std::to_string(tried + 1) + " of " + std::to_string(tries) + ")\x1b[K");
            Session session(m_link, station);
            std::string identity;
            std::string refusals;
            bool garbled = false;
            for (ProbeAsk ask : {ProbeAsk::Type, ProbeAsk::D8000, ProbeAsk::LoopBack}) {
                // A limit given on the command line holds for the whole reply.
                const SweepLimits limits = sweepLimits(setting, ask);
                m_link.setReplyLimit(m_o.timeout.value_or(limits.whole));
                Reply r;
                try {
                    r = session.exchange(probeBody(station, ask), probeDataChars(ask),
                                         m_o.timeout ? std::nullopt
                                                     : std::optional(limits.firstChar));
                } catch (const PortError &e) {
                    clearProgress();
                    return fail(kExitNoAnswer, e.what());
                }
                if (r.kind == Reply::Kind::NoAnswer)
                    break;
                if (r.kind == Reply::Kind::Nak) {
                    refusals += std::string(refusals.empty() ? "the " : ", the ") +
                                (ask == ProbeAsk::Type    ? "type read"
                                 : ask == ProbeAsk::D8000 ? "D8000 read"
                                                          : "loop-back") +
                                " (" + wire::nakCodeName(r.nakCode) + ")";
                    continue;
                }
                if (r.kind == Reply::Kind::Data) {
                    identity = ask == ProbeAsk::Type ? typeText(r.data) : "type not told";
                    break;
                }
                garbled = true;
                break;
            }
            if (!refusals.empty())
                identity = identity.empty() ? "answers, but refused " + refusals
                                            : identity + ", refused " + refusals;
            if (identity.empty()) {
                // Characters that make no reply: something talks on this line at another
                // character format or speed, and would garble every other station's answer here
                // too.
                if (garbled) {
                    tried += kStations - st;
                    break;
                }
                continue;
            }
            ++found;
            ++foundHere;
            clearProgress();
            m_io.out(foundText(station, setting, identity) + "\n");
        }
        // Every station of one line shares its setting.
        if (foundHere > 0)
            break;
    }
    clearProgress();
    const auto took = std::chrono::duration<double>(m_clock.now() - begin).count();
    char summary[200];
    std::snprintf(summary, sizeof summary, "probe: %zu station%s found; %zu of %zu tries in %.1f s",
                  found, found == 1 ? "" : "s", std::min(tried, tries), tries, took);
    std::string text = summary;
    if (!untaken.empty())
        text += "; " + std::to_string(untaken.size()) +
                (untaken.size() == 1 ? " line setting" : " line settings") +
                " the port cannot take passed over";
    m_io.err(text + (interrupted ? " (interrupted)\n" : "\n"));
    return found > 0 ? kExitOk : kExitNoAnswer;
}

std::string valuesText(const Plan &plan, const std::vector<std::string> &texts)
{
    // Every value when there are few; the first and the last of a long run.
    constexpr std::size_t kShown = 8;
    auto one = [&](std::size_t i) { return plan.points[i].address.name() + "=" + texts[i]; };
    std::string s;
    if (texts.size() <= kShown) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            s += (i ? ", " : "") + one(i);
        return s;
    }
    return std::to_string(texts.size()) + " values, " + one(0) + " ... " + one(texts.size() - 1);
}

bool touchesSpecial(const Plan &plan)
{
    for (const Point &p : plan.points)
        if (p.address.type->hasSpecial && p.address.number >= device::kSpecialFrom)
            return true;
    return false;
}

int Runner::run()
{
    const CommandShape *shape = commandNamed(m_o.command);
    if (!shape)
        return usage(m_o.command.empty() ? "no command given"
                                         : "unknown command '" + m_o.command + "'");
    if (const int bad = checkOptions(*shape))
        return bad;
    const std::string &cmd = m_o.command;
    if (m_o.publish.given() && cmd != "publish")
        return usage("the broker's options apply to publish only");
    if (cmd == "publish")
        return runPublish(m_o, m_link, m_io, [this] { return open(m_o.line); });

    std::optional<Plan> plan;
    std::string why;
    if (shape->minArgs > 0) {
        const auto dev = parseDevice(m_o.args[0], why);
        if (!dev)
            return usage(why);
        if (cmd == "read" || cmd == "watch") {
            int count = 1;
            if (m_o.args.size() > 1) {
                const auto c = parseCount(m_o.args[1], why);
                if (!c)
                    return usage(why);
                count = *c;
            }
            plan = planRead(m_o.station, *dev, count, m_o.dword, why);
        } else if (cmd == "write") {
            plan = planWrite(m_o.station, *dev,
                             std::vector<std::string>(m_o.args.begin() + 1, m_o.args.end()),
                             m_o.dword, why);
        } else {
            plan = planBit(m_o.station, *dev, cmd == "set", why);
        }
        if (!plan)
            return usage(why);
    }

    // Nothing goes out that the user did not confirm.
    std::string done;
    if (cmd == "write" || cmd == "set" || cmd == "reset") {
        const std::vector<std::string> texts(m_o.args.begin() + 1, m_o.args.end());
        std::string question;
        if (touchesSpecial(*plan))
            question = "This writes special devices, which configure the PLC itself.\n";
        if (cmd == "write") {
            question += "Write " + valuesText(*plan, texts) + " to station " + m_o.station + "?";
            done = "written: " + valuesText(*plan, texts);
        } else {
            const std::string name = plan->points[0].address.name();
            question +=
                (cmd == "set" ? "Set " : "Reset ") + name + " on station " + m_o.station + "?";
            done = name + (cmd == "set" ? " set" : " reset");
        }
        if (const auto refused = confirm(question))
            return *refused;
    } else if (cmd == "run" || cmd == "stop") {
        if (const auto refused = confirm("Switch the PLC at station " + m_o.station + " to " +
                                         (cmd == "run" ? "RUN" : "STOP") + "?"))
            return *refused;
    }

    if (cmd == "probe")
        return probe();
    if (const auto failed = open(m_o.line))
        return *failed;
    if (cmd == "read")
        return read(*plan);
    if (cmd == "watch")
        return watch(*plan);
    if (cmd == "write" || cmd == "set" || cmd == "reset")
        return write(*plan, done);
    if (cmd == "run" || cmd == "stop")
        return remote(cmd == "run");
    if (cmd == "loop")
        return loop();
    return type();
}

} // namespace

std::string commandsHelp()
{
    std::string s = "Commands:\n";
    for (const auto &c : kCommands) {
        std::string head =
            "  " + std::string(c.name) + (c.args.empty() ? "" : " ") + std::string(c.args);
        head.resize(std::max<std::size_t>(head.size() + 1, 22), ' ');
        s += head + std::string(c.what) + "\n";
    }
    return s;
}

int run(const Options &options, CommPort &port, LinkClock &clock, Io &io)
{
    Runner runner(options, port, clock, io);
    return runner.run();
}

} // namespace orvane::cli
