#pragma once

#include "gateway/config.h"
#include "gateway/users.h"
#include "opcua/sidecar.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvane::poll {
struct Sample;
}

// The OPC UA door of the running gateway: the address space made from its lines' points, the
// sidecar that serves it fed with the lines' samples as shown, its logins checked against the
// users file and its writes sent through the lines' one guarded write path.
namespace orvane::gateway {

class Gateway;
class LineService;
struct LinePoint;

// What the sidecar shows of a point: where it sits, its type, its unit and range, its access.
opcua::PointNode pointNode(const std::string &line, const LinePoint &point);

class OpcuaSource {
public:
    using Log = std::function<void(const std::string &)>;
    OpcuaSource(Gateway &gateway, Log log) : m_gateway(gateway), m_log(std::move(log)) {}
    ~OpcuaSource() { stop(); }

    // After the lines of a set-up started: starts, keeps or replaces the sidecar for it, and
    // stops it when the set-up has no [opcua]. The users file is read again each time; a user
    // removed or changed loses every session. False, with the reason, when the sidecar or the
    // users file cannot be had.
    bool apply(const Config &config, std::string &why);
    void stop();

    // From a line's thread.
    void samples(const LineService &line, std::span<const poll::Sample> samples);
    // The line's port is away: its points have no samples, so they are marked here.
    void portAway(const LineService &line);

    std::optional<opcua::Sidecar::Figures> figures() const;
    // The running sidecar, for tests.
    std::shared_ptr<opcua::Sidecar> sidecar() const;

private:
    void write(std::size_t point, const std::string &value, const std::string &user,
               opcua::Sidecar::WriteDone done);

    Gateway &m_gateway;
    Log m_log;
    mutable std::mutex m_lock; // everything below
    std::shared_ptr<opcua::Sidecar> m_sidecar;
    std::optional<OpcuaConfig> m_config;
    Users m_users;
    // Each node's line, station and device, by index; and back.
    std::vector<std::tuple<std::string, int, std::string>> m_keys;
    std::map<std::tuple<std::string, int, std::string>, std::size_t, std::less<>> m_index;
};

// Where the sidecar's program is: installed beside the gateway's data, or in the source tree.
std::string opcuaScript();

} // namespace orvane::gateway
