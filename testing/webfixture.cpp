/*
 * Brings up a whole served page in the constructor, in the order the parts depend on each other:
 * the simulated station, the source that polls it, the password file and certificate, and last the
 * web server that reads the source. The first step that fails leaves its reason in m_failure and
 * returns, so later parts may be null: check failure() before calling port(), url(), source() or
 * server().
 */
#include "webfixture.h"

#include <QFile>
#include <QProcess>

#include <cstdio>

namespace orvane::test {

WebFixture::WebFixture(const Options &options) : m_sim({"--live"}), m_tls(options.tls)
{
    if (!m_sim.isReady()) {
        m_failure = "the simulated station did not start";
        return;
    }
    std::vector<SimSource::Point> points{
        {"tank/level", 0, "D10", poll::ValueType::Int16, "%", false},
        {"setpoint", 0, "D20", poll::ValueType::Int16, "", true, "plant/setpoint",
         "unit 1 holding register 20", "ns=1;s=line1/00/setpoint",
         web::ModbusPlace{1, "holding register", 20}},
        {"", 0, "M0", poll::ValueType::Bit, "", true},
    };
    static const char *const units[] = {"°C", "bar", "%", "m3/h", ""};
    // Point 7, for example, is "plant/0007" on D1007 with the unit units[7 % 5], "%".
    for (int i = 0; i < options.plantPoints; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "plant/%04d", i);
        points.push_back(
            {name, 0, "D" + std::to_string(1000 + i), poll::ValueType::Int16, units[i % 5], false});
    }
    m_source = std::make_unique<SimSource>(m_sim.link().toStdString(), std::move(points));
    if (!m_source->start(m_failure))
        return;

    // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" becomes
    // "[::1]:0". Port 0 lets the system choose a free one.
    web::Settings settings;
    settings.listen =
        (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) +
        ":0";
    settings.accounts = options.accounts;
    settings.reload = options.reload;
    if (options.password && !options.accounts) {
        QFile pw(m_dir.filePath("web.pw"));
        if (!pw.open(QIODevice::WriteOnly)) {
            m_failure = "cannot write the password file";
            return;
        }
        pw.write((kPassword + "\n").c_str());
        settings.passwordFile = pw.fileName().toStdString();
    }
    // The address goes into subjectAltName as an IP entry because clients check an address against
    // that, not against the common name. -nodes leaves the key without a passphrase, so nothing
    // prompts for one.
    if (options.tls) {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                       m_dir.filePath("key.pem"), "-out", m_dir.filePath("cert.pem")});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
            m_failure = "openssl made no certificate: " + openssl.readAll().toStdString();
            return;
        }
        settings.cert = certPath();
        settings.key = m_dir.filePath("key.pem").toStdString();
    }
    // The lock lets log() copy the list while the server is still adding lines.
    m_server = std::make_unique<web::Server>(*m_source, settings, [this](const std::string &l) {
        std::lock_guard lock(m_mutex);
        m_log << QString::fromStdString(l);
    });
    if (!m_server->start(m_failure))
        return;
    m_failure.clear();
}

// The server goes first because it holds a reference to the source. Stopping it here, in the body,
// also comes before m_log and m_mutex are destroyed, which its log callback uses.
WebFixture::~WebFixture()
{
    if (m_server)
        m_server->stop();
    if (m_source)
        m_source->stop();
}

std::string WebFixture::url() const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/";
}

QStringList WebFixture::log() const
{
    std::lock_guard lock(m_mutex);
    return m_log;
}

} // namespace orvane::test
