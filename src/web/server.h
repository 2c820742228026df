#pragma once

#include "web/events.h"
#include "web/login.h"
#include "web/source.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// The gateway's web server: the page and its files, the event stream, login and writes, /metrics
// and /healthz, over HTTP, or HTTPS with a certificate and key. Writes are offered only with a
// password file and, on an address other than loopback, only over HTTPS, so that neither the
// password nor the session crosses the plant's network in the clear.
namespace orvane::web {

struct Settings {
    std::string listen = "127.0.0.1:8080"; // HOST:PORT, [IPv6]:PORT; port 0 takes a free one
    std::string passwordFile;              // empty: read-only
    // Given: the users' accounts, instead of a password file.
    CheckAccount accounts;
    // What a user who may reload asks for from the page; none: the page offers no reload.
    std::function<void()> reload;
    std::string cert, key; // both: HTTPS
    std::string assetDir;  // empty: installedAssetDir()
};

// Where the page's files are: the installed copy, or the build's own when the program runs from
// its build folder.
std::string installedAssetDir();

class Server {
public:
    using Log = std::function<void(const std::string &line)>;
    Server(Source &source, Settings settings, Log log = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Reads the files and the password, binds and serves on threads of its own. False, with the
    // reason, when any of it fails; nothing is served then.
    bool start(std::string &why);
    // Reads the password file again: every session ends when it holds another password, or
    // none (then writes are refused until a reload reads one). False, with the reason, then.
    bool reload(std::string &why);
    // The accounts are checked by another function now; the sessions of these users end.
    void replaceAccounts(CheckAccount accounts, const std::vector<std::string> &endedUsers);
    // Ends every stream and stops serving.
    void stop();
    int port() const { return m_port; }
    bool https() const { return !m_settings.cert.empty() && !m_settings.key.empty(); }
    WriteAccess access() const;

    // Most event streams at once; the threads serve this many and a few requests more.
    static constexpr int kMostStreams = 96;
    // Largest request body taken: a login or a write is a few dozen bytes.
    static constexpr std::size_t kMostBody = 4096;
    // A page that takes nothing of its stream for this long is dropped: what the server holds
    // for a slow reader is the socket's buffer and no more.
    static constexpr int kStalledReaderSeconds = 10;

private:
    struct Impl;
    Settings m_settings;
    int m_port = 0;
    std::shared_ptr<Impl> m_impl;
    std::unique_ptr<httplib::Server> m_http;
    std::thread m_thread;
};

} // namespace orvane::web
