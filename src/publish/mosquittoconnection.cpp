/*
 * Runs libmosquitto on a thread of its own and turns what happens there into BrokerEvents.
 * connect() and disconnect() only set flags and wake that thread; publish() and subscribe() call
 * the library on the caller's thread while a client exists. run() makes a new client for each
 * attempt, drives it until the connection ends and reports the end; the callbacks report the rest,
 * and the owner gets it all through EventQueue. m_lock guards the flags and m_client, m_infoLock
 * what the callbacks leave for run(). Where both are held, m_lock is taken first.
 */
#include "publish/mosquittoconnection.h"

#include "link/endpoint.h"
#include "publish/payload.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace orvane::publish {

namespace {

BrokerEvent event(BrokerEvent::Kind kind, std::string text = {}, int mid = 0)
{
    BrokerEvent e;
    e.kind = kind;
    e.text = std::move(text);
    e.mid = mid;
    return e;
}

} // namespace

std::string BrokerAddress::text() const
{
    Endpoint e;
    e.scheme = tls ? Scheme::Mqtts : Scheme::Mqtt;
    e.host = host;
    e.port = port;
    return e.text();
}

std::optional<BrokerAddress> parseBrokerUrl(std::string_view text, std::string &why)
{
    // The scheme is looked at before parsing because the default port depends on it: kMqttsPort
    // for mqtts, kMqttPort otherwise.
    const bool tls = schemeOf(text) == Scheme::Mqtts;
    const auto e = parseEndpoint(text, {Scheme::Mqtt, "broker", tls ? kMqttsPort : kMqttPort}, why);
    if (!e)
        return std::nullopt;
    // Whatever is on a command line shows in the process list: a password never goes there,
    // and the user goes with it to the options made for them.
    if (e->userGiven) {
        why = "bad broker '" + shownEndpoint(text) + "': " +
              (e->passwordGiven ? "a password does not go in the URL; give the user with "
                                  "--username and the password in --password-file"
                                : "give the user with --username");
        return std::nullopt;
    }
    BrokerAddress a;
    a.tls = e->scheme == Scheme::Mqtts;
    a.host = e->host;
    a.port = e->port;
    return a;
}

void EventQueue::post(BrokerEvent event)
{
    {
        std::lock_guard lk(m_lock);
        m_events.push_back(std::move(event));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    m_ready.notify_all();
}

// True when events are there to take; false when the deadline passed or wake() was called with
// none queued.
bool EventQueue::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lk(m_lock);
    m_ready.wait_until(lk, deadline, [&] { return !m_events.empty() || m_woken; });
    // Because wake() leaves a flag, one that comes before the wait is not lost: the next wait
    // returns at once. Clearing it makes it count for one wait only.
    m_woken = false;
    return !m_events.empty();
}

// Empties the queue in one step, in the order posted; the result is empty if nothing was queued.
std::vector<BrokerEvent> EventQueue::take()
{
    std::lock_guard lk(m_lock);
    std::vector<BrokerEvent> out(std::make_move_iterator(m_events.begin()),
                                 std::make_move_iterator(m_events.end()));
    m_events.clear();
    return out;
}

void EventQueue::wake()
{
    {
        std::lock_guard lk(m_lock);
        m_woken = true;
    }
    m_ready.notify_all();
}

MosquittoConnection::MosquittoConnection(ConnectionSettings settings, EventQueue &events)
    : m_s(std::move(settings)), m_events(events)
{
    // The library is to be initialised once and before its other calls, however many connections
    // are made.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    // Started last, when the members run() uses have their values; the thread then sleeps until
    // connect() is called.
    m_thread = std::thread([this] { run(); });
}

// Blocks until the thread has ended. A Closed event may still be posted during the join, so the
// EventQueue must outlive the connection.
MosquittoConnection::~MosquittoConnection()
{
    {
        std::lock_guard lk(m_lock);
        // m_quit ends the wait for the next attempt; m_wantClose ends the loop of a running one,
        // which does not look at m_quit.
        m_quit = true;
        m_wantClose = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void MosquittoConnection::connect()
{
    {
        std::lock_guard lk(m_lock);
        m_wantConnect = true;
        // A close left over from before would otherwise end the new attempt at its first check.
        m_wantClose = false;
    }
    m_wake.notify_all();
}

int MosquittoConnection::publish(const Message &message)
{
    // Held through the library call, so run() cannot destroy the client meanwhile.
    std::lock_guard lk(m_lock);
    if (!m_client)
        return 0;
    int mid = 0;
    const int rc = mosquitto_publish(m_client, &mid, message.topic.c_str(),
                                     static_cast<int>(message.payload.size()),
                                     message.payload.data(), message.qos, message.retain);
    // 0 is free to mean failure because MQTT gives no message the id 0. The loop runs on the other
    // thread, so the Acked event may be queued before this returns.
    return rc == MOSQ_ERR_SUCCESS ? mid : 0;
}

void MosquittoConnection::subscribe(const std::string &pattern, int qos)
{
    // Without a client the request is dropped. Each new client starts with a clean session, so
    // subscriptions have to be made again after every Connected event.
    std::lock_guard lk(m_lock);
    if (m_client)
        mosquitto_subscribe_v5(m_client, nullptr, pattern.c_str(), qos,
                               MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
}

void MosquittoConnection::disconnect()
{
    {
        std::lock_guard lk(m_lock);
        m_wantClose = true;
        // Takes back a connect() the thread has not started on yet.
        m_wantConnect = false;
    }
    m_wake.notify_all();
}

namespace {

// An encrypted client key would otherwise make OpenSSL ask on the terminal, which a service
// does not have.
int noKeyPassword(char *, int, int, void *)
{
    // A password of no characters: loading an encrypted key then fails instead of waiting for
    // input.
    return 0;
}

} // namespace

// Builds and configures a client without connecting it; run() calls it with m_lock held and must
// destroy what it returns. On failure it returns nullptr with why set.
mosquitto *MosquittoConnection::makeClient(std::string &why, bool &fatal)
{
    // true asks for a clean session; this comes back as self in the callbacks.
    mosquitto *m = mosquitto_new(m_s.clientId.c_str(), true, this);
    // Stays true for every early return, so run() reports a setting the library rejects as
    // Refused, not as Lost.
    fatal = true;
    if (!m) {
        why = "the client cannot be made: " + std::string(std::strerror(errno));
        return nullptr;
    }
    // publish() and subscribe() use the client from the owner's thread while run() drives it on
    // this one, which the library has to be told.
    mosquitto_threaded_set(m, true);
    // MQTT 5, for the subscription option that keeps a message's retain flag as it was
    // published: a retained set message is told apart even when it arrives live.
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(m, onConnect);
    mosquitto_publish_v5_callback_set(m, onPublish);
    mosquitto_message_callback_set(m, onMessage);
    mosquitto_log_callback_set(m, onLog);
    // 0 lifts the library's own limit on messages in flight; bounding them is left to the caller
    // of publish().
    mosquitto_max_inflight_messages_set(m, 0);
    if (m_s.noDelay)
        mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    // Destroys the half-made client, so the returns through it leak nothing.
    auto fail = [&](const std::string &what, int rc) {
        why = what + ": " + mosquitto_strerror(rc);
        mosquitto_destroy(m);
        return nullptr;
    };
    // The will travels in the connect request, so it must be set before connecting. m_s.will, if
    // given, is called anew for each attempt, on this thread and with m_lock held: it must not
    // call back into this connection.
    const Message will =
        m_s.will ? m_s.will() : Message{m_s.willTopic, std::string(kOffline), 1, true};
    int rc = mosquitto_will_set(m, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                will.payload.data(), will.qos, will.retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return fail("the will cannot be set", rc);
    if (!m_s.username.empty()) {
        rc = mosquitto_username_pw_set(m, m_s.username.c_str(),
                                       m_s.password ? m_s.password->c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("the user name cannot be set", rc);
    }
    if (m_s.broker.tls) {
        // The library wants nullptr, not an empty string, for a file that is not given.
        auto opt = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
        if (m_s.cafile.empty() && m_s.capath.empty())
            mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        rc = mosquitto_tls_set(m, opt(m_s.cafile), opt(m_s.capath), opt(m_s.cert), opt(m_s.key),
                               noKeyPassword);
        if (rc == MOSQ_ERR_INVAL && m_s.cafile.empty() && m_s.capath.empty())
            // The library takes client certificates only with a CA named: name the system's.
            rc = mosquitto_tls_set(m, nullptr, "/etc/ssl/certs", opt(m_s.cert), opt(m_s.key),
                                   noKeyPassword);
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("TLS cannot be set up (check --cafile, --capath, --cert and --key)", rc);
    }
    fatal = false;
    return m;
}

void MosquittoConnection::run()
{
    std::unique_lock lk(m_lock);
    while (!m_quit) {
        // Waiting releases m_lock. The condition is tested before sleeping, so a connect() made
        // earlier is not missed.
        m_wake.wait(lk, [&] { return m_quit || m_wantConnect; });
        if (m_quit)
            break;
        m_wantConnect = false;
        {
            // What an earlier attempt left here must not get into this one's report.
            std::lock_guard g(m_infoLock);
            m_refused = false;
            m_answered = false;
            m_lastError.clear();
        }
        std::string why;
        bool fatal = false;
        mosquitto *m = makeClient(why, fatal);
        if (!m) {
            m_events.post(event(fatal ? BrokerEvent::Kind::Refused : BrokerEvent::Kind::Lost, why));
            continue;
        }
        // From here on publish() and subscribe() can reach the client. m_lock is let go for the
        // loop, or those calls would block as long as the connection lasts.
        m_client = m;
        lk.unlock();
        // Not blocking here: a broker host that does not answer at all must neither keep the
        // attempt going for the kernel's whole connect time nor hold up a close.
        int rc = mosquitto_connect_async(m, m_s.broker.host.c_str(), m_s.broker.port,
                                         m_s.keepAliveSeconds);
        bool closing = false, timedOut = false;
        const auto attemptEnds = std::chrono::steady_clock::now() + kConnectLimit;
        if (rc == MOSQ_ERR_SUCCESS) {
            while (true) {
                // Waits at most 100 ms for traffic, so a close or the time limit is noticed soon
                // even on a silent connection.
                rc = mosquitto_loop(m, 100, 1);
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                bool answered;
                {
                    std::lock_guard g(m_infoLock);
                    answered = m_answered;
                }
                std::lock_guard g(m_lock);
                // There is no session to close yet, so the attempt is simply dropped. rc still
                // says success here; the report below goes by m_wantClose.
                if (m_wantClose && !answered)
                    break;
                // Disconnects once, then keeps looping so the library can finish the close; the
                // loop ends when mosquitto_loop returns an error.
                if (m_wantClose && !closing) {
                    closing = true;
                    mosquitto_disconnect(m);
                }
                // The limit holds only until the broker answers; an accepted connection may last.
                if (!answered && std::chrono::steady_clock::now() >= attemptEnds) {
                    timedOut = true;
                    break;
                }
            }
        }
        std::string error;
        bool refused;
        {
            std::lock_guard g(m_infoLock);
            error = m_lastError;
            refused = m_refused;
        }
        lk.lock();
        // Cleared under the lock before the client is destroyed, so publish() cannot pick up a
        // dead pointer.
        m_client = nullptr;
        // closing is kept apart because a connect() during the close resets m_wantClose: the close
        // is still reported, and m_wantConnect then starts the next attempt.
        const bool asked = closing || m_wantClose;
        lk.unlock();
        mosquitto_destroy(m);
        if (asked) {
            m_events.post(event(BrokerEvent::Kind::Closed));
        } else if (timedOut) {
            m_events.post(event(BrokerEvent::Kind::Lost, "no answer from the broker within " +
                                                             std::to_string(kConnectLimit.count()) +
                                                             " s"));
        } else if (!refused) {
            // Reached only if onConnect has not reported a refusal itself, so that one ending does
            // not give two such events.
            std::string reason =
                rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            if (!error.empty())
                reason += " (" + error + ")";
            // A certificate that is not trusted will not be trusted on the next attempt either.
            const bool tls = rc == MOSQ_ERR_TLS || error.find("OpenSSL") != std::string::npos;
            // Without a logged text, the library's message for rc stands as the reason.
            if (tls && !error.empty())
                reason = "the TLS connection failed: " + error;
            m_events.post(
                event(tls ? BrokerEvent::Kind::Refused : BrokerEvent::Kind::Lost, reason));
        }
        lk.lock();
        m_wantClose = false;
    }
}

void MosquittoConnection::onConnect(mosquitto *m, void *self, int rc)
{
    auto *c = static_cast<MosquittoConnection *>(self);
    {
        std::lock_guard g(c->m_infoLock);
        // Set for a refusal too: any answer stops the time limit of the attempt.
        c->m_answered = true;
    }
    if (rc == 0) {
        c->m_events.post(event(BrokerEvent::Kind::Connected));
        return;
    }
    // A broker that is unavailable or busy may take the next attempt; a refused identity, user
    // or password does not.
    const bool passing = rc == MQTT_RC_SERVER_UNAVAILABLE || rc == MQTT_RC_SERVER_BUSY;
    {
        std::lock_guard g(c->m_infoLock);
        // Tells run() that the outcome is reported from here.
        c->m_refused = true;
    }
    // Server busy (0x89) thus comes out as Lost, a bad user name or password (0x86) as Refused.
    c->m_events.post(
        event(passing ? BrokerEvent::Kind::Lost : BrokerEvent::Kind::Refused,
              std::string("the broker refused the connection: ") + mosquitto_reason_string(rc)));
    mosquitto_disconnect(m);
}

void MosquittoConnection::onPublish(mosquitto *, void *self, int mid, int reasonCode,
                                    const mosquitto_property *)
{
    BrokerEvent e = event(BrokerEvent::Kind::Acked, {}, mid);
    e.reasonCode = reasonCode;
    // Codes below the limit are no failure and leave text empty: 0x10, no matching subscribers,
    // still counts as delivered, while 0x87, not authorized, is a refusal.
    if (reasonCode >= kFirstRefusalCode)
        e.text = mosquitto_reason_string(reasonCode);
    static_cast<MosquittoConnection *>(self)->m_events.post(std::move(e));
}

void MosquittoConnection::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    // The message belongs to the library and is gone after the callback, so topic and payload are
    // copied. The payload goes by its length, since it may hold zero bytes.
    BrokerEvent e = event(BrokerEvent::Kind::Incoming, message->topic ? message->topic : "");
    if (message->payload && message->payloadlen > 0)
        e.payload.assign(static_cast<const char *>(message->payload),
                         static_cast<std::size_t>(message->payloadlen));
    e.retained = message->retain;
    static_cast<MosquittoConnection *>(self)->m_events.post(std::move(e));
}

void MosquittoConnection::onLog(mosquitto *, void *self, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR || !text)
        return;
    auto *c = static_cast<MosquittoConnection *>(self);
    // The library may log from within publish(), which holds m_lock, so only m_infoLock may be
    // taken here.
    std::lock_guard g(c->m_infoLock);
    // The latest error replaces the one before; run() adds it to the reason when the connection
    // ends.
    c->m_lastError = text;
}

} // namespace orvane::publish
