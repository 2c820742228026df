/*
 * Runs mosquitto and its command-line clients as child processes, so that tests talk to a real
 * broker. BrokerProcess writes a configuration into its own directory, starts the broker on it and
 * reads its output until it reports that it is running. The port and directory outlive stop(),
 * which lets start() bring the same broker back. Subscriber takes in mosquitto_sub's output only
 * while lines(), waitFor() or isSubscribed() is called. Call isSubscribed() before publishing, or
 * early messages can be missed.
 */
#include "brokerprocess.h"

#include "programrun.h"
#include "tinyserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <unistd.h>

namespace orvane::test {

namespace {

bool succeeds(const QString &program, const QStringList &args)
{
    return runProgram(program, args).status == 0;
}

} // namespace

bool BrokerProcess::available()
{
    for (const char *p : {"mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd"})
        if (QStandardPaths::findExecutable(p).isEmpty() &&
            QStandardPaths::findExecutable(p, {"/usr/sbin", "/usr/bin"}).isEmpty())
            return false;
    return true;
}

// Each attempt takes a fresh port and rewrites the configuration for it. After five failures the
// constructor still returns, with isReady() false, so the caller has to check.
BrokerProcess::BrokerProcess(const Config &config) : m_config(config)
{
    // Another program may take the free port between the look and the broker's bind: try again.
    for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) {
        m_port = unusedPort();
        m_ready = launch();
    }
}

BrokerProcess::~BrokerProcess()
{
    stop();
}

QString BrokerProcess::url() const
{
    return QString("%1://127.0.0.1:%2")
        .arg(m_config.certfile.isEmpty() ? "mqtt" : "mqtts")
        .arg(m_port);
}

bool BrokerProcess::launch()
{
    QStringList conf{QString("listener %1 127.0.0.1").arg(m_port),
                     "log_dest stderr",
                     "log_type error",
                     "log_type warning",
                     "log_type notice",
                     "log_type information",
                     "log_type subscribe",
                     "connection_messages true"};
    // Started as root, the broker would take another user's rights and could not read the
    // test's files.
    if (::geteuid() == 0)
        conf << "user root";
    if (m_config.passwordFile.isEmpty()) {
        conf << "allow_anonymous true";
    } else {
        conf << "allow_anonymous false"
             << "password_file " + m_config.passwordFile;
    }
    if (!m_config.certfile.isEmpty()) {
        conf << "cafile " + m_config.cafile << "certfile " + m_config.certfile
             << "keyfile " + m_config.keyfile;
        if (m_config.requireCertificate)
            conf << "require_certificate true";
    }
    // With an autosave interval of 0 mosquitto does not save at intervals but when it exits, so
    // durable sessions survive because stop() tries SIGTERM before a kill. The location is a
    // prefix to the file name, hence the closing slash.
    if (m_config.persistence)
        conf << "persistence true"
             << "persistence_location " + m_dir.path() + "/"
             << "autosave_interval 0";
    conf << m_config.extra;
    QFile f(m_dir.filePath("mosquitto.conf"));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write((conf.join('\n') + '\n').toUtf8());
    f.close();

    // The log covers one run. Text left from an earlier one would already contain " running" and
    // end the wait below at once.
    m_log.clear();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QString program = QStandardPaths::findExecutable("mosquitto");
    if (program.isEmpty())
        program = QStandardPaths::findExecutable("mosquitto", {"/usr/sbin"});
    m_process.start(program, {"-c", f.fileName()});
    if (!m_process.waitForStarted(5000))
        return false;
    // Listening once it says it is running; a port taken ends it at once.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (m_process.waitForReadyRead(200))
            m_log += QString::fromUtf8(m_process.readAll());
        if (m_log.contains(" running"))
            return true;
        if (m_process.state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

void BrokerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Nothing has added the broker's output to the log since launch() returned, so a run's later
    // messages show in log() only after this.
    m_log += QString::fromUtf8(m_process.readAll());
    m_ready = false;
}

// Keeps the constructor's port and looks for no other: if another program has taken it meanwhile,
// this returns false.
bool BrokerProcess::start()
{
    stop();
    m_ready = launch();
    return m_ready;
}

bool BrokerProcess::makePasswordFile(const QString &path, const QString &user,
                                     const QString &password)
{
    return succeeds(QStandardPaths::findExecutable("mosquitto_passwd"),
                    {"-c", "-b", path, user, password});
}

// The paths are filled in before anything is made, so only ok tells whether the files are there.
// The CA comes first because both signatures need its certificate and key, and the first failing
// step ends the chain.
BrokerProcess::Certificates BrokerProcess::makeCertificates(const QString &dir)
{
    Certificates c;
    c.ca = dir + "/ca.crt";
    c.serverCert = dir + "/server.crt";
    c.serverKey = dir + "/server.key";
    c.clientCert = dir + "/client.crt";
    c.clientKey = dir + "/client.key";
    const QString caKey = dir + "/ca.key";
    const QString ext = dir + "/server.ext";
    QFile e(ext);
    if (!e.open(QIODevice::WriteOnly))
        return c;
    e.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    e.close();
    const QString openssl = QStandardPaths::findExecutable("openssl");
    // Makes a key and a signing request, then has the CA sign it. The name "server" gives
    // server.key and server.crt, the paths set above. With -nodes the keys are unencrypted, so
    // nothing waits for a passphrase.
    auto sign = [&](const QString &name, const QString &cn, const QStringList &extra) {
        const QString key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr",
                      crt = dir + "/" + name + ".crt";
        return succeeds(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                  csr, "-subj", "/CN=" + cn}) &&
               succeeds(openssl, QStringList{"x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey",
                                             caKey, "-CAcreateserial", "-out", crt, "-days", "2"} +
                                     extra);
    };
    c.ok = succeeds(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey,
                              "-out", c.ca, "-days", "2", "-subj", "/CN=Orvane test CA"}) &&
           sign("server", "127.0.0.1", {"-extfile", ext}) && sign("client", "orvane-test", {});
    return c;
}

Subscriber::Subscriber(const BrokerProcess &broker, const Options &o)
{
    static int serial = 0;
    m_clientId = o.clientId.isEmpty()
                     ? QString("orvane-test-sub-%1-%2").arg(::getpid()).arg(++serial)
                     : o.clientId;
    QStringList args{"-h", "127.0.0.1", "-p", QString::number(broker.port()),
                     "-t", o.topic,     "-F", "%r %t %p",
                     "-i", m_clientId,  "-d"};
    // The broker keeps the session under the client id, so a later Subscriber with the same id
    // gets the QoS 1 messages that came in between.
    if (o.durable)
        args << "-c"
             << "-q"
             << "1";
    if (o.count > 0)
        args << "-C" << QString::number(o.count);
    args << o.tls;
    // Its standard output is a pipe here, which the C library would fill before passing it on:
    // stdbuf makes it pass every line at once.
    m_process.start(QStandardPaths::findExecutable("stdbuf"),
                    QStringList{"-oL", QStandardPaths::findExecutable("mosquitto_sub")} + args);
    m_process.waitForStarted(5000);
}

Subscriber::~Subscriber()
{
    stop();
}

void Subscriber::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// The test ignores the lines it is given: waitFor() calls lines() first, and that sets
// m_subscribed when the SUBACK line arrives.
bool Subscriber::isSubscribed()
{
    waitFor([&](const QStringList &) { return m_subscribed; }, 10000);
    if (!m_subscribed)
        qWarning("mosquitto_sub: state %d, stderr: %s, stdout: %s", int(m_process.state()),
                 m_process.readAllStandardError().constData(), m_partial.constData());
    return m_subscribed;
}

// Returns all messages since the start, not just new ones. An unfinished last line waits in
// m_partial: after "0 a/b 1", a newline and "0 a", the first is added and "0 a" is kept for the
// next call.
QStringList Subscriber::lines()
{
    m_partial += m_process.readAllStandardOutput();
    int nl;
    while ((nl = m_partial.indexOf('\n')) >= 0) {
        // With -d the client tells its packets on lines of their own ("Client ... received
        // SUBACK"); messages start with their retain flag.
        const QString line = QString::fromUtf8(m_partial.left(nl));
        m_partial.remove(0, nl + 1);
        if (line.startsWith("Client ") || line.startsWith("Subscribed ("))
            m_subscribed = m_subscribed || line.contains("received SUBACK");
        else
            m_lines << line;
    }
    return m_lines;
}

bool Subscriber::waitFor(const std::function<bool(const QStringList &)> &done, int limitMs)
{
    QDeadlineTimer deadline(limitMs);
    while (true) {
        if (done(lines()))
            return true;
        // Output may have come in between the last look and the exit or deadline, so the lines are
        // read and tested once more.
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return done(lines());
        // Waiting here also makes QProcess read the pipe, so no event loop is needed.
        m_process.waitForReadyRead(
            static_cast<int>(std::min<qint64>(deadline.remainingTime(), 500)));
    }
}

} // namespace orvane::test
