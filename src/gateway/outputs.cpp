/*
 * Carries the gateway's data out on background threads: samples to the recording, each line's
 * samples to the MQTT broker, and the gateway's own messages to and from that broker. RecordOutput
 * queues whole cycles and hands them to the recorder in batches. PublishOutput ties a connection,
 * a publisher and the output that drives them to one event queue, and keeps a copy of the counts
 * for other threads to read. Announcer drives its connection itself, with retries and an orderly
 * goodbye. Each destructor waits for its background work to end, so destroying an object can take
 * a moment.
 */
#include "gateway/outputs.h"

#include "gateway/discovery.h"
#include "publish/brokeroutput.h"
#include "publish/mosquittoconnection.h"
#include "publish/payload.h"
#include "record/recorder.h"

#include <atomic>
#include <fstream>
#include <unistd.h>

namespace orvane::gateway {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kRecorderCacheKiB = 512;

} // namespace

publish::ConnectionSettings connectionFor(const BrokerOptions &c, const std::string &role,
                                          const std::string &willTopic, const Log &log)
{
    publish::ConnectionSettings s;
    std::string why;
    if (const auto b = publish::parseBrokerUrl(c.broker, why))
        s.broker = *b;
    s.username = c.username;
    if (!c.passwordFile.empty()) {
        // An unreadable password file does not stop the set-up: the reason is logged and the
        // settings go on without a password.
        s.password = readPasswordFile(c.passwordFile, why);
        if (!s.password)
            log((role == "sparkplug" ? "sparkplug: " : "publish: ") + why);
    }
    s.cafile = c.cafile;
    s.capath = c.capath;
    s.cert = c.cert;
    s.key = c.key;
    s.willTopic = willTopic;
    // The buffer is zeroed and one byte less than its size is offered, so a host name cut short
    // still ends in a zero.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // An MQTT broker drops the older of two clients with the same ID, so host, process and role
    // all go in: host "fx1", process 412 and role "status" give "orvane-gateway-fx1-412-status".
    s.clientId =
        "orvane-gateway-" + std::string(host) + "-" + std::to_string(getpid()) + "-" + role;
    return s;
}

std::optional<std::string> readPasswordFile(const std::string &path, std::string &why)
{
    // The password goes nowhere but to its use: never into a message.
    std::ifstream in(path);
    std::string line;
    // Only the first line counts. An empty file fails like an unreadable one, while a file holding
    // just a newline gives an empty password and no error.
    if (!in || !std::getline(in, line)) {
        why = "password_file " + path + " cannot be read";
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// ---- The recording ------------------------------------------------------------------------

struct RecordOutput::Impl {
    std::unique_ptr<record::Recorder> recorder;
    Log log;
    // Guards queue, busy and quit. The recorder is called with it free, so push() does not wait
    // for the disk; failing is used by run() alone.
    std::mutex lock;
    std::condition_variable wake, drained;
    std::deque<std::vector<poll::Sample>> queue;
    // True while run() holds a batch that has left the queue but has not yet been handed over.
    bool busy = false;
    bool quit = false;
    bool failing = false;
    std::thread thread;
};

std::shared_ptr<RecordOutput> RecordOutput::open(const RecordConfig &config, Log log,
                                                 std::string &why)
{
    // A file that fails (a full disk) is tried again every second: the recording resumes when
    // the space comes back, and the poll goes on meanwhile.
    record::RecorderOptions options;
    options.retryEvery = 1s;
    options.keepDays = config.keepDays;
    // The pages the recorder keeps in memory: a cycle's inserts touch the index's pages of every
    // point, which stay in the operating system's cache between cycles anyway.
    options.cacheKiB = kRecorderCacheKiB;
    auto recorder = record::Recorder::open(config.file, why, options);
    if (!recorder)
        return nullptr;
    std::shared_ptr<RecordOutput> out(new RecordOutput);
    out->m_config = config;
    out->m_impl = std::make_unique<Impl>();
    out->m_impl->recorder = std::move(recorder);
    out->m_impl->log = std::move(log);
    // Started last, as run() uses the recorder and the log. The thread gets the plain pointer: a
    // shared_ptr of its own would keep the object alive, and the destructor that ends the thread
    // would never run.
    out->m_impl->thread = std::thread([o = out.get()] { o->run(); });
    return out;
}

RecordOutput::~RecordOutput()
{
    {
        std::lock_guard lk(m_impl->lock);
        // run() looks at quit only once the queue is empty, so samples already pushed still reach
        // the recorder before the join returns.
        m_impl->quit = true;
    }
    m_impl->wake.notify_all();
    m_impl->thread.join();
}

void RecordOutput::push(std::vector<poll::Sample> samples)
{
    if (samples.empty())
        return;
    {
        std::lock_guard lk(m_impl->lock);
        m_impl->queue.push_back(std::move(samples));
    }
    m_impl->wake.notify_all();
}

void RecordOutput::flush()
{
    std::unique_lock lk(m_impl->lock);
    // An empty queue is not enough, since run() may have just taken its content. Samples pushed
    // during the wait lengthen it.
    m_impl->drained.wait(lk, [&] { return m_impl->queue.empty() && !m_impl->busy; });
    lk.unlock();
    m_impl->recorder->flush();
}

record::Recorder::Figures RecordOutput::figures() const
{
    record::Recorder::Figures f = m_impl->recorder->figures();
    // Two cycles of 30 samples in the queue add 60 to the recorder's own count.
    std::lock_guard lk(m_impl->lock);
    // What waits here, before the recorder, is waiting too.
    for (const auto &cycle : m_impl->queue)
        f.waiting += static_cast<long long>(cycle.size());
    return f;
}

std::string RecordOutput::fault() const
{
    return m_impl->recorder->figures().failing ? "record: " + m_impl->recorder->error()
                                               : std::string();
}

void RecordOutput::run()
{
    Impl &d = *m_impl;
    std::unique_lock lk(d.lock);
    // Whether the file fails, as last said in the log: each change is said once.
    auto sayChange = [&] {
        // Called with the lock free, since it asks the recorder and writes to the log; d.failing
        // needs no lock, as only this thread touches it.
        const bool failing = d.recorder->figures().failing;
        if (failing && !d.failing)
            d.log("record: " + d.recorder->error() + "; trying again every second");
        else if (!failing && d.failing)
            d.log("record: the file takes samples again (" +
                  std::to_string(d.recorder->figures().dropped) + " samples dropped in all)");
        d.failing = failing;
    };
    for (;;) {
        // While the file fails, the recorder's retries are watched for at the same pace.
        d.wake.wait_for(lk, 1s, [&] { return d.quit || !d.queue.empty(); });
        if (d.queue.empty()) {
            if (d.quit)
                break;
            // An idle turn still looks at the recorder, so a file that recovers through the
            // recorder's own retries is reported without waiting for another sample.
            lk.unlock();
            sayChange();
            lk.lock();
            continue;
        }
        // Whatever waits goes in as one transaction: a file that is slow for a moment catches
        // up with fewer commits.
        std::vector<poll::Sample> batch;
        // Three waiting cycles of 40 samples become one append of 120, in the order they were
        // pushed.
        while (!d.queue.empty()) {
            auto &front = d.queue.front();
            batch.insert(batch.end(), std::make_move_iterator(front.begin()),
                         std::make_move_iterator(front.end()));
            d.queue.pop_front();
        }
        // Set before the lock is let go and cleared only when it is held again, so flush() never
        // sees an empty queue and busy false while a batch is on its way.
        d.busy = true;
        lk.unlock();
        d.recorder->append(batch);
        sayChange();
        lk.lock();
        d.busy = false;
        d.drained.notify_all();
    }
    d.drained.notify_all();
}

// ---- One line's publisher -----------------------------------------------------------------

struct PublishOutput::Impl {
    // The order of these members matters: the connection uses the events, the publisher the
    // connection, and the output the publisher and the events. Destruction runs the other way, so
    // each goes before what it uses.
    publish::EventQueue events;
    std::unique_ptr<publish::MosquittoConnection> connection;
    std::unique_ptr<publish::Publisher> publisher;
    std::unique_ptr<publish::BrokerOutput> output;
    std::atomic<bool> connected{false};
    // The counts as the output's thread last saw them: the publisher is that thread's alone.
    mutable std::mutex lock;
    Figures figures;
    std::future<void> ending;

    // Runs after each turn of the output and once more when it has finished. The copy is built
    // before the lock is taken, so readers wait for no more than the move.
    void copyFigures(const publish::Publisher &p)
    {
        Figures f;
        f.counts = p.counts();
        f.queued = p.queued();
        f.fault = p.fault();
        std::lock_guard lk(lock);
        figures = std::move(f);
    }
};

PublishOutput::PublishOutput(const PublishConfig &c, const std::string &line,
                             publish::TopicOf topicOf, publish::UnitOf unitOf,
                             std::vector<poll::Point> writable, publish::Writer writer,
                             publish::Backlog *backlog, Log log)
    : m_impl(std::make_unique<Impl>())
{
    Impl &d = *m_impl;
    publish::Settings s;
    s.prefix = linePrefix(c.topic, line);
    s.topicOf = std::move(topicOf);
    s.unitOf = std::move(unitOf);
    s.qos = c.qos;
    // The line's change stage has already kept what is to be published (every sample, or
    // changes, deadbands and heartbeats): the publisher sends all it is given.
    s.everySample = true;
    // A stop must end within two seconds, with the queue's last messages tried and "offline"
    // acknowledged.
    s.flushLimit = 800ms;
    // With the 800 ms for the flush this makes 1.3 s, within the two seconds a stop may take.
    s.closeLimit = 500ms;
    // The store and forward's mark five times a second rather than at every acknowledgement.
    s.markEvery = 200ms;
    // Only what the broker has not acknowledged within that time goes into the file.
    s.storeUnacknowledgedOnly = true;
    // The will goes to the line's own status topic, and the line's name serves as the role, which
    // keeps the client IDs of the lines apart.
    d.connection = std::make_unique<publish::MosquittoConnection>(
        connectionFor(c, line, publish::statusTopic(s.prefix), log), d.events);
    d.publisher = std::make_unique<publish::Publisher>(
        s, *d.connection, backlog, writable, std::move(writer),
        [log, line](const std::string &text) { log("line " + line + ": publish: " + text); });
    const std::string name = "line " + line + ": publish: connected to " + c.broker;
    d.output = std::make_unique<publish::BrokerOutput>(
        *d.publisher, d.events,
        [this, log, name](publish::Publisher::State state) {
            Impl &i = *m_impl;
            // Only the step into Connected is logged: the same state reported twice is silent,
            // while a reconnect is logged again because any other state clears the flag.
            const bool now = state == publish::Publisher::State::Connected;
            if (now && !i.connected)
                log(name);
            i.connected = now;
        },
        // The figures as they are after every turn, so /metrics counts while messages flow.
        [this](const publish::Publisher &p) { m_impl->copyFigures(p); });
}

PublishOutput::~PublishOutput()
{
    requestStop();
    // The task works on Impl through a plain pointer, so Impl must not go before the task has
    // ended.
    m_impl->ending.wait();
}

poll::Consumer &PublishOutput::consumer()
{
    return *m_impl->output;
}

void PublishOutput::requestStop()
{
    // A second call, such as the destructor's after an explicit one, finds a valid future and
    // starts nothing. As the work runs on its own thread, several outputs can be asked first and
    // waited for afterwards: three that need 1 s each then end in about 1 s, not 3.
    if (!m_impl->ending.valid())
        m_impl->ending = std::async(std::launch::async, [d = m_impl.get()] {
            d->output->finish();
            // finish() is over by now, so the publisher may be read from this thread; the copy
            // takes in what the last flush sent.
            d->copyFigures(*d->publisher);
        });
}

PublishOutput::Figures PublishOutput::figures() const
{
    std::lock_guard lk(m_impl->lock);
    Figures f = m_impl->figures;
    f.connected = m_impl->connected;
    return f;
}

// ---- The gateway's own messages -----------------------------------------------------------

struct Announcer::Impl {
    PublishConfig config;
    std::vector<std::string> subscriptions;
    Incoming incoming;
    Log log;
    publish::EventQueue events;
    std::unique_ptr<publish::MosquittoConnection> connection;
    // Guards retained and outbox, which the callers share with run(); the two flags are atomic
    // instead.
    std::mutex lock;
    std::map<std::string, std::string> retained; // topic -> payload, sent after each connect
    std::deque<publish::Message> outbox;
    std::atomic<bool> connected{false};
    std::atomic<bool> quit{false};
    std::thread thread;
};

Announcer::Announcer(const PublishConfig &config, std::vector<std::string> subscriptions,
                     Incoming incoming, Log log)
    : m_impl(std::make_unique<Impl>())
{
    Impl &d = *m_impl;
    d.config = config;
    d.subscriptions = std::move(subscriptions);
    d.incoming = std::move(incoming);
    d.log = log;
    d.connection = std::make_unique<publish::MosquittoConnection>(
        connectionFor(config, "status", publish::statusTopic(config.topic), log), d.events);
    d.thread = std::thread([this] { run(); });
}

Announcer::~Announcer()
{
    // Set before the wake, so that run() finds it when it wakes. The join takes in the goodbye at
    // the end of run(), whose two waits are limited to 700 ms and 300 ms.
    m_impl->quit = true;
    m_impl->events.wake();
    m_impl->thread.join();
}

void Announcer::retain(const std::string &topic, const std::string &payload)
{
    {
        std::lock_guard lk(m_impl->lock);
        auto it = m_impl->retained.find(topic);
        // An unchanged payload is not sent again: it went out or waits already, and each new
        // connection repeats it. An empty payload is kept and sent like any other; to an MQTT
        // broker it clears the retained message of that topic.
        if (it != m_impl->retained.end() && it->second == payload)
            return;
        m_impl->retained[topic] = payload;
        m_impl->outbox.push_back({topic, payload, 1, true});
    }
    m_impl->events.wake();
}

void Announcer::send(const std::string &topic, const std::string &payload, bool retained)
{
    {
        std::lock_guard lk(m_impl->lock);
        // Not entered in the retained map, even with the flag set, so it is not repeated after a
        // reconnect; if it still waits here when a connection comes up, it is dropped. What must
        // outlast a lost broker belongs in retain().
        m_impl->outbox.push_back({topic, payload, m_impl->config.qos, retained});
    }
    m_impl->events.wake();
}

bool Announcer::connected() const
{
    return m_impl->connected;
}

void Announcer::run()
{
    Impl &d = *m_impl;
    using K = publish::BrokerEvent::Kind;
    const std::string status = publish::statusTopic(d.config.topic);
    auto retry = 1000ms;
    Clock::time_point attemptAt = Clock::now();
    bool due = true; // an attempt is due at attemptAt
    // Never true together with due: an attempt clears due and sets this, and a loss or refusal
    // turns both round, so one connect() at a time is under way.
    bool attempting = false;
    while (!d.quit) {
        if (due && Clock::now() >= attemptAt && !attempting) {
            due = false;
            attempting = true;
            d.connection->connect();
        }
        // Waits 200 ms at most, or less when an attempt falls sooner, so the loop comes back to
        // quit and the outbox even if no event arrives.
        d.events.waitUntil(due ? std::min(attemptAt, Clock::now() + 200ms) : Clock::now() + 200ms);
        for (publish::BrokerEvent &e : d.events.take()) {
            switch (e.kind) {
            case K::Connected: {
                attempting = false;
                retry = 1000ms;
                d.connected = true;
                // Published directly and not through the outbox, so "online" goes ahead of
                // everything kept.
                d.connection->publish({status, std::string(publish::kOnline), 1, true});
                std::lock_guard lk(d.lock);
                // Everything kept goes again: the broker may have lost it.
                d.outbox.clear();
                // The map holds the latest payload of each topic, so a topic that changed three
                // times while the broker was away is sent once.
                for (const auto &[topic, payload] : d.retained)
                    d.outbox.push_back({topic, payload, 1, true});
                for (const std::string &s : d.subscriptions)
                    d.connection->subscribe(s, 1);
                break;
            }
            case K::Lost:
            case K::Refused:
                // Said only if the connection had been up; attempts that fail while the broker is
                // away add nothing to the log.
                if (d.connected)
                    d.log("publish: the broker connection was lost: " + e.text);
                d.connected = false;
                attempting = false;
                due = true;
                // The wait is used before it is doubled, so failures in a row wait 1, 2, 4, 8, 16
                // and then 30 s each, 32 being cut to the limit. A connection sets it back to 1 s.
                attemptAt = Clock::now() + retry;
                retry = std::min<std::chrono::milliseconds>(retry * 2, 30s);
                break;
            case K::Incoming:
                if (!e.retained || e.text.size() < 7 ||
                    e.text.compare(e.text.size() - 7, 7, "/status") == 0)
                    d.incoming(e.text, e.payload);
                break;
            case K::Acked:
            case K::Closed:
                break;
            }
        }
        if (d.connected) {
            std::deque<publish::Message> out;
            {
                std::lock_guard lk(d.lock);
                // Taken out whole under the lock and published with it free, so retain() and
                // send() are not held up; what they add meanwhile goes on the next turn. Without a
                // connection the outbox is left as it is.
                out.swap(d.outbox);
            }
            for (const publish::Message &m : out)
                d.connection->publish(m);
        }
    }
    if (!d.connected)
        return;
    // An orderly disconnect makes an MQTT broker discard the will, so "offline" is published by
    // hand, and its acknowledgement is waited for before the disconnect.
    const int mid = d.connection->publish({status, std::string(publish::kOffline), 1, true});
    const auto until = Clock::now() + 700ms;
    // Without a positive message ID there is no acknowledgement to wait for. A lost connection
    // ends the wait too; other events taken here are dropped.
    bool acked = mid <= 0;
    while (!acked && Clock::now() < until) {
        d.events.waitUntil(until);
        for (const publish::BrokerEvent &e : d.events.take())
            acked = acked || (e.kind == K::Acked && e.mid == mid) || e.kind == K::Lost;
    }
    d.connection->disconnect();
    const auto closeBy = Clock::now() + 300ms;
    bool closed = false;
    // Closed or Lost ends this second wait, and after 300 ms it is given up, so an unresponsive
    // broker holds the goodbye for about a second in all.
    while (!closed && Clock::now() < closeBy) {
        d.events.waitUntil(closeBy);
        for (const publish::BrokerEvent &e : d.events.take())
            closed = closed || e.kind == K::Closed || e.kind == K::Lost;
    }
}

} // namespace orvane::gateway
