#pragma once

#include "gateway/config.h"
#include "gateway/line.h"
#include "gateway/opcuasource.h"
#include "gateway/outputs.h"
#include "gateway/users.h"
#include "gateway/websource.h"
#include "gateway/writepath.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The running set-up: the lines of the file with their outputs, replaced by a reload. A line
// whose settings and outputs did not change keeps its thread and its port across a reload.
namespace orvane::web {
class Server;
}
namespace orvane::store {
class WriteAudit;
}

namespace orvane::gateway {

class Gateway {
public:
    explicit Gateway(Log log);
    ~Gateway();

    // Starts the set-up. False, with the reason, when an output cannot be opened (the lines
    // are not started then).
    bool start(const Config &config, std::string &why);
    // Replaces the running set-up by this one; the running one is kept when an output of the
    // new one cannot be opened.
    bool reload(const Config &config, std::string &why);
    // Ends every line and output: offline published, the recording committed.
    void stop();

    // Every line has tried its port once.
    bool ready() const;
    // Every line has turned its loop since the last call: the watchdog may be fed.
    bool allTurned();
    std::size_t lineCount() const { return m_lines.size(); }

    // Each running line in turn, under the set-up's lock: the callback must not block.
    void forEachLine(const std::function<void(LineService &)> &visit) const;
    // The recording's file, when there is one.
    std::optional<std::string> recordFile() const;
    // The recording's output, when there is one.
    std::shared_ptr<const RecordOutput> recording() const;
    // The page's port, once it listens; 0 without a page.
    int webPort() const;
    // The OPC UA door's figures, when it runs.
    std::optional<opcua::Sidecar::Figures> opcuaFigures() const { return m_opcua.figures(); }

    // A user who may reload asked for it from the page since the last call: the service reads
    // its file again as on SIGHUP.
    bool takeReloadAsked() { return m_reloadAsked.exchange(false); }
    // The users of the set-up; none without [users].
    std::shared_ptr<const Users> users() const;
    // Every write attempt of every line, refused or answered, besides the audit the gateway keeps
    // itself (the recording's writes table, or the log without one). Set before start(); lines
    // made by a reload have it too.
    void onWrite(WriteHook hook) { m_extraWriteHook = std::move(hook); }
    // A write refused before any line was asked (a name no point has): to the write hook, with
    // the name as the device.
    void refusedWrite(const WriteOrigin &origin, const std::string &name, const std::string &value,
                      const WriteRefusal &refusal) const;

    // Where the list of discovery messages sent is kept, beside the recording.
    static std::string discoveryStatePath(const std::string &recordFile);
    // Where the edge node keeps its bdSeq, beside the recording.
    static std::string sparkplugStatePath(const std::string &recordFile);
    // The edge node's figures; nothing without [sparkplug].
    std::optional<sparkplug::NodeOutput::Figures> sparkplugFigures() const;

private:
    void incoming(const std::string &topic, const std::string &payload);
    void announceDiscovery(bool again);
    void onModel(const std::string &line, int station, const std::string &code);
    LineOutputs outputsFor(const Config &config, const std::string &line);
    std::shared_ptr<sparkplug::NodeOutput>
    makeNode(const Config &config, const std::vector<std::unique_ptr<LineService>> &lines);
    std::optional<std::string> nodeWrite(const sparkplug::NodeDevice &device,
                                         const sparkplug::NodeMetric &metric,
                                         const std::string &value,
                                         std::function<void(const publish::WriteOutcome &)> done);

    bool startWeb(const Config &before, const Config &config,
                  const std::shared_ptr<const Users> &users, std::string &why);

    Log m_log;
    void audit(const WriteRecord &record);
    WriteHook m_writeHook; // audit(), then the extra hook
    WriteHook m_extraWriteHook;
    std::mutex m_auditLock; // m_audit, against the lines' threads
    std::shared_ptr<store::WriteAudit> m_audit;
    Config m_config;
    WebSource m_webSource;
    OpcuaSource m_opcua;
    std::unique_ptr<web::Server> m_web;
    std::shared_ptr<const Users> m_users;
    std::atomic<bool> m_reloadAsked{false};
    std::shared_ptr<RecordOutput> m_record;
    std::shared_ptr<Announcer> m_announcer;
    std::shared_ptr<sparkplug::NodeOutput> m_sparkplug;
    int m_nodesMade = 0;
    mutable std::mutex m_lock; // m_lines against the announcer's thread
    std::vector<std::unique_ptr<LineService>> m_lines;
    std::vector<std::uint64_t> m_seenTurns;
    std::set<std::string> m_configTopics; // discovery configs sent by this set-up
};

} // namespace orvane::gateway
