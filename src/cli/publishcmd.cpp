#include "cli/publishcmd.h"

#include "cli/plan.h"
#include "cli/pollcommands.h"
#include "poll/points.h"
#include "poll/poller.h"
#include "publish/backlog.h"
#include "publish/mosquittoconnection.h"
#include "publish/payload.h"
#include "publish/publisher.h"

#include <fstream>
#include <unistd.h>

namespace orvane::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Checked {
    publish::Settings settings;
    publish::ConnectionSettings connection;
    poll::PollPlan points;
    std::vector<publish::WritableRun> writable;
};

bool readable(const std::string &path)
{
    return ::access(path.c_str(), R_OK) == 0;
}

// The options as the publisher and the connection take them; the reason when one is wrong.
std::optional<Checked> check(const Options &o, std::string &why)
{
    const PublishOptions &p = o.publish;
    Checked c;
    if (p.broker.empty()) {
        why = "publish needs --broker mqtt://HOST[:PORT]";
        return std::nullopt;
    }
    const auto broker = publish::parseBrokerUrl(p.broker, why);
    if (!broker)
        return std::nullopt;
    c.connection.broker = *broker;
    const std::string &t = p.topic;
    const bool topicOk = !t.empty() && t.front() != '/' && t.back() != '/' &&
                         t.find_first_of(std::string("+#\0", 3)) == std::string::npos &&
                         t.find("//") == std::string::npos;
    if (!topicOk) {
        why = t.empty() ? "publish needs --topic PREFIX"
                        : "bad --topic '" + t +
                              "': a topic prefix such as plant/line1, without + or # and "
                              "without a '/' at either end";
        return std::nullopt;
    }
    c.settings.prefix = t;
    if (!p.qos.empty()) {
        if (p.qos != "0" && p.qos != "1") {
            why = "bad --qos '" + p.qos + "': give 0 or 1";
            return std::nullopt;
        }
        c.settings.qos = p.qos == "1" ? 1 : 0;
    }
    if (o.heartbeat)
        c.settings.heartbeat = std::chrono::duration_cast<publish::Millis>(*o.heartbeat);
    if (p.everySample && c.settings.heartbeat) {
        why = "--every-sample and --heartbeat do not go together: every sample is published";
        return std::nullopt;
    }
    c.settings.everySample = p.everySample;
    if (!p.queue.empty()) {
        std::size_t n = 0;
        bool ok = p.queue.size() <= 8;
        for (const char ch : p.queue) {
            ok = ok && ch >= '0' && ch <= '9';
            n = n * 10 + static_cast<std::size_t>(ch - '0');
        }
        if (!ok || n < 1 || !p.db.empty()) {
            why = !p.db.empty() ? "--queue does not apply with --db: the file is the queue"
                                : "bad --queue '" + p.queue + "': give 1 to 99999999 messages";
            return std::nullopt;
        }
        c.settings.queueLimit = n;
    }
    if (!p.passwordFile.empty() && p.username.empty()) {
        why = "--password-file needs --username";
        return std::nullopt;
    }
    c.connection.username = p.username;
    if (!p.passwordFile.empty()) {
        // The password is read here and goes nowhere but to the broker.
        std::ifstream in(p.passwordFile);
        std::string line;
        if (!in || !std::getline(in, line)) {
            why = "--password-file: " + p.passwordFile + " cannot be read";
            return std::nullopt;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        c.connection.password = std::move(line);
    }
    struct {
        const std::string &value;
        const char *name;
        bool directory;
    } const files[] = {{p.cafile, "--cafile", false},
                       {p.capath, "--capath", true},
                       {p.cert, "--cert", false},
                       {p.key, "--key", false}};
    for (const auto &f : files) {
        if (f.value.empty())
            continue;
        if (!broker->tls) {
            why = std::string(f.name) + " applies to an mqtts:// broker only";
            return std::nullopt;
        }
        if (!readable(f.value)) {
            why = std::string(f.name) + ": " + f.value + " cannot be read";
            return std::nullopt;
        }
    }
    if (p.cert.empty() != p.key.empty()) {
        why = "--cert and --key go together";
        return std::nullopt;
    }
    c.connection.cafile = p.cafile;
    c.connection.capath = p.capath;
    c.connection.cert = p.cert;
    c.connection.key = p.key;
    c.connection.willTopic = publish::statusTopic(t);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    c.connection.clientId = "orvane-link-" + std::string(host) + "-" + std::to_string(getpid());

    auto points = planPoints(o, 0, why);
    if (!points)
        return std::nullopt;
    c.points = std::move(*points);
    for (const std::string &a : o.publish.writable) {
        const auto run = poll::parsePointRun(a, o.station, why);
        if (!run) {
            why = "--writable: " + why;
            return std::nullopt;
        }
        c.writable.push_back({std::stoi(run->station, nullptr, 16), run->first, run->count});
    }
    return c;
}

// A write from the broker as the write command makes it: the value read by the same rules,
// the requests planned the same way, and only an acknowledgement counts as written.
publish::WriteOutcome writeValue(const Options &o, Link &link, int station,
                                 const device::Address &device, const std::string &value)
{
    const std::string st = stationText(station);
    std::string why;
    const auto plan = planWrite(st, device, {value}, Typing{}, why, o.series, link.protocol());
    if (!plan)
        return {false, why};
    Session session(link, st);
    for (const Request &r : plan->requests) {
        Reply reply;
        try {
            reply = session.exchange(r.body, 0);
        } catch (const PortError &e) {
            return {false, e.what()};
        }
        if (reply.kind != Reply::Kind::Ack)
            return {false, describe(reply, link.replyLimit())};
    }
    return {true, {}};
}

} // namespace

int runPublish(const Options &o, Link &link, Io &io,
               const std::function<std::optional<int>()> &openPort)
{
    auto say = [&](const std::string &line) { io.err("publish: " + line + "\n"); };
    std::string why;
    const auto c = check(o, why);
    if (!c) {
        io.err("orvane-link: " + why + "\nTry 'orvane-link --help' for more.\n");
        return kExitUsage;
    }
    poll::Poller poller(link, c->points, io.wallClock);
    std::unique_ptr<publish::Backlog> backlog;
    if (!o.publish.db.empty()) {
        backlog = publish::Backlog::open(
            o.publish.db, c->connection.broker.text() + " " + c->settings.prefix, why);
        if (!backlog) {
            io.err("orvane-link: " + why + "\n");
            return kExitNoAnswer;
        }
    }
    if (const auto failed = openPort())
        return *failed;

    publish::EventQueue events;
    publish::MosquittoConnection connection(c->connection, events);
    publish::Publisher publisher(
        c->settings, connection, backlog.get(), c->writable,
        [&](int station, const device::Address &d, const std::string &v) {
            return writeValue(o, link, station, d, v);
        },
        say);

    auto stopRequested = [&] { return io.stopRequested && io.stopRequested(); };
    publish::Publisher::State shown = publish::Publisher::State::Idle;
    auto handleEvents = [&] {
        for (const publish::BrokerEvent &e : events.take())
            publisher.handle(e, Clock::now());
        publisher.tick(Clock::now());
        const auto s = publisher.state();
        if (s == publish::Publisher::State::Connected && shown != s)
            say("connected to " + c->connection.broker.text());
        shown = s;
    };
    // Waits for broker events until the time given, in short steps so that a stop request is
    // seen soon.
    auto waitUntil = [&](Clock::time_point until) {
        for (auto now = Clock::now(); now < until && !stopRequested() && !publisher.done();
             now = Clock::now()) {
            auto step = std::min(until, now + 100ms);
            if (const auto d = publisher.nextDeadline())
                step = std::min(step, std::max(*d, now));
            events.waitUntil(step);
            handleEvents();
        }
    };

    const auto begin = Clock::now();
    const auto interval = o.interval.value_or(LinkTime::zero());
    auto ended = [&] {
        return stopRequested() || publisher.done() ||
               (o.duration && Clock::now() - begin >= *o.duration);
    };
    publisher.start(begin);
    int status = kExitOk;
    while (!ended()) {
        const auto cycleStart = Clock::now();
        std::vector<poll::Sample> samples;
        try {
            samples = poller.cycle().samples;
        } catch (const PortError &e) {
            io.err(std::string("orvane-link: ") + e.what() + "\n");
            status = kExitNoAnswer;
            break;
        }
        publisher.consume(samples, Clock::now());
        handleEvents();
        auto next = cycleStart + std::chrono::duration_cast<Clock::duration>(interval);
        if (o.duration)
            next = std::min(next, begin + std::chrono::duration_cast<Clock::duration>(*o.duration));
        waitUntil(next);
    }
    publisher.finish(Clock::now());
    while (!publisher.done()) {
        auto step = Clock::now() + 100ms;
        if (const auto d = publisher.nextDeadline())
            step = std::min(step, *d);
        events.waitUntil(step);
        handleEvents();
    }
    const auto &n = publisher.counts();
    std::string summary = std::to_string(n.samples) + " samples, " + std::to_string(n.published) +
                          " messages published, " + std::to_string(n.dropped) + " dropped";
    if (n.unsent)
        summary += ", " + std::to_string(n.unsent) + " never sent";
    if (n.writes || n.refused)
        summary += ", " + std::to_string(n.writes) + " writes, " + std::to_string(n.refused) +
                   " set messages refused";
    say(summary);
    if (publisher.state() == publish::Publisher::State::Failed) {
        io.err("orvane-link: publish: " + publisher.failure() + "\n");
        return kExitNoAnswer;
    }
    if (!publisher.everConnected()) {
        io.err("orvane-link: publish: the broker at " + c->connection.broker.text() +
               " was never reached\n");
        return kExitNoAnswer;
    }
    return status;
}

} // namespace orvane::cli
