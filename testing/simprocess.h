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
    ~SimProcess();

    bool isReady() const { return m_ready; }
    // The serial end, as a path for ORVANE_COM<N>.
    QString link() const { return m_link; }
    // One command line on the station's standard input; returns its answer line.
    QString command(const QString &line);
    QString logPath() const { return m_dir.filePath("frames.jsonl"); }
    // Frames the station has received so far.
    int framesReceived() const;
    // Ends the station at once, as pulling the adapter out does: the line goes dead.
    void kill();

private:
    QTemporaryDir m_dir;
    QString m_link;
    QProcess m_process;
    bool m_ready = false;
};

} // namespace orvane::test
