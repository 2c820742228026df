/*
 * Carries out one orvane-link command and turns its result into output and an exit status. Runner
 * looks the command up in a table, checks arguments and options against its row, plans and
 * confirms what would change the PLC, and then opens the port. Reading, recording, plotting and
 * publishing are handed to functions elsewhere, with callbacks for failures or for opening the
 * port; the other commands exchange frames through the session. The probe is the one longer
 * process: it sweeps settings and stations, credits each reply to the try it answers, and keeps
 * its state in m_probe.
 */
#include "cli/commands.h"

#include "actions/requests.h"
#include "cli/output.h"
#include "cli/parts.h"
#include "cli/plan.h"
#include "cli/pollcommands.h"
#include "cli/probe.h"
#ifdef ORVANE_HAVE_PUBLISHER
#include "cli/publishcmd.h"
#endif
#include "cli/session.h"
#include "common/numbers.h"
#include "common/station.h"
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
    // Also used by run(): for the commands that reach its planning step, a minimum above zero
    // means that the first argument is a device.
    int minArgs;
    int maxArgs; // -1: any number
    // The rows below fill these by position, so the order counts. dword also decides whether
    // --type and --word-order are allowed.
    bool hex, dword, csv, interval, duration, yes;
    std::string_view what;
    // These have defaults so that rows which need none of them can end at the description.
    bool onChange = false, times = false, output = false;
};

// The order here is the order in the help. run() picks its branch by name, so a new row needs a
// branch there too: a command that no branch takes ends in the type read.
constexpr CommandShape kCommands[] = {
    {"read", "DEV [COUNT] | POINT...", 1, -1, true, true, false, false, false, false,
     "read COUNT points from DEV (default 1), or the point runs: DEV=VALUE a line"},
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
    {"watch", "DEV [COUNT] | POINT...", 1, -1, true, true, true, true, true, false,
     "poll the points until interrupted or for --for seconds, one time-stamped row a sample"},
    {"record", "FILE POINT...", 2, -1, false, false, false, true, true, false,
     "poll the point runs into the SQLite file FILE (made, or added to)", true},
    {"history", "FILE [POINT...]", 1, -1, false, false, true, false, false, false,
     "the samples of a recording, as aligned text or CSV", false, true},
    {"plot", "FILE [POINT...]", 1, -1, false, false, false, false, false, false,
     "a trend picture of a recording: -o OUT.png or OUT.svg", false, true, true},
    {"probe", "", 0, 0, false, false, false, false, false, false,
     "find the PLC: every line setting, framing and station 00-0F"},
    {"publish", "POINT...", 1, -1, false, false, false, true, true, false,
     "poll point runs and publish them to an MQTT broker (--broker, --topic)"},
};

// Wants the exact name; an empty or unknown one gives null. The pointer leads into the static
// table and stays valid.
const CommandShape *commandNamed(std::string_view name)
{
    for (const auto &c : kCommands)
        if (c.name == name)
            return &c;
    return nullptr;
}

// Lives for one command. It keeps references to the options, port, clock and io, which must
// outlive it, and the trace callback holds its address, so it must stay where it was built.
class Runner {
public:
    Runner(const Options &o, CommPort &port, LinkClock &clock, Io &io)
        : m_o(o), m_port(port), m_clock(clock), m_io(io), m_link(port, clock, o.protocol),
          m_session(m_link, o.station)
    {
        // Taken before the trace is set up, because trace times count from it.
        m_start = clock.now();
        // The limit for ordinary commands; the probe sets its own before every ask.
        m_link.setReplyLimit(o.timeout.value_or(kDefaultTimeout));
        if (o.trace)
            traceLines(
                m_link, [this](const std::string &line) { traceOut(line); }, m_start);
    }

    int run();
    // What is still on its way goes to the trace before the program ends.
    void finishTrace()
    {
        // A command that ended before the port was opened has nothing on its way, and a trace that
        // failed cannot take more lines.
        if (m_o.trace && m_port.portOpen() && !m_traceFailed)
            m_link.settleNow();
    }

private:
    int usage(const std::string &why)
    {
        m_io.err("orvane-link: " + why + "\nTry 'orvane-link --help' for more.\n");
        return kExitUsage;
    }
    // Hands the status back so that a caller can report and return in one statement.
    int fail(int status, const std::string &why)
    {
        m_io.err("orvane-link: " + why + "\n");
        return status;
    }
    // The exit status for a reply that is not the one wanted.
    int failReply(const Reply &r, const std::string &what)
    {
        // A connection that the other end closed is the reason there was no answer.
        if (r.kind == Reply::Kind::NoAnswer && !m_port.failure().empty())
            return fail(kExitNoAnswer, what + ": " + m_port.failure());
        // Silence gives the status for no answer, and any other unwanted reply counts as a
        // refusal: it shows that something at the other end does talk.
        return fail(r.kind == Reply::Kind::NoAnswer ? kExitNoAnswer : kExitRefused,
                    what + ": " + describe(r, m_link.replyLimit()) + noAnswerHint(r));
    }
    // Continues the sentence that describe() began, hence the leading space. Other replies get no
    // hint, since an answer arrived and the cable and port are not in question.
    std::string noAnswerHint(const Reply &r) const
    {
        if (r.kind != Reply::Kind::NoAnswer)
            return {};
        return " from station " + m_o.station + " at " + m_o.line.text() + " " +
               m_o.protocol.text() +
               " (check the cable, the port, the station number and the PLC's D8120 and D8121; "
               "'orvane-link probe' searches for the PLC)";
    }
    // An Io without this callback counts as not interrupted.
    bool stopRequested() const { return m_io.stopRequested && m_io.stopRequested(); }
    // Called by the link in the middle of an exchange, so a failed write is just noted here and
    // later lines are dropped; exchange() turns the note into the exit status. Without a trace
    // callback the line goes to the error output.
    void traceOut(const std::string &line)
    {
        if (m_traceFailed)
            return;
        if (!m_io.trace) {
            m_io.err(line + "\n");
            return;
        }
        m_traceFailed = !m_io.trace(line + "\n");
    }

    int checkOptions(const CommandShape &shape);
    // Here and in open() an empty result means "go on"; a value is the exit status to return, its
    // message already printed.
    std::optional<int> confirm(const std::string &question);
    std::optional<int> open(const wire::LineSettings &line);
    // Closes the port and opens it again at another setting; false when the port cannot take it.
    bool reopen(const wire::LineSettings &line);
    // An empty result means the command must end with the status, which is set in just that case.
    std::optional<Reply> exchange(std::string_view body, std::size_t dataChars, int &status);

    int write(const Plan &plan, const std::string &done);
    int remote(bool run);
    int loop();
    int type();
    int probe();
    // The probe's steps. A line setting is opened, its stations swept in one framing after
    // another while the port stays at that line, and the line ended with a wait for late answers.
    bool openLine(const ProbeSetting &setting);
    void sweepSetting(const ProbeSetting &setting);
    void endLine();
    // Sends one ask and reads what comes back; returns the reply credited to it, if it came
    // within its wait. Replies credited to other tries are kept for creditOthers().
    std::optional<Reply> probeAsk(const ProbeTry &t, bool patient);
    // Takes what the port holds and reads it; bytes that come between tries count too.
    void hear(std::string_view bytes);
    // Listens without sending until the time or until the ask has its answer.
    void listen(LinkTime until, const ProbeTry *waitingFor = nullptr);
    // Replies that came for stations other than the one asked: each is a station found.
    void creditOthers();
    // A station answered a try: the asks and framings that tell what it is, and the line printed.
    void identify(const ProbeTry &first, const Reply &reply);
    void probeProgress(const std::string &text);
    std::string probeSummary(LinkTime took) const;
    void clearProgress();

    const Options &m_o;
    CommPort &m_port;
    LinkClock &m_clock;
    Io &m_io;
    // Must stay ahead of m_session, which is built from it.
    Link m_link;
    Session m_session;
    LinkTime m_start{};
    // A trace that cannot be written ends the command at the exchange that found it out.
    bool m_traceFailed = false;

    // The probe's state: what came back on the line open now, and what it found.
    struct ProbeState {
        ProbeHearing hearing;
        std::vector<ProbeHearing::Credit> others; // credits for tries not waited on
        std::vector<std::string> identified;      // stations of this line already reported
        // Empty when nothing was sent on this line since it was opened or ended; endLine() then
        // has no late answer to wait for.
        std::optional<ProbeTry> lastTry;
        LinkTime lastSentAt{};
        std::size_t tries = 0, tried = 0, found = 0;
        ProbeSetting foundAt; // where a station answered first
        std::vector<wire::LineSettings> untaken;
        // Points into the list of settings local to probe(), so it is valid while that call runs.
        // Null means no usable line is open.
        const wire::LineSettings *opened = nullptr;
        // Set when a sweep ran into characters that make no reply; endLine() then leaves out its
        // wait.
        bool garbled = false;
        bool interrupted = false;
    } m_probe;
};

int Runner::checkOptions(const CommandShape &shape)
{
    // Signed, because the maximum it is compared with can be -1. "set X0 X1" gives 2 against a
    // maximum of 1 and prints the usage of set.
    const int n = static_cast<int>(m_o.args.size());
    if (n < shape.minArgs || (shape.maxArgs >= 0 && n > shape.maxArgs))
        return usage("usage: orvane-link [OPTIONS] " + std::string(shape.name) +
                     (shape.args.empty() ? "" : " ") + std::string(shape.args));
    // The first entry that was given but is not allowed is the one reported. An option missing
    // from this list is not refused here; the broker's options are checked in run().
    struct {
        bool given, allowed;
        const char *name;
    } const checks[] = {
        {m_o.hex, shape.hex, "--hex"},
        {m_o.dword, shape.dword, "--dword"},
        {m_o.type.has_value(), shape.dword, "--type"},
        {m_o.wordOrder.has_value(), shape.dword, "--word-order"},
        {m_o.csv, shape.csv, "--csv"},
        {m_o.interval.has_value(), shape.interval, "--interval"},
        {m_o.duration.has_value(), shape.duration, "--for"},
        {m_o.yes, shape.yes, "--yes"},
        {m_o.onChange, shape.onChange, "--on-change"},
        {m_o.heartbeat.has_value(), shape.onChange || shape.name == "publish", "--heartbeat"},
        {!m_o.since.empty(), shape.times, "--since"},
        {!m_o.until.empty(), shape.times, "--until"},
        {!m_o.output.empty(), shape.output, "--output"},
        {m_o.writes, shape.name == "history", "--writes"},
    };
    for (const auto &c : checks)
        if (c.given && !c.allowed)
            return usage(std::string(c.name) + " does not apply to " + std::string(shape.name));
    // By now the table has refused --heartbeat for everything but record and publish. Record needs
    // --on-change with it, while publish sends on change by itself.
    if (m_o.heartbeat && !m_o.onChange && shape.name != "publish")
        return usage("--heartbeat goes with --on-change");
    if (m_o.writes && n > 1)
        return usage("history --writes takes the FILE only");
    // run() tests the result as a truth value, so success has to be zero.
    return kExitOk;
}

// Must be called before the port is opened: the refusal says that nothing was sent.
std::optional<int> Runner::confirm(const std::string &question)
{
    if (m_o.yes)
        return std::nullopt;
    // No callback means there is no terminal, and silence must not pass for consent.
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
        // The qualifier is needed, as Runner has an openLine() of its own for the probe that would
        // hide the shared function. A port whose com is not above zero is passed as 1.
        orvane::openLine(m_link, {m_o.port.com > 0 ? m_o.port.com : 1, line, m_link.protocol(),
                                  m_o.timeout.value_or(kDefaultTimeout)});
    } catch (const PortError &e) {
        return fail(kExitNoAnswer, e.what());
    }
    return std::nullopt;
}

// Closes first so that the new settings are applied to a closed port. It answers with a bool and
// prints nothing, because a setting the port refuses is normal during a probe. After false the
// port may be closed.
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
    std::optional<Reply> reply;
    try {
        reply = m_session.exchange(body, dataChars);
    } catch (const PortError &e) {
        status = fail(kExitNoAnswer, e.what());
        return std::nullopt;
    }
    // The reply is dropped even if it was good: a command with several requests has to stop here
    // and not go on untraced.
    if (m_traceFailed) {
        status = fail(kExitUsage, "the trace cannot be written to standard error");
        return std::nullopt;
    }
    return reply;
}

// With a first point of D10 and 4 points the last index is 0 + 4 - 1 = 3, which gives "D10..D13".
// The request must hold at least one point.
std::string rangeName(const Plan &plan, const Request &r)
{
    const std::string first = plan.points[r.firstPoint].address.name();
    if (r.points == 1)
        return first;
    return first + ".." + plan.points[r.firstPoint + r.points - 1].address.name();
}

// Sends the requests in order and stops at the first that is not acknowledged. Those before it
// stay written in the PLC, which is why the message counts them.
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
        // If a first request of 64 points is acknowledged and the second refused, the message says
        // that 64 points before it were written.
        written += r.points;
    }
    m_io.out(done + "\n");
    return kExitOk;
}

int Runner::remote(bool run)
{
    int status = kExitOk;
    const auto reply = exchange(actions::remoteBody(m_o.station, run, m_o.protocol), 0, status);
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
    const auto reply = exchange(actions::loopBackBody(m_o.station, m_o.protocol),
                                wire::kLoopEchoData.size(), status);
    if (!reply)
        return status;
    // The echo must match what was sent; data of another content is no success.
    if (reply->kind == Reply::Kind::Data && reply->data == wire::kLoopEchoData) {
        m_io.out("loop ok\n");
        return kExitOk;
    }
    if (reply->kind == Reply::Kind::NoAnswer || reply->kind == Reply::Kind::Nak)
        return failReply(*reply, "loop test");
    // What is left is a reply that is neither silence nor a refusal, so its raw characters are
    // shown, with the control characters named to keep the terminal readable.
    return fail(kExitRefused, "loop test: wrong echo: " + wire::namedControls(reply->received));
}

int Runner::type()
{
    int status = kExitOk;
    const auto reply =
        exchange(actions::typeReadBody(m_o.station, m_o.protocol), wire::kTypeCodeLength, status);
    if (!reply)
        return status;
    if (reply->kind != Reply::Kind::Data)
        return failReply(*reply, "type read");
    m_io.out(typeText(reply->data) + "\n");
    return kExitOk;
}

// The carriage return writes over the former text and the escape sequence erases what a longer one
// left behind. There is no newline, so clearProgress() has to run before anything else is printed.
void Runner::probeProgress(const std::string &text)
{
    if (m_io.progress)
        m_io.err("\rprobe: " + text + "\x1b[K");
}

void Runner::clearProgress()
{
    if (m_io.progress)
        m_io.err("\r\x1b[K");
}

int Runner::probe()
{
    const auto order = probeOrder(m_o.line, m_o.protocol);
    ProbeState &p = m_probe;
    // The total for the progress and the summary, for example 10 settings of 16 stations make 160
    // tries.
    p.tries = order.size() * kProbeStations;
    const LinkTime begin = m_clock.now();
    try {
        // Every station of one line shares its setting: the search ends after the setting where
        // a station answered.
        for (std::size_t si = 0; si < order.size() && !p.interrupted && p.found == 0; ++si) {
            const ProbeSetting &setting = order[si];
            // Settings that differ in framing alone share the open port, so those of one line
            // should follow each other in the order; otherwise the line is reopened for each.
            if (!p.opened || !(*p.opened == setting.line)) {
                // Runs before the port is closed, since a late answer can still be heard only at
                // the old setting. It can find a station, hence the check after it.
                endLine();
                if (p.found > 0)
                    break;
                // If the first setting cannot be opened the port itself is taken to be unusable,
                // and the command ends with that reason. Later settings are merely skipped.
                if (si == 0) {
                    if (const auto failed = open(setting.line))
                        return *failed;
                    p.opened = &setting.line;
                } else if (!openLine(setting)) {
                    continue;
                }
            }
            sweepSetting(setting);
        }
        // Gives the last line its wait for late answers too. If the loop already ended the line,
        // there is no last try left and it returns without waiting.
        endLine();
    } catch (const PortError &e) {
        clearProgress();
        return fail(kExitNoAnswer, e.what());
    }
    clearProgress();
    // Goes to the error output, so that standard output holds nothing but the stations found.
    m_io.err(probeSummary(m_clock.now() - begin));
    return p.found > 0 ? kExitOk : kExitNoAnswer;
}

// Gives for example "probe: 1 station found; 37 of 160 tries in 12.3 s", followed by the count of
// refused line settings if there were any.
std::string Runner::probeSummary(LinkTime took) const
{
    const ProbeState &p = m_probe;
    char summary[200];
    std::snprintf(summary, sizeof summary, "probe: %zu station%s found; %zu of %zu tries in %.1f s",
                  p.found, p.found == 1 ? "" : "s", std::min(p.tried, p.tries), p.tries,
                  std::chrono::duration<double>(took).count());
    std::string text = summary;
    if (!p.untaken.empty())
        text += "; " + std::to_string(p.untaken.size()) +
                (p.untaken.size() == 1 ? " line setting" : " line settings") +
                " the port cannot take passed over";
    return text + (p.interrupted ? " (interrupted)\n" : "\n");
}

bool Runner::openLine(const ProbeSetting &setting)
{
    // A closed and reopened port takes the new setting from a clean start; a setting the port
    // refuses is passed over (only the first one's failure is the answer).
    ProbeState &p = m_probe;
    // Cleared first, so that after a refusal probe() does not take the former line for the open
    // one.
    p.opened = nullptr;
    // A refused line comes up again with its next framing; the port is not asked a second time.
    if (std::find(p.untaken.begin(), p.untaken.end(), setting.line) != p.untaken.end())
        return false;
    if (!reopen(setting.line)) {
        p.untaken.push_back(setting.line);
        return false;
    }
    p.opened = &setting.line;
    return true;
}

void Runner::endLine()
{
    ProbeState &p = m_probe;
    // Characters that make no reply mean nothing on this line speaks its setting; otherwise a
    // slow station's answer to the last try may still come.
    if (p.lastTry && !p.garbled && !p.interrupted)
        listen(p.lastSentAt + sweepLimits(p.lastTry->setting, p.lastTry->ask).late);
    // Has to come before the clearing, which throws away the credits. What was heard belongs to
    // one line setting, and nothing of it may be matched with tries on the next.
    creditOthers();
    p.hearing.clear();
    p.others.clear();
    p.identified.clear();
    p.lastTry.reset();
    p.garbled = false;
}

void Runner::sweepSetting(const ProbeSetting &setting)
{
    ProbeState &p = m_probe;
    for (int st = 0; st < kProbeStations; ++st, ++p.tried) {
        // Looked at before each try, so an interrupt ends the sweep with the earlier stations kept
        // and reported.
        if (stopRequested()) {
            p.interrupted = true;
            return;
        }
        const ProbeTry t{stationText(st), setting, ProbeAsk::Type};
        probeProgress(setting.text() + ", station " + t.station + " (try " +
                      std::to_string(p.tried + 1) + " of " + std::to_string(p.tries) + ")");
        // A station found earlier on this line, perhaps through a late answer, is not asked again,
        // but its try still counts.
        const bool known =
            std::find(p.identified.begin(), p.identified.end(), t.station) != p.identified.end();
        if (!known)
            if (const auto reply = probeAsk(t, false))
                identify(t, *reply);
        // Done after every try, as a late answer of an earlier station may have arrived during
        // this one.
        creditOthers();
        // A slow station of an earlier framing at this line answered during this sweep: the line
        // speaks that framing, not this one.
        if (p.found > 0 && !(p.foundAt == setting))
            return;
        // Something talks on this line at another character format or speed, and would garble
        // every other station's answer here too.
        if (p.hearing.takeStray()) {
            p.garbled = true;
            // Counts the whole setting as done. If a stray shows at station 5 of 16, five tries
            // are counted already and 11 are added; the loop's own increment is skipped by the
            // return.
            p.tried += kProbeStations - st;
            return;
        }
    }
}

// Received bytes pass through here so that m_probe.hearing can match them with the tries sent. One
// call may bring no finished reply or several.
void Runner::hear(std::string_view bytes)
{
    for (auto &c : m_probe.hearing.heard(bytes))
        m_probe.others.push_back(std::move(c));
}

std::optional<Reply> Runner::probeAsk(const ProbeTry &t, bool patient)
{
    ProbeState &p = m_probe;
    // What came since the last exchange would be cleared with the buffers.
    if (const std::string early = m_link.takeReply(); !early.empty())
        hear(early);
    const SweepLimits limits = sweepLimits(t.setting, t.ask);
    // A limit given on the command line holds for the whole reply.
    m_link.setProtocol(t.setting.protocol);
    // A patient ask, used once a station has answered, waits for the late limit and has no
    // separate limit for the first character. A --timeout replaces the limits of both kinds.
    m_link.setReplyLimit(m_o.timeout.value_or(patient ? limits.late : limits.whole));
    const std::optional<LinkTime> firstChar =
        m_o.timeout || patient ? std::nullopt : std::optional(limits.firstChar);
    // Registered before the exchange, so that the bytes it brings can already be credited to this
    // try.
    p.hearing.sent(t);
    p.lastTry = t;
    p.lastSentAt = m_clock.now();
    // A session of its own for this station, because m_session is bound to the one from the
    // command line.
    const Reply r = Session(m_link, t.station)
                        .exchange(probeBody(t.station, t.ask, t.setting.protocol),
                                  probeDataChars(t.ask), firstChar);
    // The reply is not taken as this station's at once: it may be the late answer to an earlier
    // try. It goes through the same matching as everything else.
    hear(r.received);
    // Something came, but perhaps not the answer to this ask, so the rest of the limit is used to
    // listen. If nothing came, the exchange has already waited.
    if (patient && !r.received.empty())
        listen(p.lastSentAt + m_link.replyLimit(), &t);
    const auto mine = std::find_if(p.others.begin(), p.others.end(),
                                   [&](const auto &c) { return c.answered == t; });
    if (mine == p.others.end())
        return std::nullopt;
    // Copied before the erase, which destroys the credit it lies in.
    const Reply reply = mine->reply;
    p.others.erase(mine);
    return reply;
}

// Returns at the time limit, at the awaited answer or on an interrupt, whichever is first. Without
// an ask to wait for, replies are collected until the time is over.
void Runner::listen(LinkTime until, const ProbeTry *waitingFor)
{
    auto answered = [&] {
        return waitingFor && std::any_of(m_probe.others.begin(), m_probe.others.end(),
                                         [&](const auto &c) { return c.answered == *waitingFor; });
    };
    for (LinkTime now = m_clock.now(); now <= until && !answered() && !stopRequested();
         now = m_clock.now()) {
        // Waits in slices of 100 ms at most, so that an interrupt is noticed soon. The extra unit
        // keeps the wait above zero when the limit is reached exactly, a moment the loop still
        // includes.
        m_port.waitForInput(std::min<LinkTime>(until - now + LinkTime(1), 100ms));
        if (const std::string bytes = m_link.takeReply(); !bytes.empty())
            hear(bytes);
    }
}

void Runner::creditOthers()
{
    ProbeState &p = m_probe;
    while (!p.others.empty()) {
        // Copied and removed before identify() runs, because its further asks add to and erase
        // from the same list. A second reply from a station already reported is dropped.
        const ProbeHearing::Credit c = p.others.front();
        p.others.erase(p.others.begin());
        if (std::find(p.identified.begin(), p.identified.end(), c.answered.station) ==
            p.identified.end())
            identify(c.answered, c.reply);
    }
}

void Runner::identify(const ProbeTry &first, const Reply &reply)
{
    ProbeState &p = m_probe;
    // Entered before the further asks, so that more replies from this station do not start a
    // second identification.
    p.identified.push_back(first.station);
    auto askName = [](ProbeAsk ask) {
        return ask == ProbeAsk::Type    ? "type read"
               : ask == ProbeAsk::D8000 ? "D8000 read"
                                        : "loop-back";
    };
    // A refusal as a protocol error says the line is right and the framing is not: the station
    // is asked again in the other framings at this line.
    std::vector<wire::Protocol> framings{first.setting.protocol};
    const auto others = otherFramings(first.setting.protocol);
    framings.insert(framings.end(), others.begin(), others.end());
    // The reply that led here serves as the answer to the first ask, so the type read is not sent
    // twice in the first framing.
    std::optional<Reply> r = reply;
    for (const wire::Protocol &framing : framings) {
        const ProbeSetting at{first.setting.line, framing};
        std::string identity, refusals;
        for (ProbeAsk ask : {ProbeAsk::Type, ProbeAsk::D8000, ProbeAsk::LoopBack}) {
            if (!r)
                r = probeAsk({first.station, at, ask}, true);
            // Empties r, which makes the next round send a new ask. Silence or a protocol error
            // ends this framing; another refusal moves on to the next ask.
            const std::optional<Reply> got = std::exchange(r, std::nullopt);
            if (!got || (got->kind == Reply::Kind::Nak && got->nakCode == wire::kNakProtocolError))
                break;
            if (got->kind == Reply::Kind::Data) {
                identity = ask == ProbeAsk::Type ? typeText(got->data) : "type not told";
                break;
            }
            refusals += std::string(refusals.empty() ? "the " : ", the ") + askName(ask) + " (" +
                        wire::nakCodeName(got->nakCode) + ")";
        }
        // A refused type read followed by data from D8000 gives "type not told, refused the type
        // read (...)". If no ask brought data, the refusals alone are the identity, as they prove
        // that the framing is understood.
        if (!refusals.empty())
            identity = identity.empty() ? "answers, but refused " + refusals
                                        : identity + ", refused " + refusals;
        if (!identity.empty()) {
            if (p.found++ == 0)
                p.foundAt = first.setting;
            clearProgress();
            m_io.out(foundText(first.station, at, identity) + "\n");
            return;
        }
    }
    // Reached when the first reply was a protocol error and no framing brought data or another
    // refusal. The station still counts as found, since it did answer, and the probe succeeds.
    if (p.found++ == 0)
        p.foundAt = first.setting;
    clearProgress();
    m_io.out(foundText(first.station, first.setting,
                       "answers, but refused every framing (" +
                           wire::nakCodeName(wire::kNakProtocolError) + ")") +
             "\n");
}

std::string valuesText(const Plan &plan, const std::vector<std::string> &texts)
{
    // Every value when there are few; the first and the last of a long run.
    constexpr std::size_t kShown = 8;
    // Pairs each text with the point of the same index, so there must be a point for every text.
    // For a write these are the values as typed, which lets users check their own input.
    auto one = [&](std::size_t i) { return plan.points[i].address.name() + "=" + texts[i]; };
    std::string s;
    if (texts.size() <= kShown) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            s += (i ? ", " : "") + one(i);
        return s;
    }
    // Nine values from D10 on, 1 to 9, read "9 values, D10=1 ... D18=9".
    return std::to_string(texts.size()) + " values, " + one(0) + " ... " + one(texts.size() - 1);
}

// One special device among the points is enough. The type must have special devices and the number
// must reach their start; a high number of another type does not count.
bool touchesSpecial(const Plan &plan)
{
    for (const Point &p : plan.points)
        if (p.address.type->hasSpecial && p.address.number >= device::kSpecialFrom)
            return true;
    return false;
}

// Goes from the checks that need no port to those that do: command, options, parts built in,
// points or plan, confirmation, opening. An error in the input is thus reported before anything is
// sent.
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
    if (cmd == "publish") {
        // The command stays in the table and the help even when the program is built without this
        // part, so it gets an answer that names what is missing.
        if (!kHavePublisher)
            return usage(missingPart(cmd, "publisher", "libmosquitto"));
#ifdef ORVANE_HAVE_PUBLISHER
        // The opening is passed as a callback, which leaves the moment of opening the port to
        // runPublish().
        return runPublish(m_o, m_link, m_io, [this] { return open(m_o.line); });
#endif
    }

    // Lets the functions outside this class report failures with the same texts and statuses as
    // the commands here, and notice a broken trace.
    const Failures failures{
        [this](int status, const std::string &why) { return fail(status, why); },
        [this](const Reply &r, const std::string &what) { return failReply(r, what); },
        [this] { return m_traceFailed; }};
    if (!kHaveRecorder && (cmd == "history" || cmd == "plot" || cmd == "record"))
        return usage(missingPart(cmd, "recorder", "SQLite"));
#ifdef ORVANE_HAVE_RECORDER
    // Works on a recording alone, so it returns before the port is opened.
    if (cmd == "history")
        return history(m_o, m_io, failures);
    if (cmd == "plot")
        return plot(m_o, m_io, failures);
#endif
    // Every read goes through the poll layer: one point list, one planner, one decoder.
    if (cmd == "read" || cmd == "watch" || cmd == "record") {
        std::string why;
        // The number is the index of the first point among the arguments: record has its file at
        // 0, so its points start at 1.
        const auto points = planPoints(m_o, cmd == "record" ? 1 : 0, why);
        if (!points)
            return usage(why);
#ifdef ORVANE_HAVE_RECORDER
        // The file is open before anything is sent.
        std::unique_ptr<record::Recorder> recorder;
        if (cmd == "record") {
            recorder = record::Recorder::open(m_o.args[0], why);
            if (!recorder)
                return fail(kExitNoAnswer, why);
        }
#endif
        if (const auto failed = open(m_o.line))
            return *failed;
        try {
            if (cmd == "read")
                return readPoints(m_o, m_link, m_io, *points, failures);
            if (cmd == "watch")
                return watchPoints(m_o, m_link, m_io, *points, failures);
#ifdef ORVANE_HAVE_RECORDER
            return recordPoints(m_o, m_link, m_io, *points, *recorder, failures);
#endif
        } catch (const PortError &e) {
            return fail(kExitNoAnswer, e.what());
        }
    }

    std::optional<Plan> plan;
    std::string why;
    const Typing typing{m_o.type, m_o.dword, m_o.wordOrder};
    // Of the commands left, write, set and reset have arguments. The others keep an empty plan and
    // must not use it.
    if (shape->minArgs > 0) {
        const auto dev = parseDevice(m_o.args[0], why);
        if (!dev)
            return usage(why);
        if (cmd == "write") {
            plan = planWrite(m_o.station, *dev,
                             std::vector<std::string>(m_o.args.begin() + 1, m_o.args.end()), typing,
                             why, m_o.series, m_o.protocol);
        } else {
            plan = planBit(m_o.station, *dev, cmd == "set", why, m_o.series, m_o.protocol);
        }
        if (!plan)
            return usage(why);
    }

    // Nothing goes out that the user did not confirm.
    std::string done;
    if (cmd == "write" || cmd == "set" || cmd == "reset") {
        const std::vector<std::string> texts(m_o.args.begin() + 1, m_o.args.end());
        std::string question;
        // Put ahead of the question, so the warning is read before the answer is given. With --yes
        // it is not shown.
        if (touchesSpecial(*plan))
            question = "This writes special devices, which configure the PLC itself.\n";
        if (cmd == "write") {
            question += "Write " + valuesText(*plan, texts) + " to station " + m_o.station + "?";
            // Made here, where the typed values are at hand; write() prints it after the last
            // request is acknowledged.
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

    // Comes before the general opening, because the probe opens and reopens the port itself, one
    // line setting after another.
    if (cmd == "probe")
        return probe();
    if (const auto failed = open(m_o.line))
        return *failed;
    if (cmd == "write" || cmd == "set" || cmd == "reset")
        return write(*plan, done);
    if (cmd == "run" || cmd == "stop")
        return remote(cmd == "run");
    if (cmd == "loop")
        return loop();
    // The one command left at this point is the type read.
    return type();
}

} // namespace

std::string commandsHelp()
{
    std::string s = "Commands:\n";
    for (const auto &c : kCommands) {
        std::string head =
            "  " + std::string(c.name) + (c.args.empty() ? "" : " ") + std::string(c.args);
        // Pads to column 31, with one space at least. The head of watch has 30 characters and gets
        // exactly one; a longer head would push its description to the right instead of running
        // into it.
        head.resize(std::max<std::size_t>(head.size() + 1, 31), ' ');
        s += head + std::string(c.what) + "\n";
    }
    return s;
}

int run(const Options &options, CommPort &port, LinkClock &clock, Io &io)
{
    Runner runner(options, port, clock, io);
    const int status = runner.run();
    // Runs whatever the status is, so a failed command also shows the frames that were still
    // arriving, which may explain the failure.
    runner.finishTrace();
    return status;
}

} // namespace orvane::cli
