/*
 * Turns the options into checked settings, then couples a poll loop on the calling thread with an
 * MQTT publisher working on its own thread. Samples travel from the loop through the broker output
 * to the publisher; set messages travel the other way, as errands that writeValue() queues and the
 * loop sends between its requests. The errand queue and the log lock are what the two sides share
 * here. Options are checked first, then the backlog and the port are opened, and at the end the
 * errands are closed before the output is finished.
 */
#include "cli/publishcmd.h"

#include "cli/plan.h"
#include "cli/pollcommands.h"
#include "poll/errand.h"
#include "poll/points.h"
#include "poll/runloop.h"
#include "publish/backlog.h"
#include "publish/brokeroutput.h"
#include "publish/mosquittoconnection.h"
#include "publish/payload.h"
#include "publish/publisher.h"

#include <fstream>
#include <future>
#include <mutex>
#include <unistd.h>

namespace orvane::cli {

namespace {

// Built whole or not at all: check() hands it out only after its last test has passed, so
// runPublish() uses the members without testing them again.
struct Checked {
    publish::Settings settings;
    publish::ConnectionSettings connection;
    poll::PollPlan points;
    std::vector<poll::Point> writable;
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
    // A user or password in the URL would be seen by everyone who lists the processes, and an
    // error that quoted the URL would print it: it is refused without being repeated.
    if (const auto scheme = p.broker.find("://");
        scheme != std::string::npos &&
        p.broker.find('@', scheme) < p.broker.find('/', scheme + 3)) {
        why = "the broker URL holds a user or password, which is not taken there: give "
              "--username NAME and --password-file FILE";
        return std::nullopt;
    }
    const auto broker = publish::parseBrokerUrl(p.broker, why);
    if (!broker)
        return std::nullopt;
    c.connection.broker = *broker;
    const std::string &t = p.topic;
    if (t.empty()) {
        why = "publish needs --topic PREFIX";
        return std::nullopt;
    }
    if (const auto problem = publish::topicPrefixProblem(t)) {
        // Quoted as JSON would quote it: a control character must not reach the terminal.
        why = "bad --topic " + publish::jsonString(t) + ": " + *problem +
              "; give a prefix such as plant/line1";
        return std::nullopt;
    }
    c.settings.prefix = t;
    // An option left empty does not touch its setting, so the default in publish::Settings stays
    // in force; the heartbeat and the queue limit work the same way.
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
        // Eight digits at most keep n within 99999999. A longer text may wrap the unsigned n,
        // which does no harm because ok is already false and n is then dropped.
        bool ok = p.queue.size() <= 8;
        for (const char ch : p.queue) {
            ok = ok && ch >= '0' && ch <= '9';
            n = n * 10 + static_cast<std::size_t>(ch - '0');
        }
        // With --db the option is refused whatever its number, and that reason is given ahead of a
        // bad number.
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
        // Only the first line counts. An empty file fails here like a missing one, while a file
        // holding just a line end gives an empty password.
        if (!in || !std::getline(in, line)) {
            why = "--password-file: " + p.passwordFile + " cannot be read";
            return std::nullopt;
        }
        // getline() takes off the LF alone, so a file with CR LF line ends would otherwise leave a
        // CR as the password's last character.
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
    // Testing the files here makes a wrong path a usage error before the port is opened, instead
    // of a failure while connecting. The first problem in table order is the one reported.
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
    // The two differ only when exactly one is given; both or neither pass.
    if (p.cert.empty() != p.key.empty()) {
        why = "--cert and --key go together";
        return std::nullopt;
    }
    c.connection.cafile = p.cafile;
    c.connection.capath = p.capath;
    c.connection.cert = p.cert;
    c.connection.key = p.key;
    // An MQTT will is part of the connect request, so its topic has to be settled before the
    // connection is made.
    c.connection.willTopic = publish::statusTopic(t);
    // The last byte is kept out of the call and stays zero, so a host name cut short is still
    // terminated.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // An MQTT broker drops the older of two clients with the same identifier; the process number
    // keeps two runs on one host apart.
    c.connection.clientId = "orvane-link-" + std::string(host) + "-" + std::to_string(getpid());

    auto points = planPoints(o, 0, why);
    if (!points)
        return std::nullopt;
    c.points = std::move(*points);
    if (!o.publish.writable.empty()) {
        const auto writable = poll::parsePointRuns(o.publish.writable, o.station, why);
        if (!writable) {
            why = "--writable: " + why;
            return std::nullopt;
        }
        c.writable = poll::pointsOf(*writable);
    }
    return c;
}

// What a write from the broker needs of the line, taken before the run: the write is planned on
// the publisher's thread while the line is the run loop's.
struct WriteLine {
    device::Series series;
    wire::Protocol protocol;
    LinkTime replyLimit;
    // The only member both threads work on; the others are copies that the publisher's thread
    // reads without a lock.
    poll::ErrandQueue &errands;
};

// A write from the broker as the write command makes it: the value read as the point's type,
// the requests planned the same way, each sent as an errand between two of the poll's requests,
// and only an acknowledgement counts as written. It waits for the line, never for the broker.
publish::WriteOutcome writeValue(const WriteLine &line, const poll::Point &point,
                                 const std::string &value)
{
    std::string why;
    Typing typing;
    typing.type = point.type == poll::ValueType::Bit ? std::nullopt : std::optional(point.type);
    if (point.span() == 2)
        typing.order = point.order;
    // Nothing has been sent when planning fails, so this refusal leaves the PLC as it was.
    const auto plan =
        planWrite(point.station, point.address, {value}, typing, why, line.series, line.protocol);
    if (!plan)
        return {false, why, {}};
    // The next request goes out only after the last was acknowledged. A failure part-way returns
    // at once, and the requests acknowledged before it stay in effect.
    for (const Request &r : plan->requests) {
        // The errand's callback refers to this local promise, so a queued errand must be answered
        // before the loop body is left; the wait in reply.get() sees to that.
        std::promise<Reply> answered;
        auto reply = answered.get_future();
        poll::Errand errand;
        errand.station = point.station;
        errand.body = r.body;
        errand.changesPlc = true;
        errand.origin = "set message";
        errand.done = [&answered](const Reply &got) { answered.set_value(got); };
        if (!line.errands.push(std::move(errand)))
            return {false, "the line takes no more writes now", {}};
        // Holds the publisher's thread until the run loop answers or the queue is closed. An
        // errand that was not taken must have returned above, since nothing would end this wait.
        const Reply got = reply.get();
        if (got.kind != Reply::Kind::Ack)
            return {false, describe(got, line.replyLimit), {}};
    }
    // One value was given, so the front one is it. The outcome is formed from the planned bits,
    // not from the text the broker sent.
    const std::uint32_t bits = plan->values.front();
    return {true,
            {},
            point.type == poll::ValueType::Bit ? std::to_string(bits)
                                               : valueText(valueOfBits(point.type, bits))};
}

} // namespace

int runPublish(const Options &o, Link &link, Io &io,
               const std::function<std::optional<int>()> &openPort)
{
    std::string why;
    const auto c = check(o, why);
    if (!c) {
        io.err("orvane-link: " + why + "\nTry 'orvane-link --help' for more.\n");
        return kExitUsage;
    }
    std::unique_ptr<publish::Backlog> backlog;
    if (!o.publish.db.empty()) {
        // Broker and prefix go in as one text, so changing either of them gives the backlog a
        // different one.
        backlog = publish::Backlog::open(
            o.publish.db, c->connection.broker.text() + " " + c->settings.prefix, why);
        if (!backlog) {
            io.err("orvane-link: " + why + "\n");
            return kExitNoAnswer;
        }
    }
    if (const auto failed = openPort())
        return *failed;

    // The publisher's thread logs while the poll runs: one line at a time.
    std::mutex ioLock;
    auto say = [&](const std::string &line) {
        std::lock_guard lk(ioLock);
        io.err("publish: " + line + "\n");
    };
    // The order of these declarations matters: each object is handed ones declared before it, and
    // destruction in reverse order removes the user before what it uses.
    poll::ErrandQueue errands;
    const WriteLine line{o.series, link.protocol(), link.replyLimit(), errands};
    publish::EventQueue events;
    publish::MosquittoConnection connection(c->connection, events);
    publish::Publisher publisher(
        c->settings, connection, backlog.get(), c->writable,
        [&](const poll::Point &point, const std::string &v) { return writeValue(line, point, v); },
        say);
    // Only a connection is announced from here; a failure is read from the publisher's state after
    // the run.
    publish::BrokerOutput output(publisher, events, [&](publish::Publisher::State s) {
        if (s == publish::Publisher::State::Connected)
            say("connected to " + c->connection.broker.text());
    });
    poll::RunLoop loop(link, c->points, io.wallClock);
    loop.add(output);
    loop.serve(errands);

    poll::Schedule schedule;
    schedule.interval = o.interval.value_or(LinkTime::zero());
    schedule.duration = o.duration;
    // An empty std::function throws when called, so io.stopRequested is tested first. The output
    // can also end the run by itself through done().
    schedule.stopRequested = [&] {
        return (io.stopRequested && io.stopRequested()) || output.done();
    };
    const int status = kExitOk;
    loop.run(schedule);
    // Writes still waiting are answered as not sent; then the queue goes out and the publisher
    // closes.
    errands.close();
    // Has to follow close(): the publisher's thread may be waiting in writeValue() for an errand
    // that the stopped loop will not send, and it could not finish until that is answered.
    output.finish();
    const auto &n = publisher.counts();
    std::string summary = std::to_string(n.samples) + " samples, " + std::to_string(n.published) +
                          " messages published, " + std::to_string(n.dropped) + " dropped";
    if (n.unsent)
        summary += ", " + std::to_string(n.unsent) + " never sent";
    if (n.rejected)
        summary += ", " + std::to_string(n.rejected) + " refused by the broker";
    // Both counts appear when either is above zero, so "0 writes, 2 set messages refused" is
    // possible.
    if (n.writes || n.refused)
        summary += ", " + std::to_string(n.writes) + " writes, " + std::to_string(n.refused) +
                   " set messages refused";
    say(summary);
    // The verdicts go from the most specific cause down: a publisher that failed before it ever
    // connected reports its own failure, not an unreached broker. Undelivered messages come last
    // and have another exit status, because the broker was reached. The publisher is closed by
    // now, so these lines go out without the lock.
    if (publisher.state() == publish::Publisher::State::Failed) {
        io.err("orvane-link: publish: " + publisher.failure() + "\n");
        return kExitNoAnswer;
    }
    if (!publisher.everConnected()) {
        io.err("orvane-link: publish: the broker at " + c->connection.broker.text() +
               " was never reached\n");
        return kExitNoAnswer;
    }
    if (status == kExitOk && n.undelivered()) {
        io.err("orvane-link: publish: " + std::to_string(n.undelivered()) +
               " messages were never delivered\n");
        return kExitRefused;
    }
    return status;
}

} // namespace orvane::cli
