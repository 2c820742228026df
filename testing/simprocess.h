#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace orvane::test {

// The simulated station program on a pseudo-terminal of its own, for end-to-end tests.
class SimProcess {
public:
    // The station serves its pseudo-terminal at linkPath, or at a path of its own.
    explicit SimProcess(const QStringList &args = {}, const QString &linkPath = {});
    // The station serves a terminal someone else made (--device), for instance the serial end of
    // a pseudo-terminal whose master the test holds.
    struct Device {
        QString path;
    };
    SimProcess(const Device &device, const QStringList &args);
    // The station behind a serial device server in raw TCP mode, on a free port of 127.0.0.1, or
    // on the port given (a server that comes back where it was).
    struct Tcp {
        int port = 0;
    };
    SimProcess(Tcp, const QStringList &args);
    ~SimProcess();

    // The program itself, for tests that start it by other means.
    static QString program();

    // It has said "ready" for its link or device.
    bool isReady() const { return m_ready; }
    // The serial end, as a path for ORVANE_COM<N> (the device with Device, tcp://127.0.0.1:PORT
    // with Tcp).
    QString link() const { return m_link; }
    // One command line on the station's standard input; returns its answer line.
    QString command(const QString &line);
    QString logPath() const { return m_dir.filePath("frames.jsonl"); }
    // Frames the station has received so far.
    int framesReceived() const;
    // Ends the station at once, as pulling the adapter out does: the line goes dead, and its
    // link goes first.
    void kill();
    // The running program: for its exit, signals and standard input.
    QProcess &process() { return m_process; }

private:
    void start(const QStringList &args);

    QTemporaryDir m_dir;
    QString m_link;
    QProcess m_process;
    bool m_ready = false;
};

} // namespace orvane::test
