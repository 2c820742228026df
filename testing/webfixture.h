#pragma once

#include "simprocess.h"
#include "simsource.h"
#include "web/server.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <string>

namespace orvane::test {

// A page served for tests and benchmarks: the simulated station (D10 counting by itself), its
// source on the poller, and the web server on a free port of the address asked for. The points:
// "tank/level" (D10, read-only, in %), "setpoint" (D20, writable, with a topic, a Modbus address
// and an OPC UA node), and M0, unnamed and writable;
// for a plant's page as many more as asked.
class WebFixture {
public:
    inline static const std::string kPassword = "correct horse battery";

    struct Options {
        std::string host = "127.0.0.1";
        bool password = true;
        bool tls = false;           // a certificate made with openssl for 127.0.0.1
        web::CheckAccount accounts; // given: these accounts instead of the password file
        std::function<void()> reload;
        int plantPoints = 0; // more points, D1000 on: "plant/NNNN", a few units among them
    };
    WebFixture() : WebFixture(Options{}) {}
    explicit WebFixture(const Options &options);
    ~WebFixture();

    // Empty when everything is up; otherwise what failed.
    const std::string &failure() const { return m_failure; }
    SimProcess &sim() { return m_sim; }
    SimSource &source() { return *m_source; }
    web::Server &server() { return *m_server; }
    int port() const { return m_server->port(); }
    // "http://127.0.0.1:PORT/", or https.
    std::string url() const;
    // The certificate the server shows, for a client to trust.
    std::string certPath() const { return m_dir.filePath("cert.pem").toStdString(); }
    // The password file, when the fixture has one.
    std::string passwordPath() const { return m_dir.filePath("web.pw").toStdString(); }
    // What the server logged so far.
    QStringList log() const;

private:
    QTemporaryDir m_dir;
    SimProcess m_sim;
    std::unique_ptr<SimSource> m_source;
    std::unique_ptr<web::Server> m_server;
    std::string m_failure;
    bool m_tls = false;
    mutable std::mutex m_mutex;
    QStringList m_log;
};

} // namespace orvane::test
