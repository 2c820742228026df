#include "web/server.h"

#include "common/arenas.h"
#include "link/endpoint.h"
#include "web/login.h"
#include "web/metrics.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#ifndef ORVANE_WEB_FROM_BIN
#define ORVANE_WEB_FROM_BIN ""
#endif
#ifndef ORVANE_WEB_BUILD_DIR
#define ORVANE_WEB_BUILD_DIR ""
#endif

namespace orvane::web {

namespace {

constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
constexpr auto kWriteWait = std::chrono::seconds(10);
constexpr const char *kSessionCookie = "orvane_session";
// A point's own writes on the page: the last of them.
constexpr std::size_t kPointWrites = 50;

// One row ties a URL path to a file in the asset directory and its content type. start refuses to
// run if a row's file is missing, so a new row needs its file installed too.
struct Asset {
    const char *path;
    const char *file;
    const char *type;
};
// The only files served: a request never names a file on the disk.
constexpr Asset kAssets[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/page.js", "page.js", "text/javascript; charset=utf-8"},
    {"/page.css", "page.css", "text/css; charset=utf-8"},
    {"/uPlot.iife.min.js", "uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"/uPlot.min.css", "uPlot.min.css", "text/css; charset=utf-8"},
    {"/orvane.svg", "orvane.svg", "image/svg+xml"},
};

// Nothing only when the file cannot be opened; an empty file gives empty text.
std::optional<std::string> readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// no-store because some of these bodies carry a session's token, which no cache should keep.
void json(httplib::Response &res, int status, const QJsonObject &body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                    "application/json");
}

// Both keys are always in the body, the message being empty when none is given.
void refuse(httplib::Response &res, int status, const char *error, const std::string &message = {})
{
    json(res, status, {{"error", error}, {"message", QString::fromStdString(message)}});
}

// The server's threads: one for each connection, up to a bound (a connection beyond it waits for
// the next thread to be free), each ending when no connection waits. A thread keeps a cache of the
// blocks it freed for as long as it lives: a pool of threads that never end kept a hundred such
// caches, each filling a little more with every stream it served; a thread that ends gives its
// cache back. An idle server holds no thread for its pages.
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t most) : m_most(most) {}
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock lock(m_mutex);
        reapLocked();
        if (m_threads.size() - m_ended.size() >= m_most) {
            m_waiting.push_back(std::move(fn));
            return;
        }
        const std::uint64_t id = m_next++;
        try {
            m_threads.emplace(id,
                              std::thread([this, id, fn]() mutable { run(id, std::move(fn)); }));
        } catch (const std::system_error &) {
            // No thread to be had: a running one takes it when it is done, or, with none
            // running, it is served here rather than never.
            if (m_threads.size() > m_ended.size()) {
                m_waiting.push_back(std::move(fn));
                return;
            }
            lock.unlock();
            fn();
        }
    }

    // Waits for every connection (the server has stopped taking new ones).
    void shutdown() override
    {
        std::unique_lock lock(m_mutex);
        m_allEnded.wait(lock,
                        [&] { return m_threads.size() == m_ended.size() && m_waiting.empty(); });
        reapLocked();
    }

private:
    void run(std::uint64_t id, std::function<void()> fn)
    {
        for (;;) {
            fn();
            // What the connection held goes before the lock is taken.
            fn = nullptr;
            std::lock_guard lock(m_mutex);
            if (m_waiting.empty()) {
                m_ended.push_back(id);
                m_allEnded.notify_all();
                return;
            }
            fn = std::move(m_waiting.front());
            m_waiting.pop_front();
        }
    }
    // Joins the threads that have ended: they take the lock no more.
    void reapLocked()
    {
        for (const std::uint64_t id : m_ended) {
            const auto t = m_threads.find(id);
            t->second.join();
            m_threads.erase(t);
        }
        m_ended.clear();
    }

    const std::size_t m_most;
    std::mutex m_mutex;
    std::condition_variable m_allEnded;
    std::map<std::uint64_t, std::thread> m_threads;
    std::vector<std::uint64_t> m_ended;
    std::deque<std::function<void()>> m_waiting;
    std::uint64_t m_next = 0;
};

// Without the cookie this is empty text, which names no session, since session names have 64
// characters.
std::string sessionOf(const httplib::Request &req)
{
    return cookieValue(req.get_header_value("Cookie"), kSessionCookie);
}

// A name as a log line may show it: a client cannot start a line of its own.
std::string shownName(std::string_view name)
{
    std::string out;
    for (char c : name.substr(0, 64))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out;
}

} // namespace

std::string installedAssetDir()
{
    // Installed, the page lies beside the program's own folder, whatever the prefix (/usr from
    // the package, /usr/local from a build); in a build tree it is the build's copy.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && *ORVANE_WEB_FROM_BIN) {
        const std::filesystem::path installed = self.parent_path() / ORVANE_WEB_FROM_BIN;
        if (std::filesystem::exists(installed / "index.html", error))
            return installed.lexically_normal().string();
    }
    return ORVANE_WEB_BUILD_DIR;
}

// Everything the handlers share. The handlers are its member functions, one a route; who may
// reach a route is decided before routing (see guard), never inside a handler.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(Source &source, const Settings &settings, Log log)
        : source(source), settings(settings), log(std::move(log)),
          https(!settings.cert.empty() && !settings.key.empty())
    {
    }

    Source &source;
    const Settings settings;
    const Log log;
    const bool https;
    EventHub hub;
    std::map<std::string, std::pair<std::string, const char *>> files;
    std::atomic<int> streams{0};
    std::atomic<std::uint64_t> streamsDropped{0};
    // Asks for a point's writes or history that the source could not answer from its record;
    // each said once in the log while it lasts.
    struct Unread {
        std::atomic<std::uint64_t> count{0};
        std::atomic<bool> lasting{false};
    };
    Unread writesUnread;
    Unread historyUnread;
    // Writes are offered at all (a password file, and HTTPS or loopback): then the file is read
    // at start and at each reload.
    bool offersWrites = false;

    mutable std::mutex loginMutex;
    std::unique_ptr<Login> login; // none: read-only
    WriteAccess access;

    enum class Guard {
        Open,   // anyone who reaches the server
        Write,  // a live session that may write, with its token in X-CSRF-Token
        Reload, // as Write, for a session that may reload
    };
    using Handler = void (Impl::*)(const httplib::Request &, httplib::Response &);
    struct Route {
        const char *method;
        const char *path;
        Guard guard;
        Handler handle;
    };
    static const Route kRoutes[];

    void say(const std::string &line) const
    {
        if (log)
            log(line);
    }
    std::string state() const
    {
        return stateJson(source.points(), source.latest(), source.lines(), currentAccess(),
                         std::chrono::system_clock::now());
    }
    WriteAccess currentAccess() const
    {
        std::lock_guard lock(loginMutex);
        return access;
    }

    // Before routing: a guarded route is refused here unless its guard lets the request by.
    httplib::Server::HandlerResponse guard(const httplib::Request &req, httplib::Response &res);

    void serveState(const httplib::Request &req, httplib::Response &res);
    void serveHistory(const httplib::Request &req, httplib::Response &res);
    void serveWrites(const httplib::Request &req, httplib::Response &res);
    // The point asked for is one of the source's; otherwise a 404 is answered.
    bool knownPoint(const std::string &point, httplib::Response &res) const;
    void refuseUnread(httplib::Response &res, Unread &unread, const char *error,
                      const std::string &what, const std::string &why);
    void readAgain(Unread &unread, const std::string &what);
    void serveEvents(const httplib::Request &req, httplib::Response &res);
    void logIn(const httplib::Request &req, httplib::Response &res);
    void logOut(const httplib::Request &req, httplib::Response &res);
    void write(const httplib::Request &req, httplib::Response &res);
    void askReload(const httplib::Request &req, httplib::Response &res);
    void serveMetrics(const httplib::Request &req, httplib::Response &res);
    void serveHealth(const httplib::Request &req, httplib::Response &res);
};

const Server::Impl::Route Server::Impl::kRoutes[] = {
    {"GET", "/api/state", Guard::Open, &Impl::serveState},
    {"GET", "/api/history", Guard::Open, &Impl::serveHistory},
    {"GET", "/api/writes", Guard::Open, &Impl::serveWrites},
    {"GET", "/events", Guard::Open, &Impl::serveEvents},
    {"POST", "/login", Guard::Open, &Impl::logIn},
    {"POST", "/logout", Guard::Open, &Impl::logOut},
    {"POST", "/api/write", Guard::Write, &Impl::write},
    {"POST", "/api/reload", Guard::Reload, &Impl::askReload},
    {"GET", "/metrics", Guard::Open, &Impl::serveMetrics},
    {"GET", "/healthz", Guard::Open, &Impl::serveHealth},
};

httplib::Server::HandlerResponse Server::Impl::guard(const httplib::Request &req,
                                                     httplib::Response &res)
{
    const auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route &r) {
        return req.method == r.method && req.path == r.path;
    });
    if (route == std::end(kRoutes) || route->guard == Guard::Open)
        return httplib::Server::HandlerResponse::Unhandled;
    std::lock_guard lock(loginMutex);
    if (!login) {
        refuse(res, 403, "read-only", access.reason);
        return httplib::Server::HandlerResponse::Handled;
    }
    const auto session = login->session(sessionOf(req));
    if (!session ||
        !login->authorised(sessionOf(req), req.get_header_value("X-CSRF-Token"), Right::Read)) {
        refuse(res, 403, "not-logged-in");
        return httplib::Server::HandlerResponse::Handled;
    }
    // A write's role is judged by its handler, which knows the point the refusal is kept for.
    const Right needed = route->guard == Guard::Reload ? Right::Reload : Right::Read;
    if (session->right < needed) {
        say("web: " + shownName(session->user) + " from " + req.remote_addr + " may not " +
            rightText(needed) + " (" + req.path + ")");
        refuse(res, 403, "role", std::string("the user may not ") + rightText(needed));
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void Server::Impl::serveState(const httplib::Request &req, httplib::Response &res)
{
    QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(state())).object();
    std::optional<Login::SessionInfo> session;
    {
        std::lock_guard lock(loginMutex);
        if (login)
            session = login->session(sessionOf(req));
    }
    body["token"] = session ? QJsonValue(QString::fromStdString(session->token)) : QJsonValue();
    body["session"] = session
                          ? QJsonValue(QJsonObject{{"user", QString::fromStdString(session->user)},
                                                   {"right", rightText(session->right)}})
                          : QJsonValue();
    body["reload"] = static_cast<bool>(settings.reload);
    json(res, 200, body);
}

void Server::Impl::serveHistory(const httplib::Request &req, httplib::Response &res)
{
    const std::string point = req.get_param_value("point");
    if (!knownPoint(point, res))
        return;
    // The page's ranges: 5 min, 1 h, 8 h, 24 h; the last hour unless another is asked for.
    long seconds = 3600;
    if (req.has_param("seconds")) {
        const std::string text = req.get_param_value("seconds");
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (text.empty() || err != std::errc() || end != text.data() + text.size() || seconds < 1 ||
            seconds > 86400) {
            refuse(res, 400, "bad-request", "seconds from 1 to 86400");
            return;
        }
    }
    std::string why;
    const auto samples = source.history(
        point, std::chrono::system_clock::now() - std::chrono::seconds(seconds), why);
    if (!samples) {
        refuseUnread(res, historyUnread, "history-unreadable", "the recording", why);
        return;
    }
    readAgain(historyUnread, "the recording");
    res.set_header("Cache-Control", "no-store");
    res.set_content(historyJson(*samples), "application/json");
}

bool Server::Impl::knownPoint(const std::string &point, httplib::Response &res) const
{
    const auto points = source.points();
    if (std::any_of(points.begin(), points.end(),
                    [&](const PointInfo &p) { return p.id == point; }))
        return true;
    refuse(res, 404, "no-point", "no point '" + point + "'");
    return false;
}

void Server::Impl::refuseUnread(httplib::Response &res, Unread &unread, const char *error,
                                const std::string &what, const std::string &why)
{
    // Said once while it lasts, counted every time: a page asks again at each point shown.
    ++unread.count;
    const std::string message = what + " cannot be read: " + why;
    if (!unread.lasting.exchange(true))
        say("web: " + message);
    // The reason alone too, for the page to put after its own words.
    json(res, 503,
         {{"error", error},
          {"message", QString::fromStdString(message)},
          {"reason", QString::fromStdString(why)}});
}

void Server::Impl::readAgain(Unread &unread, const std::string &what)
{
    if (unread.lasting.exchange(false))
        say("web: " + what + " is read again");
}

void Server::Impl::serveWrites(const httplib::Request &req, httplib::Response &res)
{
    const std::string point = req.get_param_value("point");
    if (!knownPoint(point, res))
        return;
    std::string why;
    const auto rows = source.writesOf(point, kPointWrites, why);
    if (!rows) {
        refuseUnread(res, writesUnread, "writes-unreadable", "the record of writes", why);
        return;
    }
    readAgain(writesUnread, "the record of writes");
    res.set_header("Cache-Control", "no-store");
    res.set_content(writeEntriesJson(*rows), "application/json");
}

void Server::Impl::serveEvents(const httplib::Request &, httplib::Response &res)
{
    if (streams.fetch_add(1) >= kMostStreams) {
        --streams;
        res.status = 503;
        res.set_content("too many pages open", "text/plain");
        return;
    }
    // The stream joins before the state is taken, so that nothing between the two is missed;
    // what is sent twice is a sample the page already shows. The state is the stream's only text
    // of its own, and it is let go once sent.
    const EventHub::Reader reader = hub.join();
    auto first = std::make_shared<std::string>("retry: 1000\n" + sseEvent("state", state()));
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, reader, first](std::size_t, httplib::DataSink &sink) {
            if (!first->empty()) {
                const bool ok = sink.write(first->data(), first->size());
                std::string().swap(*first);
                return ok;
            }
            auto taken = hub.take(reader, kKeepAliveEvery);
            if (taken.closed)
                return false;
            if (taken.lost) {
                // Its events are no longer kept: rather than hold them for it, the stream ends,
                // and the page connects again and starts from the state.
                ++streamsDropped;
                say("web: a page fell behind its event stream; the stream was ended");
                return false;
            }
            if (taken.events.empty()) {
                static const std::string comment = ": keep-alive\n\n";
                return sink.write(comment.data(), comment.size());
            }
            for (const auto &e : taken.events)
                if (!sink.write(e->data(), e->size()))
                    return false;
            return true;
        },
        [this, reader](bool) {
            hub.leave(reader);
            --streams;
        });
}

void Server::Impl::logIn(const httplib::Request &req, httplib::Response &res)
{
    const std::string user = req.get_param_value("user");
    const std::string who = user.empty() ? "" : " for " + shownName(user);
    Login::Attempt a;
    {
        std::lock_guard lock(loginMutex);
        if (!login) {
            refuse(res, 403, "read-only", access.reason);
            return;
        }
        a = login->logIn(user, req.get_param_value("password"), req.remote_addr);
    }
    switch (a.kind) {
    case Login::Attempt::Kind::Ok: {
        std::string cookie =
            std::string(kSessionCookie) + "=" + a.session + "; Path=/; HttpOnly; SameSite=Strict";
        if (https)
            cookie += "; Secure";
        res.set_header("Set-Cookie", cookie);
        say("web: login" + who + " from " + req.remote_addr + " (" + rightText(a.right) + ")");
        json(res, 200, {{"token", QString::fromStdString(a.token)}, {"right", rightText(a.right)}});
        return;
    }
    case Login::Attempt::Kind::Wrong:
        say("web: wrong password" + who + " from " + req.remote_addr);
        json(res, 403,
             {{"error", "wrong-password"}, {"wait", static_cast<double>(a.wait.count())}});
        return;
    case Login::Attempt::Kind::TooSoon:
        res.set_header("Retry-After", std::to_string(a.wait.count()));
        json(res, 429, {{"error", "too-soon"}, {"wait", static_cast<double>(a.wait.count())}});
        return;
    }
}

void Server::Impl::logOut(const httplib::Request &req, httplib::Response &res)
{
    {
        std::lock_guard lock(loginMutex);
        if (login)
            login->logOut(sessionOf(req));
    }
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    json(res, 200, {});
}

void Server::Impl::write(const httplib::Request &req, httplib::Response &res)
{
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
    if (!body.value("point").isString() || !body.value("value").isString()) {
        refuse(res, 400, "bad-request", "a point and a value as text");
        return;
    }
    const std::string point = body.value("point").toString().toStdString();
    const std::string value = body.value("value").toString().toStdString();
    const auto points = source.points();
    const auto p = std::find_if(points.begin(), points.end(),
                                [&](const PointInfo &i) { return i.id == point; });
    std::string user;
    Right right = Right::Read;
    {
        std::lock_guard lock(loginMutex);
        if (const auto session = login ? login->session(sessionOf(req)) : std::nullopt) {
            user = session->user.empty() ? Login::kPasswordFileUser : session->user;
            right = session->right;
        }
    }
    if (right < Right::Write) {
        say("web: " + shownName(user) + " from " + req.remote_addr + " may not write (" +
            shownName(point) + ")");
        if (p != points.end())
            source.writeRefused(point, value, user, "the user may not write");
        refuse(res, 403, "role", "the user may not write");
        return;
    }
    if (p == points.end() || !p->writable) {
        refuse(res, 400, "not-writable", "'" + point + "' may not be written from the page");
        return;
    }
    auto promise = std::make_shared<std::promise<WriteOutcome>>();
    auto outcome = promise->get_future();
    const std::string peer = req.remote_addr + (user.empty() ? "" : " by " + shownName(user));
    // The outcome may come after the server has gone (a line answering its waiting writes as it
    // stops): what it needs is held by the callback itself.
    const auto refused = source.write(
        point, value, user.empty() ? req.remote_addr : user,
        [self = shared_from_this(), promise, point, value, peer](const WriteOutcome &o) {
            self->say("web: write " + value + " to " + point + " from " + peer + ": " +
                      (o.written ? "written" : "not written: " + o.message));
            if (!self->source.auditsWrites())
                self->hub.publish(sseEvent(
                    "write", writeJson(point, value, o, std::chrono::system_clock::now())));
            promise->set_value(o);
        });
    if (refused) {
        say("web: write " + value + " to " + point + " from " + peer + " refused: " + *refused);
        refuse(res, 400, "refused", *refused);
        return;
    }
    if (outcome.wait_for(kWriteWait) != std::future_status::ready) {
        refuse(res, 504, "no-outcome", "the line has not answered yet");
        return;
    }
    const WriteOutcome o = outcome.get();
    json(res, 200, {{"written", o.written}, {"message", QString::fromStdString(o.message)}});
}

void Server::Impl::askReload(const httplib::Request &req, httplib::Response &res)
{
    if (!settings.reload) {
        refuse(res, 404, "no-reload", "the page offers no reload here");
        return;
    }
    say("web: reload asked from " + req.remote_addr);
    settings.reload();
    json(res, 202, {{"reloading", true}});
}

void Server::Impl::serveMetrics(const httplib::Request &, httplib::Response &res)
{
    std::string text =
        metricsText(source.lines(), source.outputs(), source.points(), source.latest()) +
        streamMetricsText(std::min(streams.load(), kMostStreams), streamsDropped.load()) +
        unreadMetricsText(writesUnread.count.load(), historyUnread.count.load());
    if (const auto o = source.opcua())
        text += opcuaMetricsText(*o);
    res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
}

void Server::Impl::serveHealth(const httplib::Request &, httplib::Response &res)
{
    const auto why = unhealthy(source.lines(), source.outputs());
    res.status = why ? 503 : 200;
    res.set_content(why ? *why : "ok\n", "text/plain");
}

Server::Server(Source &source, Settings settings, Log log)
    : m_settings(settings), m_impl(std::make_shared<Impl>(source, settings, std::move(log)))
{
}

// The handlers and the listener hold this, and a std::thread destroyed while joinable ends the
// program, so everything must have stopped first.
Server::~Server()
{
    stop();
}

WriteAccess Server::access() const
{
    return m_impl->currentAccess();
}

bool Server::start(std::string &why)
{
    const auto address =
        parseEndpoint(m_settings.listen, {Scheme::None, "listen address", 0, true}, why);
    if (!address)
        return false;
    if (m_settings.cert.empty() != m_settings.key.empty()) {
        why = "a certificate needs its key, and a key its certificate";
        return false;
    }
    Impl &impl = *m_impl;
    const std::filesystem::path dir =
        m_settings.assetDir.empty() ? installedAssetDir() : m_settings.assetDir;
    for (const Asset &a : kAssets) {
        auto content = readFile(dir / a.file);
        if (!content) {
            why = "the page's file " + (dir / a.file).string() +
                  " is missing (the browser libraries are installed with npm ci)";
            return false;
        }
        impl.files[a.path] = {std::move(*content), a.type};
    }

    if (m_settings.accounts) {
        if (!https() && !isLoopback(*address)) {
            impl.access = {false, "plain-http"};
        } else {
            impl.login = std::make_unique<Login>(m_settings.accounts);
            impl.access = {true, ""};
        }
    } else if (m_settings.passwordFile.empty()) {
        impl.access = {false, "no-password"};
    } else if (!https() && !isLoopback(*address)) {
        // Decided from what the address resolves to, as the bind below resolves it.
        impl.access = {false, "plain-http"};
    } else {
        impl.offersWrites = true;
        if (!reload(why))
            return false;
    }

    if (https()) {
        auto tls =
            std::make_unique<httplib::SSLServer>(m_settings.cert.c_str(), m_settings.key.c_str());
        if (!tls->is_valid()) {
            why = "the certificate " + m_settings.cert + " or its key " + m_settings.key +
                  " cannot be used";
            return false;
        }
        m_http = std::move(tls);
    } else {
        m_http = std::make_unique<httplib::Server>();
    }
    httplib::Server &http = *m_http;
    // Every stream keeps a thread for as long as its page is open: none gets an arena of its
    // own, in whatever program serves the page.
    orvane::shareAllocatorArenas();
    http.new_task_queue = [] { return new ConnectionThreads(kMostStreams + 16); };
    http.set_payload_max_length(kMostBody);
    http.set_write_timeout(kStalledReaderSeconds, 0);
    // Events are small writes: without this, Nagle's algorithm holds each back for the last
    // one's acknowledgement, tens of milliseconds a sample.
    http.set_tcp_nodelay(true);
    http.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy",
         "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
        {"Referrer-Policy", "no-referrer"},
    });
    http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
    http.set_pre_routing_handler([&impl](const httplib::Request &req, httplib::Response &res) {
        return impl.guard(req, res);
    });

    for (const auto &[path, file] : impl.files) {
        const auto *content = &file;
        http.Get(path, [content](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(content->first, content->second);
        });
    }
    for (const Impl::Route &r : Impl::kRoutes) {
        auto handler = [&impl, handle = r.handle](const httplib::Request &req,
                                                  httplib::Response &res) {
            (impl.*handle)(req, res);
        };
        if (std::string_view(r.method) == "GET")
            http.Get(r.path, handler);
        else
            http.Post(r.path, handler);
    }

    if (address->port == 0) {
        m_port = http.bind_to_any_port(address->host);
        if (m_port <= 0) {
            why = "cannot listen on " + address->host;
            return false;
        }
    } else if (http.bind_to_port(address->host, address->port)) {
        m_port = address->port;
    } else {
        why = "cannot listen on " + m_settings.listen;
        return false;
    }

    impl.source.setListener(Listener{
        [&impl](std::span<const PointSample> samples) {
            impl.hub.publish(
                sseEvent("samples", samplesJson(samples, std::chrono::system_clock::now())));
        },
        [&impl](const std::string &line, int station, bool online) {
            impl.hub.publish(sseEvent("station", availabilityJson(line, station, online)));
        },
        [&impl](const WriteEntry &e) { impl.hub.publish(sseEvent("audit", writeEntryJson(e))); }});
    m_thread = std::thread([this] { m_http->listen_after_bind(); });
    // A stop before the loop has begun would be missed by it and leave it running for good.
    while (!m_http->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const WriteAccess access = impl.currentAccess();
    impl.say(std::string("web: serving ") + (https() ? "https" : "http") + " on " +
             address->text().substr(0, address->text().rfind(':')) + ":" + std::to_string(m_port) +
             (access.allowed ? "" : ", read-only (" + access.reason + ")"));
    return true;
}

bool Server::reload(std::string &why)
{
    Impl &impl = *m_impl;
    if (!impl.offersWrites)
        return true;
    auto password = readPasswordFile(m_settings.passwordFile, why);
    std::lock_guard lock(impl.loginMutex);
    if (!password) {
        // The old password does not go on writing: no login until a file is read again.
        if (impl.login)
            why += "; every session ended, writes refused";
        impl.login.reset();
        impl.access = {false, "no-password"};
        return false;
    }
    const bool same = impl.login && impl.login->accepts(*password);
    if (!same) {
        if (impl.login)
            impl.say("web: the password file holds another password; every session ended");
        impl.login = std::make_unique<Login>(*password);
    }
    // From here on only the hash is kept.
    OPENSSL_cleanse(password->data(), password->size());
    impl.access = {true, ""};
    return true;
}

void Server::replaceAccounts(CheckAccount accounts, const std::vector<std::string> &endedUsers)
{
    Impl &impl = *m_impl;
    std::lock_guard lock(impl.loginMutex);
    if (!impl.login)
        return;
    impl.login->replaceAccounts(std::move(accounts), endedUsers);
    for (const std::string &u : endedUsers)
        impl.say("web: the sessions of " + shownName(u) + " ended: the user changed");
}

void Server::stop()
{
    if (!m_http)
        return;
    m_impl->source.setListener({});
    m_impl->hub.close();
    m_http->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_http.reset();
}

} // namespace orvane::web
