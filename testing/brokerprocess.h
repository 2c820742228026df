#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

namespace orvane::test {

// A real mosquitto broker on 127.0.0.1 on a free port, with its configuration, its password
// file, its certificates and its persistence in a directory of its own. Stopped and started
// again, it keeps its port (and, with persistence, its durable sessions).
class BrokerProcess {
public:
    struct Config {
        QString passwordFile; // users and passwords; anonymous clients are then refused
        QString cafile, certfile, keyfile; // TLS on the listener when certfile is given
        bool requireCertificate = false;   // clients must show a certificate the CA signed
        bool persistence = false;          // durable sessions and their messages survive a stop
        QStringList extra;                 // further lines of the broker's configuration
    };
    explicit BrokerProcess(const Config &config);
    BrokerProcess() : BrokerProcess(Config{}) {}
    ~BrokerProcess();

    // The broker program and its client programs are installed.
    static bool available();

    bool isReady() const { return m_ready; }
    int port() const { return m_port; }
    QString url() const;
    QString dir() const { return m_dir.path(); }
    // Ends the broker (SIGTERM, so that persistence is saved) and waits for it.
    void stop();
    // Starts it again on the same port; true when it is listening.
    bool start();
    // What the broker logged (its standard error, which is not buffered).
    QString log() const { return m_log; }

    // A password file for the broker made with mosquitto_passwd.
    static bool makePasswordFile(const QString &path, const QString &user, const QString &password);

    // A CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl.
    struct Certificates {
        QString ca, serverCert, serverKey, clientCert, clientKey;
        bool ok = false;
    };
    static Certificates makeCertificates(const QString &dir);

private:
    bool launch();
    Config m_config;
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_log;
    int m_port = 0;
    bool m_ready = false;
};

// mosquitto_sub against a BrokerProcess: every message as "RETAIN TOPIC PAYLOAD" a line.
class Subscriber {
public:
    struct Options {
        QString topic = QStringLiteral("#");
        QString clientId;     // with durable: the session's name
        bool durable = false; // clean session off, QoS 1
        QStringList tls;      // --cafile ... for an mqtts listener
        int count = 0;        // end after this many messages (-C)
    };
    Subscriber(const BrokerProcess &broker, const Options &options);
    Subscriber(const BrokerProcess &broker, const QString &topic)
        : Subscriber(broker, optionsFor(topic))
    {
    }
    ~Subscriber();
    // Waits until the broker has acknowledged the subscription.
    bool isSubscribed();
    // Waits until some line satisfies the test, up to the time limit; the lines so far.
    bool waitFor(const std::function<bool(const QStringList &lines)> &done, int limitMs = 15000);
    QStringList lines();
    void stop();

private:
    static Options optionsFor(const QString &topic)
    {
        Options o;
        o.topic = topic;
        return o;
    }
    QProcess m_process;
    QString m_clientId;
    QByteArray m_partial;
    QStringList m_lines;
    bool m_subscribed = false;
};

} // namespace orvane::test
