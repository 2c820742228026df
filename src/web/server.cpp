#include "web/server.h"

#include "web/login.h"
#include "web/metrics.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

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

std::optional<std::string> readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void json(httplib::Response &res, int status, const QJsonObject &body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                    "application/json");
}

void refuse(httplib::Response &res, int status, const char *error, const std::string &message = {})
{
    json(res, status, {{"error", error}, {"message", QString::fromStdString(message)}});
}

std::string sessionOf(const httplib::Request &req)
{
    return cookieValue(req.get_header_value("Cookie"), kSessionCookie);
}

} // namespace

std::optional<ListenAddress> parseListen(const std::string &text, std::string &why)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        why = "'" + text + "' is not HOST:PORT";
        return std::nullopt;
    }
    ListenAddress a;
    a.host = text.substr(0, colon);
    if (a.host.front() == '[') {
        if (a.host.size() < 3 || a.host.back() != ']') {
            why = "'" + text + "' is not HOST:PORT";
            return std::nullopt;
        }
        a.host = a.host.substr(1, a.host.size() - 2);
    } else if (a.host.find(':') != std::string::npos) {
        why = "'" + text + "': an IPv6 address goes in brackets";
        return std::nullopt;
    }
    const std::string port = text.substr(colon + 1);
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    if (port.empty() || err != std::errc() || end != port.data() + port.size() || a.port < 0 ||
        a.port > 65535) {
        why = "'" + text + "': the port is not a number from 0 to 65535";
        return std::nullopt;
    }
    return a;
}

bool isLoopback(const std::string &host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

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

struct Server::Impl {
    EventHub hub;
    std::mutex loginMutex;
    std::unique_ptr<Login> login;
    std::map<std::string, std::pair<std::string, const char *>> files;
    std::atomic<int> streams{0};
};

Server::Server(Source &source, Settings settings, Log log)
    : m_source(source), m_settings(std::move(settings)), m_log(std::move(log)),
      m_impl(std::make_shared<Impl>())
{
}

Server::~Server()
{
    stop();
}

bool Server::start(std::string &why)
{
    const auto address = parseListen(m_settings.listen, why);
    if (!address)
        return false;
    if (m_settings.cert.empty() != m_settings.key.empty()) {
        why = "a certificate needs its key, and a key its certificate";
        return false;
    }
    const std::filesystem::path dir =
        m_settings.assetDir.empty() ? installedAssetDir() : m_settings.assetDir;
    for (const Asset &a : kAssets) {
        auto content = readFile(dir / a.file);
        if (!content) {
            why = "the page's file " + (dir / a.file).string() +
                  " is missing (the browser libraries are installed with npm ci)";
            return false;
        }
        m_impl->files[a.path] = {std::move(*content), a.type};
    }

    m_access = {};
    if (m_settings.passwordFile.empty()) {
        m_access.reason = "no-password";
    } else if (!https() && !isLoopback(address->host)) {
        m_access.reason = "plain-http";
    } else {
        auto password = readPasswordFile(m_settings.passwordFile, why);
        if (!password)
            return false;
        m_impl->login = std::make_unique<Login>(*password);
        // From here on only the hash is kept.
        OPENSSL_cleanse(password->data(), password->size());
        m_access.allowed = true;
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
    // Every stream keeps a thread for as long as its page is open.
    http.new_task_queue = [] { return new httplib::ThreadPool(kMostStreams + 16); };
    http.set_payload_max_length(kMostBody);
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

    Impl &impl = *m_impl;
    for (const auto &[path, file] : impl.files) {
        const auto *content = &file;
        http.Get(path, [content](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(content->first, content->second);
        });
    }

    auto state = [this] {
        return stateJson(m_source.points(), m_source.latest(), m_source.lines(), m_access,
                         std::chrono::system_clock::now());
    };

    http.Get("/api/state", [this, state](const httplib::Request &req, httplib::Response &res) {
        QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(state())).object();
        std::optional<std::string> token;
        if (m_impl->login) {
            std::lock_guard lock(m_impl->loginMutex);
            token = m_impl->login->tokenOf(sessionOf(req));
        }
        body["token"] = token ? QJsonValue(QString::fromStdString(*token)) : QJsonValue();
        json(res, 200, body);
    });

    http.Get("/api/history", [this](const httplib::Request &req, httplib::Response &res) {
        const std::string point = req.get_param_value("point");
        const auto points = m_source.points();
        if (std::none_of(points.begin(), points.end(),
                         [&](const PointInfo &p) { return p.id == point; })) {
            refuse(res, 404, "no-point", "no point '" + point + "'");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(historyJson(m_source.history(point, std::chrono::system_clock::now() -
                                                                std::chrono::hours(1))),
                        "application/json");
    });

    http.Get("/events", [this, state](const httplib::Request &, httplib::Response &res) {
        if (m_impl->streams.fetch_add(1) >= kMostStreams) {
            --m_impl->streams;
            res.status = 503;
            res.set_content("too many pages open", "text/plain");
            return;
        }
        // The cursor is taken before the state, so that nothing between the two is missed; what
        // is sent twice is a sample the page already shows.
        auto cursor = std::make_shared<std::uint64_t>(m_impl->hub.end());
        auto first = std::make_shared<std::string>("retry: 1000\n" + sseEvent("state", state()));
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor, first, state](std::size_t, httplib::DataSink &sink) {
                if (!first->empty()) {
                    const bool ok = sink.write(first->data(), first->size());
                    first->clear();
                    return ok;
                }
                auto taken = m_impl->hub.takeAfter(*cursor, kKeepAliveEvery);
                if (taken.closed)
                    return false;
                if (taken.lost) {
                    const std::string again = sseEvent("state", state());
                    return sink.write(again.data(), again.size());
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
            [this](bool) { --m_impl->streams; });
    });

    http.Post("/login", [this](const httplib::Request &req, httplib::Response &res) {
        if (!m_impl->login) {
            refuse(res, 403, "read-only", m_access.reason);
            return;
        }
        Login::Attempt a;
        {
            std::lock_guard lock(m_impl->loginMutex);
            a = m_impl->login->logIn(req.get_param_value("password"), req.remote_addr);
        }
        switch (a.kind) {
        case Login::Attempt::Kind::Ok: {
            std::string cookie = std::string(kSessionCookie) + "=" + a.session +
                                 "; Path=/; HttpOnly; SameSite=Strict";
            if (https())
                cookie += "; Secure";
            res.set_header("Set-Cookie", cookie);
            if (m_log)
                m_log("web: login from " + req.remote_addr);
            json(res, 200, {{"token", QString::fromStdString(a.token)}});
            return;
        }
        case Login::Attempt::Kind::Wrong:
            if (m_log)
                m_log("web: wrong password from " + req.remote_addr);
            json(res, 403,
                 {{"error", "wrong-password"}, {"wait", static_cast<double>(a.wait.count())}});
            return;
        case Login::Attempt::Kind::TooSoon:
            res.set_header("Retry-After", std::to_string(a.wait.count()));
            json(res, 429, {{"error", "too-soon"}, {"wait", static_cast<double>(a.wait.count())}});
            return;
        }
    });

    http.Post("/logout", [this](const httplib::Request &req, httplib::Response &res) {
        if (m_impl->login) {
            std::lock_guard lock(m_impl->loginMutex);
            m_impl->login->logOut(sessionOf(req));
        }
        res.set_header("Set-Cookie", std::string(kSessionCookie) +
                                         "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        json(res, 200, {});
    });

    http.Post("/api/write", [this](const httplib::Request &req, httplib::Response &res) {
        if (!m_impl->login) {
            refuse(res, 403, "read-only", m_access.reason);
            return;
        }
        {
            std::lock_guard lock(m_impl->loginMutex);
            if (!m_impl->login->authorised(sessionOf(req), req.get_header_value("X-CSRF-Token"))) {
                refuse(res, 403, "not-logged-in");
                return;
            }
        }
        const QJsonObject body =
            QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
        if (!body.value("point").isString() || !body.value("value").isString()) {
            refuse(res, 400, "bad-request", "a point and a value as text");
            return;
        }
        const std::string point = body.value("point").toString().toStdString();
        const std::string value = body.value("value").toString().toStdString();
        const auto points = m_source.points();
        const auto p = std::find_if(points.begin(), points.end(),
                                    [&](const PointInfo &i) { return i.id == point; });
        if (p == points.end() || !p->writable) {
            refuse(res, 400, "not-writable", "'" + point + "' may not be written from the page");
            return;
        }
        auto promise = std::make_shared<std::promise<WriteOutcome>>();
        auto outcome = promise->get_future();
        const std::string peer = req.remote_addr;
        // The outcome may come after the server has gone (a line answering its waiting
        // writes as it stops): what it needs is held by the callback itself.
        const auto refused = m_source.write(
            point, value,
            [impl = m_impl, log = m_log, promise, point, value, peer](const WriteOutcome &o) {
                if (log)
                    log("web: write " + value + " to " + point + " from " + peer + ": " +
                        (o.written ? "written" : "not written: " + o.message));
                impl->hub.publish(sseEvent(
                    "write", writeJson(point, value, o, std::chrono::system_clock::now())));
                promise->set_value(o);
            });
        if (refused) {
            if (m_log)
                m_log("web: write " + value + " to " + point + " from " + peer +
                      " refused: " + *refused);
            refuse(res, 400, "refused", *refused);
            return;
        }
        if (outcome.wait_for(kWriteWait) != std::future_status::ready) {
            refuse(res, 504, "no-outcome", "the line has not answered yet");
            return;
        }
        const WriteOutcome o = outcome.get();
        json(res, 200, {{"written", o.written}, {"message", QString::fromStdString(o.message)}});
    });

    http.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        std::string text =
            metricsText(m_source.lines(), m_source.outputs(), m_source.points(), m_source.latest());
        if (const auto o = m_source.opcua())
            text += opcuaMetricsText(*o);
        res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
    });

    http.Get("/healthz", [this](const httplib::Request &, httplib::Response &res) {
        const auto why = unhealthy(m_source.lines(), m_source.outputs());
        res.status = why ? 503 : 200;
        res.set_content(why ? *why : "ok\n", "text/plain");
    });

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

    m_source.setListener(Listener{
        [this](std::span<const PointSample> samples) {
            m_impl->hub.publish(
                sseEvent("samples", samplesJson(samples, std::chrono::system_clock::now())));
        },
        [this](const std::string &line, int station, bool online) {
            m_impl->hub.publish(sseEvent("station", availabilityJson(line, station, online)));
        }});
    m_thread = std::thread([this] { m_http->listen_after_bind(); });
    // A stop before the loop has begun would be missed by it and leave it running for good.
    while (!m_http->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m_log)
        m_log(std::string("web: serving ") + (https() ? "https" : "http") + " on " + address->host +
              ":" + std::to_string(m_port) +
              (m_access.allowed ? "" : ", read-only (" + m_access.reason + ")"));
    return true;
}

void Server::stop()
{
    if (!m_http)
        return;
    m_source.setListener({});
    m_impl->hub.close();
    m_http->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_http.reset();
}

} // namespace orvane::web
