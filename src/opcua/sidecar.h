#pragma once

#include "opcua/addressspace.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

// The OPC UA server process: a Node.js program the gateway starts, feeds and answers over a Unix
// socket of its own, started again a second after it dies. Its address space, its users and
// every write stay the gateway's: it asks here for each login and each write.
namespace orvane::opcua {

struct SidecarSettings {
    std::string host = "127.0.0.1";
    int port = 4840; // 0: any free port, told in figures() once it listens
    std::string pkiDir;
    int maxSessions = 16;
    std::string socketPath; // where the gateway listens for its sidecar
    std::string node = "node";
    std::string script; // the sidecar's program
    std::string version;
    std::vector<PointNode> points;
};

// A point's value as shown, by its index in SidecarSettings::points.
struct NodeValue {
    std::size_t point = 0;
    std::optional<double> value;
    std::string_view status; // a StatusCode name, from addressspace.h (static text)
    std::chrono::system_clock::time_point time;
};

class Sidecar {
public:
    using Log = std::function<void(const std::string &)>;
    // The user's role ("viewer", "operator", "admin") when the password is right; nothing else.
    using Login = std::function<std::optional<std::string>(const std::string &user,
                                                           const std::string &password)>;
    // Called with the StatusCode name a write ends with, on any thread, once.
    using WriteDone = std::function<void(std::string_view status)>;
    using Write = std::function<void(std::size_t point, const std::string &value,
                                     const std::string &user, WriteDone done)>;

    Sidecar(SidecarSettings settings, Login login, Write write, Log log);
    ~Sidecar(); // stops
    Sidecar(const Sidecar &) = delete;
    Sidecar &operator=(const Sidecar &) = delete;

    // Listens on the socket and starts the process. False, with the reason, when the socket or
    // the folder of certificates cannot be made.
    bool start(std::string &why);
    // Ends the process (SIGTERM, SIGKILL after a few seconds) and the socket.
    void stop();

    // From any thread: the latest values, each change passed on at once, and all of them again to
    // a process that starts.
    void values(std::span<const NodeValue> values);
    // Users whose sessions must end: removed, or with another role or password.
    void forget(const std::vector<std::string> &users);

    struct Figures {
        bool connected = false;
        int port = 0; // the OPC UA port, once listening
        std::uint64_t sessions = 0, subscriptions = 0, rss = 0;
        std::uint64_t restarts = 0, loginsRefused = 0, loginsAccepted = 0, badLines = 0;
        std::map<std::string, std::uint64_t> writes; // by StatusCode name
    };
    Figures figures() const;
    // The running process, 0 between two.
    pid_t pid() const;
    const SidecarSettings &settings() const { return m_settings; }

private:
    void supervise();
    pid_t spawn(std::string &why);
    void serve();
    void accepted(int fd);
    void closeConnection();
    void handle(const std::string &line);
    void queue(std::string line);
    void wake();
    std::string configLine() const;
    static void appendValue(std::string &out, const NodeValue &v);

    SidecarSettings m_settings;
    Login m_login;
    Write m_write;
    Log m_log;

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_conn = -1; // the serving thread's alone
    std::string m_in;

    mutable std::mutex m_lock; // everything below
    std::condition_variable m_changed;
    bool m_stopping = false;
    pid_t m_pid = 0;
    bool m_connected = false;
    std::string m_out;
    std::vector<std::optional<NodeValue>> m_latest;
    Figures m_figures;
    std::thread m_supervisor, m_server;
};

} // namespace orvane::opcua
